#include "estimators/quality_estimator.h"

#include <algorithm>

#include <opencv2/core/persistence.hpp>

#include "api/convert_errors.h"
#include "estimators/network_module_config.h"
#include "image/image_t.h"
#include "quality/qual_assess.h"
#include "quality/quality_model_v1.h"
#include "quality/quality_model_v2_v3.h"
#include "sample/raw_sample.h"
#include "util/load_cnn_params.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

constexpr uint32_t kFourOutputWrap = 0x72f64e15;
constexpr uint32_t kSixOutputWrap = 0xa2ff4215;

// The random-trees version measures the face at this size.
const cv::Size kAssessedSize(120, 120);
constexpr int kDefaultGradations = 5;

// `rect` within a frame of `size`; empty (all 0) when nothing of it is in.
cv::Rect clippedToFrame(const cv::Rect& rect, const cv::Size& size) {
  const int x0 = std::max(rect.x, 0), x1 = std::min(rect.x + rect.width, size.width);
  const int y0 = std::max(rect.y, 0), y1 = std::min(rect.y + rect.height, size.height);
  if (x1 - x0 <= 0 || y1 - y0 <= 0) return {0, 0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

// ---- the API forms

void QualityEstimator::estimateQuality(const RawSampleImpl& sample, int& lighting, int& noise,
                                       int& sharpness, int& flare, apiException** out_exception) {
  convertErrors(out_exception, kFourOutputWrap, [&] {
    int dynamic_range = 0, watermark = 0;
    estimateQualityImpl(sample, lighting, noise, sharpness, flare, dynamic_range, watermark);
  });
}

void QualityEstimator::estimateQuality(const RawSampleImpl& sample, int& lighting, int& noise,
                                       int& sharpness, int& flare, int& dynamic_range,
                                       int& watermark, apiException** out_exception) {
  convertErrors(out_exception, kSixOutputWrap, [&] {
    estimateQualityImpl(sample, lighting, noise, sharpness, flare, dynamic_range, watermark);
  });
}

void QualityEstimator::estimateQualityImpl(const RawSampleImpl& sample, int& lighting, int& noise,
                                           int& sharpness, int& flare, int& dynamic_range,
                                           int& watermark) const {
  const QualityEstimate q = estimateQuality(RawSample::cast(sample));
  lighting = q.lighting;
  noise = q.noise;
  sharpness = q.sharpness;
  flare = q.flare;
  dynamic_range = q.dynamic_range;
  watermark = q.watermark;
}

// ---- random trees

QualityEstimatorOne::QualityEstimatorOne(const cv::FileStorage& config,
                                         const std::string& sdk_root) {
  const std::string quality_dir = configText(config, "quality_dir");
  RASSERT_HINT(!quality_dir.empty(), 0x8c4f2a29,
               "error creating QualityEstimatorOne: quality_dir not specified", "");
  _quality_estimator_one = std::make_shared<vud::QualAssess>(sdk_root + quality_dir);
  RASSERT_HINT(!_quality_estimator_one->empty(), 0x0e951759,
               "error creating QualityEstimatorOne: quality_dir was wrong", "");
}

QualityEstimatorOne::~QualityEstimatorOne() = default;

QualityEstimator::QualityEstimate QualityEstimatorOne::estimateQuality(
    const RawSample& sample) const {
  const cv::Mat grey = sample.getImage()->getGray();
  const cv::Rect face = clippedToFrame(sample.getRRect().boundingRect(), grey.size());
  vud::QualAssess::Result result;
  const bool success =
      _quality_estimator_one->quality_assessment(grey, face, kAssessedSize, result);
  RASSERT(success, 0x16ccda57);
  QualityEstimate q;
  q.lighting = result.lighting;
  q.noise = result.noise;
  q.sharpness = result.sharpness;
  q.flare = result.flare;
  return q;
}

// ---- ISO models

QualityEstimatorISO::QualityEstimatorISO(const cv::FileStorage& config,
                                         const std::string& sdk_root) {
  // Every key is read before any is checked.
  const std::string qm_fne = configText(config, "qm_fne");
  const std::string qm_ill = configText(config, "qm_ill");
  const std::string qm_destr = configText(config, "qm_destr");
  const OverriddenConfig numbers(config, 0, nullptr, nullptr);
  const int version = numbers.getInt("quality_estimator_iso_v");
  int gradations = numbers.getInt("num_quality_gradations");
  if (gradations == 0) gradations = kDefaultGradations;

  // "qm_ill" is required even by version 3, which never opens it.
  RASSERT_HINT((!qm_fne.empty()) && (!qm_ill.empty()), 0x6a778eb8,
               "error creating QualityEstimatorISO: params not specified", "");
  const vud::cnn::LoadCNNParams params = vud::cnn::utils::makeLoadCNNParams(config);
  switch (version) {
    case 1:
      _quality_model =
          std::make_shared<vud::QualityModelV1>(sdk_root + qm_fne, sdk_root + qm_ill, params);
      break;
    case 2:
      _quality_model = std::make_shared<vud::QualityModelV2>(sdk_root + qm_fne, sdk_root + qm_ill,
                                                             gradations, params);
      break;
    case 3:
      _quality_model = std::make_shared<vud::QualityModelV3>(sdk_root + qm_fne, sdk_root + qm_destr,
                                                             gradations, params);
      break;
    default:
      RERROR(0xa2a849fb, "error creating QualityEstimator: wrong version quality_estimator_iso_v");
  }
}

QualityEstimatorISO::~QualityEstimatorISO() = default;

QualityEstimator::QualityEstimate QualityEstimatorISO::estimateQuality(
    const RawSample& sample) const {
  const cv::Mat image = sample.getImage()->getOriginal();
  const vud::fitter::VudKeyPoints keypoints = sample.getKeypoints();
  // Value-initialised: version 1 and 2 leave the watermark entry alone.
  int outputs[6] = {};
  vud::QualityModel::Contours flares;
  {
    const std::lock_guard<std::mutex> lock(_model_mutex);
    _quality_model->load(image, keypoints);
    _quality_model->run_estimate(outputs, flares);
  }
  QualityEstimate q;
  q.dynamic_range = outputs[0];
  q.flare = outputs[1];
  q.lighting = outputs[2];
  q.noise = outputs[3];
  q.sharpness = outputs[4];
  q.watermark = outputs[5];
  return q;
}

}  // namespace deze::facerec
