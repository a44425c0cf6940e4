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

#include "instances_logger.h"
#include "pipeline/hand_written_handler_loop.h"
#include "pipeline/node_settings_slicer.h"
#include "queue/queue.h"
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

class PresetActivationHandlerImpl : public HandWrittenHandlerCore {
 public:
  PresetActivationHandlerImpl(std::shared_ptr<Logger> logger,
                              std::shared_ptr<ConfigurationPath> paths, std::weak_ptr<Queue> queue,
                              const std::string& nodeId, const Context& defaults);

  void onSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onPresetActivationUpdate(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // The input functor of "data_in".
  void enableFilter(Queue::Task& task, std::shared_ptr<Queue>& queue);
  // Tells the manager the gate left its group, without waiting; for a gate
  // that goes without having said so.
  void announceLeaving();

  std::string nodeId;
  std::atomic<bool> enabled{true};
  // The group the manager lists this gate in ("" for none).
  std::string currentGroupId;
};
