// The one way a node asks for the program's recognition service: a
// RUZODE_SERVICE_REQUEST_EVENT through the queue, answered by the
// recognition-service node with the shared container of the engine service.
//
// Called on the requester's own worker thread (never on the answering
// node's); blocks at most kRequestWait.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>

#include "deze/rorurud_areravo.h"
#include "restricted_access_container.h"

class Queue;

namespace ruzode_service {

using Handle = deze::light_shared_ptr<deze::RorurudAreravo>;
using Container = RestrictedAccessContainer<Handle>;

// How long a requester waits for the answer.
constexpr std::chrono::seconds kRequestWait{60};

// The answer held no container at all.
class NullAnswer : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The service's container. Throws std::runtime_error beginning "no
// recognition service" when nothing answers in time, nobody answers, or the
// service could not be made (the node's reason follows then); NullAnswer
// (the same text) when the answer is an empty pointer.
std::shared_ptr<Container> request(const std::shared_ptr<Queue>& queue);

}  // namespace ruzode_service
