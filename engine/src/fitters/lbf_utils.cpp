/*
 * Geometry, annotation readers and training arithmetic for models that place a landmark shape on a
 * face. Scaling and boxing start from getShapeMinMax, which refuses an empty shape, and placement
 * by the eyes goes through get_eyes_poses with ranges chosen by point count. The check functions
 * refuse stored shapes whose width, height or eye distance is too small for the divisions made
 * later. The random helpers share the C generator's global state, so their results depend on the
 * seed and on the order of calls. The two split searches draw thresholds from it and keep the one
 * with the best gain.
 */
#include "fitters/lbf_utils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <numeric>
#include <sstream>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include "cnn/binaryio.h"
#include "fitters/lbf_params.h"
#include "vud/utils/rassert.h"
#include "vud/utils/recognizer_utils.h"

namespace vud::lbfutils {

using lbftypes::bbox_t;

namespace {

// One code per annotation format, so a failed open tells which reader was called.
constexpr uint32_t kShapeFileCode = 0x6292c090;
constexpr uint32_t kAflwFileCode = 0xd06261df;
constexpr uint32_t kEsrFileCode = 0x19ba2723;

// Stored mean shapes are in the unit box; four boxes either way leave room
// for a shape kept in another frame, far short of sizes that overflow the
// pixel arithmetic of a placed box.
constexpr double kStoredShapeLimit = 4;
// A hundredth of the unit box: a narrower mean shape is no face, and its
// points come apart when it is stretched into a box.
constexpr double kMinShapeExtent = 0.01;
// Likewise the distance of the mean eye centres, by which the face box of
// two eyes divides their distance.
constexpr double kMinMeanEyeDistance = 0.01;

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kTwoPi = 6.283185307179586;

// Mirror orders: point p of the result is point m[p] of the input.
constexpr int kFlip68[68] = {16, 15, 14, 13, 12, 11, 10, 9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                             26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 27, 28, 29, 30, 35, 34, 33,
                             32, 31, 45, 44, 43, 42, 47, 46, 39, 38, 37, 36, 41, 40, 54, 53, 52,
                             51, 50, 49, 48, 59, 58, 57, 56, 55, 64, 63, 62, 61, 60, 67, 66, 65};
// The order is its own inverse: 0 takes 5 and 5 takes 0, while 13, 16 and 18 stay in place.
// Mirroring twice restores the shape.
constexpr int kFlip19[19] = {5, 4, 3, 2, 1, 0, 11, 10, 9, 8, 7, 6, 14, 13, 12, 17, 16, 15, 18};
// No index appears in two pairs, so the order of the swaps does not matter. Points in no pair,
// such as 0 and 21, keep their index.
constexpr int kFlip48Pairs[][2] = {{1, 2},   {3, 4},   {5, 7},   {6, 8},   {9, 10},
                                   {11, 12}, {13, 15}, {14, 16}, {17, 18}, {19, 20},
                                   {23, 24}, {25, 27}, {28, 30}, {31, 33}, {34, 36},
                                   {37, 41}, {38, 40}, {42, 43}, {44, 45}, {46, 47}};

// The eye ranges of the point counts that have a landmark index table, in
// the model's own numbering; false for another count.
bool eyeRanges(int n, Range& left, Range& right) {
  // Ranges leave out their end: {36, 42} is the six points 36 to 41, and {14, 15} is point 14
  // alone.
  switch (n) {
    case 68:
      left = {36, 42};
      right = {42, 48};
      return true;
    case 48:
    case 37:
      left = {14, 15};
      right = {16, 17};
      return true;
    // The 68-point ranges less the 17 jaw points: 36 - 17 = 19 and 42 - 17 = 25.
    case 51:
      left = {19, 25};
      right = {25, 31};
      return true;
    // Positions in the 29-entry list of getFacialPointsIndexes, where entries 11 to 16 hold points
    // 36 to 41 and entries 17 to 22 hold 42 to 47.
    case 29:
      left = {11, 17};
      right = {17, 23};
      return true;
    case 19:
      left = {7, 8};
      right = {10, 11};
      return true;
    default:
      return false;
  }
}

int checkedIndex(const Shape& shape, int index) {
  // clang-format off
  RASSERT(index < (int) shape.size(), 0x00000000);
  // clang-format on
  return index;
}

// Mean of the points at first, first + step, ... below end, divided by
// `divisor` points.
cv::Point2f rangeMean(const Shape& shape, const Range& range, int step, int divisor) {
  cv::Point2f sum(0, 0);
  for (int i = range[0]; i < range[1]; i += step) sum += shape[checkedIndex(shape, i)];
  return sum / static_cast<float>(divisor);
}

// Rounds up to match the number of steps that rangeMean takes: 36 to 42 by 4 gives (6 + 3) / 4 =
// 2, the points 36 and 40. An empty or reversed range counts 0.
int rangeCount(const Range& range, int step) {
  return range[1] > range[0] ? (range[1] - range[0] + step - 1) / step : 0;
}

// Writes into a new shape, so no point is overwritten before it has been read. The size check also
// keeps the table's indexes within the shape.
Shape mirrored(const Shape& shape, const int* order, size_t size) {
  RASSERT(shape.size() == size, 0x00000000);
  Shape out(size);
  for (size_t p = 0; p < size; ++p) out[p] = shape[static_cast<size_t>(order[p])];
  return out;
}

// Sums in double, which loses less than float does over many pixel coordinates. An empty shape
// gives NaN.
cv::Point2d centroid(const Shape& shape) {
  cv::Point2d sum(0, 0);
  for (const cv::Point2f& p : shape) sum += cv::Point2d(p);
  return sum / static_cast<double>(shape.size());
}

Shape centred(const Shape& shape, const cv::Point2d& centre) {
  Shape out;
  out.reserve(shape.size());
  for (const cv::Point2f& p : shape) out.emplace_back(cv::Point2d(p) - centre);
  return out;
}

std::ifstream openAnnotation(const std::string& path, uint32_t code) {
  std::ifstream in(path);
  RASSERT_FILE(in.is_open() && in.good(), code, path, "");
  return in;
}

// Skips three lines, then reads x y pairs. It stops without an error at the end of the file or at
// a word that is not a number, so the shape can hold fewer than count points.
Shape readAnnotation(const std::string& path, uint32_t code, size_t count) {
  std::ifstream in = openAnnotation(path, code);
  std::string line;
  for (int i = 0; i < 3; ++i) std::getline(in, line);
  Shape shape;
  float x = 0;
  float y = 0;
  while (shape.size() < count && in >> x >> y) shape.emplace_back(x, y);
  return shape;
}

// Uniform draws of C generator numbers in [0, n).
int randomBelow(int n) { return static_cast<int>(getRandom(static_cast<float>(n))) % n; }

void shuffle(std::vector<int>& values) {
  // Fisher-Yates from the end: place i is swapped with a random place from 0 to i. Place i itself
  // is included, so a value may stay where it is.
  for (int i = static_cast<int>(values.size()) - 1; i > 0; --i) {
    std::swap(values[static_cast<size_t>(i)], values[static_cast<size_t>(randomBelow(i + 1))]);
  }
}

// The value at a quantile drawn uniformly from [0.05, 0.95].
float randomOrderStatistic(std::vector<float> values) {
  if (values.empty()) return 0;
  // Sorts the function's own copy. The caller's list has to keep its order, because its values are
  // paired by index with labels, weights or residuals.
  std::sort(values.begin(), values.end());
  const float q = 0.05f + getRandom(0.9f);
  // With 101 values the index falls between about 5 and 95, so the extreme values are not picked
  // as thresholds.
  return values[static_cast<size_t>(q * static_cast<float>(values.size() - 1))];
}

// Summed variance of x and y times the count.
double scatter(const ResidualStats& s) {
  // The mean square less the squared mean is the variance on each axis. Residuals (1, 0) and (3,
  // 0) have mean 2 and mean square 5, so variance 1, and times the count of 2 the result is 2. An
  // empty side gives 0.
  const cv::Point2d var = s.mean_square - cv::Point2d(s.mean.x * s.mean.x, s.mean.y * s.mean.y);
  return (var.x + var.y) * s.count;
}

double weightSum(const std::vector<double>& weights) {
  return std::accumulate(weights.begin(), weights.end(), 0.0);
}

// Stream formatting prints 0.01 as 0.01, where std::to_string would print 0.010000.
std::string shown(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

void checkAtLeast(const std::string& field, double value, double minimum) {
  // NaN is not at or above any minimum, so it goes on to the refusal.
  if (value >= minimum) return;
  vud::utils::rassert::failMessage(field + " = " + shown(value) + " is below " + shown(minimum),
                                   0x00000000);
}

bool finite(const bbox_t& box) {
  return std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) &&
         std::isfinite(box.height);
}

// A coordinate as a whole pixel of an image `size` pixels across, clamped
// in floating point to one pixel beyond either edge first, so that no value
// leaves int's range.
int pixelOf(float v, int size) {
  // For a size of 640, 1e9 becomes 640 and -50 becomes -1. The cast then drops the fraction, so
  // -0.5 becomes 0.
  return static_cast<int>(std::clamp(v, -1.0f, static_cast<float>(size)));
}

}  // namespace

void checkStreamCount(std::ifstream& in, int64_t count, int64_t element_size) {
  const int64_t remaining = vud::utils::binaryio::bifstream(in).remaining();
  // Divided, not multiplied, so that no product overflows.
  const bool fits = element_size <= 0 || count <= remaining / element_size;
  if (count >= 0 && fits) return;
  const std::string expression =
      "count >= 0 && count * " + std::to_string(element_size) + " <= remaining";
  vud::utils::rassert::failPlain(expression.c_str(), 0x00000000);
}

// Does no test of its own; the caller has already found the value out of range. A text reads, for
// example, meanshape[3].x = 9 is not in -4 to 4.
void refuseStoredValue(const std::string& field, float value, float limit) {
  vud::utils::rassert::failMessage(field + " = " + shown(static_cast<double>(value)) +
                                       " is not in -" + shown(static_cast<double>(limit)) +
                                       " to " + shown(static_cast<double>(limit)),
                                   0x00000000);
}

// The bounds are checked first, so the extent below is computed from finite numbers. An empty
// shape passes the loop and is refused by getShapeMinMax.
void checkStoredShape(const Shape& shape, const std::string& field) {
  const auto limit = static_cast<float>(kStoredShapeLimit);
  for (size_t i = 0; i < shape.size(); ++i) {
    const cv::Point2f& p = shape[i];
    // Negated, so that NaN fails too.
    if (!(std::fabs(p.x) <= limit)) {
      refuseStoredValue(field + "[" + std::to_string(i) + "].x", p.x, limit);
    }
    if (!(std::fabs(p.y) <= limit)) {
      refuseStoredValue(field + "[" + std::to_string(i) + "].y", p.y, limit);
    }
  }
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  getShapeMinMax(shape, min_x, max_x, min_y, max_y);
  checkAtLeast(field + " width", max_x - min_x, kMinShapeExtent);
  checkAtLeast(field + " height", max_y - min_y, kMinShapeExtent);
}

void checkPlacedShape(const Shape& shape, const std::string& field) {
  checkStoredShape(shape, field);
  cv::Point2f left;
  cv::Point2f right;
  // Comes after the bounds check, so the eye means are finite. A shape too short for its eye
  // ranges is refused in here: 20 points fall back on the 68-point ranges, and index 36 is out of
  // bounds.
  get_eyes_poses(shape, left, right);
  checkAtLeast(field + " eye distance", cv::norm(cv::Point2d(right - left)), kMinMeanEyeDistance);
}

std::vector<int> getFacialPointsIndexes(int n, Range& left_eye_range, Range& right_eye_range,
                                        int& eye_point_step) {
  // For a count without a table this throws with the ranges and the step unchanged.
  if (!eyeRanges(n, left_eye_range, right_eye_range)) {
    throw std::runtime_error("number of points is incorrect!\n");
  }
  eye_point_step = 1;
  if (n == 29) {
    return {17, 19, 21, 22, 24, 26, 27, 29, 31, 33, 35, 36, 37, 38, 39,
            40, 41, 42, 43, 44, 45, 46, 47, 48, 51, 54, 57, 62, 66};
  }
  // 51 points are the 68-point layout without the jaw.
  std::vector<int> indexes(static_cast<size_t>(n));
  // A 51-point model gets 17 to 67. The other counts that reach this line get 0 to n - 1, their
  // own numbering.
  std::iota(indexes.begin(), indexes.end(), n == 51 ? 17 : 0);
  return indexes;
}

void getShapeMinMax(const Shape& shape, double& min_x, double& max_x, double& min_y,
                    double& max_y) {
  RASSERT(shape.empty() == false, 0x00000000);
  // Starts from the first point, not from 0, which would become a false minimum for a shape lying
  // wholly at positive coordinates.
  min_x = max_x = shape[0].x;
  min_y = max_y = shape[0].y;
  for (const cv::Point2f& p : shape) {
    min_x = std::min(min_x, static_cast<double>(p.x));
    max_x = std::max(max_x, static_cast<double>(p.x));
    min_y = std::min(min_y, static_cast<double>(p.y));
    max_y = std::max(max_y, static_cast<double>(p.y));
  }
}

// Each axis is divided by its own extent, so proportions are not kept: with x from 10 to 30, 15
// becomes 0.25 whatever the height. Both extents must be above 0, which checkStoredShape ensures
// for a shape read from a model stream.
Shape resetshape_to_unitbox(const Shape& shape) {
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  getShapeMinMax(shape, min_x, max_x, min_y, max_y);
  Shape out;
  out.reserve(shape.size());
  for (const cv::Point2f& p : shape) {
    out.emplace_back(static_cast<float>((p.x - min_x) / (max_x - min_x)),
                     static_cast<float>((p.y - min_y) / (max_y - min_y)));
  }
  return out;
}

// Stretches the shape to fill the box on both axes. With shape x from 0 to 1, box x 100 and width
// 50, the value 0.5 lands on 125. The shape needs a width and a height above 0.
Shape resetshape(const bbox_t& box, const Shape& shape) {
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  getShapeMinMax(shape, min_x, max_x, min_y, max_y);
  Shape out;
  out.reserve(shape.size());
  for (const cv::Point2f& p : shape) {
    out.emplace_back(static_cast<float>((p.x - min_x) * box.width / (max_x - min_x) + box.x),
                     static_cast<float>((p.y - min_y) * box.height / (max_y - min_y) + box.y));
  }
  return out;
}

bbox_t getbbox(const Shape& shape) {
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  getShapeMinMax(shape, min_x, max_x, min_y, max_y);
  // The side is the mean of width and height, so the box can cut the longer axis: 40 by 20 gives
  // side 30, and the shape sticks out by 5 on the left and right.
  const double side = ((max_x - min_x) + (max_y - min_y)) / 2;
  const double cx = (min_x + max_x) / 2;
  const double cy = (min_y + max_y) / 2;
  return {static_cast<float>(cx - side / 2), static_cast<float>(cy - side / 2),
          static_cast<float>(side), static_cast<float>(side)};
}

// Squares the box on its longer side about its centre, clips it, then cuts it to the shorter
// clipped side from the top left corner. In a 100 by 100 image, {80, 10, 40, 20} spans x 80 to 120
// and y 0 to 40. Clipping leaves w = 20 and h = 41, and the result is {80, 0, 20, 20}.
bbox_t get_square_box(bbox_t box, int width, int height) {
  RASSERT(finite(box), 0x00000000);
  const float half = std::max(box.width, box.height) / 2;
  const float cx = box.x + box.width / 2;
  const float cy = box.y + box.height / 2;
  const int x0 = std::max(pixelOf(cx - half, width), 0);
  const int y0 = std::max(pixelOf(cy - half, height), 0);
  const int x1 = pixelOf(cx + half, width);
  const int y1 = pixelOf(cy + half, height);
  // Both end pixels count, hence the plus one. For a box beyond the right edge x0 and x1 both
  // equal width, which gives 0 and not a negative size.
  const int w = std::min(x1, width - 1) - x0 + 1;
  const int h = std::min(y1, height - 1) - y0 + 1;
  const auto side = static_cast<float>(std::min(w, h));
  return {static_cast<float>(x0), static_cast<float>(y0), side, side};
}

void get_eyes_poses(const Shape& shape, cv::Point2f& left, cv::Point2f& right) {
  Range l{};
  Range r{};
  // 31 points keep the eye rows of 51; any count without rows of its own
  // takes those of 68.
  const int n = shape.size() == 31 ? 51 : static_cast<int>(shape.size());
  if (!eyeRanges(n, l, r)) eyeRanges(68, l, r);
  // Held back until the right eye has been computed too, so that a failed index check in either
  // eye leaves both outputs unchanged.
  const cv::Point2f left_mean = rangeMean(shape, l, 1, rangeCount(l, 1));
  right = rangeMean(shape, r, 1, rangeCount(r, 1));
  left = left_mean;
}

void get_eyes_poses(const Shape& shape, const Range& left_range, const Range& right_range, int step,
                    cv::Point2f& left, cv::Point2f& right) {
  // With a step of 0 the loop in rangeMean would not advance.
  RASSERT(step > 0, 0x00000000);
  // The left count serves both eyes, which relies on the two ranges being equally long, as they
  // are in each row of eyeRanges.
  const int count = rangeCount(left_range, step);
  const cv::Point2f left_mean = rangeMean(shape, left_range, step, count);
  right = rangeMean(shape, right_range, step, count);
  left = left_mean;
}

cv::RotatedRect getRotatedRectFromEyes(const lbftypes::Params& params, cv::Point2f left,
                                       cv::Point2f right, int width, int height) {
  // 1. The mean shape's eye centres.
  Shape shape = params.meanshape;
  cv::Point2f mean_left;
  cv::Point2f mean_right;
  get_eyes_poses(shape, mean_left, mean_right);
  // 2. Scale of the given eye distance to the mean one. Equal eyes give no
  // direction, and equal mean eyes no scale.
  const double mean_eye_distance = cv::norm(cv::Point2d(mean_left - mean_right));
  const double eye_distance = cv::norm(cv::Point2d(right - left));
  // Infinite and NaN eye positions are refused here as well, before they reach the box arithmetic.
  RASSERT(std::isfinite(eye_distance) && eye_distance > 0, 0x00000000);
  RASSERT(mean_eye_distance > 0, 0x00000000);
  // Eyes 60 pixels apart on a mean shape whose eyes are 0.5 apart give k = 120.
  const double k = eye_distance / mean_eye_distance;
  // 3. Scaled, with its eye midpoint on the given one.
  const cv::Point2d e = (cv::Point2d(left) + cv::Point2d(right)) / 2;
  // Already multiplied by k, because the next step subtracts it from points that have been scaled.
  const cv::Point2d mean_mid = (cv::Point2d(mean_left) + cv::Point2d(mean_right)) * k / 2;
  for (cv::Point2f& p : shape) p = cv::Point2f(cv::Point2d(p) * k - mean_mid + e);
  // 4. Its box, clipped to the image.
  const bbox_t b = getbbox(shape);
  const float x0 = std::max(b.x, 0.0f);
  const float y0 = std::max(b.y, 0.0f);
  // Works with the last pixel inside the box, b.x + b.width - 1, and clips it to width - 1; the
  // plus one turns it back into a size.
  const float w = std::min(b.x + b.width - 1, static_cast<float>(width - 1)) - x0 + 1;
  const float h = std::min(b.y + b.height - 1, static_cast<float>(height - 1)) - y0 + 1;
  // 5. Squared.
  const bbox_t q = get_square_box({x0, y0, w, h}, width, height);
  // 6, 7. Turned about the eye midpoint by the eye line's angle.
  const double a = std::atan2(right.y - left.y, right.x - left.x);
  // u and v lead from the eye midpoint to the centre of the upright box, and this offset is what
  // gets turned. With the right eye straight below the left, c = 0 and s = 1, so an offset of (0,
  // 30) becomes (-30, 0).
  const double u = q.x + q.width / 2 - e.x;
  const double v = q.y + q.height / 2 - e.y;
  const double c = (right.x - left.x) / eye_distance;
  const double s = (right.y - left.y) / eye_distance;
  return cv::RotatedRect(
      cv::Point2f(static_cast<float>(e.x + u * c - v * s), static_cast<float>(e.y + u * s + v * c)),
      cv::Size2f(q.width, q.height), static_cast<float>(a * kDegreesPerRadian));
}

void projectShape(const Shape& shape, Shape& out, const std::vector<int>& indexes) {
  // An empty shape leaves out as it was and does not clear it.
  if (shape.empty()) return;
  // Built aside, so that a refusal leaves `out` as it was and `out` may be
  // `shape` itself.
  Shape projected;
  projected.reserve(indexes.size());
  for (const int index : indexes) {
    // A negative index is skipped, not refused, so the result can have fewer points than there are
    // indexes.
    if (index < 0) continue;
    projected.push_back(shape[static_cast<size_t>(checkedIndex(shape, index))]);
  }
  out = std::move(projected);
}

// Both shapes are moved to their centroids first, so the matrices relate centred coordinates and
// do not carry the offset between the shapes. The inverse is a second estimate with the roles
// swapped, not the inverted forward matrix. A null pointer skips that direction.
void cp2tform(const Shape& src_shape, const Shape& dst_shape, cv::Mat* forward, cv::Mat* inverse) {
  RASSERT(src_shape.size() == dst_shape.size(), 0x00000000);
  const Shape src = centred(src_shape, centroid(src_shape));
  const Shape dst = centred(dst_shape, centroid(dst_shape));
  if (forward) my_estimateRigidTransform(src, dst, *forward);
  if (inverse) my_estimateRigidTransform(dst, src, *inverse);
}

void my_estimateRigidTransform(const Shape& src_shape, const Shape& dst_shape, cv::Mat& M) {
  RASSERT(src_shape.size() == dst_shape.size(), 0x00000000);
  M.create(2, 3, CV_64F);
  M.setTo(0);
  // A singular system: no similarity is determined.
  const bool distinct = std::any_of(src_shape.begin(), src_shape.end(),
                                    [&](const cv::Point2f& p) { return p != src_shape[0]; });
  // The matrix stays all zeros for an empty shape, a single point or points that all coincide, so
  // a caller can recognise the case by its zeros.
  if (src_shape.size() < 2 || !distinct) return;
  // The shared solver works in float: both shapes go in centred, which
  // keeps its sums small, and the translation is restored in double.
  const cv::Point2d ms = centroid(src_shape);
  const cv::Point2d md = centroid(dst_shape);
  const cv::Matx<float, 2, 3> r = vud::utils::recognizer_utils::estimate_scaled_rigid_transform(
      centred(src_shape, ms), centred(dst_shape, md), 0);
  // Just a and b are taken from the solver. The second row is rebuilt from them as (-b, a), which
  // makes the stored matrix an exact rotation with uniform scale.
  const double a = r(0, 0);
  const double b = r(0, 1);
  auto* m = M.ptr<double>();
  m[0] = a;
  m[1] = b;
  // Undoes the centring, so that the source centroid lands on the target one plus the solver's own
  // offset. With a = 2, b = 0, ms.x = 10, md.x = 50 and no offset this is 30, and x = 10 maps to 2
  // × 10 + 30 = 50.
  m[2] = md.x + r(0, 2) - (a * ms.x + b * ms.y);
  m[3] = -b;
  m[4] = a;
  m[5] = md.y + r(1, 2) - (-b * ms.x + a * ms.y);
}

// dst is not resized and must already hold at least as many points as src. It may be the same
// shape, since x and y are copied before the point is written.
void tformfwd(const cv::Mat& M, const Shape& src, Shape& dst) {
  const cv::Matx23d m = M;
  for (size_t i = 0; i < src.size(); ++i) {
    const double x = src[i].x;
    const double y = src[i].y;
    dst[i] = cv::Point2f(static_cast<float>(m(0, 0) * x + m(0, 1) * y + m(0, 2)),
                         static_cast<float>(m(1, 0) * x + m(1, 1) * y + m(1, 2)));
  }
}

void groupRects(std::vector<cv::Rect>& rectList, int group_threshold, double eps,
                std::vector<int>* weights, std::vector<float>* scores, std::vector<Shape>* shapes) {
  // 1. The optional lists.
  RASSERT(!scores || rectList.size() == scores->size(), 0x00000000);
  RASSERT(!weights || rectList.size() == weights->size(), 0x00000000);
  RASSERT(!shapes || rectList.size() == shapes->size(), 0x00000000);
  if (rectList.empty()) return;
  const size_t shape_points = shapes ? shapes->front().size() : 0;
  if (shapes) {
    // The sums below run over shape_points for each shape, so a shorter one would be read past its
    // end.
    for (const Shape& shape : *shapes) RASSERT(shape.size() == shape_points, 0x00000000);
  }

  // 2. Classes of similar rectangles.
  std::vector<int> labels;
  // Similarity carries over through neighbours: two rectangles that are not alike still share a
  // class if a chain of similar ones links them.
  const int nclasses = cv::partition(rectList, labels, cv::SimilarRects(eps));
  const auto classes = static_cast<size_t>(nclasses);

  // 3. Sums per class.
  std::vector<cv::Rect> rects(classes, cv::Rect(0, 0, 0, 0));
  std::vector<int> counts(classes, 0);
  std::vector<float> score_sums(classes, 0.0f);
  std::vector<Shape> shape_sums(shapes ? classes : 0, Shape(shape_points, cv::Point2f(0, 0)));
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto c = static_cast<size_t>(labels[i]);
    rects[c].x += rectList[i].x;
    rects[c].y += rectList[i].y;
    rects[c].width += rectList[i].width;
    rects[c].height += rectList[i].height;
    ++counts[c];
    if (scores) score_sums[c] += (*scores)[i];
    if (shapes) {
      for (size_t p = 0; p < shape_points; ++p) shape_sums[c][p] += (*shapes)[i][p];
    }
  }

