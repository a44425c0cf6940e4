/*
 * Runs a real settings store on a real queue over a throwaway workspace and checks it from
 * outside: by the answers, the broadcasts, the log lines and the bytes of the documents. A test
 * prepares documents through the rig first and then calls start(), because the store reads and
 * compiles them while it is being constructed. After that it talks to the store through settings()
 * and update(), which block the test thread while the store's own thread does the work. Log lines,
 * broadcasts and error events arrive from other threads, so a test that expects one waits for it,
 * and a test that expects none compares counts and document snapshots.
 */
#include "settings/reconfiguration_handler.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "configuration_path.h"
#include "logger.h"
#include "node_test_workers.h"
#include "queue/settings_data.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"

namespace reconfiguration_handler_test {

namespace fs = boost::filesystem;
namespace types = QueueBaseTypes::SystemTypes;
namespace logging = boost::log::trivial;
using Context = vud::data::context::v2::Context;
using Clock = std::chrono::steady_clock;
using vud::testing::show;
using vud::testing::tree;

// A pipeline of a camera and a detector; the entry without internal name
// makes the compiler warn.
const char* const kPipeline = R"({"pipelines": [
    {"internal_name": "Reader", "id": "cam", "color_camera": {"id": "U"},
     "gates": [{"id": "frames", "kind": "out", "internal_link": "frame_update"}]},
    {"internal_name": "Det", "id": "det",
     "gates": [{"id": "din", "kind": "in", "internal_link": "frame_in"}]},
    {"id": "loose"}],
  "relations": {"din": ["frames"]}})";

// Documents are written as the store writes them, so that byte-for-byte
// comparisons mean something.
std::string documentText(const std::string& json) {
  // Parsing and serialising again takes the layout of the test literal out of the comparison. A
  // literal spread over two source lines becomes the same tab-indented text the store writes, so a
  // document that was not touched and one that was rewritten with equal content compare equal.
  return vud::data::JSONSerializer::serialize(tree(json), 1, '\t', false);
}

// A file that is missing or cannot be opened gives "" and no exception, so a test that expects
// text fails at its comparison and not here.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The folders come first because an output stream does not create them. The stream is a temporary:
// it is flushed and closed at the end of the statement, so a store started on the next line reads
// the whole text. Existing content is replaced.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A fresh workspace, a real queue and log, recorders of broadcasts and
// errors, and the store once started. The queue is purged first at the end,
// so the store is gone before the folders.
class StoreRig {
 public:
  // Writes the documents but builds no store, so a test can still change, add or remove them
  // before start(). The members below are already built when this body runs.
  StoreRig() {
    doc("run_params.json", R"({"mode": "current"})");
    doc("VUD/vud_connection_params.json", R"({"host": "127.0.0.1"})");
    // Has no ".json" suffix and so must not become a member. It is written raw, since the store
    // has no reason to rewrite it.
    writeFile(config("notes.txt"), R"({"a": 1})");
    // Both secrets contain the word SECRET, so one search of the log for that word finds a leak of
    // either. There is no default for this document, which lets the restore test check that such
    // documents stay as they are.
    doc("platform.json", R"({"host": "127.0.0.1", "token": "tok-SECRET-1",
                            "proxy": "agent:pw-SECRET-2@127.0.0.1:3128"})");
    // `main` is a link to the first list entry. A change of that entry has to show under `main` in
    // the rendered settings, while the document keeps the "$ref".
    doc("cameras.json", R"({"list": [{"id": "c1", "url": "rtsp://127.0.0.1/a"}],
                           "main": {"$ref": "#/cameras/list/0"}})");
    doc("zazad_system.json", kPipeline);
    // Two documents have defaults, and both differ from the current ones in one value. A restore
    // therefore reports 2 changed files.
    writeFile(workspace.file("config.default/run_params.json"),
              documentText(R"({"mode": "default"})"));
    writeFile(workspace.file("config.default/VUD/vud_connection_params.json"),
              documentText(R"({"host": "127.0.0.2"})"));
    writeFile(workspace.file("modules_settings/Det.json"), R"({"threshold": 0.5})");
  }
  // The queue holds the store too, so dropping the rig's pointer is not enough: the purge makes
  // the queue let go. Tests that end the store themselves have purged already, so the purge runs
  // twice for them and has to bear that.
  ~StoreRig() {
    store.reset();
    queue->purgeQueueRuntime();
  }

  std::string config(const std::string& name) const { return workspace.file("config/" + name); }
  void doc(const std::string& name, const std::string& json) {
    writeFile(config(name), documentText(json));
  }

  // Builds the store (throws what construction throws) and adds it.
  void start(const Context& overrides = Context(), SettingsFetchRhythm rhythm = quietRhythm()) {
    // `store` is set after construction has succeeded. When the constructor throws, the pointer
    // stays empty and the rig's destructor has just the queue to purge. Requests are served from
    // addWorker() on; posted earlier they would find no taker.
    auto built = std::make_shared<ReconfigurationHandler>(queue, logger, paths, overrides,
                                                          std::move(rhythm));
    store = built;
    queue->addWorker(built);
  }
  // A unit long enough that no repeated broadcast comes during a test.
  static SettingsFetchRhythm quietRhythm() {
    // The period starts at 1, so with this unit the first repeated broadcast is due after an hour.
    // The broadcasts counted in a test are then those caused by its own updates. `beforeWait`
    // stays unset.
    SettingsFetchRhythm rhythm;
    rhythm.unit = std::chrono::hours(1);
    return rhythm;
  }

  // Returns the tree by value because the answer that holds the rendered settings ends with this
  // call. The result also serves as a snapshot to compare with after a later update.
  Context settings() {
    Context answer = ReconfigurationHandler::getSettings(queue, 10000);
    return *answer.at("settings").as<Queue::SettingsData>().rendered;
  }
  // An update with the default options whose callback keeps the answer.
  Context update(ReconfigurationHandler::SettingsFunction updater,
                 UpdateSettingsTaskOptions options = UpdateSettingsTaskOptions()) {
    // The callback writes to this local by reference, which works because updateSettings() runs it
    // before it returns. An exception from the updater or the compile comes out of this call, and
    // the answer is lost with it. The acceptance promise is not fulfilled here, so these updates
    // also rely on acceptance being given for the caller.
    Context answer;
    ReconfigurationHandler::updateSettings(
        queue, std::move(updater), [&answer](Context& a) { answer = a; }, options);
    return answer;
  }
  // Every document below config/ by its path.
  std::map<std::string, std::string> documents() const {
    // Takes in all regular files, notes.txt and system.json included, so comparing two of these
    // maps shows a changed, an added and a removed file alike. A folder that bears a document's
    // name is left out, and links to folders are not entered.
    std::map<std::string, std::string> out;
    for (fs::recursive_directory_iterator it(workspace.file("config")), end; it != end; ++it) {
      if (fs::is_regular_file(it->path())) out[it->path().string()] = readFile(it->path().string());
    }
    return out;
  }
  std::vector<std::string> errorTexts() const {
    // Gives what has arrived so far and does not wait. A test that expects an error event calls
    // waitForCount() on the recorder first, or it may look too early.
    std::vector<std::string> texts;
    for (const Queue::Task& task : errors->received()) {
      texts.push_back(task.at("error").at("msg").as<std::string>());
    }
    return texts;
  }
  bool logged(const std::string& message, int severity) const {
    // Text and severity must both match in full: the right message at another level counts as not
    // logged. loggedPart() is the looser form, for a part of the text at whatever level.
    for (const auto& line : capture.lines()) {
      if (line.message == message && line.severity == severity) return true;
    }
    return false;
  }
  bool loggedPart(const std::string& part) const { return !capture.matching(part).empty(); }

  // The order of these members matters. They are built from top to bottom and destroyed from
  // bottom to top: the logger writes below logDir, the queue uses the logger, and the recorders
  // are added to the queue. Moving the folders further down would remove them while something
  // still uses them.
  vud::testing::TempDir workspace;
  vud::testing::TempDir logDir;
  queue_testing::LogCapture capture;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(logDir);
  std::shared_ptr<ConfigurationPath> paths = std::make_shared<ConfigurationPath>(workspace.path());
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(logger, 1);
  // Both recorders join the queue while the rig is built, before a store exists, so they also see
  // the first broadcast or error event.
  std::shared_ptr<queue_testing::RecordingWorker> broadcasts =
      node_testing::addRecorder(queue, {types::SETTINGS_FETCH_EVENT});
  std::shared_ptr<queue_testing::RecordingWorker> errors =
      node_testing::addRecorder(queue, {types::ERROR_EVENT});
  // Empty until start() has succeeded.
  std::shared_ptr<ReconfigurationHandler> store;
};

