// The settings and view-image routes of the local HTTP server, on loopback
// with a real queue and the real settings store.
#include <gtest/gtest.h>

#include <QByteArray>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "configuration_path.h"
#include "filesystem_utils.h"
#include "http/folder_file.h"
#include "http/lantrix_http_server.h"
#include "http_test_client.h"
#include "logger.h"
#include "node_test_workers.h"
#include "pipeline/preset_activation_manager.h"
#include "queue/queue_base_types.h"
#include "queue/settings_data.h"
#include "queue_test_workers.h"
#include "secret_masking.h"
#include "settings/reconfiguration_handler.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace lantrix_http_routes_test {

namespace fs = std::filesystem;
namespace types = QueueBaseTypes::SystemTypes;
using http_server::LantrixHttpServer;
using Context = vud::data::context::v2::Context;
using agent::testing::curlRequest;

// A file that cannot be opened reads as an empty string, so a missing document shows up as a
// failed comparison rather than as an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The parent folders are made first, so a test can name a file in a folder that does not exist
// yet. The stream is a temporary: it is flushed and closed at the end of the statement, so the
// text is complete on disk when the function returns.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// As the store writes documents: indented with tabs.
std::string documentText(const std::string& json) {
  // Parsing and writing again lets a test spell its JSON with free spacing and still compare bytes
  // with the file. For example, {"mode": "web"} becomes an object whose member stands on a line of
  // its own behind one tab.
  return vud::data::JSONSerializer::serialize(vud::data::JSONSerializer::deserialize(json), 1,
                                              '\t', false);
}

// A workspace with a few documents, the settings store, a recorder of its
// broadcasts and the server with the settings and view-image routes.
class RoutesRig {
 public:
  // The constructor lays out files and nothing else; the store and the server come with start(). A
  // test can therefore add documents or workers in between, and the store finds them when it is
  // made.
  RoutesRig() {
    doc("run_params.json", R"({"mode": "current"})");
    doc("zazad_system.json", R"({"pipelines": [], "relations": {}})");
    // The token is the one secret in the workspace. updateAnswer expects it masked in accepted
    // answers, and the refusal test looks for its text in the answers to refused posts.
    doc("platform.json", R"({"host": "127.0.0.1", "token": "tok-SECRET"})");
    doc("locked.json", R"({"__force_no_web_reconfiguration": true, "x": 1})");
    // The default differs from the current document in its mode, so a test can tell from
    // run_params.json alone which of the two is in place.
    writeFile(workspace.file("config.default/run_params.json"), documentText(R"({"mode": "default"})"));
    fs::create_directories(paths->storageDir);
  }
  // The server goes first because its destructor joins the workers, and those may still be waiting
  // for an answer from the store. The queue is emptied last, when the rig no longer holds anything
  // that uses it.
  ~RoutesRig() {
    server.reset();
    store.reset();
    queue->purgeQueueRuntime();
  }
  void start() {
    SettingsFetchRhythm rhythm;
    // The tests count broadcasts and take them for the result of their own posts. A unit of an
    // hour is far longer than a test runs, which keeps timed fetches out of that count.
    rhythm.unit = std::chrono::hours(1);
    store = std::make_shared<ReconfigurationHandler>(queue, logger, paths, Context(), rhythm);
    queue->addWorker(store);
    // Two workers serve the ordinary lane. Port 0 lets the system choose a free port, so tests
    // running side by side do not collide; requests read the number from server->port().
    server = std::make_unique<LantrixHttpServer>(queue, logger, paths, 2, 0);
    server->addConfigContentCallback();
    server->addRestoreDefaultsCallback();
    server->addViewImageCallback();
    // The settings stream is registered by hand here. In the route table it belongs to
    // addStatusCallback, which would bring the four status routes along with it.
    server->registerRoute("^/config/sse$", "GET",
                          [](LantrixHttpServer& s, LantrixHttpServer::ResponsePtr response,
                             LantrixHttpServer::RequestPtr) { s.spawnConfigStream(response); });
    server->start();
    // The chosen port is known once the server listens, so the rig waits here before a test may
    // ask for it.
    server->waitForStarted();
  }
  std::string config(const std::string& name) const { return workspace.file("config/" + name); }
  void doc(const std::string& name, const std::string& json) {
    // The document is written in the store's own form, so a file that nobody changed compares
    // equal to its first text byte for byte.
    writeFile(config(name), documentText(json));
  }
  agent::testing::CurlAnswer post(const std::string& target, const std::string& body) {
    return curlRequest(server->port(), "POST", target, body);
  }

  // The order of the members matters. The folders stand before the logger and the paths whose
  // initialisers use them, and as members are destroyed in reverse, the folders outlive everything
  // that may still write into them.
  vud::testing::TempDir workspace;
  vud::testing::TempDir logDir;
  queue_testing::LogCapture capture;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  std::shared_ptr<ConfigurationPath> paths = std::make_shared<ConfigurationPath>(workspace.path());
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(logger, 1);
  // The recorder joins the queue while the members are initialised, before start() makes the
  // store, so a broadcast of the store cannot come too early to be counted.
  std::shared_ptr<queue_testing::RecordingWorker> broadcasts =
      node_testing::addRecorder(queue, {types::SETTINGS_FETCH_EVENT});
  std::shared_ptr<ReconfigurationHandler> store;
  std::unique_ptr<LantrixHttpServer> server;
};