  // 4. Means: rectangles rounded to the nearest integer, ties to even.
  for (size_t c = 0; c < classes; ++c) {
    const float f = 1.0f / static_cast<float>(counts[c]);
    rects[c] = cv::Rect(cvRound(static_cast<float>(rects[c].x) * f),
                        cvRound(static_cast<float>(rects[c].y) * f),
                        cvRound(static_cast<float>(rects[c].width) * f),
                        cvRound(static_cast<float>(rects[c].height) * f));
    // From here on score_sums and shape_sums hold means, and these are what the caller receives.
    score_sums[c] *= f;
    if (shapes) {
      for (cv::Point2f& p : shape_sums[c]) p *= f;
    }
  }

  // 5. The outputs start empty.
  rectList.clear();
  if (weights) weights->clear();
  if (scores) scores->clear();
  if (shapes) shapes->clear();

  // 6. Classes at the threshold, unless a larger class above it holds them.
  for (size_t i = 0; i < classes; ++i) {
    const cv::Rect r1 = rects[i];
    const int n1 = counts[i];
    // A class exactly at the threshold stays: with a threshold of 3, three members are enough and
    // two are not.
    if (n1 < group_threshold) continue;
    bool inside = false;
    for (size_t j = 0; j < classes && !inside; ++j) {
      const int n2 = counts[j];
      if (j == i || n2 <= group_threshold) continue;
      const cv::Rect r2 = rects[j];
      const int dx = cvRound(r2.width * eps);
      const int dy = cvRound(r2.height * eps);
      // r1 has to fit into r2 widened by dx and dy on each side, and r2 needs more than max(3, n1)
      // members unless r1 has fewer than 3. Two nested classes of 3 members both stay, because 3 >
      // 3 and 3 < 3 are false.
      inside = r1.x >= r2.x - dx && r1.y >= r2.y - dy && r1.x + r1.width <= r2.x + r2.width + dx &&
               r1.y + r1.height <= r2.y + r2.height + dy && (n2 > std::max(3, n1) || n1 < 3);
    }
    if (inside) continue;
    rectList.push_back(r1);
    if (weights) weights->push_back(n1);
    if (scores) scores->push_back(score_sums[i]);
    if (shapes) shapes->push_back(shape_sums[i]);
  }
}

