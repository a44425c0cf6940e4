#include "database/database_sync_handler.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "configuration_path.h"
#include "database/database_fabrica.h"
#include "database/database_vud.h"
#include "database/ruzode_service_request.h"
#include "http_server/local_database_status.h"
#include "instances_logger.h"
#include "logger.h"
#include "pipeline/module_registry.h"
#include "pipeline/static_gate_meta_registry.h"
#include "queue/queue_base_types.h"
#include "secret_masking.h"
#include "vud/data/zelkit_utils.h"

namespace severity = boost::log::trivial;

namespace database_sync_handler {

namespace types = QueueBaseTypes::SystemTypes;
namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using ServicePtr = std::shared_ptr<DatabaseVUD::ServiceContainer>;
using DatabasePromise = std::shared_ptr<std::promise<std::shared_ptr<Context>>>;

const char* const kKindName = "DatabaseSyncHandler";

std::atomic<int64_t> timeUnitMs{1000};

const StaticGateMetaRegistry<DatabaseSyncHandler>& kDeclaredGates =
    StaticGateMetaRegistry<DatabaseSyncHandler>::get()
        .registerGate("get_database", "input", QueueBaseTypes::ContentType())
        .registerGate("share_database", "output",
                      QueueBaseTypes::PredefinedBaseTaskContentTypes::DATABASE);

// Only a change of the node's reference count.
bool onlyReferenceCountChanged(const Context& difference) {
  return difference.isObject() && difference.size() == 1 &&
         difference.findMember("ref_count") != nullptr;
}

// Removes everything below `folder` that is not a folder, and the empty
// folders; enters the others. A link is never followed: it is removed
// itself, whatever it points at.
uint64_t removeBelow(const fs::path& folder, const std::atomic<bool>& running) {
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    entries.push_back(entry.path());
  }
  uint64_t removed = 0;
  for (const fs::path& entry : entries) {
    if (!running.load()) break;
    const fs::file_status status = fs::symlink_status(entry);
    if (status.type() == fs::file_type::not_found) continue;
    if (fs::is_directory(status) && !fs::is_empty(entry)) {
      removed += removeBelow(entry, running);
      continue;
    }
    // Throws on failure; a folder the walk just emptied goes on a later run.
    fs::remove(entry);
    ++removed;
  }
  return removed;
}

}  // namespace database_sync_handler

// --- Front ----------------------------------------------------------------------------

DatabaseSyncHandler::DatabaseSyncHandler(std::weak_ptr<Queue> queue,
                                         std::shared_ptr<Logger>& logger,
                                         std::shared_ptr<ConfigurationPath>& paths,
                                         const std::string& nodeId)
    : HandWrittenHandlerFront(
          queue, std::string(database_sync_handler::kKindName) + "@" + nodeId,
          database_sync_handler::kKindName, logger,
          std::make_shared<DatabaseSyncHandlerImpl>(
              logger, paths, queue, nodeId,
              ModuleRegistry::getInstance().getDefaultSettings(database_sync_handler::kKindName))) {
  // The node builds from the store's broadcasts.
  loopOptions.requestSettings = false;
}

DatabaseSyncHandler::~DatabaseSyncHandler() {
  leave([this] { impl->stopThreads(); }, true);
}

void DatabaseSyncHandler::start() {
  if (impl->syncThread.joinable() || impl->trashThread.joinable()) std::terminate();
  HandWrittenHandlerFront::start();
  // The threads hold the implementation, never the front.
  impl->syncThread = std::thread([impl = impl] { impl->databaseSyncThread(); });
  impl->trashThread = std::thread([impl = impl] { impl->continiousTrashCollection(); });
}

void DatabaseSyncHandler::setTimeUnit(std::chrono::milliseconds unit) {
  database_sync_handler::timeUnitMs.store(unit.count());
}

std::chrono::milliseconds DatabaseSyncHandler::timeUnit() {
  return std::chrono::milliseconds(database_sync_handler::timeUnitMs.load());
}

// --- Implementation ---------------------------------------------------------------------

