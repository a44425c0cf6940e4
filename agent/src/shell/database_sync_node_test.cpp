// The database synchronisation node as the agent runs it: made by the node
// spawner from the compiled pipeline of the real settings store, on a real
// queue, with the frontend handler's HTTP server, the real face database and
// the platform peer on 127.0.0.1 over HTTPS. A test worker answers the
// recognition-service request with the engine stand-in's service. The
// node's time unit is shortened.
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
#include "database/database_sync_handler.h"
#include "database/database_vud.h"
#include "fake_engine.h"
#include "fake_platform.h"
#include "http/frontend_handler.h"
#include "http_test_client.h"
#include "logger.h"
#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "recognition_service_answerer.h"
#include "secret_masking.h"
#include "settings/reconfiguration_handler.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"

namespace database_sync_node_test {

namespace fs = std::filesystem;
namespace types = QueueBaseTypes::SystemTypes;
using Context = vud::data::context::v2::Context;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using DatabasePromise = std::promise<std::shared_ptr<Context>>;
using agent_road_rig::readTree;

const std::string kToken = "tok-node-SECRET-77";
// The task type of the node's "share_database" gate and the one feeding
// its "get_database" gate.
const std::string kShared = "db_shared";
const std::string kAsk = "db_ask";
const std::string kTemplateVersion = "template9v300mask";
const std::string kUpdateError =
    "*DatabaseSyncHandlerImpl* update database: error occurred: the exchange with the platform "
    "failed: refused for " +
    std::string(secret_masking::kMaskedSecret) + ". New attempt in 30 seconds";

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

template <typename F>
bool eventually(F done, std::chrono::milliseconds patience = queue_testing::kPatience) {
  const auto deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

nlohmann::json addPerson(const std::string& who) {
  return FakePlatform::addEvent("profile-" + who, "person-" + who, "t-" + who,
                                deze_testing::fakeTemplateBytes(who));
}

// The node's own settings beside the kind's defaults.
struct NodeOptions {
  int64_t syncPause = 2;
  int64_t retryPause = 30;
  bool standalone = false;
  std::string databaseKind = "VUD";
  bool withService = true;
};

class NodeRig {
 public:
  explicit NodeRig(NodeOptions options = NodeOptions(),
                   std::chrono::milliseconds unit = std::chrono::milliseconds(50))
      : options(options),
        tls(vud::testing::makeSelfSignedCertificate(certs.path(), {"127.0.0.1"})),
        peer(kToken, tls) {
    DatabaseSyncHandler::setTimeUnit(unit);
    paths->setDatabasePaths(options.databaseKind);
    writeFile(paths->modulesSettingsDir + "/DatabaseSyncHandler.json",
              R"({"is_standalone": false, "host": "", "token": "", "ca_file": "",
                  "sync_database_timeout": 60, "try_sync_database_timeout": 30,
                  "anonymous_mode": true, "VUD_dictionary": {"template_lite": "template"},
                  "VUD_method_version": {"last_template_version": ")" +
                  kTemplateVersion + R"("}})");
    for (const char* folder : {"config", "config.default"}) {
      writeFile(workspace.file(std::string(folder) + "/static_configuration.json"),
                R"({"frontend": {"http_server_port": )" + std::to_string(port) +
                    R"(}, "preview": {"draw_flag": "no"}})");
      writeFile(workspace.file(std::string(folder) + "/zazad_system.json"), declaration(1));
    }
    service_testing::writeRecognizerConfiguration(confDir(), kTemplateVersion);
    ModuleRegistry::getInstance().registerClassicModule<DatabaseSyncHandler>(
        paths->modulesSettingsDir);
    shared = std::make_shared<queue_testing::RecordingWorker>(queue, "matcher",
                                                              std::vector<std::string>{kShared});
    queue->addWorker(shared);
    errors = std::make_shared<queue_testing::RecordingWorker>(
        queue, "errors", std::vector<std::string>{types::ERROR_EVENT});
    queue->addWorker(errors);
    if (options.withService) addService();
    testing::internal::CaptureStdout();
    frontend = std::make_shared<FrontendHandler>(queue, logger, paths);
    testing::internal::GetCapturedStdout();
    queue->addWorker(frontend);
    SettingsFetchRhythm rhythm;
    rhythm.unit = std::chrono::milliseconds(100);
    store = std::make_shared<ReconfigurationHandler>(queue, logger, paths, Context(), rhythm);
    queue->addWorker(store);
    started = Clock::now();
    addNodeSpawnerHandler(queue, logger, paths);
  }
  ~NodeRig() { stop(); }

  void stop() {
    if (!queue) return;
    store.reset();
    frontend.reset();
    queue->purgeQueueRuntime();
    queue.reset();
    service.reset();
    DatabaseSyncHandler::setTimeUnit(std::chrono::seconds(1));
  }

  std::string declaration(int refCount) const {
    return R"({"pipelines": [{"id": "db-1", "internal_name": "DatabaseSyncHandler",
        "host": ")" + peer.host() + R"(", "ca_file": ")" + tls.certFile +
           R"(", "token": ")" + kToken + R"(", "ref_count": )" + std::to_string(refCount) +
           R"(, "is_standalone": )" + (options.standalone ? "true" : "false") +
           R"(, "sync_database_timeout": )" + std::to_string(options.syncPause) +
           R"(, "try_sync_database_timeout": )" + std::to_string(options.retryPause) +
           R"(, "gates": [{"internal_link": "share_database", "id": ")" + kShared +
           R"(", "kind": "out"}, {"internal_link": "get_database", "id": "db_in", "kind": "in"}]}],
        "relations": {"db_in": [")" + kAsk + R"("]}})";
  }

  std::string confDir() const { return workspace.file("conf/facerec/"); }
  void addService() {
    service = std::make_unique<service_testing::RecognitionServiceAnswerer>(queue, confDir());
  }

  // Changes the node's declaration through the settings store.
  void changeNode(const std::function<void(Context&)>& change) {
    ReconfigurationHandler::updateSettings(
        queue,
        [&](Context& settings) {
          Context& node = settings["zazad_system"]["pipelines"][0L];
          change(node);
        },
        {}, UpdateSettingsTaskOptions().withTaskAcceptedPromise(false));
  }

  // Asks on "get_database" once; the answer to come.
  std::future<std::shared_ptr<Context>> sendAsk() {
    auto promise = std::make_shared<DatabasePromise>();
    std::future<std::shared_ptr<Context>> answer = promise->get_future();
    Queue::Task task;
    task.type = kAsk;
    task["database_promise"] = std::move(promise);
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
    return answer;
  }
  // Asks until the node has the request (a request that reached nobody
  // breaks its promise at once); the answer to come.
  std::shared_future<std::shared_ptr<Context>> sendTakenAsk() {
    const auto deadline = Clock::now() + queue_testing::kPatience;
    while (true) {
      std::shared_future<std::shared_ptr<Context>> answer = sendAsk().share();
      if (Clock::now() > deadline || answer.wait_for(100ms) != std::future_status::ready)
        return answer;
      try {
        answer.get();
        return answer;
      } catch (const std::future_error&) {
      }
    }
  }

  // Asks on "get_database"; the answer. A request that reached nobody (the
  // node not yet subscribed) breaks its promise and is sent again.
  std::shared_ptr<Context> askDatabase() {
    const auto deadline = Clock::now() + queue_testing::kPatience;
    while (Clock::now() < deadline) {
      std::future<std::shared_ptr<Context>> answer = sendAsk();
      if (answer.wait_for(queue_testing::kPatience) != std::future_status::ready) break;
      try {
        return answer.get();
      } catch (const std::future_error&) {
        std::this_thread::sleep_for(10ms);
      }
    }
    ADD_FAILURE() << "no answer on get_database";
    return nullptr;
  }

  Context status() {
    const auto answer = agent::testing::curlRequest(static_cast<uint16_t>(port), "GET", "/status");
    if (answer.status != 200) return Context();
    return vud::data::JSONSerializer::deserialize(answer.body).at("status");
  }
  int64_t databaseStatus() {
    const Context s = status();
    const Context* member = s.findMember("database");
    return member == nullptr ? -1 : member->get_as<int64_t>();
  }
  std::string lastError() {
    const Context s = status();
    const Context* member = s.findMember("last_error");
    return member == nullptr ? std::string() : member->get_as<std::string>();
  }
  std::vector<std::string> errorTexts() const {
    std::vector<std::string> texts;
    for (const Queue::Task& task : errors->received()) {
      texts.push_back(task.at("error").at("msg").get_as<std::string>());
    }
    return texts;
  }
  size_t logged(const std::string& part) const { return capture.matching(part).size(); }
  // The face database's log lines, for failure messages.
  std::string dump() const {
    std::string all;
    for (const auto& line : capture.matching("atabase")) all += line.message + "\n";
    return all;
  }
  std::string database() const { return paths->databaseDir; }
  std::string trash() const { return paths->trashDir; }
  std::string sentState(size_t i) const {
    return nlohmann::json::parse(peer.requests().at(i).body).at("state").dump();
  }

  NodeOptions options;
  queue_testing::LogCapture capture;
  vud::testing::TempDir certs;
  vud::testing::TempDir workspace;
  vud::testing::TempDir logDir;
  vud::testing::HttpTestServer::TlsFiles tls;
  FakePlatform peer;
  int port = vud::testing::freeLoopbackPort();
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  std::shared_ptr<ConfigurationPath> paths = std::make_shared<ConfigurationPath>(workspace.path());
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(logger, 1);
  std::shared_ptr<queue_testing::RecordingWorker> shared;
  std::shared_ptr<queue_testing::RecordingWorker> errors;
  std::unique_ptr<service_testing::RecognitionServiceAnswerer> service;
  std::shared_ptr<FrontendHandler> frontend;
  std::shared_ptr<ReconfigurationHandler> store;
  Clock::time_point started;
};

