/*
 * Decides whether a face picture is live by looking for attack regions over the face. The
 * estimator's constructor checks the configuration and builds one detector that later calls share.
 * Each estimate wraps that detector for the free function, which draws the face upright on a
 * canvas of the detector's input size, moves the key points onto the same canvas and compares
 * their box with the detected regions.
 */
#include "liveness/liveness_2d_v1.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core/matx.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {
// The longer side of the face's rectangle becomes the shorter side of the
// detector's input divided by this.
constexpr float kInputPerFace = 3;
constexpr int kAttackClass = 1;
}  // namespace

std::pair<bool, float> checkLiveness2D_prototype(const RawSample& sample,
                                                 const LivenessRegionDetector& detector,
                                                 float iou_threshold, float score_threshold) {
  const imaget::ImageT::Ptr image = sample.getImage();
  const std::vector<cv::Point2d> points = sample.getKeypoints().getAllCvPoints();
  const cv::RotatedRect face = sample.getRRect();
  const int width = detector.inputWidth(), height = detector.inputHeight();

  // ---- The face upright, scaled, its centre in the middle of the canvas.
  const float s = static_cast<float>(std::min(width, height)) / kInputPerFace /
                  std::max(face.size.width, face.size.height);
  // With t the face's angle, the rows (a, b) and (-b, a) send the direction (cos t, sin t) to (s,
  // 0), so the tilted side comes out level.
  const double t = face.angle * M_PI / 180;
  const float a = static_cast<float>(std::cos(t)) * s;
  const float b = static_cast<float>(std::sin(t)) * s;
  const float cx = face.center.x, cy = face.center.y;
  // The shift is worked out after turning and scaling. A 100 x 100 upright face about (200, 200)
  // on a 300 x 300 canvas gives s = 1 and tx = ty = -50.
  const float tx = static_cast<float>(width) / 2 - (a * cx + b * cy);
  const float ty = static_cast<float>(height) / 2 - (-b * cx + a * cy);
  const cv::Matx<float, 2, 3> m(a, b, tx, -b, a, ty);
  const imaget::ImageT::Ptr canvas =
      imaget::ImageT::warpAffine(true, image, m, cv::Size(width, height), true, cv::INTER_LINEAR,
                                 cv::BORDER_CONSTANT, cv::Scalar(0));

  // ---- The key points' box on the canvas.
  float xmin = std::numeric_limits<float>::infinity(), ymin = xmin;
  float xmax = -xmin, ymax = -xmin;
  for (const cv::Point2d& p : points) {
    const auto x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    // Must stay the same mapping as m, because the regions come back in canvas pixels and are
    // compared with this box.
    const float u = a * x + b * y + tx, v = -b * x + a * y + ty;
    xmin = std::min(xmin, u), xmax = std::max(xmax, u);
    ymin = std::min(ymin, v), ymax = std::max(ymax, v);
  }
  // A box wholly off the canvas is stretched to reach its edge, so each side measures at least 1
  // and box_area is a positive divisor. A box that merely overhangs keeps its full area.
  xmin = std::min(static_cast<float>(width - 1), xmin);
  xmax = std::max(0.f, xmax);
  ymin = std::min(static_cast<float>(height - 1), ymin);
  ymax = std::max(0.f, ymax);

  // ---- The detector sees the canvas's colours in R, G, B order.
  imaget::ImageT::Ptr input = canvas;
  const cv::Mat view = canvas->getBGRorGray();
  if (view.type() == CV_8UC3) {
    cv::Mat reversed;
    cv::cvtColor(view, reversed, cv::COLOR_BGR2RGB);
    input = imaget::ImageT::makeFromMat(reversed, false, true);
  }

  // ---- The first region that is sure enough and covers enough of the box.
  const float box_area = (xmax - xmin + 1) * (ymax - ymin + 1);
  for (const auto& region : detector.detect(input)) {
    // Runs before the score is looked at, so even a faint region of another class fails. Regions
    // after a qualifying one are not checked.
    RASSERT_NOEXPR(region.class_id == kAttackClass, 0x4a77556c);
    const cv::Rect& r = region.rect;
    // Corners are inclusive pixels, hence the - 1 here and the + 1 in the areas. Rows 100 to 149
    // of a box on 100 to 199 cover 100 * 50 / 10000 = 0.5.
    const float ix0 = std::max(static_cast<float>(r.x), xmin);
    const float ix1 = std::min(static_cast<float>(r.x + r.width - 1), xmax);
    const float iy0 = std::max(static_cast<float>(r.y), ymin);
    const float iy1 = std::min(static_cast<float>(r.y + r.height - 1), ymax);
    // The share of the face's box the region covers.
    const float overlap =
        ix0 < ix1 && iy0 < iy1 ? (ix1 - ix0 + 1) * (iy1 - iy0 + 1) / box_area : 0.f;
    // The overlap is divided by the box alone, not by a union, so a region much larger than the
    // box can still reach 1.
    if (region.score >= score_threshold && overlap >= iou_threshold) return {false, 0.f};
  }
  return {true, 1.f};
}

Liveness2DEstimatorV1::Liveness2DEstimatorV1(const OverriddenConfig& config,
                                             const std::string& sdk_root) {
  const std::string filepath = config.getString("liveness_2d_data");
  const std::string liveness_2d_impl = config.getString("liveness_2d_impl");
  _iou_threshold = static_cast<float>(config.getDouble("liveness_2d_iou_threshold"));
  _score_threshold = static_cast<float>(config.getDouble("liveness_2d_score_threshold"));
  checkConfig(!filepath.empty(), "!filepath.empty()", "liveness_2d_data", kNonEmpty, 0xc8fb9504);
  checkConfig(!liveness_2d_impl.empty(), "!liveness_2d_impl.empty()", "liveness_2d_impl", kNonEmpty,
              0x71728f41);
  // With a zero threshold a region that misses the face would qualify, since its overlap of 0
  // would be >= 0.
  checkConfig(_iou_threshold > 0, "_iou_threshold > 0", "liveness_2d_iou_threshold", kAboveZero,
              0xbfbe40c6);
  checkConfig(_iou_threshold < 1, "_iou_threshold < 1", "liveness_2d_iou_threshold", kBelowOne,
              0x9e3cb67e);
  checkConfig(_score_threshold > 0, "_score_threshold > 0", "liveness_2d_score_threshold",
              kAboveZero, 0x375ee4e3);
  checkConfig(_score_threshold < 1, "_score_threshold < 1", "liveness_2d_score_threshold",
              kBelowOne, 0x7918e117);
  _detector = std::make_shared<vud::detector::MRCNNDetector>(sdk_root + filepath, liveness_2d_impl,
                                                             loadParams(config));
}

std::pair<Liveness2DEstimator::Liveness, float> Liveness2DEstimatorV1::estimate(
    const RawSampleImpl& sample) const {
  const auto [live, score] = checkLiveness2D_prototype(
      RawSample::cast(sample), MRCNNRegionDetector(_detector), _iou_threshold, _score_threshold);
  return {live ? Liveness::REAL : Liveness::FAKE, score};
}

}  // namespace deze::facerec
