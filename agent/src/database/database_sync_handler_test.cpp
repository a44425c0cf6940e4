// The trash collector and the token mask of the database synchronisation
// node, on its implementation in a temporary workspace; the node without a
// platform on a real queue with the engine stand-in's service; when the
// running node shares its database, on a queue against the platform peer.
#include "database/database_sync_handler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_road_rig.h"
#include "configuration_path.h"
#include "database/database_vud.h"
#include "fake_engine.h"
#include "fake_platform.h"
#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "recognition_service_answerer.h"
#include "secret_masking.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace database_sync_handler_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;

// Makes the parent folders first, since std::ofstream creates none. The stream is a temporary that
// closes at the end of its statement, so the text is in the file when the call returns. A file
// already there is overwritten.
void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Holds the node's implementation alone, with no queue and no started threads, so that a test
// calls tryPurgeTrash itself and knows how many passes have run.
class TrashRig {
 public:
  TrashRig() {
    impl = std::make_unique<DatabaseSyncHandlerImpl>(logger, paths, std::weak_ptr<Queue>(), "db-1",
                                                     Context());
    // No worker is started here to set the flag, and tryPurgeTrash removes nothing while it is
    // false, as StopsWalkingOnceTheNodeStops shows.
    impl->running.store(true);
  }
  fs::path trash() const { return paths->trashDir; }
  // Returns whole messages that contain `part`, so that a comparison also covers the node's prefix
  // and the number of such lines.
  std::vector<std::string> logged(const std::string& part) const {
    std::vector<std::string> found;
    for (const auto& line : capture.matching(part)) found.push_back(line.message);
    return found;
  }

  // The order of the members matters: logger and paths are built from the folders above them, and
  // the implementation, declared last, is destroyed first, while its logger and workspace still
  // exist.
  vud::testing::TempDir workspace;
  vud::testing::TempDir outside;
  vud::testing::TempDir logDir;
  queue_testing::LogCapture capture;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  std::shared_ptr<ConfigurationPath> paths = std::make_shared<ConfigurationPath>(workspace.path());
  std::unique_ptr<DatabaseSyncHandlerImpl> impl;
};

// A pass removes a folder only if it was already empty when the pass reached it. Pass 1 takes "a"
// and "b" (2), pass 2 "deeper" (1), pass 3 "database_1" (1) and pass 4 finds nothing (0), so each
// level of nesting costs one more pass.
TEST(DatabaseSyncHandlerTrashTest, EmptiesFilesFirstAndTheEmptiedFolderOnALaterRun) {
  TrashRig rig;
  writeFile(rig.trash() / "database_1" / "a", "1");
  writeFile(rig.trash() / "database_1" / "deeper" / "b", "2");

  // Depth first: the files, then the folder that became empty.
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 2u);
  EXPECT_EQ(rig.logged("dropped 2 elements."),
            std::vector<std::string>{"*DatabaseSyncHandlerImpl* dropped 2 elements."});
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 1u);  // "deeper"
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 1u);  // "database_1"
  // Also shows that the trash folder itself stays, because fs::is_empty throws when the path does
  // not exist.
  EXPECT_TRUE(fs::is_empty(rig.trash()));
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 0u);
}

TEST(DatabaseSyncHandlerTrashTest, RemovesLinksWithoutTouchingWhatTheyPointAt) {
  TrashRig rig;
  const fs::path kept = fs::path(rig.outside.path()) / "kept";
  writeFile(kept / "precious", "keep me");
  // Creating a link does not create its parent folder, so the trash has to exist first.
  fs::create_directories(rig.trash());
  fs::create_directory_symlink(kept, rig.trash() / "to_folder");
  fs::create_symlink(kept / "precious", rig.trash() / "to_file");
  // The target never existed. fs::exists follows links and reports false for this entry, so it is
  // removed and counted only if the walk looks at the link and not at its target.
  fs::create_symlink(rig.trash() / "gone", rig.trash() / "dangling");

  EXPECT_EQ(rig.impl->tryPurgeTrash(), 3u);
  EXPECT_TRUE(fs::is_empty(rig.trash()));
  // Reading the text back shows that the file behind both links was neither deleted nor emptied.
  std::ifstream in(kept / "precious");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
}

