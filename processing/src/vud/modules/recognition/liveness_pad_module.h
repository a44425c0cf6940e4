// LivenessPadModule: the presentation-attack stage of the liveness
// pipeline. Cuts the object that "objects@current_id" names (0 when absent)
// out of "image": aligned by its "keypoints", else by its "bbox" (x1, y1,
// x2, y2 as fractions, either corner order, clamped to the frame); the
// whole frame when the data has no "objects". The cut is resized to the
// network's W x H, made three planes (a grey image three equal ones; 8-bit
// samples scaled by 1/255), normalised by (v - 0.5) / 0.5, and run. The
// network's whole first output is left under "output_ptr" (a malloc'ed
// float buffer) for the CB1 stage.
//
// The first box crop of a stage notes one line on standard error; nothing
// else is printed. One caller at a time.
#pragma once

#include <memory>
#include <vector>

#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class LivenessPadModule : public LegacyInferenceModule<LivenessPadModule> {
 public:
  explicit LivenessPadModule(const vud::data::context::v2::Context& settings);
  ~LivenessPadModule() override;

  VUD_MODEL_KEY_ACCESSOR(LivenessPadModule)

  // Fails with 0x11113333 for samples other than 8-bit or 32-bit float and
  // with 0x11561384 unless the network and the image come to 3 channels.
  void preprocess(vud::data::context::v2::Context& work) override;
  // Fails with "No buffer" (0x07656a9c) for a null output.
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;
  // The first output's values (the product of its dimensions).
  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output);
  // Floats of the first output, from a run on zeros when the back-end has
  // not told them yet.
  std::size_t outputSize();

 private:
  bool boxNoted_ = false;
};

}  // namespace vud::modules
