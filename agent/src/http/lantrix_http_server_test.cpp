#include "http/lantrix_http_server.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "configuration_path.h"
#include "http_test_client.h"
#include "logger.h"
#include "node_test_workers.h"
#include "queue/queue_base_types.h"
#include "queue/settings_data.h"
#include "queue_test_workers.h"
#include "secret_masking.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace lantrix_http_server_test {

using http_server::LantrixHttpServer;
using Context = vud::data::context::v2::Context;
using ResponsePtr = LantrixHttpServer::ResponsePtr;
using RequestPtr = LantrixHttpServer::RequestPtr;
namespace types = QueueBaseTypes::SystemTypes;
namespace logging = boost::log::trivial;

// A one-shot gate between the test and a route body.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    condition.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex);
    return condition.wait_for(lock, queue_testing::kPatience, [this] { return opened; });
  }

 private:
  std::mutex mutex;
  std::condition_variable condition;
  bool opened = false;
};

// Polls `done` until it holds; false after the patience.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A server on a free port with a real queue and log; tests register their
// routes, then call start().
class ServerRig {
 public:
  explicit ServerRig(uint16_t threads = 2) {
    server = std::make_unique<LantrixHttpServer>(queue, logger, paths, threads, 0);
  }
  ~ServerRig() {
    server.reset();
    queue->purgeQueueRuntime();
  }
  void start() {
    server->start();
    server->waitForStarted();
  }
  uint16_t port() const { return server->port(); }
  bool logged(const std::string& part) const { return !capture.matching(part).empty(); }

  vud::testing::TempDir workspace;
  vud::testing::TempDir logDir;
  queue_testing::LogCapture capture;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  std::shared_ptr<ConfigurationPath> paths = std::make_shared<ConfigurationPath>(workspace.path());
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(logger, 1);
  std::unique_ptr<LantrixHttpServer> server;
};

using StreamClient = agent::testing::EventStreamClient;