// Follows a path of names split at "/". For "run_params/mode" the first round takes characters 0
// to 9, the second starts at 11, finds no further "/" and takes the rest up to 15, and begin = 16
// ends the loop. Pieces are looked up as names, so list entries are indexed by the caller, as in
// [1L]. The result points into `settings`: given a temporary, it may be used within the same
// expression but not kept.
const Context& member(const Context& settings, const std::string& path) {
  const Context* at = &settings;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    const std::size_t end = std::min(path.find('/', begin), path.size());
    at = &at->at(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return *at;
}

// --- Loading ----------------------------------------------------------------------

TEST(ReconfigurationHandlerLoading, ReadsEveryDocumentChecksAndCompiles) {
  StoreRig rig;
  // A link back up the tree must not make the scan go round for ever.
  fs::create_directory_symlink("..", rig.config("VUD/loop"));
  // Lies in a subfolder, so if it were taken for a document its member name would begin with
  // "VUD_". That is the name whose absence is checked below.
  writeFile(rig.config("VUD/ca.pem"), "-----BEGIN CERTIFICATE-----\n");
  rig.doc("legacy_benchmark.json", R"({"from": "document"})");
  // What a write cut short by a hard stop leaves beside the whole document.
  writeFile(rig.config(".run_params.json.partial-1f2e-77-0"), R"({"mo)");
  // One override has a document of the same name and the other has none. The first shows that the
  // document wins, the second that an override without a document stays in the settings.
  rig.start(tree(R"({"legacy_benchmark": {"from": "override"}, "kept_override": 7})"));
  const Context settings = rig.settings();
  // A member name is cut before the first ".json", so the partial file would have turned up as
  // ".run_params". Start-up also deletes the file, as the next check shows.
  EXPECT_FALSE(settings.contains(".run_params"));
  EXPECT_FALSE(fs::exists(rig.config(".run_params.json.partial-1f2e-77-0")));

  EXPECT_EQ(member(settings, "run_params/mode").as<std::string>(), "current");
  EXPECT_EQ(member(settings, "VUD_vud_connection_params/host").as<std::string>(), "127.0.0.1");
  // Only ".json" files are documents; the others are named once at DEBUG.
  EXPECT_FALSE(settings.contains("notes.txt"));
  EXPECT_FALSE(settings.contains("VUD_ca.pem"));
  // The count of exactly one matters: the link VUD/loop leads back to the configuration folder,
  // and a scan that entered it again would name notes.txt a second time.
  EXPECT_EQ(rig.capture
                .matching("*ReconfigurationHandlerImpl* not a settings document (no \".json\" "
                          "suffix), left alone: config/notes.txt")
                .size(),
            1u);
  EXPECT_TRUE(rig.logged("*ReconfigurationHandlerImpl* not a settings document (no \".json\" "
                         "suffix), left alone: config/VUD/ca.pem",
                         logging::debug));
  EXPECT_EQ(member(settings, "legacy_benchmark/from").as<std::string>(), "document");
  EXPECT_EQ(member(settings, "kept_override").get<long>(), 7);
  // This is the name run_params.json would get if the scan reached it through the link.
  EXPECT_FALSE(settings.contains("VUD_loop_run_params"));

  const Context& paths = member(settings, "static_configuration/paths");
  // An exact count, so adding or removing a path in the static configuration needs a change here.
  EXPECT_EQ(paths.size(), 9u);
  EXPECT_EQ(paths.at("lantrix_home_dir").as<std::string>(), rig.paths->homeDir);
  EXPECT_EQ(paths.at("defaults_config_dir").as<std::string>(), rig.paths->defaultConfigDir);

  // The compiled list, with the streams the check gave it.
  const Context& nodes = member(settings, "system/pipelines");
  // kPipeline has three entries, but the one without an internal name is a plain data block and
  // not a node. That leaves cam at index 0 and det at index 1.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1L].at("id").as<std::string>(), "det");
  // The det entry names no stream itself. Its gate "din" is fed by "frames", a gate of the camera,
  // and "U" is the id in that camera's `color_camera`.
  EXPECT_EQ(nodes[1L].at("stream_uuid").as<std::string>(), "U");
  EXPECT_TRUE(rig.logged("*ZAZAD*: Processing root source...", logging::info));
  EXPECT_TRUE(
      rig.logged("*ZAZAD*: No internal name specified in module at index 2. "
                 "Interpreting it as a standalone data block.",
                 logging::warning));
  EXPECT_TRUE(
      rig.logged("*ReconfigurationHandlerImpl* Finished preloading settings", logging::debug));
  EXPECT_TRUE(
      rig.logged("*ReconfigurationHandlerImpl* Finished ZAZAD compilation", logging::trace));
  EXPECT_TRUE(rig.logged("*ReconfigurationHandler* ReconfigurationHandler", logging::trace));

  // A fresh workspace had no system document: the compiled list is kept
  // there, so the next start has it.
  const Context onDisk =
      vud::data::JSONSerializer::deserialize(readFile(rig.config("system.json")));
  EXPECT_EQ(show(onDisk), show(member(settings, "system")));
}

TEST(ReconfigurationHandlerLoading, CompilerErrorsAreLoggedAtErrorSeverity) {
  StoreRig rig;
  // Names a preset P for which the rig has no P.json. start() must still return: here the
  // compiler's complaint goes to the log and does not stop the store.
  rig.doc("zazad_system.json", R"({"pipelines": [{"internal_name": "P", "is_preset": true,
                                  "id": "p", "gates": []}], "relations": {}})");
  rig.start();
  EXPECT_FALSE(rig.capture.matching("*ZAZAD*: ").empty());
  bool sawError = false;
  // The compiler logs at several levels, so one line at error severity among them is enough.
  for (const auto& line : rig.capture.matching("*ZAZAD*: ")) {
    sawError = sawError || line.severity == logging::error;
  }
  EXPECT_TRUE(sawError);
}

