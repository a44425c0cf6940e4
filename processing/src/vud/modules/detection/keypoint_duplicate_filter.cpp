/*
 * Removes detections that repeat the same person, judged by how many body points coincide. The
 * filter first copies the kept candidates into Detection records with key points scaled to the
 * picture, then compares them pairwise, marking losers in a list of flags, and finally appends the
 * surviving indices. Nothing is shared between calls.
 */
#include "vud/modules/detection/keypoint_duplicate_filter.h"

#include <algorithm>
#include <cmath>

namespace vud::modules {

void NormalizeKeypoints(const std::vector<std::vector<float>>& rows, int column,
                        const std::tuple<float, float, float>& offsets, int width, int height,
                        std::vector<std::vector<double>>& keypoints) {
  keypoints.resize(kBodyKeypointCount);
  const float a = 1.0F / static_cast<float>(width);
  const float b = 1.0F / static_cast<float>(height);
  const auto [left, top, r] = offsets;
  const auto col = static_cast<std::size_t>(column);
  for (int p = 0; p < kBodyKeypointCount; ++p) {
    const float x = rows[5 + 3 * p][col];
    const float y = rows[6 + 3 * p][col];
    const float c = rows[7 + 3 * p][col];
    // Computes (x - left) * r / width: the padding is taken off in network pixels, then the result
    // is scaled to the picture. For y = 340, top = 140, r = 2 and height = 720 this gives 400 /
    // 720.
    const float xr = std::fma(r, x, -(r * left)) * a;
    const float yr = std::fma(r, y, -(r * top)) * b;
    keypoints[p] = {static_cast<double>(xr), static_cast<double>(yr), static_cast<double>(c)};
  }
}

double keypoint_distance(const std::vector<double>& a, const std::vector<double>& b) {
  const double dx = a[0] - b[0];
  const double dy = a[1] - b[1];
  return std::sqrt(dx * dx + dy * dy);
}

double compute_area(const std::vector<float>& box) {
  return static_cast<double>(std::max(box[2] - box[0], 0.0F) * std::max(box[3] - box[1], 0.0F));
}

void KeypointDuplicateFilter(const std::vector<std::vector<float>>& boxes,
                             const std::vector<float>& scores,
                             const std::vector<std::vector<float>>& rows,
                             const std::vector<int>& columns,
                             const std::tuple<float, float, float>& offsets, int width, int height,
                             const std::vector<int>& kept, std::vector<int>& output,
                             float confidenceThreshold, float distanceThreshold, int minMatches) {
  std::vector<Detection> detections(kept.size());
  for (std::size_t n = 0; n < kept.size(); ++n) {
    // An entry of kept is an index into boxes, scores and columns; only columns[k] leads to the
    // candidate's place in the network rows.
    const auto k = static_cast<std::size_t>(kept[n]);
    Detection& d = detections[n];
    d.box = boxes[k];
    d.score = scores[k];
    d.area = compute_area(d.box);
    NormalizeKeypoints(rows, columns[k], offsets, width, height, d.keypoints);
    d.index = kept[n];
  }
  std::vector<bool> alive(detections.size(), true);
  // Both thresholds are widened from float just as the key points were, so a confidence of 0.2F
  // still equals a threshold of 0.2F.
  const double confidence = confidenceThreshold;
  const double distance = distanceThreshold;
  for (std::size_t i = 0; i < detections.size(); ++i) {
    if (!alive[i]) continue;
    for (std::size_t j = i + 1; j < detections.size(); ++j) {
      if (!alive[j]) continue;
      int matches = 0;
      for (int p = 0; p < kBodyKeypointCount && matches < minMatches; ++p) {
        const auto& a = detections[i].keypoints[p];
        const auto& b = detections[j].keypoints[p];
        if (a[2] >= confidence && b[2] >= confidence && keypoint_distance(a, b) < distance)
          ++matches;
      }
      if (matches < minMatches) continue;
      // There is no break after detection i loses: it goes on to be compared with the rest and can
      // still remove them.
      if (detections[i].area < detections[j].area) {
        alive[i] = false;
      } else {
        alive[j] = false;
      }
    }
  }
  // Survivors are written only after all the pairs are done, since an early detection can lose to
  // a much later one.
  for (std::size_t n = 0; n < detections.size(); ++n) {
    if (alive[n]) output.push_back(detections[n].index);
  }
}

}  // namespace vud::modules