// The answer of an accepted update, parsed; fails the test on another form.
Context updateAnswer(const agent::testing::CurlAnswer& answer) {
  EXPECT_EQ(answer.status, 200) << answer.body;
  // A missing header compares as an empty text and fails the expectation with a readable message,
  // where at() would throw out of the helper.
  EXPECT_EQ(answer.headers.count("content-type") ? answer.headers.at("content-type") : "",
            "application/json");
  Context body = vud::data::JSONSerializer::deserialize(answer.body);
  EXPECT_TRUE(body.at("status").get<bool>());
  EXPECT_EQ(body.at("message").get<std::string>(), "files were fetched");
  EXPECT_NE(body.findMember("files_changed"), nullptr);
  // An accepted answer carries the whole settings, whatever was posted. That is why the platform
  // document can be checked here even after a post that touched run_params alone, and why each use
  // of this helper also checks that the token went out masked.
  EXPECT_EQ(body.at("ConfigFiles").at("platform").at("token").get<std::string>(),
            secret_masking::kMaskedSecret);
  return body;
}

// The steps share one rig and build on each other: the expected files of a later post depend on
// what the earlier ones left. run_params goes from current to web to both, while the platform
// document must survive a refused post unchanged before an accepted one adds a member to it.
TEST(LantrixHttpConfigRoutes, PostedMembersReplaceOnlyThemselves) {
  RoutesRig rig;
  rig.start();
  const std::string platformBefore = readFile(rig.config("platform.json"));

  const Context body =
      updateAnswer(rig.post("/config", R"({"ConfigFiles": {"run_params": {"mode": "web"}}, "other": 1})"));
  // The member named other stood beside ConfigFiles in the post. postedSettings takes ConfigFiles
  // and nothing else from the body, so the stray member neither fails the request nor reaches a
  // file.
  EXPECT_EQ(body.at("ConfigFiles").at("run_params").at("mode").get<std::string>(), "web");
  EXPECT_EQ(readFile(rig.config("run_params.json")), documentText(R"({"mode": "web"})"));
  EXPECT_EQ(readFile(rig.config("platform.json")), platformBefore);
  // The broadcast travels through the queue on its own, so the answer may be back before the
  // recorder has seen it. The test waits, and stops here if none arrives, because the next lines
  // read the last one received.
  ASSERT_TRUE(rig.broadcasts->waitForCount(1));
  const Context& broadcast =
      *rig.broadcasts->received().back().at("settings").as<Queue::SettingsData>().rendered;
  EXPECT_EQ(broadcast.at("run_params").at("mode").get<std::string>(), "web");

  // The mask that GET /config shows, posted back, keeps the stored token;
  // beside another host it stands for nothing, and nothing is written.
  const std::string mask = secret_masking::kMaskedSecret;
  const agent::testing::CurlAnswer moved =
      rig.post("/config", R"({"ConfigFiles": {"platform": {"host": "127.0.0.2", "token": ")" +
                              mask + R"("}}})");
  EXPECT_EQ(moved.status, 400) << moved.body;
  // The refusal names the document and the member, platform/token, so a client that posted several
  // documents can tell which value it has to give again.
  EXPECT_NE(moved.body.find("platform/token: "), std::string::npos) << moved.body;
  EXPECT_NE(moved.body.find("give the secret again"), std::string::npos) << moved.body;
  EXPECT_EQ(readFile(rig.config("platform.json")), platformBefore);
  updateAnswer(
      rig.post("/config", R"({"ConfigFiles": {"platform": {"host": "127.0.0.1", "token": ")" +
                              mask + R"(", "timeout": 9}}})"));
  // The mask was posted, yet the file holds the real token: the store put it back because the host
  // is the stored one. The new member timeout arrives in the same write.
  EXPECT_EQ(readFile(rig.config("platform.json")),
            documentText(R"({"host": "127.0.0.1", "timeout": 9, "token": "tok-SECRET"})"));

  // A document closed to the web stays; the other member still changes.
  const std::string lockedBefore = readFile(rig.config("locked.json"));
  updateAnswer(rig.post("/config", R"({"ConfigFiles": {"locked": {"x": 2}, "run_params": {"mode": "both"}}})"));
  // The post was answered with 200 although one of its two documents was left out. A document
  // carrying the flag is skipped, and that alone does not refuse the rest.
  EXPECT_EQ(readFile(rig.config("locked.json")), lockedBefore);
  EXPECT_EQ(readFile(rig.config("run_params.json")), documentText(R"({"mode": "both"})"));

  // Bytes that are not UTF-8 become replacement characters.
  updateAnswer(rig.post("/config", "{\"ConfigFiles\": {\"run_params\": {\"mode\": \"a\xff" "b\"}}}"));
  // The single byte 0xff becomes U+FFFD, which is the three bytes EF BF BD in UTF-8. The literals
  // are cut in front of the letter b because a hexadecimal escape takes in the digits that follow
  // it, and b is such a digit.
  EXPECT_EQ(readFile(rig.config("run_params.json")),
            documentText("{\"mode\": \"a\xef\xbf\xbd" "b\"}"));
}

