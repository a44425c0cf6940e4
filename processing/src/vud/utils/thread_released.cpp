#include "vud/utils/thread_released.h"

namespace vud::data {

ThreadReleased::ThreadReleased() : std::runtime_error("Current thread has been released.") {}

ThreadReleased::~ThreadReleased() = default;

}  // namespace vud::data