TEST(DatabaseSyncHandlerTrashTest, NoTrashFolderOrALinkInItsPlaceIsLeftAlone) {
  TrashRig rig;
  // The pass must not create the missing folder either: create_directory_symlink below throws if
  // something already stands at that path.
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 0u);

  // The trash itself a link: what it points at is not emptied.
  const fs::path elsewhere = fs::path(rig.outside.path()) / "elsewhere";
  writeFile(elsewhere / "file", "x");
  fs::create_directory_symlink(elsewhere, rig.trash());
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 0u);
  EXPECT_TRUE(fs::exists(elsewhere / "file"));
  // Covers both passes above: a pass that removes nothing writes no "dropped" line.
  EXPECT_TRUE(rig.logged("dropped").empty());
}

TEST(DatabaseSyncHandlerTrashTest, StopsWalkingOnceTheNodeStops) {
  TrashRig rig;
  writeFile(rig.trash() / "a", "1");
  // Clears the flag that the rig set, as if the node were stopping; the file has to survive and
  // the count stay 0.
  rig.impl->running.store(false);
  EXPECT_EQ(rig.impl->tryPurgeTrash(), 0u);
  EXPECT_TRUE(fs::exists(rig.trash() / "a"));
}

// A person written into the stored layout, as an earlier enrolment left it.
void storePerson(const ConfigurationPath& paths, const std::string& profile,
                 const std::string& templateLite = "lite") {
  const std::string folder =
      paths.vudDatabaseDir + "/" + DatabaseVUD::generateDatabasePath(0) + "/person_0";
  // The prefix has to be the "template_lite" name from the node's "VUD_dictionary": "lite" in the
  // test without a platform, "template" in SharingRig. This is why it is a parameter.
  writeFile(folder + "/" + templateLite + "_t-0.template",
            deze_testing::fakeTemplateBytes("stored"));
  writeFile(folder + "/meta_data.json", R"({"profile_groups": [], "name": "Stored One"})");
  writeFile(folder + "/matched_data.json",
            R"({"person_id": 0, "person_uuid": "person-0", "profile_uuid": ")" + profile +
                R"(", "recognition_score": 0.0})");
  // The profile's line names template t-0, the same id as in the template's file name, and the
  // profile is the one in matched_data.json. The three have to be changed together.
  writeFile(paths.vudDatabaseDir + "/.mapping_table",
            "1\n" + profile + " t-0 1970-01-01T00:00:00.000000+00:00\nCORRECT\n");
}

