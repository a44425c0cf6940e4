// The network-based age and gender estimator ("version_3.0" under
// "age_gender_impl_name"): the face box of a sample, turned upright when the
// face rolls by 20 degrees or more, the processing library's gender module
// and then its age module run on it, and their answers as the engine's
// age-gender record. Owns both modules. One estimate at a time per object
// (the modules serve one call at a time).
//
//   <age_gender_impl_name>version_3.0</age_gender_impl_name>
//   <analysisa>share/age_estimator/age.onnx</analysisa>          (under the root)
//   <analysisg>share/gender_estimator/gender.onnx</analysisg>
//   <age_use_cuda>false</age_use_cuda> <gender_use_cuda>false</gender_use_cuda>
//   <age_use_legacy></age_use_legacy> <gender_use_legacy></gender_use_legacy>
//   <onnx_dir></onnx_dir>
#pragma once

#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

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

class AgeGenderEstimatorV3 : public AgeGenderEstimator {
 public:
  // From this roll on, in degrees either way, the face is turned upright.
  static constexpr double kUprightRoll = 20;

  struct ModuleConfigs {
    vud::data::context::v2::Context age;
    vud::data::context::v2::Context gender;
  };

  // `sdk_root` ends with a slash; the model paths are it followed by
  // "analysisa" and "analysisg", not opened here. `flag` has no effect.
  // Throws.
  AgeGenderEstimatorV3(const cv::FileStorage& config, const std::string& sdk_root, bool flag);
  // For tests: given modules in place of the networks'; either may be null.
  AgeGenderEstimatorV3(std::unique_ptr<vud::modules::ProcessingBlock> age,
                       std::unique_ptr<vud::modules::ProcessingBlock> gender);
  ~AgeGenderEstimatorV3() override;

  // Both modules' settings from the file; throws when a model is not named.
  static ModuleConfigs moduleConfigs(const cv::FileStorage& config, const std::string& sdk_root);

  // The part of `view` inside the bounding box of `face` clipped to it (empty
  // when nothing is left), rotated about its centre by `roll` degrees when
  // |roll| reaches kUprightRoll. Shares `view`'s pixels when not rotated.
  static cv::Mat faceCrop(const cv::Mat& view, const cv::RotatedRect& face, double roll);

  using AgeGenderEstimator::estimateAgeGender;
  // Throws the modules' failures as they come.
  AgeGender estimateAgeGender(const RawSample& sample) const override;

 private:
  std::unique_ptr<vud::modules::ProcessingBlock> age_estimator_;
  std::unique_ptr<vud::modules::ProcessingBlock> gender_estimator_;
};

}  // namespace deze::facerec
