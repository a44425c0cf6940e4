// The route bodies of the local HTTP API (settings and node-kind reads,
// status, streams, stream control, external processes, presets, the 501
// routes, files and about) through the registration operations, on loopback
// with a real queue and, where the route asks it, the real settings store.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QMimeDatabase>
#include <QString>
#include <opencv2/core.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configuration_path.h"
#include "http/lantrix_http_server.h"
#include "http_test_client.h"
#include "logger.h"
#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline/preset_activation_handler.h"
#include "queue/queue_base_types.h"
#include "queue/settings_data.h"
#include "queue_test_workers.h"
#include "secret_masking.h"
#include "settings/reconfiguration_handler.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace lantrix_http_route_bodies_test {

namespace fs = std::filesystem;
namespace types = QueueBaseTypes::SystemTypes;
using http_server::LantrixHttpServer;
using Context = vud::data::context::v2::Context;
using agent::testing::CurlAnswer;
using agent::testing::curlRequest;
using agent::testing::RawConnection;

// Makes the folders on the way as well, so a test can lay out "static/js/app.js" in one call. The
// stream is a temporary that closes at the end of its statement, so the text is on disk when the
// function returns.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Polls the condition every 5 ms until it holds or the patience has run out. The condition is
// tried before the clock is read, so it runs at least once, and false is returned just after a
// failed try. It may have effects of its own: the preview tests push a new image from inside it.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One answer as it came over the wire.
struct WireAnswer {
  // Stays 0 when the answer could not be taken apart, so a comparison with any real HTTP status
  // fails instead of reading garbage.
  long status = 0;
  std::vector<std::string> headerLines;  // without the status line
  std::string body;
};

// A request sent as typed (libcurl would remove dot segments).
WireAnswer rawRequest(uint16_t port, const std::string& method, const std::string& target,
                      const std::string& body = {}) {
  // The length header is computed from the body, so an empty body is announced as 0. The target
  // goes out unchanged, with "..", "%2E" and raw bytes as the case wrote them.
  RawConnection connection(port);
  connection.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string text = connection.readResponse();
  WireAnswer answer;
  const auto end = text.find("\r\n\r\n");
  // "HTTP/1.1 200" has 12 characters, and the code is the three from index 9. A shorter text, or
  // one without the blank line that ends the head, is returned as the empty answer.
  if (text.size() < 12 || end == std::string::npos) return answer;
  answer.status = std::stol(text.substr(9, 3));
  std::istringstream head(text.substr(0, end));
  std::string line;
  // Reads the status line away, so headerLines begins with the first header.
  std::getline(head, line);
  while (std::getline(head, line)) {
    // getline cuts at the line feed and leaves the carriage return, which would break comparisons
    // with plain texts. The last line has none, because the head was cut before its final line
    // end.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    answer.headerLines.push_back(line);
  }
  // Skips the four characters of the blank line. What follows is taken as it came and is not
  // compared with the announced length.
  answer.body = text.substr(end + 4);
  return answer;
}

using StreamClient = agent::testing::EventStreamClient;

// The report that makes a camera known to the server. Id and name follow the argument while the
// rest is fixed, so a test can add several streams that differ in nothing else.
Context cameraTask(const std::string& uuid) {
  Context task;
  task["stream_uuid"] = uuid;
  task["stream_name"] = "clip of " + uuid;
  task["camera_status"] = 2;
  task["camera_status_msg"] = std::string("CAMERA_OK");
  task["camera_type"] = std::string("native");
  task["__positional_camera_index"] = 0;
  return task;
}

// A server with every route of the frontend handler's order on a free
// port, a real queue, and optionally the real settings store over a small
// workspace.
class ApiRig {
 public:
  // The documents are made to be told apart. "beta" is written before "alpha" to show that the
  // answer is in key order, its text is outside ASCII to show the encoding, and "platform" has a
  // token in both folders so that masking can be checked for the current and the default settings.
  ApiRig() {
    doc("beta.json", R"({"text": "größer 東京", "n": 2})");
    doc("alpha.json", R"({"n": 1})");
    doc("platform.json", R"({"host": "127.0.0.1", "token": "tok-SECRET"})");
    doc("zazad_system.json", R"({"pipelines": [], "relations": {}})");
    // The default "alpha" has n 0 where the current one has 1, so a test sees which of the two
    // folders an answer was built from.
    writeFile(workspace.file("config.default/alpha.json"), R"({"n": 0})");
    writeFile(workspace.file("config.default/platform.json"), R"({"token": "default-SECRET"})");
    // The web folder is separate from the workspace and starts empty; a test fills it with the
    // files it wants served.
    paths->htmlRequestDir = web.path();
  }
  // The order matters: the server goes first so that no route is still running, then the rig's
  // hold on the store, and the queue both of them use is shut down last.
  ~ApiRig() {
    server.reset();
    store.reset();
    queue->purgeQueueRuntime();
  }
  void doc(const std::string& name, const std::string& json) {
    writeFile(workspace.file("config/" + name), json);
  }
  // Optional, since most tests need no store. Those that read real settings call it before start,
  // so the store is there for the first request.
  void startStore() {
    SettingsFetchRhythm rhythm;
    rhythm.unit = std::chrono::hours(1);
    store = std::make_shared<ReconfigurationHandler>(queue, logger, paths, Context(), rhythm);
    queue->addWorker(store);
  }
  void start() {
    // Port 0 lets the system pick a free one, so tests do not collide with each other or with a
    // running agent. The number is known after the start, which is why port() asks the server.
    server = std::make_unique<LantrixHttpServer>(queue, logger, paths, 2, 0);
    // The routes are all added before the server starts listening.
    server->addStatusCallback();
    server->addConfigContentCallback();
    server->addStaticCallback();
    server->addResetStreamCallback();
    server->addResetAllStreamsCallback();
    server->addPreviewImageCallback();
    server->addRawPreviewImageCallback();
    server->addPersonInfoCallback();
    server->addEditConfigContentCallback();
    server->addRestoreDefaultsCallback();
    server->addXExternalProcess();
    server->addAboutCallback();
    server->addViewImageCallback();
    server->addTimeTrackingCallback();
    server->addGetDefaultConfigsCallback();
    server->addRawFrameImageCallback();
    server->addModulesInfoCallback();
    server->addPresetActivationCallback();
    server->start();
    // Without this wait the first request could arrive before the server listens and before the
    // port is known.
    server->waitForStarted();
  }
  uint16_t port() const { return server->port(); }
  CurlAnswer request(const std::string& method, const std::string& target,
                     const std::string& body = {}) {
    return curlRequest(port(), method, target, body);
  }
  // An absent header becomes "(none)", which can be compared like a value and shows up readably in
  // a failure. Names are given in lower case, as the tests look them up.
  std::string header(const CurlAnswer& answer, const std::string& name) const {
    auto it = answer.headers.find(name);
    return it == answer.headers.end() ? std::string("(none)") : it->second;
  }

