// EmotionsEstimationModule: how likely each of seven facial expressions is,
// for each face object of a frame (one network run per face). Writes
// "emotions": seven maps {"emotion": label, "confidence": probability}, in
// the order ANGRY, DISGUSTED, SCARED, HAPPY, NEUTRAL, SAD, SURPRISED,
// appended to those the object already holds; for a frame without
// "objects", one new object {"id": 0, "class": "face", "emotions"}.
//
// Settings: the processing server's ("model_path", "backend", ...) and
// "model_version" (int64, default 1, not used). Network: [1, 3, S, S]
// floats in (the estimation template's planes in [-1, 1]), [1, K] raw
// scores out in label order, K at most 7: a larger K is refused at
// construction (std::runtime_error). The probabilities are the softmax of
// the scores. Key block "emotion_estimator".
//
// One module serves one call at a time, on its caller's thread.
#pragma once

#include "vud/data/context.h"
#include "vud/modules/base_estimation_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class EmotionsEstimationModule : public BaseEstimationModule {
 public:
  explicit EmotionsEstimationModule(const vud::data::context::v2::Context& config);
  ~EmotionsEstimationModule() override;

  VUD_MODEL_KEY_ACCESSOR(EmotionsEstimationModule)
};

}  // namespace vud::modules
