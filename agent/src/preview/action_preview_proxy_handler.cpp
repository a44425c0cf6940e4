/*
 * Turns the recognised actions of a task into a drawing function that writes each action's text at
 * its box on a preview image. onTask takes the processes and the crop normaliser from the task and
 * passes the resulting function to preview_proxy::sendDrawing. The reading and checking of each
 * process happens only when that function is run on an image. The function owns what it needs and
 * so does not depend on the task any more.
 */
#include "preview/action_preview_proxy_handler.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "preview/preview_proxy.h"
#include "queue/queue_base_types.h"

namespace action_preview {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
using Helper = GenericHandlerConstructor::AccessHelper;

namespace {

const cv::Scalar kTextColor(0, 0, 255, 0);

// NaN is tested first because std::clamp would not replace it. So -0.2 gives 0, 1.3 gives 1 and
// NaN gives 0.
double unitClamped(double value) { return std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0); }

struct Label {
  std::string text;
  cv::Rect_<float> box;
};

// The process's text and box (fractions); false when it is not to be drawn.
// The reads throw for a process that cannot be read.
bool readLabel(const Context& process, Label& label) {
  if (process.get_as<bool>("processing_only", false)) return false;
  const Context& action = process.at("action");
  // Only text: the converting read would write a bool as "true".
  if (!action.is<std::string>()) return false;
  label.text = action.get<std::string>();
  if (label.text.empty()) return false;
  // Without a "bbox" the box stays at zero, and the text is placed relative to where the
  // normaliser maps the origin.
  label.box = cv::Rect_<float>();
  if (const Context* bbox = process.findMember("bbox")) {
    double b[4];
    for (long i = 0; i < 4; ++i) b[i] = unitClamped((*bbox)[i].get_as<double>());
    // The two corners may come in either order: {0.6, 0.2, 0.1, 0.9} gives x 0.1, y 0.2, width 0.5
    // and height 0.7, so the size is never negative.
    const double x = std::min(b[0], b[2]);
    const double y = std::min(b[1], b[3]);
    label.box = cv::Rect_<float>(static_cast<float>(x), static_cast<float>(y),
                                 static_cast<float>(std::max(b[0], b[2]) - x),
                                 static_cast<float>(std::max(b[1], b[3]) - y));
  }
  return true;
}

void drawProcess(cv::Mat& image, const Context& process, const CroppNormalizer& normalizer) {
  Label label;
  try {
    if (!readLabel(process, label)) return;
  } catch (const std::exception&) {
    // Skips only this process; the loop in makeActionsDrawing goes on with the next one.
    return;
  }
  const cv::Rect box = normalizer.normalizeRect(label.box);
  // With the last argument false, putText takes the point as the bottom-left corner of the text,
  // so the vertical offset leads from the box's top edge to the baseline.
  cv::putText(image, label.text, cv::Point(box.x + kTextLeft, box.y + kTextBaseline), kFontFace,
              kFontScale, kTextColor, kTextThickness, cv::LINE_AA, false);
}

void onSettings(const Context& settings, std::shared_ptr<Queue>& /*queue*/, Helper& helper,
                GenericHandlerConstructor::ProcessingBlockConstructor& /*factory*/) {
  preview_proxy::keepProxyId(settings, helper.getNodeContext());
}

void onTask(Queue::Task& task, Helper& helper) {
  // Stays empty when the task has no "har_data" or no "processes"; a drawing is still sent then,
  // one that draws nothing.
  Context processes({});
  if (const Context* har = task.findMember("har_data")) {
    if (const Context* found = har->findMember("processes")) processes = *found;
  }
  const CroppNormalizer normalizer = preview_proxy::cropNormalizerOf(task);
  preview_proxy::sendDrawing(task, makeActionsDrawing(std::move(processes), normalizer), helper);
}

}  // namespace

PreviewDrawingFunction makeActionsDrawing(Context processes, const CroppNormalizer& normalizer) {
  // Captures by value, because `normalizer` refers to a local of onTask that is gone once onTask
  // returns.
  return [processes = std::move(processes), normalizer](cv::Mat& image, const PreviewFont&) {
    for (const Context& process : processes) drawProcess(image, process, normalizer);
  };
}

}  // namespace action_preview

// Describes the node kind: one input gate, "tracks_in", for frames and action scores. The waiting
// bound must name that same gate.
GenericHandlerConstructor getActionPreviewProxyHandlerConstructor() {
  namespace a = action_preview;
  GenericHandlerConstructor node("ActionPreviewProxy");
  node.addSettingsFetchHandler(a::onSettings)
      .addInputHandler("tracks_in", a::content::FRAME | a::content::ACTIONSCORE, a::onTask, {})
      .setWaitingBound("tracks_in", preview_proxy::kWaitingTracks);
  return node;
}
