/*
 * Each settings fetch turns the configured regions into a list of detectors, kept in the node
 * context under "region_handlers", and each task on either link is run through that list in order.
 * The detectors hold the open presences between tasks, so both links must use the same list: a
 * lost-tracks task closes what tracking tasks opened. On the tracking link the crossings are
 * logged after judging, since the log lines are made from the records the detectors have just
 * written. Refused regions and failing detectors are reported without stopping the rest.
 */
#include "nodes/region_presence_node.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <boost/log/trivial.hpp>
#include <opencv2/core/cvstd_wrapper.hpp>

#include "nodes/region_presence_detector.h"
#include "vud/data/json_serializer.h"

namespace region_presence_node_detail {

using vud::data::context::v2::Context;
using Helper = GenericHandlerConstructor::AccessHelper;
using DetectorPtr = cv::Ptr<ObjectRoiPresenceDetector>;
namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

// This is a literal class name, not a wildcard: a region that falls back to it judges objects
// whose class is exactly this text and ignores, say, a "body" standing inside it.
constexpr const char* kUndefinedClass = "@UNDEFINED@";

// Reports on two channels, a log line and an ERROR_EVENT task sent into the queue, so the text
// should make sense without its surroundings.
void reportError(Helper& helper, const std::string& text) {
  helper.log(text, boost::log::trivial::error);
  Queue::Task error;
  error.type = QueueBaseTypes::SystemTypes::ERROR_EVENT;
  error.contentType = content::ERROR_MSG;
  error["error"]["msg"] = text;
  helper.resendTask(std::move(error));
}

// The region's "id" as a reader finds it in the settings.
std::string describeId(const Context& region) {
  const Context* id = region.findMember("id");
  if (id == nullptr) return "(no id)";
  if (id->is<std::string>()) return id->as<std::string>();
  return vud::data::JSONSerializer::serialize(*id);
}

// A trigger region needs a line or more: with fewer corners its detector
// would throw on every object outside it, so it is refused here.
bool refusedTrigger(const Context& region, Helper& helper) {
  // Only trigger regions are held to the corner count; a plain presence region goes on to its
  // detector whatever its "points" hold.
  if (region.findMember("trigger_settings") == nullptr) return false;
  const Context* points = region.findMember("points");
  // Refuses only a real array that is too short: 1 corner is refused, 2 corners make a line and
  // pass. Missing or non-array "points" are not judged here and go on to the detector's
  // constructor.
  if (points == nullptr || !points->isArray() || points->size() >= 2) return false;
  reportError(helper, "Region '" + describeId(region) + "' is refused: a trigger region needs " +
                          "at least 2 corners, it has " + std::to_string(points->size()));
  return true;
}

// Makes one detector per pair of region and class entry, so a region watching "a" and "b" adds
// two. The order of the list decides the order of the presence records on an object.
void buildDetectors(const Context& settings, Helper& helper) {
  Context& handlers = helper.getNodeContext()["region_handlers"];
  // Emptied before "regions" is looked up, so settings without that key leave no detectors from
  // the previous fetch behind.
  handlers = Context();
  const Context* regions = settings.findMember("regions");
  if (regions == nullptr) return;
  for (const Context& region : *regions) {
    if (refusedTrigger(region, helper)) continue;
    // A copy, because the settings are const and the two class keys are written into it. The rest
    // of the region, such as its points and trigger settings, travels along to the detector.
    Context description(region);
    const Context* classes = region.findMember("classes");
    if (classes == nullptr) {
      // Both keys replace whatever the region itself carries: a region with its own "target_class"
      // of "body" but no "classes" is still judged by the undefined class and the box centre.
      description["target_class"] = kUndefinedClass;
      description["reduction_kind"] = "BBOX_CENTER";
      handlers.push_back(DetectorPtr(new ObjectRoiPresenceDetector(description)));
      continue;
    }
    // The same description serves every entry, which works because both keys are overwritten on
    // each pass. An empty "classes" list yields no detector at all, unlike a missing one.
    for (const Context& entry : *classes) {
      description["target_class"] = Context(entry.at("class"));
      description["reduction_kind"] = Context(entry.at("reduction_kind"));
      handlers.push_back(DetectorPtr(new ObjectRoiPresenceDetector(description)));
    }
  }
  helper.log(std::to_string(handlers.size()) + " region detectors", boost::log::trivial::debug);
}

// Used for message texts only, so a missing or non-string id becomes an empty string instead of an
// error.
std::string streamOf(const Context& task) {
  const Context* stream = task.findMember("stream_uuid");
  return stream != nullptr && stream->is<std::string>() ? stream->as<std::string>() : "";
}

// Every detector judges the task; one that throws is reported and the task
// goes on to the others (the records it wrote for earlier objects stay).
void judge(Queue::Task& task, Helper& helper, bool lost) {
  const Context* handlers = helper.getNodeContext().findMember("region_handlers");
  // No list exists until settings have been fetched; the task is then left as it came.
  if (handlers == nullptr) return;
  for (const Context& item : *handlers) {
    const DetectorPtr& detector = item.as<DetectorPtr>();
    try {
      if (lost)
        detector->onLost(task);
      else
        detector->onTracking(task);
    } catch (const std::exception& e) {
      reportError(helper, "Region '" + detector->getRegionId() + "' (class '" +
                              detector->getTargetClass() + "') failed on a " +
                              (lost ? "lost-tracks" : "tracking") + " task of stream '" +
                              streamOf(task) + "': " + e.what());
    }
  }
}

// A crossing is an event a reader of the log looks for: one line each.
void logCrossings(const Queue::Task& task, Helper& helper) {
  const Context* objects = task.findMember("objects");
  if (objects == nullptr || !objects->isArray()) return;
  for (const Context& object : *objects) {
    const Context* records = object.findMember("presence");
    if (records == nullptr || !records->isArray()) continue;
    for (const Context& record : *records) {
      const Context* direction = record.findMember("direction");
      // Only records with a "direction" are crossings; plain presence records have none and are
      // passed over.
      if (direction == nullptr) continue;
      const Context* region = record.findMember("object");
      const Context* regionId = region != nullptr ? region->findMember("id") : nullptr;
      const Context* id = object.findMember("id");
      // The object id is serialized because it need not be a string. A missing object or region id
      // prints "?" so that the crossing still gets its line.
      helper.log("Object " + (id != nullptr ? vud::data::JSONSerializer::serialize(*id) : "?") +
                     " of stream '" + streamOf(task) + "' crossed '" +
                     (regionId != nullptr ? regionId->get_as<std::string>() : "?") +
                     "' (" + direction->get_as<std::string>() + ")",
                 boost::log::trivial::info);
    }
  }
}

}  // namespace region_presence_node_detail