// The refusals share one rig. Since each of them must leave the folder as it was, the snapshot
// taken before the loop serves for all rows, and a row that did change something would also fail
// the rows after it.
TEST(LantrixHttpConfigRoutes, RefusedPostsChangeNothingAndSayWhy) {
  struct Case {
    const char* body;
    const char* message;  // the answer's "message"
  };
  // In the first row the bare word starts at byte 32: 17 bytes up to the second brace, 12 for the
  // quoted name, a colon and a space come before it. The message gives that position and not the
  // text, which could be a secret. The fourth row pairs a bad port with a valid run_params, and
  // neither may be written. The rows for cameras and nodes expect the path to the member together
  // with the id of its owner, since an index alone is hard to find in a long list.
  const Case kCases[] = {
      {R"({"ConfigFiles": {"run_params": tok-SECRET}})",
       "POST /config: not valid JSON (error at byte 32)"},
      {R"({"ConfigFiles": 5})",
       "POST /config: expected an object {\"ConfigFiles\": {document name: content}}"},
      {R"([1])", "POST /config: expected an object {\"ConfigFiles\": {document name: content}}"},
      {R"({"ConfigFiles": {"static_configuration": {"frontend": {"http_server_port": "8081x"}},
                           "run_params": {"mode": "refused with the other"}}})",
       "static_configuration/frontend/http_server_port: expected a whole number 0–65535, got "
       "\"8081x\""},
      {R"({"ConfigFiles": {"run_params": {"mode": {"$ref": "#/platform/host"}}}})",
       "run_params/mode: expected a value, got a link object ({\"$ref\": …})"},
      {R"({"ConfigFiles": {"zazad_system": {"pipelines": [{"internal_name": "CameraHandler",
           "id": "c", "color_camera": {"id": "cam1", "stream": "other.mp4",
           "frame_crop": {"x": 1.5, "y": 0, "width": 1, "height": 1}}}], "relations": {}}}})",
       "zazad_system/pipelines/0/color_camera/frame_crop/x (camera \"cam1\"): expected a "
       "number 0–1, got 1.5"},
      {R"({"ConfigFiles": {"zazad_system": {"pipelines": [{"internal_name":
           "VideoworkerCallbacksHandler", "id": "vw", "video_worker_config": "a\u0000b"}],
           "relations": {}}}})",
       "zazad_system/pipelines/0/video_worker_config (node \"vw\"): expected a file name "
       "without control characters"},
      // The store writes it, cannot read it back and puts the old one back.
      {R"({"ConfigFiles": {"system": {"pipelines": 5}}})", "Relations formatting error"},
  };
  RoutesRig rig;
  // The document has to exist before the store starts, so that the post with the port "8081x"
  // replaces a valid one and a wrongly accepted change would show in the snapshot.
  rig.doc("static_configuration.json", R"({"frontend": {"http_server_port": 8080}})");
  rig.start();
  // The snapshot maps each path below the config folder to its bytes. Comparing whole maps finds a
  // changed document, and also one that was added, removed or left behind under another name.
  const auto documents = [&rig] {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(rig.workspace.file("config"))) {
      out[entry.path().string()] = readFile(entry.path().string());
    }
    return out;
  };
  const auto before = documents();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    const auto answer = rig.post("/config", c.body);
    EXPECT_EQ(answer.status, 400);
    const Context body = vud::data::JSONSerializer::deserialize(answer.body);
    EXPECT_FALSE(body.at("status").get<bool>());
    // The expected text is searched for as a part of the message, so words around it do not matter
    // to the test.
    EXPECT_NE(body.at("message").get<std::string>().find(c.message), std::string::npos)
        << answer.body;
    // This covers the stored token as well as the bare word of the first row. An answer that went
    // through sendUpdateResponse holds the whole settings, so there the masking is what keeps the
    // text out.
    EXPECT_EQ(answer.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(documents(), before);
  }
  // Nothing was announced, not even for the last row, whose document was on disk for a moment
  // before the old one came back. Listeners must not hear of settings that did not stay.
  EXPECT_EQ(rig.broadcasts->receivedCount(), 0u);
  // The store answers a valid change afterwards.
  updateAnswer(rig.post("/config", R"({"ConfigFiles": {"run_params": {"mode": "after"}}})"));
  EXPECT_EQ(readFile(rig.config("run_params.json")), documentText(R"({"mode": "after"})"));
}

