// DatabaseVUD: the agent's local person store for face recognition.
//
// Every person of the platform lives in three places, all addressed by a
// dense database id n that the identifier map (UuidMapper) gives the
// person's profile UUID:
//   - a folder D/<n/500^3 % 500>/<n/500^2 % 500>/<n/500 % 500>/<n % 500>//person_<n>
//     (three digits each) holding the template file
//     <template_lite>_<template id>.template, "meta_data.json" and
//     "matched_data.json";
//   - position n of the lists "data" (the documents) and "raw" (the parsed
//     engine templates) of one shared template Context, which the face
//     matcher reads under the Context's "mutex";
//   - slot n of the identifier map.
// The platform's ADD, UPDATE and DELETE events change all three; a purge
// moves the whole database folder to the workspace's ".Trash" and empties
// the lists. A deleted person's folder goes only once a map without the
// person is saved, so that no crash leaves a saved map naming a person
// whose files are gone; until then its id is given to nobody, so that an
// ADD never waits for a save of the whole map.
//
// Synchronisation: one updateDatabase call is one run. The first run of a
// store loads it from disk (setDatabase): with a platform a failed load
// purges, and the platform's batches rebuild the store; without one every
// readable person is loaded, a damaged one skipped with its files kept, since
// nothing could bring the persons back. Every run then pulls and applies
// the platform's change batches (fetchDatabase) until none is left, and
// saves the identifier map and, only once the map is written, the
// acknowledged state: the state on disk is never ahead of the map on disk,
// and a state found without its map is forgotten, so that the platform
// sends every person again. A run that finds the map's file gone (the
// database folder removed while the agent runs) writes every person it
// holds again first. A template file no longer named goes once the map
// naming its successor is saved; after the start-up load the store removes
// its files no map names. A driver learns through the change listener when
// the start-up load has ended and when a batch has changed the store,
// whatever the platform does meanwhile. forceStopDatabaseUpdate ends a run
// and waits for it; shutdown ends it without waiting. Either is seen between
// two events: a batch cut short is not acknowledged, and the platform sends
// it again. Either also ends the removal of deleted persons' folders; the
// next start holds the ids of the folders left and removes them. A batch's
// new person files reach the disk with one commit (BatchedWrites) before it
// is acknowledged and before a map naming them is saved. A person the store
// cannot use (refused, or skipped by a load without a platform) is reported
// by skippedReport and keeps the status failed.
//
// Made by the database factory per settings generation and driven by the
// synchronisation handler's thread; the reading operations may be called from
// any thread, forceStopDatabaseUpdate and shutdown too. Lock order:
// stopMutex, setFutureMutex, updateFutureMutex; separately databaseMutex,
// then the Context's "mutex".
//
// Safety: the platform's texts never make a path. A folder comes from the id
// alone; a template id is 1 to 128 letters, digits, "-", "_" or "." not
// beginning with "."; profile and person UUIDs are 1 to 128 bytes without
// white space or control characters. Other events fail before anything
// changes. Files are written through a temporary renamed into place, and a
// failed event leaves the map, the disk and the lists as they were.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/log/trivial.hpp>

#include "deze/recognizer.h"
#include "deze/rorurud_areravo.h"
#include "deze/template.h"
#include "restricted_access_container.h"
#include "vud/data/context.h"

class Logger;
class ConfigurationPath;
class DatabaseVUDHelper;

namespace vud_db_utils {
class BatchedWrites;
class UuidMapper;
}  // namespace vud_db_utils

namespace vud_db_types {

struct TemplateType {
  std::string name;
  std::string data;  // Base64
};

struct SampleType {
  std::string id;  // used as the template id
  std::string name;
  std::vector<std::shared_ptr<TemplateType>> templates;
};

}  // namespace vud_db_types

// The Context's "mutex" (made when absent or empty). Throws the Context
// type-mismatch error when "mutex" holds something else. Locks nothing.
std::mutex* accessDatabaseMutex(vud::data::context::v2::Context& database);

