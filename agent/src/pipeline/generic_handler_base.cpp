#include "pipeline/generic_handler_base.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "pipeline/generic_handler_base_impl.h"
#include "instances_logger.h"
#include "logger.h"

namespace logging = boost::log::trivial;

namespace generic_handler_base_internal {

// The worker loop of a node. It holds the implementation object and copies
// of the node's instance record and log name, and never the node: the node
// may be destroyed in the middle of a turn, when this thread releases its
// last reference.
struct WorkerLoop {
  std::shared_ptr<GenericHandlerBaseImpl> impl;
  std::shared_ptr<InstancesLogger::InstanceData> instanceData;
  std::string logName;

  void run() const;
  // One turn; false when the loop ends.
  bool turn() const;
  // Logs a failed turn and reports it to the error sink.
  void reportFailure(const std::string& text) const;
  // A fatal line under the node's log name, when there is a logger.
  void log(const std::string& text) const;
};

}  // namespace generic_handler_base_internal

GenericHandlerBase::GenericHandlerBase(GenericHandlerConstructor& description,
                                       std::weak_ptr<Queue> queue,
                                       std::shared_ptr<Logger>& logger,
                                       std::shared_ptr<ConfigurationPath>& paths)
    : QueueWorkerBase(queue, description.nodeDescription.at("module_name").get_as<std::string>()),
      logger(logger),
      logName(description.nodeDescription.at("module_name").get_as<std::string>()),
      impl(std::make_shared<GenericHandlerBaseImpl>(description, logger, paths, queue)) {
  log("GenericHandlerBase", logging::trace);
}

GenericHandlerBase::~GenericHandlerBase() {
  log("~GenericHandlerBase begin", logging::trace);
  impl->running.store(false);
  impl->inbox.setDisabledState();
  if (impl->workerThread.joinable()) {
    if (impl->workerThread.get_id() == std::this_thread::get_id()) {
      // The worker released the last reference itself, in a turn: it can
      // not be joined from here, and it goes on with the implementation
      // object alone until it sees `running` cleared.
      impl->workerThread.detach();
    } else {
      impl->workerThread.join();
    }
  }
  log("~GenericHandlerBase end", logging::trace);
}

void GenericHandlerBase::start() {
  std::shared_ptr<QueueWorkerBase> owner = shared_from_this();
  impl->self = owner;
  impl->running.store(true);
  // Not a call through `this`: the thread may start only after the node's
  // destruction has begun, and it may outlive the node (see the header).
  impl->workerThread = std::thread(
      [loop = generic_handler_base_internal::WorkerLoop{impl, instanceData, logName}] {
        loop.run();
      });
}

void GenericHandlerBase::pushTask(const Queue::Task& task) { pushTask(Queue::Task(task)); }

void GenericHandlerBase::pushTask(Queue::Task&& task) {
  if (task.type == QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT) {
    impl->settingsArrived.store(true);
  }
  impl->inbox.pushNewTask(std::move(task));
}

const Queue::Task::__TaskTypeCollection& GenericHandlerBase::getAcceptedTaskTypes() const {
  return impl->acceptedTaskTypes;
}

bool GenericHandlerBase::getFilterResult(const Queue::Task& task) {
  return impl->inbox.getFilterResult(task);
}

void GenericHandlerBase::log(const std::string& text, logging::severity_level severity) {
  if (logger) logger->log("*" + logName + "* " + text, severity);
}

void GenericHandlerBase::workerThreadFunc() {
  generic_handler_base_internal::WorkerLoop{impl, instanceData, logName}.run();
}

namespace generic_handler_base_internal {

void WorkerLoop::run() const {
  impl->initialSetupProcedure();
  bool goOn = true;
  while (goOn) {
    try {
      goOn = turn();
    } catch (...) {
      // Also exceptions outside the standard family: not ours to let the
      // whole agent die for. Report and go on with the next turn.
      reportFailure(Queue::describeCurrentException());
    }
  }
  impl->inbox.setDisabledState();
}

bool WorkerLoop::turn() const {
  GenericHandlerBaseImpl& state = *impl;
  if (!state.running.load()) return false;
  Queue::Task task;
  const bool got = state.inbox.getTaskWithTimeout(task, state.regularHandlersMaxWorkPeriod);
  if (!state.running.load()) return false;
  // Every run notes its start: a trace of any send it makes (a traced
  // handler's or a traced output link's) begins there.
  auto noteRunStart = [&state] {
    state.handlerRunStart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  };
  if (got) {
    auto running = makeRunningMarker(instanceData);
    std::shared_ptr<Queue> queue = state.queue.lock();
    auto found = state.taskHandlers.find(task.type);
    if (queue && found != state.taskHandlers.end()) {
      // A copy: relinking inside the handler may replace the table's entry.
      GenericHandlerBaseImpl::TaskHandler handler = found->second;
      noteRunStart();
      if (state.tracesEnabled && state.tracedTaskTypes.count(task.type) != 0) {
        struct TracedRun {
          GenericHandlerBaseImpl& state;
          ~TracedRun() { state.tracingCurrentTask = false; }
        } traced{state};
        state.tracingCurrentTask = true;
        handler(task, queue, state.accessHelper);
      } else {
        handler(task, queue, state.accessHelper);
      }
    }
  }
  for (auto& regular : state.regularHandlers) {
    std::shared_ptr<Queue> queue = state.queue.lock();
    if (!queue) continue;
    noteRunStart();
    regular(queue, state.accessHelper);
  }
  if (state.dropRequested.load()) {
    std::shared_ptr<Queue> queue = state.queue.lock();
    std::shared_ptr<QueueWorkerBase> me = state.self.lock();
    if (queue && me) queue->signWorkerForDrop(std::move(me));
    return false;
  }
  return true;
}

void WorkerLoop::reportFailure(const std::string& text) const {
  log("workerThreadFunc exception: " + text);
  try {
    Queue::publishErrorEvent(impl->queue, text);
  } catch (...) {
    log("workerThreadFunc error report failed: " + Queue::describeCurrentException());
  }
}

void WorkerLoop::log(const std::string& text) const {
  if (impl->logger) impl->logger->log("*" + logName + "* " + text, logging::fatal);
}

}  // namespace generic_handler_base_internal
