// The exception that tells a waiting worker thread its queue was released.
#pragma once

#include <stdexcept>

namespace vud::data {

// Thrown inside a dispatcher thread when the item queue it serves is
// released; the thread's own routine catches it and leaves its loop.
class ThreadReleased : public std::runtime_error {
 public:
  ThreadReleased();
  ~ThreadReleased() override;
};

}  // namespace vud::data
