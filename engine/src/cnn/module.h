// The module base of the engine's network runtime, the loading parameters,
// and the loader that turns a network container into a tree of modules.
#pragma once

#include <opencv2/core/cvstd_wrapper.hpp>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "cnn/binaryio.h"
#include "cnn/data.h"
#include "vud/utils/rassert.h"

namespace vud::cnn {

// Loading options, handed by value to every module constructor. Only the
// ONNX and TensorFlow Lite adapters act on most of them; the others are
// carried for the engine's model users.
struct LoadCNNParams {
  LoadCNNParams() { set_id(); }

  // Takes the next value of the process-wide counter; safe from any thread.
  void set_id();

  std::string variant_text;
  bool allow_fast_convolution = true;
  int32_t num_threads = 1;
  bool detector_flag = false;
  bool use_cuda = false;
  bool reserved_flag = false;
  bool use_legacy = false;
  int32_t gpu_index = 0;
  int32_t cuda_arena_extend_strategy = 0;
  int32_t cuda_conv_algo_search = 0;
  int32_t cuda_copy_in_default_stream = 1;
  uint64_t cuda_mem_limit = 2147483648u;
  bool tflite_flag = true;
  bool reserved_flag2 = false;
  std::string gpu_backend = "gl";
  std::string path_to_lib_dir;
  int32_t execution_mode = 0;
  int32_t inter_op_num_threads = 1;
  int32_t id = 0;
  bool no_advanced_multithreading = false;
};

// One module of a network: a whole loaded network, a layer, or an adapter.
// Sizes are fixed at load (changed only by resize_input); forward and
// inplace_forward are const, so one tree serves several threads as long as
// each passes its own tensors and allocator.
class Module {
 public:
  virtual ~Module();

  // Checks the input size, runs, checks the output size. An in-place module
  // copies the input into the output first; the input is never changed.
  void forward(const Data& input, Data& output, FloatsAllocator* allocator) const;
  void inplace_forward(Data& input_output) const;
  // Re-plans for another input size; output_shapes comes in empty and
  // receives one shape per output.
  void resize_input(const Size& new_input_size, std::vector<std::vector<int>>& output_shapes,
                    FloatsAllocator* allocator);

  const Size& input_size() const { return _input_size; }
  const Size& output_size() const { return _output_size; }
  int32_t mini_hash() const { return _mini_hash; }
  bool inplace() const { return _inplace; }

 protected:
  explicit Module(bool inplace) : _inplace(inplace) {}

  virtual void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const;
  virtual void inplace_forward_impl(Data& input_output) const;
  virtual void resize_input_impl(const Size& new_input_size,
                                 std::vector<std::vector<int>>& output_shapes,
                                 FloatsAllocator* allocator);

  // Reads the two size records that open every module record, checks them
  // and folds them into the hash.
  void loadInputOutputSizes(::vud::utils::binaryio::bifstream& stream);
  void fold_hash(uint64_t multiplier, int32_t value);

  int32_t _mini_hash = 0;
  Size _input_size;
  Size _output_size;
  bool _inplace = false;
};

// A layer whose declared output size is not what its kernel, stride and
// padding make of its input size. The layer throws it while it loads; each
// container it passes on the way out puts the layer's index among its
// children in front of the place, so that the text names the layer within
// the network ("layer 0.3": the root's first child's fourth child).
class LayerSizeError : public ::vud::utils::rassert::Error {
 public:
  static constexpr uint32_t kCode = 0x5c3e81d7;

  // `layer` describes it: its class, kernel, stride and padding.
  LayerSizeError(std::string layer, const Size& input, const Size& declared, const Size& computed);

  void prependPlace(size_t index);

 private:
  void compose();

  std::string _layer;
  std::string _place;
  Size _input;
  Size _declared;
  Size _computed;
};

// The output rows (or cols) of a window of `kernel` moved by `stride` over
// `input` padded by `padding` on both sides; 0 when the window does not fit.
// `padding_counts` says whether the padded cells may hold the window.
uint64_t windowOutput(uint64_t input, uint64_t padding, uint64_t kernel, uint64_t stride,
                      bool padding_counts);

// Throws LayerSizeError unless `output` is what a window layer named `kind`
// makes of `input`: channels, then rows and cols by windowOutput.
void checkWindowOutput(const char* kind, const Size& input, const Size& output, uint64_t channels,
                       const uint64_t kernel[2], const uint64_t stride[2],
                       const uint64_t padding[2], bool padding_counts);

// Labels of the container framing.
enum class labels : uint32_t {
  network_start = 0x43E6F0B4u,
  sequential = 0x38EAD45Au,
  network_end = 0x0AB74927u,
  torch_long_storage = 0x2F804150u,
  torch_tensor = 0x4966937Du,
};

// A size record: values as read, each > 0.
void loadLongStorage(::vud::utils::binaryio::bifstream& stream, std::vector<uint64_t>& sizes);
// A tensor record; returns the floats' digest. Refuses, before allocating, a
// product beyond 2147483647 floats or more bytes than the stream has left.
int loadTensor(::vud::utils::binaryio::bifstream& stream, std::vector<uint64_t>& tensor_sizes,
               std::vector<float>& tensor);

// The writing side of the two records, for tools that make containers.
void saveLongStorage(const std::vector<uint64_t>& sizes, std::ofstream& file);
void saveTensor(const std::vector<uint64_t>& tensor_sizes, const std::vector<float>& tensor,
                std::ofstream& file);

// Loads a container: from a file's start by path, from an opened file's
// position, or from a (possibly keyed) stream's position. Returns a complete
// tree or throws rassert::Error.
cv::Ptr<Module> loadCNN(const std::string& path, LoadCNNParams params);
cv::Ptr<Module> loadCNN(std::ifstream& file, LoadCNNParams params);
// Inside a catch around the loading of the model file `path`: throws the
// failure again with the file named (a rassert::Error keeps its code); a
// failure to get memory goes on as it is.
[[noreturn]] void rethrowNamingModelFile(const std::string& path);
cv::Ptr<Module> loadCNN(::vud::utils::binaryio::bifstream& stream, LoadCNNParams params);

namespace meat_simd128 {
cv::Ptr<Module> loadCNN(::vud::utils::binaryio::bifstream& stream, LoadCNNParams params);
// Reads one module label and the module it names.
cv::Ptr<Module> loadModule(::vud::utils::binaryio::bifstream& stream, LoadCNNParams params);
}  // namespace meat_simd128

}  // namespace vud::cnn
