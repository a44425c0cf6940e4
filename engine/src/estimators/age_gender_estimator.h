// The age and gender estimator's first two versions, over the small face
// analysers, and the rule that turns years into an age group. The factory
// front builds them by "age_gender_impl_name"; model paths in the file are
// joined to the engine root as written.
//
//   <age_gender_impl_name>the_one</age_gender_impl_name>
//   <analysisa>share/facerec/estimators/age.bin</analysisa>       (age analyser)
//   <analysisg>share/facerec/estimators/gender.bin</analysisg>    (gender analyser)
//
//   <age_gender_impl_name>the_two</age_gender_impl_name>
//   <analysisa>share/facerec/estimators/age_v2.bin</analysisa>    (enciphered age network)
//   <analysisg>share/facerec/estimators/gender.bin</analysisg>
//   <age_second_impl>age_model_second</age_second_impl>           (its key block)
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "estimators/estimators.h"

namespace cv {
class FileStorage;
}
namespace vud {
class AgeGenderV2;
}
namespace vud::analysis {
class IFaceAnalyser;
class FaceAnalyser_CNN;
}  // namespace vud::analysis

namespace deze::facerec {

class RawSample;

// 0 below 18 years, 1 below 37, 2 below 55, else 3 (not a number too).
int32_t ageGroup(float age_years);

// An age analyser and a gender analyser; complete after construction, and
// estimates keep no state, so threads may share one.
class AgeGenderEstimatorV1 : public AgeGenderEstimator {
 public:
  // `sdk_root` ends with a slash. `flag` has no effect. Throws; a failure
  // leaves nothing behind.
  AgeGenderEstimatorV1(const cv::FileStorage& config, const std::string& sdk_root, bool flag);
  ~AgeGenderEstimatorV1() override;

  using AgeGenderEstimator::estimateAgeGender;
  AgeGender estimateAgeGender(const RawSample& sample) const override;

 private:
  std::shared_ptr<vud::analysis::IFaceAnalyser> _face_analyser_age;
  std::shared_ptr<vud::analysis::IFaceAnalyser> _face_analyser_gender;
};

// A gender analyser and the enciphered age network. Concurrent estimates on
// one object take turns over the age network, which keeps the prepared
// input of the call inside.
class AgeGenderEstimatorV2 : public AgeGenderEstimator {
 public:
  // As V1's; the age network's key block must be in the model-key table.
  AgeGenderEstimatorV2(const cv::FileStorage& config, const std::string& sdk_root, bool flag);
  ~AgeGenderEstimatorV2() override;

  using AgeGenderEstimator::estimateAgeGender;
  AgeGender estimateAgeGender(const RawSample& sample) const override;

 private:
  std::shared_ptr<vud::analysis::FaceAnalyser_CNN> _face_analyser_gender;
  std::shared_ptr<vud::AgeGenderV2> _age_network;
  mutable std::mutex _age_mutex;
};

}  // namespace deze::facerec
