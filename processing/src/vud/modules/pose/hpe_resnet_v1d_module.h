// HpeResnetV1DModule: the top-down body-pose estimator. Every object box of
// a frame is cut out by an affine warp into a 192 x 256 network input
// (padded by 1.25 to the input's aspect ratio); the network gives 17 heat
// maps of 64 x 48 cells per box, all boxes in one batch; each map's maximum,
// refined by a quarter cell towards its larger neighbour, is mapped back
// into the frame.
//
// Settings: "label_map" (required: the key-point label file, see
// read_label_map), "raw_output" (bool, false: write no "keypoints"), and
// those of the server ("model_path", "model_version", back end, ...). The
// network must take [N, 3, 256, 192] floats and give [N, 17, 64, 48].
//
// A call reads "image" (8-bit or float, 1, 3 or 4 channels, BGR) and
// "objects" (each with "bbox", fractions of the frame, and "id", a signed
// 64-bit integer) and writes per object "keypoints" {name: {"proj",
// "confidence"}}, and with "return_heatmaps" true also "heatmaps_offset",
// "mmpose_transform" and "keypoint_heatmaps" ([64, 48, 17] floats). Results
// go to the objects by their position in the batch, so objects that share an
// id (or carry none yet) each get their own. No objects: nothing runs.
//
// One call at a time (the caller's thread); no locks.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "vud/data/context.h"
#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class HpeResnetV1DModule : public LegacyInferenceModule<HpeResnetV1DModule> {
 public:
  static constexpr int kKeypoints = 17;
  static constexpr int kInputWidth = 192;
  static constexpr int kInputHeight = 256;
  static constexpr int kMapWidth = 48;
  static constexpr int kMapHeight = 64;

  // Loads the model and the label map; refuses a network of another input.
  // A call refuses an output of another shape before reading it.
  explicit HpeResnetV1DModule(const vud::data::context::v2::Context& config);

  VUD_MODEL_KEY_ACCESSOR(HpeResnetV1DModule)

  void operator()(vud::data::context::v2::Context& data) override;

  // Builds "objects@input"[0]: "input_ptr", "batch_size", and per object in
  // batch order its "id" and its box transform "result_offset" [center_x,
  // center_y, scale_x, scale_y] (frame pixels; scale in units of 200 pixels,
  // padding included).
  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;

  // The 17 {x, y, confidence} (frame pixels) of each batch item of
  // `record` (the work record), in batch order. With `returnHeatmaps` each
  // item's 17 maps are appended to `heatmaps` as views of `output`.
  std::vector<std::vector<std::vector<float>>> getOutputData(
      const std::shared_ptr<unsigned char>& output, const vud::data::context::v2::Context& record,
      bool returnHeatmaps, std::vector<cv::Mat>& heatmaps) const;

  const std::map<int, std::string>& labelMap() const { return labels_; }

 private:
  bool rawOutput_ = false;
  std::map<int, std::string> labels_;
};

}  // namespace vud::modules
