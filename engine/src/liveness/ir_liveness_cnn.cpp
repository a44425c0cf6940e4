/*
 * Judges a face from an infrared frame registered to the colour image. Landmarks are fitted in the
 * infrared frame inside the sample's enlarged face rectangle and compared with the sample's own
 * after the shift between the sets is removed. If they disagree too much the answer is
 * NOT_ENOUGH_DATA; otherwise the network's verdict on both images is returned. The fitter and the
 * model are built once by the constructor and shared by all calls, which a mutex puts in sequence.
 */
#include "liveness/ir_liveness_cnn.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "liveness/ir_liveness_model.h"
#include "sample/raw_sample.h"
#include "util/load_cnn_params.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

constexpr size_t kFdaPoints = 21;
// The face rectangle the fitter searches, per side of the sample's.
constexpr float kRectGrowth = 1.1f;

// An empty cloud would give a division by zero and not a number for both coordinates, so callers
// check the size first.
cv::Point2d findCentroid(const std::vector<cv::Point2d>& cloud) {
  cv::Point2d sum(0, 0);
  for (const cv::Point2d& p : cloud) sum += p;
  return sum / static_cast<double>(cloud.size());
}

// `point` must not refer to an element of `cloud`: it would change halfway through the loop.
void MatMinusPt(std::vector<cv::Point2d>& cloud, const cv::Point2d& point) {
  for (cv::Point2d& p : cloud) p -= point;
}

}  // namespace

IRLivenessEstimatorCNN::IRLivenessEstimatorCNN(const OverriddenConfig& config,
                                               const std::string& sdk_root) {
  // All values are read before the first check, and both files are resolved against sdk_root, to
  // which the configured paths are appended as they stand.
  const std::string model_path = config.getString("model_path");
  const std::string ir_liveness_impl = config.getString("ir_liveness_impl");
  const std::string fda_file = config.getString("fda_file");
  avg_kps_dist_threshold = static_cast<float>(config.getDouble("avg_kps_dist_threshold"));
  max_kps_dist_threshold = static_cast<float>(config.getDouble("max_kps_dist_threshold"));
  const auto class_threshold = static_cast<float>(config.getDouble("class_threshold"));

  // A threshold that is not a number fails its check too.
  RASSERT_HINT(!model_path.empty(), 0x8c4f2a29,
               "error creating IRLivenessEstimator: model_path not specified", "");
  RASSERT_HINT(!fda_file.empty(), 0xd1e3f635,
               "error creating IRLivenessEstimator: fda_file is empty", "");
  RASSERT_HINT(
      avg_kps_dist_threshold > 0, 0x54f3adb9,
      "error creating IRLivenessEstimator: avg_kps_dist_threshold must be a greater then 0", "");
  RASSERT_HINT(
      max_kps_dist_threshold > 0, 0x54f3adb9,
      "error creating IRLivenessEstimator: max_kps_dist_threshold must be a greater then 0", "");
  RASSERT_HINT(class_threshold > 0, 0x9a81c350,
               "error creating IRLivenessEstimator: class_threshold must be a greater then 0", "");

  const vud::cnn::LoadCNNParams params = vud::cnn::utils::makeLoadCNNParams(config);
  model = std::make_shared<vud::IRLivenessModel>(sdk_root + model_path, ir_liveness_impl, params,
                                                 class_threshold);
  fitter = std::make_shared<vud::fitter::CNNFitter>(vud::fitter::IFitter::FITTER_FDA,
                                                    sdk_root + fda_file, false, false);
}

IRLivenessEstimatorCNN::~IRLivenessEstimatorCNN() = default;

IRLivenessEstimator::Verdict IRLivenessEstimatorCNN::estimate(const RawSampleImpl& sample,
                                                              const IRFrame& frame) const {
  // Held to the end of the call: load hands the model its input and run_estimate works on it, so a
  // second call between the two would mix the faces of two samples.
  const std::lock_guard<std::mutex> lock(calls);

  // 1-2. The sample's face, its rectangle enlarged.
  const RawSample& raw = RawSample::cast(sample);
  const cv::Mat rgb = raw.getImage()->getOriginal();
  // A copy, so the enlargement does not touch the sample. Width and height grow about the centre,
  // and the angle stays.
  cv::RotatedRect rect = raw.getRRect();
  const vud::fitter::VudKeyPoints& rgb_keypoints = raw.getKeypoints();
  rect.size.width *= kRectGrowth;
  rect.size.height *= kRectGrowth;
  const float width = rect.size.width;

  // 3.
  if (rgb_keypoints.points.size() != kFdaPoints)
    vud::utils::rassert::failHint("rgb_keypoints.size() == 21",
                                  "IRLivenessEstimator only supports fda fitter", "", 0x405f8249);

  // 4-5. The IR landmarks.
  cv::Mat ir;
  frame.ir_image.convertTo(ir, CV_8U, 1, 0);
  const auto ir_image = imaget::ImageT::makeFromMat(ir, false, true);
  // Empty key points and a default pose go in, so the rectangle is what ties the search to the
  // sample's face.
  const vud::fitter::VudKeyPoints ir_keypoints =
      fitter->fit_impl(ir_image, rect, vud::fitter::VudKeyPoints(), vud::fitter::IShape::Pose())
          ->getKeyPoints();

  // 6-7. Both sets about their own means: only the shift is removed.
  std::vector<cv::Point2d> cloudA = rgb_keypoints.getAllCvPoints();
  std::vector<cv::Point2d> cloudB = ir_keypoints.getAllCvPoints();
  // Must come before the centroids, which divide by the number of points.
  if (cloudA.size() != kFdaPoints || cloudB.size() != kFdaPoints) return NOT_ENOUGH_DATA;
  // A set displaced as a whole by (12, 3) pixels then matches exactly, while differences in size,
  // rotation or shape still count.
  MatMinusPt(cloudA, findCentroid(cloudA));
  MatMinusPt(cloudB, findCentroid(cloudB));
  RASSERT(cloudA.size() == cloudB.size(), 0xa76c7c57);

  // 8. Distances over the enlarged width, in single precision.
  float largest = 0, sum = 0;
  for (size_t i = 0; i < cloudA.size(); ++i) {
    const float dx = static_cast<float>(cloudA[i].x) - static_cast<float>(cloudB[i].x);
    const float dy = static_cast<float>(cloudA[i].y) - static_cast<float>(cloudB[i].y);
    // Dividing by the width makes the thresholds independent of resolution: for a face 100 pixels
    // wide the divisor is 110, and a distance of 5.5 pixels counts as 0.05.
    const float distance = std::sqrt(dx * dx + dy * dy) / width;
    largest = std::max(largest, distance);
    sum += distance;
  }
  const auto mean = static_cast<float>(static_cast<double>(sum) / static_cast<double>(kFdaPoints));

  // 9-11. The model's load checks apply to every call that gets this far.
  model->load(ir, ir_keypoints, rgb, rgb_keypoints);
  // Both limits are inclusive: a value equal to its threshold still goes to the network. The
  // largest distance catches a single stray landmark that the mean over 21 would hide.
  if (avg_kps_dist_threshold < mean || max_kps_dist_threshold < largest) return NOT_ENOUGH_DATA;
  return static_cast<Verdict>(model->run_estimate());
}

}  // namespace deze::facerec
