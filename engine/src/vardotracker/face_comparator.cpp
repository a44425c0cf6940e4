#include "vardotracker/face_comparator.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "vardotracker/utility.h"
#include "vud/utils/rassert.h"

using facetrackerscommon::ClusterColor;
using facetrackerscommon::ColorImage;
using facetrackerscommon::colorPattern;
using facetrackerscommon::Mask;
using facetrackerscommon::VoteMap;
using vardotracker::FreeRect;
using vardotracker::timeStamp;

namespace {

constexpr int kCropSize = 24;
constexpr int kCropBorder = 2;
// Candidate centres within ±5 pixels of the learned one.
constexpr int kSearch = 5;
constexpr int kWindow = 2 * kSearch + 1;
// The colour clustering of the crop.
constexpr int kTolerance = 60;
constexpr int kTopClusters = 4;
constexpr int kMaxRegionSize = 1000000;
constexpr float kRadius = 1000000.f;  // no distance limit at this size
constexpr int kDominantColors = 3;

bool inColourRange(const cv::Vec3b& p, const ClusterColor& color) {
  for (int c = 0; c < 3; ++c)
    if (p[c] < color.first[c] || p[c] > color.second[c]) return false;
  return true;
}

}  // namespace

bool greater(const DominantColorRecord& a, const DominantColorRecord& b) {
  return a.first > b.first;
}

FaceComparator::FaceComparator() = default;
FaceComparator::~FaceComparator() = default;

bool FaceComparator::learned() const {
  RASSERT(patterns.size() == patternsCnt || patterns.size() == 0, 0x00000000);
  RASSERT(originalVotes.size() == patternsCnt || originalVotes.size() == 0, 0x00000000);
  RASSERT(originalVotes.size() == patterns.size(), 0x00000000);
  return patterns.size() == patternsCnt;
}

void FaceComparator::cropFace(const ColorImage& image, FreeRect rect, int size, int border,
                              ColorImage& crop, Mask& mask, cv::Rect_<int> (&rects)[2],
                              cv::Point_<int> (&points)[2]) {
  const auto turned = static_cast<cv::RotatedRect>(rect);
  const float w = turned.size.width;
  const float h = turned.size.height;
  const float sc = static_cast<float>(size) / std::max(w, h);
  const cv::Size_<float> target(w * sc, h * sc);
  const cv::Mat extracted =
      rect.extractRect(image, static_cast<float>(border), target, cv::INTER_LINEAR,
                       cv::BORDER_REFLECT, cv::Scalar(0), cv::Size());
  if (extracted.type() == CV_8UC3) {
    crop = extracted;
  } else {
    cv::Mat converted;
    extracted.convertTo(converted, CV_8UC3);
    crop = converted;
  }
  rect.move(
      cv::Mat_<float>(cv::Mat(rect.getExtractHomography(static_cast<float>(border), target))));
  mask = Mask::zeros(crop.rows, crop.cols);
  cv::Mat maskImage = mask;
  rect.drawEllipse(&maskImage, cv::Scalar(255), -1);

  const int cols = crop.cols;
  const int rows = crop.rows;
  rects[0] = cv::Rect_<int>(0, 0, cols / 2, rows / 2);
  rects[1] = cv::Rect_<int>(cols / 2, 0, cols / 2, rows / 2);
  points[0] = cv::Point_<int>(cols / 4, rows / 4);
  points[1] = cv::Point_<int>(cols / 2 + cols / 4, rows / 4);
}

void FaceComparator::learn(const ColorImage& image, FreeRect rect) {
  patterns.clear();
  originalVotes.clear();
  timeStamp(-85, true, "learn: cropface", 97);
  ColorImage crop;
  Mask mask;
  cv::Rect_<int> rects[2];
  cv::Point_<int> points[2];
  cropFace(image, rect, kCropSize, kCropBorder, crop, mask, rects, points);
  timeStamp(-85, false, "learn: cropface", 97);
  learnCrop(crop, mask, rects, points);
}