DatabaseSyncHandlerImpl::DatabaseSyncHandlerImpl(std::shared_ptr<Logger> logger,
                                                 std::shared_ptr<ConfigurationPath> paths,
                                                 std::weak_ptr<Queue> queue,
                                                 const std::string& nodeId, const Context& defaults)
    : HandWrittenHandlerCore("DatabaseSyncHandlerImpl",
                             {QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT,
                              QueueBaseTypes::SystemTypes::DATABASE_DROP_SIGNAL,
                              QueueBaseTypes::SystemTypes::GLOBAL_INTERRUPTION_EVENT},
                             std::move(logger), std::move(paths), std::move(queue),
                             NodeSettingsSlicer(nodeId, defaults)),
      nodeId(nodeId) {
  taskHandlers[QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT] =
      [this](std::shared_ptr<Queue>& locked, Queue::Task& task) {
        handleSettingsFetch(locked, task);
      };
  taskHandlers[QueueBaseTypes::SystemTypes::DATABASE_DROP_SIGNAL] =
      [this](std::shared_ptr<Queue>& locked, Queue::Task& task) {
        handleDatabaseDrop(locked, task);
      };
  taskHandlers[QueueBaseTypes::SystemTypes::GLOBAL_INTERRUPTION_EVENT] =
      [this](std::shared_ptr<Queue>& locked, Queue::Task& task) {
        handleInterruption(locked, task);
      };
  StaticGateMetaRegistry<DatabaseSyncHandler>::get().addInternallyLinkedInputFunctor(
      &linkage, "get_database", [this](Queue::Task& task, std::shared_ptr<Queue>& locked) {
        handleGetDatabase(task, locked);
      });
}

DatabaseSyncHandlerImpl::~DatabaseSyncHandlerImpl() {
  // The last holder may be one of the node's own threads, which cannot join
  // itself; any other still running would use freed members.
  for (std::thread* thread : {&workerThread, &syncThread, &trashThread}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() != std::this_thread::get_id()) std::terminate();
    thread->detach();
  }
}

std::string DatabaseSyncHandlerImpl::maskToken(std::string text) const {
  std::lock_guard<std::mutex> lock(tokenMutex);
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token, at + std::char_traits<char>::length(secret_masking::kMaskedSecret))) {
    text.replace(at, token.size(), secret_masking::kMaskedSecret);
  }
  return text;
}

void DatabaseSyncHandlerImpl::log(const std::string& message,
                                  boost::log::trivial::severity_level level) const {
  if (logger) logger->log("*DatabaseSyncHandlerImpl* " + maskToken(message), level);
}

std::string DatabaseSyncHandlerImpl::publishStatusMessage(const std::string& text) {
  std::string shown = maskToken(text);
  Queue::publishStatusMessage(queue, shown);
  return shown;
}

void DatabaseSyncHandlerImpl::withdrawStatusMessage(std::string& shown) {
  if (shown.empty()) return;
  Queue::withdrawStatusMessage(queue, shown);
  shown.clear();
}

void DatabaseSyncHandlerImpl::showSkipped(DatabaseVUD& database, std::string& shown) {
  const std::string skipped = database.skippedReport();
  const std::string text = skipped.empty() ? std::string() : "*DatabaseSyncHandlerImpl* " + skipped;
  if (!text.empty() && maskToken(text) == shown) return;
  withdrawStatusMessage(shown);
  if (!text.empty()) shown = publishStatusMessage(text);
}

bool DatabaseSyncHandlerImpl::pause(int64_t units) {
  std::unique_lock<std::mutex> lock(threadMutex);
  threadCondition.wait_until(
      lock, std::chrono::steady_clock::now() + units * DatabaseSyncHandler::timeUnit(),
      [this] { return !running.load(); });
  return running.load();
}

void DatabaseSyncHandlerImpl::signalStop() {
  running.store(false);
  inbox.setDisabledState();
  {
    std::lock_guard<std::mutex> lock(requestsMutex);
    stopped = true;
  }
  answerWaitingRequests(nullptr);
  {
    std::lock_guard<std::mutex> threads(threadMutex);
    std::lock_guard<std::mutex> synced(syncMutex);
    if (std::shared_ptr<DatabaseVUD> database = syncedDatabase.lock()) database->shutdown();
    threadCondition.notify_all();
  }
}

