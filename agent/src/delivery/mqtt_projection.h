// MqttDataProjectionHandler: the pipeline node that turns the process
// handlers' outputs into POST_MQTT_JSON_EVENT tasks for the MQTT sender.
//
// Input gates (content types): "process_update" (PROCESS), "process_lost"
// (PROCESS), "event_post" (EVENT). No output gate. It publishes
//   {"type": "processes", "data": {"processes": [documents]}}
// for snapshots of the ongoing processes (delivery/ongoing_data.h, MQTT
// flavour),
//   {"data": {"processes": [documents]}}
// for each lost process, and
//   {"type": "event", "data": the event's document, "mqtt_topic": "/" + its type}
// for each event; the sender appends "mqtt_topic" to its topic prefix.
//
//   {"internal_name": "MqttDataProjectionHandler",
//    "events": {"enable_activities": true}, "ongoings_interval_in_msec": 5000}
//
// Events are dropped until the first settings are applied; processes are
// projected only while "enable_activities" holds. The node leaves the queue
// as soon as the compiled pipeline no longer holds it.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/ongoing_data.h"
#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

class MqttDataProjectionHandlerImpl;

class MqttDataProjectionHandler : public HandWrittenHandlerFront<MqttDataProjectionHandlerImpl> {
 public:
  MqttDataProjectionHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                            std::shared_ptr<ConfigurationPath>& paths, const std::string& name);
};

class MqttDataProjectionHandlerImpl : public HandWrittenHandlerCore {
 public:
  using ProcessPointer = std::shared_ptr<vud::data::processes::ProcessBase>;

  MqttDataProjectionHandlerImpl(std::shared_ptr<Logger> logger,
                                std::shared_ptr<ConfigurationPath> configurationPath,
                                std::weak_ptr<Queue> queue, const std::string& nodeName,
                                const Context& defaults);

  void onSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onProcessUpdate(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void onProcessLost(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void onEventEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  // Publishes a snapshot of the ongoing processes when one is due.
  void sendProcess(std::shared_ptr<Queue>& queue);

  // The worker thread alone touches the rest.
  vud::data::projections::OngoingProcesses ongoingProcesses;
  bool settingsApplied = false;
  vud::data::projections::__MqttProtoCheckers::OngoingData ongoingData;
  bool enableActivities = true;
  std::string nodeName;

 private:
  static void publish(std::shared_ptr<Queue>& queue, Queue::Task&& task);
};