class DatabaseVUD {
 public:
  using Context = vud::data::context::v2::Context;
  using TemplateList = std::vector<deze::light_shared_ptr<deze::Template>>;
  // The holder of the recognition service, shared with the service handler.
  using ServiceContainer =
      RestrictedAccessContainer<deze::light_shared_ptr<deze::RorurudAreravo>>;

  struct DesiredRecognitionStats {
    float desiredFar = 0;
    float desiredFrr = 0;
    float desiredScore = 0;
    float distanceThreshold = 0;
  };

  struct MatchedResult {
    Context metaData;
    Context matchedData;
    std::string personUuid;
    uint64_t personId = ~uint64_t{0};
  };

  // How the last change operation failed.
  enum class EventFailure {
    none,
    // The event's content was refused (missing or mistyped members, an unfit
    // id or UUID, bad Base64, a template the engine refuses or one of
    // another recognition method, an unknown profile, a UUID held by another
    // id, an unexpected person id): only this event fails.
    refused,
    // The store could not write (a folder not made, a file not written or
    // renamed): the batch must not be acknowledged.
    local,
  };

  // What the change listener is told.
  enum class Change {
    // The start-up load has ended (the persons on disk are in the lists,
    // or none after a failed load).
    loaded,
    // A batch of the platform changed the lists.
    batch,
  };
  // Called on the synchronisation thread while the store holds none of its
  // locks.
  using ChangeListener = std::function<void(DatabaseVUD&, Change)>;

  // Results of updateDatabase.
  static constexpr int32_t kSuccessUpdated = 0;
  static constexpr int32_t kNothingToUpdate = 1;
  static constexpr int32_t kUpdateError = 2;
  static constexpr int32_t kStopped = 3;
  // Values of getDatabaseExternalStatus, as the frontend shows them.
  static constexpr uint32_t kStatusNotSynchronised = 0;
  static constexpr uint32_t kStatusEmpty = 1;
  static constexpr uint32_t kStatusFailed = 2;
  static constexpr uint32_t kStatusPersons = 4;
  // What fetchDatabase returns for a failed batch.
  static constexpr uint64_t kFailedBatch = ~uint64_t{0};
  // A progress line of the start-up load per this many list places.
  static constexpr uint64_t kLoadProgressStep = 4096;
  static constexpr std::chrono::milliseconds kFailedBatchPause{100};

  static constexpr uint64_t kUnknownId = ~uint64_t{0};
  static constexpr const char* kPersonTime = "1970-01-01T00:00:00.000000+00:00";
  static constexpr std::chrono::seconds kServiceWait{10};
  static constexpr uint32_t kTooBigIdCode = 0x3c78ea22;
  // Mask bits of getMatchedResult.
  static constexpr uint32_t kMetaData = 8;
  static constexpr uint32_t kAnonymous = 4;
  static constexpr uint32_t kPersonUuid = 16;
  static constexpr uint32_t kMatchedData = 32;

  // Reads the settings ("sync_database_timeout", "try_sync_database_timeout",
  // "token", "VUD_dictionary"/"template_lite",
  // "VUD_method_version"/"last_template_version" and the synchronisation
  // client's), then waits at most `serviceWait` for the recognition service:
  // none in time fails with std::runtime_error "recognition service not
  // available"; a dropped container leaves the store without a recogniser
  // (distance threshold 0, every template refused).
  DatabaseVUD(std::shared_ptr<Logger> logger, const Context& settings,
              std::shared_ptr<ConfigurationPath> paths, DesiredRecognitionStats stats, bool sync,
              std::shared_ptr<vud_db_utils::UuidMapper> uuidMapper, bool anonymousMode,
              std::shared_ptr<ServiceContainer> service,
              std::chrono::milliseconds serviceWait = kServiceWait);
  DatabaseVUD(const DatabaseVUD&) = delete;
  DatabaseVUD& operator=(const DatabaseVUD&) = delete;
  virtual ~DatabaseVUD();