TEST(ReconfigurationHandlerLoading, WorkspacesWithoutPipelineOrConfigurationStillStart) {
  {
    SCOPED_TRACE("no pipeline document: no compile, no system document, still the line");
    StoreRig rig;
    // Without this document nothing is compiled, so no system.json may appear either. The line
    // that reports the end of the compilation is still logged, and so it does not prove that a
    // compile took place.
    fs::remove(rig.config("zazad_system.json"));
    rig.start();
    EXPECT_FALSE(rig.settings().contains("system"));
    EXPECT_FALSE(fs::exists(rig.config("system.json")));
    EXPECT_TRUE(
        rig.logged("*ReconfigurationHandlerImpl* Finished ZAZAD compilation", logging::trace));
    EXPECT_TRUE(rig.capture.matching("*ZAZAD*").empty());
  }
  {
    SCOPED_TRACE("no configuration folder: the FATAL line, the overrides and the paths");
    StoreRig rig;
    fs::remove_all(rig.workspace.file("config"));
    // With no documents to read, what the settings contain comes from the overrides and from what
    // the store adds itself, the static configuration.
    rig.start(tree(R"({"kept_override": 7})"));
    EXPECT_TRUE(
        rig.logged("*ReconfigurationHandlerImpl* couldn't find configs dir", logging::fatal));
    const Context settings = rig.settings();
    EXPECT_EQ(member(settings, "kept_override").get<long>(), 7);
    EXPECT_TRUE(settings.contains("static_configuration"));
  }
}

TEST(ReconfigurationHandlerLoading, ADocumentThatIsNotJsonStopsConstructionNamingFileAndByte) {
  StoreRig rig;
  // Counted from zero, the stray x is at position 23. The whole message is compared, which also
  // shows that it gives the place of the error but quotes nothing of the document, whose text
  // holds a token.
  writeFile(rig.config("broken.json"), R"({"token": "tok-SECRET" x})");
  const std::string text = vud::testing::runtimeErrorOf([&] { rig.start(); });
  EXPECT_EQ(text, "Settings document '" + rig.config("broken.json") +
                      "': not valid JSON (error at byte 23)");
}

TEST(ReconfigurationHandlerLoading, StoredMembersThatDoNotFitAreNamedAtStartUp) {
  StoreRig rig;
  // Two kinds of misfit: a string where a boolean belongs, and a port that begins like a number
  // but is not one as a whole. Neither keeps the store from starting; they lead to warnings that
  // name the path of the member.
  rig.doc("odd.json", R"({"__force_constant": "yes"})");
  rig.doc("static_configuration.json", R"({"frontend": {"http_server_port": "8081x"}})");
  rig.start();
  EXPECT_TRUE(rig.logged("*ReconfigurationHandlerImpl* a stored settings document does not fit "
                         "what the agent reads: odd/__force_constant: expected true or false, "
                         "got \"yes\"",
                         logging::warning));
  EXPECT_TRUE(rig.loggedPart("static_configuration/frontend/http_server_port: expected a whole "
                             "number 0–65535, got \"8081x\""));
  // Such a flag counts as unset: other documents still change.
  const Context answer = rig.update([](Context& s) { s["run_params"]["mode"] = "changed"; });
  EXPECT_EQ(answer.at("files_changed").as<unsigned long>(), 1u);
  EXPECT_EQ(rig.errorTexts().size(), 0u);
}

// --- Requests ---------------------------------------------------------------------

TEST(ReconfigurationHandlerRequests, AnswersSettingsAndDefaultsToManyAskersAtOnce) {
  StoreRig rig;
  rig.start();
  std::vector<std::future<Context>> answers;
  for (int i = 0; i < 6; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. The explicit
    // async policy gives each request its own thread; a deferred call would not run until get(),
    // one after the other, and nothing would be asked at once.
    answers.push_back(std::async(std::launch::async, [&rig, i] {
      return i % 2 == 0 ? ReconfigurationHandler::getSettings(rig.queue, 10000)
                        : ReconfigurationHandler::getDefaultSettings(rig.queue, 10000);
    }));
  }
  for (int i = 0; i < 6; ++i) {
    // The answers are collected in the order of asking, whatever order they came in. Even numbers
    // asked for the current settings and odd ones for the defaults, so a mix-up between askers
    // shows as a wrong `mode`.
    const Context answer = answers[i].get();
    const Context& settings = *answer.at("settings").as<Queue::SettingsData>().rendered;
    EXPECT_TRUE(answer.at("last_update").is<Clock::time_point>());
    EXPECT_FALSE(answer.contains("diff"));  // nothing changed since start-up
    // The defaults are the documents of config.default, checked like all.
    EXPECT_EQ(member(settings, "run_params/mode").as<std::string>(),
              i % 2 == 0 ? "current" : "default");
    EXPECT_EQ(member(settings, "VUD_vud_connection_params/host").as<std::string>(),
              i % 2 == 0 ? "127.0.0.1" : "127.0.0.2");
    EXPECT_TRUE(settings.contains("static_configuration"));
  }
}

TEST(ReconfigurationHandlerRequests, ARequestPostedDuringAnUpdateGetsTheNewSettings) {
  StoreRig rig;
  // Receives the same request events as the store, which tells the test that a request has been
  // posted although the store is still busy with the update.
  auto requests = node_testing::addRecorder(rig.queue, {types::SETTINGS_REQUEST_EVENT});
  rig.start();
  std::future<Context> asked;
  rig.update([&](Context& settings) {
    // On the store's thread: the request is posted while the update runs.
    asked = std::async(std::launch::async,
                       [&rig] { return ReconfigurationHandler::getSettings(rig.queue, 10000); });
    // Without this wait the request might be posted after the update had ended, and the test would
    // prove nothing. A failed ASSERT leaves this lambda, not the test: `mode` then stays unchanged
    // and the checks below fail too.
    ASSERT_TRUE(requests->waitForCount(1));
    settings["run_params"]["mode"] = "changed";
  });
  const Context answer = asked.get();
  EXPECT_EQ(member(*answer.at("settings").as<Queue::SettingsData>().rendered, "run_params/mode")
                .as<std::string>(),
            "changed");
  // An answer carries a difference once something has changed since start-up, and the update above
  // was that change.
  EXPECT_TRUE(answer.contains("diff"));
}

