#include "util/cnn_loader.h"

#include <fstream>
#include <utility>

#include "cnn/binaryio.h"

namespace deze::facerec::util {

namespace {

// The fields that decide whether two loads may share one network: all but
// use_legacy, the CUDA provider settings, id and no_advanced_multithreading.
bool sameLoadSettings(const vud::cnn::LoadCNNParams& a, const vud::cnn::LoadCNNParams& b) {
  return a.variant_text == b.variant_text && a.allow_fast_convolution == b.allow_fast_convolution &&
         a.num_threads == b.num_threads && a.detector_flag == b.detector_flag &&
         a.use_cuda == b.use_cuda && a.reserved_flag == b.reserved_flag &&
         a.gpu_index == b.gpu_index && a.tflite_flag == b.tflite_flag &&
         a.reserved_flag2 == b.reserved_flag2 && a.gpu_backend == b.gpu_backend &&
         a.path_to_lib_dir == b.path_to_lib_dir && a.execution_mode == b.execution_mode &&
         a.inter_op_num_threads == b.inter_op_num_threads;
}

}  // namespace

bool CNNLoader::Params::operator==(const Params& other) const {
  const Params& a = other;
  const Params& b = *this;
  if (b.cnn_path != a.cnn_path) return false;
  RASSERT((b.cnn_path != a.cnn_path) || (b.key_data == a.key_data && b.key_data_len == a.key_data_len),
          0x81c86175);
  if (a.params.id != b.params.id && !a.params.no_advanced_multithreading &&
      !b.params.no_advanced_multithreading)
    return false;
  return sameLoadSettings(a.params, b.params);
}

std::shared_ptr<vud::cnn::Module> CNNLoader::creator(const Params& params) {
  std::ifstream file(params.cnn_path, std::ios::in | std::ios::binary);
  const std::string& path = params.cnn_path;
  RASSERT_FILE(file.is_open() && file.good(), 0xb9e99f40, path,
               "Model loading error. If you are using a CUDA/AVX2: make sure the `Accelerated "
               "Models` component was selected when installing the distribution. Alternatively, "
               "you can re-download or reinstall Ruzode.");
  std::shared_ptr<vud::cnn::Module> network;
  if (params.key_data != nullptr) {
    vud::utils::binaryio::bifstream stream(file, params.key_data_len, params.key_data);
    network = vud::cnn::loadCNN(stream, params.params);
  } else {
    network = vud::cnn::loadCNN(file, params.params);
  }
  file.close();
  return network;
}

CNNLoader::Params CNNLoader::makeParams(std::string cnn_path, const vud::cnn::LoadCNNParams& params,
                                        uint64_t key_data_len, const unsigned char* key_data) {
  RASSERT((key_data_len == 0) == (key_data == NULL), 0x8a45450b);
  return Params{std::move(cnn_path), params, key_data_len, key_data};
}

CNNLoader::CNNLoader(std::string cnn_path, const vud::cnn::LoadCNNParams& params,
                     uint64_t key_data_len, const unsigned char* key_data)
    : _loader(makeParams(std::move(cnn_path), params, key_data_len, key_data)) {}

}  // namespace deze::facerec::util
