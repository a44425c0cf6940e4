/*
 * Turns the proposals of the backbone stage into named detections. Construction loads the head
 * network and checks its outputs, so that a call can index scores and deltas by class without
 * further checks. A call brings the window to normalised coordinates, runs the network once per
 * proposal, suppresses overlaps within each class and only then converts the survivors to
 * window-relative boxes. All proposals share one interpreter, whose input and outputs are
 * overwritten by the next run, so each result is taken out as plain values first. The output is
 * stored as the last step, which keeps a failed call from leaving a partial list.
 */
#include "mask_rcnn/classifier_head.h"

#include <algorithm>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <opencv2/core/mat.hpp>

#include "mask_rcnn/backbone_and_rpn.h"
#include "mask_rcnn/processing_utils.h"

namespace vud::processing {

namespace {

using utils::elementCount;
using utils::shapeText;

constexpr const char* kHeadModel = "classifier head model";
// What a proposal becomes with ReplaceRoiWithWindow.
constexpr float kWindowScore = 0.99f;
// A window result is an ordinary foreground result from here on, so the class names must reach at
// least index 1 or the call throws.
constexpr int kWindowClass = 1;

const tflite::TfLiteTensor* headTensor(const utils::TFLiteProxy& proxy, const std::string& name) {
  return utils::requireTensor(proxy, name, kHeadModel);
}

// "[W x H from (X, Y)]", as the verbose lines write a box.
std::string boxText(const cv::Rect_<float>& box) {
  std::ostringstream text;
  text << "[" << box.width << " x " << box.height << " from (" << box.x << ", " << box.y << ")]";
  return text.str();
}

}  // namespace

ClassifierHeadTFLite::ClassifierHeadTFLite(const utils::BufferOrPath& model,
                                           const std::vector<std::string>& class_names,
                                           int HeadMaxDetections, float HeadNMSThreshold,
                                           float HeadMinScore, int ThreadsCount, bool unused,
                                           bool ReplaceRoiWithWindow, bool Verbose)
    : _classNames(class_names),
      HeadMaxDetections(HeadMaxDetections),
      HeadNMSThreshold(HeadNMSThreshold),
      HeadMinScore(HeadMinScore),
      ReplaceRoiWithWindow(ReplaceRoiWithWindow),
      Verbose(Verbose) {
  const utils::CustomOperators customs = {
      {"ResizeNearestNeighbor", ops::RegisterResizeNearestNeighbor()}};
  if (Verbose) std::clog << "Loading Classifier head" << std::endl;
  utils::loadTFLiteModel(model, _proxy.interpreter, _proxy.model, _proxy.resolver, customs,
                         ThreadsCount, unused, Verbose);
  // Structure and checks come at the end of construction, so a model with the wrong outputs fails
  // here and not in the middle of a call.
  _proxy._parseStructure();
  _validateClassifierStructure();
}

// The loops over scores and deltas rely on these checks and do not repeat them. A change to how
// the outputs are indexed has to be matched here.
void ClassifierHeadTFLite::_validateClassifierStructure() const {
  // A proposal is pooled into input 0, and the deltas of class k are read
  // at 4 · k of the box output.
  const tflite::TfLiteTensor* classes = headTensor(_proxy, HEAD_CLASS_TENSOR);
  const tflite::TfLiteTensor* boxes = headTensor(_proxy, HEAD_BOX_TENSOR);
  // The number of dimensions is tested first, since data[2] exists only when there are at least
  // three.
  if (classes->dims->size < 3 || classes->dims->data[2] < 1)
    throw std::runtime_error("Tensor " + std::string(HEAD_CLASS_TENSOR) + " of " + kHeadModel +
                             " is " + shapeText(classes) + ", not [1, 1, classes]");
  // Only a minimum is required: three classes need 12 values, and a larger tensor passes.
  if (elementCount(boxes) < 4 * static_cast<size_t>(classes->dims->data[2]))
    throw std::runtime_error("Tensor " + std::string(HEAD_BOX_TENSOR) + " of " + kHeadModel +
                             " is " + shapeText(boxes) + ", not 4 values for each of " +
                             std::to_string(classes->dims->data[2]) + " classes");
  if (_proxy.interpreter->inputs().empty())
    throw std::runtime_error(std::string("The ") + kHeadModel + " has no input");
}

// Reads dimension 2 without a check, relying on the validation done at construction.
int ClassifierHeadTFLite::classCount() const {
  return headTensor(_proxy, HEAD_CLASS_TENSOR)->dims->data[2];
}

// Works in normalised coordinates throughout. It leaves the interpreter changed, so it is not
// const and the proposals cannot be run side by side on one stage.
ClassifierHeadTFLite::ClassifierResult ClassifierHeadTFLite::_runClassifierHead(
    cv::Rect_<float> roi, const cv::Rect_<float>& window, const std::vector<FPNTensor>& pyramid,
    const std::shared_ptr<utils::TFLiteProxy>& backbone) {
  if (Verbose) std::clog << "Run classifier head for roi " << boxText(roi) << " ...";
  tflite::Interpreter& interpreter = *_proxy.interpreter;
  const tflite::TfLiteTensor* target = interpreter.tensor(interpreter.inputs()[0]);
  if (Verbose) std::clog << "roi align...";
  // Pools the region into the network's input tensor, so it has to come before Invoke, which would
  // otherwise classify the previous proposal again.
  ops::ROIAlign(roi, target, pyramid, backbone, Verbose);

  if (Verbose) std::clog << "starting prediction...";
  if (interpreter.Invoke() != tflite::kTfLiteOk)
    throw std::runtime_error("Failed to predict Classifier head");
  if (Verbose) std::clog << "finished...";

  if (Verbose) std::clog << "gathering detection...";
  const int classes = classCount();
  const float* scores = _proxy.fetchTensor(HEAD_CLASS_TENSOR, false);
  const float* deltas = _proxy.fetchTensor(HEAD_BOX_TENSOR, false);
  // The first of equal foreground scores wins; background only when it is
  // above all of them.
  int best = 0;
  // Starting at class 0 with score 0 means a class needs a score above 0 to win. Scores of -0.2,
  // -0.5 and -0.1 therefore give background with 0, not class 2 with -0.1.
  float best_score = 0.0f;
  for (int c = 1; c < classes; ++c)
    if (scores[c] > best_score) {
      best = c;
      best_score = scores[c];
    }
  // The comparison is strict, so a tie goes to the foreground: 0.5, 0.5, 0.4 gives class 1, while
  // 0.6, 0.5, 0.3 gives background.
  if (scores[0] > best_score) {
    best = 0;
    best_score = scores[0];
  }

  if (Verbose) std::clog << "applying deltas...";
  // Each class has its own four deltas, so class 2 uses values 8 to 11. Clipping to the window can
  // leave a box without area, which the suppression step drops later.
  ClassifierResult result{
      ops::applyDeltas(roi, deltas + 4 * best, ops::kDeltaStd[0], ops::kDeltaStd[1],
                       ops::kDeltaStd[2], ops::kDeltaStd[3], window),
      best_score, best};
  if (Verbose) std::clog << "finsihed." << std::endl;

  // Replaces whatever the network found, background included. Every proposal then yields the same
  // box, score and class, and suppression normally leaves one of them.
  if (ReplaceRoiWithWindow) {
    if (Verbose) std::clog << "Replacing classifier roi with image window roi... ";
    result = {window, kWindowScore, kWindowClass};
    if (Verbose) std::clog << "finished." << std::endl;
  }
  return result;
}

// Groups the results so that boxes of different classes cannot suppress each other, then applies
// the limit twice: within each class and over all classes together.
std::vector<ClassifierHeadTFLite::ClassifierResult> ClassifierHeadTFLite::_runPerClassNMS(
    const std::vector<ClassifierResult>& results) const {
  if (Verbose) std::clog << "Run per class NMS...group boxes by class...";
  std::map<int, std::vector<ClassifierResult>> by_class;
  for (const ClassifierResult& result : results) {
    // Background and boxes without area are left out before suppression, so they neither suppress
    // a real box nor use up a place in the limit.
    if (result.rect.width > 0 && result.rect.height > 0 && result.classId > 0) {
      by_class[result.classId].push_back(result);
    } else if (Verbose) {
      std::clog << "Skipping box " << boxText(result.rect) << " with cls " << result.classId
                << "and  score " << result.score << std::endl;
    }
  }
  if (Verbose) std::clog << "finished...NMS to get " << HeadMaxDetections << " boxes...";

  // Without a limit the number of results stands in. No more boxes than that can survive, so it
  // cuts nothing.
  const size_t limit =
      HeadMaxDetections > 0 ? static_cast<size_t>(HeadMaxDetections) : results.size();
  std::vector<ClassifierResult> kept;
  for (const auto& [class_id, members] : by_class) {
    std::vector<cv::Rect_<float>> boxes;
    std::vector<float> scores;
    for (const ClassifierResult& member : members) {
      boxes.push_back(member.rect);
      scores.push_back(member.score);
    }
    // The returned indices refer to boxes, which were filled in the order of members, so they
    // select the matching results. The limit holds per class here: with a limit of 10, three
    // classes may still keep 30 boxes.
    for (size_t k : ops::NMS(boxes, scores, limit, HeadNMSThreshold, HeadMinScore))
      kept.push_back(members[k]);
  }
  if (Verbose) std::clog << "Per class NMS finished with " << kept.size() << " boxes.";

  if (kept.size() > limit) {
    // Moves the best results to the front without sorting them, so callers must not expect the
    // list in score order. The size test above keeps the middle iterator inside the vector.
    std::nth_element(
        kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(limit), kept.end(),
        [](const ClassifierResult& a, const ClassifierResult& b) { return a.score > b.score; });
    kept.resize(limit);
    if (Verbose) std::clog << "After additional filtering left " << kept.size() << " boxes.";
  }
  return kept;
}

void ClassifierHeadTFLite::operator()(StageTree& tree) {
  // A copy, because it is normalised in place below while the tree keeps its window in pixels.
  cv::Rect_<float> window = tree.get<cv::Rect_<float>>("window");
  const cv::Mat input = tree.get<cv::Mat>("image@in");
  utils::normalize(window, input.rows, input.cols);

  std::vector<ClassifierResult> results;
  for (const cv::Rect_<float>& roi : tree.get<RegionProposals>("firstStageResults").rois) {
    // Fetched inside the loop, so a tree without proposals needs neither the pyramid nor the
    // backbone and still gets an empty result list.
    const auto pyramid = tree.get<std::vector<FPNTensor>>("fpnTensors");
    const auto backbone = tree.get<std::shared_ptr<utils::TFLiteProxy>>("firstStageTensors");
    results.push_back(_runClassifierHead(roi, window, pyramid, backbone));
  }

  const std::vector<ClassifierResult> filtered = _runPerClassNMS(results);
  if (Verbose) std::clog << "Total detections " << filtered.size() << std::endl;

  std::vector<Detection> detections;
  for (const ClassifierResult& result : filtered) {
    if (result.score < HeadMinScore || result.classId == 0) continue;
    // Names are indexed by class id, background included, so class 2 needs at least three names.
    // The check must come before the lookup below.
    if (static_cast<size_t>(result.classId) >= _classNames.size())
      throw std::runtime_error("Class " + std::to_string(result.classId) + " of the " + kHeadModel +
                               " has no name; " + std::to_string(_classNames.size()) +
                               " names are given");
    Detection detection;
    detection.class_id = result.classId;
    detection.class_name = _classNames[static_cast<size_t>(result.classId)];
    // Shifts and scales from input to window coordinates. With a window of (0, 0, 0.5, 1), the box
    // (0.25, 0.5, 0.25, 0.25) becomes (0.5, 0.5, 0.5, 0.25).
    detection.box = {(result.rect.x - window.x) / window.width,
                     (result.rect.y - window.y) / window.height, result.rect.width / window.width,
                     result.rect.height / window.height};
    detection.score = result.score;
    detections.push_back(std::move(detection));
  }
  tree.put("results", detections);
}

}  // namespace vud::processing
