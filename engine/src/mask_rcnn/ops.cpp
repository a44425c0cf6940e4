/*
 * Crops feature maps, converts between floats and bytes, decodes boxes and drops overlapping ones.
 * ROIAlign picks a pyramid level by the box's size, checks the target tensor and calls one of the
 * two public crop functions, which share one template and differ in how a sample is stored. The
 * byte crop and quantize use the same Quantizer, so equal values, scales and zero points give
 * equal bytes. applyDeltas turns offsets into clipped boxes, and NMS selects boxes by score. Maps
 * are stored row by row with the channels of a pixel side by side. No state is kept between calls.
 */
#include "mask_rcnn/ops.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <queue>
#include <stdexcept>
#include <string>

#include "mask_rcnn/tflite_proxy.h"

namespace vud::processing::ops {

namespace {

// Quantisation as the crops and `quantize` do it: single precision with the
// scale's inverse rounded once.
struct Quantizer {
  float inverse_scale;
  float zero_point;

  uint8_t operator()(float value) const {
    // Adding 0.5 before floor rounds to the nearest step: with scale 0.5 and zero point 10, 3.2
    // gives floor(6.4 + 10 + 0.5) = 16.
    const float q = std::floor(value * inverse_scale + zero_point + 0.5f);
    if (!(q >= 0.0f)) return 0;  // negative or NaN
    // Catches large values and infinity before the cast, which is undefined for floats outside the
    // byte's range.
    if (q >= 256.0f) return 255;
    return static_cast<uint8_t>(q);
  }
};

Quantizer quantizer(const double& scale, float zero_point) {
  return {static_cast<float>(1.0 / scale), zero_point};
}

// Where the samples of one axis fall in the map: `count` samples from
// `start` to `end` (normalised) over `size` pixels, or the centre for one.
struct Axis {
  // Coordinate 0 is the first pixel and 1 the last one, size - 1. Three samples from 0 to 1 over 5
  // pixels have a scale of 1 * 4 / 2 = 2 and fall on 0, 2 and 4; a single sample falls on 2.
  float start, end;
  int size, count;
  float scale;

