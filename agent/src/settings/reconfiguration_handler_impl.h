// The inside of the settings store (reconfiguration_handler.h): loading,
// checking, compiling, writing and broadcasting the settings. Only the
// store's own files include it.
//
// Threads: built on the creating thread; afterwards the request handlers
// run on the worker thread only, settingsFetchThread on the broadcast
// thread. What both threads read is guarded by settingsMutex (current,
// lastDifference, lastUpdate) or atomic (fetchPeriod, running).
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "queue/settings_data.h"
#include "settings/reconfiguration_handler.h"
#include "settings/reconfiguration_sanity_checker.h"
#include "vud/data/context.h"
#include "vud/data/linked_context_wrapper.h"

class ConfigurationPath;
class Logger;

// A compile that failed, with the document it failed in (the pipeline
// document or a preset or service document it uses); what() is the
// compiler's own text.
class PipelineCompileFailure : public std::runtime_error {
 public:
  PipelineCompileFailure(const std::string& what, std::string document)
      : std::runtime_error(what), document(std::move(document)) {}
  std::string document;
};

class ReconfigurationHandlerImpl {
 public:
  using Context = vud::data::context::v2::Context;
  using MemberFiles = std::map<std::string, std::string>;
  using Handler = std::function<void(Queue::Task&, std::shared_ptr<Queue>&)>;

  ReconfigurationHandlerImpl(Queue::Task::__TaskTypeCollection&& types,
                             std::shared_ptr<Logger> logger,
                             std::shared_ptr<ConfigurationPath> paths, std::weak_ptr<Queue> queue,
                             const Context& overrides, ReconfigurationHandler::FetchRhythm rhythm);
  ReconfigurationHandlerImpl(const ReconfigurationHandlerImpl&) = delete;
  ReconfigurationHandlerImpl& operator=(const ReconfigurationHandlerImpl&) = delete;

  // Loading and compilation.
  Context readSettings(const Context& base, const MemberFiles& files);
  // Compiles when forced or when `difference` lists a document the pipeline
  // is declared in. Throws PipelineCompileFailure.
  Context callCompiler(Context& difference, Context& settings,
                       vud::data::LinkedContextWrapper& wrapper, bool force);
  void initCompilation();
  void checkForForceNoWebConfiguration(Context& settings);
  Context getDefaultSettingsObject();
  void handleDefaultSettingsRequestEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);

  // Update, writing and broadcast.
  void handleSettingsUpdateEventWrap(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void handleSettingsUpdateEvent(Queue::Task& task, std::shared_ptr<Queue> queue,
                                 bool forceNoRestart);
  // The first problem of a document the new tree changes ("" for none):
  // a document that does not fit what the agent reads is refused whole.
  std::string findRefusal(const Context& settings) const;
  // On success `settings` is moved into the returned wrapper. When the
  // documents cannot be written (none of them is changed) or do not read
  // back (the current ones are written back), the current settings are
  // returned and `rejection` gets the reason.
  vud::data::LinkedContextWrapper writeAndReadSettingsSafe(Context& settings, bool skipLinks);
  vud::data::LinkedContextWrapper writeSettings(const Context& settings, bool skipLinks);
  // Writes only the documents whose content differs from what they hold:
  // `onDisk` (a tree just written, whose members the documents hold) when
  // it has the member, else the document read here. All of them or none:
  // throws naming the document that could not be written.
  void writeSettingsRaw(const Context& settings, const Context* onDisk = nullptr);
  Context findRenderedSettingsDifference(const Context& settings);
  // Fulfils the update promise; the future of the acceptance promise when
  // one was asked for (the store keeps only the future, so an answer
  // dropped unread cannot hold it up for ever).
  // A non-empty `error` (a refused or reverted update) goes into the
  // answer as "error".
  std::future<void> sendSettingsPromise(bool includeAccepted,
                                        std::shared_ptr<std::promise<Context>>& promise,
                                        Context& compilerLog, unsigned long filesChanged,
                                        const std::string& error = std::string());
  void handleSettingsRequestEvent(Queue::Task& task, std::shared_ptr<Queue>& queue);
  void sendFetchEvent(std::shared_ptr<Queue> queue);
  void sendDatabaseDropSignal(std::shared_ptr<Queue> queue);
  void settingsFetchThread();

  void log(const std::string& message, boost::log::trivial::severity_level severity) const;

  std::string pipelineMemberName() const;
  // The documents of `settings` the pipeline is declared in: the pipeline
  // document and the presets and services it uses.
  std::set<std::string> declarationMembers(const Context& settings) const;
  std::function<bool(const std::string&)> nodeKindCheck() const;
  void setNodeKindCheck(std::function<bool(const std::string&)> isKind);
  // One WARNING per member of the documents read that does not fit what its
  // reader expects (a document edited by hand).
  void warnAboutStoredProblems() const;

  Queue::Task::__TaskTypeCollection acceptedTaskTypes;
  std::shared_ptr<Logger> logger;
  MemberFiles memberFiles;
  std::shared_ptr<ConfigurationPath> paths;
  std::atomic<bool> running{false};
  std::thread workerThread;
  QueueModuleTaskManager inbox;
  std::weak_ptr<Queue> queue;
  std::vector<std::shared_ptr<ReconfigurationSanityChecker>> checkers;
  std::map<std::string, Handler> handlers;
  Queue::SettingsData current;
  std::shared_ptr<const Context> lastDifference;
  std::chrono::steady_clock::time_point lastUpdate;
  Context overrides;
  std::atomic<int> fetchPeriod{1};
  std::mutex settingsMutex;
  std::condition_variable fetchCondition;
  std::mutex fetchMutex;
  std::thread fetchThread;
  ReconfigurationHandler::FetchRhythm rhythm;
  // Why the running update's documents were put back ("" when they were
  // not); the update's answer carries it. Worker thread only.
  std::string rejection;
  // Empty until every node kind is registered.
  mutable std::mutex nodeKindsMutex;
  std::function<bool(const std::string&)> isNodeKind;
};

// Whether the file at `relative` below the configuration folder is a
// settings document: its name ends in ".json". Other files (a certificate,
// notes) are left alone.
bool isSettingsDocument(const std::string& relative);
// Adds the settings documents below `directory` to `files` (member name to
// path), following links but entering each folder once. `prefix` is the
// path of `directory` below the configuration folder ("" or "VUD/"); `seen`
// holds the folders entered so far; `skipped` (when given) gets the paths
// of the other files.
void __getAllCodenames(const std::string& directory, const std::string& prefix,
                       ReconfigurationHandlerImpl::MemberFiles& files,
                       const std::shared_ptr<Logger>& logger, std::vector<std::string>& seen,
                       std::vector<std::string>* skipped = nullptr);
// The member name of a document at `relative` below the configuration
// folder: cut before the first ".json", "\" and "/" made "_".
std::string settingsMemberName(const std::string& relative);
