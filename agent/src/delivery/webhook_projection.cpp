#include "delivery/webhook_projection.h"

#include <utility>

#include "logger.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "processes/events.h"
#include "processes/process_base.h"
#include "queue/queue_base_types.h"

namespace webhook_projection {

namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

const char* const kKindName = "WebhookDataProjectionHandler";

const StaticGateMetaRegistry<WebhookDataProjectionHandler>& kDeclaredGates =
    StaticGateMetaRegistry<WebhookDataProjectionHandler>::get()
        .registerGate("process_update", "input", content::PROCESS)
        .registerGate("process_lost", "input", content::PROCESS)
        .registerGate("event_post", "input", content::EVENT);

}  // namespace webhook_projection

namespace logging = boost::log::trivial;

WebhookDataProjectionHandler::WebhookDataProjectionHandler(
    std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
    std::shared_ptr<ConfigurationPath>& paths, const std::string& name)
    : HandWrittenHandlerFront(
          queue, std::string(webhook_projection::kKindName) + "@" + name,
          webhook_projection::kKindName, logger,
          std::make_shared<WebhookDataProjectionHandlerImpl>(
              logger, paths, queue, name,
              ModuleRegistry::getInstance().getDefaultSettings(webhook_projection::kKindName))) {}

WebhookDataProjectionHandlerImpl::WebhookDataProjectionHandlerImpl(
    std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> configurationPath,
    std::weak_ptr<Queue> queue, const std::string& nodeName, const Context& defaults)
    : HandWrittenHandlerCore("WebhookDataProjectionHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT}, std::move(logger),
                             std::move(configurationPath), std::move(queue),
                             NodeSettingsSlicer(nodeName, defaults)),
      nodeName(nodeName) {
  for (const char* link : vud::data::projections::kInputLinks) {
    inbox.setWaitingBound(link, vud::data::projections::kWaitingPerLink);
  }
  // A due drop must win over whatever task comes, so every entry checks it.
  taskHandlers[QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT] =
      [this](std::shared_ptr<Queue>& q, Queue::Task& task) {
        if (!checkForDeferredDrop()) onSettingsFetchEvent(q, task);
      };
  using Member = void (WebhookDataProjectionHandlerImpl::*)(Queue::Task&, std::shared_ptr<Queue>&);
  const std::pair<const char*, Member> gates[] = {
      {"process_update", &WebhookDataProjectionHandlerImpl::onProcessUpdateEvent},
      {"event_post", &WebhookDataProjectionHandlerImpl::onEventEvent},
      {"process_lost", &WebhookDataProjectionHandlerImpl::onProcessLost}};
  auto& registry = StaticGateMetaRegistry<WebhookDataProjectionHandler>::get();
  for (const auto& [gate, member] : gates) {
    registry.addInternallyLinkedInputFunctor(
        &linkage, gate, [this, member = member](Queue::Task& task, std::shared_ptr<Queue>& q) {
          if (!checkForDeferredDrop()) (this->*member)(task, q);
        });
  }
}

bool WebhookDataProjectionHandlerImpl::checkForDeferredDrop() {
  if (dropRequested.load()) return true;
  if (!dropDeadline || std::chrono::steady_clock::now() < *dropDeadline) return false;
  ongoingProcesses.clear();
  log("checkForDeferredDrop isReadyForDetachment", logging::trace);
  dropRequested.store(true);
  inbox.setDisabledState();
  return true;
}

void WebhookDataProjectionHandlerImpl::onSettingsFetchEvent(std::shared_ptr<Queue>&,
                                                            Queue::Task& task) {
  SettingsSliceResult result = sliceSettings(task);
  if (result.missing) {
    log("scheduleDeferredDrop", logging::trace);
    dropDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dropDelayMs);
    checkForDeferredDrop();
    return;
  }
  if (result.skip) return;
  const Context& settings = result.slicedSettings;
  ongoingProcesses.clear();
  settingsApplied = true;
  ongoingData.intervalMs =
      settings.get_as<uint64_t>("ongoings_interval_in_msec", ongoingData.intervalMs);
  // Read for compatibility; an empty map never gives a snapshot anyway.
  (void)settings.get_as<uint64_t>("empty_ongoings_interval_in_msec", ongoingData.intervalMs);
  dropDelayMs = settings.get_as<uint64_t>("drop_delay_in_msec", 0);
  if (const Context* events = settings.findMember("events")) {
    enableActivities = events->get_as<bool>("enable_activities", enableActivities);
    ongoingProcesses.clear();
  }
}

void WebhookDataProjectionHandlerImpl::publish(std::shared_ptr<Queue>& q, const std::string& type,
                                               Context&& data) {
  Queue::Task task;
  task.type = QueueBaseTypes::SystemTypes::POST_JSON_EVENT;
  task["type"] = type;
  task["data"] = std::move(data);
  q->addTask(std::move(task), Queue::DispatchModes::SYNCHRONOUS);
}

void WebhookDataProjectionHandlerImpl::runSnapshotCheck(std::shared_ptr<Queue>& q) {
  Context snapshot;
  if (ongoingData.checkOn(snapshot, ongoingProcesses, q) && !snapshot.empty()) {
    publish(q, "processes", std::move(snapshot));
  }
}

void WebhookDataProjectionHandlerImpl::onProcessUpdateEvent(Queue::Task& task,
                                                            std::shared_ptr<Queue>& q) {
  if (enableActivities) {
    if (ongoingProcesses.update(task.type, task.findMember("processes"))) {
      ongoingData.newProcessAdded = true;
    }
  }
  runSnapshotCheck(q);
}

void WebhookDataProjectionHandlerImpl::onProcessLost(Queue::Task& task, std::shared_ptr<Queue>& q) {
  const ProcessPointer process = task.at("processes").at(0).get<ProcessPointer>();
  auto lock = process->getLocker();
  ongoingProcesses.lost(process->process_uuid);
  if (enableActivities) {
    Context data;
    data["processes"] = process->contextualize();
    publish(q, "processes", std::move(data));
  }
  runSnapshotCheck(q);
}

void WebhookDataProjectionHandlerImpl::onEventEvent(Queue::Task& task, std::shared_ptr<Queue>& q) {
  if (!settingsApplied) return;
  const auto event = task.at("event").get<std::shared_ptr<vud::data::events::BaseEvent>>();
  auto lock = event->getLocker();
  publish(q, "event", event->contextualize());
}