  // Moves the folder `folder` to its parent's ".Trash" (as <name>_<uuid>),
  // empties the synchronisation state, the identifier map and both lists,
  // and sets "is_deactivated". Throws when the folder cannot be moved or the
  // state not written; nothing changed then.
  virtual void prepareDatabaseForPurge(const std::string& folder);
  // The person's "profile_groups"; an empty list when the meta data is null
  // or has none (or null) there.
  virtual Context getGroupIds(uint64_t id);
  // The same, of meta data already read.
  static Context groupsOf(const Context& meta);
  virtual std::string getDatabaseDirectory();
  virtual std::string getDatabaseLoadDirectory();
  virtual uint32_t getDatabaseExternalStatus() { return externalStatus.load(); }

  // The change events. Each returns whether it was applied and never throws;
  // a failure is logged, and lastEventFailure() tells its kind.
  bool addPerson(const std::string& profileUuid, Context& event);
  // The ADD of a person enrolled on this machine (the platform's events
  // carry no person details): the same event, and the members of
  // `metaData` (an object, for example {"name": ...}) stored in the
  // person's meta data beside "profile_groups".
  bool addPerson(const std::string& profileUuid, Context& event, const Context& metaData);
  bool updatePerson(const std::string& profileUuid, Context& event);
  bool dropPerson(const std::string& profileUuid);
  EventFailure lastEventFailure() const { return lastFailure.load(); }

  // The template Context, with "is_deactivated" set to the stop flag. Read
  // it under its "mutex".
  std::shared_ptr<Context> getDatabaseVector();

  // Paths; ids from 62 500 000 000 on throw vud::utils::rassert::Error
  // 0x3c78ea22.
  std::string getDatabasePersonPath(uint64_t id) const;
  static std::string generateDatabasePath(uint64_t id);

  // Reading a person. A missing document throws std::runtime_error "Could
  // not open " + path; invalid JSON the parser's error.
  Context getPersonMetaData(const std::string& personPath);
  Context getPersonMetaData(uint64_t id);
  std::string getPersonMatchedStrData(const std::string& personPath);
  std::string getPersonMatchedStrData(uint64_t id);
  Context getPersonMatchedData(const std::string& personPath);
  Context getPersonMatchedData(uint64_t id);
  // Surname, a line feed and name (either alone when the other is empty).
  std::string getPersonName(uint64_t id);
  // Throws std::runtime_error naming the person's folder,
  // "matched_data.json" and "person_uuid" when that is missing or no text.
  std::string getPersonUuid(uint64_t id);
  MatchedResult getMatchedResult(uint64_t id, uint32_t mask);
  MatchedResult getMatchedResult(const std::string& uuid, uint32_t mask);
  // The bytes of the person's template file, or nothing.
  std::vector<std::vector<unsigned char>> getFaceTemplates(const std::string& uuid);
  std::vector<std::vector<unsigned char>> getFaceTemplates(uint64_t id);

  // Writes the first template of every sample, the sample's id being the
  // template id (which must be fit). Throws on an unfit id or a failed write.
  void savePersonTemplates(const std::vector<vud_db_types::SampleType>& samples,
                           const std::string& personPath);
  void savePersonImages(const std::vector<vud_db_types::SampleType>& samples,
                        const std::string& personPath);

