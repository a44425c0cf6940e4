/*
 * Runs a FrontendHandler against a real queue, log and temporary workspace, and checks what it
 * prints, serves, logs and stores. FrontendRig builds these parts; a test then adds the handler to
 * the queue, publishes tasks or changes settings through the store, and reads the outcome from the
 * handler's server, the captured log or the files. Tasks are handled on other threads, so a test
 * either polls with eventually() or sends a status query, whose answer shows that the handler has
 * got past the earlier tasks. HeldPort provides port numbers, released for the handler to take or
 * kept busy to turn it away.
 */
#include "http/frontend_handler.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <opencv2/core.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configuration_path.h"
#include "http/lantrix_http_server.h"
#include "http_test_client.h"
#include "logger.h"
#include "node_test_workers.h"
#include "queue/queue_base_types.h"
#include "queue/settings_data.h"
#include "queue_test_workers.h"
#include "secret_masking.h"
#include "settings/reconfiguration_handler.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/context_text.h"
#include "vud/testing/temp_dir.h"

namespace frontend_handler_test {

using http_server::LantrixHttpServer;
using Context = vud::data::context::v2::Context;
namespace fs = boost::filesystem;
namespace types = QueueBaseTypes::SystemTypes;

// Calls `done` on the test's own thread until it holds, with 2 ms between calls. The deadline is
// looked at after a failed call, so `done` runs at least once. A timeout returns false and reports
// nothing: the caller has to assert on the result.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A listening socket on all interfaces. Without a wanted port, one below
// the ephemeral range (32768 and up by default): once released for a
// handler to take, no connection of the tests running beside this one is
// given it meanwhile.
class HeldPort {
 public:
  // A wanted port is tried once and a failure throws, which lets a caller retry on its own terms.
  // Without one, random ports are tried, up to 1000 of them, before it throws.
  explicit HeldPort(int wanted = 0) {
    if (wanted != 0) {
      if (!hold(wanted)) throw std::runtime_error("cannot hold a port");
      return;
    }
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> below(20000, 32767);
    for (int tries = 0; tries < 1000; ++tries) {
      if (hold(below(pick))) return;
    }
    throw std::runtime_error("cannot hold a port");
  }
  ~HeldPort() { release(); }
  // Setting fd to -1 makes a second call harmless: after an explicit release the destructor must
  // not close a descriptor number that may have been given to something else by then.
  void release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Still answers after release(); the tests release the port first and then hand its number to
  // the handler.
  int port() const { return number; }

 private:
  // Leaves either a listening socket with its number, or no socket and the former number. A failed
  // try closes its descriptor, so the constructor's loop does not pile them up. If socket() itself
  // fails, bind() fails on -1 and the same path is taken.
  bool hold(int wanted) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(wanted));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 1) != 0) {
      release();
      return false;
    }
    number = wanted;
    return true;
  }

  int fd = -1;
  int number = 0;
};

// Parses `text` and writes it out again indented with tabs, so the file has the serializer's
// layout and not the literal's. The stream is a temporary: the file is flushed and closed before
// the function returns, and may be read at once.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << vud::data::JSONSerializer::serialize(vud::testing::tree(text), 1, '\t');
}

