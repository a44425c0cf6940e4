// The single-class YOLOX detector's picture preparation and grid decoding.
// The network takes [1, 3, H, W] floats (RGB, normalised with fixed means
// and deviations) and gives its raw anchor-free head: one row per grid
// point of the strides 8, 16 and 32 (tx, ty, log w, log h, objectness,
// class score), [1, N, 6] floats. Free functions without state.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/context.h"

namespace vud::modules {

// One detection while decoding: box in pixels (of the network input, then of
// the picture), class label, probability.
struct ObjectBoxes {
  cv::Rect_<float> rect;
  int label = 0;
  float prob = 0;
};

// Rows of the raw head for a W x H network: (H/8)(W/8) + (H/16)(W/16) +
// (H/32)(W/32).
long yoloxGridCount(int width, int height);

// Letterboxes an 8-bit three-channel picture into a new rows x cols one at
// the top-left corner, keeping the aspect ratio, on grey 114. Throws
// std::runtime_error for any other picture.
cv::Mat static_resize(cv::Mat& picture, int rows, int cols);

// Converts the 8-bit three-channel picture to RGB in place and returns its
// normalised planes, 3 x rows x cols floats allocated with malloc (the
// caller frees them with std::free). Throws std::runtime_error for any
// other picture, std::bad_alloc when the buffer cannot be had.
float* blobFromImage(cv::Mat& picture);

// Sorts [left, right] by probability, highest first; equal probabilities
// in any order.
void qsort_descent_inplace(std::vector<ObjectBoxes>& objects, int left, int right);

// Grid decoding, suppression and rescaling to the picture: proposals whose
// probability exceeds `confidenceThreshold`, none suppressed by an IoU
// above `iouThreshold`, boxes divided by `scale` (network pixels per
// picture pixel). `output` holds the grid's rows for a W x H network.
void decodeYoloxGrid(const float* output, int width, int height, float confidenceThreshold, float iouThreshold,
                     float scale, std::vector<ObjectBoxes>& objects);

// The "objects" entries ("id" = label, "score", "bbox" corner fractions, not
// clamped) for the picture whose "image_shape" (height, width) `input`
// holds; no detection gives an empty Context.
vud::data::context::v2::Context process_objects(std::vector<ObjectBoxes>& objects,
                                                const vud::data::context::v2::Context& input);

}  // namespace vud::modules
