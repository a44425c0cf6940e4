// LivenessBaseModule: one network of the two-scale liveness check. Runs a
// small classifier on "image" (8-bit or 32-bit float samples, one or three
// channels), resized to the network's S x S input, fed unscaled (0 to 255
// for 8-bit samples) in planes of the image's own channel order, a grey
// image as three equal planes. Replaces "objects" by [{"liveness": the
// softmax probability of class 1}] (double).
//
// Network: first input [1, 3, S, S] floats; first output [1, N] class
// scores, N at least 2 (a model with fewer is refused when built).
// Settings go to the processing server ("model_path", "model_version" as
// the key variant, back-end keys). One caller at a time.
#pragma once

#include <memory>
#include <vector>

#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class LivenessBaseModule : public LegacyInferenceModule<LivenessBaseModule> {
 public:
  // Throws std::runtime_error naming the model and its output shape when
  // the first output holds fewer than two class scores.
  explicit LivenessBaseModule(const vud::data::context::v2::Context& settings);
  ~LivenessBaseModule() override;

  VUD_MODEL_KEY_ACCESSOR(LivenessBaseModule)

  // Fails with 0x7a11d233 for samples other than 8-bit or 32-bit float and
  // with 0x11561385 unless the network and the image come to 3 channels.
  void preprocess(vud::data::context::v2::Context& work) override;
  // A null output writes nothing.
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;
  // The first output's values; fails with 0xcb64809c for a batch other
  // than 1.
  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output);
};

}  // namespace vud::modules
