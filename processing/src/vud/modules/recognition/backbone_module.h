// BackBoneModule: the first stage of a face template, the backbone network
// that turns one face of a picture into its feature map.
//
// Reads "image" (8-bit or 32-bit float samples, one or three channels) and
// the face's "keypoints" (aligned crop of the network's size) or "bbox"
// (x1, y1, x2, y2 as fractions, either corner order), or neither (the whole
// picture). The crop is resized to the network's input, a grey picture made
// three equal planes, 8-bit samples fed unscaled (0 to 255), laid out planar
// in the picture's own channel order. Leaves "output_ptr": the feature map
// (product of the first output's dimensions 1 to 3) as a malloc'ed float
// buffer, shared with the head stages.
//
// Settings go to the processing server ("model_path", "model_version" as the
// key variant, "ONNXRuntime", ...). One caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class BackBoneModule : public LegacyInferenceModule<BackBoneModule> {
 public:
  explicit BackBoneModule(const vud::data::context::v2::Context& settings);
  ~BackBoneModule() override;

  VUD_MODEL_KEY_ACCESSOR(BackBoneModule)

  // The first s1 * s2 * s3 floats of the output; throws std::runtime_error
  // when the first output is not four-dimensional.
  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output);

  // Floats of the feature map (product of the first output's dimensions 1
  // to 3), or -1 when the network leaves a dimension open. Runs the network
  // once on zeros when it has not run yet.
  std::int64_t outputSize();

 protected:
  // Throws std::runtime_error, before any buffer is filled, for a network
  // of other than three channels and for pictures of other sample types or
  // channel counts.
  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;
};

}  // namespace vud::modules
