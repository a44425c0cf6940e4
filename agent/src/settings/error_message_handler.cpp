/*
 * Keeps a bounded list of reported errors, prints them to standard error and answers questions
 * about the newest one through a promise in the task. The front wraps the implementation, whose
 * constructor enters one handler per task type in taskHandlers.
 */
#include "settings/error_message_handler.h"

#include <future>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "logger.h"

namespace error_message_handler {

using Context = vud::data::context::v2::Context;

// A missing key counts as false, so senders name only the flags they set.
bool flagOf(const Context& tree, const std::string& key) {
  const Context* member = tree.findMember(key);
  return member != nullptr && member->as<bool>();
}

}  // namespace error_message_handler

// --- Front ----------------------------------------------------------------------------

ErrorMessageHandler::ErrorMessageHandler(std::weak_ptr<Queue> queue,
                                         std::shared_ptr<Logger>& logger,
                                         std::shared_ptr<ConfigurationPath>& paths)
    : HandWrittenHandlerFront(queue, "ErrorMessageHandler", "ErrorMessageHandler", logger,
                              std::make_shared<ErrorMessageHandlerImpl>(logger, paths, queue)) {}

// --- Implementation ---------------------------------------------------------------------

// The sink reads no settings and follows no gate: its slicer is never used.
ErrorMessageHandlerImpl::ErrorMessageHandlerImpl(std::shared_ptr<Logger> logger,
                                                 std::shared_ptr<ConfigurationPath> paths,
                                                 std::weak_ptr<Queue> queue)
    : HandWrittenHandlerCore("ErrorMessageHandlerImpl", {QueueBaseTypes::SystemTypes::ERROR_EVENT},
                             std::move(logger), std::move(paths), std::move(queue),
                             NodeSettingsSlicer(vud::data::ContextPath())) {
  taskHandlers[QueueBaseTypes::SystemTypes::ERROR_EVENT] =
      [this](std::shared_ptr<Queue>& q, Queue::Task& task) { handleErrorEvent(task, q); };
  taskHandlers[QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT] =
      [this](std::shared_ptr<Queue>& q, Queue::Task& task) { handleSettingsFetch(task, q); };
}

// A settings broadcast is accepted and changes nothing.
void ErrorMessageHandlerImpl::handleSettingsFetch(Queue::Task&, std::shared_ptr<Queue>&) {}

void ErrorMessageHandlerImpl::handleErrorEvent(Queue::Task& task, std::shared_ptr<Queue>&) {
  using error_message_handler::flagOf;
  using Context = vud::data::context::v2::Context;

  // The request first: it is answered from the list as it was before this
  // task's own report.
  if (flagOf(task, "check")) {
    auto promise = task.at("error_promise").as<std::shared_ptr<std::promise<void>>>();
    // The newest error travels as an exception, so the asker's future throws it from get(); an
    // empty list lets get() return normally.
    if (errors.empty()) {
      promise->set_value();
    } else {
      promise->set_exception(std::make_exception_ptr(std::runtime_error(errors.back())));
    }
    // Removes the error just reported. With A then B stored, repeated popping checks give B, then
    // A, then success.
    if (flagOf(task, "with_error_pop") && !errors.empty()) errors.pop_back();
  }

  if (const Context* error = task.findMember("error")) {
    std::string message = error->at("msg").as<std::string>();
    const bool noPrint = flagOf(*error, "force_no_print");
    const bool forcePrint = flagOf(*error, "force_print");
    // Errors are printed by default; "force_no_print" silences them unless "force_print" is set
    // too. Either way the error is stored.
    if (!noPrint || forcePrint) std::cerr << message << std::endl;
    errors.push_back(std::move(message));
    // One error is added per call, so dropping one, the oldest, restores the limit.
    if (errors.size() > kMaxStoredErrors) errors.pop_front();
  }
}