TEST(LantrixHttpServerRoutes, TableRowsAndMatching) {
  constexpr auto kDisk = LantrixHttpServer::Runner::diskWorkers;
  constexpr auto kLoop = LantrixHttpServer::Runner::loopThread;
  struct Row {
    const char* registration;
    const char* expression;
    const char* method;
    // What waits for the disk runs beside the routes answered from memory.
    LantrixHttpServer::Runner runner = LantrixHttpServer::Runner::workers;
  };
  const Row kExpected[] = {
      {"addStatusCallback", "^/status$", "GET"},
      {"addStatusCallback", "^/status$", "POST"},
      {"addStatusCallback", "^/ongoing_status$", "GET"},
      {"addStatusCallback", "^/status/sse$", "GET"},
      {"addStatusCallback", "^/config/sse$", "GET"},
      {"addConfigContentCallback", "^/config$", "GET"},
      {"addConfigContentCallback", "^/config$", "POST", kDisk},
      {"addStaticCallback", "^/static.*", "GET", kLoop},
      {"addResetStreamCallback", "^/reset_stream$", "POST"},
      {"addResetAllStreamsCallback", "^/reset_all_streams$", "POST"},
      {"addPreviewImageCallback", "^/preview_image/sse(\\/.*)?$", "GET"},
      {"addRawPreviewImageCallback", "^/preview_image$", "POST"},
      {"addPersonInfoCallback", "^/storage/person_info$", "POST"},
      {"addEditConfigContentCallback", "^/configuration(\\/[\\/.\\w+]*)?$", "GET", kDisk},
      {"addRestoreDefaultsCallback", "^/restore_defaults$", "POST", kDisk},
      {"addXExternalProcess", "^/external_process/begin$", "POST"},
      {"addXExternalProcess", "^/external_process/end$", "POST"},
      {"addXExternalProcess", "^/external_process/terminate_all$", "POST"},
      {"addRedirectToHostCallback", "^/redirect(\\/\\S*)$", "POST"},
      {"addRedirectToHostCallback", "^/redirect(\\/\\S*)$", "GET"},
      {"addAboutCallback", "^/about$", "GET"},
      {"addRawBodiesCallback", "^/raw_bodies$", "GET"},
      {"addMultistreamBodiesCallback", "^/multistream_bodies$", "GET"},
      {"addViewImageCallback", "^/view_image(\\/\\S*)$", "GET", kDisk},
      {"addViewImageCallback", "^/view_image(\\/\\S*)$", "POST", kDisk},
      {"addViewImageCallback", "^/view_image(\\/\\S*)$", "DELETE", kDisk},
      {"addTimeTrackingCallback", "^/time_tracking/sse$", "GET"},
      {"addGetDefaultConfigsCallback", "^/config/default$", "GET"},
      {"addRawFrameImageCallback", "^/raw_frame$", "GET"},
      {"addModulesInfoCallback", "^/modules_info$", "GET"},
      {"addPresetActivationCallback", "^/preset_activation\\/([^/]+)\\/([^/]+)$", "POST"},
      {"addPresetActivationCallback", "^/preset_activation$", "GET"},
  };
  const auto& table = LantrixHttpServer::routeTable();
  ASSERT_EQ(table.size(), std::size(kExpected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].entryPoint);
    EXPECT_STREQ(table[i].registration, kExpected[i].registration);
    EXPECT_EQ(LantrixHttpServer::routeExpression(table[i]), kExpected[i].expression);
    EXPECT_STREQ(table[i].method, kExpected[i].method);
    EXPECT_EQ(table[i].runner, kExpected[i].runner);
  }

  // Every row answered by a body naming its entry point, registered over
  // the bodies of the registration operations.
  ServerRig rig;
  rig.server->addStatusCallback();
  rig.server->addConfigContentCallback();
  rig.server->addViewImageCallback();
  for (const auto& row : table) {
    const std::string name = row.entryPoint;
    rig.server->registerRoute(LantrixHttpServer::routeExpression(row), row.method,
                              [name](LantrixHttpServer&, ResponsePtr response, RequestPtr) {
                                response->write(200, "first " + name);
                              });
  }
  rig.server->registerRoute("^/about$", "GET",
                            [](LantrixHttpServer&, ResponsePtr response, RequestPtr) {
                              response->write(200, "second");
                            });
  rig.start();

  struct Case {
    const char* method;
    const char* target;
    long status;
    const char* body;
    const char* why;
  };
  const Case kCases[] = {
      {"GET", "/config/sse", 200, "first sseConfigStreamCallbackWrap", "stream, not /config"},
      {"GET", "/config", 200, "first getConfigCallbackWrap", "plain settings route"},
      {"POST", "/config", 200, "first putConfigCallbackWrap", "method picks the row"},
      {"GET", "/view_image", 404, "", "needs a further path"},
      {"DELETE", "/view_image/a.jpg", 200, "first deleteViewImageCallbackWrap", "with a path"},
      {"GET", "/configuration/x/y.html", 200, "first getEditConfigCallbackWrap", "editor page"},
      {"POST", "/preset_activation/g1/enable", 200, "first presetActivationCallbackWrap", "two parts"},
      {"GET", "/about", 200, "second", "a second registration replaces the first"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto answer = agent::testing::curlRequest(rig.port(), c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

TEST(LantrixHttpServerRequests, OneWorkerRunsInArrivalOrder) {
  ServerRig rig(1);
  Gate gate;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  done.push_back(rig.server->addTask(nullptr, nullptr, [&](ResponsePtr, RequestPtr) { gate.wait(); }));
  for (int i = 0; i < 5; ++i) {
    done.push_back(rig.server->addTask(nullptr, nullptr, [&, i](ResponsePtr, RequestPtr) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(i);
    }));
  }
  gate.open();
  for (auto& future : done) future.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(LantrixHttpServerRequests, TwoWorkersRunTwoAtOnceAndAThirdWaits) {
  ServerRig rig(2);
  Gate release;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> started{0};
  rig.server->registerRoute("^/slow$", "GET",
                            [&](LantrixHttpServer&, ResponsePtr response, RequestPtr) {
                              const int now = ++running;
                              int seen = peak.load();
                              while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                              }
                              ++started;
                              release.wait();
                              --running;
                              response->write(200, "ok");
                            });
  rig.start();
  std::vector<std::future<agent::testing::CurlAnswer>> answers;
  for (int i = 0; i < 3; ++i) {
    answers.push_back(std::async(std::launch::async, [&rig] {
      return agent::testing::curlRequest(rig.port(), "GET", "/slow");
    }));
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  // Both workers are taken: the third waits for one.
  EXPECT_EQ(started.load(), 2);
  release.open();
  for (auto& answer : answers) EXPECT_EQ(answer.get().status, 200);
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(peak.load(), 2);
}

TEST(LantrixHttpServerRequests, BodyErrorsAnswerOrCloseAndTheServerGoesOn) {
  ServerRig rig;
  rig.server->registerRoute("^/caught$", "GET",
                            [](LantrixHttpServer& server, ResponsePtr response, RequestPtr) {
                              try {
                                throw std::runtime_error("bad input here");
                              } catch (const std::exception& e) {
                                server.sendCaughtError(response, e, "caughtCallback", 400);
                              }
                            });
  rig.server->registerRoute("^/escaping$", "GET",
                            [](LantrixHttpServer&, ResponsePtr, RequestPtr) {
                              throw std::runtime_error("body broke");
                            });
  rig.server->registerRoute("^/fine$", "GET",
                            [](LantrixHttpServer&, ResponsePtr response, RequestPtr) {
                              response->write(200, "fine");
                            });
  rig.start();

  const auto caught = agent::testing::curlRequest(rig.port(), "GET", "/caught");
  EXPECT_EQ(caught.status, 400);
  EXPECT_EQ(caught.body, "bad input here");
  EXPECT_TRUE(rig.logged("has error in callback handler caughtCallback : bad input here"));

  // More escaping failures than workers: none of them ends one.
  for (int i = 0; i < 3; ++i) {
    const auto escaped = agent::testing::curlRequest(rig.port(), "GET", "/escaping");
    EXPECT_EQ(escaped.status, 0) << "closed without an answer";
  }
  EXPECT_TRUE(rig.logged("WorkerThreadFunc: error occurred: body broke"));
  EXPECT_EQ(agent::testing::curlRequest(rig.port(), "GET", "/fine").body, "fine");
}

// A settings store whose writes wait for their disk until the gate opens;
// one write at a time, as the store's worker does them.
class SlowDiskStore {
 public:
  SlowDiskStore(const std::shared_ptr<Queue>& queue, const std::shared_ptr<Logger>& logger)
      : worker(std::make_shared<queue_testing::InboxWorker>(queue, "store", logger)) {
    worker->handle(types::SETTINGS_UPDATE_EVENT, [this](Queue::Task& task) {
      disk.wait();
      Context settings;
      task.at("config_updater").as<std::function<void(Context&)>>()(settings);
      Queue::SettingsData data;
      data.rendered = std::make_shared<const Context>(settings);
      Context answer;
      answer["new_settings"] = data;
      answer["files_changed"] = 1L;
      task.at("update_result_promise").as<std::shared_ptr<std::promise<Context>>>()->set_value(
          answer);
    });
    queue->addWorker(worker);
  }
  std::shared_ptr<queue_testing::InboxWorker> worker;
  Gate disk;
};

TEST(LantrixHttpServerRequests, WritesWaitingForTheirDiskHoldNothingTheOtherRoutesNeed) {
  ServerRig rig;
  SlowDiskStore store(rig.queue, rig.logger);
  rig.server->addStatusCallback();
  rig.server->addConfigContentCallback();
  rig.start();
  const uint16_t port = rig.port();
  constexpr auto kDisk = LantrixHttpServer::Runner::diskWorkers;
  auto post = [port](int n) {
    return agent::testing::curlRequest(
        port, "POST", "/config",
        R"({"ConfigFiles": {"run_params": {"mode": ")" + std::to_string(n) + R"("}}})", {},
        queue_testing::kPatience);
  };

  // Every disk worker waits for the disk, and as many posts as may wait
  // queue behind them.
  const int writes =
      static_cast<int>(LantrixHttpServer::kDiskWorkers + LantrixHttpServer::kMaxWaitingDiskRequests);
  std::vector<std::future<agent::testing::CurlAnswer>> posted;
  for (int i = 0; i < writes; ++i) posted.push_back(std::async(std::launch::async, post, i));
  ASSERT_TRUE(eventually([&] {
    return rig.server->waitingRequests(kDisk) == LantrixHttpServer::kMaxWaitingDiskRequests;
  }));
  const auto refused = post(writes);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, LantrixHttpServer::kRequestsBusy);
  EXPECT_EQ(refused.headers.count("retry-after") ? refused.headers.at("retry-after") : "", "1");

  // More reads than there are loop threads and workers, each answered while
  // the writes wait.
  for (int round = 0; round < 3; ++round) {
    for (const char* target : {"/status", "/ongoing_status"}) {
      SCOPED_TRACE(target);
      EXPECT_EQ(agent::testing::curlRequest(port, "GET", target).status, 200);
    }
  }
  for (auto& answer : posted) {
    EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready)
        << "answered before its bytes were stored";
  }

  store.disk.open();
  for (int i = 0; i < writes; ++i) {
    SCOPED_TRACE(i);
    const auto answer = posted[static_cast<std::size_t>(i)].get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(vud::data::JSONSerializer::deserialize(answer.body)
                  .at("ConfigFiles").at("run_params").at("mode").get<std::string>(),
              std::to_string(i));
  }
}

TEST(LantrixHttpServerRequests, AJobWaitingForTheStoreHoldsOnlyTheWorkerThatStartedIt) {
  ServerRig rig;
  Gate jobStarted;
  Gate storeAnswers;
  rig.server->addStatusCallback();
  rig.server->registerRoute(
      "^/config$", "GET", [&](LantrixHttpServer& server, ResponsePtr response, RequestPtr) {
        server.addParallelRequest(std::async(std::launch::async, [&, response] {
          jobStarted.open();
          storeAnswers.wait();
          response->write(200, "settings");
        }));
      });
  rig.start();
  const uint16_t port = rig.port();
  auto settings = std::async(std::launch::async, [port] {
    return agent::testing::curlRequest(port, "GET", "/config", {}, {}, queue_testing::kPatience);
  });
  ASSERT_TRUE(jobStarted.wait());
  // The other worker serves one request after another meanwhile.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(agent::testing::curlRequest(port, "GET", "/status").status, 200);
  }
  storeAnswers.open();
  EXPECT_EQ(settings.get().body, "settings");
}