void initRandom() {
  // The clock counts whole seconds, so two runs started within the same second draw the same
  // numbers.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  std::rand();
}

float getRandom(float r) {
  // The divisor is 2 to the power 31, so the quotient is below 1, but rounding to float can still
  // bring the result up to r itself. The % n in randomBelow turns that case into 0.
  return static_cast<float>(static_cast<double>(std::rand()) * r / 2147483648.0);
}

// Scales the box by f about its centre, then clips it. With x = 50, width 100 and f = 1.5, fx is
// 25 and the last pixel 25 + 150 - 1 = 174.
bbox_t enlargingbbox(const bbox_t& box, float f, int width, int height) {
  const auto fx = static_cast<int>(std::floor(box.x - (f - 1) * box.width / 2));
  const auto fy = static_cast<int>(std::floor(box.y - (f - 1) * box.height / 2));
  const int x0 = std::max(fx, 0);
  const int y0 = std::max(fy, 0);
  // Counted from the unclipped fx, so a box cut at the left edge gets narrower and its right edge
  // does not move.
  const int x1 = std::min(fx + static_cast<int>(std::floor(box.width * f)) - 1, width - 1);
  const int y1 = std::min(fy + static_cast<int>(std::floor(box.height * f)) - 1, height - 1);
  return {static_cast<float>(x0), static_cast<float>(y0), static_cast<float>(x1 - x0 + 1),
          static_cast<float>(y1 - y0 + 1)};
}

