// FaceIdentificationModule: float face templates from a single network. For
// every object of "objects" (whatever its class) the face is cut out, aligned
// by its "keypoints" or cut by its "bbox" (x1, y1, x2, y2 as fractions of
// the picture, 64-bit floats, either corner order, clamped to the picture),
// resized to the network's input, fed as planar floats 0 to 255 in the
// picture's channel order (a grey picture as three equal planes), and the
// network's first output (D = its second size) is stored, scaled to unit
// length, on the object: "template" (std::vector<float>) and
// "template_size" (D, std::int64_t). Without "objects" the whole picture is
// the face and "objects" becomes [{"class": "face", "id": 0, "template",
// "template_size"}].
//
// Settings go whole to the processing server ("model_path", "backend",
// "ONNXRuntime": {"library_path"}, ...); the model file is plain.
//
// A failure on an object stops the call; the caller keeps its data, and the
// objects before it keep their templates. Feature values never appear in an
// error text. One caller at a time.
#pragma once

#include <memory>
#include <vector>

#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class FaceIdentificationModule : public LegacyInferenceModule<FaceIdentificationModule> {
 public:
  explicit FaceIdentificationModule(const vud::data::context::v2::Context& settings);
  ~FaceIdentificationModule() override;

  VUD_MODEL_KEY_ACCESSOR(FaceIdentificationModule)

  void operator()(vud::data::context::v2::Context& data) override;

  // The first D floats of the output, scaled to unit length (all zeros stay
  // zeros); throws std::runtime_error when the output's shape has no second
  // size or the output holds fewer than D values.
  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output);

 protected:
  // Throws vud::utils::rassert::Error 0x11113333 for samples other than
  // 8-bit or 32-bit float, std::runtime_error for a network input that is
  // not [1, C, H, W] and for a picture of fewer channels than C (after the
  // grey one is made three), and the image library's error for a box that
  // covers no pixel.
  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;
};

}  // namespace vud::modules
