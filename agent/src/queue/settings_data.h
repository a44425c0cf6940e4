// Queue::SettingsData: the settings record that settings answers and
// SETTINGS_FETCH_EVENT broadcasts carry under "settings", as one typed leaf.
//
// It only shares the two trees: copying the record copies two references.
// A published tree is never changed (the settings store publishes new ones),
// so any number of workers read them at once without a lock.
#pragma once

#include <memory>

#include "queue/queue.h"
#include "vud/data/context.h"
#include "vud/data/linked_context_wrapper.h"

struct Queue::SettingsData {
  // The rendered settings: every "$ref" replaced by what it points to. The
  // tree workers read; empty (never null) in a default record.
  std::shared_ptr<const vud::data::context::v2::Context> rendered =
      std::make_shared<const vud::data::context::v2::Context>();
  // The same settings with their links in place, as written to disk.
  vud::data::LinkedContextWrapper linked{std::make_shared<vud::data::context::v2::Context>()};
};