bbox_t scalebbox_eqxy_rand(const bbox_t& box, float lo, float hi) {
  const float s = lo + getRandom(hi - lo);
  const float cx = box.x + box.width / 2;
  const float cy = box.y + box.height / 2;
  const float w = box.width * s;
  const float h = box.height * s;
  return {cx - w / 2, cy - h / 2, w, h};
}

cv::Rect getBoundingRect(const Shape& shape, int width, int height, float f) {
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  getShapeMinMax(shape, min_x, max_x, min_y, max_y);
  // The margin is a share of the shape's own extent, cut to whole pixels: f = 0.1 and a width of
  // 55 add 5 pixels on each side.
  const auto dx = static_cast<int>(f * (max_x - min_x));
  const auto dy = static_cast<int>(f * (max_y - min_y));
  const int x0 = std::max(static_cast<int>(min_x) - dx, 0);
  const int y0 = std::max(static_cast<int>(min_y) - dy, 0);
  const int x1 = std::min(static_cast<int>(max_x) + dx, width - 1);
  const int y1 = std::min(static_cast<int>(max_y) + dy, height - 1);
  return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// Moves the shape by up to a fifth of its width and height in a random direction. About three
// draws in ten add a half turn; the others keep the angle within 0 to 180 degrees, where dy is
// negative or 0, which is upward in an image.
Shape translateshape(const Shape& shape) {
  double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
  getShapeMinMax(shape, min_x, max_x, min_y, max_y);
  const bool back = getRandom(1.0f) >= 0.7f;
  const double degrees = getRandom(180.0f) + (back ? 180.0 : 0.0);
  const double a = degrees / kDegreesPerRadian;
  const auto dx = static_cast<float>(0.2 * (max_x - min_x) * std::cos(a));
  const auto dy = static_cast<float>(-0.2 * (max_y - min_y) * std::sin(a));
  Shape out = shape;
  for (cv::Point2f& p : out) p += cv::Point2f(dx, dy);
  return out;
}

Shape flipshape(const Shape& shape) { return mirrored(shape, kFlip68, std::size(kFlip68)); }

Shape flipAFLWShape(const Shape& shape) { return mirrored(shape, kFlip19, std::size(kFlip19)); }

Shape flipEsrShape(const Shape& shape) {
  // The largest index in the pair table is 47, and swap_points does not check its indexes.
  RASSERT(shape.size() == 48, 0x00000000);
  Shape out = shape;
  for (const auto& pair : kFlip48Pairs) swap_points(out, pair[0], pair[1]);
  return out;
}

void swap_points(Shape& shape, int i, int j) {
  std::swap(shape[static_cast<size_t>(i)], shape[static_cast<size_t>(j)]);
}

bbox_t gethaarbox(const Shape& shape, Shape mean, const lbftypes::Params& params, int width,
                  int height, float /*scale_x*/, float /*scale_y*/) {
  switch (params.num_points) {
    case 18:
    case 19:
    case 29:
    case 37:
    case 48:
    case 51:
    case 68:
      break;
    default:
      // A point count outside the list gives an all-zero box and no error.
      return {};
  }
  // A record whose values were not derived has step 0, which get_eyes_poses would refuse.
  const int step = std::max(params.eye_point_step, 1);
  cv::Point2f left, right, mean_left, mean_right;
  get_eyes_poses(shape, params.left_eye_range, params.right_eye_range, step, left, right);
  get_eyes_poses(mean, params.left_eye_range, params.right_eye_range, step, mean_left, mean_right);
  const double k = cv::norm(right - left) / cv::norm(mean_right - mean_left);
  const cv::Point2d mid = (cv::Point2d(left) + cv::Point2d(right)) / 2;
  const cv::Point2d mean_mid = (cv::Point2d(mean_left) + cv::Point2d(mean_right)) / 2;
  // mean is this function's own copy, so the caller's shape is not moved.
  for (cv::Point2f& p : mean) p = cv::Point2f((cv::Point2d(p) - mean_mid) * k + mid);
  bbox_t box = getbbox(mean);
  // The far edges are fixed before x and y are raised to 1, so the size shrinks by what the near
  // edge moves. With x = -5 and width 50 the right edge is 45, x becomes 1 and the width 44.
  const float right_edge = std::min(box.x + box.width, static_cast<float>(width));
  const float bottom_edge = std::min(box.y + box.height, static_cast<float>(height));
  box.x = std::max(box.x, 1.0f);
  box.y = std::max(box.y, 1.0f);
  box.width = right_edge - box.x;
  box.height = bottom_edge - box.y;
  return box;
}

Shape getShapeFromFile(const std::string& path) { return readAnnotation(path, kShapeFileCode, 68); }

Shape getAFLWShapeFromFile(const std::string& path) {
  return readAnnotation(path, kAflwFileCode, 19);
}

Shape getESRShapeFromFile(const std::string& path) {
  std::ifstream in = openAnnotation(path, kEsrFileCode);
  Shape shape;
  // Each record starts with a number that is read just to get past it. Unlike the other two
  // formats, no leading lines are skipped.
  float index = 0;
  float x = 0;
  float y = 0;
  while (shape.size() < 48 && in >> index >> x >> y) shape.emplace_back(x, y);
  return shape;
}

std::vector<std::string> getStringListFromFile(std::ifstream& in) {
  RASSERT(in.is_open() && in.good(), 0x00000000);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

std::vector<std::pair<std::string, int>> get_names(std::ifstream& in, int is_face) {
  RASSERT(is_face == 1 || is_face == -1, 0x00000000);
  std::vector<std::pair<std::string, int>> names;
  // The returned list lives until the loop ends, so its words can be moved out of it.
  for (std::string& word : getStringListFromFile(in)) names.emplace_back(std::move(word), is_face);
  return names;
}

void getproposals(int n, std::vector<double>& r1, std::vector<double>& r2, std::vector<double>& a1,
                  std::vector<double>& a2) {
  for (auto* list : {&r1, &r2, &a1, &a2}) list->clear();
  if (n <= 0) return;
  // A grid of one cell has no pair of distinct cells.
  const int g = std::max(2, static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n)))));
  // The integer division gives the cell's row, and dividing by g - 1 spreads the rows from 0 to 1
  // with both ends included. For g = 23, cell 30 is row 1 and column 7, so its radius is 1 / 22.
  const auto radius = [g](int cell) { return static_cast<double>(cell / g) / (g - 1); };
  // Divided by g and not by g - 1, because a full turn would repeat the angle 0.
  const auto angle = [g](int cell) { return kTwoPi * (cell % g) / g; };
  std::vector<int> first(static_cast<size_t>(g * g));
  std::iota(first.begin(), first.end(), 0);
  std::vector<int> second = first;
  // Pairs where both permutations agree are dropped; more rounds fill up.
  while (static_cast<int>(r1.size()) < n) {
    shuffle(first);
    shuffle(second);
    for (size_t i = 0; i < first.size() && static_cast<int>(r1.size()) < n; ++i) {
      if (first[i] == second[i]) continue;
      r1.push_back(radius(first[i]));
      r2.push_back(radius(second[i]));
      a1.push_back(angle(first[i]));
      a2.push_back(angle(second[i]));
    }
  }
}

