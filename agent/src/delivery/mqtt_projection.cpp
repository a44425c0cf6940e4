/*
 * Turns process and event tasks from three input gates into POST_MQTT_JSON_EVENT tasks on the
 * queue. A front object registers the gates and owns the wiring, while its implementation holds
 * the settings and the set of ongoing processes. Updates and losses change that set, and a
 * snapshot of it is posted when the interval check allows; events are posted one by one. Applied
 * settings empty the set, and events are ignored until settings have been applied once.
 */
#include "delivery/mqtt_projection.h"

#include <utility>

#include "logger.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "processes/events.h"
#include "processes/process_base.h"
#include "queue/queue_base_types.h"

namespace mqtt_projection {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

const char* const kKindName = "MqttDataProjectionHandler";

// Bound at namespace scope, so the gates are registered during static initialisation. The same
// three names are bound to methods in the implementation's constructor and must change together
// with these.
const StaticGateMetaRegistry<MqttDataProjectionHandler>& kDeclaredGates =
    StaticGateMetaRegistry<MqttDataProjectionHandler>::get()
        .registerGate("process_update", "input", content::PROCESS)
        .registerGate("process_lost", "input", content::PROCESS)
        .registerGate("event_post", "input", content::EVENT);

}  // namespace mqtt_projection

namespace logging = boost::log::trivial;

// The kind and the node name make up the handler's name: "cam1" gives
// "MqttDataProjectionHandler@cam1". The implementation gets the bare node name, by which its
// settings are sliced.
MqttDataProjectionHandler::MqttDataProjectionHandler(std::weak_ptr<Queue> queue,
                                                     std::shared_ptr<Logger>& logger,
                                                     std::shared_ptr<ConfigurationPath>& paths,
                                                     const std::string& name)
    : HandWrittenHandlerFront(
          queue, std::string(mqtt_projection::kKindName) + "@" + name, mqtt_projection::kKindName,
          logger,
          std::make_shared<MqttDataProjectionHandlerImpl>(
              logger, paths, queue, name,
              ModuleRegistry::getInstance().getDefaultSettings(mqtt_projection::kKindName))) {}

MqttDataProjectionHandlerImpl::MqttDataProjectionHandlerImpl(
    std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> configurationPath,
    std::weak_ptr<Queue> queue, const std::string& nodeName, const Context& defaults)
    : HandWrittenHandlerCore("MqttDataProjectionHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT}, std::move(logger),
                             std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(nodeName, defaults)),
      nodeName(nodeName) {
  // The parameter `queue` has been moved into the base by now, hence the explicit `this->queue`.
  inbox.addOverflowHandler(makeGlobalInterruptionOverflowHandler(this->queue, 500));
  handleTasks(this, {{QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                      &MqttDataProjectionHandlerImpl::onSettingsFetchEvent}});
  for (const char* link : vud::data::projections::kInputLinks) {
    inbox.setWaitingBound(link, vud::data::projections::kWaitingPerLink);
  }
  bindInputGates<MqttDataProjectionHandler>(
      this, {{"process_update", &MqttDataProjectionHandlerImpl::onProcessUpdate},
             {"event_post", &MqttDataProjectionHandlerImpl::onEventEvent},
             {"process_lost", &MqttDataProjectionHandlerImpl::onProcessLost}});
}

void MqttDataProjectionHandlerImpl::onSettingsFetchEvent(std::shared_ptr<Queue>&,
                                                         Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task);
  // Stored before the early return, so that a later slice that is present sets it back to false.
  dropRequested.store(result.missing);
  if (result.missing || result.skip) return;
  const Context& settings = result.slicedSettings;
  ongoingProcesses.clear();
  settingsApplied = true;
  // The present value is the fallback: settings without this key keep the interval already in use.
  ongoingData.intervalMs =
      settings.get_as<uint64_t>("ongoings_interval_in_msec", ongoingData.intervalMs);
  // Read for compatibility; an empty map never gives a snapshot anyway.
  (void)settings.get_as<uint64_t>("empty_ongoings_interval_in_msec", ongoingData.intervalMs);
  if (const Context* events = settings.findMember("events")) {
    enableActivities = events->get_as<bool>("enable_activities", enableActivities);
    ongoingProcesses.clear();
  }
}

// Takes the task over and sets its type, so callers fill in only the content.
void MqttDataProjectionHandlerImpl::publish(std::shared_ptr<Queue>& q, Queue::Task&& task) {
  task.type = QueueBaseTypes::SystemTypes::POST_MQTT_JSON_EVENT;
  q->addTask(std::move(task), Queue::DispatchModes::SYNCHRONOUS);
}

void MqttDataProjectionHandlerImpl::sendProcess(std::shared_ptr<Queue>& q) {
  Context snapshot;
  // Nothing is posted when the check declines; the set stays as it is for a later call.
  if (!ongoingData.checkOn(snapshot, ongoingProcesses, q)) return;
  Queue::Task task;
  task["type"] = "processes";
  task["data"] = std::move(snapshot);
  publish(q, std::move(task));
}

void MqttDataProjectionHandlerImpl::onProcessUpdate(Queue::Task& task, std::shared_ptr<Queue>& q) {
  if (!enableActivities) return;
  if (ongoingProcesses.update(task.type, task.findMember("processes"))) {
    // Set before sendProcess, whose check runs on this same object.
    ongoingData.newProcessAdded = true;
  }
  sendProcess(q);
}

void MqttDataProjectionHandlerImpl::onProcessLost(Queue::Task& task, std::shared_ptr<Queue>& q) {
  if (!enableActivities) return;
  // Only the first entry of the list is handled.
  const ProcessPointer process = task.at("processes").at(0).get<ProcessPointer>();
  Queue::Task lost;
  {
    // Held while the process leaves the set and is serialised; the block ends before anything is
    // posted.
    auto lock = process->getLocker();
    ongoingProcesses.lost(process->process_uuid);
    Context documents;
    documents.reserve(0);
    vud::data::projections::serialiseAndMoveToArray(process, documents);
    lost["data"]["processes"] = std::move(documents);
  }
  // A loss is posted at once, without the interval check that the snapshot after it goes through.
  publish(q, std::move(lost));
  sendProcess(q);
}

void MqttDataProjectionHandlerImpl::onEventEvent(Queue::Task& task, std::shared_ptr<Queue>& q) {
  // Unlike the process gates, this one does not depend on enableActivities.
  if (!settingsApplied) return;
  const auto event = task.at("event").get<std::shared_ptr<vud::data::events::BaseEvent>>();
  auto lock = event->getLocker();
  Context document = event->contextualize();
  // Copied out before the document is moved into the message, since the topic needs it: type
  // "crossing" gives "/crossing".
  const std::string type = document.at("type").get<std::string>();
  Queue::Task message;
  message["type"] = "event";
  message["data"] = std::move(document);
  message["mqtt_topic"] = "/" + type;
  publish(q, std::move(message));
}