// The order is what counts: the database may be dropped once the default documents are on disk,
// not earlier. The worker added here takes the drop signal and reads run_params.json at that very
// moment, which a check after the answer could not do.
TEST(LantrixHttpConfigRoutes, RestoreDefaultsDropsTheDatabaseOnceTheDefaultsAreInPlace) {
  RoutesRig rig;
  // A promise carries the text from the queue's thread to the test. It can be set once, so it
  // holds what the file said at the first signal.
  std::promise<std::string> modeAtDrop;
  auto database = std::make_shared<queue_testing::InboxWorker>(rig.queue, "database", rig.logger);
  database->handle(types::DATABASE_DROP_SIGNAL, [&](Queue::Task& task) {
    modeAtDrop.set_value(readFile(rig.config("run_params.json")));
    // The signal brings a promise along, and the handler has to fulfil it, since that is how the
    // sender learns that the drop is finished.
    task.at("finish_promise").as<std::shared_ptr<std::promise<void>>>()->set_value();
  });
  // The worker is added before start(), so it is already subscribed when the request makes the
  // store send the signal.
  rig.queue->addWorker(database);
  rig.start();

  const Context body = updateAnswer(rig.post("/restore_defaults", ""));
  // get() waits until the handler has run. Had the signal come before the files were replaced, the
  // text would be the document with the mode current.
  EXPECT_EQ(modeAtDrop.get_future().get(), documentText(R"({"mode": "default"})"));
  EXPECT_EQ(body.at("ConfigFiles").at("run_params").at("mode").get<std::string>(), "default");
  EXPECT_EQ(readFile(rig.config("run_params.json")), documentText(R"({"mode": "default"})"));
}

// Two posts occupy the two ordinary and disk workers at the same time as a stream asks for the
// settings, so the store has three callers at once. The posts change different documents;
// whichever comes second must keep what the first one wrote.
TEST(LantrixHttpConfigRoutes, ConcurrentUpdatesAndASettingsStreamAllComplete) {
  RoutesRig rig;
  rig.start();
  auto first = std::async(std::launch::async, [&rig] {
    return rig.post("/config", R"({"ConfigFiles": {"run_params": {"mode": "one"}}})");
  });
  auto second = std::async(std::launch::async, [&rig] {
    return rig.post("/config", R"({"ConfigFiles": {"platform": {"host": "127.0.0.3"}}})");
  });
  agent::testing::EventStreamClient stream(rig.server->port(), "/config/sse");
  // rfind with position 0 asks whether the text begins with the given words. The first event comes
  // from the stream's own start step, so it arrives even if neither post has been carried out yet.
  EXPECT_EQ(stream.next().rfind("{\"ConfigFiles\"", 0), 0u);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(readFile(rig.config("run_params.json")), documentText(R"({"mode": "one"})"));
  // The post replaced the whole platform document with its one member, so the test looks for the
  // new host and does not compare with the earlier document.
  EXPECT_NE(readFile(rig.config("platform.json")).find("127.0.0.3"), std::string::npos);
}

// A request sent as typed: libcurl would remove the dot segments.
agent::testing::CurlAnswer rawRequest(uint16_t port, const std::string& method,
                                      const std::string& target, const std::string& body) {
  agent::testing::RawConnection connection(port);
  connection.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
  const std::string text = connection.readResponse();
  agent::testing::CurlAnswer answer;
  // In a status line such as "HTTP/1.1 200 OK" the code stands at positions 9 to 11. A shorter
  // text has no code to read and leaves the status at its initial value.
  if (text.size() > 12) answer.status = std::stol(text.substr(9, 3));
  // The body is what follows the first empty line. The headers are not taken over, so a test that
  // needs one has to use curlRequest.
  const auto end = text.find("\r\n\r\n");
  if (end != std::string::npos) answer.body = text.substr(end + 4);
  return answer;
}

