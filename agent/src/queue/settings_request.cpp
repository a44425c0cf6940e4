/*
 * Asks for settings in one blocking round trip: a task of the wanted type goes out with a promise
 * inside, and the caller gets the Context put into it.
 */
#include "queue/settings_request.h"

#include <future>
#include <string>
#include <utility>

#include "queue/queue.h"

namespace settings_request {

using Context = vud::data::context::v2::Context;

Context ask(std::shared_ptr<Queue>& queue, const std::string& type, int waitMs) {
  // Negative values are mapped before the cast, which would turn them into huge finite waits: -1
  // becomes the no-limit constant, 500 stays 500.
  const std::uint32_t wait =
      waitMs < 0 ? Queue::WAIT_WITHOUT_LIMIT : static_cast<std::uint32_t>(waitMs);
  return Queue::makePseudoSynchronousTask<Context>(
      queue,
      [&type](Queue::Task& task) {
        // Shared, because the task and the waiting side each hold it.
        auto promise = std::make_shared<std::promise<Context>>();
        task.type = type;
        task["settings_promise"] = promise;
        return promise;
      },
      wait, true, nullptr);
}

}  // namespace settings_request

vud::data::context::v2::Context SettingsStoreRequests::getSettings(std::shared_ptr<Queue>& queue,
                                                                   int waitMs) {
  return settings_request::ask(queue, QueueBaseTypes::SystemTypes::SETTINGS_REQUEST_EVENT, waitMs);
}

vud::data::context::v2::Context SettingsStoreRequests::getDefaultSettings(
    std::shared_ptr<Queue>& queue, int waitMs) {
  return settings_request::ask(queue, QueueBaseTypes::SystemTypes::DEFAULT_SETTINGS_REQUEST_EVENT,
                               waitMs);
}
