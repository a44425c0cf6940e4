// The two questions every worker may ask the settings store through the
// queue: the current settings (SETTINGS_REQUEST_EVENT) and the default
// settings (DEFAULT_SETTINGS_REQUEST_EVENT). Each posts an unskippable task
// carrying a promise under "settings_promise" and blocks until the store
// answers.
//
// They live here, below the node frame, so that nodes can ask without
// knowing the store; the store's class (settings/reconfiguration_handler.h)
// derives from this one, so callers above spell them
// ReconfigurationHandler::getSettings and ::getDefaultSettings.
#pragma once

#include <memory>

#include "vud/data/context.h"

class Queue;

class SettingsStoreRequests {
 public:
  // The current settings: "last_update", "settings" (Queue::SettingsData)
  // and "diff" once there has been a change. `waitMs` bounds the wait
  // (Queue::RequestTimeout after it); a negative wait has no limit.
  // Rethrows what the store stored. Never call it on the store's thread.
  static vud::data::context::v2::Context getSettings(std::shared_ptr<Queue>& queue, int waitMs);
  // The default settings: "settings" and "last_update".
  static vud::data::context::v2::Context getDefaultSettings(std::shared_ptr<Queue>& queue,
                                                            int waitMs);
};
