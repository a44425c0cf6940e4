// The numeric work between and around the region detector's two networks,
// and the one custom operator both contain. Stateless; any thread may call
// them, but calls that share an interpreter or proxy are serialised by the
// caller.
//
// Boxes are normalised: 0 is the first and 1 the last pixel row or column;
// a box spans x .. x + width and y .. y + height. Maps and crops are NHWC
// with batch 1: element (r, c, k) of a map W wide with C channels lies at
// (r · W + c) · C + k.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

#include "tflite/common.h"

namespace vud::processing {

namespace utils {
class TFLiteProxy;
}

// One level of the backbone's feature pyramid. A pyramid is sorted by area,
// largest first: index 0 is the finest level.
struct FPNTensor {
  int tfliteId = -1;                             // in the backbone's interpreter
  const tflite::TfLiteTensor* tensor = nullptr;  // not owned
  int width = 0;                                 // dimension 2
  int height = 0;                                // dimension 1
};

// The custom "ResizeNearestNeighbor" operator's callbacks.
tflite::TfLiteStatus ResizeNearestNeighborPrepare(tflite::TfLiteContext* context,
                                                  tflite::TfLiteNode* node);
tflite::TfLiteStatus ResizeNearestNeighborEval(tflite::TfLiteContext* context,
                                               tflite::TfLiteNode* node);

namespace ops {

// Bilinear crop of `box` out of an H × W × C map into crop_h × crop_w × C
// values; samples outside the map take `extrapolation`.
void cropAndResize(const cv::Rect_<float>& box, const float* image, int image_height,
                   int image_width, int channels, float* output, int crop_height, int crop_width,
                   float extrapolation);
// The same samples stored quantised (real = (q − zero_point) · scale);
// `extrapolation` is a real value, quantised like the samples.
void cropAndResizeWithQuantization(const cv::Rect_<float>& box, const float* image,
                                   int image_height, int image_width, int channels, uint8_t* output,
                                   int crop_height, int crop_width, const double& scale,
                                   const size_t& zero_point, uint8_t extrapolation);

// The deviations both network stages decode their deltas with: dy, dx, dh,
// dw.
constexpr float kDeltaStd[4] = {0.1f, 0.1f, 0.2f, 0.2f};

// Decodes deltas (dy, dx, dh, dw), each times its deviation, against the
// anchor and clips the box to `window`; a box left empty is (0, 0, 0, 0).
cv::Rect_<float> applyDeltas(const cv::Rect_<float>& anchor, const float* deltas,
                             const float& std_dy, const float& std_dx, const float& std_dh,
                             const float& std_dw, const cv::Rect_<float>& window);
// Element j decodes anchors[indices[j]] with deltas[4 · indices[j] ...].
std::vector<cv::Rect_<float>> applyDeltas(const std::vector<cv::Rect_<float>>& anchors,
                                          const std::vector<size_t>& indices, const float* deltas,
                                          const float& std_dy, const float& std_dx,
                                          const float& std_dh, const float& std_dw,
                                          const cv::Rect_<float>& window);

// Rounds to nearest (halves up) and saturates to 0 .. 255; NaN stores 0.
void quantize(uint8_t* output, const float* input, const double& scale, const int& zero_point,
              const size_t& count);
void dequantize(const uint8_t* input, float* output, const float& scale, const int& zero_point,
                const size_t& count);

// Pools `box` from the pyramid level its size picks into `target` (the head
// network's input, rank 4 or 5, float32 or uint8). An 8-bit level is
// dequantised anew on every call. Refusals throw std::runtime_error before
// anything is written.
void ROIAlign(const cv::Rect_<float>& box, const tflite::TfLiteTensor* target,
              const std::vector<FPNTensor>& pyramid,
              const std::shared_ptr<utils::TFLiteProxy>& proxy, bool verbose);

// Greedy suppression: indices of kept boxes in descending score order, at
// most `max_count`, only scores above `score_threshold`; a box goes when its
// overlap with a kept one exceeds `overlap_threshold`.
std::vector<size_t> NMS(const std::vector<cv::Rect_<float>>& boxes,
                        const std::vector<float>& scores, size_t max_count, float overlap_threshold,
                        float score_threshold);

// The static registration of "ResizeNearestNeighbor" (no init or free);
// the loader adds it as a custom operator of version 1.
const tflite::TfLiteRegistration* RegisterResizeNearestNeighbor();

// Corner-aligned nearest sampling: output row i takes source row
// min(in_h − 1, round(i · (in_h − 1) / (out_h − 1))), halves away from zero;
// columns alike. T is float or uint8_t.
template <class T>
void ResizeNearestNeighbor(const T* input, T* output, const int& input_height,
                           const int& input_width, const int& output_height,
                           const int& output_width, const int& channels);

}  // namespace ops
}  // namespace vud::processing
