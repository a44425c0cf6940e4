#include "settings/reconfiguration_handler.h"

#include <exception>
#include <future>
#include <utility>

#include "instances_logger.h"
#include "logger.h"
#include "settings/reconfiguration_handler_impl.h"

namespace logging = boost::log::trivial;
using Context = vud::data::context::v2::Context;

UpdateSettingsTaskOptions& UpdateSettingsTaskOptions::withForceNoRestart(bool value) {
  forceNoRestart = value;
  return *this;
}

UpdateSettingsTaskOptions& UpdateSettingsTaskOptions::withRestoreDefaults(bool value) {
  restoreDefaults = value;
  return *this;
}

UpdateSettingsTaskOptions& UpdateSettingsTaskOptions::withTaskAcceptedPromise(bool value) {
  taskAcceptedPromise = value;
  return *this;
}

ReconfigurationHandler::ReconfigurationHandler(std::weak_ptr<Queue> queue,
                                               std::shared_ptr<Logger>& logger,
                                               std::shared_ptr<ConfigurationPath>& paths,
                                               const Context& overrides, FetchRhythm rhythm)
    : QueueWorkerBase(queue, "ReconfigurationHandler"),
      impl(std::make_shared<ReconfigurationHandlerImpl>(
          Queue::Task::__TaskTypeCollection{
              QueueBaseTypes::SystemTypes::SETTINGS_UPDATE_EVENT,
              QueueBaseTypes::SystemTypes::SETTINGS_REQUEST_EVENT,
              QueueBaseTypes::SystemTypes::DEFAULT_SETTINGS_REQUEST_EVENT},
          logger, paths, queue, overrides, std::move(rhythm))),
      logger(logger) {
  log("ReconfigurationHandler", logging::trace);
}

ReconfigurationHandler::~ReconfigurationHandler() {
  log("~ReconfigurationHandler begin", logging::trace);
  {
    std::lock_guard<std::mutex> lock(impl->fetchMutex);
    impl->running.store(false);
    impl->fetchCondition.notify_one();
  }
  impl->inbox.setDisabledState();
  if (impl->workerThread.joinable()) impl->workerThread.join();
  if (impl->fetchThread.joinable()) impl->fetchThread.join();
  log("~ReconfigurationHandler end", logging::trace);
}

void ReconfigurationHandler::start() {
  impl->running.store(true);
  impl->workerThread = std::thread([this] { workerThreadFunc(); });
  impl->fetchThread = std::thread([impl = impl] { impl->settingsFetchThread(); });
}

void ReconfigurationHandler::refuseUnknownNodeKinds(
    std::function<bool(const std::string&)> isKind) {
  impl->setNodeKindCheck(std::move(isKind));
}

void ReconfigurationHandler::pushTask(const Queue::Task& task) { impl->inbox.pushNewTask(task); }

void ReconfigurationHandler::pushTask(Queue::Task&& task) {
  impl->inbox.pushNewTask(std::move(task));
}

const Queue::Task::__TaskTypeCollection& ReconfigurationHandler::getAcceptedTaskTypes() const {
  return impl->acceptedTaskTypes;
}

bool ReconfigurationHandler::getFilterResult(const Queue::Task& task) {
  return impl->inbox.getFilterResult(task);
}

void ReconfigurationHandler::workerThreadFunc() {
  while (impl->running.load()) {
    try {
      Queue::Task task;
      {
        auto sleeping = makeSleepingMarker(instanceData);
        task = impl->inbox.getTask();
      }
      if (!impl->running.load()) break;
      std::shared_ptr<Queue> locked = impl->queue.lock();
      if (!locked) continue;
      auto handler = impl->handlers.find(task.type);
      if (handler != impl->handlers.end()) {
        handler->second(task, locked);
      } else {
        impl->log("Unknown task type '" + task.type + "'", logging::warning);
      }
    } catch (...) {
      // Anything else too: an exception leaving the thread ends the agent.
      const std::string text = Queue::describeCurrentException();
      log("workerThreadFunc exception: " + text, logging::fatal);
      try {
        Queue::publishErrorEvent(queue, text);
      } catch (...) {
        // The log has it; the loop goes on.
      }
    }
  }
}

void ReconfigurationHandler::log(const std::string& message,
                                 logging::severity_level severity) const {
  if (logger) logger->log("*ReconfigurationHandler* " + message, severity);
}

void ReconfigurationHandler::updateSettings(std::shared_ptr<Queue>& queue, SettingsFunction updater,
                                            SettingsFunction callback,
                                            UpdateSettingsTaskOptions options) {
  Context answer = Queue::makePseudoSynchronousTask<Context>(
      queue,
      [&](Queue::Task& task) {
        auto promise = std::make_shared<std::promise<Context>>();
        task.type = QueueBaseTypes::SystemTypes::SETTINGS_UPDATE_EVENT;
        task["__force_no_restart"] = options.forceNoRestart;
        task["restore_defaults"] = options.restoreDefaults;
        task["update_result_promise"] = promise;
        task["config_updater"] = updater;
        if (options.taskAcceptedPromise) task["include_task_accepted_promise"] = true;
        return promise;
      },
      Queue::WAIT_WITHOUT_LIMIT, false, "settings update");

  // The store holds its settings lock until the acceptance promise is
  // fulfilled: it is fulfilled here whatever the callback does.
  std::shared_ptr<std::promise<void>> accepted;
  if (const Context* member = answer.findMember("task_accepted_promise")) {
    accepted = member->as<std::shared_ptr<std::promise<void>>>();
  }
  auto accept = [&accepted] {
    if (!accepted) return;
    try {
      accepted->set_value();
    } catch (const std::future_error&) {
      // The callback fulfilled it.
    }
  };
  try {
    if (callback) callback(answer);
  } catch (...) {
    accept();
    throw;
  }
  accept();
}