  // One synchronisation run; both arguments are not read. Returns one of
  // the results above and never throws. A store without a platform (an
  // empty or absent "host") only loads: its first run answers
  // kSuccessUpdated when the load succeeded, every later one
  // kNothingToUpdate, and none asks the platform. A store without a
  // recogniser (its service container was closed first) neither loads nor
  // synchronises: every run returns kStopped, the first with a WARNING.
  // A run that ends on a local failure or on a failed exchange (no answer,
  // a status other than 200, an answer that cannot be read) returns
  // kUpdateError and sets the status to kStatusFailed, whatever it applied
  // before; lastRunFailure() says what failed. A run whose batch purged
  // returns kSuccessUpdated also when no event followed.
  int32_t updateDatabase(const std::string& directory, const std::string& unused);
  // The start-up load from `folder`. With a platform it throws when a person
  // cannot be read; without one it skips that person (an ERROR names the
  // folder and what is wrong) and keeps its files.
  void setDatabase(const std::string& folder);
  // Pulls and applies one batch: the number of events applied, or
  // kFailedBatch (and `noToken` set when the client has no token). A batch
  // with a local failure stops there, is not acknowledged and sets
  // lastRunFailure(); an ADD or UPDATE refused for its content is skipped
  // (see skippedReport) and the rest of the batch applied and acknowledged.
  uint64_t fetchDatabase(bool& noToken);
  // The persons the store holds back because it cannot use them (refused
  // by the platform's last event of theirs, or skipped by the start-up load
  // without a platform): their count, the commonest reasons and the first
  // profiles; empty when there are none. While there are, the status is
  // kStatusFailed. A later applied event of the profile, its DELETE or a
  // purge takes it off.
  std::string skippedReport();
  // What ended the last run in failure: a local failure (the profile and
  // the path) or the failed exchange; empty when it did not end on one.
  std::string lastRunFailure();
  // Replaces the listener; call before the runs, or from their thread.
  void setChangeListener(ChangeListener listener);

  // Sets the stop flag, cuts an exchange in progress short and waits for
  // running runs, holding no lock while it waits. Terminal.
  void forceStopDatabaseUpdate();
  // Makes a running run end at its next check; does not wait.
  void shutdown();
  bool getShutdown() const { return shutdownFlag.load(); }
  // Whether forceStopDatabaseUpdate has run: the store is deactivated.
  bool isStopped() const { return stopUpdate.load(); }

  std::string getDeviceUuid() const { return deviceUuid; }
  bool isAnonymousMode() const { return anonymousMode; }
  bool getSync() const { return sync; }
  // Whether the settings name a platform "host" to synchronise with.
  bool hasPlatform() const { return platform; }
  uint32_t getSyncDatabaseTimeout() const { return syncDatabaseTimeout; }
  uint32_t getTrySyncDatabaseTimeout() const { return trySyncDatabaseTimeout; }
  uint64_t notFreeCount();
  void setToken(const std::string& token);
  const DesiredRecognitionStats& getDesiredStats() const { return desiredStats; }
  bool hasRecognizer() const { return static_cast<bool>(recognizer); }

  void log(const std::string& message, boost::log::trivial::severity_level severity) const;

  // A template id the store accepts (see the file comment).
  static bool isFitTemplateId(const std::string& id);

 private:
  bool addPersonWith(const std::string& profileUuid, Context& event, const Context* metaData);
  deze::light_shared_ptr<deze::Template> parseTemplate(const std::string& bytes) const;
  // Writes the two documents; the matched data as its file reads back.
  Context savePersonInfo(uint64_t id, const std::string& personUuid,
                         const std::string& profileUuid, const Context& metaData,
                         const std::string& personPath);
  std::string templatePath(const std::string& personPath, const std::string& templateId) const;
  // Records how the current operation failed and logs it: at ERROR, but a
  // template of another method only the first time (a method switch fails
  // every ADD alike).
  bool fail(const char* operation, const std::exception& e);
  void startUpLoad(bool* succeeded);
  // One person of the start-up load into `data` and `raw`; throws naming
  // the folder and what is wrong.
  void loadPerson(uint64_t id, const std::string& uuid, Context& data, TemplateList& raw);
  // Writes every person again when the map's file was lost, then the map.
  // False, with `failure` (when given) saying why, when either failed.
  bool saveMap(std::string* failure);
  // Writes the map, then the state, then removes what the map no longer
  // names. False (the state file untouched, the acknowledgement taken back,
  // the files kept) when the map could not be written.
  bool saveMapAndState(std::string* failure);
  // Saves the map, then removes what it no longer names; false when the map
  // could not be written (the files stay).
  bool saveMapAndDropFolders(std::string* failure);
  // Whether the map's file is gone though a map of these persons was on disk.
  bool mapFileLost();
  // The template id the map names for `id`; empty for a free id.
  std::string namedTemplate(uint64_t id);
  // Removes the folders of droppedFolders and the template files of
  // replacedTemplates; call once a map without them is saved. A stop ends
  // it; what is left stays in the lists (and the ids held).
  void removeUnnamedFiles();
  // After the start-up load of a store with a platform: the folders of free
  // ids (left by a stop or a crash during a removal) join droppedFolders,
  // their ids held.
  void holdLeftFolders();
  // When the map's file is lost, writes every person of the lists again
  // (template, meta and matched data). False when a write failed or a stop
  // came (the map must not be saved then).
  bool restoreRemovedFolder(std::string* failure);
  // The template file of `id` that the map no longer names is removed after
  // the next save.
  void templateReplaced(uint64_t id, const std::string& oldTemplateId);
  // Removes the files of the loaded persons' folders that no map names:
  // other templates and temporaries of interrupted writes. After the load,
  // so that it costs the searches nothing.
  void removeStaleFiles();
  void removeStaleFiles(uint64_t id, const std::string& templateId);
  void notifyChange(Change change);
  void setStatusFromMap();
  void skipPerson(const std::string& profileUuid, const std::string& reason);
  void unskipPerson(const std::string& profileUuid);