TEST(ReconfigurationHandlerRequests, ASettingsRequestWithoutAnswerTimesOut) {
  StoreRig rig;  // no store
  // start() is not called, so no worker takes the request and the call has to end by its own time
  // limit.
  EXPECT_THROW(ReconfigurationHandler::getSettings(rig.queue, 50), Queue::RequestTimeout);
}

// --- Updates ----------------------------------------------------------------------

TEST(ReconfigurationHandlerUpdates, NothingChanged) {
  StoreRig rig;
  rig.start();
  const auto before = rig.documents();
  // The time the store gave itself at start-up. It is read back from the store, because a clock
  // value taken by the test could not be compared for equality.
  const Clock::time_point startedAt = ReconfigurationHandler::getSettings(rig.queue, 10000)
                                          .at("last_update")
                                          .as<Clock::time_point>();
  const Context answer = rig.update([](Context&) {});
  EXPECT_EQ(answer.at("files_changed").as<unsigned long>(), 0u);
  EXPECT_FALSE(answer.contains("diff"));
  EXPECT_FALSE(answer.contains("compiler_log"));
  EXPECT_EQ(rig.broadcasts->receivedCount(), 0u);
  EXPECT_TRUE(
      rig.logged("*ReconfigurationHandlerImpl* settings update diff:\nnull", logging::debug));
  EXPECT_EQ(rig.documents(), before);
  // Neither it nor a refused update is a change: the time every broadcast
  // carries stays, or each worker would take the last difference again.
  const Context refused = rig.update([](Context& s) { s["run_params"]["__force_constant"] = "yes"; });
  EXPECT_TRUE(refused.contains("error"));
  for (const Context* stamped : {&answer, &refused}) {
    EXPECT_EQ(stamped->at("update_timepoint").as<Clock::time_point>(), startedAt);
  }
  // Asks the store anew at each call, so the later checks see the time now in force and not the
  // one stamped on an earlier answer.
  const auto lastUpdate = [&rig] {
    return ReconfigurationHandler::getSettings(rig.queue, 10000)
        .at("last_update")
        .as<Clock::time_point>();
  };
  EXPECT_EQ(lastUpdate(), startedAt);
  const Context changed = rig.update([](Context& s) { s["run_params"]["mode"] = "changed"; });
  EXPECT_LT(startedAt, changed.at("update_timepoint").as<Clock::time_point>());
  EXPECT_EQ(lastUpdate(), changed.at("update_timepoint").as<Clock::time_point>());
}

TEST(ReconfigurationHandlerUpdates, OneValueRewritesOnlyItsDocumentAndBroadcastsAfterAcceptance) {
  StoreRig rig;
  rig.start();
  auto before = rig.documents();
  // A start value that cannot pass for 0: if the callback were not run, the check after the update
  // would fail.
  std::size_t broadcastsBeforeAcceptance = 99;
  Context answer;
  ReconfigurationHandler::updateSettings(
      rig.queue,
      [](Context& settings) { settings["cameras"]["list"][0L]["url"] = "rtsp://127.0.0.1/b"; },
      [&](Context& a) {
        // The count is read before the promise is fulfilled. The store holds the broadcast back
        // until acceptance, so 0 is the expected value here, and set_value() is what lets the
        // broadcast go out.
        answer = a;
        broadcastsBeforeAcceptance = rig.broadcasts->receivedCount();
        a.at("task_accepted_promise").as<std::shared_ptr<std::promise<void>>>()->set_value();
      });
  EXPECT_EQ(broadcastsBeforeAcceptance, 0u);
  ASSERT_TRUE(rig.broadcasts->waitForCount(1));

  EXPECT_EQ(answer.at("files_changed").as<unsigned long>(), 1u);
  const Context& diff = *answer.at("diff").as<std::shared_ptr<const Context>>();
  EXPECT_EQ(diff.size(), 1u);
  EXPECT_TRUE(diff.contains("cameras"));
  const Context& now = *answer.at("new_settings").as<Queue::SettingsData>().rendered;
  EXPECT_EQ(member(now, "cameras/main/url").as<std::string>(), "rtsp://127.0.0.1/b");

  // Only cameras.json changed on disk, tab-indented, its link still a link.
  auto after = rig.documents();
  const std::string cameras = rig.config("cameras.json");
  EXPECT_EQ(after[cameras], documentText(R"({"list": [{"id": "c1", "url": "rtsp://127.0.0.1/b"}],
                             "main": {"$ref": "#/cameras/list/0"}})"));
  // The one document that should differ has been checked, so it is taken out of both snapshots and
  // the rest must match byte for byte.
  after.erase(cameras);
  before.erase(cameras);
  EXPECT_EQ(after, before);

  const Queue::Task broadcast = rig.broadcasts->received().at(0);
  // Compares addresses, not content: the broadcast and the answer share one difference tree.
  EXPECT_EQ(broadcast.at("diff").as<std::shared_ptr<const Context>>().get(), &diff);
  EXPECT_EQ(broadcast.at("last_update").as<Clock::time_point>(),
            answer.at("update_timepoint").as<Clock::time_point>());
  EXPECT_TRUE(
      rig.logged("*ReconfigurationHandlerImpl* runtime reconfiguration event", logging::debug));
}

// The rig's pipeline with a preset P of one node.
void usePreset(StoreRig& rig) {
  // Must run before start(), like the other preparations. The added entry P stands for the content
  // of P.json, so a change in P.json is a change of the pipeline as well.
  Context pipeline = tree(kPipeline);
  pipeline["pipelines"].push_back(tree(R"({"internal_name": "P", "is_preset": true, "id": "p",
                                           "gates": []})"));
  rig.doc("zazad_system.json", vud::data::JSONSerializer::serialize(pipeline));
  rig.doc("P.json", R"({"pipelines": [{"internal_name": "Det", "id": "inner", "threshold": 0.5,
                       "gates": []}], "relations": {}})");
  // Nothing refers to this document yet. It is there for the case that makes P use a preset Q, so
  // that the compile fails at the faulty entry and not for want of the document.
  rig.doc("Q.json", R"({"pipelines": [], "relations": {}})");
}