void DatabaseSyncHandlerImpl::stopThreads() {
  signalStop();
  for (std::thread* thread : {&syncThread, &trashThread}) {
    if (!thread->joinable()) continue;
    if (thread->get_id() == std::this_thread::get_id()) {
      thread->detach();
    } else {
      thread->join();
    }
  }
}

// --- Settings, drop and requests (worker thread) --------------------------------------

void DatabaseSyncHandlerImpl::handleSettingsFetch(std::shared_ptr<Queue>& locked,
                                                  Queue::Task& task) {
  auto finishPendingPurge = [this] {
    if (!purgePending || !built) return;
    if (keptWithoutPlatform()) {
      purgePending = false;
      return;
    }
    purgePending = !stopAndPurgeOldDatabase();
    if (purgePending) return;
    // The purged store is stopped for good: the next broadcast builds anew.
    std::shared_ptr<DatabaseFabrica> released;
    {
      std::lock_guard<std::mutex> lock(databaseMutex);
      released = std::move(factory);
    }
    built = false;
  };
  try {
    using Clock = std::chrono::steady_clock;
    if (!built) {
      // No database from the current settings: a repeated broadcast counts
      // as new, so that a failed build is retried.
      const Clock::time_point raised = lastSettingsUpdate == Clock::time_point::min()
                                           ? lastSettingsUpdate
                                           : lastSettingsUpdate + std::chrono::milliseconds(1);
      Context* stamp = task.findMember("last_update");
      if (stamp != nullptr && stamp->is<Clock::time_point>() &&
          stamp->as<Clock::time_point>() < raised) {
        *stamp = raised;
      }
    }
    SettingsSliceResult result;
    {
      std::lock_guard<std::mutex> lock(linkageMutex);
      result = sliceSettings(task);
    }
    dropRequested.store(result.missing);
    if (result.missing || result.slicedSettings.empty()) {
      finishPendingPurge();
      return;
    }
    if (result.skip && built) {
      finishPendingPurge();
      return;
    }
    const Context difference = vud::data::getDifference(settings, result.slicedSettings);
    if (built && database_sync_handler::onlyReferenceCountChanged(difference)) {
      settings = std::move(result.slicedSettings);
      finishPendingPurge();
      return;
    }
    const Context& slice = result.slicedSettings;
    isStandalone.store(slice.get<bool>("is_standalone", isStandalone.load()));
    {
      const Context* newToken = slice.findMember("token");
      std::lock_guard<std::mutex> lock(tokenMutex);
      token = newToken != nullptr && newToken->is<std::string>() ? newToken->as<std::string>()
                                                                 : std::string();
    }
    built = false;
    const database_sync_handler::ServicePtr service = ruzode_service::request(locked);
    auto made = std::make_shared<DatabaseFabrica>(configurationPath, slice, logger);
    // The old run must have saved and ended before the new store reads the
    // folder.
    stopCurrentStores();
    std::shared_ptr<DatabaseFabrica> previous;
    {
      std::lock_guard<std::mutex> lock(databaseMutex);
      previous = std::exchange(factory, made);
    }
    previous.reset();
    made->makeDatabase(slice, service);
    settings = std::move(result.slicedSettings);
    built = true;
    std::lock_guard<std::mutex> lock(requestsMutex);
    buildFailed = false;
  } catch (const std::exception& e) {
    const std::string text = maskToken(e.what());
    // Without a database nothing will come for the waiting requests.
    {
      std::lock_guard<std::mutex> lock(requestsMutex);
      buildFailed = true;
    }
    answerWaitingRequests(nullptr);
    try {
      finishPendingPurge();
    } catch (const std::exception& purge) {
      log(std::string("purge after a failed build: ") + purge.what(), severity::error);
    }
    throw std::runtime_error(text);
  }
  finishPendingPurge();
}

