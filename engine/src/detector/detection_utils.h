// What the network face detectors share: the base-angle turn of an input and
// the way back for what was found on it, box overlap, two forms of
// non-maximum suppression, an aspect-preserving resize to a network's input
// and an in-place reordering by an index permutation.
#pragma once

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "detector/face_detector.h"
#include "image/image_t.h"
#include "vud/utils/uld.h"

namespace vud::detector::utils {

// Corners x1, y1, x2, y2 in one unit; valid when x1 <= x2 and y1 <= y2.
using BBox = vud::utils::uld::BBox;
// A box and its score.
using FaceInfo = vud::utils::uld::FaceInfo;

// A fresh image (even for base angle 0) holding the input turned by
// params.base_angle: 1 a quarter clockwise, 2 a quarter counter-clockwise,
// 3 a half turn, anything else not at all. A colour input gives a BGR image,
// a grey one a grey image; the input is not changed.
imaget::ImageT::Ptr base_angle_apply(const imaget::ImageT::Ptr& image,
                                     FaceDetector::DetectParams params);
// `rect` found on `turned` (the result of the turn above), in the unturned
// image's pixels.
cv::Rect base_angle_apply(const imaget::ImageT::Ptr& turned, cv::Rect rect,
                          FaceDetector::DetectParams params);

// Inclusive bounds: boxes that share only an edge intersect; an invalid box
// intersects nothing.
inline bool BoxesIntersects(const BBox& a, const BBox& b) {
  return vud::utils::uld::boxesIntersects(a, b);
}
// Intersection over union; 0 for boxes that do not intersect.
inline float Overlap(const BBox& a, const BBox& b) { return vud::utils::uld::overlap(a, b); }

// Sorts `input` by descending score (equal scores keep their order) and
// appends to `output` one face per group of overlaps strictly above
// `iou_threshold`: type 1 the group's best, type 2 the group blended with
// weights e^score. Another type throws rassert::Error 0x51e2d84d when the
// first group closes.
void NMS(std::vector<FaceInfo>& input, std::vector<FaceInfo>& output, float iou_threshold,
         int nms_type);

// One candidate against the faces kept so far. T has a float `score` and a
// BBox `box`; other members travel along. Every kept entry the candidate
// overlaps (strictly above `iou_threshold`) and outscores is dropped; one it
// overlaps and does not outscore (equal scores included) suppresses it. The
// candidate is appended unless suppressed; survivors keep their order.
template <typename T>
void NMS_v2(T candidate, float iou_threshold, std::vector<T>& kept) {
  bool suppressed = false;
  size_t alive = 0;
  for (size_t k = 0; k < kept.size(); ++k) {
    const bool overlaps = BoxesIntersects(candidate.box, kept[k].box) &&
                          Overlap(candidate.box, kept[k].box) > iou_threshold;
    if (overlaps && candidate.score > kept[k].score) continue;  // dropped
    if (overlaps) suppressed = true;
    if (alive != k) std::swap(kept[alive], kept[k]);
    ++alive;
  }
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(alive), kept.end());
  if (!suppressed) kept.push_back(std::move(candidate));
}

struct ResizedImage {
  cv::Mat image;
  // Where the resized content lies in `image`: left and top border widths,
  // content width and height.
  cv::Rect2f placement;
};

// True when cv::resize by `scale` would leave no row or no column of a
// picture of `size` (it refuses to make such an image).
bool scaledToNothing(cv::Size size, double scale);

// Scales `image` by one single-precision factor to fit `target` (bilinear),
// centres it and fills the border with (pad_value, 0, 0, 0); an odd border
// puts the extra row at the bottom and the extra column at the right. An
// empty image is bordered as it is. An image so thin that it would scale to
// no row or no column gives an empty result (empty image and placement).
ResizedImage resizeWithAspectRatio(const cv::Mat& image, cv::Size target, int pad_value);

// Moves values[i] to values[order[i]] for every i of the permutation
// [order_begin, order_end), cycle by cycle; the order entries of the
// positions visited become -1. The order must be a permutation.
template <typename OrderIt, typename ValueIt>
void reorder_destructive(OrderIt order_begin, OrderIt order_end, ValueIt values) {
  using Index = typename std::iterator_traits<OrderIt>::value_type;
  const auto n = static_cast<Index>(std::distance(order_begin, order_end));
  Index placed = 0;
  for (Index start = 0; start < n && placed + 1 < n; ++start) {
    if (order_begin[start] == -1) continue;
    auto carried = std::move(values[start]);
    Index at = order_begin[start];
    order_begin[start] = -1;
    while (at != start) {
      std::swap(carried, values[at]);
      const Index next = order_begin[at];
      order_begin[at] = -1;
      ++placed;
      at = next;
    }
    values[start] = std::move(carried);
    ++placed;
  }
}

// The lower interface over the upper one: `detector` runs on the image
// turned by params.base_angle (on `image` itself when there is no turn);
// each face, in order, becomes an Object with
// its rectangle mapped back and its score, and with `eyes` also its slots 0
// and 1 as found on the turned image. A count mismatch throws
// `mismatch_code`.
std::vector<FaceDetector::Object> detect_turned(VudFaceDetector& detector,
                                                const imaget::ImageT::Ptr& image,
                                                const FaceDetector::DetectParams& params, bool eyes,
                                                uint32_t mismatch_code);

// Truncation toward zero within int: NaN gives 0 and values beyond int its
// bounds, so that an absurd network output never reaches an undefined cast.
int truncate_to_int(float value);

}  // namespace vud::detector::utils
