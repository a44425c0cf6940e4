// DatabaseSyncHandler: the pipeline node that keeps the local face database
// in step with the platform.
//
// It builds the database (DatabaseFabrica) from its node settings and the
// engine's recognition service, which it asks for through the queue
// (RUZODE_SERVICE_REQUEST_EVENT, at most 60 s); a synchronisation thread runs
// one synchronisation per pause ("sync_database_timeout" seconds after a
// run, "try_sync_database_timeout" after a failed one, 5 s before the first)
// and publishes the template database on "share_database" as soon as a
// store's start-up load has ended with persons (the persons loaded from
// disk, however long the platform takes to answer or when it is out of
// reach; an empty store waits for the platform's first batch or the end of
// its first run), and after each batch that applied changes or purged (a
// batch less than kShareSpacing time units after a shared one with the next
// batch, at the latest when the run ends); a stopped store is never shared.
// It publishes the database status to the frontend, with the failure's
// text after a failed run (a failed exchange with the platform included); a
// trash thread empties the workspace's ".Trash" once a minute;
// DATABASE_DROP_SIGNAL (restoring the defaults) stops the database and
// moves its folder into the trash, for the platform to rebuild. An empty
// "host" means no platform: the store is loaded and shared as stored and
// never synchronised (one INFO line says so), and a drop leaves it running
// with its folder.
//
//   {"id": "db-1", "internal_name": "DatabaseSyncHandler",
//    "host": "https://platform", "token": "...", "sync_database_timeout": 60,
//    "gates": [{"internal_link": "share_database", "id": "...", "kind": "out"}]}
//
// Gates: "get_database" (input: "database_promise") and "share_database"
// (output, DATABASE: "database"). A request is answered with the template
// database once the current store is first shared (above); a request
// before that waits for it, so that nobody searches a database that is not
// loaded yet (a matcher that stops waiting gets it on "share_database").
// It is answered with an empty pointer when the node is standalone and has
// no database, when the last build failed, when the store cannot load (no
// recogniser) or when the node stops. The agent's stop
// (GLOBAL_INTERRUPTION_EVENT with "agent_stop" true) stops the node at
// once: an exchange in flight ends within a second and waiting requests are
// answered, so that no node the stop takes down waits for the platform.
//
// Created by the node spawner through the module registry and owned by the
// queue. Settings, drops and requests run on the worker thread (requests
// also on a caller's thread over an internal link); the synchronisation
// and trash threads have their own. The device token never appears in the
// status messages or the log lines the node writes.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/ruzode_service_request.h"
#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"

class ConfigurationPath;
class DatabaseFabrica;
class DatabaseVUD;
class Logger;

class DatabaseSyncHandlerImpl;

class DatabaseSyncHandler : public HandWrittenHandlerFront<DatabaseSyncHandlerImpl> {
 public:
  DatabaseSyncHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                      std::shared_ptr<ConfigurationPath>& paths, const std::string& nodeId);
  // Stops the running synchronisation early and joins the three threads.
  ~DatabaseSyncHandler() override;

  // The worker, then the synchronisation and trash threads.
  void start() override;

  // The node's second: the unit of its pauses. Tests shorten it; the
  // product keeps one second. Read when a wait begins.
  static void setTimeUnit(std::chrono::milliseconds unit);
  static std::chrono::milliseconds timeUnit();

  // How long a build waits for the recognition service's answer.
  static constexpr std::chrono::seconds kServiceRequestWait = ruzode_service::kRequestWait;
  // Batches applied closer together than this many time units are shared
  // together.
  static constexpr int64_t kShareSpacing = 5;
  // A purge is tried this many times, one time unit apart.
  static constexpr int kPurgeAttempts = 5;
  static constexpr int64_t kFirstPause = 5;
  static constexpr int64_t kTrashPeriod = 60;
};

class DatabaseSyncHandlerImpl : public HandWrittenHandlerCore {
 public:
  DatabaseSyncHandlerImpl(std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> paths,
                          std::weak_ptr<Queue> queue, const std::string& nodeId,
                          const Context& defaults);
  // Destroyed only once the threads have ended.
  ~DatabaseSyncHandlerImpl() override;

