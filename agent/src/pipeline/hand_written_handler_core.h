// HandWrittenHandlerCore: the implementation object's frame of a
// hand-written handler (the standing handlers, the process handlers, the
// delivery nodes and the face nodes), written once.
//
// A hand-written handler is a thin front, HandWrittenHandlerFront<Impl>
// (hand_written_handler_loop.h), over a shared implementation object that
// derives from this class. The worker loop reads only this class.
//
// What a new handler writes:
//   - its Impl, deriving publicly from HandWrittenHandlerCore, whose
//     constructor passes: the Impl's class name (the log prefix
//     "*<name>* "), the task types it accepts from the start, the logger,
//     the configuration paths, the queue and its settings slicer
//     (NodeSettingsSlicer(nodeName, defaults) for a pipeline node,
//     NodeSettingsSlicer(path) for a standing handler at a fixed place);
//   - in that constructor, its task handlers (`handleTasks`, at least for
//     SETTINGS_FETCH_EVENT), its input gates (`bindInputGates`), its inbox
//     filters and package handlers, and `trackGates` for the gates the
//     instance monitor reports;
//   - its SETTINGS_FETCH_EVENT handler: `sliceSettings(task)`, then
//     `dropRequested` from the result's `missing` as the handler needs, and
//     its own settings applied when neither `skip` nor `missing` is set;
//   - its own state and its gate functions; nothing of the frame;
//   - its front: a class deriving from HandWrittenHandlerFront<Impl> that
//     makes the Impl, and sets `loopOptions` when it needs another dispatch
//     order, a hook after each task or no settings request at start.
//
// What it gets:
//   - the members the worker loop reads (`running`, `dropRequested`,
//     `subscriptionsOutdated`, `inbox`, `queue`, `linkage`, `taskHandlers`,
//     `logger`, `workerThread`) and `acceptedTaskTypes`, which the front
//     hands to the queue;
//   - `log`, with the Impl's prefix; the inbox and the gate table log
//     through it;
//   - the settings-fetch prologue (`sliceSettings`: stale tasks skipped, the
//     slice merged over the defaults, the gates re-linked, the inbox's
//     converter renewed, the linked task types replaced through
//     `updateHandlerTaskTypes`);
//   - per-gate trackers of the instance monitor and their running markers.
//
// Threads: the worker thread alone touches the members after `start`, but
// for the atomics and the inbox (internally locked), which publishers'
// threads reach through the front.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "instances_logger.h"
#include "pipeline/functors_linkage_handler.h"
#include "pipeline/node_settings_slicer.h"
#include "pipeline/static_gate_meta_registry.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

class HandWrittenHandlerCore {
 public:
  using Context = vud::data::context::v2::Context;
  using TaskHandler = std::function<void(std::shared_ptr<Queue>&, Queue::Task&)>;

  HandWrittenHandlerCore(std::string className, Queue::Task::__TaskTypeCollection acceptedTaskTypes,
                         std::shared_ptr<Logger> logger,
                         std::shared_ptr<ConfigurationPath> configurationPath,
                         std::weak_ptr<Queue> queue, NodeSettingsSlicer settingsSlicer);
  virtual ~HandWrittenHandlerCore();
  HandWrittenHandlerCore(const HandWrittenHandlerCore&) = delete;
  HandWrittenHandlerCore& operator=(const HandWrittenHandlerCore&) = delete;

  // "*" + class name + "* " + message, when there is a logger. A handler
  // that must keep something out of its log lines overrides it.
  virtual void log(const std::string& message, boost::log::trivial::severity_level severity) const;

  // The settings fetch on this handler's slicer, time stamp,
  // gate table and inbox. With `reportLinkedTypes` the task types that now
  // feed the input links replace the former ones (updateHandlerTaskTypes);
  // a handler without input gates may leave its subscriptions alone.
  SettingsSliceResult sliceSettings(Queue::Task& task, bool reportLinkedTypes = true);
  // Removes the former linked task types from the accepted ones, adds
  // `types`, keeps them and asks the loop to renew the subscriptions.
  void updateHandlerTaskTypes(std::vector<std::string>&& types);

  // Each task type handled by a member of the Impl `self`, on the worker.
  template <typename Impl>
  void handleTasks(
      Impl* self, std::initializer_list<
                      std::pair<std::string, void (Impl::*)(std::shared_ptr<Queue>&, Queue::Task&)>>
                      handlers) {
    for (const auto& [type, member] : handlers) {
      taskHandlers[type] = [self, member = member](std::shared_ptr<Queue>& q, Queue::Task& task) {
        (self->*member)(q, task);
      };
    }
  }
  // Each input gate of Front's gate table bound to a member of the Impl
  // `self`, with the gate's declared content type.
  template <typename Front, typename Impl>
  void bindInputGates(
      Impl* self, std::initializer_list<
                      std::pair<std::string, void (Impl::*)(Queue::Task&, std::shared_ptr<Queue>&)>>
                      gates) {
    for (const auto& [gate, member] : gates) {
      StaticGateMetaRegistry<Front>::get().addInternallyLinkedInputFunctor(
          &linkage, gate, [self, member = member](Queue::Task& task, std::shared_ptr<Queue>& q) {
            (self->*member)(task, q);
          });
    }
  }

  // A tracker "<workerName>::<gate>" of the instance monitor for each gate;
  // one made before for a gate is replaced. `workerName` is kept for
  // addGatePerformanceTracker.
  void trackGates(const std::string& workerName, const std::vector<std::string>& gates);
  void addGatePerformanceTracker(const std::string& gate);
  // Marks the gate running while it lives; nothing for a gate without a
  // tracker.
  LifetimeRunningMarker makeGateRunningMarker(const std::string& gate);

  const std::string className;
  Queue::Task::__TaskTypeCollection acceptedTaskTypes;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> configurationPath;
  std::atomic<bool> running{false};
  std::atomic<bool> dropRequested{false};
  std::atomic<bool> subscriptionsOutdated{false};
  std::thread workerThread;
  QueueModuleTaskManager inbox;
  FunctorsLinkageHandler linkage;
  std::map<std::string, TaskHandler> taskHandlers;
  std::weak_ptr<Queue> queue;
  // The task types last added to `acceptedTaskTypes` for the input links.
  std::vector<std::string> handlerTaskTypes;
  NodeSettingsSlicer settingsSlicer;
  std::chrono::steady_clock::time_point lastSettingsUpdate =
      std::chrono::steady_clock::time_point::min();
  std::map<std::string, std::shared_ptr<InstancesLogger::InstanceData>> gateTrackers;

 private:
  std::string gateWorkerName;
};