void DatabaseSyncHandlerImpl::stopCurrentStores() {
  std::shared_ptr<DatabaseVUD> current;
  std::shared_ptr<DatabaseVUD> synced;
  {
    std::lock_guard<std::mutex> lock(databaseMutex);
    if (factory) current = factory->getDatabase();
  }
  {
    std::lock_guard<std::mutex> lock(syncMutex);
    synced = syncedDatabase.lock();
  }
  if (current) current->forceStopDatabaseUpdate();
  if (synced && synced != current) synced->forceStopDatabaseUpdate();
}

void DatabaseSyncHandlerImpl::handleInterruption(std::shared_ptr<Queue>&, Queue::Task& task) {
  if (!Queue::isAgentStop(task)) return;
  // Nodes the stop takes down may wait for this one's first run (a matcher
  // up to a minute), and that run for a platform that trickles its answer.
  // The threads are joined by the destructor, on the thread that takes the
  // node down.
  signalStop();
}

void DatabaseSyncHandlerImpl::handleDatabaseDrop(std::shared_ptr<Queue>&, Queue::Task& task) {
  purgePending = true;
  const auto& promise = task.at("finish_promise").as<std::shared_ptr<std::promise<void>>>();
  // The settings store waits for the promise, whatever happens here.
  struct Fulfil {
    const std::shared_ptr<std::promise<void>>& promise;
    ~Fulfil() {
      if (!promise) return;
      try {
        promise->set_value();
      } catch (const std::future_error&) {
      }
    }
  } fulfil{promise};
  std::shared_ptr<DatabaseFabrica> released;
  {
    std::lock_guard<std::mutex> lock(databaseMutex);
    if (!factory) return;
  }
  if (keptWithoutPlatform()) {
    purgePending = false;
    return;
  }
  purgePending = !stopAndPurgeOldDatabase();
  {
    std::lock_guard<std::mutex> lock(databaseMutex);
    released = std::move(factory);
  }
  built = false;
}

bool DatabaseSyncHandlerImpl::keptWithoutPlatform() {
  std::shared_ptr<DatabaseVUD> database;
  {
    std::lock_guard<std::mutex> lock(databaseMutex);
    if (factory) database = factory->getDatabase();
  }
  if (!database || database->hasPlatform()) return false;
  log("no platform host to rebuild from: the face database is kept", severity::info);
  return true;
}

bool DatabaseSyncHandlerImpl::stopAndPurgeOldDatabase() {
  std::shared_ptr<DatabaseFabrica> current;
  {
    std::lock_guard<std::mutex> lock(databaseMutex);
    current = factory;
  }
  if (!current) return false;
  std::shared_ptr<DatabaseVUD> synced;
  {
    std::lock_guard<std::mutex> lock(syncMutex);
    synced = syncedDatabase.lock();
  }
  std::shared_ptr<DatabaseVUD> database = current->getDatabase();
  if (database) database->forceStopDatabaseUpdate();
  if (synced && synced != database) synced->forceStopDatabaseUpdate();
  // Both live in the same folder: moving it once purges it.
  std::shared_ptr<DatabaseVUD> purged = database ? database : synced;
  if (!purged) return false;
  for (int attempt = 1; attempt <= DatabaseSyncHandler::kPurgeAttempts; ++attempt) {
    try {
      purged->prepareDatabaseForPurge(configurationPath->databaseDir);
      return true;
    } catch (const std::exception& e) {
      log(std::string("Was unable to prepare database for purge: ") + e.what(),
          severity::warning);
    }
    if (attempt < DatabaseSyncHandler::kPurgeAttempts && !pause(1)) break;
  }
  return false;
}

void DatabaseSyncHandlerImpl::handleGetDatabase(Queue::Task& task, std::shared_ptr<Queue>&) {
  const Context* member = task.findMember("database_promise");
  if (member == nullptr) return;
  const auto& promise = member->as<database_sync_handler::DatabasePromise>();
  if (!promise) return;
  if (isStandalone.load()) {
    promise->set_value(nullptr);
    return;
  }
  std::shared_ptr<DatabaseVUD> current;
  {
    std::lock_guard<std::mutex> lock(databaseMutex);
    if (factory) current = factory->getDatabase();
  }
  std::lock_guard<std::mutex> lock(requestsMutex);
  if (current && current == loadedStore.lock()) {
    promise->set_value(current->getDatabaseVector());
  } else if (stopped || buildFailed) {
    promise->set_value(nullptr);
  } else {
    // Searching before the start-up load would call every enrolled person a
    // stranger: the answer waits for the store's first share.
    waitingRequests.push_back(promise);
  }
}