// A file that cannot be opened gives an empty string, so a search in the result finds nothing and
// the expectation fails there.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A workspace with a few documents, a real queue and log, the frontend
// handler (not yet added) and the settings store once started.
class FrontendRig {
 public:
  // `prepare` lays out more of the workspace before the handler is made.
  explicit FrontendRig(const std::function<void(FrontendRig&)>& prepare = {}) {
    doc("run_params.json", R"({"mode": "current"})");
    doc("VUD/vud_connection_params.json", R"({"host": "127.0.0.1"})");
    doc("zazad_system.json", R"({"pipelines": [], "relations": {}})");
    // The token is the secret that SettingsStreamMasksSecrets looks for: masked in the stream, in
    // clear in this file.
    doc("platform.json", R"({"host": "127.0.0.1", "token": "tok-SECRET"})");
    writeFile(workspace.file("config.default/run_params.json"), R"({"mode": "default"})");
    // Has to come before the handler is made, because its constructor already uses the port in the
    // settings and the page directory in `paths`. The rig's members exist by now, so `prepare` may
    // use them.
    if (prepare) prepare(*this);
    // The constructor prints the link, so the capture has to surround it. Googletest allows one
    // stdout capture at a time; a test begins its own after the rig is complete.
    testing::internal::CaptureStdout();
    handler = std::make_shared<FrontendHandler>(queue, logger, paths);
    banner = testing::internal::GetCapturedStdout();
  }
  // The rig lets go of its own references before it purges the queue, so it does not keep the
  // workers alive past that. The members follow in reverse order of declaration, which leaves the
  // two temporary directories until after the queue, the paths and the log.
  ~FrontendRig() {
    store.reset();
    handler.reset();
    queue->purgeQueueRuntime();
  }
  std::string config(const std::string& name) const { return workspace.file("config/" + name); }
  void doc(const std::string& name, const std::string& json) { writeFile(config(name), json); }
  // Replaces the whole document. Port 0 with "yes" gives {"frontend": {"http_server_port": 0},
  // "preview": {"draw_flag": "yes"}}.
  void staticConfiguration(int port, const std::string& drawFlag) {
    doc("static_configuration.json",
        R"({"frontend": {"http_server_port": )" + std::to_string(port) +
            R"(}, "preview": {"draw_flag": ")" + drawFlag + R"("}})");
  }
  // The short unit keeps the wait for the first broadcast small. Tests write the documents they
  // want broadcast before they call this.
  void startStore() {
    // The first broadcast comes one unit after the start.
    SettingsFetchRhythm rhythm;
    rhythm.unit = std::chrono::milliseconds(20);
    auto built = std::make_shared<ReconfigurationHandler>(queue, logger, paths, Context(), rhythm);
    store = built;
    queue->addWorker(built);
  }
  // Gives the caller no result, so a test has to wait for an effect of the change, such as a new
  // port or draw flag.
  void update(std::function<void(Context&)> change) {
    ReconfigurationHandler::updateSettings(queue, std::move(change), {},
                                           UpdateSettingsTaskOptions().withTaskAcceptedPromise(false));
  }
  // Asks for the current code and message without changing either, as the task carries only
  // "check" and the promise. Tests also use it as a barrier after publishing. The promise is
  // shared with the task, so an answer that comes after the wait was given up still finds it
  // alive.
  std::pair<int, std::string> status() {
    auto promise = std::make_shared<std::promise<std::pair<int, std::string>>>();
    auto answer = promise->get_future();
    Queue::Task task;
    task.type = types::FRONTEND_STATUS_UPDATE_EVENT;
    task["status_promise"] = promise;
    task["check"] = true;
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
    // No valid status has the code -1, so a missing answer shows up as a failed comparison instead
    // of a test that hangs.
    if (answer.wait_for(queue_testing::kPatience) != std::future_status::ready) return {-1, ""};
    return answer.get();
  }
  void publish(Context payload, const std::string& type) {
    Queue::Task task(std::move(payload));
    task.type = type;
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }
  // Parses the server's status afresh at each call, so it can be polled. It uses the server
  // without testing the pointer and is meant for tests in which the port does not change.
  Context document() {
    return vud::data::JSONSerializer::deserialize(handler->server()->getAgentStatusSerialisedJson(false))
        .at("status");
  }
  // The server is briefly absent while it is replaced.
  bool drawing(bool on) const {
    // The pointer is fetched once, so the server tested is the one asked even if the handler
    // replaces it in between. Without a server the result is false for both values of `on`, and
    // eventually() goes on polling.
    const auto server = handler->server();
    return server && server->drawFlag() == on;
  }
  // One such line is logged for the first start and one for each move, so the difference between
  // two counts is the number of restarts.
  std::size_t portLines() const { return capture.matching("*FrontendHandlerImpl* frontend port: ").size(); }

  vud::testing::TempDir workspace;
  vud::testing::TempDir logDir;
  queue_testing::LogCapture capture;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  std::shared_ptr<ConfigurationPath> paths = std::make_shared<ConfigurationPath>(workspace.path());
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(logger, 1);
  // Collects error events from the queue, so a test can end by checking that nothing it did raised
  // one.
  std::shared_ptr<queue_testing::RecordingWorker> errors =
      node_testing::addRecorder(queue, {types::ERROR_EVENT});
  std::shared_ptr<FrontendHandler> handler;
  std::shared_ptr<ReconfigurationHandler> store;
  std::string banner;
};