TEST(DatabaseSyncNodeTest, BuildsSynchronisesSharesAndReports) {
  NodeRig rig(NodeOptions(), std::chrono::milliseconds(200));
  rig.peer.feed("", {{"state", "s1"}, {"events", {addPerson("a")}}});

  // Built from the first broadcast. A request before the first pass waits
  // for it: an empty answer would let the matcher call the enrolled person a
  // stranger until the share.
  ASSERT_TRUE(eventually([&] { return rig.service->answered() == 1; }));
  std::shared_future<std::shared_ptr<Context>> early = rig.sendTakenAsk();

  ASSERT_TRUE(rig.shared->waitForCount(1));
  const auto firstPass = Clock::now();
  EXPECT_GE(firstPass - rig.started, 5 * std::chrono::milliseconds(200));
  EXPECT_EQ(rig.sentState(0), "null");
  const std::shared_ptr<Context> published =
      rig.shared->received()[0].at("database").as<std::shared_ptr<Context>>();
  ASSERT_NE(published, nullptr);
  ASSERT_EQ(early.wait_for(queue_testing::kPatience), std::future_status::ready);
  EXPECT_EQ(early.get(), published);
  // The very tree the store keeps, not a copy.
  EXPECT_EQ(rig.askDatabase(), published);
  EXPECT_TRUE(rig.capture.waitFor("update database: success. Database size: 1"));
  EXPECT_TRUE(eventually([&] { return rig.databaseStatus() == 4; }));

  // Only the reference count changes: no rebuild.
  rig.changeNode([](Context& node) { node["ref_count"] = int64_t{2}; });
  ASSERT_TRUE(rig.capture.waitFor("update database: nothing to update"));
  const size_t passes = rig.peer.requests().size();
  ASSERT_TRUE(eventually([&] { return rig.peer.requests().size() > passes + 2; }));
  EXPECT_EQ(rig.service->answered(), 1u);
  EXPECT_EQ(rig.logged("*DatabaseFabrica* DatabaseFabrica"), 1u);
}