GenericHandlerConstructor getUniversalRoiHandlerNodeConstructor() {
  namespace d = region_presence_node_detail;
  namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
  GenericHandlerConstructor node("UniversalRoiHandler");
  node.addSettingsFetchHandler([](const d::Context& settings, std::shared_ptr<Queue>&,
                                  d::Helper& helper,
                                  GenericHandlerConstructor::ProcessingBlockConstructor&) {
        d::buildDetectors(settings, helper);
      })
      .addInputOutputHandler(
          "tracking_inout", content::FRAME | content::DETECTION | content::TRACKING,
          content::FRAME | content::DETECTION | content::TRACKING | content::PRESENCE,
          [](Queue::Task& task, d::Helper& helper) {
            // The order matters: logCrossings finds nothing of this task's crossings until judge
            // has appended the records. The lost link below only judges and logs no crossings.
            d::judge(task, helper, false);
            d::logCrossings(task, helper);
          },
          GenericHandlerConstructor::TaskFilter{}, true)
      .addInputOutputHandler(
          "lost_inout", content::FRAME | content::DETECTION | content::LOST,
          content::FRAME | content::DETECTION | content::LOST | content::PRESENCE,
          [](Queue::Task& task, d::Helper& helper) { d::judge(task, helper, true); },
          GenericHandlerConstructor::TaskFilter{}, true);
  return node;
}