TEST(DatabaseSyncHandlerNoPlatformTest, SharesTheStoredPersonsAndNeverSynchronises) {
  const Context node = vud::data::JSONSerializer::deserialize(R"({"id": "db-1",
      "internal_name": "DatabaseSyncHandler", "host": "", "token": "",
      "sync_database_timeout": 1, "try_sync_database_timeout": 1,
      "VUD_dictionary": {"template_lite": "lite"},
      "VUD_method_version": {"last_template_version": "template9v300mask"},
      "gates": [{"internal_link": "share_database", "id": "db.shared", "kind": "out"}]})");
  const Context settings = node_testing::compiledSettings({node});
  // Declared before the rig, so that lines logged while the rig and the node are set up are
  // captured too.
  queue_testing::LogCapture capture;
  node_testing::PipelineRig rig(settings);
  rig.paths->setDatabasePaths("VUD");
  // The person has to be on disk before the node is added, since the node reads its stored persons
  // in the start-up load.
  storePerson(*rig.paths, "sample-profile");
  const std::string confDir = rig.workspace.path() + "/conf/facerec/";
  service_testing::writeRecognizerConfiguration(confDir, "template9v300mask");
  service_testing::RecognitionServiceAnswerer service(rig.queue, confDir);
  // Listens before the node exists, so that the first share cannot be missed.
  const auto shared = node_testing::addRecorder(rig.queue, {"db.shared"});
  DatabaseSyncHandler::setTimeUnit(std::chrono::milliseconds(20));
  // The unit is static and shared by all nodes of the process. The destructor restores one second
  // even when a failed ASSERT leaves the test early.
  struct UnitBack {
    ~UnitBack() { DatabaseSyncHandler::setTimeUnit(std::chrono::seconds(1)); }
  } unitBack;
  ModuleRegistry::getInstance().registerClassicModule<DatabaseSyncHandler>("");
  rig.queue->addWorker(
      std::make_shared<DatabaseSyncHandler>(rig.queue, rig.logger, rig.paths, "db-1"));
  rig.feed.publish(settings);

  ASSERT_TRUE(shared->waitForCount(1));
  const auto database = shared->received()[0].at("database").as<std::shared_ptr<Context>>();
  ASSERT_NE(database, nullptr);
  {
    // The share hands over the store's own tree and not a copy, so it is read under the tree's
    // mutex. The block releases the mutex before the test waits for further runs.
    std::lock_guard<std::mutex> lock(*accessDatabaseMutex(*database));
    const Context& data = database->at("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].at("person_matched_data").at("profile_uuid").get<std::string>(),
              "sample-profile");
  }
  // Several runs later: still one share, one notice and no attempt.
  for (int runs = 0; runs < 200 && capture.matching("nothing to update").size() < 3; ++runs)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The loop above gives up after 200 polls of 20 ms, about 4 s, without failing; this check turns
  // that time-out into a failure.
  EXPECT_GE(capture.matching("nothing to update").size(), 3u);
  EXPECT_EQ(shared->receivedCount(), 1u);
  const auto notices = capture.matching(
      "*DatabaseSyncHandlerImpl* no platform host: the face database is used as stored");
  // Fatal, since notices[0] is read next. Exactly one notice after at least three runs shows that
  // it is not repeated with each run.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].severity, boost::log::trivial::info);

  // Restoring the settings' defaults drops the database for the platform to
  // rebuild; without one the store keeps its files and goes on.
  const auto filesBefore = agent_road_rig::filesBelow(rig.paths->databaseDir);
  auto finish = std::make_shared<std::promise<void>>();
  // The future is taken before the promise is moved into the task, as the local pointer is empty
  // afterwards.
  std::future<void> finished = finish->get_future();
  Queue::Task drop;
  drop.type = QueueBaseTypes::SystemTypes::DATABASE_DROP_SIGNAL;
  drop["finish_promise"] = std::move(finish);
  rig.queue->addTask(std::move(drop), Queue::SYNCHRONOUS);
  ASSERT_EQ(finished.wait_for(queue_testing::kPatience), std::future_status::ready);
  // Counted once the drop has finished, so the three further runs asked for below can only come
  // from a store that is still running.
  const std::size_t runsBefore = capture.matching("nothing to update").size();
  for (int runs = 0; runs < 200 && capture.matching("nothing to update").size() < runsBefore + 3;
       ++runs)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(capture.matching("nothing to update").size(), runsBefore + 3) << "the store runs on";
  EXPECT_EQ(capture.matching("*DatabaseSyncHandlerImpl* no platform host to rebuild from: the "
                             "face database is kept")
                .size(),
            1u);
  EXPECT_TRUE(capture.matching("preparing database for purge").empty());
  EXPECT_EQ(agent_road_rig::filesBelow(rig.paths->databaseDir), filesBefore);
  // A purge would have moved the database folder into the trash, so the missing trash folder shows
  // that none was begun.
  EXPECT_FALSE(fs::exists(rig.paths->trashDir));
  EXPECT_TRUE(capture.matching("error").empty());
  EXPECT_TRUE(rig.errorTexts().empty());
}

