/*
 * Turns the stay and crossing sub-records of a tracked record into region events, and works out
 * the picture and boxes those events carry. Control runs in a fixed order: find what is due, read
 * the task, build the events, set the reported flags. Since the flags come last, a throw in an
 * earlier step leaves the sub-records as they were. The flags live in the sub-records, so they
 * carry over from one call to the next and keep an event from being raised twice.
 */
#include "handlers/region_events.h"

#include <stdexcept>
#include <utility>

#include "crop_helpers.h"
#include "processes/crop_base.h"
#include "processes/events.h"
#include "processes/human_process.h"
#include "processes/process_base.h"
#include "processes/region_processes.h"
#include "processes/tracked_processes.h"

namespace process_handlers {

namespace processes = vud::data::processes;
namespace events = vud::data::events;

namespace {

// The smallest picture an event carries; a smaller box is cut larger around
// its centre.
constexpr int kMinCropSide = 16;

// One event found due, before anything is marked.
struct DueEvent {
  // One of the two pointers is set. Later code tests `stay` and, when it is null, dereferences
  // `crossing` without a further test.
  std::shared_ptr<processes::PresenceProcess> stay;  // or
  std::shared_ptr<processes::__TriggerCrossingProcess> crossing;
  std::string direction;
};

// A null set lists nothing, so an owner without hide control regions needs no special case.
bool listed(const std::set<std::string>* regions, const std::string& id) {
  return regions != nullptr && regions->count(id) != 0;
}

}  // namespace

// Only the throw of at() matters here: with neither picture key in the task it raises the error
// for "image" before the reader runs.
cv::Mat getOriginalCtxImage(Context& task) {
  // The landed reader would add an empty "image" to the task first.
  if (!task.contains("full_frame_image")) static_cast<void>(task.at("image"));
  return vud::data::events::__getOriginalImage(task);
}

// Moves the box and keeps its size: (64, 32, 32, 64) with a module rectangle at (8, 4) becomes
// (72, 36, 32, 64).
cv::Rect_<int> correctBboxOffset(const cv::Rect_<int>& box, const Context& task) {
  const Context* cut = task.findMember("module_cropped_rect");
  if (cut == nullptr) return box;
  const auto& offset = cut->as<cv::Rect_<int>>();
  return cv::Rect_<int>(box.x + offset.x, box.y + offset.y, box.width, box.height);
}

// Only the crop's width and height count, not its position. Box (64, 32, 32, 64), module offset
// (8, 4) and a 256 x 128 crop give the corners 72/256, 36/128, 104/256, 100/128, or in size form
// 72/256, 36/128, 32/256, 64/128.
Context normalizeBoundingBoxes(const cv::Rect_<int>& box, const Context& task, bool sizeForm) {
  const auto& crop = task.at("camera_frame_data").at("crop_rect").as<cv::Rect_<int>>();
  int offsetX = 0;
  int offsetY = 0;
  if (const Context* cut = task.findMember("module_cropped_rect")) {
    const auto& module = cut->as<cv::Rect_<int>>();
    offsetX = module.x;
    offsetY = module.y;
  }
  Context normalised;
  // A crop without area has no fractions: no box rather than non-finite
  // numbers in the documents.
  if (crop.width <= 0 || crop.height <= 0) return normalised;
  // Held as doubles so that the divisions below keep their fractions.
  const double width = crop.width;
  const double height = crop.height;
  normalised.reserve(4);
  normalised.push_back(static_cast<double>(offsetX + box.x) / width);
  normalised.push_back(static_cast<double>(offsetY + box.y) / height);
  if (sizeForm) {
    normalised.push_back(static_cast<double>(box.width) / width);
    normalised.push_back(static_cast<double>(box.height) / height);
  } else {
    normalised.push_back(static_cast<double>(offsetX + box.x + box.width) / width);
    normalised.push_back(static_cast<double>(offsetY + box.y + box.height) / height);
  }
  return normalised;
}

std::vector<std::shared_ptr<events::BaseEvent>> inferRegionEvents(
    const std::shared_ptr<processes::ProcessBase>& process, const RegionEventOwner& owner,
    Context& task, uint64_t timestamp) {
  // Side casts from the one record to its three parts. A null `process` gives null casts and so
  // ends in the same throw.
  auto* boxes = dynamic_cast<processes::CropBase*>(process.get());
  auto* object = dynamic_cast<processes::ObjectBase*>(process.get());
  auto* regions = dynamic_cast<processes::SubprocessPresenceBase*>(process.get());
  if (boxes == nullptr || object == nullptr || regions == nullptr) {
    throw std::runtime_error("Error getting important subfields of process");
  }

  // --- Which stays and crossings are due --------------------------------------
  std::vector<DueEvent> due;
  // A stay whose end equals the record's end was still current at the last update. Record end 1200
  // with stay end 1100 means the region was left.
  const uint64_t processEnd = process->timeEnd.access();
  for (const auto& [key, stay] : regions->presences) {
    if (!stay) continue;
    const uint64_t begin = stay->timeBegin.access();
    const uint64_t end = stay->timeEnd.access();
    // The branches exclude each other, so a stay gets at most one event per call, and its "out"
    // can only follow an "in" marked by an earlier call.
    if (stay->inReported && !stay->outReported) {
      if (end != processEnd || process->finalized) due.push_back({stay, nullptr, "out"});
    } else if (!stay->finalized && !stay->inReported &&
               (timeBetween(begin, end) > owner.confidentInTimeout ||
                listed(owner.hideControlRegionIds, stay->id))) {
      // The comparison is strict: with a timeout of 2000, a stay from 1000 to 3000 raises nothing
      // and one to 3100 does. A stay finalized before its "in" raises neither event.
      due.push_back({stay, nullptr, "in"});
    }
  }
  for (const auto& [key, crossing] : regions->crossings) {
    if (crossing && !crossing->reported) due.push_back({nullptr, crossing, crossing->direction});
  }
  // Returns before the task is read, so a frame without picture or crop rectangle throws only when
  // an event is due.
  if (due.empty()) return {};

  // --- The picture and boxes, the same for every event of this call ----------
  // Taken before anything is marked: a task that cannot give them fails the
  // call and leaves every event due for the next one.
  const cv::Rect_<int> latest =
      boxes->rectHistory.empty() ? cv::Rect_<int>() : boxes->rectHistory.rbegin()->second;
  const cv::Mat original = getOriginalCtxImage(task);
  // Used for cutting the picture only. The fractions below start from `latest`, because
  // normalizeBoundingBoxes adds the module offset itself and would otherwise count it twice.
  const cv::Rect_<int> corrected = correctBboxOffset(latest, task);
  cv::Mat crop;
  if (!original.empty()) {
    cv::Rect cut;
    // A box outside the picture leaves the crop empty; the event still goes.
    cropWithMinSizeKeepCenter(original, cv::Rect_<float>(corrected), kMinCropSide, kMinCropSide,
                              crop, cut, cv::Scalar::all(0), true);
  }
  const Context cornerBox = normalizeBoundingBoxes(latest, task, false);
  cv::Rect_<int> sizeSource = latest;
  if (owner.person) {
    // A skeleton's size is that of the body it belongs to.
    if (auto* joint = dynamic_cast<processes::JointProcess*>(process.get())) {
      if (!joint->parentRectHistory.empty()) sizeSource = joint->parentRectHistory.rbegin()->second;
    }
  }
  const Context sizeBox = normalizeBoundingBoxes(sizeSource, task, true);

  // --- The events -------------------------------------------------------------
  std::vector<std::shared_ptr<events::BaseEvent>> made;
  made.reserve(due.size());
  for (const DueEvent& event : due) {
    // The cast gives both branches one reference type, so the sub-record is referred to and not
    // copied.
    processes::ObjectBase& region =
        event.stay ? static_cast<processes::ObjectBase&>(*event.stay) : *event.crossing;
    const std::string& name = event.stay ? event.stay->name : event.crossing->name;
    Context data;
    data["direction"] = event.direction;
    data["polygon"] = event.stay ? event.stay->polygon : event.crossing->polygon;
    data["uuid"] = region.id;
    data["name"] = name;
    data["object"]["class"] = object->className;
    data["object"]["id"] = object->id;
    std::vector<events::ExplicitProcessLink> parents;
    if (owner.person) parents.push_back({owner.person->process_uuid, "human"});
    parents.push_back({process->process_uuid, object->className});
    std::shared_ptr<events::BaseEvent> record;
    if (event.stay) {
      record = std::make_shared<events::RoiCrossingEvent>(
          std::move(data), crop, original, cornerBox, sizeBox, timestamp, owner.streamUuid,
          std::move(parents), region.id, name);
    } else {
      record = std::make_shared<events::LineCrossingEvent>(
          std::move(data), crop, original, cornerBox, sizeBox, timestamp, owner.streamUuid,
          std::move(parents), region.id, name);
    }
    // The settings object is shared with the record, so a later change to it also reaches events
    // already made.
    record->contextualizeSettings = process->contextualizeSettings;
    made.push_back(std::move(record));
  }

  // --- Marks, once every event exists -------------------------------------------
  for (std::size_t i = 0; i < due.size(); ++i) {
    // made[i] was built from due[i]; the loop relies on both vectors having the same order.
    const DueEvent& event = due[i];
    if (event.stay) {
      (event.direction == "in" ? event.stay->inReported : event.stay->outReported) = true;
    } else {
      event.crossing->reported = true;
    }
    const std::string& regionId = event.stay ? event.stay->id : event.crossing->id;
    // With several matches in one call the last one stays, and a crossing comes after the stays.
    if (owner.person && event.direction == "in" && listed(owner.hideControlRegionIds, regionId)) {
      owner.person->crossingEvent = made[i];
    }
  }
  return made;
}

}  // namespace process_handlers
