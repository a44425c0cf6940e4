// YoloXDetectionModule: the synchronous single-class (body) YOLOX detector.
// One picture per call: letterboxed at the top-left corner on grey 114,
// RGB planes normalised with fixed means and deviations, one network run,
// the raw anchor-free head decoded (one row per grid point of the strides
// 8, 16 and 32: tx, ty, log w, log h, objectness, class score), proposals
// above the confidence threshold sorted and suppressed, and "objects"
// entries with corner fractions of the picture, not clamped.
//
// Settings: "iou_threshold" (double, 0.7), "confidence_threshold" (double,
// 0.1), and those of the server. The network takes [1, 3, H, W] floats and
// gives [1, N, 6] floats, N the grid count of W x H. 8-bit pictures of one,
// three or four channels are taken.
#pragma once

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/context.h"
#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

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
void decodeYoloxGrid(const float* output, int width, int height, float confidenceThreshold,
                     float iouThreshold, float scale, std::vector<ObjectBoxes>& objects);

// The "objects" entries ("id" = label, "score", "bbox" corner fractions, not
// clamped) for the picture whose "image_shape" (height, width) `input`
// holds; no detection gives an empty Context.
vud::data::context::v2::Context process_objects(std::vector<ObjectBoxes>& objects,
                                                const vud::data::context::v2::Context& input);

class YoloXDetectionModule : public LegacyInferenceModule<YoloXDetectionModule> {
 public:
  // Refuses a network whose input is not [batch, 3, H, W] floats.
  explicit YoloXDetectionModule(const vud::data::context::v2::Context& config);

  VUD_MODEL_KEY_ACCESSOR(YoloXDetectionModule)

  void preprocess(vud::data::context::v2::Context& work) override;
  // Refuses an output that is not [1, N, 6] floats before decoding.
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;

  // The network's rows to detections in picture pixels; `scale` is network
  // pixels per picture pixel. The picture's size is not needed.
  void decode_outputs(const float* output, std::vector<ObjectBoxes>& objects, float scale,
                      int imageHeight, int imageWidth);

 private:
  int width_;
  int height_;
  float iouThreshold_;
  float confidenceThreshold_;
};

}  // namespace vud::modules
