// Remembers the colours of one tracked face so that the head tracker can
// later tell whether the face it sees at a place is still the same one:
// two colour patterns of the upper quarters of a small face crop, with the
// votes their clusters got where they were learned, and the dominant
// colours of the rest of the face ellipse with their pixel counts. Each
// head owns one; copies share the patterns (which checking only reads).
// Called by one thread at a time.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "facetrackerscommon/color_pattern.h"
#include "vardotracker/free_rect.h"

// A dominant colour's sort record: (pixel count, colour).
using DominantColorRecord = std::pair<int, facetrackerscommon::ClusterColor>;

// a's count is larger than b's.
bool greater(const DominantColorRecord& a, const DominantColorRecord& b);

class FaceComparator {
 public:
  static constexpr size_t patternsCnt = 2;

  FaceComparator();
  FaceComparator(const FaceComparator&) = default;
  FaceComparator& operator=(const FaceComparator&) = default;
  ~FaceComparator();

  // Checks that patterns and votes agree in number first.
  bool learned() const;

  // Cuts the face upright out of `image`, its long side `size` pixels inside
  // a reflected margin of `border`; `mask` is 255 on the face ellipse,
  // `rects` the upper-left and upper-right quarters of the crop and
  // `points` their centres.
  static void cropFace(const facetrackerscommon::ColorImage& image, vardotracker::FreeRect rect,
                       int size, int border, facetrackerscommon::ColorImage& crop,
                       facetrackerscommon::Mask& mask, cv::Rect_<int> (&rects)[2],
                       cv::Point_<int> (&points)[2]);

  // Replaces everything learned by the face under `rect`.
  void learn(const facetrackerscommon::ColorImage& image, vardotracker::FreeRect rect);
  // Whether the face under `rect` is the learned one; throws
  // std::runtime_error before the first learn.
  bool check(const facetrackerscommon::ColorImage& image, vardotracker::FreeRect rect) const;

  // The two steps on a crop cropFace made.
  void learnCrop(const facetrackerscommon::ColorImage& crop, const facetrackerscommon::Mask& mask,
                 const cv::Rect_<int> (&rects)[2], const cv::Point_<int> (&points)[2]);
  bool checkCrop(const facetrackerscommon::ColorImage& crop, const facetrackerscommon::Mask& mask,
                 const cv::Point_<int> (&points)[2]) const;

  std::vector<cv::Ptr<facetrackerscommon::colorPattern>> patterns;
  // Per pattern, each cluster's vote at the learned place (0 for clusters
  // that do not vote).
  std::vector<std::vector<int>> originalVotes;
  std::vector<facetrackerscommon::ClusterColor> dominantColors;
  std::vector<int> dominantColorCounts;
};
