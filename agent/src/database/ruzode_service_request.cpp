#include "database/ruzode_service_request.h"

#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>

#include "queue/queue.h"
#include "queue/queue_base_types.h"

namespace ruzode_service {

std::shared_ptr<Container> request(const std::shared_ptr<Queue>& queue) {
  using Answer = std::shared_ptr<Container>;
  Answer service;
  try {
    service = Queue::makePseudoSynchronousTask<Answer>(
        queue,
        [](Queue::Task& task) {
          auto promise = std::make_shared<std::promise<Answer>>();
          task.type = QueueBaseTypes::SystemTypes::RUZODE_SERVICE_REQUEST_EVENT;
          task["service_promise"] = promise;
          return promise;
        },
        static_cast<std::uint32_t>(std::chrono::milliseconds(kRequestWait).count()), false,
        "recognition service request");
  } catch (const Queue::RequestTimeout&) {
    throw std::runtime_error("no recognition service: no answer within " +
                             std::to_string(kRequestWait.count()) + " s");
  } catch (const std::future_error&) {
    // Nobody took the request.
    throw std::runtime_error("no recognition service");
  } catch (const std::exception& e) {
    // The node could not make the service; the next request tries again.
    throw std::runtime_error(std::string("no recognition service: ") + e.what());
  }
  if (!service) throw NullAnswer("no recognition service");
  return service;
}

}  // namespace ruzode_service