// The folder is prepared with links of several kinds: to a folder outside, to targets that do not
// exist, and to places inside. The requests then run in order against the same folder, and at the
// end the disk is checked, because a refused answer alone does not prove that nothing was touched.
TEST(LantrixHttpViewImageRoutes, StoreReadDeleteAndRefusals) {
  RoutesRig rig;
  vud::testing::TempDir outside;
  const std::string secret = outside.file("secret.png");
  writeFile(secret, "outside");
  const fs::path storage(rig.paths->storageDir);
  fs::create_directory_symlink(outside.path(), storage / "out");
  // Links whose targets do not exist yet: a write through them would make
  // the target, outside.
  fs::create_symlink(outside.file("made.png"), storage / "dangling.png");
  fs::create_directory_symlink(outside.file("made"), storage / "gone");
  // Links that stay inside are refused all the same.
  writeFile((storage / "real/kept.png").string(), "kept");
  fs::create_symlink(storage / "real/kept.png", storage / "inner.png");
  fs::create_directory_symlink(storage / "real", storage / "here");
  // This link lies one folder deeper. It shows that the whole way to the file is examined, since
  // real itself is a plain folder and passes.
  fs::create_directory_symlink(outside.path(), storage / "real/deep");
  rig.start();
  // The length is given because the text contains zero bytes: eight bytes of signature, four more
  // and the four letters make 16. Without it the string would end after the first eight.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

  struct Case {
    const char* method;
    std::string target;
    std::string body;
    long status;
    std::string answer;
    const char* why;
  };
  // The rows depend on their order: a.png is stored, overwritten, read, deleted, and then missing.
  // A name that is not accepted gives 400 on POST but 404 on GET and DELETE, where it looks like a
  // file that is not there. A missing sub-folder gives 500, as folders are not created. In the row
  // with the percent signs, 100%25+1%.png is stored as 100%+1%.png: the encoded sign is decoded,
  // the stray one is kept, and the plus is not turned into a space.
  const std::vector<Case> kCases = {
      {"POST", "/view_image/a.png", "first", 200, "", "stores"},
      {"POST", "/view_image/a.png", png, 200, "", "overwrites"},
      {"GET", "/view_image/a.png", "", 200, png, "reads"},
      {"DELETE", "/view_image/a.png", "", 200, "", "deletes"},
      {"DELETE", "/view_image/a.png", "", 404, "File not found", "deleted already"},
      {"GET", "/view_image/a.png", "", 404, "File not found", "gone"},
      {"POST", "/view_image/../a.png", "x", 400, "Invalid filename", "dots on POST"},
      {"GET", "/view_image/x/../../a.png", "", 404, "File not found", "dots on GET"},
      {"DELETE", "/view_image/x/..", "", 404, "File not found", "dots on DELETE"},
      {"POST", "/view_image/sub/a.png", "x", 500, "Cant create file", "no sub-folder"},
      {"POST", "/view_image/out/secret.png", "x", 400, "Invalid filename", "link out on POST"},
      {"GET", "/view_image/out/secret.png", "", 404, "File not found", "link out on GET"},
      {"DELETE", "/view_image/out/secret.png", "", 404, "File not found", "link out on DELETE"},
      {"POST", "/view_image/a%0Ab.png", "x", 400, "Invalid filename", "an encoded line feed"},
      {"POST", "/view_image/Eingang%20S%C3%BCd.png", "süd", 200, "", "UTF-8, percent-encoded"},
      {"GET", "/view_image/Eingang%20S\xC3\xBC""d.png", "", 200, "süd", "UTF-8 as it is"},
      {"POST", "/view_image/100%25+1%.png", "x", 200, "", "'%' encoded and stray; '+' is text"},
      {"GET", "/view_image/real%2Fkept.png", "", 404, "File not found", "an encoded '/', GET"},
      {"POST", "/view_image/real%2fnew.png", "x", 400, "Invalid filename", "an encoded '/', POST"},
      {"DELETE", "/view_image/real%2Fkept.png", "", 404, "File not found", "... DELETE"},
      {"GET", "/view_image/x/%2E%2E/%2e%2e/a.png", "", 404, "File not found", "encoded dots"},
      {"POST", "/view_image/%2E%2E%2Fa.png", "x", 400, "Invalid filename", "encoded dots, '/'"},
      {"DELETE", "/view_image/Eingang%20S%C3%BCd.png", "", 200, "", "deleted by its name"},
      {"POST", "/view_image/dangling.png", "x", 400, "Invalid filename", "a link to no file"},
      {"GET", "/view_image/dangling.png", "", 404, "File not found", "a link to no file, GET"},
      {"DELETE", "/view_image/dangling.png", "", 404, "File not found", "a link, DELETE"},
      {"POST", "/view_image/gone/x.png", "x", 400, "Invalid filename", "a link to no folder"},
      {"POST", "/view_image/real/deep/x.png", "x", 400, "Invalid filename", "a link deeper down"},
      {"GET", "/view_image/real/deep/secret.png", "", 404, "File not found", "deeper, GET"},
      {"GET", "/view_image/inner.png", "", 404, "File not found", "a link inside, GET"},
      {"POST", "/view_image/inner.png", "x", 400, "Invalid filename", "a link inside, POST"},
      {"DELETE", "/view_image/inner.png", "", 404, "File not found", "a link inside, DELETE"},
      {"POST", "/view_image/here/kept.png", "x", 400, "Invalid filename", "a folder link inside"},
      {"GET", "/view_image/real/kept.png", "", 200, "kept", "no link on the way"},
      {"GET", "/view_image/real", "", 404, "File not found", "a folder"},
      {"DELETE", "/view_image/real", "", 404, "File not found", "a folder, DELETE"},
      {"POST", "/view_image/", "x", 400, "Invalid filename", "no name"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto answer = rawRequest(rig.server->port(), c.method, c.target, c.body);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
  }
  EXPECT_EQ(readFile(secret), "outside");
  EXPECT_FALSE(fs::exists(outside.file("a.png")));
  // The list of the outer folder must hold the one file the test put there. A write through
  // dangling.png or gone would have added made.png or the folder made.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(outside.path()), fs::directory_iterator()),
            std::vector<fs::path>{fs::path(secret)})
      << "nothing was made outside";
  EXPECT_TRUE(fs::is_symlink(storage / "dangling.png")) << "a refused DELETE leaves the link";
  EXPECT_TRUE(fs::is_symlink(storage / "inner.png"));
  EXPECT_EQ(readFile((storage / "real/kept.png").string()), "kept");
  // The file is looked up under its decoded name, which shows what the percent-encoded request
  // really created.
  EXPECT_TRUE(fs::exists(rig.paths->storageDir + "/100%+1%.png"));
  // This one was stored and deleted with an encoded name and read with raw UTF-8 bytes in between,
  // so the two spellings lead to the same file.
  EXPECT_FALSE(fs::exists(rig.paths->storageDir + "/Eingang Süd.png"));
  EXPECT_FALSE(fs::exists(rig.paths->storageDir + "/real/new.png"));

  // The image is put on disk directly and fetched with curlRequest, because rawRequest does not
  // report headers.
  writeFile(rig.paths->storageDir + "/b.png", png);
  const auto answer = curlRequest(rig.server->port(), "GET", "/view_image/b.png");
  EXPECT_EQ(answer.headers.at("content-type"), "image/png");
}