void DatabaseSyncHandlerImpl::answerWaitingRequests(const std::shared_ptr<Context>& database) {
  std::vector<DatabasePromise> waiting;
  {
    std::lock_guard<std::mutex> lock(requestsMutex);
    waiting.swap(waitingRequests);
  }
  for (const DatabasePromise& promise : waiting) promise->set_value(database);
}

// --- Synchronisation and trash threads --------------------------------------------------

void DatabaseSyncHandlerImpl::share(const std::shared_ptr<DatabaseVUD>& database) {
  // A stopped store's tree says it is deactivated: the matchers would drop
  // their persons until its successor is shared, and the waiting requests
  // wait for that one.
  if (database->isStopped()) return;
  if (std::shared_ptr<Queue> locked = queue.lock()) {
    Queue::Task shared;
    shared["database"] = database->getDatabaseVector();
    std::lock_guard<std::mutex> lock(linkageMutex);
    StaticGateMetaRegistry<DatabaseSyncHandler>::get().callGate(
        &linkage, "share_database", "output", std::move(shared), locked);
  }
  sharedStore = database;
  shareDeferred = false;
}

void DatabaseSyncHandlerImpl::shareFirst(const std::shared_ptr<DatabaseVUD>& database) {
  if (database->isStopped()) return;
  share(database);
  {
    std::lock_guard<std::mutex> lock(requestsMutex);
    loadedStore = database;
  }
  answerWaitingRequests(database->getDatabaseVector());
}