  // The order of these members is needed: the logger is made from logDir, the paths from the
  // workspace and the queue from the logger, and members are initialised in the order they are
  // declared.
  vud::testing::TempDir workspace;
  vud::testing::TempDir web;
  vud::testing::TempDir logDir;
  queue_testing::LogCapture capture;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  std::shared_ptr<ConfigurationPath> paths = std::make_shared<ConfigurationPath>(workspace.path());
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(logger, 1);
  std::shared_ptr<ReconfigurationHandler> store;
  std::unique_ptr<LantrixHttpServer> server;
};

// --- Settings and node kinds ------------------------------------------------------

TEST(LantrixHttpSettingsReads, CurrentAndDefaultDocumentsInKeyOrderMasked) {
  ApiRig rig;
  rig.startStore();
  rig.start();

  const CurlAnswer current = rig.request("GET", "/config");
  ASSERT_EQ(current.status, 200) << current.body;
  EXPECT_EQ(rig.header(current, "content-type"), "application/json");
  const std::string& text = current.body;
  // The settings come back in compact form, unlike the indented text of "/ongoing_status".
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line";
  // rfind from position 0 can match at the very start alone, so this is a test for a prefix.
  EXPECT_EQ(text.rfind(R"({"ConfigFiles":{)", 0), 0u) << text;
  EXPECT_LT(text.find(R"("alpha":)"), text.find(R"("beta":)"));
  EXPECT_NE(text.find("größer 東京"), std::string::npos) << "UTF-8 passes unescaped";
  // Two checks belong together: the token must be gone, and the mask must be there. The second one
  // fails if the whole document had simply been left out.
  EXPECT_EQ(text.find("tok-SECRET"), std::string::npos);
  EXPECT_NE(text.find(secret_masking::kMaskedSecret), std::string::npos);
  // The store's answer also carries the time of its last update; the route takes the settings from
  // it and nothing else.
  EXPECT_EQ(text.find("LastUpdate"), std::string::npos);

  // A query and a body change nothing.
  EXPECT_EQ(rig.request("GET", "/config?x=1", "ignored").body, text);

  const CurlAnswer defaults = rig.request("GET", "/config/default");
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  EXPECT_EQ(rig.header(defaults, "content-type"), "application/json");
  const Context files = vud::data::JSONSerializer::deserialize(defaults.body).at("ConfigFiles");
  // 0 is the value in config.default; the current document has 1, so a mix-up of the two routes
  // would be seen here.
  EXPECT_EQ(files.at("alpha").at("n").get_as<int>(), 0);
  EXPECT_EQ(files.at("platform").at("token").get<std::string>(), secret_masking::kMaskedSecret);
  EXPECT_EQ(defaults.body.find("default-SECRET"), std::string::npos);
}

TEST(LantrixHttpSettingsReads, ModulesInfoListsTheRegisteredKinds) {
  // Registered before the server starts, as the agent does it in its start-up. The registry is
  // reached through getInstance and not owned by the rig, so the kind is still registered when
  // this test is over.
  ModuleRegistry::getInstance().registerClassicModule<PresetActivationHandler>("");
  ApiRig rig;
  rig.start();
  const CurlAnswer answer = rig.request("GET", "/modules_info");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(rig.header(answer, "content-type"), "application/json");
  // The kinds travel under the same "ConfigFiles" key as the settings. The test asks for the one
  // kind it registered and does not count them, because other tests may have added more.
  const Context kinds = vud::data::JSONSerializer::deserialize(answer.body).at("ConfigFiles");
  EXPECT_NE(kinds.findMember("PresetActivationHandler"), nullptr) << answer.body;
}

// A settings store that answers with `tree`, or holds the request unanswered.
class FakeStore {
 public:
  FakeStore(const std::shared_ptr<Queue>& queue, const std::shared_ptr<Logger>& logger)
      : worker(std::make_shared<queue_testing::InboxWorker>(queue, "store", logger)) {
    // Plays the store's side of a settings request: the asking route waits on the promise carried
    // in the task, and fulfilling it is the whole answer.
    worker->handle(types::SETTINGS_REQUEST_EVENT, [this](Queue::Task& task) {
      auto promise = task.at("settings_promise").as<std::shared_ptr<std::promise<Context>>>();
      if (silent.load()) {
        // Keeping the promise is essential. If the last copy were destroyed, the waiting side
        // would get a broken-promise error at once, and the test would no longer show what happens
        // when the wait runs out.
        held.push_back(promise);
        return;
      }
      Queue::SettingsData data;
      // The tree goes out behind a pointer to const, the form in which answerSettings reads it
      // from the settings.
      data.rendered = std::make_shared<const Context>(tree);
      Context answer;
      answer["settings"] = data;
      answer["last_update"] = std::chrono::steady_clock::now();
      promise->set_value(answer);
    });
    queue->addWorker(worker);
  }
  std::shared_ptr<queue_testing::InboxWorker> worker;
  // Atomic because the test's thread switches it while the worker's thread reads it.
  std::atomic<bool> silent{false};
  // Has no lock of its own, so a test sets it between two requests and not during one. Left
  // untouched it is the empty Context that has to be answered as {}.
  Context tree;
  std::vector<std::shared_ptr<std::promise<Context>>> held;  // the worker's thread only
};

TEST(LantrixHttpSettingsReads, EmptyTreeAndABoundedWaitForTheStore) {
  ApiRig rig;
  FakeStore store(rig.queue, rig.logger);
  rig.start();

  CurlAnswer answer = rig.request("GET", "/config");
  EXPECT_EQ(answer.status, 200);
  // The tree here is a Context nobody has written to, which would be serialised as null. The {}
  // shows that the route turns it into a map first.
  EXPECT_EQ(answer.body, R"({"ConfigFiles":{}})");

  // From here on the store takes the request and does not answer it, so the route has to give up
  // by itself.
  store.silent = true;
  answer = rig.request("GET", "/config");
  EXPECT_EQ(answer.status, 500);
  // An error is plain text without a content type; the JSON type goes with a successful answer.
  EXPECT_TRUE(answer.headers.find("content-type") == answer.headers.end());
  // The text names the limit of the wait, so this holds only while the rig's server runs with a
  // wait of 1500.
  EXPECT_NE(answer.body.find("within 1500"), std::string::npos) << answer.body;

  // The worker is free again: the next request is served.
  store.silent = false;
  // A second, different tree proves that the answer is fetched anew and that the failed request
  // before it left nothing behind.
  store.tree = Context{{"gamma", Context{{"x", 1}}}};
  answer = rig.request("GET", "/config");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"ConfigFiles":{"gamma":{"x":1}}})");
}

