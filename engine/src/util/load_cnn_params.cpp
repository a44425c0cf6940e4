#include "util/load_cnn_params.h"

#include <opencv2/core/persistence.hpp>

#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace vud::cnn::utils {

LoadCNNParams makeLoadCNNParams(const deze::facerec::OverriddenConfig& config) {
  LoadCNNParams params;
  if (!config.isEmpty("num_threads")) {
    const int num_threads = config.getInt("num_threads");
    RASSERT_HINT(num_threads > 0, 0x4e38771c, "num_threads must be a greater than 0", "");
    params.num_threads = num_threads;
  }
  params.no_advanced_multithreading = config.getInt("use_advanced_multithreading") == 0;
  params.use_legacy = config.getInt("use_legacy") != 0;
  params.use_cuda = config.getInt("use_cuda") != 0;
  params.gpu_index = params.use_cuda ? config.getInt("gpu_index") : 0;
  params.path_to_lib_dir = config.getString("path_to_lib_dir");
  params.execution_mode = config.getInt("execution_mode") != 0 ? 1 : 0;
  if (!config.isEmpty("inter_op_num_threads"))
    params.inter_op_num_threads = config.getInt("inter_op_num_threads");
  return params;
}

LoadCNNParams makeLoadCNNParams(const cv::FileStorage& file) {
  return makeLoadCNNParams(deze::facerec::OverriddenConfig(file, 0, nullptr, nullptr));
}

bool sameLoadSettings(const LoadCNNParams& a, const LoadCNNParams& b) {
  return a.variant_text == b.variant_text && a.allow_fast_convolution == b.allow_fast_convolution &&
         a.num_threads == b.num_threads && a.detector_flag == b.detector_flag &&
         a.use_cuda == b.use_cuda && a.reserved_flag == b.reserved_flag &&
         a.gpu_index == b.gpu_index && a.tflite_flag == b.tflite_flag &&
         a.reserved_flag2 == b.reserved_flag2 && a.gpu_backend == b.gpu_backend &&
         a.path_to_lib_dir == b.path_to_lib_dir && a.execution_mode == b.execution_mode &&
         a.inter_op_num_threads == b.inter_op_num_threads;
}

bool sameLoadId(const LoadCNNParams& a, const LoadCNNParams& b) {
  return a.id == b.id || a.no_advanced_multithreading || b.no_advanced_multithreading;
}

bool mayShareNetwork(const LoadCNNParams& a, const LoadCNNParams& b) {
  return sameLoadId(a, b) && sameLoadSettings(a, b);
}

}  // namespace vud::cnn::utils