TEST(DatabaseSyncNodeTest, EmptyPlatformGivesStatusOne) {
  NodeRig rig;
  EXPECT_TRUE(eventually([&] { return rig.databaseStatus() == 1; }));
  EXPECT_TRUE(rig.capture.waitFor("update database: nothing to update") ||
              rig.logged("update database: success. Database size: 0") > 0);
}

TEST(DatabaseSyncNodeTest, UpdateErrorIsReportedAndRetriedAfterThePauseTokenMasked) {
  NodeRig rig;
  rig.peer.feed("", {{"state", "s1"}, {"events", {addPerson("a")}}});
  ASSERT_TRUE(rig.shared->waitForCount(1));
  // In a later run a first batch applies and the next fails: UPDATE_ERROR.
  rig.peer.feed("s2", {{"detail", "refused for " + kToken}});
  rig.peer.feed("s1", {{"state", "s2"}, {"events", {addPerson("b")}}});
  ASSERT_TRUE(eventually([&] { return rig.lastError() == kUpdateError; })) << rig.lastError() << rig.dump();
  const auto failed = Clock::now();
  const size_t requests = rig.peer.requests().size();
  ASSERT_TRUE(eventually([&] { return rig.peer.requests().size() > requests; }));
  // The retry pause of 30 units (50 ms each).
  EXPECT_GE(Clock::now() - failed, 30 * 50ms - 100ms);

  // Answers that repeat the token reach neither the status nor the log.
  rig.peer.answerStatus(500, R"({"detail": "bad token )" + kToken + R"("})");
  const size_t more = rig.peer.requests().size();
  ASSERT_TRUE(eventually([&] { return rig.peer.requests().size() > more + 1; }));
  EXPECT_EQ(rig.lastError().find(kToken), std::string::npos);
  rig.stop();
  const std::string log = readTree(rig.logDir.path());
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_NE(log.find("update database: error occurred"), std::string::npos);
}