int threadCount() {
  int count = 0;
  for (boost::filesystem::directory_iterator it("/proc/self/task"), end; it != end; ++it) ++count;
  return count;
}

TEST(LantrixHttpServerLifecycle, DestructionDropsQueuedRequestsAndJoinsInOrder) {
  ServerRig rig;
  rig.server.reset();
  const int threadsBefore = threadCount();
  queue_testing::LogCapture capture;  // this server's lines alone
  rig.server = std::make_unique<LantrixHttpServer>(rig.queue, rig.logger, rig.paths, 2, 0);
  Gate slowEntered;
  Gate releaseSlow;
  std::atomic<int> queuedRan{0};
  rig.server->registerRoute("^/slow$", "GET",
                            [&](LantrixHttpServer&, ResponsePtr response, RequestPtr) {
                              slowEntered.open();
                              releaseSlow.wait();
                              response->write(200, "slow");
                            });
  rig.server->registerRoute("^/queued$", "GET",
                            [&](LantrixHttpServer&, ResponsePtr response, RequestPtr) {
                              ++queuedRan;
                              response->write(200, "queued");
                            });
  rig.server->registerRoute("^/status/sse$", "GET",
                            [](LantrixHttpServer& server, ResponsePtr response, RequestPtr) {
                              server.spawnStatusStream(response);
                            });
  rig.start();
  const uint16_t port = rig.port();

  StreamClient first(port, "/status/sse");
  StreamClient second(port, "/status/sse");
  EXPECT_NE(first.next().find("\"service\":2"), std::string::npos);
  auto slow = std::async(std::launch::async, [port] {
    return agent::testing::curlRequest(port, "GET", "/slow");
  });
  ASSERT_TRUE(slowEntered.wait());
  // The second worker is free; fill it and queue one more behind it.
  Gate holdSecond;
  auto held = rig.server->addTask(nullptr, nullptr, [&](ResponsePtr, RequestPtr) { holdSecond.wait(); });
  auto queued = std::async(std::launch::async, [port] {
    return agent::testing::curlRequest(port, "GET", "/queued");
  });

  auto destroyed = std::async(std::launch::async, [&rig] { rig.server.reset(); });
  ASSERT_TRUE(capture.waitFor("Tasks lock"));
  releaseSlow.open();
  holdSecond.open();
  destroyed.get();

  EXPECT_EQ(queued.get().status, 0) << "queued request dropped without an answer";
  EXPECT_EQ(queuedRan.load(), 0);
  EXPECT_EQ(slow.get().status, 200);
  for (StreamClient* client : {&first, &second}) {
    EXPECT_TRUE(client->connection.readToClose()) << "every stream ended";
  }
  const std::vector<std::string> kOrder = {
      "~LantrixHttpServer begin", "force update sse status", "Parallel requests lock",
      "Parallel requests clear",  "SSE previews: lock",      "SSE previews: wake",
      "SSE previews: join",       "Tasks lock",              "Tasks wake",
      "Tasks join",               "~LantrixHttpServer end"};
  std::vector<std::string> seen;
  for (const std::string& message : capture.messages()) {
    for (const std::string& step : kOrder) {
      if (message == "*LantrixHttpServer* " + step) seen.push_back(step);
    }
  }
  EXPECT_EQ(seen, kOrder);
  EXPECT_TRUE(eventually([&] { return threadCount() == threadsBefore; }));
}