  Axis(float start, float end, int size, int count)
      : start(start),
        end(end),
        size(size),
        count(count),
        scale(count > 1
                  ? (end - start) * static_cast<float>(size - 1) / static_cast<float>(count - 1)
                  : 0.0f) {}
  float position(int i) const {
    return count > 1 ? start * static_cast<float>(size - 1) + static_cast<float>(i) * scale
                     : static_cast<float>(0.5 * (start + end) * (size - 1));
  }
  // Written so that a NaN position (from a NaN or infinite box) counts as
  // outside instead of indexing the map with it.
  bool inside(float position) const {
    return position >= 0 && position <= static_cast<float>(size - 1);
  }
};

// Bilinear crop-and-resize of one box; `store(out, value)` writes one sample.
template <class T, class Store>
void crop(const cv::Rect_<float>& box, const float* image, int image_height, int image_width,
          int channels, T* output, int crop_height, int crop_width, T extrapolation, Store store) {
  // The axes are independent, so a row's position is worked out once and a row outside the map is
  // filled without looking at its columns.
  const Axis rows(box.y, box.y + box.height, image_height, crop_height);
  const Axis columns(box.x, box.x + box.width, image_width, crop_width);
  const auto pixel = static_cast<size_t>(channels);
  const size_t row_stride = static_cast<size_t>(image_width) * pixel;

  for (int i = 0; i < crop_height; ++i) {
    T* out_row = output + static_cast<size_t>(i) * static_cast<size_t>(crop_width) * pixel;
    const float in_y = rows.position(i);
    if (!rows.inside(in_y)) {
      std::fill(out_row, out_row + static_cast<size_t>(crop_width) * pixel, extrapolation);
      continue;
    }
    const int top = static_cast<int>(std::floor(in_y));
    // On a whole position ceil equals floor and the weight is 0. At the last pixel this keeps the
    // neighbour inside the map, where top + 1 would read past it.
    const int bottom = static_cast<int>(std::ceil(in_y));
    const float y_lerp = in_y - static_cast<float>(top);
    const float* top_row = image + static_cast<size_t>(top) * row_stride;
    const float* bottom_row = image + static_cast<size_t>(bottom) * row_stride;

    for (int j = 0; j < crop_width; ++j) {
      T* out = out_row + static_cast<size_t>(j) * pixel;
      const float in_x = columns.position(j);
      if (!columns.inside(in_x)) {
        std::fill(out, out + pixel, extrapolation);
        continue;
      }
      const int left = static_cast<int>(std::floor(in_x));
      const int right = static_cast<int>(std::ceil(in_x));
      const float x_lerp = in_x - static_cast<float>(left);
      const float* top_left = top_row + static_cast<size_t>(left) * pixel;
      const float* top_right = top_row + static_cast<size_t>(right) * pixel;
      const float* bottom_left = bottom_row + static_cast<size_t>(left) * pixel;
      const float* bottom_right = bottom_row + static_cast<size_t>(right) * pixel;
      // Blends along x in the upper and lower row, then along y between the two results. With
      // corners 0 and 10 above, 20 and 30 below and both weights 0.5, the rows give 5 and 25 and
      // the sample is 15.
      for (size_t k = 0; k < pixel; ++k) {
        const float top_value = std::fma(top_right[k] - top_left[k], x_lerp, top_left[k]);
        const float bottom_value =
            std::fma(bottom_right[k] - bottom_left[k], x_lerp, bottom_left[k]);
        store(out[k], std::fma(bottom_value - top_value, y_lerp, top_value));
      }
    }
  }
}

}  // namespace

void cropAndResize(const cv::Rect_<float>& box, const float* image, int image_height,
                   int image_width, int channels, float* output, int crop_height, int crop_width,
                   float extrapolation) {
  crop(box, image, image_height, image_width, channels, output, crop_height, crop_width,
       extrapolation, [](float& out, float value) { out = value; });
}

void cropAndResizeWithQuantization(const cv::Rect_<float>& box, const float* image,
                                   int image_height, int image_width, int channels, uint8_t* output,
                                   int crop_height, int crop_width, const double& scale,
                                   const size_t& zero_point, uint8_t extrapolation) {
  // Going through int restores a negative zero point that a caller had converted to size_t;
  // converted directly it would be an enormous float.
  const Quantizer q = quantizer(scale, static_cast<float>(static_cast<int>(zero_point)));
  // The fill value is a real number like the samples and is quantised once up front: 0 becomes the
  // zero point, not byte 0.
  crop(box, image, image_height, image_width, channels, output, crop_height, crop_width,
       q(static_cast<float>(extrapolation)), [&q](uint8_t& out, float value) { out = q(value); });
}

void quantize(uint8_t* output, const float* input, const double& scale, const int& zero_point,
              const size_t& count) {
  const Quantizer q = quantizer(scale, static_cast<float>(zero_point));
  for (size_t i = 0; i < count; ++i) output[i] = q(input[i]);
}

void dequantize(const uint8_t* input, float* output, const float& scale, const int& zero_point,
                const size_t& count) {
  // The subtraction is done in int, so bytes below the zero point turn negative: byte 16 with zero
  // point 10 and scale 0.5 gives 3.0, byte 4 gives -3.0.
  for (size_t i = 0; i < count; ++i)
    output[i] = static_cast<float>(int{input[i]} - zero_point) * scale;
}

cv::Rect_<float> applyDeltas(const cv::Rect_<float>& anchor, const float* deltas,
                             const float& std_dy, const float& std_dx, const float& std_dh,
                             const float& std_dw, const cv::Rect_<float>& window) {
  // The four offsets come in the order dy, dx, dh, dw, each multiplied by its own deviation before
  // use.
  const float dy = deltas[0] * std_dy, dx = deltas[1] * std_dx;
  const float dh = deltas[2] * std_dh, dw = deltas[3] * std_dw;
  // Shifts are fractions of the anchor's size: x 0.25, width 0.5 and dx 0.05 move the centre from
  // 0.5 to 0.525. With dw 0 the width stays 0.5 and the box runs from 0.275 to 0.775.
  const float cx = anchor.x + 0.5f * anchor.width + anchor.width * dx;
  const float cy = anchor.y + 0.5f * anchor.height + anchor.height * dy;
  const float width = anchor.width * std::exp(dw);
  const float height = anchor.height * std::exp(dh);
  const float x1 = cx - 0.5f * width, y1 = cy - 0.5f * height;
  const float x2 = x1 + width, y2 = y1 + height;

  // Clipped sides that are not positive, NaN included (deltas that
  // overflow exp), leave no box.
  const float left = std::max(x1, window.x);
  const float right = std::min(x2, window.x + window.width);
  // std::max and std::min return their first argument when the comparison is false, so a NaN in x1
  // or x2 reaches this difference. The negated test then rejects it, which `<= 0` would not; keep
  // the argument order.
  if (!(right - left > 0)) return {0, 0, 0, 0};
  const float top = std::max(y1, window.y);
  const float bottom = std::min(y2, window.y + window.height);
  if (!(bottom - top > 0)) return {0, 0, 0, 0};
  return {left, top, right - left, bottom - top};
}

std::vector<cv::Rect_<float>> applyDeltas(const std::vector<cv::Rect_<float>>& anchors,
                                          const std::vector<size_t>& indices, const float* deltas,
                                          const float& std_dy, const float& std_dx,
                                          const float& std_dh, const float& std_dw,
                                          const cv::Rect_<float>& window) {
  std::vector<cv::Rect_<float>> boxes;
  boxes.reserve(indices.size());
  // The index selects both the anchor and its four deltas, so deltas must cover the full anchor
  // list, not just the chosen ones. Boxes clipped to nothing stay in the list as zeros, so result
  // i belongs to indices[i].
  for (size_t index : indices)
    boxes.push_back(
        applyDeltas(anchors[index], deltas + 4 * index, std_dy, std_dx, std_dh, std_dw, window));
  return boxes;
}

void ROIAlign(const cv::Rect_<float>& box, const tflite::TfLiteTensor* target,
              const std::vector<FPNTensor>& pyramid,
              const std::shared_ptr<utils::TFLiteProxy>& proxy, bool verbose) {
  if (pyramid.empty()) throw std::runtime_error("ROIAlign needs at least one pyramid level");
  int crop_height = 0, crop_width = 0;
  // A target with five dimensions carries one more leading dimension, which moves height and width
  // one place back; the channels come last in both layouts.
  if (target->dims->size == 5) {
    crop_height = target->dims->data[2];
    crop_width = target->dims->data[3];
  } else if (target->dims->size == 4) {
    crop_height = target->dims->data[1];
    crop_width = target->dims->data[2];
  } else {
    throw std::runtime_error("Not able to deduct pooling size");
  }
  if (target->type != tflite::kTfLiteFloat32 && target->type != tflite::kTfLiteUInt8)
    throw std::runtime_error("Invalid target tensor type in ROIAlign operation");

  // Level: each halving of the box's side moves one level finer from the
  // coarsest, which takes sides of half the image and more. Zero, NaN and
  // infinite areas stay in range.
  const int levels = static_cast<int>(pyramid.size());
  const float area = box.width * box.height;
  int index = 0;
  if (area > 0) {
    // The side is the square root of the area. With 4 levels a side of 0.5 gives 4 - 1 = 3, the
    // last level; 0.3 gives 4 - 2 = 2; 1.0 gives 4, cut to 3; 0.05 gives 4 - 5 = -1 and stays at
    // level 0.
    const double level = levels + std::floor(std::log2(std::sqrt(area)));
    if (level >= 0) index = static_cast<int>(std::min(level, double(levels - 1)));
  }
  const FPNTensor& fpn = pyramid[static_cast<size_t>(index)];
  const float* data = proxy->fetchTensor(fpn.tfliteId, false);
  const int channels = fpn.tensor->dims->data[3];
  // The crop is written whole into the target.
  const size_t crop_values = static_cast<size_t>(crop_height) * static_cast<size_t>(crop_width) *
                             static_cast<size_t>(std::max(channels, 0));
  // The crop functions get a bare pointer and cannot check its extent, so the count must match
  // before they write. A 7 x 7 crop of 256 channels needs 12544 values; a target for two such
  // crops is refused as well.
  if (utils::elementCount(target) != crop_values)
    throw std::runtime_error("ROIAlign: the target " + utils::shapeText(target) +
                             " does not hold a " + std::to_string(crop_height) + " x " +
                             std::to_string(crop_width) + " crop of " + std::to_string(channels) +
                             " channels");

  if (target->type == tflite::kTfLiteFloat32)
    cropAndResize(box, data, fpn.height, fpn.width, channels, target->data.f, crop_height,
                  crop_width, 0.0f);
  else
    cropAndResizeWithQuantization(box, data, fpn.height, fpn.width, channels, target->data.uint8,
                                  crop_height, crop_width,
                                  static_cast<double>(target->params.scale),
                                  static_cast<size_t>(target->params.zero_point), 0);
  // The text ends without a newline, so whatever is logged next continues the line.
  if (verbose)
    std::clog << "fpn level " << index << "..."
              << "with size "
              << "[" << fpn.width << " x " << fpn.height << "]"
              << " and tflite id " << fpn.tfliteId << "...";
}

// Takes candidates from the highest score down and keeps one unless it overlaps a box kept earlier
// too much. The result holds indices into `boxes` in descending order of score; the order among
// equal scores is not defined. Scores or boxes without a counterpart are ignored.
std::vector<size_t> NMS(const std::vector<cv::Rect_<float>>& boxes,
                        const std::vector<float>& scores, size_t max_count, float overlap_threshold,
                        float score_threshold) {
  struct Candidate {
    size_t index;
    float score;
  };
  const auto lower = [](const Candidate& a, const Candidate& b) { return a.score < b.score; };
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(lower)> queue(lower);
  const size_t count = std::min(boxes.size(), scores.size());
  // The comparison is strict, so a score equal to the threshold is dropped. A NaN score fails it
  // too and stays out of the queue, whose ordering it would break.
  for (size_t i = 0; i < count; ++i)
    if (scores[i] > score_threshold) queue.push({i, scores[i]});

  // True when b's overlap with a exceeds the threshold.
  const auto suppresses = [overlap_threshold](const cv::Rect_<float>& a,
                                              const cv::Rect_<float>& b) {
    const float width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    if (width <= 0) return false;
    const float height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    if (height <= 0) return false;
    const float intersection = width * height;
    // Tiny intersections count as none, which also keeps the division below away from 0 / 0.
    if (static_cast<double>(intersection) <= 1e-6) return false;
    // Intersection over union: two 10 x 10 boxes shifted by 5 along one axis share 50 of 150, an
    // overlap of 0.33, which suppresses at a threshold of 0.3 but not at 0.5.
    const float overlap = intersection / (a.width * a.height + b.width * b.height - intersection);
    return overlap > overlap_threshold;
  };

  const size_t limit = std::min(max_count, boxes.size());
  std::vector<size_t> kept;
  while (kept.size() < limit && !queue.empty()) {
    // Copied, because top returns a reference that pop invalidates.
    const Candidate best = queue.top();
    queue.pop();
    bool keep = true;
    // Compares with kept boxes alone: a box that was itself suppressed does not suppress others.
    // `keep` in the condition ends the search at the first hit.
    for (auto k = kept.rbegin(); keep && k != kept.rend(); ++k)
      keep = !suppresses(boxes[best.index], boxes[*k]);
    if (keep) kept.push_back(best.index);
  }
  return kept;
}

}  // namespace vud::processing::ops