void divide_set(const std::vector<float>& values, const std::vector<int>& labels,
                const std::vector<double>& weights, float t, std::vector<int>& left_labels,
                std::vector<double>& left_weights, std::vector<int>& right_labels,
                std::vector<double>& right_weights) {
  left_labels.clear();
  left_weights.clear();
  right_labels.clear();
  right_weights.clear();
  for (size_t i = 0; i < values.size(); ++i) {
    // A value equal to t goes right, and so does NaN. getstat_lc_rc has the same rule, so both
    // split searches divide the samples alike.
    const bool left = values[i] < t;
    (left ? left_labels : right_labels).push_back(labels[i]);
    (left ? left_weights : right_weights).push_back(weights[i]);
  }
}

double get_entropy(const std::vector<int>& labels, const std::vector<double>& weights) {
  double positive = 0;
  double negative = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (labels[i] == 1) {
      positive += weights[i];
    } else if (labels[i] == -1) {
      negative += weights[i];
    } else {
      throw std::runtime_error("Unexpected label! Face: 1, Nonface: -1 condition is not satisfied");
    }
  }
  const double total = positive + negative;
  // Covers an empty side and one whose weights are all 0, where the shares below would divide by
  // 0.
  if (total <= 0) return 0;
  double entropy = 0;
  for (const double p : {positive / total, negative / total}) {
    // A share of 0 has to be skipped, since 0 times the logarithm of 0 is NaN. Weights of 3 and 1
    // give shares 0.75 and 0.25 and an entropy of about 0.81; equal weights give 1.
    if (p > 0) entropy -= p * std::log2(p);
  }
  return entropy;
}

