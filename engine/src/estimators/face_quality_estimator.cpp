#include "estimators/face_quality_estimator.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "api/convert_errors.h"
#include "estimators/network_module_config.h"
#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

// The lbf points of a 101-point set: its last 31, from this position.
constexpr size_t kLbfOf101 = 70;
constexpr float kMeshVisibility = 1.0f;

void loadFaceQualityModel(const cv::FileStorage& config, const std::string& sdk_root,
                          const std::string& key, vud::FaceQualityModel& model) {
  const std::string fqm = configText(config, key);
  RASSERT_HINT(!fqm.empty(), 0x6e9afef9,
               "error creating FaceQualityEstimator: " + key + " not specified", "");
  std::ifstream fqm_file(sdk_root + fqm, std::ios::in | std::ios::binary);
  // The text is made only on failure, with the open's errno.
  RASSERT_HINT(fqm_file.is_open() && fqm_file.good(), 0x887443ab,
               "error creating FaceQualityEstimator: " + key +
                   " file not opened. System error description: " + std::strerror(errno),
               "");
  model.load(fqm_file);
}

}  // namespace

FaceQualityEstimatorOne::FaceQualityEstimatorOne(const cv::FileStorage& config,
                                                 const std::string& sdk_root) {
  loadFaceQualityModel(config, sdk_root, "fqm_fda", _fda_model);
  loadFaceQualityModel(config, sdk_root, "fqm_esr", _esr_model);
  loadFaceQualityModel(config, sdk_root, "fqm_lbf", _lbf_model);
}

FaceQualityEstimatorOne::~FaceQualityEstimatorOne() = default;

float FaceQualityEstimatorOne::estimateQuality(const RawSampleImpl& sample,
                                               apiException** out_exception) {
  float score = 0;
  convertErrors(out_exception, kWrapCode,
                [&] { score = estimateQuality(RawSample::cast(sample)); });
  return score;
}

float FaceQualityEstimatorOne::estimateQuality(const RawSample& sample) const {
  const RawSample::ImagePtr image = sample.getImage();
  const vud::fitter::VudKeyPoints& keypoints = sample.getKeypoints();
  const std::vector<cv::Point2d> points = keypoints.getAllCvPoints();
  switch (points.size()) {
    case 21:
      return _fda_model.get_quality(image, keypoints);
    case 47:
      return _esr_model.get_quality(image, keypoints);
    case 31:
      return _lbf_model.get_quality(image, keypoints);
    case 101:
      return _lbf_model.get_quality(
          image, vud::fitter::constructLbf29KeyPoints(
                     std::vector<cv::Point2d>(points.begin() + kLbfOf101, points.end())));
    case 470: {
      std::vector<cv::Point2f> fda;
      fda.reserve(kMeshToFda.size());
      for (const int i : kMeshToFda) {
        const cv::Point2d& p = points[static_cast<size_t>(i)];
        fda.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
      }
      return _fda_model.get_quality(
          image, vud::fitter::constructFdaKeyPoints(
                     fda, std::vector<float>(kMeshToFda.size(), kMeshVisibility)));
    }
    default:
      RERROR(0x39994f86, "FaceQualityEstimator::estimateQuality: wrong landmarks set in sample");
  }
}

}  // namespace deze::facerec
