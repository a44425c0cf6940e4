// UldCNNDetectorInference: one ULD face network, run synchronously. A call
// letterboxes the tree's "image" into the network input, decodes the
// network's offsets against fixed prior boxes, merges overlapping
// candidates by blending and appends each face to "objects@data" as
// {"bbox": [x1, y1, x2, y2] as floats, fractions of the image (not clamped:
// a box reaching into the letterbox padding goes below 0 or above 1),
// "confidence": float}.
//
// Network contract: input [1, H, W, C] float, NHWC, (pixel - 127) / 128, in
// the image's own channel order, W one of 320, 640, 1280; output [1, N, 6]
// float per prior: first score, face score, dx, dy, dw, dh.
//
// Settings, besides the server's ("model_path", ...): "coarse_confidence_threshold"
// (number, default 0.3; a candidate needs a face score strictly above it)
// and "iou_threshold" (number, default 0.2). Key block "uld_cnn_detector".
// One detector serves one call at a time.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "vud/data/context.h"
#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/uld.h"

namespace cv {
class Mat;
}  // namespace cv

namespace vud::modules {

// Centre x, centre y, width, height as fractions of the network input.
using UldPrior = std::array<float, 4>;

// The priors of a W x H input, in map, row, column, size order. A width
// other than 320, 640 or 1280 throws std::out_of_range "map::at".
std::vector<UldPrior> uldPriors(int width, int height);

class UldCNNDetectorInference : public LegacyInferenceModule<UldCNNDetectorInference> {
 public:
  static constexpr float DEFAULT_COARSE_CONFIDENCE_THRESHOLD = 0.3f;

  // Where the image landed in the network input, in input pixels.
  struct Letterbox {
    float left = 0;
    float top = 0;
    float width = 0;
    float height = 0;
  };

  explicit UldCNNDetectorInference(const vud::data::context::v2::Context& config);
  ~UldCNNDetectorInference() override;

  VUD_MODEL_KEY_ACCESSOR(UldCNNDetectorInference)

  // Appends nothing for a picture too thin to reach the input's grid.
  void operator()(vud::data::context::v2::Context& data) override;
  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;

  // Pads `image` (resized, aspect kept) to width x height with black,
  // centred; records the letterbox. The result's pixels belong to the
  // detector and are reused by its next call; a picture of width x height
  // is left as it is.
  void resizeWithAspectRatio(cv::Mat& image, int width, int height);
  // Candidates of the output rows (6 floats per prior) whose face score is
  // above the coarse threshold, as corner fractions of the network input,
  // in prior order.
  void generateBBox(std::vector<vud::utils::uld::FaceInfo>& candidates, const float* output) const;

  const std::vector<UldPrior>& priors() const { return priors_; }
  const Letterbox& letterbox() const { return letterbox_; }
  int inputWidth() const { return width_; }
  int inputHeight() const { return height_; }

 private:
  void fillInfo();

  float coarseThreshold_;
  float iouThreshold_;
  int width_ = 0;
  int height_ = 0;
  int channels_ = 0;
  std::vector<UldPrior> priors_;
  Letterbox letterbox_;
  // Kept between calls: fresh pages for every frame cost more than the
  // conversions themselves.
  struct Buffers;
  std::unique_ptr<Buffers> buffers_;
};

}  // namespace vud::modules
