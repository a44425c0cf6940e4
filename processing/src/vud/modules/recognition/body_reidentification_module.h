// BodyReidentificationModule: the embedding of one person's body picture.
// The picture under "image" (8-bit, three channels, already the body crop)
// is stretched to the network's input, normalised per channel (ImageNet
// means and deviations on samples / 255, channels in stored order) and run
// once; the first D values of the first output (D its second size) are left
// as "output_data" {"template": D doubles, "template_size": D}, replacing an
// earlier "template".
//
// Settings go whole to the processing server ("model_path", "backend", ...).
// One caller at a time.
#pragma once

#include <memory>
#include <vector>

#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class BodyReidentificationModule : public LegacyInferenceModule<BodyReidentificationModule> {
 public:
  explicit BodyReidentificationModule(const vud::data::context::v2::Context& settings);
  ~BodyReidentificationModule() override;

  VUD_MODEL_KEY_ACCESSOR(BodyReidentificationModule)

  // The first D floats of the first output; throws std::runtime_error when
  // the output's shape has no second size or holds fewer than D values.
  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output);

 protected:
  // Throws std::runtime_error for a picture that is not 8-bit with three
  // channels.
  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;
};

}  // namespace vud::modules
