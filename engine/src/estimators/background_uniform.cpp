/*
 * Measures how strong and how evenly spread the edges behind a face are, and compares the result
 * with a threshold. estimate sets the default answer and calls rawScore, which does the work in a
 * fixed order. makeExtendedCrop cuts and scales the surroundings and moves the points along;
 * makeCuemap then shortens that crop and draws the seeds, so the masks made later take their size
 * from the shortened crop. After the graph cut, getGradient and removeAura leave the background's
 * edges, whose mean and spread give the score.
 */
#include "estimators/background_uniform.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "quality/graph_cut.h"
#include "vud/utils/rassert.h"

namespace vud::faceattributes {

namespace {

// kpsRange's start values.
constexpr int kNoMinimum = 100000;
// Background seeds: a disc of this radius every kSeedStep pixels.
constexpr int kSeedRadius = 5;
// Twice the radius, so neighbouring discs in a row or column just touch.
constexpr int kSeedStep = 10;
constexpr int kFaceLineThickness = 5;
// The crop is cut this share of the points' box above the box's bottom.
constexpr float kCutShare = 0.2f;
// The face band, free of background seeds, reaches this share of the box's
// width beyond it.
constexpr float kBandShare = 0.3f;
// The median filter accepts odd sizes only.
constexpr int kMedianSize = 5;
constexpr int kGradientBlur = 5;
constexpr int kMaskBlur = 11;

}  // namespace

BackgroundUniform::~BackgroundUniform() = default;

// The width is the difference of the truncated ends: 3.5 and 10.9 give x = 3 and width 7, so x +
// width is the last column itself, not the one after it. The maxima start at 0, so points with
// negative coordinates cannot pull the right or bottom end below 0.
cv::Rect kpsRange(const std::vector<cv::Point_<double>>& points) {
  int min_x = kNoMinimum, min_y = kNoMinimum, max_x = 0, max_y = 0;
  for (const auto& p : points) {
    if (p.x < min_x) min_x = static_cast<int>(p.x);
    if (p.y < min_y) min_y = static_cast<int>(p.y);
    if (p.x > max_x) max_x = static_cast<int>(p.x);
    if (p.y > max_y) max_y = static_cast<int>(p.y);
  }
  return {min_x, min_y, max_x - min_x, max_y - min_y};
}

// When high is below low the result is low.
int clip(int value, int low, int high) { return std::max(low, std::min(value, high)); }

float distance(const cv::Point_<float>& a, const cv::Point_<float>& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return std::sqrt(dx * dx + dy * dy);
}

// Otsu's method picks the threshold, so the 0 passed for it has no effect. Bright pixels become
// 255 and dark ones 0; 1 - 255 saturates to 0 and 1 - 0 is 1, which turns the image into a 0/1 map
// of the dark pixels.
cv::Mat Binarization(cv::Mat image) {
  cv::Mat grey;
  cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  cv::medianBlur(grey, grey, kMedianSize);
  cv::Mat bright;
  cv::threshold(grey, bright, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
  cv::Mat dark;
  cv::subtract(cv::Scalar::all(1), bright, dark);
  return dark;
}

cv::Mat getGradient(const cv::Mat& image, int threshold) {
  RASSERT(image.type() == CV_8UC3, 0xc1f040ce);
  cv::Mat smooth;
  cv::blur(image, smooth, cv::Size(kGradientBlur, kGradientBlur));
  cv::Mat dx, dy;
  // Signed 64-bit results keep the falling edges, which an 8-bit output would cut to 0 before the
  // absolute value is taken.
  cv::Scharr(smooth, dx, CV_64F, 1, 0, 1, 0);
  cv::Scharr(smooth, dy, CV_64F, 0, 1, 1, 0);
  cv::Mat abs_dx, abs_dy, both;
  cv::convertScaleAbs(dx, abs_dx);
  cv::convertScaleAbs(dy, abs_dy);
  cv::addWeighted(abs_dx, 0.5, abs_dy, 0.5, 0, both);
  cv::Mat grey;
  cv::cvtColor(both, grey, cv::COLOR_BGR2GRAY);
  // The comparison is strict, so a value equal to the threshold stays.
  grey.setTo(0, grey < threshold);
  return grey;
}

void removeAura(cv::Mat& grad_xy, const cv::Mat& blured_object_mask) {
  RASSERT(grad_xy.type() == CV_8UC1, 0xdf19549a);
  RASSERT(blured_object_mask.type() == CV_8UC1, 0xdf19549b);
  RASSERT(grad_xy.rows == blured_object_mask.rows, 0xdf19549c);
  RASSERT(grad_xy.cols == blured_object_mask.cols, 0xdf19549d);
  cv::Mat near_face;
  // The mean is rounded to 8 bits: a single mask pixel of 255 among 121 gives 2 and still clears
  // its surroundings, while faint values can round to 0 and clear nothing.
  cv::blur(blured_object_mask, near_face, cv::Size(kMaskBlur, kMaskBlur));
  grad_xy.setTo(0, near_face != 0);
}

// With a points' box at x = 100 and 100 wide, e is 0.9 and the crop runs from column 10 to 290 if
// the image reaches that far. Clipping each side separately can leave the face off centre.
cv::Mat BackgroundUniform::makeExtendedCrop(const cv::Mat& image,
                                            std::vector<cv::Point_<double>>& points) const {
  const cv::Rect box = kpsRange(points);
  const float e = crop_scale * 0.5f;
  const auto x = static_cast<float>(box.x), y = static_cast<float>(box.y);
  const auto w = static_cast<float>(box.width), h = static_cast<float>(box.height);
  const int left = clip(static_cast<int>(x - e * w), 0, image.cols - 1);
  const int top = clip(static_cast<int>(y - e * h), 0, image.rows - 1);
  const int right = clip(static_cast<int>((x + w) + e * w), 0, image.cols - 1);
  const int bottom = clip(static_cast<int>((y + h) + e * h), 0, image.rows - 1);

  // right and bottom are the last pixels inside, hence the + 1 here and in the scale: columns 10
  // to 290 are 281 pixels.
  const cv::Rect region(left, top, right - left + 1, bottom - top + 1);
  const float s = crop_size / static_cast<float>(std::max(right - left, bottom - top) + 1);
  cv::Mat crop;
  cv::resize(image(region), crop, cv::Size(), s, s, cv::INTER_LINEAR);
  for (auto& p : points) {
    // The points must follow the crop's shift and scale, because makeCuemap draws them straight
    // into it.
    p.x = (p.x - left) * s;
    p.y = (p.y - top) * s;
  }
  return crop;
}

void BackgroundUniform::makeCuemap(cv::Mat& crop, const std::vector<cv::Point_<double>>& points,
                                   cv::Mat& cuemap, cv::Mat& fprob) const {
  // 1, 2. The points' mean and box.
  float sum_x = 0, sum_y = 0;
  for (const auto& p : points) {
    sum_x += static_cast<float>(p.x);
    sum_y += static_cast<float>(p.y);
  }
  const float mx = sum_x / static_cast<float>(points.size());
  const float my = sum_y / static_cast<float>(points.size());
  const cv::Rect box = kpsRange(points);
  const auto x = static_cast<float>(box.x), y = static_cast<float>(box.y);
  const auto w = static_cast<float>(box.width), h = static_cast<float>(box.height);

  // 3. Only what lies above the lower face is judged.
  const int cut = clip(static_cast<int>((y + h) - kCutShare * h), 0, crop.rows - 1);
  // Moves the caller's crop to a shorter view of the same pixels. A box with y = 50 and height 100
  // cuts at 130, which keeps rows 0 to 129; a cut at 0 leaves nothing.
  crop = crop.rowRange(0, cut);
  if (crop.empty()) {
    cuemap = cv::Mat();
    fprob = cv::Mat();
    return;
  }
  const int rows = crop.rows, cols = crop.cols;

  // 4. The face band. Its end is limited by the row count and counts as a
  // width below: the band is wider than the face.
  const int band_left = clip(static_cast<int>(x - kBandShare * w), 0, cols - 1);
  const int band_width = clip(static_cast<int>((x + w) + kBandShare * w), 0, rows - 1);

  // 5-7. Background seeds under a curve that rises away from the face's
  // centre column, and at two corners.
  cuemap = cv::Mat::zeros(crop.size(), CV_8UC1);
  const cv::Scalar background(background_label);
  for (int c = 0; c < cols; c += kSeedStep) {
    // At the face's centre k is -rows / 2, so no seed is drawn. It reaches 0 a third of the crop's
    // width away, where the cosine is 0.5, and rows / 2 at half the width, where the upper half
    // gets seeds.
    const float ratio = (static_cast<float>(c) - mx) / static_cast<float>(cols);
    const auto k = static_cast<float>(rows * (0.5 - std::cos(CV_PI * ratio)));
    for (int r = 0; r < rows; r += kSeedStep) {
      if (band_left <= c && c < band_left + band_width && r < rows - 1) continue;
      if (static_cast<float>(r) < k)
        cv::circle(cuemap, {c, r}, kSeedRadius, background, cv::FILLED, cv::LINE_8);
    }
  }
  // These two ignore the curve and the face band. The second centre lies just outside the map, so
  // only the part of its disc that reaches inside is drawn.
  cv::circle(cuemap, {0, 0}, kSeedRadius, background, cv::FILLED, cv::LINE_8);
  cv::circle(cuemap, {cols, rows}, kSeedRadius, background, cv::FILLED, cv::LINE_8);

  // 8, 9. Face seeds along the points, over the discs.
  for (size_t i = 1; i < points.size(); ++i) {
    const cv::Point from(cvRound(points[i - 1].x), cvRound(points[i - 1].y));
    const cv::Point to(cvRound(points[i].x), cvRound(points[i].y));
    cv::line(cuemap, from, to, cv::Scalar(face_label), kFaceLineThickness, cv::LINE_8);
  }

  // 10, 11. The face prior: dark pixels within a disc above the points' mean.
  fprob = Binarization(crop);
  // The unit stays 205 even for the shortened crop, so the disc's radius is 0.35 x 205 = 71.75
  // pixels: a dark pixel 71 away keeps its 1, one 72 away is cleared.
  const cv::Point_<float> centre(mx, my - static_cast<float>(prior_shift));
  for (int i = 0; i < fprob.rows; ++i) {
    auto* row = fprob.ptr<uchar>(i);
    for (int j = 0; j < fprob.cols; ++j) {
      const cv::Point_<float> pixel(static_cast<float>(j), static_cast<float>(i));
      if (distance(pixel, centre) / crop_size > prior_radius) row[j] = 0;
    }
  }
}

std::optional<float> BackgroundUniform::rawScore(const cv::Mat& image,
                                                 const vud::fitter::VudKeyPoints& keypoints,
                                                 float score_threshold) const {
  constexpr int kMinRows = 12;
  RASSERT(image.type() == CV_8UC3, kImageTypeCode);
  std::vector<cv::Point_<double>> points = keypoints.getAllCvPoints();
  cv::Mat crop = makeExtendedCrop(image, points);
  if (image.rows < kMinRows) return std::nullopt;

  cv::Mat cuemap, fprob;
  makeCuemap(crop, points, cuemap, fprob);
  // Nothing above the face: no background to split off.
  if (cuemap.empty()) return std::nullopt;
  cv::Mat segmentation = cv::Mat::zeros(crop.size(), CV_8UC1);
  vud::graphcut::GridSegmentator::process(crop, cuemap, segmentation, fprob);

  // The face, and a face mask a little wider than it.
  segmentation *= 255;
  cv::Mat blurred;
  cv::blur(segmentation, blurred, cv::Size(kMaskBlur, kMaskBlur));
  cv::Mat face_mask;
  // Values from 2 up count, and one face pixel averaged over 121 gives 2, so even a lone one
  // becomes an 11 x 11 patch of the mask.
  cv::threshold(blurred, face_mask, 1, 255, cv::THRESH_BINARY);

  // The face stays black here, which makes a false edge along the mask. removeAura has to clear
  // that edge before anything is measured.
  cv::Mat background = cv::Mat::zeros(crop.size(), crop.type());
  crop.copyTo(background, face_mask == 0);
  cv::Mat gradient = getGradient(background, gradient_threshold);
  // The mask is already blurred and is blurred again inside, so along a straight face edge the
  // clearing reaches about 10 pixels out, past the rim of face_mask.
  removeAura(gradient, blurred);

  // The lower limit of 1 keeps the rectangle from being empty, so the test below decides: 6 rows
  // leave one inner row, 5 rows put it outside and end the measure.
  const cv::Rect inner(border, border, std::max(gradient.cols - 2 * border, 1),
                       std::max(gradient.rows - 2 * border, 1));
  if ((inner & cv::Rect(0, 0, gradient.cols, gradient.rows)) != inner) return std::nullopt;
  // A view, not a copy: what inspectInnerGradient changes is what gets measured.
  cv::Mat inner_gradient = gradient(inner);
  inspectInnerGradient(inner_gradient);

  const auto total = static_cast<float>(face_mask.total());
  // Taken over the whole shortened crop, not just the inner part that is measured.
  const float background_ratio =
      static_cast<float>(face_mask.total() - static_cast<size_t>(cv::countNonZero(face_mask))) /
      total;
  if (!(background_ratio > min_background_ratio)) return score_threshold;
  cv::Scalar mean, deviation;
  cv::meanStdDev(inner_gradient, mean, deviation);
  // Zeros over the face and under the gradient threshold count in both values. The small addend
  // keeps a gradient without edges at 0 instead of dividing by zero; a mean of 2 with a spread of
  // 8 gives about 0.25.
  return static_cast<float>(mean[0] / (deviation[0] + 1e-5));
}

void BackgroundUniform::estimate(const cv::Mat& image, const vud::fitter::VudKeyPoints& keypoints,
                                 float score_threshold, bool& verdict, float& score) const {
  // Checked before the outputs are written, so a refused image leaves both as the caller had them.
  RASSERT(image.type() == CV_8UC3, kImageTypeCode);
  verdict = false;
  score = 1;
  const std::optional<float> raw = rawScore(image, keypoints, score_threshold);
  if (!raw) return;
  // A background too small to measure scores the threshold itself, which
  // is never below it.
  verdict = score_threshold > *raw;
  // The verdict uses the uncapped value: with a threshold of 2, a raw score of 1.7 is uniform and
  // is still reported as 1.
  score = *raw < 1 ? *raw : 1;
}

}  // namespace vud::faceattributes
