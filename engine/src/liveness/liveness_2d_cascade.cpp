#include "liveness/liveness_2d_cascade.h"

#include <cstdint>
#include <tuple>

#include <opencv2/core/persistence.hpp>

#include "api/convert_errors.h"
#include "estimators/quality_estimator.h"
#include "liveness/liveness_2d.h"
#include "liveness/liveness_2d_v2.h"
#include "sample/raw_sample.h"
#include "util/config_front.h"
#include "util/overridden_config.h"

namespace deze::facerec {

namespace {

// The wrap codes of the sample's own getters, so that their errors come
// back as they were raised.
constexpr uint32_t kHasOriginalImageWrap = 0xf918d17a;
constexpr uint32_t kGetOriginalImageWrap = 0x5f027d81;
constexpr uint32_t kGetRectangleWrap = 0x5a524e58;

}  // namespace

CascadeLivenessEstimator::CascadeLivenessEstimator(const OverriddenConfig& config,
                                                   const std::string& sdk_root) {
  // The quality estimator first: a bad quality file is reported before the
  // inner estimator's errors. A file that does not open reads as one
  // without keys, which the quality estimator refuses.
  cv::FileStorage quality_file;
  openConfigFile(sdk_root + config.getString("quality_estimator_config"), quality_file);
  _quality_estimator = std::make_shared<QualityEstimatorISO>(quality_file, sdk_root);
  _liveness_estimator = std::make_shared<Liveness2DEstimatorV2>(config, sdk_root);
}

CascadeLivenessEstimator::~CascadeLivenessEstimator() = default;

void CascadeLivenessEstimator::estimateLiveness(const RawSampleImpl& sample, int& verdict,
                                                float& score, apiException** out_exception) {
  estimateForCaller([&] { return estimate(sample); }, verdict, score, out_exception);
}

std::pair<CascadeLivenessEstimator::Liveness, float> CascadeLivenessEstimator::estimate(
    const RawSampleImpl& sample) const {
  Verdict verdict;
  const RawSample& raw = RawSample::cast(sample);
  if (!checkFacePresence(raw, verdict) || !checkFaceFront(raw, verdict) ||
      !checkFaceQuality(raw, verdict))
    return {static_cast<Liveness>(verdict.value), 0.f};
  const float score = getLivenessScore(raw, verdict);
  return {static_cast<Liveness>(verdict.value), score};
}

bool CascadeLivenessEstimator::checkFacePresence(const RawSample& sample, Verdict& verdict) const {
  apiException* e = nullptr;
  const bool has_original = sample.hasOriginalImage(&e);
  raiseError(e, kHasOriginalImageWrap);

  // The picture the rectangle is measured against: the original image, or
  // else the frame a capturer made the sample from. A face that cannot be
  // held against its picture is not judged at all, never passed.
  int64_t cols = 0, rows = 0;
  if (has_original) {
    int image_rows = 0, image_cols = 0, format = 0;
    const void* data = nullptr;
    sample.getOriginalImage(image_rows, image_cols, format, data, &e);
    raiseError(e, kGetOriginalImageWrap);
    cols = image_cols;
    rows = image_rows;
  } else if (const auto size = sample.getOriginalSize()) {
    std::tie(cols, rows) = *size;
  } else {
    verdict.value = Liveness::NOT_COMPUTED;
    return false;
  }
  int x = 0, y = 0, width = 0, height = 0;
  sample.getRectangle(x, y, width, height, &e);
  raiseError(e, kGetRectangleWrap);

  // In 64 bits: a rectangle may reach near the int limit.
  if (x >= 0 && y >= 0 && int64_t{x} + width <= cols && int64_t{y} + height <= rows) return true;
  verdict.value = Liveness::FACE_NOT_FULLY_FRAMED;
  return false;
}

bool CascadeLivenessEstimator::checkFaceFront(const RawSample& sample, Verdict& verdict) const {
  const RawSample::Angles angles = sample.getAngles();
  const double pitch =
      angles.pitch < -kMaxPitch ? angles.pitch + kDownPitchAllowance : angles.pitch;
  if (angles.yaw > kMaxYaw)
    verdict.value = Liveness::FACE_TURNED_LEFT;
  else if (angles.yaw < -kMaxYaw)
    verdict.value = Liveness::FACE_TURNED_RIGHT;
  else if (pitch > kMaxPitch)
    verdict.value = Liveness::FACE_TURNED_UP;
  else if (pitch < -kMaxPitch)
    verdict.value = Liveness::FACE_TURNED_DOWN;
  else
    return true;
  return false;
}

bool CascadeLivenessEstimator::checkFaceQuality(const RawSample& sample, Verdict& verdict) const {
  const QualityEstimator::QualityEstimate q = _quality_estimator->estimateQuality(sample);
  if (q.lighting > kWorstPassingClass)
    verdict.value = Liveness::BAD_IMAGE_LIGHTING;
  else if (q.noise > kWorstPassingClass)
    verdict.value = Liveness::BAD_IMAGE_NOISE;
  else if (q.sharpness > kWorstPassingClass)
    verdict.value = Liveness::BAD_IMAGE_BLUR;
  else if (q.flare > kWorstPassingClass)
    verdict.value = Liveness::BAD_IMAGE_FLARE;
  else
    return true;
  return false;
}

float CascadeLivenessEstimator::getLivenessScore(const RawSample& sample, Verdict& verdict) const {
  const auto [inner, score] = _liveness_estimator->estimate(sample);
  verdict.value =
      inner == Liveness::REAL || inner == Liveness::FAKE ? inner : Liveness::NOT_COMPUTED;
  return score;
}

}  // namespace deze::facerec
