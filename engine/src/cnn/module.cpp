#include "cnn/module.h"

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "cnn/integrity.h"
#include "vud/utils/rassert.h"

namespace vud::cnn {

namespace bio = utils::binaryio;
using utils::binaryio::loadIntBin;

namespace {

// Networks load on several threads at once.
std::atomic<int32_t> next_params_id{0};

// The largest element count of a module or tensor: the layers count in
// signed 32 bits.
constexpr uint64_t kMaxElements = 2147483647u;

// The product of size values (each below 2^31), stopped once it passes the
// bound so that it cannot wrap.
uint64_t boundedProduct(const uint64_t* values, size_t count) {
  uint64_t total = 1;
  for (size_t i = 0; i < count && total <= kMaxElements; ++i) total *= values[i];
  return total;
}

}  // namespace

LayerSizeError::LayerSizeError(std::string layer, const Size& input, const Size& declared,
                               const Size& computed)
    : utils::rassert::Error(kCode, ""),
      _layer(std::move(layer)),
      _input(input),
      _declared(declared),
      _computed(computed) {
  compose();
}

void LayerSizeError::prependPlace(size_t index) {
  _place = std::to_string(index) + (_place.empty() ? "" : "." + _place);
  compose();
}

void LayerSizeError::compose() {
  const auto text = [](const Size& s) {
    return std::to_string(s.channels) + "x" + std::to_string(s.rows) + "x" + std::to_string(s.cols);
  };
  message = "Assertion 'output_size() == computed' failed (" +
            (_place.empty() ? std::string() : "layer " + _place + ", ") + _layer + " on " +
            text(_input) + " gives " + text(_computed) + ", not the declared " + text(_declared) +
            " ), error code: " + utils::rassert::codeText(kCode) + ".";
}

uint64_t windowOutput(uint64_t input, uint64_t padding, uint64_t kernel, uint64_t stride,
                      bool padding_counts) {
  // Record values are below 2^31: the sums fit 64 bits.
  const uint64_t room = input + 2 * padding;
  if (stride == 0 || room < kernel || (!padding_counts && input < kernel)) return 0;
  return (room - kernel) / stride + 1;
}

void checkWindowOutput(const char* kind, const Size& input, const Size& output, uint64_t channels,
                       const uint64_t kernel[2], const uint64_t stride[2],
                       const uint64_t padding[2], bool padding_counts) {
  const Size computed{channels,
                      windowOutput(input.rows, padding[0], kernel[0], stride[0], padding_counts),
                      windowOutput(input.cols, padding[1], kernel[1], stride[1], padding_counts)};
  if (computed == output) return;
  const auto pair = [](const uint64_t v[2]) {
    return std::to_string(v[0]) + "x" + std::to_string(v[1]);
  };
  throw LayerSizeError(std::string(kind) + " " + pair(kernel) + ", stride " + pair(stride) +
                           ", padding " + pair(padding),
                       input, output, computed);
}

void LoadCNNParams::set_id() { id = next_params_id.fetch_add(1, std::memory_order_relaxed); }

Module::~Module() = default;

void Module::forward(const Data& input, Data& output, FloatsAllocator* allocator) const {
  RASSERT(input.size() == _input_size, 0x00000000);
  if (_inplace) {
    RASSERT(_input_size == _output_size, 0x00000000);
    const uint64_t n = input.size().total();
    if (n > 0) {
      output.resize(input.size(), allocator);
      std::memcpy(output.ptr(), input.ptr(), n * sizeof(float));
    } else {
      output.set_size(Size{});
    }
    inplace_forward_impl(output);
  } else {
    forward_impl(input, output, allocator);
  }
  RASSERT(output.size() == _output_size, 0x00000000);
}

void Module::inplace_forward(Data& input_output) const {
  RASSERT(input_output.size() == _input_size, 0x00000000);
  RASSERT(_inplace, 0x00000000);
  RASSERT(_input_size == _output_size, 0x00000000);
  inplace_forward_impl(input_output);
  RASSERT(input_output.size() == _output_size, 0x00000000);
}

void Module::resize_input(const Size& new_input_size, std::vector<std::vector<int>>& output_shapes,
                          FloatsAllocator* allocator) {
  resize_input_impl(new_input_size, output_shapes, allocator);
  RASSERT(input_size() == new_input_size, 0x6e05072c);
}

void Module::forward_impl(const Data&, Data&, FloatsAllocator*) const {
  RERROR(0x892e0ff3, "forward_impl not implemented");
}

void Module::inplace_forward_impl(Data&) const {
  RERROR(0x40934774, "inplace_forward_impl not implemented");
}

void Module::resize_input_impl(const Size&, std::vector<std::vector<int>>&, FloatsAllocator*) {
  RERROR(0xea7faae0, "resize_input_impl not implemented");
}

void Module::loadInputOutputSizes(bio::bifstream& stream) {
  std::vector<uint64_t> input_sizes;
  std::vector<uint64_t> output_sizes;
  loadLongStorage(stream, input_sizes);
  loadLongStorage(stream, output_sizes);
  RASSERT(input_sizes.size() == 3, 0x00000000);
  RASSERT(output_sizes.size() == 3, 0x00000000);
  {
    const uint64_t total = boundedProduct(input_sizes.data(), 3);
    RASSERT(total <= 2147483647, 0x00000000);
  }
  {
    const uint64_t total = boundedProduct(output_sizes.data(), 3);
    RASSERT(total <= 2147483647, 0x00000000);
  }
  _input_size = Size{input_sizes[0], input_sizes[1], input_sizes[2]};
  _output_size = Size{output_sizes[0], output_sizes[1], output_sizes[2]};
  if (_inplace) RASSERT(_input_size == _output_size, 0xf130f602);
  const uint64_t values[6] = {input_sizes[0],  input_sizes[1],  input_sizes[2],
                              output_sizes[0], output_sizes[1], output_sizes[2]};
  _mini_hash = integrity::foldSizes(_mini_hash, values);
}

void Module::fold_hash(uint64_t multiplier, int32_t value) {
  _mini_hash = integrity::fold(_mini_hash, multiplier, static_cast<uint32_t>(value));
}

void loadLongStorage(bio::bifstream& stream, std::vector<uint64_t>& sizes) {
  RASSERT(loadIntBin(stream) == (int32_t) labels::torch_long_storage, 0x00000000);
  const int dim = bio::loadIntBin(stream);
  RASSERT(dim > 0, 0x00000000);
  // Each value is an int record: the count cannot exceed what is left.
  RASSERT(dim <= stream.remaining() / 4, 0x00000000);
  sizes.resize(static_cast<size_t>(dim));
  for (size_t i = 0; i < sizes.size(); ++i) {
    const int value = bio::loadIntBin(stream);
    if (value <= 0) utils::rassert::failPlain("sizes[i] > 0", 0x00000000);
    sizes[i] = static_cast<uint64_t>(value);
  }
}

int loadTensor(bio::bifstream& stream, std::vector<uint64_t>& tensor_sizes,
               std::vector<float>& tensor) {
  RASSERT(loadIntBin(stream) == (int32_t) labels::torch_tensor, 0x00000000);
  const int dim = bio::loadIntBin(stream);
  RASSERT(dim > 0, 0x00000000);
  RASSERT(dim <= stream.remaining() / 4, 0x00000000);
  tensor_sizes.resize(static_cast<size_t>(dim));
  for (size_t i = 0; i < tensor_sizes.size(); ++i) {
    const int value = bio::loadIntBin(stream);
    if (value <= 0) utils::rassert::failPlain("tensor_sizes[i] > 0", 0x00000000);
    tensor_sizes[i] = static_cast<uint64_t>(value);
  }
  const uint64_t total = boundedProduct(tensor_sizes.data(), tensor_sizes.size());
  RASSERT(total <= 2147483647, 0x00000000);
  const int64_t needed = static_cast<int64_t>(total) * 4;
  RASSERT(needed <= stream.remaining(), 0x00000000);
  tensor.resize(static_cast<size_t>(total));
  int digest = 0;
  bio::loadFloats(tensor.data(), static_cast<int>(total), stream, digest);
  return digest;
}

void saveLongStorage(const std::vector<uint64_t>& sizes, std::ofstream& file) {
  RASSERT(!sizes.empty() && sizes.size() <= 2147483647u, 0x00000000);
  bio::saveIntBin(static_cast<int>(labels::torch_long_storage), file);
  bio::saveIntBin(static_cast<int>(sizes.size()), file);
  for (uint64_t value : sizes) {
    RASSERT(value > 0 && value <= 2147483647u, 0x00000000);
    bio::saveIntBin(static_cast<int>(value), file);
  }
}

void saveTensor(const std::vector<uint64_t>& tensor_sizes, const std::vector<float>& tensor,
                std::ofstream& file) {
  RASSERT(!tensor_sizes.empty() && tensor_sizes.size() <= 2147483647u, 0x00000000);
  const uint64_t total = boundedProduct(tensor_sizes.data(), tensor_sizes.size());
  RASSERT(total <= 2147483647 && total == tensor.size(), 0x00000000);
  bio::saveIntBin(static_cast<int>(labels::torch_tensor), file);
  bio::saveIntBin(static_cast<int>(tensor_sizes.size()), file);
  for (uint64_t value : tensor_sizes) {
    RASSERT(value > 0 && value <= 2147483647u, 0x00000000);
    bio::saveIntBin(static_cast<int>(value), file);
  }
  bio::saveFloats(tensor.data(), static_cast<int>(tensor.size()), file);
}

void rethrowNamingModelFile(const std::string& path) {
  // The reader's own text says what broke, not in which file.
  const std::string named = "the model file '" + path + "' does not load: ";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const ::vud::utils::rassert::Error& e) {
    throw ::vud::utils::rassert::Error(e.code, named + e.message);
  } catch (const std::exception& e) {
    throw std::runtime_error(named + e.what());
  }
}

cv::Ptr<Module> loadCNN(const std::string& path, LoadCNNParams params) {
  std::ifstream file(path, std::ios::binary);
  RASSERT_FILE(file.is_open() && file.good(), 0x23192bcf, path, "");
  cv::Ptr<Module> module;
  try {
    module = loadCNN(file, params);
  } catch (...) {
    rethrowNamingModelFile(path);
  }
  RASSERT_FILE(file.is_open() && file.good(), 0x7a025c31, path, "");
  file.close();
  return module;
}

cv::Ptr<Module> loadCNN(std::ifstream& file, LoadCNNParams params) {
  bio::bifstream stream(file);
  return meat_simd128::loadCNN(stream, params);
}

cv::Ptr<Module> loadCNN(bio::bifstream& stream, LoadCNNParams params) {
  return meat_simd128::loadCNN(stream, params);
}

}  // namespace vud::cnn
