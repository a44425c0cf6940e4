// The worker loop and the front shared by the hand-written handlers: a thin
// QueueWorkerBase front over a shared implementation object that derives
// from HandWrittenHandlerCore (hand_written_handler_core.h, which says what
// a new handler writes and what it gets).
//
// A handler may choose, through HandWrittenLoopOptions, to have its task
// handlers looked up before its links and a hook run after every task it
// dispatched (before a requested drop is carried out); the default is links
// first and no hook.
//
// The loop runs on the handler's own worker thread and touches only the
// implementation object and the copies it is given, never the front: the
// front may be destroyed while a task runs, on this very thread when it
// releases the last reference (a drop or a subscription refresh refused by a
// stopping queue), and the loop then ends at its next check of `running`.
#pragma once

#include <boost/log/trivial.hpp>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "instances_logger.h"
#include "logger.h"
#include "pipeline/hand_written_handler_core.h"
#include "queue/queue.h"

namespace hand_written_handler_loop {

// How long the start-up settings request waits for the settings store.
constexpr int kSettingsRequestWaitMs = 1000;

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
void runHandWrittenWorkerLoop(const std::shared_ptr<HandWrittenHandlerCore>& impl,
                              const std::weak_ptr<QueueWorkerBase>& self,
                              const std::weak_ptr<Queue>& frontQueue,
                              const std::shared_ptr<InstancesLogger::InstanceData>& instanceData,
                              const std::string& className, const std::shared_ptr<Logger>& logger,
                              const HandWrittenLoopOptions& options = HandWrittenLoopOptions());

// The QueueWorkerBase front of a hand-written handler: pushes and filter
// queries go to the implementation's inbox; start() runs the loop above on
// the implementation's thread.
//
// The front's destructor leaves in the frame's order: "~<class> begin" at
// trace, the worker stopped, "~<class> end". A derived front whose leaving
// uses the Impl (after the worker stopped, or before it) calls leave() with
// that step in its own destructor; one without such a step writes no
// destructor. Owned by the queue; pushTask and getFilterResult run on
// publishers' threads, the rest on the thread that owns the front.
template <typename Impl>
class HandWrittenHandlerFront : public QueueWorkerBase {
 public:
  ~HandWrittenHandlerFront() override {
    if (!left) leave();
  }

  void start() override {
    impl->running.store(true);
    // Not a call through `this`: the thread may start only after the
    // front's destruction has begun, and it may outlive the front.
    impl->workerThread =
        std::thread([core = std::shared_ptr<HandWrittenHandlerCore>(impl), self = weak_from_this(),
                     queue = queue, instanceData = instanceData, className = className,
                     logger = logger, options = loopOptions] {
          runHandWrittenWorkerLoop(core, self, queue, instanceData, className, logger, options);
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

  // The state behind the handler, for tests and benchmarks that drive it
  // directly; touch it only while the worker does not run.
  Impl& implementation() { return *impl; }

 protected:
  // Logs the class name at trace once the front is made.
  HandWrittenHandlerFront(std::weak_ptr<Queue> queue, std::string workerName, std::string className,
                          std::shared_ptr<Logger> logger, std::shared_ptr<Impl> impl)
      : QueueWorkerBase(std::move(queue), std::move(workerName)),
        impl(std::move(impl)),
        logger(std::move(logger)),
        className(std::move(className)) {
    static_assert(std::is_base_of<HandWrittenHandlerCore, Impl>::value,
                  "a hand-written handler's Impl derives from HandWrittenHandlerCore");
    log(this->className, boost::log::trivial::trace);
  }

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

  // The destructor's frame around the front's own leaving: `ownStep` runs
  // after the worker stopped, or before it with `stepFirst`.
  void leave(const std::function<void()>& ownStep = nullptr, bool stepFirst = false) {
    left = true;
    log("~" + className + " begin", boost::log::trivial::trace);
    if (ownStep && stepFirst) ownStep();
    stopWorker();
    if (ownStep && !stepFirst) ownStep();
    log("~" + className + " end", boost::log::trivial::trace);
  }

  std::shared_ptr<Impl> impl;
  std::shared_ptr<Logger> logger;
  const std::string className;
  // Set by the derived constructor; the worker takes a copy at start().
  // The hook must not hold the front: the worker may outlive it.
  HandWrittenLoopOptions loopOptions;

 private:
  bool left = false;
};
