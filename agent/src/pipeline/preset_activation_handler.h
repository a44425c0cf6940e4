// PresetActivationHandler: the preset activation gate, a pipeline node kind.
//
// Every task reaching its input gate "data_in" leaves through its output
// gate "data_out" while the node's activation group is on, and is dropped
// while it is off. The group is the node's "activation_group_id" (none:
// always on). The gate registers its group with the PresetActivationManager
// whenever its settings change, takes the group's state from the answer,
// and follows the manager's SET_PRESET_ACTIVATION_STATE_EVENT broadcasts.
//
//   {"id": "gate-1", "internal_name": "PresetActivationHandler",
//    "activation_group_id": "night",
//    "gates": [{"internal_link": "data_in", "id": "...", "kind": "in"},
//              {"internal_link": "data_out", "id": "...", "kind": "out"}]}
//
// Gates: "data_in" (input, FRAME), "data_out" (output, FRAME).
//
// Created by the node spawner through the module registry and owned by the
// queue. All work runs on its own worker thread; pushTask and
// getFilterResult on publishers' threads. A gate that leaves without having
// told the manager (signed off from outside) tells it when destroyed.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/functors_linkage_handler.h"
#include "pipeline/hand_written_handler_loop.h"
#include "instances_logger.h"
#include "pipeline/node_settings_slicer.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

class PresetActivationHandlerImpl;

class PresetActivationHandler : public HandWrittenHandlerFront<PresetActivationHandlerImpl> {
 public:
  PresetActivationHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                          std::shared_ptr<ConfigurationPath>& paths, const std::string& nodeId);
  // Stops and joins the worker, then tells the manager the gate has left.
  ~PresetActivationHandler() override;
};

class PresetActivationHandlerImpl {
 public:
  using Context = vud::data::context::v2::Context;
  using TaskHandler = std::function<void(std::shared_ptr<Queue>&, Queue::Task&)>;

  PresetActivationHandlerImpl(Queue::Task::__TaskTypeCollection&& acceptedTaskTypes,
                              std::shared_ptr<Logger> logger,
                              std::shared_ptr<ConfigurationPath> paths,
                              std::weak_ptr<Queue> queue, const std::string& nodeId,
                              const Context& defaults);

  void onSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onPresetActivationUpdate(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // The input functor of "data_in".
  void enableFilter(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void addGatePerformanceTracker(const std::string& gate);
  // The task types that now feed "data_in" replace the former ones.
  void updateHandlerTaskTypes(std::vector<std::string>&& types);
  // Tells the manager the gate left its group, without waiting; for a gate
  // that goes without having said so.
  void announceLeaving();

  // "*PresetActivationHandlerImpl* " + message, when there is a logger.
  void log(const std::string& message, boost::log::trivial::severity_level severity) const;

  std::string nodeId;
  Queue::Task::__TaskTypeCollection acceptedTaskTypes;
  std::atomic<bool> subscriptionsOutdated{false};
  std::vector<std::string> linkedTaskTypes;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> configurationPath;
  // Set when the node's settings slice is missing: it left the pipeline.
  std::atomic<bool> dropRequested{false};
  std::atomic<bool> running{false};
  std::thread workerThread;
  QueueModuleTaskManager inbox;
  std::weak_ptr<Queue> queue;
  std::atomic<bool> enabled{true};
  // The group the manager lists this gate in ("" for none).
  std::string currentGroupId;
  std::chrono::steady_clock::time_point lastSettingsUpdate =
      std::chrono::steady_clock::time_point::min();
  NodeSettingsSlicer settingsSlicer;
  FunctorsLinkageHandler linkage;
  std::map<std::string, TaskHandler> taskHandlers;
  std::map<std::string, std::shared_ptr<InstancesLogger::InstanceData>> gateTrackers;
};