// The temporary of an upload is no longer than the longest name, so every
// name the folder takes can be uploaded, and is served as it was stored.
TEST(LantrixHttpViewImageRoutes, NamesUpToTheLongestTheFolderTakes) {
  RoutesRig rig;
  rig.start();
  // Percent-encoding keeps the request line in ASCII, so the three-byte characters reach the
  // server as text that it must decode.
  const auto encoded = [](const std::string& name) {
    return QByteArray::fromStdString(name).toPercentEncoding().toStdString();
  };
  std::string japanese;
  for (int i = 0; i < 81; ++i) japanese += "\xE9\xA1\x94";  // 3 bytes each
  struct Case {
    std::string name;
    long status;
    const char* why;
  };
  // The limit counts bytes, not characters: 251 letters and the four of ".png" make 255, the
  // longest name accepted, and one more letter is refused. The hidden name has 1 + 250 + 4 = 255
  // as well.
  const std::vector<Case> kCases = {
      {std::string(236, 'm') + ".png", 200, "240 bytes"},
      {std::string(251, 'l') + ".png", 200, "255 bytes, the longest"},
      {"." + std::string(250, 'h') + ".png", 200, "255 bytes, hidden"},
      {japanese + ".png", 200, "81 three-byte characters and \".png\", 247 bytes"},
      {std::string(252, 'x') + ".png", 500, "256 bytes, longer than any"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // The body differs from row to row, so a file served under the wrong name would be noticed.
    // For the Japanese name the first 8 bytes end inside the third character, which does no harm,
    // as the body is stored as plain bytes.
    const std::string body = "content of " + c.name.substr(0, 8);
    const auto stored =
        rawRequest(rig.server->port(), "POST", "/view_image/" + encoded(c.name), body);
    EXPECT_EQ(stored.status, c.status);
    const auto served = rawRequest(rig.server->port(), "GET", "/view_image/" + encoded(c.name), "");
    if (c.status == 200) {
      EXPECT_EQ(stored.body, "");
      EXPECT_EQ(served.status, 200);
      EXPECT_EQ(served.body, body);
    } else {
      // This answer is the system's own text for the error behind the prefix of the upload
      // handler, not the fixed answer used for a missing folder.
      EXPECT_EQ(stored.body, "Cant write file: File name too long");
      EXPECT_EQ(served.status, 404);
    }
  }
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(rig.paths->storageDir)) {
    // Uploaded names are not mistaken for temporaries: the hidden one starts with a dot and the
    // letter h, not with the whole prefix.
    if (entry.path().filename().string().rfind(".partial-", 0) == 0) {
      left.push_back(entry.path().filename().string());
    }
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << "no temporary is left behind";

  // The longest temporary fits beside any name and is told as a leftover.
  const std::string longest = folder_file::temporaryName(~0u, ~0u);
  EXPECT_EQ(longest, ".partial-ffffffff-ffffffff");
  EXPECT_TRUE(utils::filesystem::isUnfinishedReplacement(longest));
}

// A server with the queue-backed routes and a short wait; no settings store.
class QueueRoutesRig {
 public:
  // No worker is added here, so a test decides which requests find somebody to answer them. The
  // routes for settings are registered too, although no store exists, because the start-up test
  // asks them.
  QueueRoutesRig() {
    server = std::make_unique<LantrixHttpServer>(queue, logger, paths, 2, 0);
    // The short wait, in milliseconds, bounds how long a handler waits for its promise. The raw
    // frame test lets it run out and looks for this number in the answer.
    server->setRequestWait(300);
    server->addRawFrameImageCallback();
    server->addRawBodiesCallback();
    server->addMultistreamBodiesCallback();
    server->addPresetActivationCallback();
    server->addConfigContentCallback();
    server->addRestoreDefaultsCallback();
    server->addGetDefaultConfigsCallback();
    server->addModulesInfoCallback();
    server->start();
    server->waitForStarted();
  }
  ~QueueRoutesRig() {
    // The server goes before the queue is emptied, since its workers may still be waiting on a
    // task there.
    server.reset();
    queue->purgeQueueRuntime();
  }
  agent::testing::CurlAnswer get(const std::string& target) {
    return curlRequest(server->port(), "GET", target);
  }

  vud::testing::TempDir workspace;
  vud::testing::TempDir logDir;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  std::shared_ptr<ConfigurationPath> paths = std::make_shared<ConfigurationPath>(workspace.path());
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(logger, 1);
  std::unique_ptr<LantrixHttpServer> server;
};

// One worker plays a camera and reacts by stream id: a frame, an empty frame, an error, or
// silence. The requests run one after another, so the recorded ids at the end also show which
// requests reached the worker, and in what form.
TEST(LantrixHttpQueueRoutes, RawFrameAnswersTimesOutAndGoesOn) {
  QueueRoutesRig rig;
  using FramePromise = std::shared_ptr<std::promise<cv::Mat>>;
  // The handler runs on the queue's thread and the test reads the list on its own, so both take
  // this mutex.
  std::mutex mutex;
  std::vector<std::string> streams;
  // The promises of unanswered requests are kept here on purpose. If the last reference went away,
  // the promise would break at once, and the route would answer 404 for an unknown stream instead
  // of running into its time limit.
  std::vector<FramePromise> unanswered;
  auto camera = std::make_shared<queue_testing::InboxWorker>(rig.queue, "camera", rig.logger);
  camera->handle(types::RAW_FRAME_REQUEST, [&](Queue::Task& task) {
    const std::string stream = task.at("stream_id").get<std::string>();
    FramePromise promise = task.at("frame_promise").as<FramePromise>();
    std::lock_guard<std::mutex> lock(mutex);
    streams.push_back(stream);
    if (stream == "frame") {
      promise->set_value(cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 200, 30)));
    } else if (stream == "empty") {
      promise->set_value(cv::Mat());
    } else if (stream == "fails") {
      promise->set_exception(std::make_exception_ptr(std::runtime_error("no such camera")));
    } else {
      unanswered.push_back(promise);  // never answers
    }
  });
  // No camera has the id: nobody takes the request.
  auto answer = rig.get("/raw_frame?stream_id=Eingang%20S%C3%BCd");
  // Without a worker the task is dropped with its promise. The handler takes the broken promise to
  // mean that no camera has the id, and names the id in its decoded form.
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "Unresolved stream source uuids: 'Eingang Süd'");

  rig.queue->addWorker(camera);
  answer = rig.get("/raw_frame?stream_id=frame");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.headers.at("content-type"), "application/json");
  const std::string text =
      vud::data::JSONSerializer::deserialize(answer.body).at("image").get<std::string>();
  // The image travels as base64 text of a JPEG. JPEG loses detail, so the test compares the size
  // of the decoded picture and not its pixels.
  const QByteArray jpeg = QByteArray::fromBase64(QByteArray::fromStdString(text));
  const cv::Mat decoded = cv::imdecode(
      std::vector<unsigned char>(jpeg.begin(), jpeg.end()), cv::IMREAD_COLOR);
  // cv::Mat takes the rows first, so Mat(48, 64) is 64 wide and 48 high.
  EXPECT_EQ(decoded.cols, 64);
  EXPECT_EQ(decoded.rows, 48);

  answer = rig.get("/raw_frame?stream_id=empty");
  // An empty frame is an answer, not a failure: the status is 200 and the image an empty text.
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"image":""})");

  answer = rig.get("/raw_frame?stream_id=fails");
  // An exception set on the promise comes out in the handler, and its own words become the body.
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "no such camera");

  answer = rig.get("/raw_frame?stream_id=%66rame");
  EXPECT_EQ(answer.status, 200) << "the id is decoded";


  answer = rig.get("/raw_frame?stream_id=silent");
  // The worker took this request and stays silent, so the wait of 300 milliseconds runs out. That
  // is told apart from an unknown stream, which gives 404.
  EXPECT_EQ(answer.status, 400);
  EXPECT_NE(answer.body.find("300"), std::string::npos) << answer.body;
  // After a time-out the worker thread must be free again, and the camera still answers.
  answer = rig.get("/raw_frame?stream_id=frame");
  EXPECT_EQ(answer.status, 200);
  std::lock_guard<std::mutex> lock(mutex);
  // The first request is absent, as no worker was there yet. The fourth entry reads frame although
  // the request spelled it %66rame, where %66 is the letter f.
  EXPECT_EQ(streams,
            (std::vector<std::string>{"frame", "empty", "fails", "frame", "silent", "frame"}));
}

