// ServerDataProjectionHandler: the pipeline node that turns the process
// handlers' outputs into documents for the platform sender.
//
// Input gates (content type PROCESS, EVENT): "process_update" keeps the
// ongoing processes and posts a snapshot of all of them when due;
// "process_lost" posts the lost process at once; "event_post" posts the
// event at once. No output gate: the documents go to the queue as
// POST_BSON_EVENT tasks {"data_type": "activity" | "event", "data"}.
//
//   {"id": "platform", "internal_name": "ServerDataProjectionHandler",
//    "events": {"enable_activities": true}, "ongoings_interval_in_msec": 5000,
//    "empty_ongoings_interval_in_msec": 45000,
//    "gates": [{"internal_link": "process_update", "id": "platform.update", "kind": "in"}]}
//
// The snapshots list what the producers' latest updates list
// (delivery/ongoing_data.h): a process's final state goes out once, with its
// loss, or, for one that leaves without a loss (an ended external
// activity), in the next snapshot. Every settings change the node takes
// empties the ongoing map (nothing is posted for what leaves it). Created by the node spawner
// through the module registry and owned by the queue; everything but pushTask and getFilterResult
// runs on the worker thread.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/ongoing_data.h"
#include "instances_logger.h"
#include "pipeline/functors_linkage_handler.h"
#include "pipeline/hand_written_handler_loop.h"
#include "pipeline/node_settings_slicer.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

namespace vud::data::processes {
class ProcessBase;
}  // namespace vud::data::processes

class ServerDataProjectionHandlerImpl;

class ServerDataProjectionHandler
    : public HandWrittenHandlerFront<ServerDataProjectionHandlerImpl> {
 public:
  ServerDataProjectionHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                              std::shared_ptr<ConfigurationPath>& paths, const std::string& name);
};

class ServerDataProjectionHandlerImpl : public HandWrittenHandlerCore {
 public:
  using Clock = std::chrono::steady_clock;
  using ProcessPointer = std::shared_ptr<vud::data::processes::ProcessBase>;
  using LostProcessStep = std::function<bool(const std::shared_ptr<Queue>&, ProcessPointer&)>;

  static const std::vector<std::string>& inputGates();

  ServerDataProjectionHandlerImpl(std::shared_ptr<Logger> logger,
                                  std::shared_ptr<ConfigurationPath> configurationPath,
                                  std::weak_ptr<Queue> queue, const std::string& nodeName,
                                  const Context& defaults);

  void onSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);

  // --- Input gates ------------------------------------------------------------------
  void onProcessUpdateEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void onProcessUpdate(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onProcessLost(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void onEventEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  // Publishes the snapshot or the empty snapshot when one is due.
  void sendProcess(std::shared_ptr<Queue>& queue);

  // The projection's state; the worker thread alone touches it.
  vud::data::projections::OngoingProcesses ongoing;
  Clock::time_point lastPostTime;
  int32_t emptyOngoingsIntervalMs = 45000;
  int32_t ongoingsIntervalMs = 5000;
  bool newProcess = false;
  std::string nodeName;
  // Tests step it; the node reads the time only through it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  std::deque<LostProcessStep> lostProcessChain;
  std::atomic<bool> enableActivities{true};

 private:
  void publishActivity(std::shared_ptr<Queue>& queue, Context&& processes);
};
