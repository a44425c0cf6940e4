// PadEstimationModule: whether the face of an image is live, with a score
// for each of six attack kinds, from one presentation-attack network on
// the whole "image" (8-bit or 32-bit float samples, one or three channels;
// resized to the network's S x S, (v / 255 - mean) / deviation per plane
// in the image's channel order, ImageNet mean and deviation).
//
// Writes the face object's "liveness" (replacing an earlier one):
// "confidence" (the "none" score), "value" ("REAL" when the confidence is
// above "confidence_threshold", else "FAKE", also for NaN),
// "attack_type_scores" {label: score} and "attack_type" (the label of the
// largest score, the first of equals). Without "objects" the data gets
// "objects": [{"id": 0, "class": "face", "liveness": ...}]; with it,
// "objects" must hold exactly one object (0xd590b2aa).
//
// Settings besides the processing server's: "model_version" (int64,
// default 1; the key block), "confidence_threshold" (double, strictly,
// default 0.5; held in single precision). Network: [1, 3, S, S] in; at
// least two outputs, output 0 [1, N] with N >= 6 attack logits, output 1
// with at least 3 logits (checked when built). One caller at a time.
#pragma once

#include <string>
#include <vector>

#include "vud/data/context.h"
#include "vud/modules/base_estimation_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

// The attack labels, in the network's class order.
extern const std::vector<std::string> class_attack;

class PadEstimationModule : public BaseEstimationModule {
 public:
  explicit PadEstimationModule(const vud::data::context::v2::Context& config);
  ~PadEstimationModule() override;

  // A failing run leaves the data as it was before the call.
  void operator()(vud::data::context::v2::Context& data) override;

  VUD_MODEL_KEY_ACCESSOR(PadEstimationModule)
};

}  // namespace vud::modules
