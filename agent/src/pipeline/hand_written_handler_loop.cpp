#include "pipeline/hand_written_handler_loop.h"

#include <exception>
#include <string>

#include "queue/queue_base_types.h"
#include "queue/settings_request.h"

void runHandWrittenWorkerLoop(const std::shared_ptr<HandWrittenHandlerCore>& impl,
                              const std::weak_ptr<QueueWorkerBase>& self,
                              const std::weak_ptr<Queue>& frontQueue,
                              const std::shared_ptr<InstancesLogger::InstanceData>& instanceData,
                              const std::string& className, const std::shared_ptr<Logger>& logger,
                              const HandWrittenLoopOptions& options) {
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
