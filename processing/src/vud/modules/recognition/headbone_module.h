// HeadBoneModule: a head stage of a face template, the network that turns
// the backbone's feature map ("output_ptr", shared, not copied, so a second
// head reads the same map) into one feature vector of unit length.
//
// Leaves "output_data" {"template_size": D, "template": D floats}, D the
// first output's second dimension; a vector of all zeros stays zeros.
//
// Settings go to the processing server ("model_path", "model_version" as the
// key variant, ...). One caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class HeadBoneModule : public LegacyInferenceModule<HeadBoneModule> {
 public:
  explicit HeadBoneModule(const vud::data::context::v2::Context& settings);
  ~HeadBoneModule() override;

  VUD_MODEL_KEY_ACCESSOR(HeadBoneModule)

  // The first D floats of the output; throws std::runtime_error when the
  // first output has no second dimension or holds fewer than D values.
  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output);

  // Floats the network takes (product of the first input's dimensions after
  // the batch), or -1 when it leaves a dimension open.
  std::int64_t inputSize();

 protected:
  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;
};

}  // namespace vud::modules
