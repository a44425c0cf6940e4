// EyeOpenessEstimationModule: whether the left and the right eye of each
// face object are open. Per object it aligns the frame by the two eye key
// points into a 200 x 200 face (eyes at (68, 29) and (131, 29)), cuts a
// 53 x 53 patch around each eye and runs the network once per patch, left
// eye first. Writes "is_left_eye_open" and "is_right_eye_open", each
// {"value": 1 - v strictly above the threshold, "confidence": 1 - v}, where
// v is the network's closed-eye probability.
//
// Call data: "image" (8-bit or 32-bit float, one, three or four channels)
// and "objects", each with "keypoints"/"left_eye" and "right_eye" holding
// "proj" [x, y] as fractions of the frame (the class is not read). While an
// eye is inferred "image" holds its patch; after the call it holds a copy
// of the frame that the tree owns (array blob form), also after a failure.
//
// Settings: the processing server's ("model_path", "backend", ...) and
// "openness_threshold" (double, default 0.5693). Network: input shape[2] is
// the side S, shape[3] the channel count, which must be 1 (S x S x 1 floats,
// the grey patch standardised by its own mean and standard deviation);
// [1, K] floats out. Key block "eye_openess_estimator".
//
// One module serves one call at a time, on its caller's thread.
#pragma once

#include <memory>

#include "vud/data/context.h"
#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class EyeOpenessEstimationModule : public LegacyInferenceModule<EyeOpenessEstimationModule> {
 public:
  static constexpr double DEFAULT_OPENNESS_THRESHOLD = 0.5693;

  explicit EyeOpenessEstimationModule(const vud::data::context::v2::Context& config);
  ~EyeOpenessEstimationModule() override;

  VUD_MODEL_KEY_ACCESSOR(EyeOpenessEstimationModule)

  // Fails with 0x824dc576 "need objects" when the data has no "objects".
  void operator()(vud::data::context::v2::Context& data) override;
  // Aligns and estimates the object at "objects@current_id".
  void process(vud::data::context::v2::Context& data);

  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;

 private:
  int currentEye_ = 0;  // 0 left, 1 right
  double opennessThreshold_;
};

}  // namespace vud::modules