// The recorder listens to a neighbouring event type. It must stay empty, which proves that the two
// routes send types of their own rather than one that other workers take for tracking data.
TEST(LantrixHttpQueueRoutes, BodyRequestsReachNoUnrelatedWorker) {
  QueueRoutesRig rig;
  auto shared = node_testing::addRecorder(rig.queue, {types::RAW_TRACKING_EVENT});
  for (const char* target : {"/raw_bodies", "/multistream_bodies"}) {
    SCOPED_TRACE(target);
    const auto answer = rig.get(target);
    EXPECT_EQ(answer.status, 400);
    // The expected text is taken from the library itself, so the test does not depend on how the
    // standard library words a broken promise.
    EXPECT_EQ(answer.body, std::future_error(std::future_errc::broken_promise).what());
  }
  EXPECT_EQ(shared->receivedCount(), 0u);

  auto bodies = std::make_shared<queue_testing::InboxWorker>(rig.queue, "bodies", rig.logger);
  bodies->handle(types::RAW_BODY_DETECTIONS_REQUEST_EVENT, [](Queue::Task& task) {
    // The promise has to be taken out with exactly the type the route put in, a shared pointer to
    // a promise of a Context by value. The preset route uses a different one.
    task.at("state_promise").as<std::shared_ptr<std::promise<Context>>>()->set_value(
        Context{{"bodies", 2}});
  });
  rig.queue->addWorker(bodies);
  const auto answer = rig.get("/raw_bodies");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"bodies":2})");
}