TEST(DatabaseSyncNodeTest, FailedBuildsLeaveNoDatabaseAndAreRetried) {
  {
    NodeOptions options;
    options.withService = false;
    NodeRig rig(options);
    // Nobody answers the request: a clear error at every broadcast.
    ASSERT_TRUE(eventually([&] { return rig.errorTexts().size() >= 2; }));
    EXPECT_EQ(rig.errorTexts()[0], "no recognition service");
    EXPECT_EQ(rig.askDatabase(), nullptr);
    EXPECT_TRUE(rig.peer.requests().empty());
    // The same settings build once the service is there.
    rig.addService();
    ASSERT_TRUE(eventually([&] { return !rig.peer.requests().empty(); }));
    EXPECT_EQ(rig.service->answered(), 1u);
  }
  {
    NodeOptions options;
    options.databaseKind = "local";
    NodeRig rig(options);
    ASSERT_TRUE(eventually([&] { return rig.errorTexts().size() >= 2; }));
    for (const std::string& text : rig.errorTexts()) {
      EXPECT_EQ(text, "*DatabaseFabrica* Unsupported database types");
    }
    EXPECT_TRUE(rig.peer.requests().empty());
  }
}

TEST(DatabaseSyncNodeTest, ARebuildStopsTheRunningSynchronisationFirst) {
  NodeRig rig;
  rig.peer.feed("", {{"state", "s1"}, {"events", {addPerson("a")}}});
  // The batch is shared as it is applied; the run ends with the next
  // exchange.
  ASSERT_TRUE(rig.capture.waitFor("update database: success"));
  const size_t firstRun = rig.peer.requests().size();
  rig.peer.holdState("s1");
  // The next run hangs in its exchange with the peer; later requests are
  // answered again.
  ASSERT_TRUE(eventually([&] { return rig.peer.requests().size() > firstRun; }));
  rig.peer.clearCommand();
  const auto change = Clock::now();
  rig.changeNode([](Context& node) { node["sync_database_timeout"] = int64_t{3}; });
  // The held run was cut short and had ended before the new store was made.
  ASSERT_TRUE(eventually([&] { return rig.logged("*DatabaseVUD* DatabaseVUD") == 2; }));
  EXPECT_LT(Clock::now() - change, 2s);
  EXPECT_EQ(rig.service->answered(), 2u);
  int begun = 0;
  int ended = 0;
  int made = 0;
  for (const std::string& line : rig.capture.messages()) {
    if (line == "*DatabaseVUD* DatabaseVUD" && ++made == 2) break;
    if (line == "*DatabaseVUD* updateDatabase begin") ++begun;
    for (const char* result : {"SUCCESS_UPDATED", "NOTHING_TO_UPDATE", "UPDATE_ERROR"}) {
      if (line == std::string("*DatabaseVUD* updateDatabase ") + result) ++ended;
    }
  }
  EXPECT_EQ(begun, 2);
  EXPECT_EQ(ended, 2);
  // The new store starts from what the old run saved: the state and the
  // person.
  ASSERT_TRUE(eventually([&] { return rig.peer.requests().size() > firstRun + 1; }));
  EXPECT_EQ(rig.sentState(firstRun + 1), "\"s1\"");
  EXPECT_TRUE(eventually([&] { return rig.databaseStatus() == 4; }));
  EXPECT_EQ(rig.logged("Was unable"), 0u);
}

