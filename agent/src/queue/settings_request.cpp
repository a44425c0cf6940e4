#include "queue/settings_request.h"

#include <future>
#include <utility>

#include "queue/queue.h"

using Context = vud::data::context::v2::Context;

Context requestCurrentSettings(std::shared_ptr<Queue>& queue, uint32_t wait) {
  return Queue::makePseudoSynchronousTask<Context>(
      queue,
      [](Queue::Task& task) {
        auto promise = std::make_shared<std::promise<Context>>();
        task.type = QueueBaseTypes::SystemTypes::SETTINGS_REQUEST_EVENT;
        task["settings_promise"] = promise;
        return promise;
      },
      wait, true, nullptr);
}