// indexes picks the samples of one leaf, while labels and weights cover the whole set. At least
// one index is needed, since their count is a divisor.
double get_leafscore(const std::vector<int>& indexes, const std::vector<int>& labels,
                     const std::vector<double>& weights) {
  double positive = 0;
  double negative = 0;
  for (const int index : indexes) {
    const auto i = static_cast<size_t>(index);
    if (labels[i] == 1) {
      positive += weights[i];
    } else if (labels[i] == -1) {
      negative += weights[i];
    } else {
      throw std::runtime_error(
          "Unexpected label - Face: 1, Nonface: -1 condition is not satisfied");
    }
  }
  std::clog << "nom: " << positive << " den: " << negative << '\n';
  // Keeps the logarithm finite when one class has no weight. Five samples give e = 0.05, so
  // weights of 1 and 0 score 0.5 × ln(1.05 / 0.05), about 1.52.
  const double e = 1.0 / (4.0 * static_cast<double>(indexes.size()));
  return 0.5 * std::log((e + positive) / (e + negative));
}

ResidualStats getstat_lc_rc(const std::vector<float>& values,
                            const std::vector<cv::Point2d>& residuals, float t) {
  ResidualStats s;
  for (size_t i = 0; i < values.size(); ++i) {
    if (!(values[i] < t)) continue;
    const cv::Point2d& r = residuals[i];
    ++s.count;
    s.mean += r;
    s.mean_square += cv::Point2d(r.x * r.x, r.y * r.y);
  }
  // An empty side keeps its zeros, so scatter gives 0 for it and no division by 0 takes place.
  if (s.count > 0) {
    s.mean /= s.count;
    s.mean_square /= s.count;
  }
  return s;
}

