/*
 * Runs the first-stage network on a molded image and turns its raw scores and deltas into region
 * proposals. The constructor loads the model, reads the pyramid levels from its outputs, and
 * derives from them the anchors that the call later decodes against. Each call fills the input
 * tensor, invokes the interpreter, and then selects, decodes and suppresses boxes. The pyramid
 * entries point into the interpreter's tensors, so the shared runner is handed on together with
 * them. Sizes are checked up front because the later steps read the tensors through bare float
 * pointers.
 */
#include "mask_rcnn/backbone_and_rpn.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <numeric>
#include <stdexcept>

#include <opencv2/core/mat.hpp>

#include "mask_rcnn/processing_utils.h"

namespace vud::processing {

namespace {

using utils::elementCount;
using utils::shapeText;

constexpr const char* kFirstStage = "first stage model";
// Decoded boxes are clipped to the input, kept just inside its edges.
const cv::Rect_<float> kClipWindow(0.00001f, 0.00001f, 0.99999f, 0.99999f);
// rand() scaled to 0 .. 1.
constexpr float kRandScale = 1.0f / 2147483648.0f;

const tflite::TfLiteTensor* firstStageTensor(const utils::TFLiteProxy& proxy,
                                             const std::string& name) {
  return utils::requireTensor(proxy, name, kFirstStage);
}

// Callers read dims 1 and 2 as height and width, so the rank has to be known before those indices
// are used.
void requireRank4(const tflite::TfLiteTensor* tensor) {
  if (tensor->dims->size != 4)
    throw std::runtime_error("Tensor " + std::string(tensor->name) + " of " + kFirstStage + " is " +
                             shapeText(tensor) + ", not [1, height, width, channels]");
}

}  // namespace

BackboneAndRPNTFLite::BackboneAndRPNTFLite(const utils::BufferOrPath& model,
                                           const std::vector<float>& scales,
                                           const std::vector<float>& ratios, int RPNAnchorStride,
                                           int RPNPreNMSMaxProposals, int RPNPostNMSMaxProposals,
                                           float RPNNMSThreshold, int ThreadsCount, bool unused,
                                           bool UseDummyRois, bool Verbose)
    : _proxy(std::make_shared<utils::TFLiteProxy>()),
      RPNPreNMSMaxProposals(RPNPreNMSMaxProposals),
      RPNPostNMSMaxProposals(RPNPostNMSMaxProposals),
      RPNNMSThreshold(RPNNMSThreshold),
      UseDummyRois(UseDummyRois),
      Verbose(Verbose) {
  const utils::CustomOperators customs = {
      {"ResizeNearestNeighbor", ops::RegisterResizeNearestNeighbor()}};
  if (Verbose) std::clog << "Loading first stage model" << std::endl;
  utils::loadTFLiteModel(model, _proxy->interpreter, _proxy->model, _proxy->resolver, customs,
                         ThreadsCount, unused, Verbose);
  _proxy->_parseStructure();
  // The order of these steps matters: the image tensor's rank is checked before its size is read,
  // and the pyramid must be parsed before the anchors, which are laid out over its levels.
  _validateFirstStageStructure();
  _parseFPNStructure(FPN_TENSOR_PREFIX);

  if (Verbose) std::clog << "Generating anchors...";
  _generateAnchors(scales, ratios, RPNAnchorStride);
  if (Verbose) std::clog << "finished" << std::endl;
  // The proposal step reads 2 scores and 4 deltas for every anchor.
  for (const auto& [name, per_anchor] :
       {std::pair<const char*, size_t>{RPN_SCORE_TENSOR, 2}, {RPN_DELTAS_TENSOR, 4}}) {
    const tflite::TfLiteTensor* tensor = firstStageTensor(*_proxy, name);
    // The proposal step indexes these outputs by anchor without any bounds check. For 1000 anchors
    // they must hold exactly 2000 scores and 4000 deltas; a mismatch usually means scales, ratios
    // or stride that are not the model's.
    if (elementCount(tensor) != per_anchor * _anchors.size())
      throw std::runtime_error("Tensor " + std::string(name) + " of " + kFirstStage + " is " +
                               shapeText(tensor) + ", not " + std::to_string(per_anchor) +
                               " values for each of " + std::to_string(_anchors.size()) +
                               " anchors");
  }

  if (UseDummyRois && RPNPostNMSMaxProposals < 1)
    throw std::runtime_error("Can't use dummy rois when RPNPostNMSMaxProposals <= 0");
}

void BackboneAndRPNTFLite::_validateFirstStageStructure() const {
  requireRank4(firstStageTensor(*_proxy, IMAGE_TENSOR));
  firstStageTensor(*_proxy, RPN_SCORE_TENSOR);
  firstStageTensor(*_proxy, RPN_DELTAS_TENSOR);
}

void BackboneAndRPNTFLite::_parseFPNStructure(const std::string& prefix) {
  _pyramid.clear();
  const tflite::Interpreter& interpreter = *_proxy->interpreter;
  for (int index : interpreter.outputs()) {
    const tflite::TfLiteTensor* tensor = interpreter.tensor(index);
    if (tensor == nullptr || tensor->name == nullptr ||
        std::string(tensor->name).find(prefix) == std::string::npos)
      continue;
    requireRank4(tensor);
    _pyramid.push_back({index, tensor, tensor->dims->data[2], tensor->dims->data[1]});
  }
  if (_pyramid.empty()) throw std::runtime_error("Missing tensor " + prefix + " in " + kFirstStage);
  // Largest level first, since the scales are matched to levels by position. The area is computed
  // in 64 bits so that large sides cannot overflow an int. A 64 x 64 level (4096) comes before a
  // 32 x 32 one (1024).
  std::sort(_pyramid.begin(), _pyramid.end(), [](const FPNTensor& a, const FPNTensor& b) {
    return static_cast<int64_t>(a.width) * a.height > static_cast<int64_t>(b.width) * b.height;
  });
}

cv::Size BackboneAndRPNTFLite::_inputSize() const {
  const tflite::TfLiteTensor* image = firstStageTensor(*_proxy, IMAGE_TENSOR);
  return {image->dims->data[2], image->dims->data[1]};
}

void BackboneAndRPNTFLite::_generateAnchors(const std::vector<float>& scales,
                                            const std::vector<float>& ratios, int anchor_stride) {
  const cv::Size input = _inputSize();
  std::vector<cv::Size> levels;
  for (const FPNTensor& level : _pyramid) levels.emplace_back(level.width, level.height);
  _anchors = utils::generatePyramidAnchors(levels, input, scales, ratios, anchor_stride);
  // Anchors become fractions of the input, the same units as the clip window. The height is passed
  // before the width here, the reverse of cv::Size.
  utils::normalize(_anchors, input.height, input.width);
}

std::vector<cv::Rect_<float>> BackboneAndRPNTFLite::_runRPNPostrprocessing(
    const float* scores, const float* deltas) const {
  // A NaN score ranks last, so that the selection's order stays strict.
  const auto objectScore = [scores](size_t anchor) {
    // Scores lie in pairs of background and object, so anchor 3 has its object score at index 7.
    const float score = scores[2 * anchor + 1];
    return std::isnan(score) ? -std::numeric_limits<float>::infinity() : score;
  };
  // Holds anchor indices, not boxes. From here on, position k in `boxes` and `kept_scores` belongs
  // to anchor kept[k], so the three must stay in step.
  std::vector<size_t> kept(_anchors.size());
  std::iota(kept.begin(), kept.end(), size_t{0});
  if (RPNPreNMSMaxProposals > 0) {
    const auto limit = static_cast<size_t>(RPNPreNMSMaxProposals);
    if (Verbose)
      std::clog << "Filtering ROIs by score to obtain " << RPNPreNMSMaxProposals
                << " hypothesis...";
    if (limit < kept.size()) {
      // Only splits off the best `limit` anchors, which is cheaper than a full sort and leaves
      // them in no particular order. With a limit of 2 and scores 0.1, 0.9, 0.5, anchors 1 and 2
      // remain, either one first.
      std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(limit), kept.end(),
                       [&](size_t a, size_t b) { return objectScore(a) > objectScore(b); });
      kept.resize(limit);
    }
    if (Verbose) std::clog << "finished with " << kept.size() << std::endl;
  }

