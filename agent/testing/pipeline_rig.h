// Test rig for standing handlers and pipeline nodes on a real queue.
//
// SettingsFeed plays the settings store: it answers the start-up settings
// requests of new workers with the newest settings and broadcasts every new
// version as the store does (a SETTINGS_FETCH_EVENT with a later time stamp
// whose "diff" is the whole new tree, so every worker takes it as a change
// of its own slice). Nodes created later, by the spawner or an array, start
// from what the others have.
//
// PipelineRig: a queue with a program log in a fresh workspace, the
// workspace paths, a settings feed and a recorder of worker errors. Its
// destructor purges the queue, so every worker is gone when it returns.
//
// Used from the test's thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "node_test_workers.h"
#include "queue/queue.h"
#include "queue_test_workers.h"
#include "vud/data/context.h"
#include "vud/testing/temp_dir.h"

class ConfigurationPath;
class Logger;

namespace node_testing {

class SettingsFeed {
 public:
  // Adds the answerer to `queue`; the first version is `initial`.
  SettingsFeed(const std::shared_ptr<Queue>& queue, Context initial);

  // Makes `global` the newest version and broadcasts it.
  void publish(Context global);

 private:
  std::weak_ptr<Queue> queue;
  std::shared_ptr<SettingsAnsweringWorker> answerer;
  std::chrono::steady_clock::time_point version;
};

// {"system": {"pipelines": [entries...], "relations": relations}}.
Context compiledSettings(std::vector<Context> entries, Context relations = Context());

class PipelineRig {
 public:
  explicit PipelineRig(Context initialSettings);
  ~PipelineRig();
  PipelineRig(const PipelineRig&) = delete;
  PipelineRig& operator=(const PipelineRig&) = delete;

  // The texts of the ERROR_EVENT tasks so far ("error" / "msg").
  std::vector<std::string> errorTexts() const;
  // Waits until `count` errors arrived; false after kPatience.
  bool waitForErrors(std::size_t count) const;

  vud::testing::TempDir workspace;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<queue_testing::RecordingWorker> errors;
  SettingsFeed feed;
};

}  // namespace node_testing
