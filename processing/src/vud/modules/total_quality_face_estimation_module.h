// TotalQualityFaceEstimationModule: one image-quality score per face,
// written as "quality"/"total_score" (double; other "quality" members stay).
//
// Each object of "objects" is cut by its landmarks when it holds
// "keypoints" (aligned to the five-point reference layout of a square of
// side max(H, W), its top-left W x H part), else by its "bbox" (doubles,
// fractions); without "objects" the whole frame is used. The crop is
// resized to the network's W x H and handed over in raw pixel values
// (0..255 for 8-bit frames), planes in the frame's channel order.
// Network: [1, C, H, W] float, C at most 3 -> [1, K >= 1]; the first value
// is the score. An object needs "class", so a frame without "objects" runs
// once and then fails (0x833a1c60).
//
// Settings: those of the processing server ("model_path", "backend", ...);
// key block "total_quality_face_estimation". One call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vud/data/context.h"
#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace cv {
class Mat;
}  // namespace cv

namespace vud::modules {

class TotalQualityFaceEstimationModule
    : public LegacyInferenceModule<TotalQualityFaceEstimationModule> {
 public:
  // Throws std::runtime_error for a network of more planes than a face crop
  // has (three).
  explicit TotalQualityFaceEstimationModule(const vud::data::context::v2::Context& config);

  void operator()(vud::data::context::v2::Context& ctx) override;
  void preprocess(vud::data::context::v2::Context& ctx) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& ctx) override;
  // The first output's values; std::runtime_error when it has none.
  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output) const;

  VUD_MODEL_KEY_ACCESSOR(TotalQualityFaceEstimationModule)
};

// Packs `image` (converted in place) as `channels` planes of raw values and
// stores the first `bytes` bytes as ctx."objects@input"[0]."input_ptr".
void imageToInput(cv::Mat& image, vud::data::context::v2::Context& ctx, std::uint64_t bytes,
                  int channels);

}  // namespace vud::modules
