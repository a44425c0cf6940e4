/*
 * Turns boxes given as fractions into what the tracker and the re-identification need.
 * approximateHead works on fractions alone; pixelBox gives the whole-pixel corners on which
 * embeddingWanted compares bodies and from which crop cuts.
 */
#include "vud/modules/tracking/human_tracking.h"

#include <algorithm>
#include <cmath>

namespace vud::modules::human_tracking {

using vud::data::context::v2::Context;

Context approximateHead(const Context& headBox) {
  // Single-precision proportions, as the tracker was tuned with.
  const double across = 3.2f, below = 3.3f, tall = 6.9f;
  const double x1 = headBox[0].get<double>(), y1 = headBox[1].get<double>();
  const double x2 = headBox[2].get<double>(), y2 = headBox[3].get<double>();
  const double w = x2 - x1, ht = y2 - y1;
  const double bodyW = across * w, bodyH = tall * ht;
  // The result is not limited to the frame. A head at x 0.50 to 0.52 gives 0.50 - 1.1 * 0.02 =
  // 0.478 on the left and 0.50 + 3.2 * 0.02 = 0.564 on the right.
  return Context{x1 + 0.5 * w - 0.5 * bodyW, y1 + below * ht - 0.5 * bodyH, x1 + bodyW, y1 + bodyH};
}

PixelBox pixelBox(const Context& bbox, int width, int height) {
  const auto scale = [&bbox](long i, int size) {
    return static_cast<int>(static_cast<double>(size) * bbox[i].get<double>());
  };
  return {scale(0, width), scale(1, height), scale(2, width), scale(3, height)};
}

std::vector<bool> embeddingWanted(const Context& bodies, int width, int height) {
  const std::size_t n = bodies.size();
  std::vector<PixelBox> boxes;
  std::vector<double> scores;
  for (std::size_t i = 0; i < n; ++i) {
    const Context& body = bodies[static_cast<long>(i)];
    scores.push_back(body.at("score").get<double>());
    boxes.push_back(pixelBox(body.at("bbox"), width, height));
  }
  std::vector<bool> wanted(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (scores[i] < 0.44) continue;
    const PixelBox& b = boxes[i];
    const int area = (b.x2 - b.x1) * (b.y2 - b.y1);
    int covered = 0;
    for (std::size_t o = 0; o < n; ++o) {
      // A clearly weaker body does not hide this one.
      if (o == i || scores[o] + 0.1 < scores[i]) continue;
      const PixelBox& c = boxes[o];
      const int dx = std::min(b.x2, c.x2) - std::max(b.x1, c.x1);
      if (dx <= 0) continue;
      const int dy = std::min(b.y2, c.y2) - std::max(b.y1, c.y1);
      if (dy <= 0) continue;
      // Keeps the largest single overlap, not the sum over several bodies.
      covered = std::max(covered, static_cast<int>(static_cast<float>(dx) * static_cast<float>(dy)));
    }
    const float ratio = static_cast<float>(covered) / static_cast<float>(area);
    // A box without area gives 0 / 0, a NaN, and is refused. Exactly 0.7 is still accepted.
    wanted[i] = !(ratio > 0.7f) && !std::isnan(ratio);
  }
  return wanted;
}

cv::Rect crop(const PixelBox& box, int cols, int rows) {
  const int w = box.x2 - box.x1, h = box.y2 - box.y1;
  // In a picture 640 wide, -10 to 90 becomes 0 to 100, and 600 to 700 becomes 600 to 640.
  const int width = box.x1 < 0 ? std::min(w, cols) : (box.x2 >= cols ? cols - box.x1 : w);
  const int height = box.y1 < 0 ? std::min(h, rows) : (box.y2 >= rows ? rows - box.y1 : h);
  const int x = std::max(box.x1, 0), y = std::max(box.y1, 0);
  // Cut to the picture: a box wholly beyond an edge leaves nothing.
  const int right = std::min(x + width, cols), bottom = std::min(y + height, rows);
  if (right <= x || bottom <= y) return {};
  return {x, y, right - x, bottom - y};
}

}  // namespace vud::modules::human_tracking