// The routes that need the queue, after it has gone.
TEST(LantrixHttpQueueGone, EachRouteAnswersItsOwnWay) {
  vud::testing::TempDir workspace;
  vud::testing::TempDir logDir;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  auto paths = std::make_shared<ConfigurationPath>(workspace.path());
  // No rig is used here, because its destructor calls the queue and this test has to destroy the
  // queue while the server lives on.
  auto queue = std::make_shared<Queue>(logger, 1);
  LantrixHttpServer server(queue, logger, paths, 2, 0);
  server.addStatusCallback();
  server.addConfigContentCallback();
  server.addResetAllStreamsCallback();
  server.addXExternalProcess();
  server.addGetDefaultConfigsCallback();
  server.addModulesInfoCallback();
  server.addPresetActivationCallback();
  server.start();
  server.waitForStarted();
  // The queue is shut down first and then released. The server holds it weakly, so after the reset
  // its lock() gives null, and that is the state all the cases below are about.
  queue->purgeQueueRuntime();
  queue.reset();

  struct Case {
    const char* method;
    const char* target;
    const char* body;
    long status;
    const char* answer;
  };
  // The codes follow the way a route works. The three reads that run in parallel answer 500 and
  // the publishing routes 400, with the preset route using words of its own. "/reset_all_streams"
  // skips the publishing and still answers 200. The bodies are valid, so a 400 comes from the
  // queue and not from the reading.
  const Case kCases[] = {
      {"GET", "/config", "", 500, "Unable to access the task queue"},
      {"GET", "/config/default", "", 500, "Unable to access the task queue"},
      {"GET", "/modules_info", "", 500, "Unable to access the task queue"},
      {"POST", "/external_process/begin", R"({"name": "p", "started_at": 1})", 400,
       "Unable to access the task queue"},
      {"POST", "/external_process/end", R"({"name": "p", "stopped_at": 1})", 400,
       "Unable to access the task queue"},
      {"POST", "/external_process/terminate_all", "", 400, "Unable to access the task queue"},
      {"POST", "/preset_activation/g1/enable", "", 400, "No task queue available"},
      {"POST", "/reset_all_streams", "", 200, ""},
      {"GET", "/preset_activation", "", 200, "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    const CurlAnswer answer = curlRequest(server.port(), c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
}

// --- Status -----------------------------------------------------------------------

TEST(LantrixHttpStatusRoutes, PostSetsTheCodeAndEchoes) {
  ApiRig rig;
  rig.start();
  // Each case is one post, its answer and the agent status read from the server afterwards, so a
  // refusal that changed the status anyway is caught too.
  struct Case {
    std::string body;
    long status;
    std::string answer;
    int code;  // the agent status afterwards
    const char* why;
  };
  const std::string refused = "Unknown agent status: ";
  // The rows share one server and run in order, each starting from the code the row before has
  // left, so moving one can break others. In the long row the value is 102 bytes with its quotes;
  // 64 are kept, a quote and 63 x, then the dots. The last row is accepted with 200, yet the code
  // stays 3, so nothing that needs another code may follow it.
  const std::vector<Case> kCases = {
      // Refusals first, while the code is 2: each must leave it there (read
      // as 0, they would stop the agent).
      {"", 400, refused + "the body is not a JSON object", 2, "empty body"},
      {"[1, 2]", 400, refused + "the body is not a JSON object", 2, "not an object"},
      {"{nope", 400, refused + "the body is not JSON", 2, "not JSON"},
      {R"({"echo": 1})", 400, refused + "no \"status\" member", 2, "no status"},
      {R"({"status": "2", "echo": true})", 400, refused + "\"2\"", 2, "a text"},
      {R"({"status": 2147483648})", 400, refused + "2147483648", 2, "beyond int"},
      {R"({"status": 4294967298})", 400, refused + "4294967298", 2, "2 plus 2^32"},
      {R"({"status": 1e300})", 400, refused + "1e+300", 2, "a huge number"},
      {R"({"status": 2.0})", 400, refused + "2.0", 2, "not written whole"},
      {R"({"status": -1})", 400, refused + "-1", 2, "negative"},
      {R"({"status": 7})", 400, refused + "7", 2, "a code the main loop cannot obey"},
      {R"({"status": true})", 400, refused + "true", 2, "a boolean"},
      {R"({"status": null})", 400, refused + "null", 2, "null"},
      {R"({"status": []})", 400, refused + "[]", 2, "an array"},
      {R"({"status": {"a": 1}})", 400, refused + R"({"a":1})", 2, "an object"},
      {R"({"status": ")" + std::string(100, 'x') + "\"}", 400,
       refused + "\"" + std::string(63, 'x') + "...", 2, "shown cut short"},
      {R"({"status": 2, "echo": "abc"})", 200, R"({"echo":"abc"})", 2, "code and echo"},
      {R"({"status": 1})", 200, "{}", 1, "no echo: empty object"},
      {R"({"status": 0})", 200, "{}", 0, "waiting"},
      {R"({"status": 2, "echo": {"b": [1, {"a": "ü"}], "a": null}})", 200,
       R"({"echo":{"a":null,"b":[1,{"a":"ü"}]}})", 2, "objects come back compact"},
      {R"({"status": 3, "echo": 1})", 200, R"({"echo":1})", 3, "failed"},
      {R"({"status": 2, "echo": "again"})", 200, R"({"echo":"again"})", 3, "3 stays final"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const CurlAnswer answer = rig.request("POST", "/status", c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    // The status routes set no content type, for refusals and successes alike.
    EXPECT_EQ(rig.header(answer, "content-type"), "(none)");
    // Starts as a value that no row expects, so a call that fails to fill it in would be noticed.
    int code = -1;
    std::string message;
    rig.server->getLantrixStatus(code, message);
    EXPECT_EQ(code, c.code);
  }
  const CurlAnswer status = rig.request("GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(rig.header(status, "content-type"), "(none)");
  // Compared with the server's own text, so this test fixes the route and not the layout of the
  // document.
  EXPECT_EQ(status.body, rig.server->getAgentStatusSerialisedJson(true));
  // The 3 is what the last rows left behind. It ties the document to the posted status, which the
  // comparison above alone would not do.
  EXPECT_NE(status.body.find("\"service\": 3"), std::string::npos) << status.body;
}

TEST(LantrixHttpStatusRoutes, OngoingStatusIsIndentedWithTabs) {
  ApiRig rig;
  rig.start();
  CurlAnswer answer = rig.request("GET", "/ongoing_status");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(rig.header(answer, "content-type"), "(none)");
  // A prefix test again: it fixes the tab, the line breaks and the first two members. What follows
  // is the state of the modules, which this test leaves open.
  EXPECT_EQ(answer.body.rfind("{\n\t\"last_send_status\": 0,\n\t\"last_send_status_msg\": \"\",\n\t", 0),
            0u)
      << answer.body;

  // The pair takes the place of a real sending to the platform, which this rig does not do.
  rig.server->setLastRequestData({503, "platform über"});
  answer = rig.request("GET", "/ongoing_status");
  const Context state = vud::data::JSONSerializer::deserialize(answer.body);
  EXPECT_EQ(state.at("last_send_status").get_as<int>(), 503);
  EXPECT_EQ(state.at("last_send_status_msg").get<std::string>(), "platform über");
  EXPECT_NE(state.findMember("modules_state"), nullptr);
  // Looked for in the raw body, because after parsing an escaped ü and a plain one would be the
  // same.
  EXPECT_NE(answer.body.find("\"platform über\""), std::string::npos);
}

// A peer's text that is not UTF-8 (a Latin-1 error page, a cut character)
// is shown with replacements on both status routes, never refused.
TEST(LantrixHttpStatusRoutes, BrokenUtf8FromAPeerIsShownReplaced) {
  ApiRig rig;
  rig.start();
  // Two kinds of damage. The byte fc is ü in Latin-1 and cannot stand in UTF-8, and e2 82 are the
  // first two bytes of a character that needs three. The hex escape ends at the "g", which is no
  // hex digit.
  const std::string broken = "Dienst nicht verf\xfcgbar \xe2\x82";
  // ef bf bd is the replacement character in UTF-8. The single byte gives one, and the cut
  // character gives one as a whole, not one for each of its two bytes.
  const std::string shown = "Dienst nicht verf\xef\xbf\xbdgbar \xef\xbf\xbd";
  rig.server->setLastRequestData({503, broken});
  // A sentence of the agent's own with the foreign text inside it, so the second member is seen to
  // be repaired as well.
  rig.server->setLantrixStatus("the platform answered: " + broken);
  struct Case {
    const char* target;
    const char* member;
    std::string expected;
  };
  // The last message is shown by both routes and has to be repaired in each, while the last error
  // is read from "/status".
  const Case kCases[] = {
      {"/ongoing_status", "last_send_status_msg", shown},
      {"/status", "last_send_status_msg", shown},
      {"/status", "last_error", "the platform answered: " + shown},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.member);
    const CurlAnswer answer = rig.request("GET", c.target);
    ASSERT_EQ(answer.status, 200) << answer.body;
    Context document = vud::data::JSONSerializer::deserialize(answer.body);
    // "/status" wraps its members in a "status" object and "/ongoing_status" does not; this brings
    // both to the same shape. The inner object is copied first, since it lies inside the very
    // document that is being overwritten.
    if (document.contains("status")) document = Context(document.at("status"));
    EXPECT_EQ(document.at(c.member).get<std::string>(), c.expected);
  }
}

// --- Stream control, external processes, presets, 501 -------------------------------

TEST(LantrixHttpActionRoutes, PublishedTasksAndRefusals) {
  ApiRig rig;
  // Records the tasks of all four event types. As it takes those events, it also counts as their
  // handler in the answeredStarting checks.
  auto published = node_testing::addRecorder(
      rig.queue, {types::GLOBAL_INTERRUPTION_EVENT, types::EXTERNAL_PROCESS_CHANGE_EVENT,
                  types::EXTERNAL_PROCESS_RESET_EVENT, types::PRESET_ACTIVATION_EVENT});
  rig.start();
  // Exactly one camera, so a body that names no stream is given "cam-a". The rows that show this
  // depend on no second camera being added before the loop is over.
  rig.server->addCameraStatusData(cameraTask("cam-a"));
  // The same clock and unit as the route bodies use, so the two can be compared directly.
  const auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };

  // An empty type marks a refusal. The answer is then just a part to look for, because some texts
  // come from the JSON library and are not fixed here; where it is empty too, any text will do.
  struct Case {
    const char* target;
    std::string body;
    long status;
    std::string answer;  // a part of the answer for refusals
    std::string type;    // the task published, empty for refusals
    std::string payload;  // the task's members as JSON, time members left out
    const char* why;
  };
  // The payloads are compact and in key order, since they are compared with the serialised task as
  // text. In the second row 12.9 becomes 12 and 5.5 becomes 5, and the empty class is missing from
  // the payload altogether. The two 404 rows do not reach the route body: the path itself matches
  // no route.
  const std::vector<Case> kCases = {
      {"/external_process/begin", R"({"name": "p", "started_at": 12})", 200, "",
       types::EXTERNAL_PROCESS_CHANGE_EVENT,
       R"({"external_process_data":{"duration":0,"internal_begin":12,"process_class":"media","process_name":"p","repeats":false},"stream_uuid":"cam-a"})",
       "defaults; the only stream"},
      {"/external_process/begin",
       R"({"name": "p", "started_at": 12.9, "duration": 5.5, "repeats": true, "class": "", "stream_uuid": "x"})",
       200, "", types::EXTERNAL_PROCESS_CHANGE_EVENT,
       R"({"external_process_data":{"duration":5,"internal_begin":12,"process_name":"p","repeats":true},"stream_uuid":"x"})",
       "fractions cut; empty class left out; a stream of its own"},
      {"/external_process/begin", R"({"name": "p", "started_at": 1, "repeats": 1})", 400,
       "Context type mismatch", "", "", "repeats must be a boolean"},
      {"/external_process/begin", R"({"name": "", "started_at": 1})", 400,
       "Empty process name not allowed", "", "", "empty name"},
      {"/external_process/begin", R"({"name": "p"})", 400, "", "", "", "no started_at"},
      {"/external_process/begin", R"({"name": "p", "started_at": "1"})", 400,
       "Bad conversion", "", "", "a text for a number"},
      {"/external_process/begin", "not JSON", 400, "", "", "", "not JSON"},
      {"/external_process/end", R"({"name": "p", "stopped_at": 7.7, "class": "show"})", 200, "",
       types::EXTERNAL_PROCESS_CHANGE_EVENT,
       R"({"external_process_data":{"process_class":"show","process_name":"p","stopped_at":7},"stream_uuid":"cam-a"})",
       "end"},
      {"/external_process/end", R"({"name": "", "stopped_at": 7})", 400,
       "Empty process name not allowed", "", "", "end with an empty name"},
      {"/external_process/terminate_all", "", 200, "", types::EXTERNAL_PROCESS_RESET_EVENT,
       R"({"stream_uuid":"cam-a","terminate_all":true})", "empty body; the only stream"},
      {"/external_process/terminate_all", R"({"stream_uuid": 5})", 200, "",
       types::EXTERNAL_PROCESS_RESET_EVENT, R"({"stream_uuid":"cam-a","terminate_all":true})",
       "a stream that is no text; the only stream"},
      {"/external_process/terminate_all", R"({"stream_uuid": "cam-b"})", 200, "",
       types::EXTERNAL_PROCESS_RESET_EVENT, R"({"stream_uuid":"cam-b","terminate_all":true})",
       "named stream"},
      {"/preset_activation/zone1/enable", "", 200, "", types::PRESET_ACTIVATION_EVENT,
       R"({"activation_group_id":"zone1","enable":true})", "enable"},
      {"/preset_activation/zone1/disable", "", 200, "", types::PRESET_ACTIVATION_EVENT,
       R"({"activation_group_id":"zone1","enable":false})", "disable"},
      {"/preset_activation/zone1/Enable", "", 200, "", types::PRESET_ACTIVATION_EVENT,
       R"({"activation_group_id":"zone1","enable":false})", "exact word only"},
      {"/preset_activation/zone-1/enable", "", 200, "", types::PRESET_ACTIVATION_EVENT,
       R"({"activation_group_id":"zone-1","enable":true})", "a hyphen"},
      {"/preset_activation/Au%C3%9Fen/enable", "", 200, "", types::PRESET_ACTIVATION_EVENT,
       R"({"activation_group_id":"Außen","enable":true})", "UTF-8, percent-encoded"},
      {"/preset_activation/Au\xC3\x9F""en/disable", "", 200, "", types::PRESET_ACTIVATION_EVENT,
       R"({"activation_group_id":"Außen","enable":false})", "UTF-8 as it is"},
      {"/preset_activation/Eingang%20S%C3%BCd/%65nable", "", 200, "",
       types::PRESET_ACTIVATION_EVENT, R"({"activation_group_id":"Eingang Süd","enable":true})",
       "a space; the action decoded too"},
      {"/preset_activation/a%2Fb+c%25/enable", "", 200, "", types::PRESET_ACTIVATION_EVENT,
       R"({"activation_group_id":"a/b+c%","enable":true})", "an encoded '/' is part of the name"},
      {"/preset_activation//enable", "", 404, "", "", "", "no name"},
      {"/preset_activation/a/b/enable", "", 404, "", "", "", "a '/' makes two steps"},
      {"/reset_all_streams", "", 200, "", types::GLOBAL_INTERRUPTION_EVENT,
       R"({"terminate_all":false})", "reset"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Counted anew for each row, since the recorder goes on collecting over the whole test.
    const std::size_t before = published->receivedCount();
    // Taken before the request. Together with the clock read after it, this gives a window in
    // which the times in the task must lie, with no guess at how long a request takes.
    const int64_t sent = nowMs();
    const CurlAnswer answer = rig.request("POST", c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_TRUE(answer.headers.find("content-type") == answer.headers.end());
    if (c.type.empty()) {
      EXPECT_NE(answer.body.find(c.answer), std::string::npos) << answer.body;
      if (c.status == 400) {
        // A refusal has to tell the client something, even where the row does not say what.
        EXPECT_FALSE(answer.body.empty());
      }
      // A body refused halfway must not have published anything, not even a part of the task.
      EXPECT_EQ(published->receivedCount(), before);
      continue;
    }
    EXPECT_EQ(answer.body, "");
    // No waiting is needed here: the routes publish synchronously before they write their answer,
    // so the task has been recorded by the time the request returns.
    ASSERT_EQ(published->receivedCount(), before + 1);
    Queue::Task task = published->received().back();
    EXPECT_EQ(task.type, c.type);
    // The clock members, milliseconds of the system clock at the request,
    // are checked and taken out.
    const auto takeTime = [&](Context& tree, const std::string& key) {
      // The helper skips a member that is absent, because the four event types carry different
      // times. It is called with all the names that can occur.
      if (const Context* time = tree.findMember(key)) {
        EXPECT_GE(time->get_as<int64_t>(), sent) << key;
        EXPECT_LE(time->get_as<int64_t>(), nowMs()) << key;
        tree.erase(key);
      }
    };
    takeTime(task, "end");
    takeTime(task, "global_timestamp");
    if (task.findMember("external_process_data") != nullptr) {
      // The inner data is worked on as a copy and put back afterwards, so the comparison below
      // sees it without its times.
      Context data = task.at("external_process_data");
      takeTime(data, "begin");
      takeTime(data, "end");
      task["external_process_data"] = data;
    }
    EXPECT_EQ(vud::data::JSONSerializer::serialize(task), c.payload);
  }

  // With two streams a report without one names none.
  rig.server->addCameraStatusData(cameraTask("cam-b"));
  EXPECT_EQ(rig.request("POST", "/external_process/begin", R"({"name": "p", "started_at": 1})").status,
            200);
  // Two cameras are known now, and choosing one of them would be a guess, so the id stays empty.
  // The request is still accepted.
  EXPECT_EQ(published->received().back().at("stream_uuid").get<std::string>(), "");
}

// A begin that reaches no person handler would be lost although answered:
// while the agent starts and none is there, the answer says so.
TEST(LantrixHttpActionRoutes, ExternalActivitiesWaitForTheirHandlers) {
  ApiRig rig;
  rig.start();
  rig.server->addCameraStatusData(cameraTask("cam-a"));
  // Puts the queue into its start-up phase while nobody handles the external-process events, the
  // state in which the routes have to hold clients off.
  rig.queue->beginStartUp();
  const std::pair<const char*, const char*> kRoutes[] = {
      {"/external_process/begin", R"({"name": "p", "started_at": 1})"},
      {"/external_process/end", R"({"name": "p", "stopped_at": 2})"},
      {"/external_process/terminate_all", ""}};
  for (const auto& [target, body] : kRoutes) {
    SCOPED_TRACE(target);
    const CurlAnswer answer = rig.request("POST", target, body);
    // 503 tells the client to try again later; the bodies are valid, so nothing else can be the
    // cause of the refusal.
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "starting");
  }
  // The start-up phase is still on when the handlers arrive. That the routes now answer 200 shows
  // that they wait for a handler of their event and not for the end of the start-up.
  auto handlers = node_testing::addRecorder(
      rig.queue, {types::EXTERNAL_PROCESS_CHANGE_EVENT, types::EXTERNAL_PROCESS_RESET_EVENT});
  for (const auto& [target, body] : kRoutes) {
    SCOPED_TRACE(target);
    EXPECT_EQ(rig.request("POST", target, body).status, 200);
  }
  // One task for each accepted request, so none of the three refused before was kept and delivered
  // later.
  EXPECT_EQ(handlers->receivedCount(), 3u);
  rig.queue->endStartUp();
}

TEST(LantrixHttpActionRoutes, NotImplementedRoutesCarryOnlyALength) {
  ApiRig rig;
  rig.start();
  for (const char* target : {"/preview_image", "/storage/person_info", "/reset_stream"}) {
    SCOPED_TRACE(target);
    // Sent raw so that the header lines can be compared as a list. A lookup by name would not show
    // an extra header.
    const WireAnswer answer = rawRequest(rig.port(), "POST", target, "{}");
    EXPECT_EQ(answer.status, 501);
    // The list has exactly this one entry, so a content type or any other header added to these
    // routes would fail here.
    EXPECT_EQ(answer.headerLines, std::vector<std::string>{"Content-Length: 0"});
    EXPECT_EQ(answer.body, "");
  }
}

// --- Files, pages and about ---------------------------------------------------------

std::string mimeOf(const std::string& name) {
  // The expected type is asked from the same Qt database that the server uses, because the name it
  // gives a .js file can differ between systems.
  return QMimeDatabase().mimeTypeForFile(QString::fromStdString(name)).name().toStdString();
}

TEST(LantrixHttpFileRoutes, WebFolderEditorPageAndAbout) {
  ApiRig rig;
  vud::testing::TempDir outside;
  // A file that exists and can be read, so the 404 for the path through the link comes from the
  // folder check and not from a missing file.
  writeFile(outside.file("secret.txt"), "outside");
  writeFile(rig.web.file("static/js/app.js"), "let a = 1;");
  // This file exists too. Its 404 is a matter of the name alone, since two dots are refused
  // wherever they stand.
  writeFile(rig.web.file("static/a..b"), "dots");
  writeFile(rig.web.file("static/Grüße dir/a.js"), "let b = 2;");
  writeFile(rig.web.file("editConfig.html"), "<html>editor</html>");
  // Two links for the two sides of one rule: this one leads out of the web folder and must not be
  // followed to an answer, the next one stays inside and must be served.
  fs::create_directory_symlink(outside.path(), fs::path(rig.web.file("static/out")));
  fs::create_symlink(rig.web.file("static/js/app.js"), fs::path(rig.web.file("static/inner.js")));
  rig.start();

  struct Case {
    const char* target;
    long status;
    std::string body;
    std::string contentType;  // "(none)" when the answer has none
    const char* why;
  };
  // The targets go out raw, so the encoded ones reach the server still encoded. "js%2Fapp.js"
  // names a file that exists once it is decoded and is refused all the same, while
  // "Gr%C3%BC%C3%9Fe%20dir" is decoded and found. The editor page answers for whatever follows
  // "/configuration".
  const std::vector<Case> kCases = {
      {"/static/js/app.js", 200, "let a = 1;", mimeOf("app.js"), "a file of the web folder"},
      {"/static/inner.js", 200, "let a = 1;", mimeOf("app.js"), "a link inside the folder"},
      {"/static/missing.css", 404, "File not Found", "(none)", "missing"},
      {"/static/js", 404, "File not Found", "(none)", "a folder"},
      {"/static/../secret.txt", 404, "File not Found", "(none)", "dot segments"},
      {"/static/a..b", 404, "File not Found", "(none)", "two dots anywhere"},
      {"/static/out/secret.txt", 404, "File not Found", "(none)", "a link out of the folder"},
      {"/static/Gr%C3%BC%C3%9Fe%20dir/a.js", 200, "let b = 2;", mimeOf("a.js"),
       "a folder named in UTF-8, percent-encoded"},
      {"/static/%2E%2E/secret.txt", 404, "File not Found", "(none)", "encoded dot segments"},
      {"/static/js%2Fapp.js", 404, "File not Found", "(none)", "an encoded '/'"},
      {"/static/js/app.js%00.png", 404, "File not Found", "(none)", "an encoded NUL"},
      {"/configuration", 200, "<html>editor</html>", "(none)", "editor page"},
      {"/configuration/any/thing", 200, "<html>editor</html>", "(none)", "whatever follows"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const WireAnswer answer = rawRequest(rig.port(), "GET", c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    std::string type = "(none)";
    for (const std::string& line : answer.headerLines) {
      // "Content-Type: " is 14 characters long, so the rest of the line is the bare type.
      if (line.rfind("Content-Type: ", 0) == 0) type = line.substr(14);
    }
    EXPECT_EQ(type, c.contentType);
  }

  const CurlAnswer about = rig.request("GET", "/about");
  EXPECT_EQ(about.status, 200);
  EXPECT_EQ(rig.header(about, "content-type"), "application/json");
  // The route has to send the document byte for byte as the static function builds it; the checks
  // that follow are about its content.
  EXPECT_EQ(about.body, LantrixHttpServer::aboutDocument());
  EXPECT_EQ(about.body.rfind(R"({"build_date":"30-04-2026 09:35:06","build_hash":"","compiler_info":{)", 0), 0u)
      << about.body;
  const Context document = vud::data::JSONSerializer::deserialize(about.body);
  // This depends on the build passing in its version; the pattern wants a 40-digit hash after the
  // underscore.
  EXPECT_TRUE(std::regex_match(document.at("full_version_with_hash").get<std::string>(),
                               std::regex("agent-v[0-9.]+_[0-9a-f]{40}")))
      << about.body;
  EXPECT_EQ(document.at("name").get<std::string>(), "TALO Agent");
  EXPECT_EQ(document.at("version").get<std::string>(), "3.0.0");
  EXPECT_EQ(document.at("target_system").get<std::string>(), "Linux");
  EXPECT_FALSE(document.at("may_be_standalone").get<bool>());
  EXPECT_EQ(document.at("used_software").at("Ruzode").get<std::string>(), "3.22.02");
  // The compiler's name depends on the build, so the test asks no more than that there is one.
  EXPECT_FALSE(document.at("compiler_info").at("id").get<std::string>().empty());
  EXPECT_GE(document.at("developed_by").size(), 1u);
}

// The link the agent prints must lead somewhere or say why not: no page is a
// 404 that names it, never an empty page.
TEST(LantrixHttpFileRoutes, AMissingEditorPageIsA404ThatNamesIt) {
  // Asked for a folder that does not exist, which has to give the message and not an exception.
  const std::string missing = LantrixHttpServer::editorPageMissing("/nonexistent-web-folder");
  EXPECT_NE(missing.find("html_requests/editConfig.html is missing"), std::string::npos);
  EXPECT_NE(missing.find("ships no web frontend"), std::string::npos);
  EXPECT_NE(missing.find("docs/running.md"), std::string::npos);

  struct Case {
    // Prepares the web folder in the way the case describes, before the server starts.
    std::function<void(vud::testing::TempDir&)> lay;
    const char* why;
  };
  const Case kCases[] = {
      {[](vud::testing::TempDir&) {}, "an empty web folder, as the sample has"},
      {[](vud::testing::TempDir& web) { fs::create_directory(web.file("editConfig.html")); },
       "a folder in the page's place"},
      {[](vud::testing::TempDir& web) {
         // The link's target is not created. The file check follows links, so it finds nothing
         // here although the name is there in the folder.
         fs::create_symlink(web.file("gone.html"), fs::path(web.file("editConfig.html")));
       },
       "a link to nothing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    ApiRig rig;
    c.lay(rig.web);
    rig.start();
    // The text is the same as for the other folder above, which shows that the folder's path does
    // not get into it.
    EXPECT_EQ(LantrixHttpServer::editorPageMissing(rig.web.path()), missing);
    for (const char* target : {"/configuration", "/configuration/any/thing"}) {
      const WireAnswer answer = rawRequest(rig.port(), "GET", target);
      EXPECT_EQ(answer.status, 404) << target;
      EXPECT_EQ(answer.body, missing) << target;
    }
  }
}

// --- Streams ----------------------------------------------------------------------

Queue::Task previewTask(const std::string& uuid, uint64_t index) {
  // The image is the same for every call, 24 rows by 32 columns in one colour, so its encoded text
  // can be computed once and compared with any event. Stream and frame index are what tells two
  // previews apart.
  Queue::Task task;
  task.type = types::PREVIEW_UPDATE_EVENT;
  task["stream_uuid"] = uuid;
  task["preview"] = cv::Mat(24, 32, CV_8UC3, cv::Scalar(0, 0, 200));
  task["timestamp"] = std::string("2026-12-13T10:00:00.000Z");
  task["frame_index"] = index;
  return task;
}

TEST(LantrixHttpPreviewStream, StreamChoiceFormsAndRefusals) {
  ApiRig rig;
  // Takes the events by which the server switches the drawing of previews; this test merely checks
  // at its end that there were some.
  auto switches = node_testing::addRecorder(rig.queue, {types::PREVIEW_ENABLE_EVENT});
  rig.start();

  WireAnswer refused = rawRequest(rig.port(), "GET", "/preview_image/sse");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "No available color streams");

  // One stream: the path needs no UUID, and any path streams it.
  rig.server->addCameraStatusData(cameraTask("cam-a"));
  // Made with the server's own encoder, so the test is about the delivery and does not depend on
  // how the image is encoded.
  const std::string image = LantrixHttpServer::cvMatToString(previewTask("cam-a", 1).at("preview").as<cv::Mat>());
  const auto clients = [&](const std::string& uuid) {
    return rig.server->subscribers().subscriberCount(uuid, "previewImageCallback");
  };
  // Four ways of asking while one camera is known: no path, a bare "/", an unknown id and a query.
  // The last one has "TRUE" in capitals, which is not the word for the JSON form, so the plain
  // image is expected here as well.
  for (const char* target : {"/preview_image/sse", "/preview_image/sse/", "/preview_image/sse/other",
                             "/preview_image/sse?jsonSerializer=TRUE"}) {
    SCOPED_TRACE(target);
    // Held by pointer so that the connection can be closed in the middle of the loop, before the
    // next target is tried.
    auto client = std::make_unique<StreamClient>(rig.port(), target);
    EXPECT_NE(client->header.find("text/event-stream"), std::string::npos) << client->header;
    // A preview reaches the clients that are subscribed when it is pushed. Without this wait it
    // could be sent too early, and next() would have nothing to return.
    ASSERT_TRUE(eventually([&] { return clients("cam-a") == 1; }));
    rig.server->updatePreview(previewTask("cam-a", 1), "cam-a");
    EXPECT_EQ(client->next(), image);
    // The writer notices the leaver at a later preview.
    client.reset();
    // The pushing has to be part of the condition: the writer finds out that its client is gone
    // while writing, so without new previews the count would stay at 1. Waiting for 0 also gives
    // the next target a clean count.
    ASSERT_TRUE(eventually([&] {
      rig.server->updatePreview(previewTask("cam-a", 2), "cam-a");
      return clients("cam-a") == 0;
    }));
  }

  // Two streams: the UUID is needed and must be known.
  rig.server->addCameraStatusData(cameraTask("cam-b"));
  struct Refusal {
    const char* target;
    long status;
    const char* answer;
  };
  // The first two differ by a single "/": without it no id was given, which is a 400, and with it
  // the id is empty, which is an unknown stream. In the last one %2D is a hyphen and %0A a line
  // feed, and the answer shows that line feed escaped.
  const Refusal kRefusals[] = {
      {"/preview_image/sse", 400, "Empty stream uuid is not allowed"},
      {"/preview_image/sse/", 404, "Unresolved stream source uuids: ''"},
      {"/preview_image/sse/cam-c", 404, "Unresolved stream source uuids: 'cam-c'"},
      {"/preview_image/sse/cam%2Dc%0A", 404, "Unresolved stream source uuids: 'cam-c\\n'"},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.target);
    refused = rawRequest(rig.port(), "GET", r.target);
    EXPECT_EQ(refused.status, r.status);
    EXPECT_EQ(refused.body, r.answer);
  }

  // Ids as users write them, sent as browsers send them.
  for (const char* id : {"Eingang Süd", "hall/1", "50% off"}) {
    SCOPED_TRACE(id);
    // The cameras of the earlier rounds stay known, so the id is needed in each round and the
    // choice gets wider.
    rig.server->addCameraStatusData(cameraTask(id));
    // Encodes the "/" too: "hall/1" goes out as "hall%2F1" and "50% off" as "50%25%20off". The
    // server has to undo this exactly once to find the camera.
    const QByteArray encoded = QByteArray(id).toPercentEncoding();
    StreamClient client(rig.port(), "/preview_image/sse/" + encoded.toStdString());
    ASSERT_TRUE(eventually([&] { return clients(id) == 1; })) << client.header;
    rig.server->updatePreview(previewTask(id, 1), id);
    EXPECT_EQ(client.next(), image);
  }

  // The JSON form, and previews of the other stream never arrive.
  StreamClient json(rig.port(), "/preview_image/sse/cam-b?jsonSerializer=true");
  ASSERT_TRUE(eventually([&] { return clients("cam-b") == 1; }));
  // The foreign preview is pushed first. If it reached this client, the first event would have
  // frame index 5 and not 6, so no waiting for something that must not come is needed.
  rig.server->updatePreview(previewTask("cam-a", 5), "cam-a");
  rig.server->updatePreview(previewTask("cam-b", 6), "cam-b");
  const Context event = vud::data::JSONSerializer::deserialize(json.next());
  EXPECT_EQ(event.at("stream_uuid").get<std::string>(), "cam-b");
  EXPECT_EQ(event.at("frame_index").get_as<int>(), 6);
  EXPECT_EQ(event.at("timestamp").get<std::string>(), "2026-12-13T10:00:00.000Z");
  // The JSON form carries the same image text as the plain one, as one member among the others.
  EXPECT_EQ(event.at("preview").get<std::string>(), image);

  // The cameras are still known and "cam-a" is a valid id, so the refusal comes from the drawing
  // flag alone.
  rig.server->setDrawFlag(false);
  refused = rawRequest(rig.port(), "GET", "/preview_image/sse/cam-a");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, "Preview is unavailable");
  EXPECT_NE(switches->receivedCount(), 0u);
}

TEST(LantrixHttpPreviewStream, FirstClientSwitchesDrawingOnAndTheLastOff) {
  ApiRig rig;
  auto switches = node_testing::addRecorder(rig.queue, {types::PREVIEW_ENABLE_EVENT});
  rig.start();
  rig.server->addCameraStatusData(cameraTask("cam-a"));
  rig.server->addCameraStatusData(cameraTask("cam-b"));
  const auto count = [&] {
    return rig.server->subscribers().subscriberCount("cam-a", "previewImageCallback");
  };
  // The recorded switches as a plain list of on and off. It checks along the way that they name
  // "cam-a", although a second camera is known.
  const auto states = [&] {
    std::vector<bool> seen;
    for (const Queue::Task& task : switches->received()) {
      EXPECT_EQ(task.at("stream_uuid").get<std::string>(), "cam-a");
      seen.push_back(task.at("enabled").get<bool>());
    }
    return seen;
  };
  // Pushes previews until the writers have noticed that their clients left.
  const auto leaveUntil = [&](std::size_t remaining) {
    // The count is read after each push, so the loop ends as soon as the writer of a closed
    // connection has given up.
    return eventually([&] {
      rig.server->updatePreview(previewTask("cam-a", 9), "cam-a");
      return count() == remaining;
    });
  };

  // Two clients on one stream, held by pointer so that they can leave one after the other.
  auto first = std::make_unique<StreamClient>(rig.port(), "/preview_image/sse/cam-a");
  auto second = std::make_unique<StreamClient>(rig.port(), "/preview_image/sse/cam-a");
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  // The switches reach the recorder on its own thread.
  ASSERT_TRUE(switches->waitForCount(2));
  // Each of the two clients has published its own "on", so a handler has to accept the same state
  // twice.
  EXPECT_EQ(states(), (std::vector<bool>{true, true}));
  first.reset();
  ASSERT_TRUE(leaveUntil(1));
  // One client is still watching, so the first leaver must not have switched the drawing off.
  EXPECT_EQ(states(), (std::vector<bool>{true, true}));
  second.reset();
  ASSERT_TRUE(leaveUntil(0));
  // The "off" is published when the last subscriber is removed and reaches the recorder on another
  // thread, so the count at 0 does not mean that it has arrived yet.
  ASSERT_TRUE(switches->waitForCount(3));
  EXPECT_EQ(states(), (std::vector<bool>{true, true, false}));
}

TEST(LantrixHttpStreams, StatusConfigAndTimeThroughTheirRoutes) {
  ApiRig rig;
  rig.startStore();
  rig.start();

  StreamClient status(rig.port(), "/status/sse");
  // No status is changed before this, so the event must come from the subscription itself: a new
  // client sees the present state without waiting for a change.
  EXPECT_EQ(status.next(), rig.server->getAgentStatusSerialisedJson(false)) << "at once";

  StreamClient time(rig.port(), "/time_tracking/sse");
  // The first value is the server's own and not known here, so the test checks its form and builds
  // on it.
  const std::string first = time.next();
  ASSERT_TRUE(std::regex_match(first, std::regex("[0-9]+"))) << first;
  // A value 250 above the first can be told from a repetition of it, so the second event must stem
  // from this update.
  rig.server->updateTimeTracking(std::stoul(first) + 250);
  EXPECT_EQ(time.next(), std::to_string(std::stoul(first) + 250));

  StreamClient config(rig.port(), "/config/sse");
  const std::string event = config.next();
  // The compared text is 15 characters long, up to and including the colon.
  EXPECT_EQ(event.compare(0, 15, R"({"ConfigFiles":)"), 0) << event;
  // The stream makes its documents apart from the "/config" route, so masking has to be checked
  // here once more.
  EXPECT_EQ(event.find("tok-SECRET"), std::string::npos);
  EXPECT_NE(event.find(secret_masking::kMaskedSecret), std::string::npos);
}

}  // namespace lantrix_http_route_bodies_test
