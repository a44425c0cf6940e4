#include "vud/utils/uld.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "vud/utils/rassert.h"

namespace vud::utils::uld {

bool boxesIntersects(const BBox& a, const BBox& b) {
  if (a.isEmpty() || b.isEmpty()) return false;
  return b.x2 >= a.x1 && b.x1 <= a.x2 && b.y2 >= a.y1 && b.y1 <= a.y2;
}

float overlap(const BBox& a, const BBox& b) {
  if (!boxesIntersects(a, b)) return 0.0f;
  const float inter =
      (std::min(a.x2, b.x2) - std::max(a.x1, b.x1)) * (std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  return inter / (a.area() + b.area() - inter);
}

void NMS(std::vector<FaceInfo>& input, std::vector<FaceInfo>& output, float iouThreshold, int type,
         const char* wrongType) {
  // Stable: equal scores come out in their input order on every run and build.
  std::stable_sort(input.begin(), input.end(),
                   [](const FaceInfo& a, const FaceInfo& b) { return a.score > b.score; });
  std::vector<bool> merged(input.size(), false);
  std::vector<std::size_t> group;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (merged[i]) continue;
    merged[i] = true;
    group.assign(1, i);
    const BBox& first = input[i].box;
    for (std::size_t j = i + 1; j < input.size(); ++j) {
      if (merged[j]) continue;
      if (boxesIntersects(first, input[j].box) && overlap(first, input[j].box) > iouThreshold) {
        merged[j] = true;
        group.push_back(j);
      }
    }
    if (type == 1) {
      output.push_back(input[i]);
    } else if (type == 2) {
      // In double, so that a group of one gets the weight 1 exactly and
      // comes out unchanged.
      double total = 0;
      for (std::size_t k : group) total += std::exp(static_cast<double>(input[k].score));
      FaceInfo blended;
      for (std::size_t k : group) {
        const FaceInfo& face = input[k];
        const auto weight = static_cast<float>(std::exp(static_cast<double>(face.score)) / total);
        blended.box.x1 = std::fma(face.box.x1, weight, blended.box.x1);
        blended.box.y1 = std::fma(face.box.y1, weight, blended.box.y1);
        blended.box.x2 = std::fma(face.box.x2, weight, blended.box.x2);
        blended.box.y2 = std::fma(face.box.y2, weight, blended.box.y2);
        blended.score = std::fma(face.score, weight, blended.score);
      }
      output.push_back(blended);
    } else {
      RASSERT_MSG(false, 0x51e2d84d, wrongType);
    }
  }
}

}  // namespace vud::utils::uld
