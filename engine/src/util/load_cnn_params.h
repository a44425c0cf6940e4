// Network load settings from an engine configuration file.
#pragma once

#include "cnn/module.h"

namespace cv {
class FileStorage;
}
namespace deze::facerec {
class OverriddenConfig;
}

namespace vud::cnn::utils {

// Reads "num_threads" (> 0, else 0x4e38771c before any other key),
// "use_advanced_multithreading", "use_legacy", "use_cuda", "gpu_index" (only
// with use_cuda), "path_to_lib_dir" (from the file alone), "execution_mode"
// and "inter_op_num_threads"; every other field keeps its default, with a
// fresh id.
LoadCNNParams makeLoadCNNParams(const deze::facerec::OverriddenConfig& config);
LoadCNNParams makeLoadCNNParams(const cv::FileStorage& file);

// Whether two loads may share one network, as every model cache of the engine
// compares its keys: equal settings apart from use_legacy and the CUDA
// provider block (which only that provider reads), ...
bool sameLoadSettings(const LoadCNNParams& a, const LoadCNNParams& b);
// ... and the same settings object (copies keep the id), unless either side
// allows sharing (no advanced multithreading).
bool sameLoadId(const LoadCNNParams& a, const LoadCNNParams& b);
// Both: the one rule by which the engine's model caches let two loads of the
// same model share a network.
bool mayShareNetwork(const LoadCNNParams& a, const LoadCNNParams& b);

}  // namespace vud::cnn::utils