void DatabaseSyncHandlerImpl::storeChanged(const std::shared_ptr<DatabaseVUD>& database,
                                           bool loaded) {
  if (loaded) {
    // The persons on disk are searched at once, whatever the platform does
    // next. A store without any waits for the platform's first batch (or
    // the run's end): searching it would call everyone a stranger.
    if (database->notFreeCount() > 0) shareFirst(database);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (sharedStore.lock() != database) {
    shareFirst(database);
    lastBatchShare = now;
    return;
  }
  // Every share rebuilds the matchers' indexes: a batch that comes close
  // after a shared one waits for the next batch or the run's end.
  const auto spacing = DatabaseSyncHandler::kShareSpacing * DatabaseSyncHandler::timeUnit();
  if (lastBatchShare && now - *lastBatchShare < spacing) {
    shareDeferred = true;
    return;
  }
  share(database);
  lastBatchShare = now;
}

void DatabaseSyncHandlerImpl::databaseSyncThread() {
  const auto instance = makeInstanceData("DatabaseSyncHandler::databaseSyncThread");
  int64_t pauseUnits = DatabaseSyncHandler::kFirstPause;
  // The last store said to have no platform, and the last one listened to
  // (synchronisation thread only).
  std::weak_ptr<DatabaseVUD> storeWithoutPlatform;
  std::weak_ptr<DatabaseVUD> listenedStore;
  // The failure this thread shows as the status's last error, withdrawn by
  // the first run that works again.
  std::string shownFailure;
  while (running.load()) {
    {
      auto sleeping = makeSleepingMarker(instance);
      if (!pause(pauseUnits)) break;
    }
    try {
      std::shared_ptr<DatabaseFabrica> current;
      {
        std::lock_guard<std::mutex> lock(databaseMutex);
        current = factory;
      }
      if (!current) {
        if (isStandalone.load()) log("database was not yet recieved", severity::trace);
        continue;
      }
      const std::shared_ptr<DatabaseVUD> database = current->getDatabase();
      if (!database) continue;
      {
        std::lock_guard<std::mutex> lock(syncMutex);
        syncedDatabase = database;
      }
      if (!database->hasPlatform() && storeWithoutPlatform.lock() != database) {
        log("no platform host: the face database is used as stored", severity::info);
        storeWithoutPlatform = database;
      }
      if (listenedStore.lock() != database) {
        // The store calls it on this thread, inside its runs.
        database->setChangeListener([this, store = std::weak_ptr<DatabaseVUD>(database)](
                                        DatabaseVUD&, DatabaseVUD::Change change) {
          if (std::shared_ptr<DatabaseVUD> held = store.lock()) {
            storeChanged(held, change == DatabaseVUD::Change::loaded);
          }
        });
        listenedStore = database;
        shareDeferred = false;
        lastBatchShare.reset();
      }
      const int32_t result = database->updateDatabase(database->getDatabaseDirectory(), "");
      firstPassDone.store(true);
      pauseUnits = database->getSyncDatabaseTimeout();
      // A store is shared after its first run at the latest, whatever the
      // platform did, so that the persons loaded from disk are recognised
      // without it; its batches were shared as they came.
      if (result != DatabaseVUD::kStopped && sharedStore.lock() != database) {
        shareFirst(database);
      } else if (shareDeferred) {
        lastBatchShare = std::chrono::steady_clock::now();
        share(database);
      } else if (result == DatabaseVUD::kStopped && !database->hasRecognizer()) {
        // Such a store never loads.
        answerWaitingRequests(nullptr);
      }
      if (std::shared_ptr<Queue> locked = queue.lock()) {
        Queue::Task status;
        status.type = QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT;
        status["local_database_status"] =
            static_cast<http_server::LocalDatabaseStatus>(database->getDatabaseExternalStatus());
        locked->addTask(std::move(status), Queue::SYNCHRONOUS);
      }
      switch (result) {
        case DatabaseVUD::kSuccessUpdated: {
          log("update database: success. Database size: " +
                  std::to_string(database->notFreeCount()),
              severity::trace);
          showSkipped(*database, shownFailure);
          break;
        }
        case DatabaseVUD::kNothingToUpdate:
          log("update database: nothing to update", severity::trace);
          showSkipped(*database, shownFailure);
          break;
        case DatabaseVUD::kUpdateError: {
          pauseUnits = database->getTrySyncDatabaseTimeout();
          const std::string failure = database->lastRunFailure();
          throw std::runtime_error(
              "*DatabaseSyncHandlerImpl* update database: error occurred" +
              (failure.empty() ? std::string() : ": " + failure) + ". New attempt in " +
              std::to_string(database->getTrySyncDatabaseTimeout()) + " seconds");
        }
        case DatabaseVUD::kStopped:
          log("update database: forced exit", severity::trace);
          break;
        default:
          break;
      }
    } catch (const std::exception& e) {
      log(std::string("databaseSyncThread: error occurred: ") + e.what(), severity::error);
      shownFailure = publishStatusMessage(e.what());
    }
  }
  log("databaseSyncThread: stopped", severity::debug);
}

void DatabaseSyncHandlerImpl::continiousTrashCollection() {
  const auto instance = makeInstanceData("DatabaseSyncHandler::continiousTrashCollection");
  std::string shownFailure;
  while (running.load()) {
    {
      auto sleeping = makeSleepingMarker(instance);
      if (!pause(DatabaseSyncHandler::kTrashPeriod)) break;
    }
    try {
      if (firstPassDone.load()) {
        tryPurgeTrash();
        withdrawStatusMessage(shownFailure);
      }
    } catch (const std::exception& e) {
      log(std::string("continiousTrashCollection: error occurred: ") + e.what(), severity::error);
      shownFailure = publishStatusMessage(e.what());
    }
  }
  log("continiousTrashCollection: stopped", severity::debug);
}

uint64_t DatabaseSyncHandlerImpl::tryPurgeTrash() {
  namespace fs = std::filesystem;
  std::error_code error;
  // A trash that is a link is not entered either.
  const fs::file_status status = fs::symlink_status(configurationPath->trashDir, error);
  if (error || !fs::is_directory(status)) return 0;
  const uint64_t removed = database_sync_handler::removeBelow(configurationPath->trashDir, running);
  if (removed > 0) log("dropped " + std::to_string(removed) + " elements.", severity::info);
  return removed;
}
