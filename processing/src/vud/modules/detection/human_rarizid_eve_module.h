// HumanRarizidEveModule: the synchronous body-and-pose detector: people as
// "body" boxes with named key points, one picture per call. The network takes [batch, 3, H, W]
// floats and gives [batch, 5 + 3K, A] floats, 17 <= K <= 21: for each of the A candidate columns
// the box centre, size and score, then x, y and confidence of every key point, in network-input
// pixels.
//
// Decoding keeps the columns above the confidence threshold, suppresses
// overlapping boxes, drops detections whose key points coincide with a
// larger one's and boxes that hold four or more others, maps everything
// to fractions of the picture, adds hand points to 17-point models and
// re-estimates each box's bottom from its key points, so that a person
// whose legs are hidden still gets a whole-body box.
//
// Settings: "bgr_to_rgb" (bool, false), "confidence_threshold" (double,
// 0.5), "iou_threshold" (double, 0.5), "skip_normalization" (bool, false),
// and those of the server.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "vud/data/context.h"
#include "vud/inference/inference_session.h"
#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

// Key-point index to name: the 17 COCO body points, then hands and feet.
extern const std::map<int, std::string> DEFAULT_KPS_MAPPING;
// The table's name for `index`, "" when it has none.
std::string poseKeypointName(int index);

// The network input of one picture.
struct PoseInput {
  std::shared_ptr<unsigned char> tensor;  // C x H x W floats, released with free
  int left = 0;
  int top = 0;
  double scale = 1;  // network pixels per picture pixel
};

// Letterboxes the picture (centred, black margins) into the network's
// H x W, optionally swaps BGR to RGB and scales 8-bit values to 0..1 (kept
// 0..255 with `skipNormalization`; float pictures are taken as they are).
PoseInput preparePoseInput(const vud::data::context::v2::Context& image,
                           const vud::inference::Shape& inputShape, bool bgrToRgb,
                           bool skipNormalization);

// Throws std::runtime_error unless the input is [batch, 3, H, W].
void checkPoseInputShape(const vud::inference::Shape& shape);
// Throws std::runtime_error unless the output is [batch, 5 + 3K, A] with
// 17 <= K <= 21.
void checkPoseOutputShape(const vud::inference::Shape& shape);

// Steps from the rows (one per output value, A floats each) to the object
// entries. `offset` is (left, top, 1 / scale); `imageHeight` and
// `imageWidth` are the picture's. Returns an array, empty when nothing is
// found. Rows that are not 5 + 3K, 17 <= K <= 21, are refused.
vud::data::context::v2::Context decodePoseRows(const std::vector<std::vector<float>>& rows,
                                               double confidenceThreshold, double iouThreshold,
                                               const std::tuple<int, int, double>& offset,
                                               long imageHeight, long imageWidth);

// Adds "left_hand" and "right_hand" 35 % of the forearm beyond the wrists
// when the entry's key points have neither.
void addHandPoints(vud::data::context::v2::Context& entry);
// Re-estimates "bbox"[3] from the entry's key points.
void estimateBottom(vud::data::context::v2::Context& entry);

class HumanRarizidEveModule : public LegacyInferenceModule<HumanRarizidEveModule> {
 public:
  // Refuses a network whose input is not [batch, 3, H, W] floats.
  explicit HumanRarizidEveModule(const vud::data::context::v2::Context& config);

  VUD_MODEL_KEY_ACCESSOR(HumanRarizidEveModule)

  void preprocess(vud::data::context::v2::Context& work) override;
  // Nothing happens without an output buffer.
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;

  // The R rows of A floats of the first output's first item; refuses an
  // output outside the model contract before anything is read.
  std::vector<std::vector<float>> getOutputData(const std::shared_ptr<unsigned char>& output);
  // Writes "objects" from the rows and the letterbox of "objects@input"[0].
  void processOutputData(std::vector<std::vector<float>>& rows,
                         vud::data::context::v2::Context& work);

 private:
  bool bgrToRgb_;
  double confidenceThreshold_;
  double iouThreshold_;
  bool skipNormalization_;
};

}  // namespace vud::modules
