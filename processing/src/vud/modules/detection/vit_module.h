// VitModule: runs an image backbone once and leaves its grid of feature
// vectors under "feature_map" (a 3-D float cv::Mat [D, Hg, Wg], replaced on
// every call) for the open-vocabulary head (UadNoRpn).
//
// The picture under "image" is resized to the network's [1, C, H, W] input
// (bilinear), its channels 0 and 2 swapped when "convert_color" (bool) is
// true, and each channel normalised as (value - mean) / deviation with the
// means 123.675, 116.28, 103.53 and deviations 58.395, 57.12, 57.375 (8-bit
// values are not scaled to 0..1 first). The caller's picture is not changed.
//
// Settings go whole to the processing server. A network of more than three
// input channels is refused at construction. One caller at a time.
#pragma once

#include <memory>

#include <opencv2/core/mat.hpp>

#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class VitModule : public LegacyInferenceModule<VitModule> {
 public:
  explicit VitModule(const vud::data::context::v2::Context& config);
  ~VitModule() override;

  VUD_MODEL_KEY_ACCESSOR(VitModule)

  // Batch item 0 of the first output as a [D, Hg, Wg] matrix.
  cv::Mat getOutputData(const std::shared_ptr<unsigned char>& output);

 protected:
  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;
};

}  // namespace vud::modules
