// Calibration pictures for the tests and the benchmarks, drawn rather than
// stored: a printed pattern seen through a known camera with lens
// distortion from 25 known poses, with the true image points of the
// pattern's model points.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

namespace engine_testing::calibration {

enum class Pattern {
  kChessboard,         // 9 x 6 inner corners, 80-pixel squares
  kCirclesGrid,        // 7 x 6 circles
  kAsymmetricCircles,  // 4 x 11 circles
};

inline const cv::Size kImageSize(1280, 720);
constexpr int kViewCount = 25;

// The pattern's settings: its type as the engine numbers it and its size.
int patternType(Pattern pattern);
cv::Size patternSize(Pattern pattern);

// The camera the views are seen through: fx = fy = 900, cx = 640, cy = 360,
// k1 = -0.2, k2 = 0.05, the rest 0.
cv::Matx33d trueCameraMatrix();
std::vector<double> trueDistortion();

struct View {
  cv::Mat bgr;
  // The model points projected through the true camera, in model order.
  std::vector<cv::Point2f> points;
  cv::Vec3d rvec;
  cv::Vec3d tvec;
};

// View `index` (0 ... kViewCount - 1) of the pattern, drawn afresh.
View renderView(Pattern pattern, int index);
// All views of the pattern, drawn once per process and shared.
const std::vector<View>& views(Pattern pattern);

// The same picture as grey and as NV21 (height * 3 / 2 rows).
cv::Mat toGray(const cv::Mat& bgr);
cv::Mat toNv21(const cv::Mat& bgr);

}  // namespace engine_testing::calibration
