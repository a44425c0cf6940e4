// ReconfigurationHandler: the settings store, one of the standing handlers.
//
// It keeps the agent's whole configuration as one settings tree: the
// start-up overrides, one member per document of the workspace's
// configuration folder (named by its path below it, cut before ".json",
// "/" made "_"), and "system", the pipeline compiled by DUNCCompiler. It
// checks every tree it reads (reconfiguration_sanity_checker.h), writes
// changes back to the documents, and announces the settings to every worker
// with SETTINGS_FETCH_EVENT: after each change and on its own, 1, 2, ... 9
// time units apart and then every 10.
//
// Nobody calls the store directly: workers post requests through the queue
// with the static operations below, which block until it answers.
//
// Ownership: the application creates it and hands it to the queue, which
// owns it. Threads: one worker thread serves the requests one at a time;
// one more thread repeats the broadcast. The request operations run on the
// caller's thread and must not be called from the store's threads.
#pragma once

#include <boost/log/trivial.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "queue/queue.h"
#include "queue/settings_request.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;
class ReconfigurationHandlerImpl;

// How a settings update is posted; setters chain.
class UpdateSettingsTaskOptions {
 public:
  // Carried as "__force_no_restart"; the store takes no decision on it.
  UpdateSettingsTaskOptions& withForceNoRestart(bool value);
  // Replace the documents by the default ones instead of calling an updater.
  UpdateSettingsTaskOptions& withRestoreDefaults(bool value);
  // Ask for "task_accepted_promise" in the answer: the store holds back the
  // broadcast of the change until it is fulfilled. updateSettings fulfils
  // it once the callback has returned or thrown.
  UpdateSettingsTaskOptions& withTaskAcceptedPromise(bool value);

  bool forceNoRestart = false;
  bool restoreDefaults = false;
  bool taskAcceptedPromise = true;
};

// The rhythm of the store's repeated broadcast. Tests shrink the unit and
// watch the periods: `beforeWait` gets each period (in units) before its
// wait, on the broadcast thread.
struct SettingsFetchRhythm {
  std::chrono::milliseconds unit{1000};
  std::function<void(int)> beforeWait;
};

class ReconfigurationHandler : public QueueWorkerBase, public SettingsStoreRequests {
 public:
  using Context = vud::data::context::v2::Context;
  using SettingsFunction = std::function<void(Context&)>;

  using FetchRhythm = SettingsFetchRhythm;

  // Reads, checks and compiles the settings before it returns. Throws when
  // a document is not JSON (naming the file) or a check rejects the
  // documents; a missing configuration folder or a failed compile is only
  // logged.
  ReconfigurationHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                         std::shared_ptr<ConfigurationPath>& paths, const Context& overrides,
                         FetchRhythm rhythm = FetchRhythm());
  // Stops and joins both threads.
  ~ReconfigurationHandler() override;

  void start() override;
  void pushTask(const Queue::Task& task) override;
  void pushTask(Queue::Task&& task) override;
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override;
  void workerThreadFunc() override;
  bool getFilterResult(const Queue::Task& task) override;

  // From now on a pipeline whose entries name an unknown node kind (one
  // `isKind` says false for) or a missing preset document does not compile,
  // so an update that leads to one is refused. Call once every kind is
  // registered; any thread.
  void refuseUnknownNodeKinds(std::function<bool(const std::string&)> isKind);

  // Changes the settings: the store calls `updater` on its thread with a
  // copy of the current rendered settings (a masked secret left in place
  // keeps the stored one), writes what changed to the documents, re-reads
  // and checks them, compiles the pipeline when its document or a preset or
  // service document it uses changed, and publishes the result. Only a
  // change moves "update_timepoint" (and the broadcasts' "last_update"), so
  // that a worker takes each difference once. A changed document that does not fit what the
  // agent reads (settings_checks.h) is refused before anything is written.
  // Waits without limit; then calls `callback` (when set) on this thread
  // with the answer: "files_changed", "new_settings", "update_timepoint",
  // and when present "compiler_log", "diff", "task_accepted_promise", and
  // "error" (why the change was refused, or put back after the documents
  // did not read back; "files_changed" is 0). Throws what the update failed
  // with (naming the declaration document for a failed compile).
  static void updateSettings(std::shared_ptr<Queue>& queue, SettingsFunction updater,
                             SettingsFunction callback,
                             UpdateSettingsTaskOptions options = UpdateSettingsTaskOptions());

  // "*ReconfigurationHandler* " + message, when there is a log.
  void log(const std::string& message, boost::log::trivial::severity_level severity) const;

 private:
  std::shared_ptr<ReconfigurationHandlerImpl> impl;
  std::shared_ptr<Logger> logger;
};