  if (Verbose) std::clog << "Applying deltas to anchors...";
  const std::vector<cv::Rect_<float>> boxes =
      ops::applyDeltas(_anchors, kept, deltas, ops::kDeltaStd[0], ops::kDeltaStd[1],
                       ops::kDeltaStd[2], ops::kDeltaStd[3], kClipWindow);
  if (Verbose) std::clog << "finished" << std::endl;

  if (Verbose) std::clog << "Gathering scores for top anchors...";
  std::vector<float> kept_scores;
  kept_scores.reserve(kept.size());
  for (size_t anchor : kept) kept_scores.push_back(scores[2 * anchor + 1]);
  if (Verbose) std::clog << "finished" << std::endl;

  if (Verbose) std::clog << "RPN NMS to get " << RPNPostNMSMaxProposals << "...";
  // A count of 0 or less means no limit, expressed as the number of boxes, which suppression
  // cannot exceed.
  const size_t limit =
      RPNPostNMSMaxProposals > 0 ? static_cast<size_t>(RPNPostNMSMaxProposals) : boxes.size();
  const std::vector<size_t> survivors = ops::NMS(boxes, kept_scores, limit, RPNNMSThreshold, 0.0f);

  if (Verbose) std::clog << "drop zero area boxes...";
  // Clipping can flatten a box that lies outside the input to no width or height. Such boxes are
  // dropped after suppression, so fewer proposals than the limit may come out, or none.
  std::vector<cv::Rect_<float>> proposals;
  for (size_t k : survivors)
    if (boxes[k].width > 0 && boxes[k].height > 0) proposals.push_back(boxes[k]);
  if (Verbose) std::clog << "finished with " << proposals.size() << std::endl;
  return proposals;
}

