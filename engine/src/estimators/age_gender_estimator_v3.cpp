#include "estimators/age_gender_estimator_v3.h"

#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "estimators/age_gender_estimator.h"
#include "estimators/network_module_config.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "vud/data/context_utils.h"
#include "vud/modules/age_estimation_module.h"
#include "vud/modules/gender_estimation_module.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

AgeGenderEstimatorV3::AgeGenderEstimatorV3(const cv::FileStorage& config,
                                           const std::string& sdk_root, bool /*flag*/) {
  const ModuleConfigs configs = moduleConfigs(config, sdk_root);
  gender_estimator_ = std::make_unique<vud::modules::GenderEstimationModule>(configs.gender);
  age_estimator_ = std::make_unique<vud::modules::AgeEstimationModule>(configs.age);
}

AgeGenderEstimatorV3::AgeGenderEstimatorV3(std::unique_ptr<vud::modules::ProcessingBlock> age,
                                           std::unique_ptr<vud::modules::ProcessingBlock> gender)
    : age_estimator_(std::move(age)), gender_estimator_(std::move(gender)) {}

AgeGenderEstimatorV3::~AgeGenderEstimatorV3() = default;

AgeGenderEstimatorV3::ModuleConfigs AgeGenderEstimatorV3::moduleConfigs(
    const cv::FileStorage& config, const std::string& sdk_root) {
  const std::string path_age = configText(config, "analysisa");
  const std::string path_gender = configText(config, "analysisg");
  RASSERT_HINT((!path_age.empty() && !path_gender.empty()), 0x4ec92c46,
               "error creating AgeGenderEstimator: params not specified (analysisa, analysisg). "
               "Check config",
               "");
  const std::string onnx_dir = configText(config, "onnx_dir");
  return {networkModuleConfig(sdk_root + path_age, configText(config, "age_use_cuda"),
                              configText(config, "age_use_legacy"), onnx_dir),
          networkModuleConfig(sdk_root + path_gender, configText(config, "gender_use_cuda"),
                              configText(config, "gender_use_legacy"), onnx_dir)};
}

cv::Mat AgeGenderEstimatorV3::faceCrop(const cv::Mat& view, const cv::RotatedRect& face,
                                       double roll) {
  const cv::Rect box = face.boundingRect() & cv::Rect(0, 0, view.cols, view.rows);
  if (box.width <= 0 || box.height <= 0) return cv::Mat();
  const cv::Mat part = view(box);
  if (std::abs(roll) < kUprightRoll) return part;
  const cv::Mat rotation = cv::getRotationMatrix2D(
      cv::Point2f(static_cast<float>(part.cols * 0.5), static_cast<float>(part.rows * 0.5)), roll,
      1.0);
  cv::Mat upright;
  cv::warpAffine(part, upright, rotation, part.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(0));
  return upright;
}

AgeGenderEstimator::AgeGender AgeGenderEstimatorV3::estimateAgeGender(
    const RawSample& sample) const {
  using vud::data::context::v2::Context;
  RASSERT(gender_estimator_, 0x2f6b07a4);
  RASSERT(age_estimator_, 0x2f6b07a5);

  // The image's views are converted once, under its own lock, and shared:
  // the sample's image serves as it is.
  const cv::Mat crop =
      faceCrop(sample.getImage()->getRGBorGray(), sample.getRRect(), sample.getAngles().roll);
  Context ctx;
  vud::data::cvMatToBsm(ctx["image"], crop, false);

  AgeGender to_return;
  (*gender_estimator_)(ctx);
  to_return.gender = ctx.at("objects").at(0).at("gender").get<std::string>() == "FEMALE" ? 0 : 1;

  // The age module starts from the crop alone.
  ctx.erase("objects");
  (*age_estimator_)(ctx);
  to_return.age_years = static_cast<float>(ctx.at("objects").at(0).at("age").get<std::int64_t>());
  to_return.age = ageGroup(to_return.age_years);
  return to_return;
}

}  // namespace deze::facerec