  std::mutex databaseMutex;
  std::shared_ptr<Context> database;
  std::string databaseDirectory;
  std::string databaseRootDirectory;
  uint32_t syncDatabaseTimeout = 0;
  uint32_t trySyncDatabaseTimeout = 0;
  bool sync;
  bool platform = false;
  std::shared_ptr<Logger> logger;
  std::atomic<bool> shutdownFlag{false};
  std::atomic<uint32_t> externalStatus{0};
  std::string deviceUuid;
  std::string methodRecognizerFilename;
  std::string templateVersion;
  bool anonymousMode;
  std::string templateLite;
  deze::light_shared_ptr<deze::Recognizer> recognizer;
  DesiredRecognitionStats desiredStats;
  std::shared_ptr<DatabaseVUDHelper> syncClient;
  std::shared_ptr<vud_db_utils::UuidMapper> uuidMapper;
  // The person files of a batch reach the disk with its commit.
  std::unique_ptr<vud_db_utils::BatchedWrites> writes;
  std::once_flag initialSetOnce;
  std::mutex stopMutex;
  std::atomic<bool> stopUpdate{false};
  // Shared, so that a stop can wait on copies after releasing the locks.
  std::mutex updateFutureMutex;
  std::shared_future<void> updateDatabaseFuture;
  std::mutex setFutureMutex;
  std::shared_future<void> setDatabaseFuture;
  std::atomic<bool> noRecognizerWarned{false};
  std::atomic<EventFailure> lastFailure{EventFailure::none};
  // The text of the last failed event, for the run's failure, and why it
  // failed as a skipped person's report gives it.
  std::string lastFailureText;
  std::string lastFailureReason;
  // The folders of persons dropped since the map was last saved, by id, and
  // the template files replaced since then (id, the old template id).
  std::mutex droppedMutex;
  std::map<uint64_t, std::string> droppedFolders;
  std::vector<std::pair<uint64_t, std::string>> replacedTemplates;
  // A map of these persons is (or was, before a removal) on disk.
  std::atomic<bool> mapOnDisk{false};
  // Why the last exchange failed (synchronisation thread).
  std::string exchangeFailure;
  std::mutex listenerMutex;
  ChangeListener changeListener;
  std::mutex runFailureMutex;
  std::string runFailure;
  // Set by a batch's purge signal: the run has changed the store.
  bool purgedInRun = false;
  // Events skipped in the current run (synchronisation thread).
  uint64_t skippedInRun = 0;
  // The skipped persons by profile, each with its reason (shared: one fault
  // of many persons is held once).
  std::mutex skippedMutex;
  std::map<std::string, std::shared_ptr<const std::string>> skipped;
  std::map<std::string, std::shared_ptr<const std::string>> skipReasons;
  std::atomic<bool> otherMethodNamed{false};
};