// The node on a queue with the engine stand-in, synchronising every 50 ms
// against `host`; its shares recorded. `prepare` lays out the workspace
// before the node starts; `extra` adds to the node's settings.
class SharingRig {
 public:
  // Order matters here: the time unit is set before a wait can read it, the workspace, the
  // recognition service and the recorder are ready before the node is added, and the settings are
  // published last, when the node is there to receive them.
  explicit SharingRig(const std::string& host,
                      const std::function<void(const ConfigurationPath&)>& prepare = nullptr,
                      const Context& extra = Context()) {
    DatabaseSyncHandler::setTimeUnit(std::chrono::milliseconds(50));
    Context node = vud::data::JSONSerializer::deserialize(
        R"({"id": "db-1", "internal_name": "DatabaseSyncHandler", "token": "tok-share-7",
            "sync_database_timeout": 1, "try_sync_database_timeout": 1,
            "VUD_dictionary": {"template_lite": "template"},
            "VUD_method_version": {"last_template_version": "template9v300"}})");
    node["host"] = host;
    // The default `extra` is no object and adds nothing. A key that the node already has is
    // replaced, except "gates", which is set afterwards so that the shares still reach the
    // recorder.
    if (extra.isObject()) {
      for (auto it = extra.kvcbegin(); it != extra.kvcend(); ++it) node[it->first] = it->second;
    }
    node["gates"] = node_testing::arrayOf(
        {Context{{"kind", "out"}, {"id", "db.shared"}, {"internal_link", "share_database"}}});
    const Context settings = node_testing::compiledSettings({node});
    rig = std::make_unique<node_testing::PipelineRig>(settings);
    rig->paths->setDatabasePaths("VUD");
    // Runs after setDatabasePaths, because the preparation writes below vudDatabaseDir.
    if (prepare) prepare(*rig->paths);
    const std::string confDir = rig->workspace.file("conf/facerec/");
    service_testing::writeRecognizerConfiguration(confDir, "template9v300");
    service = std::make_unique<service_testing::RecognitionServiceAnswerer>(rig->queue, confDir);
    shares = std::make_shared<queue_testing::RecordingWorker>(
        rig->queue, "shares", std::vector<std::string>{"db.shared"});
    rig->queue->addWorker(shares);
    rig->queue->addWorker(
        std::make_shared<DatabaseSyncHandler>(rig->queue, rig->logger, rig->paths, "db-1"));
    rig->feed.publish(settings);
  }
  ~SharingRig() {
    // Released while the unit is still short: a wait reads the unit when it begins, so one begun
    // after the reset would last twenty times as long.
    rig.reset();
    DatabaseSyncHandler::setTimeUnit(std::chrono::seconds(1));
  }

  // Waits for `runs` more synchronisation runs (their log lines).
  bool waitForRuns(std::size_t runs) const {
    // Relative to the count at the call: with 4 counted and `runs` 3 it waits for 7. A run already
    // under way at the call counts towards the target when it ends.
    const std::size_t target = runCount() + runs;
    const auto end = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (runCount() < target) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::size_t runCount() const {
    return capture.matching("update database: ").size() +
           capture.matching("databaseSyncThread: error occurred").size();
  }
  // The number of persons in the tree of share `i` now.
  std::size_t personsIn(std::size_t i) const {
    // at() throws for a share that has not arrived, so call waitForCount first. The pointer leads
    // to the live tree, so an early share also shows persons added after it.
    const auto database = shares->received().at(i).at("database").as<std::shared_ptr<Context>>();
    const Context& data = database->at("data");
    return data.isArray() ? data.size() : 0;
  }

  queue_testing::LogCapture capture;
  std::unique_ptr<node_testing::PipelineRig> rig;
  std::unique_ptr<service_testing::RecognitionServiceAnswerer> service;
  std::shared_ptr<queue_testing::RecordingWorker> shares;
};

// Different names give events that share no ids: person("a") is profile p-a with person person-a
// and template t-a.
nlohmann::json person(const std::string& who) {
  return FakePlatform::addEvent("p-" + who, "person-" + who, "t-" + who,
                                deze_testing::fakeTemplateBytes(who));
}

// The first run shares whatever the platform answered, so that stored
// persons are recognised without it; later runs share only what changed.
TEST(DatabaseSyncHandlerSharingTest, SharesAfterTheFirstRunAndAfterChangesOnly) {
  {
    // The peer is declared before the rig and so outlives it: the node is taken down while its
    // platform still answers.
    FakePlatform peer("tok-share-7");
    peer.feed("", {{"state", "s1"}, {"events", {person("a")}}});
    SharingRig rig(peer.host());
    ASSERT_TRUE(rig.shares->waitForCount(1));
    ASSERT_TRUE(rig.waitForRuns(3));
    EXPECT_EQ(rig.shares->receivedCount(), 1u) << "runs without changes share nothing";
    // Answers a node that reports state s1, which the first batch gave it, and moves it on to s2.
    peer.feed("s1", {{"state", "s2"}, {"events", {person("b")}}});
    ASSERT_TRUE(rig.shares->waitForCount(2));
    ASSERT_TRUE(rig.waitForRuns(3));
    EXPECT_EQ(rig.shares->receivedCount(), 2u);
    // Each share hands over the store's own tree, which now holds both.
    EXPECT_EQ(rig.personsIn(1), 2u);
  }
  // Both cases start with an empty store, which is shared at the end of its first run, whether
  // that run brought nothing or failed. The later runs must not share it again.
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "nothing new" : "platform out of reach");
    FakePlatform peer("tok-share-7");
    SharingRig rig(reachable ? peer.host() : "http://127.0.0.1:1");
    ASSERT_TRUE(rig.shares->waitForCount(1));
    EXPECT_EQ(rig.personsIn(0), 0u);
    ASSERT_TRUE(rig.waitForRuns(3));
    EXPECT_EQ(rig.shares->receivedCount(), 1u);
  }
}

