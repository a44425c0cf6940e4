/*
 * Scores how open the two eyes of a face are, by two independent routes. The geometric route takes
 * 40 iris points, fitting them first when the caller has none, splits them into halves of 20 and
 * measures the lid gaps against the eye's width. The network route solves a similarity transform
 * from the two eye centres, warps the picture into a fixed frame, cuts two patches and runs the
 * network on one after the other. Between calls the first route keeps its fitter, the second its
 * network and float allocator.
 */
#include "estimators/eye_openness.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "cnn/data.h"
#include "fitters/iris_fitter.h"
#include "image/image_t.h"
#include "vud/utils/rassert.h"

namespace vud::faceattributes {

using vud::fitter::VudKeyPoints;

namespace {

// The eyelid contour points of one eye: the corners, then three pairs
// across the eye.
constexpr int kCorner1 = 5, kCorner2 = 13;
// The indices of a pair add up to 24. The highest one, 17, sets the least number of points an eye
// may have.
constexpr int kLids[3][2] = {{7, 17}, {8, 16}, {9, 15}};
// Taken from the sum of the three lid gaps over the width, not from their mean: the score leaves 0
// at a mean gap of 0.4 / 3, about 0.13 widths, and reaches 1 at 1.4 / 3, about 0.47.
constexpr float kRatioOffset = 0.4f;

// The aligned frame of the network model: where the eye centres go, its
// size and the two patches.
const cv::Point2f kFrameLeftEye(68, 29);
const cv::Point2f kFrameRightEye(131, 29);
const cv::Size kFrameSize(200, 200);
// The eye centre lands on (28, 29) of the left patch and (21, 29) of the right. Both rectangles
// must stay inside kFrameSize (110 + 53 = 163 of 200), since cv::Mat throws on a region beyond its
// matrix.
const cv::Rect kLeftPatch(40, 0, 53, 53);
const cv::Rect kRightPatch(110, 0, 53, 53);
constexpr int kAlignmentSolves = 11;
constexpr double kAlignmentEpsilon = 1e-6;

// The similarity transform (a, b, tx, ty) that maps the frame's eye centres
// onto `left` and `right` (u, v -> a u + b v + tx, -b u + a v + ty), by
// iteratively reweighted least squares, as a frame-to-image matrix.
cv::Matx<float, 2, 3> alignment(const cv::Point2f& left, const cv::Point2f& right) {
  const cv::Point2f from[2] = {kFrameLeftEye, kFrameRightEye};
  const cv::Point2f to[2] = {left, right};
  float weights[2] = {1, 1};
  double p[4] = {0, 0, 0, 0};
  // The first solve weighs both eyes equally; solves 2 to 11 take their weights from the residuals
  // of the solve before. The exit sits mid-loop because the last solution needs no new weights.
  for (int solve = 1;; ++solve) {
    float s2 = 0, su = 0, sv = 0, sw = 0, bx = 0, by = 0, bu = 0, bv = 0;
    for (int i = 0; i < 2; ++i) {
      const float w = weights[i], u = from[i].x, v = from[i].y, x = to[i].x, y = to[i].y;
      s2 += w * (u * u + v * v);
      su += w * u;
      sv += w * v;
      sw += w;
      bu += w * (u * x + v * y);
      bv += w * (v * x - u * y);
      bx += w * x;
      by += w * y;
    }
    // Symmetric normal equations in the order a, b, tx, ty. The right-hand side, the residual
    // formulas and the returned matrix rely on the same order.
    cv::Matx44f a(s2, 0, su, sv, 0, s2, sv, -su, su, sv, sw, 0, sv, -su, 0, sw);
    cv::Vec4f b(bu, bv, bx, by);
    double c[4];
    // Brings the diagonal close to 1 before the float solve: with unit weights s2 is 23467 while
    // sw is 2.
    for (int j = 0; j < 4; ++j) c[j] = 1 / std::sqrt(std::abs(double{a(j, j)}) + kAlignmentEpsilon);
    for (int i = 0; i < 4; ++i) {
      for (int j = 0; j < 4; ++j) a(i, j) = static_cast<float>(a(i, j) * c[i] * c[j]);
      b[i] = static_cast<float>(b[i] * c[i]);
    }
    cv::Vec4f solution;
    RASSERT_NOEXPR(cv::solve(a, b, solution, cv::DECOMP_SVD), 0xb412a730);
    // The scaled system yields p[j] / c[j], so this multiplication restores the real parameters.
    for (int j = 0; j < 4; ++j) p[j] = solution[j] * c[j];
    if (solve == kAlignmentSolves) break;
    float residuals[2];
    for (int i = 0; i < 2; ++i) {
      const double x = p[0] * from[i].x + p[1] * from[i].y + p[2];
      const double y = -p[1] * from[i].x + p[0] * from[i].y + p[3];
      residuals[i] = static_cast<float>(std::hypot(to[i].x - x, to[i].y - y));
    }
    float sorted[2] = {residuals[0], residuals[1]};
    // Of two values, index 1 holds the larger, so `median` is the larger residual. Residuals of 0
    // and 4 give weights of about 0.25 and 0.125.
    std::nth_element(sorted, sorted + 1, sorted + 2);
    const float median = sorted[1];
    for (int i = 0; i < 2; ++i)
      weights[i] = static_cast<float>(1 / (median + residuals[i] + kAlignmentEpsilon));
  }
  return cv::Matx<float, 2, 3>(static_cast<float>(p[0]), static_cast<float>(p[1]),
                               static_cast<float>(p[2]), static_cast<float>(-p[1]),
                               static_cast<float>(p[0]), static_cast<float>(p[3]));
}

}  // namespace

float distance(const VudKeyPoints::VudPoint& a, const VudKeyPoints::VudPoint& b) {
  return static_cast<float>(std::hypot(a.x - b.x, a.y - b.y));
}

EyeOpenness::EyeOpenness(std::string model_path, const vud::cnn::LoadCNNParams& params)
    : _model_path(std::move(model_path)), _params(params) {}

EyeOpenness::~EyeOpenness() = default;

void EyeOpenness::estimate(const VudKeyPoints& iris_keypoints,
                           std::shared_ptr<imaget::ImageT> image, float scale,
                           cv::RotatedRect rrect, const VudKeyPoints& keypoints,
                           float score_threshold, bool& left_verdict, bool& right_verdict,
                           float& left_score, float& right_score) {
  VudKeyPoints iris = iris_keypoints;
  // Only an empty set starts the fitter; with given points the image, scale, rectangle and face
  // key points go unused.
  if (iris.empty()) {
    if (!_iris_fitter) {
      _iris_fitter = std::make_shared<vud::fitter::IrisFitter>(vud::fitter::IFitter::FITTER_IRIS,
                                                               _model_path, _params, false);
    }
    iris = _iris_fitter->fit(image, scale, rrect, keypoints)->getKeyPoints();
  }
  const size_t iris_keypoints_size = kIrisPointsCount;
  const std::vector<VudKeyPoints::VudPoint> iris_kps = iris.getAllPoints();
  // Has to precede the split: 40 points make halves of 20, which keeps index 17 in range for both
  // eyes.
  RASSERT(iris_keypoints_size == iris_kps.size(), 0x37fdc89d);
  const auto half = iris_kps.begin() + static_cast<std::ptrdiff_t>(iris_kps.size() / 2);
  estimateEyeState({iris_kps.begin(), half}, score_threshold, left_verdict, left_score);
  estimateEyeState({half, iris_kps.end()}, score_threshold, right_verdict, right_score);
}

void EyeOpenness::estimateEyeState(const std::vector<VudKeyPoints::VudPoint>& points,
                                   float score_threshold, bool& verdict, float& score) {
  const float width = distance(points[kCorner1], points[kCorner2]);
  float heights = 0;
  for (const auto& lid : kLids) heights += distance(points[lid[0]], points[lid[1]]);
  // Stays -1 when every coordinate of the eye is 0, which tells an unfitted eye from a closed one
  // with score 0.
  float result = -1;
  const bool fitted = std::any_of(points.begin(), points.end(), [](const auto& point) {
    return point.x != 0 || point.y != 0 || point.z != 0;
  });
  if (fitted) {
    // Gaps of 2, 2 and 2 over a width of 8 give 6 / 8 - 0.4 = 0.35; gaps adding up to 3.9 over 10
    // give -0.01, raised to 0.
    const float ratio = heights / width - kRatioOffset;
    // Infinite or not a number (a zero width) counts as wide open.
    result = ratio < 1 ? std::max(ratio, 0.0f) : 1.0f;
  }
  score = result;
  verdict = score_threshold < result;
}

EyeOpennessCNN::EyeOpennessCNN(std::string model_path, std::string name,
                               const vud::cnn::LoadCNNParams& params)
    : _allocator(std::make_unique<vud::cnn::FloatsAllocator>()) {
  unsigned long key_length = 0;
  const unsigned char* key = nullptr;
  getEncriptionKey(name, key_length, key);
  _network = faceattributesdetails::loadKeyedNetwork(model_path, key_length, key, params, kOpenCode,
                                                     vud::cnn::Size{1, input_size, input_size},
                                                     kInputSizeCode, "EyeOpennessCNN");
}

// Members are destroyed in reverse order of declaration, which would release `_network` first; the
// explicit reset turns that order round.
EyeOpennessCNN::~EyeOpennessCNN() {
  // The allocator's buffers go before the network.
  _allocator.reset();
}

void EyeOpennessCNN::getEncriptionKey(const std::string& name, unsigned long& key_length,
                                      const unsigned char*& key) {
  faceattributesdetails::getEncriptionKeyCommon(name, key_length, key);
}

std::pair<cv::Mat, cv::Mat> EyeOpennessCNN::eyePatches(const std::shared_ptr<imaget::ImageT>& image,
                                                       const cv::Point2f& left,
                                                       const cv::Point2f& right) {
  const cv::Matx<float, 2, 3> m = alignment(left, right);
  const cv::Mat cv_image = image->getGray();
  RASSERT(cv_image.type() == CV_8UC1, 0xe83b0011);
  // The matrix already maps frame to image, hence WARP_INVERSE_MAP: without the flag OpenCV would
  // invert it. Frame pixels that fall outside the picture become 0.
  const auto frame =
      imaget::ImageT::warpAffine(true, image, m, kFrameSize, true,
                                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
  const cv::Mat pixels = frame->getOriginal();
  return {pixels(kLeftPatch), pixels(kRightPatch)};
}

void EyeOpennessCNN::estimate(std::shared_ptr<imaget::ImageT> image, const VudKeyPoints& keypoints,
                              float score_threshold, bool& left_verdict, bool& right_verdict,
                              float& left_score, float& right_score) {
  // Both look-ups come before any output is written, so a missing eye point leaves the caller's
  // values as they were.
  const cv::Point2f left(keypoints[VudKeyPoints::FF_LEFT_EYE]);
  const cv::Point2f right(keypoints[VudKeyPoints::FF_RIGHT_EYE]);
  const auto patches = eyePatches(image, left, right);
  left_score = estimateEyeState(patches.first);
  right_score = estimateEyeState(patches.second);
  left_verdict = left_score > score_threshold;
  right_verdict = right_score > score_threshold;
}

float EyeOpennessCNN::estimateEyeState(const cv::Mat& patch) {
  cv::Mat eye_crop_prepared = patch.clone();
  if (eye_crop_prepared.type() == CV_8UC3)
    cv::cvtColor(eye_crop_prepared, eye_crop_prepared, cv::COLOR_BGR2GRAY);
  RASSERT(eye_crop_prepared.type() == CV_8UC1, 0xe83b0011);
  // Converting before the resize keeps the interpolated values fractional instead of rounding them
  // to whole grey levels.
  eye_crop_prepared.convertTo(eye_crop_prepared, CV_32F, 1, 0);
  cv::resize(eye_crop_prepared, eye_crop_prepared, cv::Size(input_size, input_size), 0, 0,
             cv::INTER_LINEAR);
  RASSERT(eye_crop_prepared.size() == cv::Size(input_size, input_size), 0xb4bb9cc1);
  cv::Scalar mean, deviation;
  cv::meanStdDev(eye_crop_prepared, mean, deviation);
  // A patch of one grey level has no contrast to normalise: all zeros
  // rather than a division by zero.
  if (deviation[0] > 0) {
    cv::subtract(eye_crop_prepared, mean, eye_crop_prepared);
    eye_crop_prepared *= 1 / deviation[0];
  } else {
    eye_crop_prepared.setTo(0);
  }
  vud::cnn::Data input;
  input.resize(_network->input_size(), _allocator.get());
  RASSERT(eye_crop_prepared.rows == input_size && eye_crop_prepared.cols == input_size, 0xa1f68c41);
  RASSERT(eye_crop_prepared.type() == CV_32FC1, 0xab6e06c1);
  RASSERT(eye_crop_prepared.isContinuous(), 0x8ceebc21);
  // The length comes from the network's input, not from the patch. It fits because the constructor
  // asks for a 1 x 64 x 64 network, and one copy is enough because the rows are continuous.
  std::memcpy(input.ptr(), eye_crop_prepared.ptr<float>(), input.size().total() * sizeof(float));
  vud::cnn::Data output;
  _network->forward(input, output, _allocator.get());
  // An output of 0.25 scores 0.75, 1 scores 0 and -0.5 scores 1.5.
  const float p = output.ptr()[0];
  // Not a number gives 0 too; nothing bounds it from above.
  return p < 1 ? 1 - p : 0.0f;
}

}  // namespace vud::faceattributes
