#include "preview/bbox_preview_proxy_handler.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "preview/preview_proxy.h"
#include "queue/queue_base_types.h"

namespace bbox_preview_proxy {

using vud::data::context::v2::Context;
using Helper = GenericHandlerConstructor::AccessHelper;

constexpr std::uint64_t kUntracked = std::numeric_limits<std::int64_t>::max();
const cv::Scalar kUntrackedColor(0, 0, 255, 0);
const cv::Scalar kUntrackedInRegionColor(255, 0, 127, 0);
const cv::Scalar kInRegionColor(255, 255, 127, 0);
const cv::Scalar kLabelColor(255, 255, 255, 0);
// The fallback of the font thickness before any settings were fetched.
constexpr float kUnsetFontThickness = 2.0f;

// One object as it is drawn; read from the task's tree when drawing.
struct Box {
  std::uint64_t track = 0;
  std::string label;  // tracked objects only
  cv::Rect_<float> relative;
  bool inRegion = false;
};

// The object as a Box; false when it is not drawn: marked processing only,
// or malformed (no "id", an "id" or "processing_only" that is neither a
// number nor a bool, a "bbox" that is not four numbers).
bool readBox(const Context& object, Box& box) {
  try {
    if (const Context* only = object.findMember("processing_only")) {
      if (only->get_as<bool>()) return false;
    }
    const Context* id = object.findMember("id");
    if (id == nullptr) return false;
    box.track =
        id->is<bool>() ? static_cast<std::uint64_t>(id->get<bool>()) : id->get_as<std::uint64_t>();
    if (box.track != kUntracked) {
      // A class that is no text is drawn as a missing one.
      const Context* cls = object.findMember("class");
      box.label = cls != nullptr && cls->is<std::string>() ? cls->as<std::string>() : "obj";
      box.label += ": " + std::to_string(box.track);
    }
    box.relative = cv::Rect_<float>();
    if (const Context* bbox = object.findMember("bbox")) {
      float v[4];
      for (long i = 0; i < 4; ++i)
        v[i] = std::clamp(static_cast<float>(bbox->at(i).get_as<double>()), 0.0f, 1.0f);
      box.relative = cv::Rect_<float>(std::min(v[0], v[2]), std::min(v[1], v[3]),
                                      std::max(v[0], v[2]) - std::min(v[0], v[2]),
                                      std::max(v[1], v[3]) - std::min(v[1], v[3]));
    }
    const Context* presence = object.findMember("presence");
    box.inRegion = presence != nullptr && !presence->empty();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

cv::Scalar colorOf(const Box& box, const cv::Scalar& objectColor) {
  if (box.track == kUntracked) return box.inRegion ? kUntrackedInRegionColor : kUntrackedColor;
  return box.inRegion ? kInRegionColor : objectColor;
}

void drawBox(cv::Mat& image, const Box& box, const CroppNormalizer& normalizer,
             const BboxDrawingSettings& settings) {
  const cv::Rect r = normalizer.normalizeRect(box.relative);
  const cv::Scalar color = colorOf(box, settings.objectColor);
  const int t = settings.lineThickness;
  cv::rectangle(image, cv::Point(r.x, r.y), cv::Point(r.x + r.width, r.y + r.height), color, t,
                cv::LINE_AA);
  if (box.track == kUntracked) return;
  const int fontThickness = static_cast<int>(settings.fontThickness);
  int baseline = 0;
  const cv::Size text = cv::getTextSize(box.label, cv::FONT_HERSHEY_SIMPLEX, settings.fontSize,
                                        fontThickness, &baseline);
  // The tab sits on the box, at least as wide as the box.
  const int right = static_cast<int>(static_cast<float>(r.x - 1 + t) +
                                     static_cast<float>(std::max(r.width, text.width)));
  cv::rectangle(image, cv::Point(r.x - t + 1, r.y - text.height - baseline - 4),
                cv::Point(right, r.y), color, cv::FILLED, cv::LINE_8);
  cv::putText(image, box.label, cv::Point(r.x + t, r.y - t - 2), cv::FONT_HERSHEY_SIMPLEX,
              settings.fontSize, kLabelColor, fontThickness, cv::LINE_AA);
}

void fetchSettings(const Context& slice, Helper& helper) {
  BboxDrawingSettings s;
  s.lineThickness = slice.get_as("line_thickness", 1);
  s.fontThickness = slice.get_as("font_thickness", 1.0f);
  s.fontSize = slice.get_as("font_size", 1.0f);
  const Context* color = slice.findMember("object_color");
  if (color != nullptr && color->isArray()) {
    // Fewer than three elements throw std::out_of_range, a non-number the
    // conversion error.
    for (long i = 0; i < 3; ++i) s.objectColor[i] = color->at(i).get_as<double>();
  }
  const std::string id = slice.at("id").as<std::string>();
  // Nothing is stored unless all of the slice was read.
  Context& state = helper.getNodeContext();
  state["line_thickness"] = s.lineThickness;
  state["font_thickness"] = s.fontThickness;
  state["font_size"] = s.fontSize;
  state["object_color"] = s.objectColor;
  state["id"] = id;
}

void onTracks(Queue::Task& task, Helper& helper) {
  const Context* found = task.findMember("objects");
  Context objects = found != nullptr ? *found : Context({});
  const CroppNormalizer normalizer = preview_proxy::cropNormalizerOf(task);
  const Context& state = helper.getNodeContext();
  BboxDrawingSettings s;
  s.lineThickness = state.get("line_thickness", 1);
  s.fontThickness = state.get("font_thickness", kUnsetFontThickness);
  s.fontSize = state.get("font_size", 1.0f);
  s.objectColor = state.get("object_color", cv::Scalar(0, 255, 0, 0));
  preview_proxy::sendDrawing(task, makeBboxDrawing(std::move(objects), normalizer, s), helper);
}

}  // namespace bbox_preview_proxy

PreviewDrawingFunction makeBboxDrawing(vud::data::context::v2::Context objects,
                                       const CroppNormalizer& normalizer,
                                       const BboxDrawingSettings& settings) {
  namespace d = bbox_preview_proxy;
  return [objects = std::move(objects), normalizer, settings](cv::Mat& image, const PreviewFont&) {
    d::Box box;
    for (const d::Context& object : objects) {
      if (!d::readBox(object, box)) continue;
      try {
        d::drawBox(image, box, normalizer, settings);
      } catch (const std::exception&) {
        // Settings OpenCV refuses (a thickness out of its range): the
        // drawing thread goes on without this box.
      }
    }
  };
}

GenericHandlerConstructor getBboxPreviewProxyHandlerConstructor() {
  namespace d = bbox_preview_proxy;
  namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
  GenericHandlerConstructor node("BboxPreviewProxy");
  node.addSettingsFetchHandler([](const d::Context& settings, std::shared_ptr<Queue>&,
                                  d::Helper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor&) {
        d::fetchSettings(settings, helper);
      })
      .addInputHandler("tracks_in", content::FRAME | content::TRACKING, d::onTracks,
                       GenericHandlerConstructor::TaskFilter{})
      .setWaitingBound("tracks_in", preview_proxy::kWaitingTracks);
  return node;
}
