// The network-based emotions estimator ("version_2.0" under
// "emotion_impl_name"): a face sample aligned by its key points into a
// 224 x 224 colour crop, the processing library's emotion module run on it,
// and the module's list as the engine's emotions record, in the module's
// order. Owns its module. One estimate at a time per object (the module
// serves one call at a time).
//
//   <emotion_impl_name>version_2.0</emotion_impl_name>
//   <analysis>share/emotion_estimator/emotion.onnx</analysis>  (under the root)
//   <use_cuda>false</use_cuda> <use_legacy>false</use_legacy> <onnx_dir></onnx_dir>
#pragma once

#include <map>
#include <memory>
#include <string>

#include "estimators/estimators.h"
#include "vud/data/context.h"

namespace cv {
class FileStorage;
}
namespace vud::modules {
class ProcessingBlock;
}

namespace deze::facerec {

class RawSample;

class EmotionsEstimatorV2 : public EmotionsEstimator {
 public:
  // Emotion name of the module -> the record's code.
  static const std::map<std::string, int32_t> emotionsMap;

  // `sdk_root` ends with a slash; the model path is it followed by
  // "analysis". `flag` has no effect. Throws.
  EmotionsEstimatorV2(const cv::FileStorage& config, const std::string& sdk_root, bool flag);
  // The module built from `module_config` as it stands.
  EmotionsEstimatorV2(const vud::data::context::v2::Context& module_config, bool flag);
  // For tests: a given module in place of the network's.
  explicit EmotionsEstimatorV2(std::unique_ptr<vud::modules::ProcessingBlock> module);
  ~EmotionsEstimatorV2() override;

  static std::unique_ptr<EmotionsEstimatorV2> createEmotionsEstimator(
      const vud::data::context::v2::Context& module_config, bool flag);

  // The emotion module's settings from the file; throws the checks of the
  // file's "analysis" (set, and a file that opens).
  static vud::data::context::v2::Context moduleConfig(const cv::FileStorage& config,
                                                      const std::string& sdk_root);

  using EmotionsEstimator::estimateEmotions;
  // Throws the alignment's and the module's failures as they come.
  Emotions estimateEmotions(const RawSample& sample) const override;

  // The module on the caller's tree.
  void operator()(vud::data::context::v2::Context& ctx);

 private:
  std::unique_ptr<vud::modules::ProcessingBlock> module_;
};

}  // namespace deze::facerec