TEST(LantrixHttpQueueRoutes, PresetActivationListsTheGroups) {
  QueueRoutesRig rig;
  auto answer = rig.get("/preset_activation");
  EXPECT_EQ(answer.status, 400) << "nobody answers: the broken promise is the answer";

  rig.queue->addWorker(std::make_shared<PresetActivationManager>(rig.queue, rig.logger, rig.paths));
  // A gate joins its group as gates do: a state request naming the group.
  auto joined = std::make_shared<std::promise<std::shared_ptr<Context>>>();
  // The future is taken before the promise goes into the task, because the task is moved away with
  // it.
  auto joinedAnswer = joined->get_future();
  Queue::Task join;
  join.type = types::PRESET_ACTIVATION_STATE_REQUEST_EVENT;
  join["node_identificator"] = std::string("gate-1");
  join["current_group_id"] = std::string();
  join["new_group_id"] = std::string("sample");
  join["state_promise"] = joined;
  rig.queue->addTask(std::move(join), Queue::SYNCHRONOUS);
  // The group must exist before the route asks for the list. If the manager did not answer in
  // time, the test stops here instead of reporting a missing group.
  ASSERT_EQ(joinedAnswer.wait_for(queue_testing::kPatience), std::future_status::ready);

  answer = rig.get("/preset_activation");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.headers.at("content-type"), "application/json");
  const Context groups = vud::data::JSONSerializer::deserialize(answer.body);
  EXPECT_NE(groups.findMember("sample"), nullptr) << answer.body;
}

// While the agent starts, a route whose worker has not been added yet says
// so instead of sending its request to nobody ("Broken promise"); a route
// whose worker is there answers; after the start-up a route without its
// worker answers as it always did.
TEST(LantrixHttpQueueRoutes, WhileTheAgentStartsARouteWithoutItsWorkerAnswersStarting) {
  QueueRoutesRig rig;
  // From here until endStartUp a route may answer with starting, and whether it does depends on
  // the workers present.
  rig.queue->beginStartUp();
  struct Case {
    const char* method;
    const char* target;
    const char* body;
  };
  // The two posts answer with a JSON document, the form in which settings posts are refused
  // elsewhere, and the reading routes with the plain word.
  const Case kCases[] = {
      {"GET", "/preset_activation", "starting"},
      {"GET", "/raw_frame?stream_id=cam1", "starting"},
      {"GET", "/raw_bodies", "starting"},
      {"GET", "/multistream_bodies", "starting"},
      {"GET", "/config", "starting"},
      {"GET", "/config/default", "starting"},
      {"GET", "/modules_info", "starting"},
      {"POST", "/config", R"({"message":"starting","status":false})"},
      {"POST", "/restore_defaults", R"({"message":"starting","status":false})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    const auto answer = curlRequest(rig.server->port(), c.method, c.target,
                                    std::string(c.method) == "POST" ? "{}" : "");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.headers.count("retry-after") ? answer.headers.at("retry-after") : "", "1");
  }

  // Once a worker is subscribed to the type the route sends, answeredStarting steps aside and the
  // request goes through, although the start-up is still on.
  auto presets = std::make_shared<queue_testing::InboxWorker>(rig.queue, "presets", rig.logger);
  presets->handle(types::PRESET_ACTIVATION_STATE_REQUEST_EVENT, [](Queue::Task& task) {
    task.at("state_promise")
        .as<std::shared_ptr<std::promise<std::shared_ptr<Context>>>>()
        ->set_value(std::make_shared<Context>(Context{{"sample", true}}));
  });
  rig.queue->addWorker(presets);
  auto answer = rig.get("/preset_activation");
  EXPECT_EQ(answer.status, 200) << "its worker serves: " << answer.body;
  EXPECT_EQ(answer.body, R"({"sample":true})");
  EXPECT_EQ(rig.get("/modules_info").status, 503) << "the kinds may still be coming";

  rig.queue->endStartUp();
  // With the start-up over, a route without a worker sends its request to nobody again and reports
  // the broken promise with 400 instead of 503.
  answer = rig.get("/raw_bodies");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, std::future_error(std::future_errc::broken_promise).what());
  EXPECT_EQ(rig.get("/modules_info").status, 200);
}

}  // namespace lantrix_http_routes_test
