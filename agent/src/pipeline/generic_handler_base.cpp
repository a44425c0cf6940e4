#include "pipeline/generic_handler_base.h"

#include <chrono>
#include <exception>
#include <thread>
#include <utility>

#include "pipeline/generic_handler_base_impl.h"
#include "instances_logger.h"
#include "logger.h"

namespace logging = boost::log::trivial;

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
      // The worker released the last reference itself (its drop was refused
      // by a stopping queue); it holds the state until it returns.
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
  impl->workerThread = std::thread([this] { workerThreadFunc(); });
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
  // The node may be destroyed by the last turn (see the destructor): from
  // then on only this reference is used.
  std::shared_ptr<GenericHandlerBaseImpl> state = impl;
  state->initialSetupProcedure();
  bool goOn = true;
  while (goOn) {
    try {
      goOn = workerTurn();
    } catch (...) {
      // Also exceptions outside the standard family: not ours to let the
      // whole agent die for. Report and go on with the next turn.
      reportFailure(Queue::describeCurrentException());
    }
  }
  state->inbox.setDisabledState();
}

bool GenericHandlerBase::workerTurn() {
  GenericHandlerBaseImpl& node = *impl;
  if (!node.running.load()) return false;
  Queue::Task task;
  const bool got = node.inbox.getTaskWithTimeout(task, node.regularHandlersMaxWorkPeriod);
  if (!node.running.load()) return false;
  if (got) {
    auto running = makeRunningMarker(instanceData);
    std::shared_ptr<Queue> queue = node.queue.lock();
    auto found = node.taskHandlers.find(task.type);
    if (queue && found != node.taskHandlers.end()) {
      // A copy: relinking inside the handler may replace the table's entry.
      GenericHandlerBaseImpl::TaskHandler handler = found->second;
      if (node.tracesEnabled && node.tracedTaskTypes.count(task.type) != 0) {
        struct TracedRun {
          GenericHandlerBaseImpl& node;
          ~TracedRun() { node.tracingCurrentTask = false; }
        } traced{node};
        node.tracingCurrentTask = true;
        node.tracedHandlerStart = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        handler(task, queue, node.accessHelper);
      } else {
        handler(task, queue, node.accessHelper);
      }
    }
  }
  for (auto& regular : node.regularHandlers) {
    std::shared_ptr<Queue> queue = node.queue.lock();
    if (queue) regular(queue, node.accessHelper);
  }
  if (node.dropRequested.load()) {
    std::shared_ptr<Queue> queue = node.queue.lock();
    std::shared_ptr<QueueWorkerBase> me = node.self.lock();
    if (queue && me) queue->signWorkerForDrop(std::move(me));
    return false;
  }
  return true;
}

void GenericHandlerBase::reportFailure(const std::string& text) {
  log("workerThreadFunc exception: " + text, logging::fatal);
  try {
    Queue::publishErrorEvent(impl->queue, text);
  } catch (...) {
    log("workerThreadFunc error report failed: " + Queue::describeCurrentException(),
        logging::fatal);
  }
}