void FaceComparator::learnCrop(const ColorImage& crop, const Mask& mask,
                               const cv::Rect_<int> (&rects)[2],
                               const cv::Point_<int> (&points)[2]) {
  patterns.clear();
  originalVotes.clear();
  timeStamp(-84, true, "learn: wholeMaskCopy", 97);
  // Each pattern clears its quarter here, so what stays set is the face
  // below the quarters (and the last column of an odd-width crop).
  Mask rest = mask.clone();
  timeStamp(-84, false, "learn: wholeMaskCopy", 97);

  for (int k = 0; k < static_cast<int>(patternsCnt); ++k) {
    timeStamp(-82, true, "learn: one pattern makes", 97);
    const ColorImage quarter = crop(rects[k]);
    Mask quarterMask = rest(rects[k]);
    patterns.push_back(
        std::make_shared<colorPattern>(quarter, quarterMask, points[k] - rects[k].tl(), kTolerance,
                                       kTopClusters, kMaxRegionSize, kRadius, false, false));
    std::vector<VoteMap> votes;
    patterns.back()->votePosition(crop, Mask(), votes, cv::Size(1, 1), points[k]);
    std::vector<int> learnedVotes;
    for (const VoteMap& map : votes) learnedVotes.push_back(map.empty() ? 0 : map(0, 0));
    originalVotes.push_back(learnedVotes);
    timeStamp(-83, false, "learn: one pattern makes", 97);
  }

  timeStamp(-81, true, "color_segmentation in faceComparator learn", 97);
  dominantColors.clear();
  dominantColorCounts.clear();
  VoteMap labels;
  facetrackerscommon::segmentation::color_segmentation(
      crop, rest, labels, dominantColors, kTolerance, kMaxRegionSize, kRadius, false, false);
  dominantColorCounts.assign(dominantColors.size(), 0);
  for (int y = 0; y < labels.rows; ++y)
    for (int x = 0; x < labels.cols; ++x)
      if (labels(y, x) >= 0) ++dominantColorCounts[static_cast<size_t>(labels(y, x))];

  std::vector<DominantColorRecord> records;
  for (size_t i = 0; i < dominantColors.size(); ++i)
    records.emplace_back(dominantColorCounts[i], dominantColors[i]);
  if (!records.empty()) {
    const int n = std::min(kDominantColors - 1, static_cast<int>(records.size()) - 1);
    std::nth_element(records.begin(), records.begin() + n, records.end(), greater);
    records.resize(static_cast<size_t>(n + 1));
  }
  dominantColors.clear();
  dominantColorCounts.clear();
  for (const DominantColorRecord& r : records) {
    dominantColorCounts.push_back(r.first);
    dominantColors.push_back(r.second);
  }
  timeStamp(-81, false, "color_segmentation in faceComparator learn", 97);
}

bool FaceComparator::check(const ColorImage& image, FreeRect rect) const {
  if (patterns.size() != patternsCnt || originalVotes.size() != patternsCnt)
    throw std::runtime_error("FaceComparator error: check before learn");
  ColorImage crop;
  Mask mask;
  cv::Rect_<int> rects[2];
  cv::Point_<int> points[2];
  cropFace(image, rect, kCropSize, kCropBorder, crop, mask, rects, points);
  return checkCrop(crop, mask, points);
}

bool FaceComparator::checkCrop(const ColorImage& crop, const Mask& mask,
                               const cv::Point_<int> (&points)[2]) const {
  if (patterns.size() != patternsCnt || originalVotes.size() != patternsCnt)
    throw std::runtime_error("FaceComparator error: check before learn");

  // --- patterns: some nearby centre where at most one cluster is off ---
  bool found = false;
  for (size_t i = 0; i < patternsCnt && !found; ++i) {
    std::vector<VoteMap> _votes;
    patterns[i]->votePosition(crop, Mask(), _votes, cv::Size(kWindow, kWindow),
                              points[i] - cv::Point_<int>(kSearch, kSearch));
    RASSERT(_votes.size() == originalVotes[i].size(), 0x00000000);
    cv::Mat_<int> badClusters = cv::Mat_<int>::zeros(kWindow, kWindow);
    for (size_t k = 0; k < _votes.size(); ++k) {
      if (_votes[k].empty()) {
        RASSERT(originalVotes[i][k] <= 0, 0x00000000);
        continue;
      }
      RASSERT(originalVotes[i][k] > 0, 0x00000000);
      const int expected = originalVotes[i][k];
      for (int r = 0; r < kWindow; ++r)
        for (int c = 0; c < kWindow; ++c) {
          const int v = _votes[k](r, c);
          // Below half or above one and a half times the learned vote.
          if (2 * v < expected || 2 * v > 3 * expected) ++badClusters(r, c);
        }
    }
    double fewest = 0;
    cv::minMaxLoc(badClusters, &fewest);
    found = fewest <= 1;
  }

  // --- dominant colours, over the whole ellipse ---
  int missing = 0;
  for (size_t c = 0; c < dominantColors.size(); ++c) {
    int count = 0;
    for (int y = 0; y < crop.rows; ++y)
      for (int x = 0; x < crop.cols; ++x)
        if (mask(y, x) != 0 && inColourRange(crop(y, x), dominantColors[c])) ++count;
    if (3 * count < 2 * dominantColorCounts[c]) ++missing;
  }
  return found && missing <= 1;
}
