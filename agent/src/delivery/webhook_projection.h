// WebhookDataProjectionHandler: the pipeline node that turns the process
// handlers' outputs into POST_JSON_EVENT tasks for the webhooks sender.
//
// Input gates (content types): "process_update" (PROCESS), "process_lost"
// (PROCESS), "event_post" (EVENT). No output gate: it publishes
// {"type": "processes", "data": {"processes": [documents]}} for snapshots of
// the ongoing processes (nodes/ongoing_data.h) and for each lost process, and
// {"type": "event", "data": the event's document} for each event.
//
//   {"internal_name": "WebhookDataProjectionHandler",
//    "events": {"enable_activities": true},
//    "ongoings_interval_in_msec": 5000, "drop_delay_in_msec": 0}
//
// Events are dropped until the first settings are applied; processes are
// projected only while "enable_activities" holds. Once the node leaves the
// compiled pipeline it stays "drop_delay_in_msec" longer, counted at the
// tasks it receives.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delivery/ongoing_data.h"
#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

class WebhookDataProjectionHandlerImpl;

class WebhookDataProjectionHandler
    : public HandWrittenHandlerFront<WebhookDataProjectionHandlerImpl> {
 public:
  WebhookDataProjectionHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                               std::shared_ptr<ConfigurationPath>& paths, const std::string& name);
};

class WebhookDataProjectionHandlerImpl : public HandWrittenHandlerCore {
 public:
  using ProcessPointer = std::shared_ptr<vud::data::processes::ProcessBase>;

  WebhookDataProjectionHandlerImpl(std::shared_ptr<Logger> logger,
                                   std::shared_ptr<ConfigurationPath> configurationPath,
                                   std::weak_ptr<Queue> queue, const std::string& nodeName,
                                   const Context& defaults);

  void onSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onProcessUpdateEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void onProcessLost(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void onEventEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  // True once a scheduled drop is due; the task at hand is then not handled.
  bool checkForDeferredDrop();

  // The worker thread alone touches the rest.
  vud::data::projections::OngoingProcesses ongoingProcesses;
  bool settingsApplied = false;
  vud::data::projections::__WebhookProtoCheckers::OngoingData ongoingData;
  uint64_t dropDelayMs = 0;
  std::optional<std::chrono::steady_clock::time_point> dropDeadline;
  bool enableActivities = true;
  std::string nodeName;

 private:
  void runSnapshotCheck(std::shared_ptr<Queue>& queue);
  void publish(std::shared_ptr<Queue>& queue, const std::string& type, Context&& data);
};