// --- Status state -----------------------------------------------------------------

TEST(LantrixHttpServerStatus, CodesMessagesAndRefusal) {
  std::atomic<int> updates{0};  // outlives the server, which updates at its end
  ServerRig rig;
  auto& server = *rig.server;
  server.subscribers().insert("", "sseStatusCallback", [&](boost::any) { ++updates; });
  struct Step {
    int code;  // -1: message alone
    const char* message;
    int wantCode;
    const char* wantMessage;
    int wantUpdates;
    const char* why;
  };
  const Step kSteps[] = {
      {1, "first", 1, "first", 1, "code and message"},
      {2, "", 2, "first", 2, "an empty message keeps the last error"},
      {-1, "", 2, "", 2, "the message alone, even empty; no update"},
      {3, "fatal", 3, "fatal", 3, "code 3"},
      {2, "later", 3, "fatal", 3, "3 is final: nothing changes"},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.why);
    if (s.code < 0) {
      server.setLantrixStatus(s.message);
    } else {
      server.setLantrixStatus(static_cast<LantrixHttpServer::LantrixStatus>(s.code), s.message);
    }
    int code = -1;
    std::string message;
    server.getLantrixStatus(code, message);
    EXPECT_EQ(code, s.wantCode);
    EXPECT_EQ(message, s.wantMessage);
    EXPECT_EQ(updates.load(), s.wantUpdates);
  }
  const auto refusals = rig.capture.matching("lantrix status is 3, change to 2 skipped");
  ASSERT_EQ(refusals.size(), 1u);
  EXPECT_EQ(refusals[0].severity, logging::info);

  // The same sending pair twice: one update.
  updates = 0;
  server.setLastRequestData({200, "OK"});
  server.setLastRequestData({200, "OK"});
  server.setLastRequestData({200, "OK!"});
  EXPECT_EQ(updates.load(), 2);
  server.setDatabaseStatus(http_server::DATABASE_SYNCED_WITH_PERSONS);
  EXPECT_EQ(updates.load(), 3);
}