ResidualStats getstat_shapes_residual(const std::vector<cv::Point2d>& residuals) {
  // A made-up value of 0 for each residual lies below the threshold of 1, so the same code sums up
  // the whole set.
  const std::vector<float> all(residuals.size(), 0.0f);
  return getstat_lc_rc(all, residuals, 1.0f);
}

Split reduce_inc_variance(const std::vector<std::vector<float>>& values,
                          const std::vector<cv::Point2d>& residuals) {
  const ResidualStats all = getstat_shapes_residual(residuals);
  const double total = scatter(all);
  Split best;
  // Lets the first feature win even with a gain of 0 or less. With no features at all, the result
  // comes back with this gain.
  best.gain = -std::numeric_limits<double>::infinity();
  for (size_t f = 0; f < values.size(); ++f) {
    const float t = randomOrderStatistic(values[f]);
    const ResidualStats left = getstat_lc_rc(values[f], residuals, t);
    // The right side from the totals.
    ResidualStats right;
    right.count = all.count - left.count;
    if (right.count > 0) {
      right.mean = (all.mean * all.count - left.mean * left.count) / right.count;
      right.mean_square =
          (all.mean_square * all.count - left.mean_square * left.count) / right.count;
    }
    const double gain = total - scatter(left) - scatter(right);
    // Strictly greater, so of several equal gains the first one found stays.
    if (gain > best.gain) best = {static_cast<int>(f), t, gain};
  }
  return best;
}

