// The worker loop and the front shared by the hand-written handlers that are
// built as a thin QueueWorkerBase front over a shared implementation object holding an
// inbox, a gate table and a dispatch table (the preset activation manager
// and gate, the camera node, the human process handler).
//
// The implementation object must offer:
//   std::atomic<bool> running, dropRequested, subscriptionsOutdated;
//   QueueModuleTaskManager inbox;  std::weak_ptr<Queue> queue;
//   FunctorsLinkageHandler linkage;  std::shared_ptr<Logger> logger;
//   std::map<std::string, std::function<void(std::shared_ptr<Queue>&, Queue::Task&)>> taskHandlers;
//   void log(const std::string&, boost::log::trivial::severity_level);
//
// A handler may choose, through HandWrittenLoopOptions, to have its task
// handlers looked up before its links and a hook run after every task it
// dispatched (before a requested drop is carried out); the default is links
// first and no hook.
//
// Runs on the handler's own worker thread and touches only the
// implementation object and the copies it is given, never the front: the
// front may be destroyed while a task runs, on this very thread when it
// releases the last reference (a drop or a subscription refresh refused by a
// stopping queue), and the loop then ends at its next check of `running`.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/functors_linkage_handler.h"
#include "instances_logger.h"
#include "logger.h"
#include "queue/queue.h"
#include "queue/queue_base_types.h"
#include "queue/queue_module_task_manager.h"
#include "queue/settings_request.h"

namespace hand_written_handler_loop {

// How long the start-up settings request waits for the settings store.
constexpr int kSettingsRequestWaitMs = 1000;

// A settings slice linked new gate task types: the previous ones leave the
// accepted set, the new ones join it, and the loop renews its subscriptions
// at its next turn.
inline void replaceLinkedTaskTypes(Queue::Task::__TaskTypeCollection& accepted,
                                   std::vector<std::string>& linked,
                                   std::vector<std::string>&& types,
                                   std::atomic<bool>& subscriptionsOutdated) {
  for (const std::string& type : linked) accepted.remove(type);
  for (const std::string& type : types) accepted.add(type);
  linked = std::move(types);
  subscriptionsOutdated.store(true);
}

}  // namespace hand_written_handler_loop

struct HandWrittenLoopOptions {
  enum class DispatchOrder {
    // A task of a linked type goes to its input functor, any other to the
    // task handler of its type ("Unknown task type" when there is none).
    LinksFirst,
    // A task handler of the task's type wins over a link; a task neither
    // serves gives "internal link was not found for task of type '...'".
    TaskTypesFirst,
  };
  DispatchOrder order = DispatchOrder::LinksFirst;
  // Runs on the worker after each task that was dispatched without an
  // exception, whether or not anything served it; an exception it throws is
  // handled as one of the task's own.
  std::function<void(std::shared_ptr<Queue>&, const Queue::Task&)> afterTask;
  // Off for a handler that waits for the settings store's next broadcast.
  bool requestSettings = true;
};

// `self` is the front's weak self reference; `className` prefixes the
// records written under the front's name (through `logger`, when there is
// one).
template <typename Impl>
void runHandWrittenWorkerLoop(const std::shared_ptr<Impl>& impl,
                              const std::weak_ptr<QueueWorkerBase>& self,
                              const std::weak_ptr<Queue>& frontQueue,
                              const std::shared_ptr<InstancesLogger::InstanceData>& instanceData,
                              const std::string& className,
                              const std::shared_ptr<Logger>& logger,
                              const HandWrittenLoopOptions& options = HandWrittenLoopOptions()) {
  namespace logging = boost::log::trivial;
  auto frontLog = [&](const std::string& message, logging::severity_level severity) {
    if (logger) logger->log("*" + className + "* " + message, severity);
  };

  // The current settings first, so that they are the first task handled.
  if (std::shared_ptr<Queue> queue = options.requestSettings ? frontQueue.lock() : nullptr) {
    try {
      Queue::Task settings(SettingsStoreRequests::getSettings(
          queue, hand_written_handler_loop::kSettingsRequestWaitMs));
      settings.type = QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT;
      impl->inbox.pushNewTask(std::move(settings));
    } catch (const std::exception& e) {
      frontLog(std::string("prep task execution error: ") + e.what(), logging::debug);
    }
  }

  while (impl->running.load()) {
    try {
      Queue::Task task;
      {
        auto sleeping = makeSleepingMarker(instanceData);
        task = impl->inbox.getTask();
      }
      if (!impl->running.load()) break;

      if (std::shared_ptr<Queue> queue = impl->queue.lock()) {
        if (options.order == HandWrittenLoopOptions::DispatchOrder::LinksFirst) {
          if (!impl->linkage.tryCallLinkedFunctorByDynamicTask(task, queue)) {
            auto handler = impl->taskHandlers.find(task.type);
            if (handler != impl->taskHandlers.end()) {
              handler->second(queue, task);
            } else {
              impl->log("Unknown task type '" + task.type + "'", logging::warning);
            }
          }
        } else {
          auto handler = impl->taskHandlers.find(task.type);
          if (handler != impl->taskHandlers.end()) {
            handler->second(queue, task);
          } else if (!impl->linkage.tryCallLinkedFunctorByDynamicTask(task, queue)) {
            impl->log("internal link was not found for task of type '" + task.type + "'",
                      logging::warning);
          }
        }
        if (options.afterTask) options.afterTask(queue, task);
      }

      if (impl->dropRequested.load()) {
        std::shared_ptr<Queue> queue = impl->queue.lock();
        std::shared_ptr<QueueWorkerBase> me = self.lock();
        // `me` may be the last reference when the queue refuses the drop:
        // the front is then destroyed here, and the loop must not touch it.
        if (queue && me) queue->signWorkerForDrop(std::move(me));
        break;
      }
    } catch (...) {
      // Anything else too: an exception leaving the thread would end the
      // whole agent.
      const std::string text = Queue::describeCurrentException();
      if (impl->logger) {
        impl->logger->log("*" + className + "* workerThreadFunc exception: " + text,
                          logging::fatal);
      }
      try {
        Queue::publishErrorEvent(impl->queue, text);
      } catch (...) {
        // The log has it; the loop goes on.
      }
    }
    // Also after a failed task: links bound before the failure must get
    // their tasks, or nothing would ever reach the handler through them.
    if (impl->subscriptionsOutdated.exchange(false)) {
      std::shared_ptr<Queue> queue = impl->queue.lock();
      std::shared_ptr<QueueWorkerBase> me = self.lock();
      if (queue && me) queue->updateWorkerSubscriptions(std::move(me));
    }
  }
  impl->inbox.setDisabledState();
}