Context cameraTask(const std::string& uuid, long status, const std::string& brief) {
  Context task;
  task["stream_uuid"] = uuid;
  task["stream_name"] = "cam " + uuid;
  task["camera_status"] = status;
  task["camera_status_msg"] = brief;
  task["camera_type"] = std::string("native");
  task["__positional_camera_index"] = 4L;
  return task;
}

TEST(LantrixHttpServerStatus, DocumentWithCameraEntries) {
  std::atomic<int> updates{0};  // outlives the server, which updates at its end
  ServerRig rig;
  auto& server = *rig.server;
  server.subscribers().insert("", "sseStatusCallback", [&](boost::any) { ++updates; });
  const bool usbPresent = !server.getCamerasJson().isEmpty();

  const Context empty = vud::data::JSONSerializer::deserialize(server.getAgentStatusSerialisedJson(false));
  EXPECT_FALSE(empty.at("status").contains("stream_sources"));
  EXPECT_EQ(empty.at("status").contains("available_cameras"), usbPresent);
  EXPECT_EQ(empty.at("status").at("service").get_as<int>(), 2);
  EXPECT_EQ(empty.at("status").at("last_error").get<std::string>(), "");
  EXPECT_EQ(empty.at("status").at("database").get_as<int>(), 0);
  EXPECT_FALSE(empty.at("status").at("is_tensorrt_available").get<bool>());
  EXPECT_EQ(empty.at("response_status").at("code").get_as<int>(), 200);
  EXPECT_EQ(empty.at("response_status").at("message").get<std::string>(), "OK");

  server.addCameraStatusData(cameraTask("b", 1, "opened"));
  server.addCameraStatusData(cameraTask("b", 1, "opened"));  // unchanged: no update
  Context partial = cameraTask("a", 0, "x");
  partial["camera_status_msg"] = Context();
  partial["camera_type"] = Context();
  partial["camera_status"] = Context();
  partial["__positional_camera_index"] = Context();
  server.addCameraStatusData(partial);
  EXPECT_EQ(updates.load(), 2);

  const std::string compact = server.getAgentStatusSerialisedJson(false);
  const std::string indented = server.getAgentStatusSerialisedJson(true);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_NE(indented.find("\n    "), std::string::npos);
  EXPECT_EQ(vud::data::JSONSerializer::deserialize(compact),
            vud::data::JSONSerializer::deserialize(indented));

  const Context sources = vud::data::JSONSerializer::deserialize(compact).at("status").at("stream_sources");
  ASSERT_EQ(sources.size(), 2u);
  // In UUID order; absent fields read as their defaults.
  EXPECT_EQ(vud::data::JSONSerializer::serialize(sources[0L]),
            R"({"ColorSource":{"frames_dropped":0,"source":"cam a","status":{"brief":"no_data","code":0},"type":"error","uuid":"a"},"angle":0,"id":-1,"running":true})");
  EXPECT_EQ(vud::data::JSONSerializer::serialize(sources[1L]),
            R"({"ColorSource":{"frames_dropped":0,"source":"cam b","status":{"brief":"opened","code":1},"type":"native","uuid":"b"},"angle":0,"id":4,"running":true})");

  server.addCameraStatusData(cameraTask("b", 2, "lost"));
  Context drop;
  drop["stream_uuid"] = std::string("a");
  server.dropColorStreamData(drop);
  server.dropColorStreamData(drop);  // gone already: no update
  EXPECT_EQ(updates.load(), 4);
  const Context after = vud::data::JSONSerializer::deserialize(server.getAgentStatusSerialisedJson(false));
  ASSERT_EQ(after.at("status").at("stream_sources").size(), 1u);
  EXPECT_EQ(after.at("status").at("stream_sources")[0L].at("ColorSource").at("status").at("brief").get<std::string>(),
            "lost");

  Context missing;
  missing["stream_name"] = std::string("no uuid");
  EXPECT_THROW(server.addCameraStatusData(missing), std::exception);
}