Split reduce_bin_entropy(const std::vector<std::vector<float>>& values,
                         const std::vector<int>& labels, const std::vector<double>& weights) {
  constexpr int kDrawsPerFeature = 3;
  const double total = weightSum(weights);
  const double entropy = get_entropy(labels, weights);
  Split best;
  best.gain = -std::numeric_limits<double>::infinity();
  std::vector<int> left_labels, right_labels;
  std::vector<double> left_weights, right_weights;
  for (size_t f = 0; f < values.size(); ++f) {
    for (int draw = 0; draw < kDrawsPerFeature; ++draw) {
      const float t = randomOrderStatistic(values[f]);
      // The four lists are reused between draws, which works because divide_set clears them first.
      divide_set(values[f], labels, weights, t, left_labels, left_weights, right_labels,
                 right_weights);
      const double wl = weightSum(left_weights);
      const double wr = weightSum(right_weights);
      // The entropies of the two sides are averaged by their weight. Two samples of each label
      // with equal weights have entropy 1; a threshold that separates the labels brings this to 0,
      // a gain of 1. With a total weight of 0 the gain is 0.
      const double split = total > 0 ? (wl * get_entropy(left_labels, left_weights) +
                                        wr * get_entropy(right_labels, right_weights)) /
                                           total
                                     : 0;
      const double gain = entropy - split;
      if (gain > best.gain) best = {static_cast<int>(f), t, gain};
    }
  }
  return best;
}

}  // namespace vud::lbfutils