// The QueueWorkerBase front of a hand-written handler: pushes and filter
// queries go to the implementation's inbox; start() runs the loop above on
// the implementation's thread. Besides the loop's members, Impl holds
// `acceptedTaskTypes` and `workerThread`.
//
// A derived class makes its Impl and calls stopWorker() first in its
// destructor, before it uses the Impl for its own leaving; the front's own
// destructor stops the worker too. Owned by the queue; pushTask and
// getFilterResult run on publishers' threads, the rest on the thread that
// owns the front.
template <typename Impl>
class HandWrittenHandlerFront : public QueueWorkerBase {
 public:
  ~HandWrittenHandlerFront() override { stopWorker(); }

  void start() override {
    impl->running.store(true);
    // Not a call through `this`: the thread may start only after the
    // front's destruction has begun, and it may outlive the front.
    impl->workerThread = std::thread([impl = impl, self = weak_from_this(), queue = queue,
                                      instanceData = instanceData, className = className,
                                      logger = logger, options = loopOptions] {
      runHandWrittenWorkerLoop(impl, self, queue, instanceData, className, logger, options);
    });
  }
  void pushTask(const Queue::Task& task) override { impl->inbox.pushNewTask(task); }
  void pushTask(Queue::Task&& task) override { impl->inbox.pushNewTask(std::move(task)); }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return impl->acceptedTaskTypes;
  }
  bool getFilterResult(const Queue::Task& task) override {
    return impl->inbox.getFilterResult(task);
  }
  // Runs the worker loop on the calling thread.
  void workerThreadFunc() override {
    runHandWrittenWorkerLoop(impl, weak_from_this(), queue, instanceData, className, logger,
                             loopOptions);
  }

  // "*" + class name + "* " + message, when there is a logger.
  void log(const std::string& message, boost::log::trivial::severity_level severity) const {
    if (logger) logger->log("*" + className + "* " + message, severity);
  }

 protected:
  HandWrittenHandlerFront(std::weak_ptr<Queue> queue, std::string workerName,
                          std::string className, std::shared_ptr<Logger> logger,
                          std::shared_ptr<Impl> impl)
      : QueueWorkerBase(std::move(queue), std::move(workerName)),
        impl(std::move(impl)),
        logger(std::move(logger)),
        className(std::move(className)) {}

  // Stops the inbox and joins the worker thread.
  void stopWorker() {
    impl->running.store(false);
    impl->inbox.setDisabledState();
    if (!impl->workerThread.joinable()) return;
    if (impl->workerThread.get_id() == std::this_thread::get_id()) {
      // The worker released the last reference itself: it can not be
      // joined from here, and it goes on with the Impl alone until it sees
      // `running` cleared.
      impl->workerThread.detach();
    } else {
      impl->workerThread.join();
    }
  }

  std::shared_ptr<Impl> impl;
  std::shared_ptr<Logger> logger;
  const std::string className;
  // Set by the derived constructor; the worker takes a copy at start().
  // The hook must not hold the front: the worker may outlive it.
  HandWrittenLoopOptions loopOptions;
};
