// The request through which a worker asks the settings store for the current
// settings: a SETTINGS_REQUEST_EVENT task carrying a promise under
// "settings_promise", published unskippable, answered with a tree in the
// SETTINGS_FETCH_EVENT payload layout ("last_update", "settings", "diff").
#pragma once

#include <cstdint>
#include <memory>

#include "vud/data/context.h"

class Queue;

// Blocks the calling thread until the store answers or `wait` milliseconds
// pass (see Queue::makePseudoSynchronousTask); rethrows what the store
// stored. Never call it on the store's own thread.
vud::data::context::v2::Context requestCurrentSettings(std::shared_ptr<Queue>& queue,
                                                       uint32_t wait);