// Checks the printed link with and without the editor page, then sends status tasks through one
// handler and compares code, message and database status after each.
TEST(FrontendHandler, BannerAndStatusTasks) {
  // Without the editor page the link leads to a 404: one more line says why.
  {
    FrontendRig bare([](FrontendRig& r) { r.paths->htmlRequestDir = r.workspace.file("web"); });
    EXPECT_EQ(bare.banner,
              "TALO Agent is running.\n\nTo configure TALO Agent, please copy the link below "
              "into your browser:\nhttp://localhost:" +
                  std::to_string(bare.handler->port()) + "/configuration\n\n" +
                  LantrixHttpServer::editorPageMissing(bare.paths->htmlRequestDir) + "\n");
  }
  FrontendRig rig([](FrontendRig& r) {
    r.paths->htmlRequestDir = r.workspace.file("web");
    fs::create_directories(r.paths->htmlRequestDir);
    // An almost empty page will do: the banner depends on the file being there. The stream is a
    // temporary, so the file is complete before the handler looks.
    std::ofstream(r.paths->htmlRequestDir + "/editConfig.html") << "<html></html>";
  });
  EXPECT_EQ(rig.banner, "TALO Agent is running.\n\nTo configure TALO Agent, please copy the link "
                        "below into your browser:\nhttp://localhost:" +
                            std::to_string(rig.handler->port()) + "/configuration\n\n");
  EXPECT_EQ(rig.handler->server()->port(), rig.handler->port());
  rig.queue->addWorker(rig.handler);

  using Status = LantrixHttpServer::LantrixStatus;
  auto noAnswer = std::make_shared<std::promise<std::pair<int, std::string>>>();
  // One task and the state expected once it has been handled; `why` names the row when a check
  // fails.
  struct Row {
    Context payload;
    int code;
    const char* message;
    int database;
    const char* why;
  };
  Context both;
  both["status_code"] = Status::STOP;
  both["status_msg"] = std::string("m1");
  Context messageOnly;
  messageOnly["status_msg"] = std::string("m2");
  Context codeOnly;
  codeOnly["status_code"] = Status::RUNNING;
  Context codeAndDatabase;
  codeAndDatabase["status_code"] = Status::WAITING;
  // Not applied, because the code in the same task takes precedence: the row expects the database
  // status to stay 0.
  codeAndDatabase["local_database_status"] = http_server::DATABASE_SYNCED_WITH_PERSONS;
  Context promiseWithoutCheck;
  // Without "check" this is no query. The promise stays unanswered, and the database status beside
  // it is applied.
  promiseWithoutCheck["status_promise"] = noAnswer;
  promiseWithoutCheck["local_database_status"] = http_server::DATABASE_SYNC_FAILED;
  Context sending;
  sending["last_sending_status"] = std::pair<unsigned int, std::string>(500, "Server Error");
  // The end's form: the code is set first, then the query answered.
  auto setAnswer = std::make_shared<std::promise<std::pair<int, std::string>>>();
  Context codeWithQuery;
  codeWithQuery["status_code"] = Status::STOP;
  codeWithQuery["check"] = true;
  codeWithQuery["status_promise"] = setAnswer;
  Context final;
  final["status_code"] = Status::FAILED;
  Context refused;
  refused["status_code"] = Status::RUNNING;
  refused["status_msg"] = std::string("too late");
  // Takes a message back by its text, which clears it only if it is still the one shown.
  // Withdrawing "m1" after "m2" has replaced it leaves "m2"; withdrawing "m3" while it is shown
  // leaves an empty message.
  const auto withdrawn = [](const char* text) {
    Context payload;
    payload["status_msg_withdrawn"] = std::string(text);
    return payload;
  };
  Context m3;
  m3["status_msg"] = std::string("m3");
  // The order matters, since each row builds on the state the earlier ones left. The code is 1
  // from the first row until codeOnly makes it 2 and codeAndDatabase 0; database status 2 arrives
  // with promiseWithoutCheck and stays to the end. A row put in between changes what the following
  // ones must expect.
  const Row kRows[] = {
      {both, 1, "m1", 0, "code and message"},
      {messageOnly, 1, "m2", 0, "message alone keeps the code"},
      {withdrawn("m1"), 1, "m2", 0, "a withdrawn message that was replaced: the newer stays"},
      {m3, 1, "m3", 0, "another part's failure"},
      {withdrawn("m3"), 1, "", 0, "its part works again: cleared"},
      {messageOnly, 1, "m2", 0, "shown again"},
      {codeOnly, 2, "m2", 0, "code alone keeps the message"},
      {codeAndDatabase, 0, "m2", 0, "the first matching rule wins"},
      {promiseWithoutCheck, 0, "m2", 2, "no check: no answer, the database status applies"},
      {sending, 0, "m2", 2, "last sending status"},
      {codeWithQuery, 1, "m2", 2, "a query that sets the code"},
      {final, 3, "m2", 2, "code 3"},
      {refused, 3, "m2", 2, "code 3 is final"},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.why);
    rig.publish(row.payload, types::FRONTEND_STATUS_UPDATE_EVENT);
    // The answer also tells that the row's task has been handled, so the document read next
    // already shows it.
    EXPECT_EQ(rig.status(), std::make_pair(row.code, std::string(row.message)));
    EXPECT_EQ(rig.document().at("database").get_as<int>(), row.database);
  }
  // `noAnswer` still holds the promise, so a timeout here means that no value was set, not that
  // the promise was dropped.
  EXPECT_EQ(noAnswer->get_future().wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto set = setAnswer->get_future();
  // Checked before get(), which would block for good if the handler had not answered.
  ASSERT_EQ(set.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // Code 1 is the one that came with the query; the code before it was 0. An answer given before
  // the code was set would have shown 0.
  EXPECT_EQ(set.get(), std::make_pair(1, std::string("m2")));
  EXPECT_EQ(rig.document().at("last_send_status").get_as<int>(), 500);
  EXPECT_EQ(rig.document().at("last_send_status_msg").get<std::string>(), "Server Error");
}

// Start-up ends with the running status unless one was set while it
// lasted: a stop posted to the local API then is kept, and 3 stays final.
TEST(FrontendHandler, StartUpsRunningStatusKeepsAPostedOne) {
  // Each value gets a new rig, because 3 could not be left again. 2 is not in the list: it equals
  // RUNNING, so a kept status and an overwritten one would look the same.
  for (const int posted : {0, 1, 3}) {
    SCOPED_TRACE(posted);
    FrontendRig rig;
    rig.queue->addWorker(rig.handler);
    const auto answer = agent::testing::curlRequest(
        rig.handler->port(), "POST", "/status", R"({"status": )" + std::to_string(posted) + "}");
    ASSERT_EQ(answer.status, 200) << answer.error;
    Context startUpEnded;
    startUpEnded["status_code"] = LantrixHttpServer::RUNNING;
    // Makes the code conditional: without this mark RUNNING would replace a posted 0 or 1.
    startUpEnded["unless_set"] = true;
    rig.publish(startUpEnded, types::FRONTEND_STATUS_UPDATE_EVENT);
    EXPECT_EQ(rig.status().first, posted);
  }
}

// Follows one camera from its first status through dropped frames to its removal, with previews
// queued before the worker starts and uptimes collected alongside.
TEST(FrontendHandler, PreviewsCamerasAndUptime) {
  FrontendRig rig;
  auto server = rig.handler->server();
  // The callbacks run on the handler's threads while the test reads the vectors, so both sides
  // take this lock.
  std::mutex mutex;
  std::vector<unsigned long> frames;
  std::vector<unsigned long> uptimes;
  // Both ignore the empty wake-up of the server's end.
  server->subscribers().insert("s1", "previewImageCallback", [&](boost::any value) {
    if (value.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(boost::any_cast<Queue::Task>(value).at("frame_index").get<unsigned long>());
  });
  server->subscribers().insert("", "sseTimeTracking", [&](boost::any value) {
    if (value.empty()) return;
    std::lock_guard<std::mutex> lock(mutex);
    // any_cast needs the exact type and throws for another integer type, so this also fixes the
    // type in which the uptime is pushed.
    uptimes.push_back(boost::any_cast<unsigned long>(value));
  });
  // The worker is not running yet: the previews wait in its inbox.
  for (unsigned long index : {1UL, 2UL, 3UL}) {
    Queue::Task preview;
    preview.type = types::PREVIEW_UPDATE_EVENT;
    preview["stream_uuid"] = std::string("s1");
    preview["preview"] = cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(index));
    preview["frame_index"] = index;
    // Goes straight to the handler, which the queue does not know yet.
    rig.handler->pushTask(preview);
  }
  // Starts the threads. It has to follow the three pushes: a running worker could deliver frame 1
  // or 2 before frame 3 arrives, and the check for the newest one would fail by chance.
  rig.queue->addWorker(rig.handler);

  Context camera;
  camera["stream_uuid"] = std::string("c1");
  camera["stream_name"] = std::string("door");
  camera["camera_status"] = 1L;
  camera["camera_status_msg"] = std::string("opened");
  camera["camera_type"] = std::string("native");
  camera["__positional_camera_index"] = 0L;
  rig.publish(camera, types::CAMERA_STATUS_UPDATE_EVENT);
  // Fatal on failure, because framesDropped() below takes the first entry of this list.
  ASSERT_TRUE(eventually([&] { return rig.document().contains("stream_sources"); }));
  // Each node tells its own total of the camera's dropped frames; a node
  // made anew starts again from nothing, and what the former one dropped
  // stays counted.
  auto framesDropped = [&] {
    return rig.document().at("stream_sources").at(0).at("ColorSource").at("frames_dropped")
        .get_as<long>();
  };
  EXPECT_EQ(framesDropped(), 0);
  struct Report {
    const char* node;
    long total;
    long shown;
  };
  // Only growth is added for a known node. Cropper 3 gives 3, detector 5 gives 8, cropper 4 adds 1
  // and gives 9. Cropper 1 is below its former 4, so it counts as a new node and adds its whole
  // total: 10.
  for (const Report& report : {Report{"cropper", 3, 3}, Report{"detector", 5, 8},
                               Report{"cropper", 4, 9}, Report{"cropper", 1, 10}}) {
    Context dropped;
    dropped["stream_uuid"] = std::string("c1");
    dropped["node"] = std::string(report.node);
    dropped["frames_dropped"] = report.total;
    rig.publish(dropped, types::FRAMES_DROPPED_EVENT);
    EXPECT_TRUE(eventually([&] { return framesDropped() == report.shown; }))
        << report.node << " " << report.total;
  }
  Context drop;
  drop["stream_uuid"] = std::string("c1");
  rig.publish(drop, types::CAMERA_DROP_EVENT);
  // With the last camera gone the key itself disappears; it does not stay behind as an empty list.
  EXPECT_TRUE(eventually([&] { return !rig.document().contains("stream_sources"); }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(frames, std::vector<unsigned long>{3}) << "only the newest preview";
  }

  // At one push every 250 ms this takes somewhat under a second.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return uptimes.size() >= 3;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t i = 1; i < uptimes.size(); ++i) EXPECT_GE(uptimes[i], uptimes[i - 1]);
  }
  // The callbacks refer to `mutex`, `frames` and `uptimes`, which are declared after the rig and
  // so are destroyed before it. Queue, handler and server are therefore ended here, while those
  // still exist.
  rig.queue->purgeQueueRuntime();
  rig.handler.reset();  // joins both threads
  server.reset();
  EXPECT_TRUE(rig.capture.waitFor("*FrontendHandler* ~FrontendHandler end"));
}

// One handler goes through a series of settings changes, each starting from the port and draw flag
// the former one left.
TEST(FrontendHandler, SettingsBroadcastsPortsAndDrawFlag) {
  FrontendRig rig;
  HeldPort configured;
  const int first = configured.port();
  configured.release();
  // Written after the handler was made, so it started elsewhere and has to move to this port when
  // the first broadcast arrives.
  rig.staticConfiguration(first, "no");
  rig.queue->addWorker(rig.handler);

  testing::internal::CaptureStdout();
  rig.startStore();
  // The results are kept and asserted after the capture has ended, because a failing ASSERT
  // returns at once and would leave stdout captured for the tests that follow.
  const bool moved = eventually([&] { return rig.handler->port() == first; });
  const bool drawingOff = eventually([&] { return rig.drawing(false); });
  const std::string restarted = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(moved);
  ASSERT_TRUE(drawingOff);
  EXPECT_NE(restarted.find("TALO Agent's frontend restarted at\nhttp://localhost:" +
                           std::to_string(first) + "/configuration\n\n"),
            std::string::npos)
      << restarted;

  // A broadcast that is not newer changes nothing.
  {
    Context stale = ReconfigurationHandler::getSettings(rig.queue, 10000);
    // A copy, because the rendered settings are shared and const.
    Context settings = *stale.at("settings").as<Queue::SettingsData>().rendered;
    settings["static_configuration"]["frontend"]["http_server_port"] = first + 1;
    settings["static_configuration"]["preview"]["draw_flag"] = std::string("yes");
    Queue::SettingsData record;
    record.rendered = std::make_shared<const Context>(settings);
    stale["settings"] = record;
    // One second after the clock's epoch, so older than the broadcast already applied. The changed
    // port and flag would show if the handler went by content alone.
    stale["last_update"] = std::chrono::steady_clock::time_point() + std::chrono::seconds(1);
    rig.publish(stale, types::SETTINGS_FETCH_EVENT);
    rig.status();  // the broadcast has been handled
    EXPECT_EQ(rig.handler->port(), first);
    EXPECT_FALSE(rig.handler->server()->drawFlag());
  }

  // A new port: status code and message come along.
  Context waiting;
  waiting["status_code"] = LantrixHttpServer::WAITING;
  waiting["status_msg"] = std::string("keep me");
  rig.publish(waiting, types::FRONTEND_STATUS_UPDATE_EVENT);
  HeldPort next;
  const int second = next.port();
  next.release();
  rig.update([second](Context& s) {
    s["static_configuration"]["frontend"]["http_server_port"] = second;
    s["static_configuration"]["preview"]["draw_flag"] = std::string("yes");
  });
  ASSERT_TRUE(eventually([&] { return rig.handler->port() == second; }));
  EXPECT_TRUE(eventually([&] { return rig.drawing(true); }));
  EXPECT_EQ(rig.status(), std::make_pair(0, std::string("keep me")));
  // The 404 has to come from a running server; a port with nobody listening would give no HTTP
  // status.
  EXPECT_EQ(agent::testing::curlRequest(second, "GET", "/nothing").status, 404) << "it serves";

  // A busy port: a free one is bound and written back, once.
  HeldPort busy;
  const std::size_t linesBefore = rig.portLines();
  rig.update([&busy](Context& s) {
    s["static_configuration"]["frontend"]["http_server_port"] = busy.port();
  });
  ASSERT_TRUE(eventually([&] {
    const int now = rig.handler->port();
    return now != second && now != busy.port();
  }));
  const int bound = rig.handler->port();
  // Polled, because the write-back reaches the store as a change of its own, some time after the
  // new port is bound.
  ASSERT_TRUE(eventually([&] {
    Context answer = ReconfigurationHandler::getSettings(rig.queue, 10000);
    return answer.at("settings").as<Queue::SettingsData>().rendered->at("static_configuration")
               .at("frontend").at("http_server_port").get_as<int>() == bound;
  }));
  EXPECT_NE(readFile(rig.config("static_configuration.json")).find(std::to_string(bound)),
            std::string::npos);
  // One more change, handled after the write-back's broadcast.
  rig.update([](Context& s) { s["static_configuration"]["preview"]["draw_flag"] = std::string("no"); });
  // Once this flag shows, the handler is past the broadcast with the port it wrote back itself.
  // Had it taken that for a new wish, a second port line would be in the log.
  ASSERT_TRUE(eventually([&] { return rig.drawing(false); }));
  EXPECT_EQ(rig.portLines(), linesBefore + 1) << "no second restart";
  EXPECT_EQ(rig.handler->port(), bound);

  // A port beyond 16 bits never reaches the handler: the store refuses it.
  rig.update([](Context& s) {
    s["static_configuration"]["frontend"]["http_server_port"] = 70000;
    s["static_configuration"]["preview"]["draw_flag"] = std::string("opencv");
  });
  // Sends the flag again without the bad port, so drawing turns on even though the change before
  // was refused. When it shows, the refused port has had its chance to do harm.
  rig.update([](Context& s) { s["static_configuration"]["preview"]["draw_flag"] = "opencv"; });
  ASSERT_TRUE(eventually([&] { return rig.drawing(true); }));
  EXPECT_EQ(rig.handler->port(), bound);

  // Without "draw_flag" previews are off, said once; nothing fails.
  rig.update([](Context& s) { s["static_configuration"]["preview"].erase("draw_flag"); });
  ASSERT_TRUE(eventually([&] { return rig.drawing(false); }));
  // An unrelated change while "draw_flag" is still absent: the warning must not be repeated for
  // it.
  rig.update([](Context& s) { s["run_params"]["mode"] = "again"; });
  rig.status();
  EXPECT_EQ(rig.capture.matching("\"draw_flag\" is missing from the settings: previews are off")
                .size(),
            1u);
  EXPECT_EQ(rig.errors->receivedCount(), 0u);
}

TEST(FrontendHandler, AMissingFrontendSectionMovesTheServerOnceEvenWhenTheDefaultPortIsTaken) {
  FrontendRig rig;
  HeldPort configured;
  const int first = configured.port();
  configured.release();
  rig.staticConfiguration(first, "no");
  rig.queue->addWorker(rig.handler);
  rig.startStore();
  ASSERT_TRUE(eventually([&] { return rig.handler->port() == first; }));
  rig.status();  // the broadcast has been handled

  // As after restoring defaults without the section: the default port, here
  // taken by this test. Other tests' agents take it for a while too, so the
  // test waits until it holds it itself rather than count on them keeping it.
  std::unique_ptr<HeldPort> defaultPort;
  // The result is not checked: a port this test cannot get is held by something else, which serves
  // the purpose as well.
  eventually([&] {
    try {
      // The constructor throws while the port is busy; the catch turns that into another try.
      defaultPort = std::make_unique<HeldPort>(FrontendHandler::kDefaultPort);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  });
  const std::size_t linesBefore = rig.portLines();
  rig.update([](Context& s) { s["static_configuration"].erase("frontend"); });
  // Waits for the log line, not for a port, since the free port the handler will find is not known
  // beforehand.
  ASSERT_TRUE(eventually([&] { return rig.portLines() == linesBefore + 1; }));
  rig.status();
  const int bound = rig.handler->port();
  EXPECT_NE(bound, FrontendHandler::kDefaultPort);
  // The port bound now differs from the default the handler wanted. If it compared the two at each
  // change, each of these would move the server again.
  for (const char* mode : {"one", "two", "three"}) {
    rig.update([mode](Context& s) { s["run_params"]["mode"] = mode; });
  }
  rig.status();
  EXPECT_EQ(rig.portLines(), linesBefore + 1) << "moved once, not at every change";
  EXPECT_EQ(rig.handler->port(), bound);
  EXPECT_EQ(agent::testing::curlRequest(bound, "GET", "/nothing").status, 404) << "it serves";
  EXPECT_EQ(rig.capture.matching("\"static_configuration\"/\"frontend\" is missing").size(), 1u);
  EXPECT_EQ(rig.errors->receivedCount(), 0u);
}

// "8081x" must not be read as 8081: the whole value is rejected and the running server stays where
// it is.
TEST(FrontendHandler, AStoredPortThatDoesNotFitKeepsTheServerAndSaysWhy) {
  FrontendRig rig;
  // Edited by hand: a post would have been refused.
  rig.doc("static_configuration.json",
          R"({"frontend": {"http_server_port": "8081x"}, "preview": {"draw_flag": "no"}})");
  rig.queue->addWorker(rig.handler);
  // Read before the store starts, as the port that both the message and the last check expect.
  const int before = rig.handler->port();
  rig.startStore();
  EXPECT_TRUE(rig.capture.waitFor(
      "*FrontendHandlerImpl* static_configuration/frontend/http_server_port: expected a whole "
      "number 0–65535, got \"8081x\"; the frontend stays at port " + std::to_string(before)));
  rig.status();
  EXPECT_EQ(rig.handler->port(), before);
  EXPECT_EQ(rig.errors->receivedCount(), 0u);
  EXPECT_TRUE(rig.capture.matching("retype_as").empty());
}

// The server starts where the workspace's settings say, so that the first
// link printed is the one that stays.
TEST(FrontendHandler, StartsOnThePortOfTheWorkspace) {
  HeldPort configured;
  const int port = configured.port();
  configured.release();
  {
    // Written in `prepare`, so the constructor finds the port and binds it at once.
    FrontendRig rig([port](FrontendRig& r) { r.staticConfiguration(port, "yes"); });
    EXPECT_EQ(rig.handler->port(), port);
    EXPECT_NE(rig.banner.find("http://localhost:" + std::to_string(port) + "/configuration\n"),
              std::string::npos)
        << rig.banner;
    rig.queue->addWorker(rig.handler);
    testing::internal::CaptureStdout();
    rig.startStore();
    // Proves that the first settings have reached the server. Without it an empty output could
    // just mean that nothing had happened yet.
    const bool applied = eventually([&] { return rig.drawing(true); });
    const std::string later = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(applied);
    EXPECT_EQ(later, "") << "the first settings moved nothing";
    EXPECT_EQ(rig.portLines(), 1u);
    EXPECT_EQ(rig.handler->port(), port);
  }

  // A value it cannot use: the default, and a warning that says why.
  FrontendRig bad([](FrontendRig& r) {
    r.doc("static_configuration.json", R"({"frontend": {"http_server_port": "8081x"}})");
  });
  // The log is checked and not the port, because another program may hold 8080, and then a free
  // port is bound.
  EXPECT_TRUE(bad.capture.waitFor(
      "static_configuration/frontend/http_server_port: expected a whole number 0-65535, got "
      "\"8081x\"; the frontend starts on port 8080"));
}

// Uses a server of its own beside the handler's, which is never added to the queue here; the test
// therefore pushes the changed settings to the stream itself.
TEST(FrontendHandler, SettingsStreamMasksSecrets) {
  FrontendRig rig;
  rig.staticConfiguration(0, "yes");
  rig.startStore();
  LantrixHttpServer server(rig.queue, rig.logger, rig.paths, 2, 0);
  server.registerRoute("^/config/sse$", "GET",
                       [](LantrixHttpServer& s, LantrixHttpServer::ResponsePtr r,
                          LantrixHttpServer::RequestPtr) { s.spawnConfigStream(r); });
  server.start();
  // The port is asked for once the server is up, as the client below connects to it.
  server.waitForStarted();

  agent::testing::EventStreamClient client(server.port(), "/config/sse");
  auto next = [&client] { return vud::data::JSONSerializer::deserialize(client.next()); };
  // Arrives on connecting, before any change is made, and has to be masked like the later ones.
  const Context initial = next();
  EXPECT_EQ(initial.at("ConfigFiles").at("platform").at("token").get<std::string>(),
            secret_masking::kMaskedSecret);

  rig.update([](Context& s) { s["platform"]["host"] = std::string("127.0.0.2"); });
  Context answer = ReconfigurationHandler::getSettings(rig.queue, 10000);
  server.updateSseConfig(*answer.at("settings").as<Queue::SettingsData>().rendered);
  server.updateSseConfig(Context());  // empty: nothing is sent
  // The next event is the changed host. One sent for the empty settings would not be noticed here,
  // as nothing further is read.
  const Context changed = next();
  EXPECT_EQ(changed.at("ConfigFiles").at("platform").at("host").get<std::string>(), "127.0.0.2");
  EXPECT_EQ(changed.at("ConfigFiles").at("platform").at("token").get<std::string>(),
            secret_masking::kMaskedSecret);
  // Masking applies to what is streamed: after an update of the same document the stored token is
  // still the real one.
  EXPECT_NE(readFile(rig.config("platform.json")).find("tok-SECRET"), std::string::npos)
      << "the file keeps the secret";
}

}  // namespace frontend_handler_test