void BackboneAndRPNTFLite::operator()(StageTree& tree) {
  const cv::Mat input = tree.get<cv::Mat>("image@in");
  // fillTensor copies as many floats as the tensor holds.
  const tflite::TfLiteTensor* image = firstStageTensor(*_proxy, IMAGE_TENSOR);
  // The data is passed on as one float pointer, so it must be continuous and match in total count:
  // a 320 x 320 tensor with 3 channels needs 307200 floats. Only the count is compared, not the
  // single dimensions.
  if (input.depth() != CV_32F || !input.isContinuous() ||
      input.total() * static_cast<size_t>(input.channels()) != elementCount(image))
    throw std::runtime_error("image@in of " + std::to_string(input.rows) + " x " +
                             std::to_string(input.cols) + " x " + std::to_string(input.channels()) +
                             " (type " + std::to_string(input.type()) + ") does not fit tensor " +
                             IMAGE_TENSOR + " " + shapeText(image) + " of " + kFirstStage);

  if (Verbose) std::clog << "Filling backbone input tensors...";
  _proxy->fillTensor(IMAGE_TENSOR, input.ptr<float>());
  if (Verbose) std::clog << "finished" << std::endl << "Starting first stage prediction...";
  if (_proxy->interpreter->Invoke() != tflite::kTfLiteOk)
    throw std::runtime_error("Failed to predict first stage");
  if (Verbose) std::clog << "finished" << std::endl;

  RegionProposals proposals;
  // Valid only after a successful Invoke; the proposals are copied out as boxes, so they do not
  // depend on the tensors afterwards.
  proposals.rois = _runRPNPostrprocessing(_proxy->fetchTensor(RPN_SCORE_TENSOR, false),
                                          _proxy->fetchTensor(RPN_DELTAS_TENSOR, false));

  // The real proposals are computed first and then discarded, so the network and the
  // post-processing still run in full.
  if (UseDummyRois) {
    if (Verbose)
      std::clog << "Generating dummy random ROIS in place of the predicted. "
                << RPNPostNMSMaxProposals << " in total. " << std::endl;
    proposals.rois.clear();
    for (int i = 0; i < RPNPostNMSMaxProposals; ++i) {
      const float a = static_cast<float>(std::rand()) * kRandScale;
      const float b = static_cast<float>(std::rand()) * kRandScale;
      // cv::Rect_ takes a width and height, so each region reaches from (a, b) to the corner (1,
      // 1). With a = 0.25 and b = 0.5 it is 0.75 wide and 0.5 high.
      proposals.rois.emplace_back(a, b, 1.0f - a, 1.0f - b);
    }
    if (Verbose) std::clog << "Finished with " << proposals.rois.size() << std::endl;
  }

  tree.put("firstStageResults", proposals);
  tree.put("fpnTensors", _pyramid);
  // Holding the shared runner in the tree keeps alive the interpreter that owns the tensors behind
  // the pyramid's raw pointers.
  tree.put("firstStageTensors", _proxy);
}

}  // namespace vud::processing
