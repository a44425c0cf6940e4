// GestureEstimationModule: the gesture of a hand, one of eleven classes
// ("background", "one", "two", "three", "four", "five", "thumbs_up",
// "thumbs_down", "okay_symbol", "middle_finger", "closed_fist"). One network
// run per call, on a square around the last object of class "hand"; the
// winning class (the lower index on a tie) is written as "gesture" into
// every object of class "hand". Other objects are only read for "class".
//
// Call data: "image" (8-bit or 32-bit float, three or four channels, BGR;
// a one-channel frame fails with OpenCV's own error) and "objects", the
// hands with "bbox" [x1, y1, x2, y2] as fractions of the frame (corners in
// either order). No hand, or one of no area, fails with 0x5a5dd233.
//
// Settings: the processing server's ("model_path", "backend", ...).
// Network: [1, 3, S, S] floats in (the grey square in three planes, with
// the usual ImageNet mean and deviation per plane), [1, K] scores out in
// class order, K at most 11: a larger K is refused at construction
// (std::runtime_error). Key block "gesture_estimator".
//
// One module serves one call at a time, on its caller's thread.
#pragma once

#include <memory>

#include "vud/data/context.h"
#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

namespace gesture_detail {

// The square the network sees, in frame pixels.
struct CropSquare {
  int x = 0;
  int y = 0;
  int side = 0;
};

// A square 1.1 times the hand box's longer side, centred on the box
// (left, top, w, h), moved to 0 where it would start before the frame and
// shrunk where it would end after it.
CropSquare cropSquare(int left, int top, int w, int h, int cols, int rows);

}  // namespace gesture_detail

class GestureEstimationModule : public LegacyInferenceModule<GestureEstimationModule> {
 public:
  explicit GestureEstimationModule(const vud::data::context::v2::Context& config);
  ~GestureEstimationModule() override;

  VUD_MODEL_KEY_ACCESSOR(GestureEstimationModule)

  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;
};

}  // namespace vud::modules