  void handleSettingsFetch(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void handleDatabaseDrop(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void handleInterruption(std::shared_ptr<Queue>& queue, Queue::Task& task);
  // The input functor of "get_database".
  void handleGetDatabase(Queue::Task& task, std::shared_ptr<Queue>& queue);
  // Whether the current store has no platform: a drop then keeps it, as it
  // runs, since nothing could bring its persons back. Says so in the log.
  bool keptWithoutPlatform();
  // Stops the current store(s) and moves the database into the trash; false
  // when there was nothing to purge or every attempt failed.
  bool stopAndPurgeOldDatabase();
  // Empties the trash below the workspace's trash folder; the number of
  // entries removed.
  uint64_t tryPurgeTrash();
  void databaseSyncThread();
  void continiousTrashCollection();
  // Tells the threads to end: the exchange in flight ends within a second
  // and waiting requests are answered with none. Any thread.
  void signalStop();
  // signalStop, then joins the threads; called by the front's destructor.
  void stopThreads();

  // The text with the device token replaced by the mask.
  std::string maskToken(std::string text) const;
  // "*DatabaseSyncHandlerImpl* " + message (token masked), when there is a
  // logger.
  void log(const std::string& message, boost::log::trivial::severity_level severity) const override;

  std::thread syncThread;
  std::thread trashThread;

 private:
  void buildDatabase(std::shared_ptr<Queue>& queue);
  using DatabasePromise = std::shared_ptr<std::promise<std::shared_ptr<Context>>>;
  // Sets every waiting request's promise to `database` and forgets them.
  void answerWaitingRequests(const std::shared_ptr<Context>& database);
  // Stops every store this node still drives and waits for their runs.
  void stopCurrentStores();
  // Shows `text`, its token masked, as the status's last error; returns what
  // is shown.
  std::string publishStatusMessage(const std::string& text);
  // Withdraws `shown` (see Queue::withdrawStatusMessage) and empties it.
  void withdrawStatusMessage(std::string& shown);
  // Shows the persons `database` skips (DatabaseVUD::skippedReport) in
  // place of `shown`, or withdraws `shown` when it skips none.
  void showSkipped(DatabaseVUD& database, std::string& shown);
  // Waits `units` time units or until the threads stop; false once stopped.
  bool pause(int64_t units);
  // Publishes the store's tree on "share_database" (synchronisation thread).
  void share(const std::shared_ptr<DatabaseVUD>& database);
  // The store's first share: it also answers the requests that waited.
  void shareFirst(const std::shared_ptr<DatabaseVUD>& database);
  // The store's change listener (synchronisation thread, inside a run):
  // its start-up load ended (`loaded`), or a batch changed it.
  void storeChanged(const std::shared_ptr<DatabaseVUD>& database, bool loaded);

  std::string nodeId;
  std::mutex threadMutex;
  std::condition_variable threadCondition;
  std::atomic<bool> firstPassDone{false};
  // Sends on "share_database" (synchronisation thread) against re-linking
  // (worker thread).
  std::mutex linkageMutex;

  // Synchronisation thread only: the store last shared, when a batch of it
  // was last shared, and whether a change of it waits to be shared.
  std::weak_ptr<DatabaseVUD> sharedStore;
  std::optional<std::chrono::steady_clock::time_point> lastBatchShare;
  bool shareDeferred = false;

  std::mutex databaseMutex;
  std::shared_ptr<DatabaseFabrica> factory;
  std::mutex syncMutex;
  std::weak_ptr<DatabaseVUD> syncedDatabase;

  // The requests on "get_database" that wait for the current store's first
  // run, the store that had it, and whether the last build failed.
  std::mutex requestsMutex;
  std::vector<DatabasePromise> waitingRequests;
  std::weak_ptr<DatabaseVUD> loadedStore;
  bool buildFailed = false;
  bool stopped = false;

  // Worker thread only.
  Context settings;
  // The factory holds a database built from `settings`.
  bool built = false;
  bool purgePending = false;
  std::atomic<bool> isStandalone{false};

  mutable std::mutex tokenMutex;
  std::string token;
};