// The status document (and so its event stream) shows a stream's address as
// the settings are shown: the password of its user part masked, wherever
// the text quotes it.
TEST(LantrixHttpServerStatus, StreamPasswordsAreMasked) {
  ServerRig rig;
  auto& server = *rig.server;
  Context camera = cameraTask("c", 3, "error");
  camera["stream_name"] = std::string("rtsp://admin:pw-SECRET@127.0.0.1:8554/cam");
  camera["error_string"] = std::string("cannot open rtsp://admin:pw-SECRET@127.0.0.1:8554/cam");
  server.addCameraStatusData(camera);
  server.setLantrixStatus("camera c: cannot open rtsp://admin:pw-SECRET@127.0.0.1:8554/cam");

  const std::string text = server.getAgentStatusSerialisedJson(false);
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  const Context status = vud::data::JSONSerializer::deserialize(text).at("status");
  const Context& source = status.at("stream_sources")[0L].at("ColorSource");
  EXPECT_EQ(source.at("source").get<std::string>(), "rtsp://admin:***@127.0.0.1:8554/cam");
  EXPECT_EQ(source.at("error").get<std::string>(),
            "cannot open rtsp://admin:***@127.0.0.1:8554/cam");
  EXPECT_EQ(status.at("last_error").get<std::string>(),
            "camera c: cannot open rtsp://admin:***@127.0.0.1:8554/cam");
  // What the server keeps is the stream's own text: a replacing server
  // gets the camera as it reported itself.
  EXPECT_EQ(server.cameraStatusTasks().at(0).at("stream_name").get<std::string>(),
            "rtsp://admin:pw-SECRET@127.0.0.1:8554/cam");
}

// --- Streams ----------------------------------------------------------------------

class StreamRig : public ServerRig {
 public:
  StreamRig() {
    server->registerRoute("^/status/sse$", "GET", [](LantrixHttpServer& s, ResponsePtr r, RequestPtr) {
      s.spawnStatusStream(r);
    });
    server->registerRoute("^/time/sse$", "GET", [](LantrixHttpServer& s, ResponsePtr r, RequestPtr) {
      s.spawnTimeTrackingStream(r);
    });
    server->registerRoute("^/preview/sse/(\\w+)$", "GET",
                          [](LantrixHttpServer& s, ResponsePtr r, RequestPtr q) {
                            s.spawnPreviewStream(r, q->path_match[1], q->query_string == "json");
                          });
    server->registerRoute("^/held/sse$", "GET", [this](LantrixHttpServer& s, ResponsePtr r, RequestPtr) {
      s.spawnSSEHandler<int>(
          r, "", "held", [this] { heldStart.wait(); }, [] { return true; },
          [](const int& value) { return std::to_string(value); });
    });
    start();
  }
  Gate heldStart;
};

