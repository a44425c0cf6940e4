// Cutting one worker's own part out of the global settings tree.
//
// NodeSettingsSlicer finds a node's entry of the compiled pipeline
// ("system" / "pipelines", the entry whose "id" is the node's) or a fixed
// place of the tree, remembers the index where it found the entry, notices
// when the entries moved, and keeps the node's default settings beside it.
// complexSettingsSlicingWithDiffCheck is the whole settings fetch of a
// hand-written handler: stale tasks skipped, slice merged over the defaults,
// gates re-linked, the inbox's converter and the subscriptions renewed, and
// the decision whether the handler must apply its settings anew.
//
// Nothing here is locked: a slicer belongs to one worker and is used on that
// worker's thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "queue/queue.h"
#include "queue/settings_data.h"
#include "vud/data/context.h"
#include "vud/data/context_path.h"

class FunctorsLinkageHandler;
class QueueModuleTaskManager;

class NodeSettingsSlicer {
 public:
  using Context = vud::data::context::v2::Context;

  // A fixed place of the tree (normally without an any-child step).
  explicit NodeSettingsSlicer(const vud::data::ContextPath& path);
  NodeSettingsSlicer(const vud::data::ContextPath& path, const Context& defaults);
  // The entry of "system" / "pipelines" whose "id" is `nodeId`.
  explicit NodeSettingsSlicer(const std::string& nodeId);
  NodeSettingsSlicer(const std::string& nodeId, const Context& defaults);

  // The slice inside `global`, or the process-wide empty tree when there is
  // none. The reference points into `global`: do not keep it beyond the
  // tree's life. `force` skips the existence test of a settled path.
  const Context& sliceSettings(const Context& global, bool force);
  // As above, forced exactly for a fixed-path slicer.
  const Context& sliceSettings(const Context& global);

  Context& getDefaultSettings() { return defaultSettings; }
  vud::data::ContextPath& getConfigPath() { return configPath; }

  // The tree returned when there is no slice; one object for the process.
  static const Context& emptySlice();

 private:
  // Walks the entries of the node list; the last entry with the node's id
  // wins. True when one was found.
  bool searchNodeEntry(const Context& global);

  vud::data::ContextPath configPath;
  std::string nodeId;
  bool pathSettled;
  Context defaultSettings;
};

struct SettingsSliceResult {
  vud::data::context::v2::Context slicedSettings;
  bool skip = false;
  bool missing = false;
};

// The settings fetch of a hand-written handler. `lastUpdate` starts at the
// clock's minimum (nothing taken yet) and only grows. `taskTypesReceiver`
// (may be empty) gets the task types that now feed the handler's inputs.
// Throws the tree's errors for a malformed task or settings tree; the time
// stamp may already have advanced then.
SettingsSliceResult complexSettingsSlicingWithDiffCheck(
    vud::data::context::v2::Context& task, NodeSettingsSlicer& slicer,
    std::chrono::steady_clock::time_point& lastUpdate, FunctorsLinkageHandler& links,
    QueueModuleTaskManager& inbox,
    std::function<void(std::vector<std::string>&&)> taskTypesReceiver);

// Gives a copy of a node description fresh system-task package handlers, so
// that copies do not share pending tasks.
void performBufferUpdatersCopy(vud::data::context::v2::Context& description);

// Tells a handler when to say, once, that its part of the settings is
// missing: at the first fetch without it, and again only after it was back
// in between.
class MissingSettingsNotice {
 public:
  // True when `missing` and the fetch before had the part (or there was none).
  bool firstMiss(bool missing) {
    const bool first = missing && !missingBefore;
    missingBefore = missing;
    return first;
  }

 private:
  bool missingBefore = false;
};

// The global settings tree a settings-fetch record leads to.
const vud::data::context::v2::Context& globalSettingsOf(const Queue::SettingsData& data);