TEST(ReconfigurationHandlerUpdates, TableOfUpdates) {
  struct Case {
    const char* why;
    std::function<void(StoreRig&)> prepare;
    ReconfigurationHandler::SettingsFunction updater;
    // Counts system.json too. A change that leads to a new compile gives 2, the posted document
    // and the compiled list; a change of a document outside the pipeline gives 1.
    unsigned long filesChanged;
    std::function<void(StoreRig&, const Context& answer)> verify;
  };
  const auto noPrepare = [](StoreRig&) {};
  const Case cases[] = {
      {"a preset the pipeline uses changed: compiled as the pipeline is", usePreset,
       [](Context& s) { s["P"]["pipelines"][0L]["threshold"] = 0.9; }, 2,
       [](StoreRig&, const Context& answer) {
         EXPECT_GT(answer.at("compiler_log").size(), 0u);
         const Context& now = *answer.at("new_settings").as<Queue::SettingsData>().rendered;
         // The compiled list is flat: cam is at 0, det at 1, and the single node of preset P
         // follows at 2. `preset_source` holds "p", the id of the entry that brought the node in.
         const Context& inner = member(now, "system/pipelines")[2L];
         EXPECT_EQ(inner.at("preset_source").as<std::string>(), "p");
         EXPECT_DOUBLE_EQ(inner.at("threshold").get<double>(), 0.9);
       }},
      {"a document no pipeline uses changed: no compile",
       [](StoreRig& rig) { rig.doc("U.json", R"({"pipelines": [], "relations": {}})"); },
       [](Context& s) { s["U"]["note"] = 1L; }, 1,
       [](StoreRig&, const Context& answer) { EXPECT_FALSE(answer.contains("compiler_log")); }},
      {"pipeline changed: the compiler's log and the new system", noPrepare,
       [](Context& s) { s["zazad_system"]["pipelines"][1L]["id"] = "detector"; }, 2,
       [](StoreRig& rig, const Context& answer) {
         EXPECT_GT(answer.at("compiler_log").size(), 0u);
         const Context& now = *answer.at("new_settings").as<Queue::SettingsData>().rendered;
         EXPECT_EQ(member(now, "system/pipelines")[1L].at("id").as<std::string>(), "detector");
         // Renaming the node must not lose its stream: the relation goes by gate ids, which did
         // not change.
         EXPECT_EQ(member(now, "system/pipelines")[1L].at("stream_uuid").as<std::string>(), "U");
         EXPECT_NE(readFile(rig.config("system.json")).find("detector"), std::string::npos);
       }},
      {"a member without a document is written nowhere", noPrepare,
       [](Context& s) { s["ghost"]["x"] = 1; }, 0,
       [](StoreRig& rig, const Context& answer) {
         // The new settings are read back from the documents, so a member that has no document to
         // be written to is gone after the update.
         const Context& now = *answer.at("new_settings").as<Queue::SettingsData>().rendered;
         EXPECT_FALSE(now.contains("ghost"));
         EXPECT_FALSE(fs::exists(rig.config("ghost.json")));
       }},
      {"a removed member changes nothing", noPrepare, [](Context& s) { s.erase("notes.txt"); }, 0,
       [](StoreRig& rig, const Context&) {
         EXPECT_EQ(readFile(rig.config("notes.txt")), R"({"a": 1})");
       }},
      {"__force_constant keeps its document",
       [](StoreRig& rig) { rig.doc("locked.json", R"({"__force_constant": true, "x": 1})"); },
       [](Context& s) { s["locked"]["x"] = 2L; }, 0,
       [](StoreRig& rig, const Context&) {
         // The posted 2 is dropped without an error event. The document is not written, and the
         // settings in use hold its 1 again.
         EXPECT_EQ(member(rig.settings(), "locked/x").get<long>(), 1);
       }},
      {"__force_no_web_reconfiguration refuses a web source",
       [](StoreRig& rig) {
         rig.doc("web.json", R"({"__force_no_web_reconfiguration": true, "x": 1})");
       },
       [](Context& s) {
         // `source` is an ordinary member that the updater sets at the root. It is what brings the
         // document's flag into play, and having no document itself it is not written, which keeps
         // the count at 0.
         s["source"] = "web";
         s["web"]["x"] = 2L;
       },
       0,
       [](StoreRig& rig, const Context&) {
         EXPECT_EQ(member(rig.settings(), "web/x").get<long>(), 1);
       }},
      {"__force_no_web_reconfiguration lets another source through",
       [](StoreRig& rig) {
         // The same document as in the case before. The updater posts the same value but no
         // `source`, so the two cases differ in that alone.
         rig.doc("web.json", R"({"__force_no_web_reconfiguration": true, "x": 1})");
       },
       [](Context& s) { s["web"]["x"] = 2L; }, 1,
       [](StoreRig& rig, const Context&) {
         EXPECT_EQ(member(rig.settings(), "web/x").get<long>(), 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh workspace, queue and store for each case, so no case sees the documents or events of
    // another.
    StoreRig rig;
    c.prepare(rig);
    rig.start();
    const Context answer = rig.update(c.updater);
    EXPECT_EQ(answer.at("files_changed").as<unsigned long>(), c.filesChanged);
    // A difference is in the answer exactly when a document was changed.
    EXPECT_EQ(answer.contains("diff"), c.filesChanged != 0);
    c.verify(rig, answer);
    EXPECT_EQ(rig.errorTexts().size(), 0u);
  }
}

TEST(ReconfigurationHandlerUpdates, RejectedAndFailedUpdatesLeaveDocumentsAndSettingsAlone) {
  // An update can fail in two ways. A refused or reverted one is answered, with "error" and 0
  // changed files; a failed compile throws out of update(). `thrown` is "" for the first kind, and
  // `answered` is not looked at for the second.
  struct Case {
    const char* why;
    std::function<void(StoreRig&)> prepare;
    ReconfigurationHandler::SettingsFunction updater;
    const char* thrown;  // "" when the update is answered
    const char* logLine;
    const char* answered;  // a part of the answer's "error"
  };
  const Case cases[] = {
      {"a check rejects the re-read documents: the answer says why", [](StoreRig&) {},
       [](Context& s) { s["system"] = tree(R"({"pipelines": 5})"); }, "",
       "*ReconfigurationHandlerImpl* Error during reading new settings. ",
       "Relations formatting error"},
      {"the compile fails: the pipeline document is written back",
       [](StoreRig& rig) { rig.doc("P.json", R"({"pipelines": [], "relations": {}})"); },
       [](Context& s) {
         // P.json exists in this case, so what fails is the entry itself, which has no gates. The
         // entry is in the pipeline document, and that is the document the message names.
         s["zazad_system"]["pipelines"].push_back(
             tree(R"({"internal_name": "P", "is_preset": true, "id": "p"})"));
       },
       "zazad_system: the pipeline does not compile (entry \"p\" of \"P\": \"gates\" is "
       "missing)",
       "*ReconfigurationHandler* workerThreadFunc exception: zazad_system: the pipeline does not "
       "compile (entry \"p\" of \"P\": \"gates\" is missing)",
       ""},
      {"a preset the pipeline uses without relations is refused before anything is written",
       usePreset, [](Context& s) { s["P"].erase("relations"); }, "",
       "*ReconfigurationHandlerImpl* update refused: P/relations: expected an object, missing",
       "P/relations: expected an object, missing"},
      {"a preset that does not compile is named",
       usePreset,
       [](Context& s) {
         // The faulty entry is added to P.json and not to the pipeline document, so the message
         // has to blame P. Someone editing the presets then knows which document to open.
         s["P"]["pipelines"].push_back(tree(R"({"internal_name": "Q", "is_preset": true,
                                                "id": "q"})"));
       },
       "P: the pipeline does not compile (entry \"q\" of \"Q\": \"gates\" is missing)",
       "*ReconfigurationHandler* workerThreadFunc exception: P: the pipeline does not compile",
       ""},
      {"a posted flag that is not a boolean is refused before anything is written",
       [](StoreRig&) {}, [](Context& s) { s["run_params"]["__force_constant"] = "yes"; }, "",
       "*ReconfigurationHandlerImpl* update refused: run_params/__force_constant: expected true "
       "or false, got \"yes\"",
       "run_params/__force_constant: expected true or false, got \"yes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StoreRig rig;
    c.prepare(rig);
    rig.start();
    const auto before = rig.documents();
    const Context settingsBefore = rig.settings();
    // Stays "" when the update is answered. The one comparison below thus catches both an
    // exception that was not expected and an answer where an exception should have come.
    std::string thrown;
    try {
      const Context answer = rig.update(c.updater);
      EXPECT_EQ(answer.at("files_changed").as<unsigned long>(), 0u);
      ASSERT_TRUE(answer.contains("error"));
      EXPECT_NE(answer.at("error").as<std::string>().find(c.answered), std::string::npos)
          << answer.at("error").as<std::string>();
    } catch (const std::exception& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown);
    // The snapshot includes system.json, so a compiled list left over from the failed update would
    // show here as well.
    EXPECT_EQ(rig.documents(), before);
    EXPECT_EQ(show(rig.settings()), show(settingsBefore));
    if (*c.thrown != '\0') {
      // The error report follows the log line.
      ASSERT_TRUE(rig.errors->waitForCount(1));
      EXPECT_EQ(rig.errorTexts().at(0), c.thrown);
    }
    // `logLine` may be just a part of the logged message, as in the case of the preset that does
    // not compile.
    EXPECT_FALSE(rig.capture.matching(c.logLine).empty()) << c.logLine;
    EXPECT_EQ(rig.broadcasts->receivedCount(), 0u);
  }
}

TEST(ReconfigurationHandlerUpdates, OnceTheKindsAreKnownAPipelineNamingAnotherIsRefused) {
  StoreRig rig;
  rig.start();
  // Called on a store that is already running: its first compile took place without this check,
  // which applies to later ones. The accepted names are the two kinds used in kPipeline.
  rig.store->refuseUnknownNodeKinds(
      [](const std::string& kind) { return kind == "Reader" || kind == "Det"; });
  const auto before = rig.documents();
  const std::string thrown = vud::testing::runtimeErrorOf([&] {
    // One letter away from a registered kind. Without the check such an entry would go through the
    // compiler unnoticed.
    rig.update([](Context& s) { s["zazad_system"]["pipelines"][1L]["internal_name"] = "Dett"; });
  });
  EXPECT_EQ(thrown,
            "zazad_system: the pipeline does not compile (entry \"det\": \"Dett\" is not a "
            "registered node kind)");
  EXPECT_EQ(rig.documents(), before);
  // Known kinds still compile.
  const Context answer =
      rig.update([](Context& s) { s["zazad_system"]["pipelines"][1L]["id"] = "detector"; });
  EXPECT_EQ(answer.at("files_changed").as<unsigned long>(), 2u);
}

TEST(ReconfigurationHandlerUpdates, AcceptanceIsGivenForCallersThatDoNotGiveIt) {
  StoreRig rig;
  rig.start();
  // No callback, and a callback that throws: the store must not freeze.
  ReconfigurationHandler::updateSettings(
      rig.queue, [](Context& s) { s["run_params"]["mode"] = "one"; }, nullptr);
  // The exception of the callback reaches the caller, but by then the update has been carried out.
  // It stands, and the store must get its acceptance all the same or it would wait for it for
  // ever.
  EXPECT_THROW(ReconfigurationHandler::updateSettings(
                   rig.queue, [](Context& s) { s["run_params"]["mode"] = "two"; },
                   [](Context&) { throw std::runtime_error("callback failed"); }),
               std::runtime_error);
  ReconfigurationHandler::updateSettings(
      rig.queue, [](Context& s) { s["run_params"]["mode"] = "three"; }, nullptr,
      UpdateSettingsTaskOptions().withTaskAcceptedPromise(false).withForceNoRestart(true));
  // That this request is answered at all shows that the store's thread is not stuck on an
  // acceptance.
  EXPECT_EQ(member(rig.settings(), "run_params/mode").as<std::string>(), "three");
  // Three updates, three broadcasts: neither the callback that threw nor the update without an
  // acceptance promise loses its own.
  ASSERT_TRUE(rig.broadcasts->waitForCount(3));
}

// --- Restore ----------------------------------------------------------------------

TEST(ReconfigurationHandlerRestore, CopiesTheDefaultsThenDropsTheDatabase) {
  StoreRig rig;
  // Plays the face-database synchroniser: holds the drop until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> modeAtDrop;
  // Added to the queue before the store starts. The handler runs on this worker's thread, so
  // holding it there blocks neither the test nor the store's thread directly; the store waits for
  // `finish_promise`.
  auto database = std::make_shared<queue_testing::InboxWorker>(rig.queue, "database", rig.logger);
  database->handle(types::DATABASE_DROP_SIGNAL, [&](Queue::Task& task) {
    // Reads the document at the moment the drop arrives, which shows whether the defaults had been
    // copied by then.
    modeAtDrop.set_value(readFile(rig.config("run_params.json")));
    released.wait();
    task.at("finish_promise").as<std::shared_ptr<std::promise<void>>>()->set_value();
  });
  rig.queue->addWorker(database);
  rig.start();
  const std::string platformBefore = readFile(rig.config("platform.json"));

  // Needs a thread of its own: update() blocks until the drop has finished, and the test must go
  // on to release it. A restore takes no updater, hence the null.
  std::future<Context> restored = std::async(std::launch::async, [&rig] {
    return rig.update(nullptr, UpdateSettingsTaskOptions().withRestoreDefaults(true));
  });
  // Nothing is dropped before the defaults are in place, and the answer
  // waits for the drop.
  EXPECT_EQ(modeAtDrop.get_future().get(), documentText(R"({"mode": "default"})"));
  // A wait of zero only asks for the state. The drop is still being held here, so a finished
  // restore would mean that the store did not wait for it.
  EXPECT_EQ(restored.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.set_value();
  const Context answer = restored.get();

  EXPECT_TRUE(rig.logged("*ReconfigurationHandlerImpl* restore defaults", logging::info));
  // The two documents in config.default, both different from the current ones. platform.json has
  // no default and is not counted.
  EXPECT_EQ(answer.at("files_changed").as<unsigned long>(), 2u);
  EXPECT_EQ(readFile(rig.config("run_params.json")), documentText(R"({"mode": "default"})"));
  EXPECT_EQ(readFile(rig.config("VUD/vud_connection_params.json")),
            documentText(R"({"host": "127.0.0.2"})"));
  EXPECT_EQ(readFile(rig.config("platform.json")), platformBefore);
  EXPECT_EQ(member(rig.settings(), "run_params/mode").as<std::string>(), "default");
  ASSERT_TRUE(rig.broadcasts->waitForCount(1));
}

// A document that cannot be replaced (here a folder holds its name; a full
// or read-only folder fails the same way) after another one was: the
// update or restore is refused whole and says so, the documents and the
// settings in use are as they were, nothing is dropped, and the store
// serves on.
TEST(ReconfigurationHandlerWrites, AFailureAtTheSecondDocumentLeavesEveryDocumentAsItWas) {
  StoreRig rig;
  auto drops = node_testing::addRecorder(rig.queue, {types::DATABASE_DROP_SIGNAL});
  rig.start();
  // Written before run_params, in the order of their paths and names.
  const std::string first = rig.config("VUD/vud_connection_params.json");
  const std::string second = rig.config("run_params.json");
  fs::remove(second);
  // A file cannot be renamed onto a folder, and the entry inside keeps the folder from being
  // empty. This happens after start(), so the store already holds the values of the document
  // removed here.
  fs::create_directories(second + "/held");
  const auto before = rig.documents();
  const std::string reason =
      "cannot replace '" + second + "': Is a directory; the settings were left as they were";

  // Both documents get a new value. Since the second cannot be replaced, the first must be found
  // with its old text as well.
  const Context answer = rig.update([](Context& s) {
    s["VUD_vud_connection_params"]["host"] = "127.0.0.9";
    s["run_params"]["mode"] = "posted";
  });
  EXPECT_EQ(answer.at("error").as<std::string>(), reason);
  EXPECT_EQ(answer.at("files_changed").as<unsigned long>(), 0u);
  EXPECT_EQ(rig.documents(), before);

  // The same cause, reported in another way: an update is answered with an error, a restore
  // throws, with its own words before the same reason.
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] {
              rig.update(nullptr, UpdateSettingsTaskOptions().withRestoreDefaults(true));
            }),
            "Cannot restore the default settings: " + reason);
  EXPECT_EQ(rig.documents(), before);
  // The drop comes after the documents, so a restore that fails at the documents must not have
  // sent it.
  EXPECT_EQ(drops->receivedCount(), 0u);

  const Context settings = rig.settings();
  EXPECT_EQ(member(settings, "VUD_vud_connection_params/host").as<std::string>(), "127.0.0.1");
  EXPECT_EQ(member(settings, "run_params/mode").as<std::string>(), "current");
  EXPECT_EQ(rig.broadcasts->receivedCount(), 0u);
  // With the document back in its place, the same update is taken whole.
  fs::remove_all(second);
  rig.doc("run_params.json", R"({"mode": "current"})");
  rig.update([](Context& s) {
    s["VUD_vud_connection_params"]["host"] = "127.0.0.9";
    s["run_params"]["mode"] = "posted";
  });
  EXPECT_EQ(readFile(first), documentText(R"({"host": "127.0.0.9"})"));
  EXPECT_EQ(readFile(second), documentText(R"({"mode": "posted"})"));
}

TEST(ReconfigurationHandlerRestore, WithoutSynchroniserOrDefaultsFolder) {
  {
    SCOPED_TRACE("nobody takes the drop: the restore goes on at once");
    StoreRig rig;
    rig.start();
    // No worker accepts the drop signal here, so nobody would ever fulfil its promise. A store
    // that waited for it regardless would hang in this call.
    const Context answer =
        rig.update(nullptr, UpdateSettingsTaskOptions().withRestoreDefaults(true));
    EXPECT_EQ(answer.at("files_changed").as<unsigned long>(), 2u);
  }
  {
    SCOPED_TRACE("no defaults folder: nothing is dropped, copied or written");
    StoreRig rig;
    auto drops = node_testing::addRecorder(rig.queue, {types::DATABASE_DROP_SIGNAL});
    // The folder has to go first, because a file cannot be created under the name of an existing
    // folder.
    fs::remove_all(rig.workspace.file("config.default"));
    writeFile(rig.workspace.file("config.default"), "a file, not a folder");
    rig.start();
    const auto before = rig.documents();
    const std::string text = vud::testing::runtimeErrorOf(
        [&] { rig.update(nullptr, UpdateSettingsTaskOptions().withRestoreDefaults(true)); });
    EXPECT_EQ(text, "Cannot restore the default settings: '" + rig.paths->defaultConfigDir +
                        "' is missing or not a folder");
    EXPECT_EQ(drops->receivedCount(), 0u);
    EXPECT_EQ(rig.documents(), before);
  }
  {
    SCOPED_TRACE("defaults that do not read back: the current documents are written back");
    StoreRig rig;
    const std::string broken = rig.workspace.file("config.default/run_params.json");
    // A default is copied before it is read as a document, so this one gets into the configuration
    // folder and fails on being read back.
    writeFile(broken, "not JSON");
    rig.start();
    const auto before = rig.documents();
    const std::string text = vud::testing::runtimeErrorOf(
        [&] { rig.update(nullptr, UpdateSettingsTaskOptions().withRestoreDefaults(true)); });
    // The error names the copy below config/ and not the default it came from, because the copy is
    // what was read.
    EXPECT_NE(text.find(rig.config("run_params.json")), std::string::npos) << text;
    EXPECT_EQ(rig.documents(), before);
    EXPECT_EQ(member(rig.settings(), "run_params/mode").as<std::string>(), "current");
  }
}

// --- Worker loop ------------------------------------------------------------------

TEST(ReconfigurationHandlerLoop, UnknownTasksAndFailingHandlersDoNotStopIt) {
  StoreRig rig;
  rig.start();
  Queue::Task stray;
  stray.type = "stray type";
  // Goes straight into the store's inbox. The queue would not be a way to get it there, since the
  // store does not ask for tasks of this type.
  rig.store->pushTask(std::move(stray));
  EXPECT_TRUE(rig.capture.waitFor("Unknown task type"));
  EXPECT_TRUE(
      rig.logged("*ReconfigurationHandlerImpl* Unknown task type 'stray type'", logging::warning));

  // The updater runs on the store's thread, yet its exception comes out of the caller's update()
  // with the same text. It is also logged and sent as an error event, and the thread goes on.
  EXPECT_EQ(vud::testing::runtimeErrorOf(
                [&] { rig.update([](Context&) { throw std::runtime_error("updater failed"); }); }),
            "updater failed");
  // The error report follows the log line.
  ASSERT_TRUE(rig.errors->waitForCount(1));
  EXPECT_TRUE(rig.logged("*ReconfigurationHandler* workerThreadFunc exception: updater failed",
                         logging::fatal));
  EXPECT_EQ(rig.errorTexts().at(0), "updater failed");
  // The next task is served.
  EXPECT_EQ(member(rig.settings(), "run_params/mode").as<std::string>(), "current");
}

TEST(ReconfigurationHandlerLoop, DestroyingAnIdleStoreEndsBothThreads) {
  StoreRig rig;
  rig.start();
  // An answered request shows that the worker thread is up before the store is taken down.
  rig.settings();
  // A weak pointer, so that the test itself does not keep the store alive. It expires when both
  // owners, the rig and the queue, have let go. The broadcast thread has an hour-long wait with
  // the quiet rhythm, so this test would take that long if ending the store did not wake it.
  std::weak_ptr<ReconfigurationHandler> gone = rig.store;
  rig.store.reset();
  rig.queue->purgeQueueRuntime();
  EXPECT_TRUE(gone.expired());
  EXPECT_TRUE(rig.logged("*ReconfigurationHandler* ~ReconfigurationHandler begin", logging::trace));
  EXPECT_TRUE(rig.logged("*ReconfigurationHandler* ~ReconfigurationHandler end", logging::trace));
}

// --- Broadcast rhythm -------------------------------------------------------------

TEST(ReconfigurationHandlerRhythm, PeriodsGrowToTenAndStartAgainAfterAChange) {
  // The rig is declared before the mutex and the other locals, so it is destroyed after them. The
  // hook below uses those locals from the broadcast thread, which is why the test ends the store
  // itself before it returns.
  StoreRig rig;
  // Each wait asks the test first; the test lets one through at a time.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> periods;
  int allowed = 0;
  bool stopping = false;
  SettingsFetchRhythm rhythm;
  rhythm.unit = std::chrono::milliseconds(1);
  // Records the period, wakes the test and then holds the broadcast thread while more waits have
  // been asked for than allowed. With allowed = 11 the first 11 pass; the 12th makes the size 12
  // and stays here until allow() or `stopping` lets it go.
  rhythm.beforeWait = [&](int period) {
    std::unique_lock<std::mutex> lock(mutex);
    periods.push_back(period);
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || static_cast<int>(periods.size()) <= allowed; });
  };
  auto waitUntil = [&](std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    // Gives false after the time limit, so a rhythm that has stopped fails the test and does not
    // hang it.
    return changed.wait_for(lock, queue_testing::kPatience,
                            [&] { return periods.size() >= count; });
  };
  auto allow = [&](int count) {
    std::lock_guard<std::mutex> lock(mutex);
    allowed = count;
    changed.notify_all();
  };
  rig.start(Context(), rhythm);

  allow(11);
  ASSERT_TRUE(waitUntil(12));  // 11 waits done, the 12th asked
  ASSERT_TRUE(rig.broadcasts->waitForCount(11));
  // A change while the 12th wait is held: its own broadcast, and the rhythm
  // starts again after the wait in progress.
  rig.update([](Context& s) { s["run_params"]["mode"] = "changed"; });
  ASSERT_TRUE(rig.broadcasts->waitForCount(12));
  // Lets the held 12th wait go, and the 13th and 14th after it.
  allow(14);
  ASSERT_TRUE(waitUntil(15));  // 14 waits done, the 15th asked and held
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(periods.size(), 15u);
    // The 15th period has been recorded but its wait is still held, so it is left out of the
    // comparison.
    periods.pop_back();
    // The 12th wait had its 10 before the update came and keeps it. The change shows from the 13th
    // on, which has 3, followed by 4.
    EXPECT_EQ(periods, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 3, 4}));
    // Frees the 15th wait and lets later ones through. Otherwise the broadcast thread would stay
    // in the hook and the store could not end.
    stopping = true;
    changed.notify_all();
  }
  rig.store.reset();
  rig.queue->purgeQueueRuntime();
}