TEST(LantrixHttpServerStreams, StatusAndUptime) {
  StreamRig rig;
  StreamClient status(rig.port(), "/status/sse");
  EXPECT_NE(status.header.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(status.header.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(status.header.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_EQ(status.next(), rig.server->getAgentStatusSerialisedJson(false));
  rig.server->setLantrixStatus(LantrixHttpServer::WAITING, "pause");
  const std::string changed = status.next();
  EXPECT_NE(changed.find("\"service\":0"), std::string::npos);
  EXPECT_NE(changed.find("\"last_error\":\"pause\""), std::string::npos);

  StreamClient uptime(rig.port(), "/time/sse");
  unsigned long previous = std::stoul(uptime.next());
  for (unsigned long pushed : {previous + 250, previous + 500, previous + 750}) {
    rig.server->updateTimeTracking(pushed);
    const unsigned long got = std::stoul(uptime.next());
    EXPECT_GT(got, previous);
    previous = got;
  }
}

TEST(LantrixHttpServerStreams, LatestValueWinsAndLeaversAreDropped) {
  StreamRig rig;
  auto client = std::make_unique<StreamClient>(rig.port(), "/held/sse");
  ASSERT_TRUE(eventually([&] { return rig.server->subscribers().subscriberCount("", "held") == 1; }));
  rig.server->subscribers().triggerUpdate<int>("", "held", 1);
  rig.server->subscribers().triggerUpdate<int>("", "held", 2);
  rig.server->subscribers().triggerUpdate<std::string>("", "held", "other type: ignored");
  rig.heldStart.open();
  EXPECT_EQ(client->next(), "2");
  rig.server->subscribers().triggerUpdate<int>("", "held", 3);
  EXPECT_EQ(client->next(), "3");

  client.reset();
  // The writer notices at its next send; a few values may go into the void.
  EXPECT_TRUE(eventually([&] {
    rig.server->subscribers().triggerUpdate<int>("", "held", 4);
    return rig.server->subscribers().subscriberCount("", "held") == 0;
  }));
}

// Nothing of a stream stays once its client has gone, and the client's
// leaving is noticed with no value to send: the status stream gets none
// after its first here.
TEST(LantrixHttpServerStreams, AClientThatLeavesEndsItsThreadWithoutAnUpdate) {
  StreamRig rig;
  const int threadsBefore = threadCount();
  constexpr std::size_t kClients = 8;
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<StreamClient>(rig.port(), "/status/sse"));
    EXPECT_NE(clients.back()->next().find("\"service\":2"), std::string::npos);
  }
  EXPECT_EQ(rig.server->streamCount(), kClients);
  EXPECT_EQ(rig.server->subscribers().subscriberCount("", "sseStatusCallback"), kClients);
  // A client that stays gets heartbeats between the values (here one for
  // each later client's start), which its reader passes over.
  std::string event;
  for (std::size_t i = 0; i < kClients + 1 && event != ":\n\n"; ++i) {
    event = clients.front()->connection.readUntil("\n\n");
  }
  EXPECT_EQ(event, ":\n\n");

  clients.clear();
  EXPECT_TRUE(eventually([&] {
    return rig.server->streamCount() == 0 &&
           rig.server->subscribers().subscriberCount("", "sseStatusCallback") == 0;
  }));
  EXPECT_TRUE(eventually([&] { return threadCount() <= threadsBefore; }))
      << threadCount() << " threads, " << threadsBefore << " before";
}

TEST(LantrixHttpServerStreams, PreviewDrawingFollowsSubscribersAndFailuresEndTheStream) {
  StreamRig rig;
  auto switches = node_testing::addRecorder(rig.queue, {types::PREVIEW_ENABLE_EVENT});
  auto first = std::make_unique<StreamClient>(rig.port(), "/preview/sse/s1");
  auto second = std::make_unique<StreamClient>(rig.port(), "/preview/sse/s1?json");
  ASSERT_TRUE(switches->waitForCount(2));

  Queue::Task preview;
  preview["stream_uuid"] = std::string("s1");
  preview["preview"] = cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 30));
  preview["frame_index"] = 7UL;
  rig.server->updatePreview(preview, "other");  // another stream: nobody here
  rig.server->updatePreview(preview, "s1");
  const std::string image = first->next();
  EXPECT_EQ(image, LantrixHttpServer::cvMatToString(preview.at("preview").as<cv::Mat>()));
  EXPECT_FALSE(image.empty());
  const Context json = vud::data::JSONSerializer::deserialize(second->next());
  EXPECT_EQ(json.at("preview").get<std::string>(), image);
  EXPECT_EQ(json.at("stream_uuid").get<std::string>(), "s1");

  first.reset();
  EXPECT_TRUE(eventually([&] {
    rig.server->updatePreview(preview, "s1");
    return rig.server->subscribers().subscriberCount("s1", "previewImageCallback") == 1;
  }));
  EXPECT_EQ(switches->receivedCount(), 2u) << "another client still watches";

  // Not an image: the open stream ends, with no second answer inside it.
  Queue::Task broken = preview;
  broken["preview"] = std::string("not an image");
  rig.server->updatePreview(broken, "s1");
  std::string rest;
  EXPECT_TRUE(second->connection.readToClose(&rest));
  EXPECT_EQ(rest.find("HTTP/1.1"), std::string::npos) << rest;
  EXPECT_TRUE(rig.capture.waitFor("has error in callback handler spawnSimpleSSEHandler : "));
  ASSERT_TRUE(switches->waitForCount(3));
  const auto received = switches->received();
  EXPECT_TRUE(received[0].at("enabled").get<bool>());
  EXPECT_TRUE(received[1].at("enabled").get<bool>());
  EXPECT_FALSE(received[2].at("enabled").get<bool>());
  EXPECT_EQ(received[2].at("stream_uuid").get<std::string>(), "s1");
}