// The persons on disk are searched while the platform's answer is on its
// way: the store is shared at the end of its load, and what the platform
// sends once its answer has come.
TEST(DatabaseSyncHandlerSharingTest, StoredPersonsAreSharedWhileThePlatformHoldsItsAnswer) {
  FakePlatform peer("tok-share-7");
  peer.holdState("");
  Context extra;
  // Limits the held exchange, so that the first run fails within the test's patience and a second
  // one can follow.
  extra["timeout"] = int64_t{5};
  SharingRig rig(
      peer.host(),
      [](const ConfigurationPath& paths) { storePerson(paths, "p-stored", "template"); }, extra);
  // Waits until a request has reached the peer, so that the share below is checked with an
  // exchange really begun.
  ASSERT_TRUE(agent_road_rig::eventually([&] { return !peer.requests().empty(); }));
  ASSERT_TRUE(rig.shares->waitForCount(1));
  EXPECT_EQ(rig.runCount(), 0u) << "shared while the first run waits for the platform";
  EXPECT_EQ(rig.personsIn(0), 1u);
  // The held exchange fails on its time-out; the next one brings a person.
  peer.feed("", {{"state", "s1"}, {"events", {person("a")}}});
  peer.clearCommand();
  ASSERT_TRUE(rig.shares->waitForCount(2));
  // The stored person and person a: the batch adds to what was loaded from disk and does not
  // replace it.
  EXPECT_EQ(rig.personsIn(1), 2u);
  EXPECT_EQ(rig.capture
                .matching("update database: error occurred: the exchange with the platform "
                          "failed: Timeout was reached")
                .size(),
            1u)
      << "the held exchange";
}

// A run stopped by a write that fails is a failed run: its error names the
// profile and the path, and the batch comes again after the retry pause.
TEST(DatabaseSyncHandlerSharingTest, AFailedWriteIsAFailedRunNamingTheProfileAndThePath) {
  FakePlatform peer("tok-share-7");
  // A batch without events lets the first run succeed and share the empty store, so the failures
  // below belong to the second batch alone.
  peer.feed("", {{"state", "s1"}});
  SharingRig rig(peer.host());
  ASSERT_TRUE(rig.shares->waitForCount(1));
  const std::string inTheWay = rig.rig->paths->vudDatabaseDir + "/000/000/000/000";
  // A plain file stands where the store needs a folder, so making that folder fails each time. It
  // is written after the first share, when the start-up load is already over.
  writeFile(inTheWay, "in the way");
  peer.feed("s1", {{"state", "s2"}, {"events", {person("a")}}});
  const std::string failed = "databaseSyncThread: error occurred: *DatabaseSyncHandlerImpl* "
                             "update database: error occurred: profile p-a: cannot make the "
                             "folder " + inTheWay;
  const auto end = std::chrono::steady_clock::now() + queue_testing::kPatience;
  // Two equal failures are needed to show the retry: the second can name p-a again only if the
  // failed batch was fetched once more.
  while (rig.capture.matching(failed).size() < 2 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto lines = rig.capture.matching(failed);
  ASSERT_GE(lines.size(), 2u) << "every attempt fails alike";
  // The 1 is "try_sync_database_timeout". The message says seconds, but the pause is counted in
  // time units, here 50 ms.
  EXPECT_NE(lines[0].message.find(". New attempt in 1 seconds"), std::string::npos)
      << lines[0].message;
  EXPECT_EQ(lines[0].severity, boost::log::trivial::error);
  EXPECT_EQ(rig.shares->receivedCount(), 1u) << "nothing applied, nothing shared";
}

}  // namespace database_sync_handler_test