// --- Secrets ----------------------------------------------------------------------

TEST(ReconfigurationHandlerSecrets, NeverLoggedAndMaskedValuesPostedBackKeepTheStoredOnes) {
  StoreRig rig;
  rig.start();
  // Posted back as a user saw them, with another value changed.
  Context answer = rig.update([](Context& s) {
    // The mask alone stands for the stored token. In the proxy below it replaces just the
    // password, and the user, host and port around it are the stored ones.
    s["platform"]["token"] = "***";
    s["platform"]["proxy"] = "agent:***@127.0.0.1:3128";
    // The one real change. Without it the masks would resolve to the stored values and no document
    // would be written.
    s["platform"]["timeout"] = 7;
  });
  EXPECT_EQ(answer.at("files_changed").as<unsigned long>(), 1u);
  // Read from the disk, since it is the document that must not end up holding the masks.
  Context stored = vud::data::JSONSerializer::deserialize(readFile(rig.config("platform.json")));
  EXPECT_EQ(stored.at("token").as<std::string>(), "tok-SECRET-1");
  EXPECT_EQ(stored.at("proxy").as<std::string>(), "agent:pw-SECRET-2@127.0.0.1:3128");
  EXPECT_EQ(stored.at("timeout").get_as<int64_t>(), 7);

  // A mask beside another host, or for another proxy port, stands for no
  // stored secret: refused whole, nothing written.
  struct Case {
    const char* key;
    const char* value;
    const char* named;  // the member the refusal names
  };
  // A new host is reported at the token, because the token was stored for the old host. The proxy
  // carries its own address, so there a change from port 3128 to 3129 is enough to be refused.
  const Case kCases[] = {
      {"host", "127.0.0.3", "platform/token"},
      {"proxy", "agent:***@127.0.0.1:3129", "platform/proxy"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.named);
    const std::string before = readFile(rig.config("platform.json"));
    answer = rig.update([&c](Context& s) {
      // Starts from masks that fit the stored values, so the one member changed on the next line
      // is the reason for the refusal.
      s["platform"] = vud::testing::tree(R"({"host": "127.0.0.1", "token": "***",
                                             "proxy": "agent:***@127.0.0.1:3128"})");
      s["platform"][c.key] = std::string(c.value);
    });
    ASSERT_TRUE(answer.contains("error"));
    const std::string error = answer.at("error").as<std::string>();
    EXPECT_NE(error.find(std::string(c.named) + ": \"***\" stands for a stored secret"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("give the secret again"), std::string::npos) << error;
    EXPECT_EQ(readFile(rig.config("platform.json")), before);
  }

  // Given again with the new address: taken as given.
  rig.update([](Context& s) {
    // The new secrets contain the word SECRET as well, so the search of the log at the end covers
    // them too.
    s["platform"]["token"] = "tok-SECRET-3";
    s["platform"]["host"] = "127.0.0.3";
    s["platform"]["proxy"] = "agent:pw-SECRET-4@127.0.0.1:3129";
  });
  stored = vud::data::JSONSerializer::deserialize(readFile(rig.config("platform.json")));
  EXPECT_EQ(stored.at("token").as<std::string>(), "tok-SECRET-3");
  EXPECT_EQ(stored.at("proxy").as<std::string>(), "agent:pw-SECRET-4@127.0.0.1:3129");
  // Workers get the real value.
  EXPECT_EQ(member(rig.settings(), "platform/token").as<std::string>(), "tok-SECRET-3");

  // The diff lines show the masks, never the values.
  EXPECT_FALSE(rig.capture.matching("\"proxy\":{\"+\":\"agent:***@127.0.0.1:3129\"").empty());
  // Goes through all the lines captured since the rig was built, those of the start-up and the
  // refused updates included.
  for (const std::string& message : rig.capture.messages()) {
    EXPECT_EQ(message.find("SECRET"), std::string::npos) << message;
  }
}

}  // namespace reconfiguration_handler_test
