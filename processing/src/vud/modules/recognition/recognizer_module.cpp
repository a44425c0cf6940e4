#include "vud/modules/recognition/recognizer_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/recognition/body_reidentification_module.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

// The largest share of an object's box that another box may cover for the
// object still to be embedded. Compared with a ratio taken in single
// precision, so exactly 70 % stays below it.
constexpr double kOverlapLimit = 0.7;

// Pixel corners of a box, unclamped.
struct PixelBox {
  std::int64_t x1, y1, x2, y2;
};

// A box value as a pixel position, truncated toward zero; saturated at the
// 32-bit range, so that a wild fraction cannot overflow.
std::int64_t boxCorner(std::int64_t side, double fraction) {
  const double v = static_cast<double>(side) * fraction;
  if (std::isnan(v)) return 0;
  const double lo = std::numeric_limits<std::int32_t>::min();
  const double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int64_t>(std::clamp(v, lo, hi));
}

PixelBox pixelBoxOf(Context& object, std::int64_t width, std::int64_t height) {
  const Context& box = object["bbox"];
  return PixelBox{boxCorner(width, box[0L].get<double>()), boxCorner(height, box[1L].get<double>()),
                  boxCorner(width, box[2L].get<double>()), boxCorner(height, box[3L].get<double>())};
}

std::int64_t overlapOf(const PixelBox& a, const PixelBox& b) {
  const std::int64_t dx = std::min(a.x2, b.x2) - std::max(a.x1, b.x1);
  if (dx <= 0) return 0;
  const std::int64_t dy = std::min(a.y2, b.y2) - std::max(a.y1, b.y1);
  if (dy <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<float>(dx) * static_cast<float>(dy));
}

// Whether the box is covered by more than the limit; a box of no area has
// nothing to embed.
bool covered(const std::vector<PixelBox>& boxes, std::size_t i) {
  const PixelBox& own = boxes[i];
  const std::int64_t area = (own.x2 - own.x1) * (own.y2 - own.y1);
  if (area == 0) return true;
  std::int64_t most = 0;
  for (std::size_t j = 0; j < boxes.size(); ++j) {
    if (j != i) most = std::max(most, overlapOf(own, boxes[j]));
  }
  const float ratio = static_cast<float>(most) / static_cast<float>(area);
  return static_cast<double>(ratio) > kOverlapLimit;
}

// The cut of a box: one sticking out on the left (top) keeps its width
// (height), up to the picture's, and moves inside; one sticking out on the
// right (bottom) is cut at the edge. Empty when the cut would leave the
// picture.
cv::Rect cutOf(const PixelBox& b, int cols, int rows) {
  const std::int64_t w = b.x2 - b.x1;
  const std::int64_t h = b.y2 - b.y1;
  const std::int64_t left = std::max<std::int64_t>(b.x1, 0);
  const std::int64_t width = b.x1 < 0 ? std::min<std::int64_t>(w, cols) : (b.x2 >= cols ? cols - b.x1 : w);
  const std::int64_t top = std::max<std::int64_t>(b.y1, 0);
  const std::int64_t height = b.y1 < 0 ? std::min<std::int64_t>(h, rows) : (b.y2 >= rows ? rows - b.y1 : h);
  if (width <= 0 || height <= 0 || left + width > cols || top + height > rows) return cv::Rect();
  return cv::Rect(static_cast<int>(left), static_cast<int>(top), static_cast<int>(width), static_cast<int>(height));
}

}  // namespace

RecognizerModule::RecognizerModule(const Context& settings)
    : body_module(std::make_unique<BodyReidentificationModule>(settings)) {}

RecognizerModule::~RecognizerModule() = default;

void RecognizerModule::operator()(Context& data) {
  // Lives until the call ends: a crop may refer to its pixels.
  const cv::Mat img = vud::data::bsmToCvMat(data.at("image"), true);
  const Context& shape = data.at("image").at("shape");
  const std::int64_t width = static_cast<std::int32_t>(shape.at(1L).get<std::int64_t>());
  const std::int64_t height = static_cast<std::int32_t>(shape.at(0L).get<std::int64_t>());

  Context& objects = data["objects"];
  if (objects.size() == 0) return;
  std::vector<Context*> members;
  for (Context& object : objects) members.push_back(&object);
  std::vector<PixelBox> boxes;
  boxes.reserve(members.size());
  for (Context* object : members) boxes.push_back(pixelBoxOf(*object, width, height));

  for (std::size_t i = 0; i < members.size(); ++i) {
    if (covered(boxes, i)) continue;
    const cv::Rect cut = cutOf(boxes[i], img.cols, img.rows);
    if (cut.empty()) continue;
    Context sub;
    vud::data::cvMatToBsm(sub["image"], img(cut), false);
    (*body_module)(sub);
    Context& object = *members[i];
    object["template"] = sub["output_data"]["template"];
    object["template_size"] = sub["output_data"]["template_size"];
  }
}

}  // namespace vud::modules