// A rebuild that stops a run while its last batch may wait to be shared:
// the stopped store's tree is never shared (it says it is deactivated, and
// the matchers would drop their persons); the new store shares both persons,
// which the stopped run saved.
TEST(DatabaseSyncNodeTest, AStoppedStoreIsNeverShared) {
  NodeRig rig;
  rig.peer.feed("", {{"state", "s1"}, {"events", {addPerson("a")}}});
  rig.peer.feed("s1", {{"state", "s2"}, {"events", {addPerson("b")}}});
  rig.peer.holdState("s2");
  ASSERT_TRUE(eventually([&] {
    const auto requests = rig.peer.requests();
    return !requests.empty() && requests.back().body == "{ \"state\": \"s2\" }";
  }));
  rig.peer.clearCommand();
  rig.changeNode([](Context& node) { node["sync_database_timeout"] = int64_t{3}; });
  ASSERT_TRUE(eventually([&] {
    const auto shares = rig.shared->received();
    if (shares.empty()) return false;
    const auto tree = shares.back().at("database").as<std::shared_ptr<Context>>();
    return tree != nullptr && tree->findMember("data") != nullptr &&
           tree->at("data").size() == 2 && rig.logged("*DatabaseVUD* DatabaseVUD") == 2;
  })) << rig.dump();
  for (const Queue::Task& share : rig.shared->received()) {
    const auto tree = share.at("database").as<std::shared_ptr<Context>>();
    ASSERT_NE(tree, nullptr);
    std::lock_guard<std::mutex> lock(*accessDatabaseMutex(*tree));
    EXPECT_FALSE(tree->get("is_deactivated", false));
  }
}

TEST(DatabaseSyncNodeTest, RestoringDefaultsPurgesAndRebuilds) {
  NodeRig rig;
  rig.peer.feed("", {{"state", "s1"}, {"events", {addPerson("a")}}});
  ASSERT_TRUE(rig.shared->waitForCount(1));
  ASSERT_TRUE(eventually([&] { return rig.databaseStatus() == 4; }));
  const size_t before = rig.peer.requests().size();

  const auto answer =
      agent::testing::curlRequest(static_cast<uint16_t>(rig.port), "POST", "/restore_defaults");
  EXPECT_EQ(answer.status, 200) << answer.body;
  // The old folder lies in the trash; the rebuilt store starts anew.
  bool trashed = false;
  for (const auto& entry : fs::directory_iterator(rig.trash())) {
    trashed = trashed || entry.path().filename().string().rfind("database_", 0) == 0;
  }
  EXPECT_TRUE(trashed);
  ASSERT_TRUE(eventually([&] {
    const auto requests = rig.peer.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].body == "{ \"state\": null }") return true;
    }
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return rig.databaseStatus() == 4; }));
  EXPECT_EQ(rig.service->answered(), 2u);
}

TEST(DatabaseSyncNodeTest, APurgeThatKeepsFailingGivesUpAndSucceedsLater) {
  NodeRig rig;
  ASSERT_TRUE(eventually([&] { return rig.databaseStatus() == 1; }));
  // A regular file where the trash folder belongs.
  writeFile(rig.trash(), "in the way");
  const auto answer =
      agent::testing::curlRequest(static_cast<uint16_t>(rig.port), "POST", "/restore_defaults");
  EXPECT_EQ(answer.status, 200) << answer.body;
  // Five attempts, then the route answers. The store's broadcast after it
  // builds anew and tries again.
  EXPECT_GE(rig.logged("Was unable to prepare database for purge: "), 5u);
  EXPECT_TRUE(fs::exists(rig.database()));

  fs::remove(rig.trash());
  // The next broadcast builds, and the pending purge moves that database.
  ASSERT_TRUE(eventually([&] { return fs::is_directory(rig.trash()); }));
  EXPECT_TRUE(eventually([&] { return rig.databaseStatus() == 1; }));
}