TEST(LantrixHttpServerStreams, UpdateResponseMasksAndReleasesTheStore) {
  ServerRig rig;
  Gate clientGone;
  std::atomic<bool> waitForClient{false};
  std::mutex resultMutex;
  auto makeResult = [] {
    Context settings;
    settings["platform"]["token"] = std::string("tok-SECRET");
    settings["platform"]["host"] = std::string("127.0.0.1");
    Queue::SettingsData data;
    data.rendered = std::make_shared<const Context>(settings);
    Context result;
    result["new_settings"] = data;
    result["files_changed"] = true;
    result["compiler_log"] = std::string("compiled");
    result["task_accepted_promise"] = std::make_shared<std::promise<void>>();
    return result;
  };
  Context result = makeResult();
  rig.server->registerRoute("^/update$", "POST",
                            [&](LantrixHttpServer& server, ResponsePtr response, RequestPtr) {
                              if (waitForClient) clientGone.wait();
                              std::unique_lock<std::mutex> lock(resultMutex);
                              const Context copy = result;
                              lock.unlock();
                              server.sendUpdateResponse(response, copy);
                            });
  rig.start();

  auto accepted = result.at("task_accepted_promise").get<std::shared_ptr<std::promise<void>>>();
  const auto answer = agent::testing::curlRequest(rig.port(), "POST", "/update", "{}");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.at("content-type"), "application/json");
  const Context body = vud::data::JSONSerializer::deserialize(answer.body);
  EXPECT_TRUE(body.at("status").get<bool>());
  EXPECT_EQ(body.at("message").get<std::string>(), "files were fetched");
  EXPECT_TRUE(body.at("files_changed").get<bool>());
  EXPECT_EQ(body.at("CompilerLog").get<std::string>(), "compiled");
  EXPECT_EQ(body.at("ConfigFiles").at("platform").at("token").get<std::string>(),
            secret_masking::kMaskedSecret);
  EXPECT_EQ(body.at("ConfigFiles").at("platform").at("host").get<std::string>(), "127.0.0.1");
  EXPECT_EQ(accepted->get_future().wait_for(queue_testing::kPatience), std::future_status::ready);

  // The client leaves before the answer: the store is released all the same.
  {
    std::lock_guard<std::mutex> lock(resultMutex);
    result = makeResult();
  }
  waitForClient = true;
  accepted = result.at("task_accepted_promise").get<std::shared_ptr<std::promise<void>>>();
  {
    agent::testing::RawConnection connection(rig.port());
    connection.send("POST /update HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
  }
  clientGone.open();
  EXPECT_EQ(accepted->get_future().wait_for(queue_testing::kPatience), std::future_status::ready);
}

}  // namespace lantrix_http_server_test
