/*
 * Turns each task that reaches the node into one MQTT message task whose data is a cleaned copy of
 * the incoming tree. Settings arrive on one path and replace the topic under a mutex; documents
 * arrive on another, where postMqttJsonEvent reads that topic and lets strippedCopy remove the
 * trackers' own members. The topic is what the two paths share, so a document can be forwarded
 * while new settings are applied.
 */
#include "delivery/raw_detection_projection.h"

#include <utility>

#include "logger.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "queue/queue_base_types.h"
#include "vud/data/context_path.h"

namespace raw_detection_projection {

const char* const kKindName = "RawDetectionDataProjectionHandler";

// Binding this reference runs registerGate during static initialisation, so the gate is declared
// without a call from elsewhere. The name must match the one given to bindInputGates below.
const StaticGateMetaRegistry<RawDetectionDataProjectionHandler>& kDeclaredGates =
    StaticGateMetaRegistry<RawDetectionDataProjectionHandler>::get().registerGate(
        "post_json", "input", QueueBaseTypes::ContentType());

using vud::data::ContextPath;

// Members of the trackers' documents that are theirs alone, in removal order.
const std::vector<ContextPath>& deprecatedPaths() {
  // Built on the first call and then shared. C++ makes the initialisation of a local static
  // thread-safe, which matters because strippedCopy may run on several threads.
  static const std::vector<ContextPath> paths = [] {
    auto inObjects = [](const char* key) {
      // The middle step stands for whichever element is met: with "score" the path covers
      // objects[0].score, objects[1].score and so on.
      return ContextPath() / ContextPath::StringEntry("objects") /
             ContextPath::__UnidentifiedValue() / ContextPath::StringEntry(key);
    };
    std::vector<ContextPath> list;
    list.push_back(ContextPath() / ContextPath::StringEntry("frame_index"));
    list.push_back(inObjects("score"));
    list.push_back(inObjects("__unconstrained_bbox"));
    list.push_back(inObjects("is_about_to_end"));
    return list;
  }();
  return paths;
}

}  // namespace raw_detection_projection

namespace logging = boost::log::trivial;

RawDetectionDataProjectionHandler::RawDetectionDataProjectionHandler(
    std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
    std::shared_ptr<ConfigurationPath>& paths, const std::string& name)
    : HandWrittenHandlerFront(queue, std::string(raw_detection_projection::kKindName) + "@" + name,
                              raw_detection_projection::kKindName, logger,
                              std::make_shared<RawDetectionDataProjectionHandlerImpl>(
                                  logger, paths, queue, name,
                                  ModuleRegistry::getInstance().getDefaultSettings(
                                      raw_detection_projection::kKindName))) {}

RawDetectionDataProjectionHandlerImpl::RawDetectionDataProjectionHandlerImpl(
    std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> configurationPath,
    std::weak_ptr<Queue> queue, const std::string& nodeName, const Context& defaults)
    : HandWrittenHandlerCore("RawDetectionDataProjectionHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT}, std::move(logger),
                             std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(nodeName, defaults)),
      nodeName(nodeName) {
  inbox.addOverflowHandler(makeGlobalInterruptionOverflowHandler(this->queue, 500));
  inbox.setWaitingBound("post_json", kWaitingFrames);
  handleTasks(this, {{QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                      &RawDetectionDataProjectionHandlerImpl::onSettingsFetchEvent}});
  bindInputGates<RawDetectionDataProjectionHandler>(
      this, {{"post_json", &RawDetectionDataProjectionHandlerImpl::postMqttJsonEvent}});
}

std::string RawDetectionDataProjectionHandlerImpl::topic() const {
  std::lock_guard<std::mutex> lock(topicMutex);
  return topicText;
}

void RawDetectionDataProjectionHandlerImpl::onSettingsFetchEvent(std::shared_ptr<Queue>&,
                                                                 Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task);
  // Stored before the early return, so a later slice that is found again also resets the flag.
  dropRequested.store(result.missing);
  // In both cases the topic in use stays as it was.
  if (result.missing || result.skip) return;
  const Context& settings = result.slicedSettings;
  std::string newTopic = settings.get_as("topic", "");
  enable = settings.get_as<bool>("enable", false);
  // The new text is complete before the lock is taken, so a posting thread waits for no more than
  // a move.
  std::lock_guard<std::mutex> lock(topicMutex);
  topicText = std::move(newTopic);
}

RawDetectionDataProjectionHandlerImpl::Context RawDetectionDataProjectionHandlerImpl::strippedCopy(
    const Context& tree) {
  // The caller's tree is const and may still be in use elsewhere, so members are removed from the
  // copy.
  Context copy = tree;
  for (const vud::data::ContextPath& path : raw_detection_projection::deprecatedPaths()) {
    // Removal creates what it misses on the way; only a path that leads
    // somewhere is followed.
    if (path.existsAny(tree)) path.remove(copy);
  }
  return copy;
}

void RawDetectionDataProjectionHandlerImpl::postMqttJsonEvent(Queue::Task& task,
                                                              std::shared_ptr<Queue>& q) {
  Queue::Task message;
  message.type = QueueBaseTypes::SystemTypes::POST_MQTT_JSON_EVENT;
  // topic() returns a copy and releases its lock before the task is queued. An empty topic gives
  // "/", and "a/b" gives "/a/b".
  message["mqtt_topic"] = "/" + topic();
  // The task is passed as a plain Context, so its tree is copied but its type is not.
  message["data"] = strippedCopy(task);
  q->addTask(std::move(message), Queue::DispatchModes::SYNCHRONOUS);
}