TEST(DatabaseSyncNodeTest, APurgeWithNoDatabaseFollowsTheNextBuild) {
  NodeOptions options;
  options.withService = false;
  NodeRig rig(options);
  ASSERT_TRUE(eventually([&] { return !rig.errorTexts().empty(); }));
  writeFile(fs::path(rig.database()) / "VUD" / "leftover", "old");
  const auto answer =
      agent::testing::curlRequest(static_cast<uint16_t>(rig.port), "POST", "/restore_defaults");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_FALSE(fs::exists(rig.trash()));
  rig.addService();
  ASSERT_TRUE(eventually([&] { return fs::is_directory(rig.trash()); }));
  // The trash thread may empty the trash at any moment: the leftover shows
  // either there or in the count of what it dropped.
  EXPECT_TRUE(eventually([&] {
    return readTree(rig.trash()).find("old") != std::string::npos || rig.logged("dropped ") > 0;
  })) << rig.dump();
  EXPECT_TRUE(eventually([&] { return rig.databaseStatus() == 1; }));
}

TEST(DatabaseSyncNodeTest, StandaloneWithoutDatabaseAnswersEmpty) {
  NodeOptions options;
  options.standalone = true;
  options.withService = false;
  NodeRig rig(options);
  ASSERT_TRUE(eventually([&] { return rig.logged("database was not yet recieved") >= 2; }));
  EXPECT_EQ(rig.askDatabase(), nullptr);
}

TEST(DatabaseSyncNodeTest, LeavingThePipelineDropsTheNode) {
  NodeRig rig;
  ASSERT_TRUE(eventually([&] { return rig.service->answered() == 1; }));
  ReconfigurationHandler::updateSettings(
      rig.queue, [](Context& settings) { settings["zazad_system"]["pipelines"] = node_testing::arrayOf({}); },
      {}, UpdateSettingsTaskOptions().withTaskAcceptedPromise(false));
  EXPECT_TRUE(rig.capture.waitFor("~DatabaseSyncHandler end"));
}

TEST(DatabaseSyncNodeTest, ShutdownEndsARunningSynchronisation) {
  NodeRig rig;
  rig.peer.hold();
  ASSERT_TRUE(eventually([&] { return !rig.peer.requests().empty(); }));
  // The first run has not ended: a request waits, and the stop answers it.
  std::shared_future<std::shared_ptr<Context>> waiting = rig.sendTakenAsk();
  const auto stopping = Clock::now();
  rig.stop();
  EXPECT_LT(Clock::now() - stopping, 5s);
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), nullptr);
  EXPECT_EQ(rig.logged("databaseSyncThread: stopped"), 1u);
  EXPECT_EQ(rig.logged("continiousTrashCollection: stopped"), 1u);
}

// The agent's stop reaches the node before the queue takes its nodes down
// one by one: a matcher waiting for the first run must not hold the stop up
// while the platform trickles its answer.
TEST(DatabaseSyncNodeTest, TheAgentsStopEndsTheExchangeAndAnswersWaitersAtOnce) {
  NodeRig rig;
  rig.peer.hold();
  ASSERT_TRUE(eventually([&] { return !rig.peer.requests().empty(); }));
  std::shared_future<std::shared_ptr<Context>> waiting = rig.sendTakenAsk();
  Queue::Task stop;
  stop.type = QueueBaseTypes::SystemTypes::GLOBAL_INTERRUPTION_EVENT;
  stop["terminate_all"] = true;
  stop["agent_stop"] = true;
  rig.queue->addUnskippableTask(std::move(stop));

  ASSERT_EQ(waiting.wait_for(queue_testing::kPatience), std::future_status::ready);
  EXPECT_EQ(waiting.get(), nullptr);
  EXPECT_TRUE(rig.capture.waitFor("databaseSyncThread: stopped"));
  EXPECT_TRUE(rig.capture.waitFor("Operation was aborted by an application callback"))
      << rig.dump();
}

}  // namespace database_sync_node_test
