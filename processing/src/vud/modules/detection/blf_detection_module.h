// BLFDetectionModule: the anchor-based single-shot face detector. The
// picture under "image" (8-bit or float) is resized to the network input
// [1, H, W, C] by area interpolation, made RGB, scaled to -1..1 (8-bit) and
// written as C planes; the network's boxes [1, N, 16] and scores [1, N, 1]
// are decoded against the anchor table that the model file carries after
// the network (see blf_decoding.h) and reported as "objects": "id",
// "class" "face", "score" = "confidence", and a "bbox" built from the key
// points, in fractions of the picture.
//
// Settings: those of the processing server, plus "confidence_threshold"
// (double, default 0.67; a face must score above it) and "iou_threshold"
// (double, default 0.5; negative switches the suppression off).
// Construction fails when the back-end keeps no model file (the accelerator)
// or the file holds no complete anchor table; a call fails when the table
// and the network disagree on the number of candidates.
//
// The scale factors live in the object from one call's preprocess to its
// decoding: one caller at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vud/modules/detection/blf_decoding.h"
#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

namespace BLFDetection {

template <typename T>
class BLFDetectionInference : public LegacyInferenceModule<T> {
 public:
  explicit BLFDetectionInference(const vud::data::context::v2::Context& settings);

 protected:
  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;

  std::vector<Anchor> anchors;
  float widthFactor = 0.f;
  float heightFactor = 0.f;
  float iouThreshold = 0.5f;
  float confidenceThreshold = 0.67f;

 private:
  int imageWidth = 0;
  int imageHeight = 0;
};

}  // namespace BLFDetection

class BLFDetectionModule : public BLFDetection::BLFDetectionInference<BLFDetectionModule> {
 public:
  explicit BLFDetectionModule(const vud::data::context::v2::Context& settings);
  ~BLFDetectionModule() override;

  VUD_MODEL_KEY_ACCESSOR(BLFDetectionModule)
  static const std::string CLASS_NAME;
};

}  // namespace vud::modules
