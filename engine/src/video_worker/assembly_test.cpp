// The whole video worker from the engine's service: the factory's checks
// with their exact texts, the assembly of every thread over the test engine
// root's configuration files, and the teardown order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "api/api_object.h"
#include "api/struct_storage.h"
#include "capturer_config_files.h"
#include "deze/stl_wraps.h"
#include "engine_root_test.h"
#include "thread_count.h"
#include "service/rorurud_areravo.h"
#include "service_entries_test.h"
#include "vardo_settings_harness.h"
#include "video_worker/frames.h"
#include "video_worker/vardo_video_worker.h"
#include "video_worker/video_worker.h"
#include "video_worker_harness.h"
#include "vud/modules/model_keys.h"
#include "whole_road_rig.h"

namespace deze::facerec::vardovideoworker {
namespace {

using F = deze::StructStorageFields;
using deze::facerec::thread_count::threadCount;
using deze::facerec::thread_count::threadCountSettledAt;
using vw_testing::Delivery;
using vw_testing::Harness;
using vw_testing::Kind;

// Pads to eight lowercase digits, so 0x1 becomes "0x00000001". The ten characters and the
// terminator fit in the buffer.
std::string hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", code);
  return text;
}

// Errors that come through the service carry this suffix after the assertion's own text. A worker
// made directly throws without it, so those tests compare the bare text.
std::string ending() { return " wrap code: 0xd5802f51. sdk version: 3.22.2."; }

// For example, named("a > 0", "wrong a", 0x10) gives "Assertion 'a > 0' failed (wrong a ), error
// code: 0x00000010." The blank before the closing bracket belongs to the expected text.
std::string named(const std::string& expression, const std::string& message, uint32_t code) {
  return "Assertion '" + expression + "' failed (" + message + " ), error code: " + hex(code) + ".";
}

std::string clip(const std::string& name) {
  return std::string(VUD_VIDEO_WORKER_CLIPS) + "/" + name;
}

// The engine's makers, each call logged by name (the fitter with its id);
// `fail_on` makes that call throw after it is logged. What they made is
// watched, to show it released.
class LoggingMakers : public VardoMakers {
 public:
  // Holds one entry per call, in call order, including a call that then throws.
  std::vector<std::string> log;
  std::string fail_on;
  // Weak pointers, so that watching an object does not prolong its life. The element type is
  // erased to hold estimators, fitters and loaders in one list.
  std::vector<std::weak_ptr<const void>> made;

  // Like most overrides here, this one passes a lambda to kept(), so the name is logged before the
  // engine starts making the object.
  std::shared_ptr<AgeGenderEstimator> ageGenderEstimator(const std::string& path) override {
    return kept("ageGenderEstimator", [&] { return engine_.ageGenderEstimator(path); });
  }
  std::shared_ptr<EmotionsEstimator> emotionsEstimator(const std::string& path) override {
    return kept("emotionsEstimator", [&] { return engine_.emotionsEstimator(path); });
  }
  std::shared_ptr<Recognizer> recognizer(const std::string& ini_file,
                                         const OverridePairs& overrides,
                                         const Recognizer::Flags& flags) override {
    return kept("recognizer", [&] { return engine_.recognizer(ini_file, overrides, flags); });
  }
  std::shared_ptr<Liveness2DEstimatorImpl> liveness2DEstimator(
      const std::string& path, const OverridePairs& overrides) override {
    return kept("liveness2DEstimator",
                [&] { return engine_.liveness2DEstimator(path, overrides); });
  }
  std::shared_ptr<DepthLivenessEstimatorImpl> depthLivenessEstimator(
      const std::string& path, const OverridePairs& overrides) override {
    return kept("depthLivenessEstimator",
                [&] { return engine_.depthLivenessEstimator(path, overrides); });
  }
  std::shared_ptr<IRLivenessEstimatorImpl> irLivenessEstimator(
      const std::string& path, const OverridePairs& overrides) override {
    return kept("irLivenessEstimator",
                [&] { return engine_.irLivenessEstimator(path, overrides); });
  }
  std::shared_ptr<vud::FaceQualityModel> faceQualityModel(std::ifstream& file) override {
    return kept("faceQualityModel", [&] { return engine_.faceQualityModel(file); });
  }
  std::shared_ptr<vud::fdatracker::FDATrackerWithState> fdaTracker(
      const OverriddenConfig& config, const std::string& sdk_path,
      bool allow_singleface_rerun) override {
    return kept("fdaTracker",
                [&] { return engine_.fdaTracker(config, sdk_path, allow_singleface_rerun); });
  }
  std::shared_ptr<vud::fitter::IFitter> cnnFitter(int fitter_id, const std::string& path,
                                                  bool use_mobile_gpu, bool load_flag) override {
    // The id becomes part of the logged name, so fitter 0 is counted as "cnnFitter0", apart from
    // fitters with other ids.
    return kept("cnnFitter" + std::to_string(fitter_id),
                [&] { return engine_.cnnFitter(fitter_id, path, use_mobile_gpu, load_flag); });
  }
  std::shared_ptr<vud::fitter::IFitter> esrFitter(const std::string& path) override {
    return kept("esrFitter", [&] { return engine_.esrFitter(path); });
  }
  std::shared_ptr<vud::fitter::IFitter> lbfFitter(const std::string& path) override {
    return kept("lbfFitter", [&] { return engine_.lbfFitter(path); });
  }
  // The share is a struct and not a pointer, so it cannot go through kept(). Its loader is watched
  // in its place.
  DetectorShare lbfDetector(const std::string& path) override {
    note("lbfDetector");
    DetectorShare share = engine_.lbfDetector(path);
    made.push_back(share.loader);
    return share;
  }
  vud::data::context::v2::Context activeLivenessConfig(const std::string& path,
                                                       const OverridePairs& overrides) override {
    // The configuration is returned by value, so there is no shared object to watch, and the call
    // is only logged.
    note("activeLivenessConfig");
    return engine_.activeLivenessConfig(path, overrides);
  }

  // Compares whole names: "cnnFitter" alone would not count the entries of "cnnFitter0".
  int count(const std::string& name) const {
    return static_cast<int>(std::count(log.begin(), log.end(), name));
  }
  // True as well when nothing was made, so a test that relies on it should also check that the
  // makers were called.
  bool allReleased() const {
    for (const auto& object : made)
      if (!object.expired()) return false;
    return true;
  }

 private:
  // Logging comes before the throw, so count() includes the failing call.
  void note(const std::string& name) {
    log.push_back(name);
    if (name == fail_on) throw std::runtime_error("failing maker " + name);
  }
  // Logs, makes, then watches. If making throws, the call stays in the log but nothing is added to
  // the watched list. The return type is exactly that of the engine's maker.
  template <typename Make>
  auto kept(const std::string& name, Make make) -> decltype(make()) {
    note(name);
    auto object = make();
    made.push_back(object);
    return object;
  }

  EngineMakers engine_;
};

// The last stages of a conveyor move on with the next frame: of the frames
// fed to an "fdatracker" stream, all but the last two are finished.
constexpr int kHeldBack = 2;

// Waits for `count` deliveries of the kind, however slow a loaded machine
// and the sanitizers make the networks; false after 5 minutes.
bool waitSeen(const Harness& harness, Kind kind, size_t count) {
  // Returns at the first round that sees enough deliveries, so the long limit costs time only when
  // the count never comes.
  for (int minute = 0; minute < 5; ++minute)
    if (harness.waitFor(kind, count)) return true;
  return false;
}

// The static entries run only for kinds with subscribers: one that only
// counts on each kind.
void subscribeAll(VideoWorker& worker, std::atomic<int>& counter) {
  // The same subscriber and counter serve all five kinds. The counter is passed by address, so it
  // must outlive the worker's last callback.
  void* counting = vw_testing::subscriber(&vw_testing::countingSubscriber);
  apiException* e = nullptr;
  worker.addTrackingCallback(counting, &counter, &e);
  worker.addTemplateCreatedCallback(counting, &counter, &e);
  worker.addMatchFoundCallback(counting, &counter, &e);
  worker.addTrackingLostCallback(counting, &counter, &e);
  worker.addStiPersonOutdatedCallback(counting, &counter, &e);
  EXPECT_EQ(e, nullptr);
}

// What a worker is made with through the service.
struct Creation {
  // The defaults describe the smallest worker the tests use: one stream that is tracked, without
  // processing, matching or estimator threads. A test sets just the fields it is about.
  std::string config = "video_worker_fdatracker.xml";
  // Handed over even when the thread counts call for no recogniser, because the factory requires a
  // path here.
  std::string recognizer = "recognizer_method9v300.xml";
  // Name and value pairs laid over the configuration file's members, such as
  // {"need_stable_results", 1}.
  std::vector<std::pair<std::string, double>> overrides;
  int streams = 1;
  int processing = 0;
  int matching = 0;
  bool sti = false;
  int age_gender = 0;
  int emotions = 0;
};

// The service of the test engine root, a harness for the worker's static
// entries, and the key table the ULD networks need.
class VardoAssemblyTest : public engine_testing::EngineRootTest {
 protected:
  void SetUp() override {
    // The base sets up the engine root that the next lines build paths from. If it fails, the
    // macro returns at once.
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    // The keys are in place before the service exists, and so before a test can make a worker that
    // loads networks.
    loadKeys();
    service_ = std::make_unique<RorurudAreravo>((root_ + "/conf/facerec").c_str(),
                                                (root_ + "/lib/vardorec.so").c_str());
  }
  void TearDown() override {
    // The service goes before the base takes down what it was opened on, the reverse of SetUp().
    service_.reset();
    EngineRootTest::TearDown();
  }

  std::string conf(const std::string& name) const { return root_ + "/conf/facerec/" + name; }

  // The root's table (detectors, fitters, liveness) joined with the
  // recognition parts' table, which lies beside their folder. Loaded once
  // while no other table replaced it: the model cache keeps every path it
  // loaded with its key's address and refuses another address for it.
  void loadKeys() const {
    namespace fs = std::filesystem;
    static const unsigned char* loaded = nullptr;
    // The address of one known block tells whether the table loaded earlier is still the current
    // one. If another test loaded its own table meanwhile, the address differs and the joined
    // table is loaded again.
    if (loaded && vud::modules::model_keys::findBlock("recognizer_part[25]") == loaded) return;
    const auto read = [](const fs::path& path) {
      std::ifstream in(path);
      return nlohmann::json::parse(in);
    };
    nlohmann::json keys = read(fs::path(root_) / "keys.json");
    // On a key present in both tables the second one wins. The canonical path resolves links
    // first: if share/facerec links to /data/parts, the file read is /data/keys.json and not one
    // inside the engine root.
    keys.update(
        read(fs::canonical(fs::path(root_) / "share" / "facerec").parent_path() / "keys.json"));
    // The process id keeps test processes that run side by side from overwriting each other's
    // table.
    const fs::path joined =
        fs::temp_directory_path() / ("vw-assembly-keys-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before loadFile() opens it.
    std::ofstream(joined) << keys.dump();
    vud::modules::model_keys::loadFile(joined.string());
    fs::remove(joined);
    // Remembers the block's new address for the comparison at the top of the next call.
    loaded = vud::modules::model_keys::findBlock("recognizer_part[25]");
  }

  // The worker, or null with the error's code and text in `error_`.
  std::unique_ptr<VideoWorker> create(const Creation& c, const char* config_path,
                                      const char* recognizer_path, Harness& harness) {
    // The service takes names and values as two parallel arrays, so the pairs are split here with
    // their order kept.
    std::vector<const char*> names;
    std::vector<double> values;
    // Bound by reference on purpose: the stored pointers lead into the strings of c.overrides.
    // With a copy per round they would dangle before the call below.
    for (const auto& [name, value] : c.overrides) {
      names.push_back(name.c_str());
      values.push_back(value);
    }
    const VideoWorker::Params p = harness.params();
    apiException* e = nullptr;
    // The two paths are passed on as given, null included. The zero and the two nulls after the
    // recogniser's path mean no overrides for that file.
    VideoWorker* made = service_->createVideoWorker(
        p.tracking_callback, p.template_created_callback, p.match_found_callback,
        p.tracking_lost_callback, p.sti_person_outdated_callback, config_path,
        static_cast<int>(names.size()), names.data(), values.data(), recognizer_path, 0, nullptr,
        nullptr, c.streams, c.processing, c.matching, c.sti, 0.5f, 5.f, c.age_gender, c.emotions,
        &e);
    // Taken whether or not a worker came back, so that error_ belongs to this call and not to an
    // earlier one.
    error_ = engine_testing::takeError(e);
    // The service hands over a plain pointer, and from here on the unique pointer deletes the
    // worker.
    std::unique_ptr<VideoWorker> worker(made);
    if (worker) {
      apiException* set = nullptr;
      // Ties the static callbacks to this harness. It is done before the worker is returned, so no
      // frame can have been fed without it.
      worker->setThisVW(&harness, &set);
      EXPECT_EQ(set, nullptr);
      // The counter is a member of the fixture, so it outlives a worker held in a test's local
      // variable.
      subscribeAll(*worker, deliveries_);
    }
    return worker;
  }
  std::unique_ptr<VideoWorker> create(const Creation& c, Harness& harness) {
    // Named strings keep the characters alive for the whole call that takes their pointers.
    const std::string config = conf(c.config);
    const std::string recognizer = conf(c.recognizer);
    return create(c, config.c_str(), recognizer.c_str(), harness);
  }

  // Frames [first, end) of the clip to the stream, each waited for by the
  // worker when it keeps stable results.
  static int feedClip(VideoWorker& worker, const std::string& name, int stream, int end,
                      int first = 0) {
    // Returns how many frames were fed, which is fewer than end - first if the clip is shorter.
    // Callers that depend on an exact number compare the result.
    cv::VideoCapture capture(clip(name));
    EXPECT_TRUE(capture.isOpened()) << name;
    cv::Mat frame;
    int fed = 0;
    for (int i = 0; i < end && capture.read(frame); ++i) {
      // Skipped frames are still decoded, since reading is what moves the clip forward. With first
      // 3 and end 20, frames 3 to 19 are fed, which makes 17.
      if (i < first) continue;
      apiException* e = nullptr;
      worker.addVideoFrame(frame.data, frame.cols, frame.rows, 2, false, 0, 0, 0, 0, stream,
                           kNoTimestamp, &e);
      EXPECT_EQ(e, nullptr);
      // The expectation above does not stop the loop, so the error object is released here before
      // the next frame.
      if (e) apiObject_destructor(e);
      ++fed;
    }
    return fed;
  }

  // The worker made directly with `makers` (the service's road but for
  // the makers), from the test root's file or from `config_path`.
  std::unique_ptr<VardoVideoWorker> direct(const Creation& c, Harness& harness, VardoMakers& makers,
                                           std::string config_path = "") {
    // The path is taken by value so that the default can be filled in. An empty one stands for the
    // file named in the creation.
    if (config_path.empty()) config_path = conf(c.config);
    // Must stay open until the constructor below has read the configuration from it.
    const engine_testing::OpenedConfig opened(config_path, c.overrides);
    // The parameters hold just a pointer to these characters, so the string has to live until the
    // worker is made.
    const std::string recognizer = conf(c.recognizer);
    VideoWorker::Params p = harness.params();
    p.recognizer_ini_file = recognizer.c_str();
    p.streams_count = c.streams;
    p.processing_threads_count = c.processing;
    p.matching_threads_count = c.matching;
    p.short_time_identification_enabled = c.sti;
    p.age_gender_threads_count = c.age_gender;
    p.emotions_threads_count = c.emotions;
    // The engine root is derived from the file's folder: "/r/conf/facerec/x.xml" gives
    // "/r/conf/facerec/../../". Errors leave this function as exceptions, whereas create() returns
    // null and fills error_.
    auto worker = std::make_unique<VardoVideoWorker>(
        p, *opened, config_path.substr(0, config_path.rfind('/') + 1) + "../../", makers);
    // The same binding and subscriptions as in create(), so that both ways give workers that
    // deliver alike.
    apiException* set = nullptr;
    worker->setThisVW(&harness, &set);
    EXPECT_EQ(set, nullptr);
    subscribeAll(*worker, deliveries_);
    return worker;
  }

  // The runtimes' and OpenCV's process-wide pools start with their first
  // use: one worker of every kind first, so that thread counts afterwards
  // are the worker's own.
  void warmUp() {
    static bool warm = false;
    if (warm) return;
    // Set before the work, so the warm-up is tried once per process whatever its outcome.
    warm = true;
    Harness harness;
    LoggingMakers makers;
    // Two streams with both estimators, so that their networks have run once before a test starts
    // counting threads.
    Creation c;
    c.streams = 2;
    c.age_gender = 1;
    c.emotions = 1;
    // Stable results, so that every frame fed is tracked and the count
    // waited for comes; without them a busy worker skips frames and the
    // wait would run to its hang guard.
    c.overrides = {{"need_stable_results", 1}};
    auto worker = direct(c, harness, makers);
    feedClip(*worker, "face_walk_480p.mp4", 0, 10);
    feedClip(*worker, "face_walk_480p.mp4", 1, 10);
    // Each of the two streams holds back its last two frames, so 20 fed frames give 20 - 2 * 2 =
    // 16 deliveries.
    ASSERT_TRUE(waitSeen(harness, Kind::tracking, 20 - 2 * kHeldBack));
  }

  // The errors the worker's threads reported, one per line.
  static std::string workerErrors(VideoWorker& worker) {
    // Each call hands out one error and null when there are no more, so the loop empties the list.
    // An empty result means that no error was waiting.
    std::string out;
    for (;;) {
      apiException* e = nullptr;
      worker.checkExceptions(&e);
      if (!e) return out;
      out += engine_testing::takeError(e).second + "\n";
    }
  }

  std::unique_ptr<RorurudAreravo> service_;
  // Written by create() and read by the tests that expect a failure, or to explain an unexpected
  // one.
  std::pair<uint32_t, std::string> error_;
  std::atomic<int> deliveries_{0};
};

// Track ids per frame of a stream's tracking deliveries.
std::map<int, std::set<int>> tracksByFrame(const Harness& harness, int stream) {
  std::map<int, std::set<int>> out;
  for (const Delivery& d : harness.deliveries(Kind::tracking)) {
    if (d.slots[F::stream_id] != stream) continue;
    // Indexing creates the entry even when the delivery has no samples, so a frame without a face
    // appears with an empty set instead of being absent.
    auto& ids = out[static_cast<int>(d.slots[F::frame_id])];
    ids.insert(d.sample_ids.begin(), d.sample_ids.end());
  }
  return out;
}

// Configuration files of a scratch engine root, removed afterwards.
class ScratchFolders {
 public:
  // The process id gives each test process its own folder. Nothing is created on disk until the
  // first write().
  ScratchFolders()
      : root_(std::filesystem::temp_directory_path() /
              ("vw-factory-" + std::to_string(::getpid()))) {}
  // Removing a folder that was never created is no error, so an unused object is destroyed
  // quietly.
  ~ScratchFolders() { std::filesystem::remove_all(root_); }

  // `folder`/`name` holding these members; its path.
  std::string write(const std::string& folder, const std::string& name,
                    const std::string& members) const {
    // Does nothing if the folder exists, so several files can be written to one folder.
    std::filesystem::create_directories(root_ / folder);
    const std::string path = (root_ / folder / name).string();
    // The temporary stream closes the file at the end of the statement, so a caller can open the
    // returned path at once.
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                        << members << "\n</opencv_storage>\n";
    return path;
  }
  // Only forms the path and creates nothing, which is how a test names a file that does not exist.
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

 private:
  std::filesystem::path root_;
};

// The value goes in as it is. A caller that needs a trailing blank to survive parsing supplies the
// quotes itself.
std::string implName(const std::string& value) {
  return "<video_worker_impl_name>" + value + "</video_worker_impl_name>";
}

// Several rows break more than one rule at once, and the expected error shows which check comes
// first. The missing file with a sibling recogniser, for example, must report the folders and not
// the file.
TEST_F(VardoAssemblyTest, TheFactorysChecksInTheirOrderWithTheirTexts) {
  ScratchFolders folders;
  const std::string other = folders.write("conf/facerec", "other.xml", implName("other_kind"));
  const std::string none = folders.write("conf/facerec", "none.xml", "<search_k>3</search_k>");
  const std::string upper =
      folders.write("conf/facerec", "upper.xml", implName("Vardo_video_worker"));
  const std::string blank =
      folders.write("conf/facerec", "blank.xml", implName("\"vardo_video_worker \""));
  const std::string missing = folders.path("conf/facerec/missing.xml");
  // Neither recogniser file is ever written. The checks tested here look at the path alone, so a
  // row can fail at a later check without it.
  const std::string beside = folders.path("conf/facerec/recognizer.xml");
  const std::string sibling = folders.path("conf/other/recognizer.xml");
  // Written out in full because this error names no failed expression, so named() does not fit its
  // form.
  const std::string wrong_name =
      "Error 'error creating VideoWorker: wrong video_worker_impl_name', error code: 0x628918ef.";
  const std::string different = named(
      "sdk_path == sdk_path2",
      "error creating VideoWorker: config files are from different sdk directories", 0x9684a171);
  struct Row {
    const char* name;
    const char* config;
    const char* recognizer;
    // Passed on unchanged. The arrays beside it hold one entry, and the rows use 0 or -1, so no
    // valid override is ever given.
    int overrides_count;
    uint32_t code;
    std::string text;
  };
  // The folders are compared as text: "./conf/facerec/" and "conf/facerec/" are one folder on disk
  // but count as different.
  const std::vector<Row> rows = {
      {"both paths null: the worker's path is tested first", nullptr, nullptr, 0, 0x55a46f96,
       named("video_worker_ini_file != __null",
             "error creating VideoWorker: got NULL instead of video_worker file path", 0x55a46f96)},
      {"recogniser path null", other.c_str(), nullptr, 0, 0x6c894785,
       named("recognizer_ini_file != __null",
             "error creating VideoWorker: got NULL instead of recognizer file path", 0x6c894785)},
      {"recogniser path without a slash, before the roots and the file", missing.c_str(),
       "recognizer.xml", 0, 0x9a9b427f,
       "Assertion 'index >= 0' failed (no slash in the ini file path ), error code: 0x9a9b427f."},
      {"sibling folders", other.c_str(), sibling.c_str(), 0, 0x9684a171, different},
      {"one folder named two ways", "./conf/facerec/x.xml", "conf/facerec/y.xml", 0, 0x9684a171,
       different},
      {"roots compared before the file is opened", missing.c_str(), sibling.c_str(), 0, 0x9684a171,
       different},
      {"file missing", missing.c_str(), beside.c_str(), 0, 0xfdce632b,
       named("vw_file_storage.isOpened()",
             "error creating VideoWorker: ini file '" + missing +
                 "' not opened. System error description: No such file or directory",
             0xfdce632b)},
      {"negative overridden count before the name", other.c_str(), beside.c_str(), -1, 0x83bb2e68,
       "Assertion 'overridden_count >= 0' failed, error code: 0x83bb2e68."},
      {"another implementation", other.c_str(), beside.c_str(), 0, 0x628918ef, wrong_name},
      {"no implementation name", none.c_str(), beside.c_str(), 0, 0x628918ef, wrong_name},
      {"other letter case", upper.c_str(), beside.c_str(), 0, 0x628918ef, wrong_name},
      {"a trailing blank", blank.c_str(), beside.c_str(), 0, 0x628918ef, wrong_name},
  };
  // No row gets a worker, so the callbacks taken from this short-lived harness are never called.
  const VideoWorker::Params p = Harness().params();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const char* names[] = {"search_k"};
    const double values[] = {3};
    apiException* e = nullptr;
    // A refused call must give null as well as the error, so both are checked for each row.
    EXPECT_EQ(service_->createVideoWorker(p.tracking_callback, p.template_created_callback,
                                          p.match_found_callback, p.tracking_lost_callback,
                                          p.sti_person_outdated_callback, row.config,
                                          row.overrides_count, names, values, row.recognizer, 0,
                                          nullptr, nullptr, 1, 0, 0, false, 0, 0, 0, 0, &e),
              nullptr);
    const auto [code, text] = engine_testing::takeError(e);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(text, row.text + ending());
  }
}

// Feeds the clip, waits for the finished frames, then works out from the deliveries which track id
// belongs to the face.
TEST_F(VardoAssemblyTest, TheFaceClipKeepsOneTrackThroughTheServicesWorker) {
  Harness harness;
  Creation c;
  // Without stable results a busy worker skips frames, and the exact count waited for below might
  // never come.
  c.overrides = {{"need_stable_results", 1}};
  auto worker = create(c, harness);
  ASSERT_NE(worker, nullptr) << error_.second;
  // The face is in view for the clip's first 5 s.
  constexpr int kFrames = 40;
  ASSERT_EQ(feedClip(*worker, "face_walk_480p.mp4", 0, kFrames), kFrames);
  // 40 frames are fed and the last two held back, so 38 deliveries are due. On a timeout the
  // message shows what the worker's threads reported.
  ASSERT_TRUE(waitSeen(harness, Kind::tracking, kFrames - kHeldBack)) << workerErrors(*worker);
  EXPECT_EQ(workerErrors(*worker), "");
  // The worker ends before the deliveries are examined, so none is added while they are read.
  worker.reset();
  const auto frames = tracksByFrame(harness, 0);
  // Counts the frames in which each id appears. An id counts once per frame, since the tracks of a
  // frame are a set.
  std::map<int, int> frames_of;
  for (const auto& [frame, tracks] : frames)
    for (const int id : tracks) ++frames_of[id];
  ASSERT_FALSE(frames_of.empty());
  // The id seen in the most frames is taken as the face. The assertion above matters here, because
  // the maximum of an empty map could not be dereferenced.
  const int face = std::max_element(frames_of.begin(), frames_of.end(), [](auto& a, auto& b) {
                     return a.second < b.second;
                   })->first;
  // The face keeps its one id from its first frame on; a passing second
  // detection may open a track of a few frames beside it.
  bool seen = false;
  for (const auto& [frame, tracks] : frames) {
    // The map is ordered by frame number, so this turns true at the face's first frame and stays
    // true. A later frame without the id then fails.
    seen = seen || tracks.count(face) > 0;
    if (seen) {
      EXPECT_EQ(tracks.count(face), 1u) << "frame " << frame;
    }
  }
  // Integer arithmetic: 38 * 9 / 10 is 34, so the face may first appear up to four frames late.
  EXPECT_GE(frames_of[face], (kFrames - kHeldBack) * 9 / 10);
  for (const auto& [id, count] : frames_of) {
    if (id != face) {
      EXPECT_LE(count, 3) << "track " << id;
    }
  }
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker

namespace deze::facerec::vardovideoworker {
namespace {

// Reads the name through the library's own stream wrapper. The thread test expects an empty text
// from workers that have no recogniser.
std::string methodName(VideoWorker& worker) {
  std::ostringstream text;
  deze::stl_wraps::WrapOStreamImpl stream(text);
  apiException* e = nullptr;
  worker.getMethodName(stream, &e);
  EXPECT_EQ(e, nullptr);
  return text.str();
}

// For each row, compares the thread count before, during and after a worker's life, and checks
// which objects the makers were asked for.
TEST_F(VardoAssemblyTest, EveryThreadOfTheWorkerAndNoneAfterIt) {
  ASSERT_NO_FATAL_FAILURE(warmUp());
  struct Row {
    const char* name;
    Creation creation;
    // Callbacker, processing, stage and matching threads, then estimators.
    int threads;
    int conveyor_size;
    // Expected number of calls per maker. Only the names listed are compared, and a 0 states that
    // the object must not be made at all.
    std::map<std::string, int> made;
    // Whether the worker should report a recognition method, which in these rows goes with having
    // recognisers.
    bool method;
  };
  // With one processing and one matching thread this makes three recognisers, and with two
  // processing threads alone four. Both fit two per processing thread and one per matching thread.
  Creation fda2;
  fda2.streams = 2;
  fda2.processing = 1;
  fda2.matching = 1;
  Creation face3;
  face3.config = "video_worker_facetracker.xml";
  face3.streams = 3;
  Creation bare;
  Creation processing2;
  processing2.processing = 2;
  Creation emotions_only;
  emotions_only.emotions = 1;
  // The sums follow the order given at the field. The first row is one callbacker, one processing
  // thread, three stages for each of two streams and one matching thread: 9. The facetracker row
  // has four stages per stream and three detection threads: 1 + 12 + 1 + 3 = 17.
  const std::vector<Row> rows = {
      {"fdatracker, 2 streams, 1 processing thread",
       fda2,
       1 + 1 + 2 * 3 + 1,
       3,
       {{"fdaTracker", 2}, {"recognizer", 3}, {"cnnFitter0", 0}, {"lbfDetector", 0}},
       true},
      // Each of the three head trackers keeps a detection thread.
      {"facetracker, 3 streams: one fitter and one detector",
       face3,
       1 + 3 * 4 + 1 + 3,
       4,
       {{"fdaTracker", 0}, {"cnnFitter0", 1}, {"lbfDetector", 1}, {"recognizer", 0}},
       false},
      {"no processing, no matching, no identification: no recogniser",
       bare,
       1 + 3 + 1,
       3,
       {{"recognizer", 0}, {"ageGenderEstimator", 0}, {"emotionsEstimator", 0}},
       false},
      {"2 processing threads, no matching: four recognisers, an idle matching thread",
       processing2,
       1 + 2 + 3 + 1,
       3,
       {{"recognizer", 4}},
       true},
      {"no age-gender thread: its file unused",
       emotions_only,
       1 + 3 + 1 + 1,
       3,
       {{"ageGenderEstimator", 0}, {"emotionsEstimator", 1}},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken anew for each row, so the differences below cover this row's worker alone.
    const int before = threadCount();
    Harness harness;
    LoggingMakers makers;
    auto worker = direct(row.creation, harness, makers);
    // Read straight after construction with no frame fed, so the constructor itself must have
    // started every thread.
    EXPECT_EQ(threadCount() - before, row.threads);
    apiException* e = nullptr;
    EXPECT_EQ(worker->getStreamsCount(&e), row.creation.streams);
    for (int s = 0; s < row.creation.streams; ++s)
      EXPECT_EQ(worker->getTrackingConveyorSize(s, &e), row.conveyor_size);
    EXPECT_EQ(e, nullptr);
    for (const auto& [name, count] : row.made) EXPECT_EQ(makers.count(name), count) << name;
    const std::string method = methodName(*worker);
    EXPECT_EQ(method.empty(), !row.method) << method;
    // Destroyed while the makers are still in scope, because their weak pointers then show whether
    // anything kept a made object alive.
    worker.reset();
    EXPECT_EQ(threadCountSettledAt(before), before);
    EXPECT_TRUE(makers.allReleased());
  }
}

// A worker made by the service tracks and estimates only when it has no
// processing thread: no template and no match ever reach the callbacks.
TEST_F(VardoAssemblyTest, WithoutProcessingThreadsTheWorkerTracksAndEstimatesOnly) {
  // Processing and matching stay at zero while both estimators get a thread, so any template or
  // match seen at the end would be wrong.
  Harness harness;
  Creation c;
  c.overrides = {{"need_stable_results", 1}};
  c.age_gender = 1;
  c.emotions = 1;
  auto worker = create(c, harness);
  ASSERT_NE(worker, nullptr) << error_.second;
  constexpr int kFrames = 30;
  ASSERT_EQ(feedClip(*worker, "face_walk_480p.mp4", 0, kFrames), kFrames);
  ASSERT_TRUE(waitSeen(harness, Kind::tracking, kFrames - kHeldBack));
  // Estimates are computed on their own threads and arrive with some later tracking delivery, so
  // the test looks for them repeatedly.
  bool estimated = false;
  // At most 200 rounds with 50 ms between them, so at least 10 s pass before the test gives up.
  for (int i = 0; i < 200 && !estimated; ++i) {
    // The sample count and the key lookups come first, since at(0) and at() would throw on a
    // delivery without samples or estimates. One delivery must hold both estimates for its first
    // sample.
    for (const Delivery& d : harness.deliveries(Kind::tracking))
      if (d.slots[F::samples_count] > 0 && d.ints.count(F::samples_age_gender_set) &&
          d.ints.at(F::samples_age_gender_set).at(0) && d.ints.count(F::samples_emotions_set) &&
          d.ints.at(F::samples_emotions_set).at(0))
        estimated = true;
    if (!estimated) {
      // Feeds frame 30 again, a single one, because finished frames, and with them new deliveries,
      // come only as further frames enter.
      ASSERT_EQ(feedClip(*worker, "face_walk_480p.mp4", 0, kFrames + 1, kFrames), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(estimated);
  // Nothing can be delivered after this, so the two zero counts below are final.
  worker.reset();
  EXPECT_EQ(harness.seen(Kind::template_created), 0u);
  EXPECT_EQ(harness.seen(Kind::match_found), 0u);
}

// With both data flags on, the settings make both estimators before the check that forbids the
// pair, so the failure has real objects to release.
TEST_F(VardoAssemblyTest, AFailureAtTheLastCheckReleasesBothLivenessEstimatorsAndStartsNoThread) {
  ASSERT_NO_FATAL_FAILURE(warmUp());
  const int before = threadCount();
  Harness harness;
  LoggingMakers makers;
  Creation c;
  c.overrides = {{"depth_data_flag", 1}, {"ir_data_flag", 1}};
  try {
    direct(c, harness, makers);
    // Reached only if no exception came, in which case the test must not pass silently.
    ADD_FAILURE() << "made";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x1cbfd720u);
    // The text ends at the error code, because a directly made worker's exception does not pass
    // through the service.
    EXPECT_STREQ(e.what(),
                 "Assertion '!_tracking_block.depth_data_flag || !_tracking_block.ir_data_flag' "
                 "failed (Simultaneous work with an IR and depth is not provided ), error code: "
                 "0x1cbfd720.");
  }
  // These counts give meaning to the release check below, which would also hold if nothing had
  // been made.
  EXPECT_EQ(makers.count("depthLivenessEstimator"), 1);
  EXPECT_EQ(makers.count("irLivenessEstimator"), 1);
  EXPECT_TRUE(makers.allReleased());
  EXPECT_EQ(threadCountSettledAt(before), before);
}

// The stage binding runs after the processing threads started: its
// failure stops them before anything they use goes.
TEST_F(VardoAssemblyTest, AFailureAfterTheProcessingThreadsStartedStopsThem) {
  ASSERT_NO_FATAL_FAILURE(warmUp());
  const int before = threadCount();
  Harness harness;
  LoggingMakers makers;
  const std::string path = conf("video_worker_fdatracker.xml");
  const engine_testing::OpenedConfig opened(path);
  // A separate copy, because the settings pass takes the configuration as a changeable reference.
  OverriddenConfig config = *opened;
  const std::string recognizer = conf("recognizer_method9v300.xml");
  VideoWorker::Params p = harness.params();
  p.recognizer_ini_file = recognizer.c_str();
  p.streams_count = 2;
  p.processing_threads_count = 2;
  p.age_gender_threads_count = 1;
  // The same form of root that direct() derives from the file's path.
  const std::string sdk = root_ + "/conf/facerec/../../";
  // The settings are read here and not by the constructor, so that the test can supply stages of
  // its own.
  auto settings = readVardoSettings(config, p, sdk, makers);
  VardoStages stages;
  stages.start_all_threads = true;
  int running = 0;
  // The thread count is recorded from inside the failing step, the one moment when the threads
  // started earlier can be seen running.
  stages.bind_stages = [&](VardoVideoWorker&) -> std::vector<std::vector<StageFunction>> {
    running = threadCount() - before;
    throw std::runtime_error("no stages");
  };
  // A constructor that throws never reaches its class's destructor, so the threads must be stopped
  // by the unwinding itself. The settings are moved in, so they end with the failed worker.
  EXPECT_THROW(VardoVideoWorker(p, std::move(settings), std::move(stages)), std::runtime_error);
  // The callbacker and both processing threads ran.
  EXPECT_EQ(running, 3);
  EXPECT_EQ(threadCountSettledAt(before), before);
  EXPECT_TRUE(makers.allReleased());
}

TEST_F(VardoAssemblyTest, AConfigurationWithoutSearchKFailsAtItsCheck) {
  engine_testing::ScratchEngineRoot scratch;
  // The real configuration with the one member taken out, so that no earlier check can fail in its
  // place.
  const std::string path = scratch.write(
      "video_worker",
      vw_testing::workerConfigMembers("video_worker_fdatracker.xml", {{"search_k", std::nullopt}}));
  // Put beside the configuration, so that the comparison of the two folders passes and the
  // search_k check is reached.
  const std::string recognizer = path.substr(0, path.rfind('/') + 1) + "recognizer.xml";
  Harness harness;
  EXPECT_EQ(create(Creation(), path.c_str(), recognizer.c_str(), harness), nullptr);
  EXPECT_EQ(error_.first, 0x207a40f0u);
  // Made through the service, so the suffix is expected here.
  EXPECT_EQ(error_.second, named("_matching_block.search_k > 0",
                                 "error creating VideoWorker: wrong search_k", 0x207a40f0) +
                               ending());
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker

namespace deze::facerec::vardovideoworker {
namespace {

// The exact start of a block, line breaks included. It is matched at the front of a write and
// searched for again behind it.
constexpr char kFrameTracked[] = "\n VideoWorker frame tracked  --[[\n  - - - time: ";

// (stream, frame) of every "frame tracked" block written; each block is
// one whole write.
std::vector<std::pair<int, int>> trackedBlocks(const vw_testing::CapturedClog& clog) {
  // Static, so the expression is compiled once, although the tests call this function repeatedly,
  // one of them in a polling loop.
  static const std::regex ids(" stream_id +: (\\d+)\n frame_id +: (\\d+)\n");
  std::vector<std::pair<int, int>> out;
  for (const std::string& write : clog.writes()) {
    if (write.find("frame tracked") == std::string::npos) continue;
    // The three expectations show that blocks of different threads never mix: a write begins with
    // the header, holds it once and ends with the closing brackets. The search from position 1
    // skips the header just matched.
    EXPECT_EQ(write.rfind(kFrameTracked, 0), 0u) << write;
    EXPECT_EQ(write.find(kFrameTracked, 1), std::string::npos) << write;
    EXPECT_EQ(write.substr(write.size() - 4), "\n]]\n") << write;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(write, m, ids)) << write;
    // The expectation above does not stop the function, so an unmatched write must be skipped here
    // before its groups are converted.
    if (!m.empty()) out.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
  }
  return out;
}

// Adds nothing to the fixture. The name puts the teardown tests in a suite of their own.
class VardoTeardownTest : public VardoAssemblyTest {};

TEST_F(VardoTeardownTest, FramesStillQueuedAreNeverTracked) {
  // Declared before the worker, so it is still capturing while the worker is destroyed and
  // afterwards.
  const vw_testing::CapturedClog clog;
  Harness harness;
  Creation c;
  c.streams = 4;
  c.overrides = {{"need_stable_results", 1}, {"debug_log_enabled", 1}};
  auto worker = create(c, harness);
  ASSERT_NE(worker, nullptr) << error_.second;
  constexpr int kFrames = 25;
  // No waiting for results here: the worker is destroyed right after the last frame goes in, with
  // work still pending.
  for (int s = 0; s < c.streams; ++s) feedClip(*worker, "face_walk_480p.mp4", s, kFrames);
  worker.reset();
  const auto tracked = trackedBlocks(clog);
  EXPECT_LT(tracked.size(), static_cast<size_t>(c.streams * kFrames));
  // Each stream's frames were tracked in order, up to where it stopped.
  std::map<int, int> next;
  // A new stream starts at 0 in the map, and each block must hold the next number. A gap, a repeat
  // or a swapped pair fails.
  for (const auto& [stream, frame] : tracked) EXPECT_EQ(frame, next[stream]++);
  // Gives a thread that had survived the destructor time to write another block, which the second
  // count would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(trackedBlocks(clog).size(), tracked.size());
}

TEST_F(VardoTeardownTest, DeliveriesStillQueuedReachNoSubscriber) {
  const vw_testing::CapturedClog clog;
  Harness harness;
  Creation c;
  c.overrides = {{"need_stable_results", 1}, {"debug_log_enabled", 1}};
  auto worker = create(c, harness);
  ASSERT_NE(worker, nullptr) << error_.second;
  // The subscriber opens the first latch to say that it is being held, and the test opens the
  // second to let it go.
  vw_testing::Latch blocked, release;
  std::atomic<int> calls{0};
  // The worker gets only the address of this function object, so it has to stay in scope until the
  // worker is gone.
  std::function<void(const Delivery&)> hold = [&](const Delivery&) {
    // Only the first call waits. Further calls would return at once and raise the count, which is
    // what the last checks look for.
    if (calls++ == 0) {
      blocked.open();
      release.wait();
    }
  };
  apiException* e = nullptr;
  worker->addTrackingCallback(vw_testing::subscriber(&vw_testing::functionSubscriber), &hold, &e);
  ASSERT_EQ(e, nullptr);
  // The first frame finishes once the two after it are in.
  feedClip(*worker, "face_walk_480p.mp4", 0, 1 + kHeldBack);
  // From here on the callbacker thread is stuck inside the subscriber, so deliveries that finish
  // later can only queue.
  ASSERT_TRUE(blocked.wait());
  // More frames finish and queue their deliveries behind the held one.
  constexpr int kFrames = 20;
  // Feeds frames 3 to 19, as frames 0 to 2 are already in. In all 20 frames are fed.
  feedClip(*worker, "face_walk_480p.mp4", 0, kFrames, 1 + kHeldBack);
  // 20 - 2 = 18 frames finish, the held one included.
  const size_t finished = kFrames - kHeldBack;
  // Polls the debug log, because the callbacks are blocked and cannot tell how many frames have
  // finished. The limit is 30000 * 10 ms, or five minutes.
  for (int i = 0; i < 30000 && trackedBlocks(clog).size() < finished; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(trackedBlocks(clog).size(), finished);

  // The other thread resets the unique pointer, which empties it before deleting, so this thread
  // needs its own pointer. The worker still exists while it is used, since its destructor cannot
  // finish with the callbacker held.
  VideoWorker* const raw = worker.get();
  std::thread destroying([&] { worker.reset(); });
  while (!raw->callbackerStopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Released only once the callbacker has been told to stop. Earlier, it could go on to the next
  // queued delivery and the count of one would not hold.
  release.open();
  destroying.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(harness.seen(Kind::tracking), 1u);
}

TEST_F(VardoTeardownTest, AWorkerDestroyedFromItsOwnSubscriberEndsTheProcess) {
  // In this style the child process starts the test program afresh and runs just this test, so it
  // does not inherit a copy of a process whose threads are missing.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The worker is released from its unique pointer so that the subscriber's delete is the only
  // one. Failing to make the worker, or surviving the 60 s, exits with 0, which does not count as
  // a death and fails the test.
  EXPECT_DEATH(
      {
        Harness harness;
        auto worker = create(Creation(), harness);
        if (!worker) std::exit(0);
        VideoWorker* raw = worker.release();
        std::function<void(const Delivery&)> destroy = [&](const Delivery&) { delete raw; };
        apiException* e = nullptr;
        raw->addTrackingCallback(vw_testing::subscriber(&vw_testing::functionSubscriber), &destroy,
                                 &e);
        feedClip(*raw, "face_walk_480p.mp4", 0, 1 + kHeldBack);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::exit(0);
      },
      "VideoWorker destroyed on its own callbacker thread");
}

TEST_F(VardoTeardownTest, TheDebugLogFromTheEnvironmentHoldsEveryFinishedFrameOnce) {
  // Set before the worker is made. The overrides below leave the log switch out, so the variable
  // alone turns the log on.
  const vw_testing::ScopedVariable enabled("RUZODE_VIDEOWORKER_DEBUG_LOG_ENABLED", "1");
  const vw_testing::CapturedClog clog;
  Harness harness;
  Creation c;
  c.overrides = {{"need_stable_results", 1}};
  auto worker = create(c, harness);
  ASSERT_NE(worker, nullptr) << error_.second;
  constexpr int kFrames = 20;
  feedClip(*worker, "face_walk_480p.mp4", 0, kFrames);
  ASSERT_TRUE(waitSeen(harness, Kind::tracking, kFrames - kHeldBack));
  // Ends the worker before the text is read, so the capture is complete.
  worker.reset();
  const std::string text = clog.text();
  const std::string created = "VideoWorker::VideoWorker created, debug log enabled --[[";
  EXPECT_NE(text.find(created), std::string::npos);
  // A second search from just behind the first hit finds nothing, so the line was written exactly
  // once.
  EXPECT_EQ(text.find(created, text.find(created) + 1), std::string::npos);
  const auto tracked = trackedBlocks(clog);
  // Fatal on a mismatch, because the loop below indexes the list by frame number.
  ASSERT_EQ(tracked.size(), static_cast<size_t>(kFrames - kHeldBack));
  for (int i = 0; i < kFrames - kHeldBack; ++i) EXPECT_EQ(tracked[i], std::make_pair(0, i));
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker

namespace deze::facerec::vardovideoworker {
namespace {

// Frees the objects of every record a poll hands out; how many there were.
int releasePolled(const void* poll_record) {
  // A poll may return no record at all, which counts as nothing found.
  if (!poll_record) return 0;
  const Delivery record = vw_testing::readPayload(Kind::tracking, poll_record);
  // Each slot of the outer record leads to a record of another kind, and the kind decides which
  // objects must be freed.
  const std::pair<int, Kind> slots[] = {{F::poll_tracking, Kind::tracking},
                                        {F::poll_match_found, Kind::match_found},
                                        {F::poll_sti_person_outdated, Kind::sti_person_outdated},
                                        {F::poll_template_created, Kind::template_created},
                                        {F::poll_tracking_lost, Kind::tracking_lost}};
  int found = 0;
  for (const auto& [slot, kind] : slots)
    if (const void* inner = vw_testing::recordAt(record, slot)) {
      // The objects in a polled record belong to whoever polled it, so skipping this would leak
      // them on each poll.
      vw_testing::destroyObjects(kind, inner);
      ++found;
    }
  return found;
}

// A lifecycle test's cycles are split into kLifecycleParts instances of it,
// so that one instance stays a few minutes long on a small loaded machine;
// part p runs the cycles i with i % kLifecycleParts == p.
constexpr int kLifecycleParts = 5;

// Whole workers made through the service, fed on four streams at the
// clip's pace while a poller takes their results, and destroyed mid-clip.
class VardoLifecycleTest : public VardoAssemblyTest, public ::testing::WithParamInterface<int> {
 protected:
  static constexpr int kStreams = 4;

  // Turns on every sort of thread the worker can have, so a teardown meets all of them at work.
  // Stable results stay off, so a busy worker skips frames instead of holding up the feeders.
  static Creation whole() {
    Creation c;
    c.streams = kStreams;
    c.processing = 1;
    c.matching = 1;
    c.sti = true;
    c.age_gender = 1;
    c.emotions = 1;
    return c;
  }

  static const std::vector<cv::Mat>& frames() {
    // Decoded once per process and then only read, so the feeder threads can share the frames
    // without a lock.
    static const std::vector<cv::Mat> clip_frames =
        engine_testing::road::clipFrames(clip("face_walk_480p.mp4"), 50);
    return clip_frames;
  }

  // One worker's life: the feeders and the poller stop at `moment`, the
  // worker is destroyed at once, with frames still in its queues and
  // stages. Every thread it started is gone afterwards and no callback
  // comes after its destructor.
  void cycle(std::chrono::microseconds moment) {
    // Counted before the feeders and the poller exist. They are joined before the later count, so
    // the two can be compared.
    const int before = threadCount();
    Harness harness;
    // The cycle compares only numbers of callbacks, so the deliveries themselves need not be
    // stored.
    harness.keep = false;
    auto worker = create(whole(), harness);
    // Fatal before any thread has been started, so an early return leaves no running thread
    // behind.
    ASSERT_NE(worker, nullptr) << error_.second;
    std::atomic<bool> stop{false};
    std::atomic<int> polled{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kStreams; ++s)
      threads.emplace_back([&, s] {
        // Ends at the stop flag or at the clip's end, whichever comes first.
        for (size_t i = 0; i < frames().size() && !stop; ++i) {
          const cv::Mat& frame = frames()[i];
          apiException* e = nullptr;
          worker->addVideoFrame(frame.data, frame.cols, frame.rows, 2, false, 0, 0, 0, 0, s,
                                kNoTimestamp, &e);
          EXPECT_EQ(e, nullptr);
          if (e) apiObject_destructor(e);
          // 50 frames at 40 ms each last about 2 s, the same span that the random moments are
          // drawn from.
          std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
      });
    threads.emplace_back([&] {
      while (!stop) {
        apiException* e = nullptr;
        polled += releasePolled(worker->poolTrackResults(0, &e));
        EXPECT_EQ(e, nullptr);
        if (e) apiObject_destructor(e);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    // The main thread only waits here, while the feeders and the poller work.
    std::this_thread::sleep_for(moment);
    stop = true;
    // All of them use the worker through the same pointer, so they must be finished before it is
    // reset below.
    for (std::thread& t : threads) t.join();
    // Has to be asked while the worker still exists, since its errors are gone with it.
    EXPECT_EQ(workerErrors(*worker), "");
    worker.reset();
    EXPECT_EQ(threadCountSettledAt(before), before);
    const auto seen = [&] {
      size_t all = 0;
      for (const Kind kind : {Kind::tracking, Kind::template_created, Kind::match_found,
                              Kind::tracking_lost, Kind::sti_person_outdated})
        all += harness.seen(kind);
      return all;
    };
    // Taken right after the destructor. If the sum grows during the pause that follows, a callback
    // came too late.
    const size_t at_end = seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(seen(), at_end);
  }

  // The first worker starts the runtimes' process-wide pools.
  void warmUpWhole() {
    static bool warm = false;
    if (warm) return;
    warm = true;
    // The smaller warm-up goes first, then a worker with the processing, matching and
    // identification parts that it lacks.
    ASSERT_NO_FATAL_FAILURE(warmUp());
    Harness harness;
    auto worker = create(whole(), harness);
    ASSERT_NE(worker, nullptr) << error_.second;
    for (int s = 0; s < kStreams; ++s)
      feedClip(*worker, "face_walk_480p.mp4", s, 10);
    // A small number suffices: without stable results frames may be skipped, so no exact count can
    // be expected from the 40 fed.
    ASSERT_TRUE(harness.waitFor(Kind::tracking, 4));
  }
};

// VUD_LIFECYCLE_CYCLES, when set, gives the count of cycles or moments of
// a test instead (the repeated runs on a starved or instrumented machine).
int cyclesOr(int count) {
  // The variable is read at each call, and a text that does not begin with a number makes
  // std::stoi throw.
  const char* given = std::getenv("VUD_LIFECYCLE_CYCLES");
  return given ? std::stoi(given) : count;
}

TEST_P(VardoLifecycleTest, TwentyWorkersDestroyedMidClipLeaveNoThread) {
  ASSERT_NO_FATAL_FAILURE(warmUpWhole());
  // Part 2 of 5 runs cycles 2, 7, 12 and 17. With the count set to 7 it runs cycle 2 alone, while
  // part 0 runs 0 and 5.
  for (int i = GetParam(); i < cyclesOr(20); i += kLifecycleParts) {
    SCOPED_TRACE("cycle " + std::to_string(i));
    // Half a second into the clip: its frames are queued on every stream.
    ASSERT_NO_FATAL_FAILURE(cycle(std::chrono::milliseconds(500)));
  }
}

// The moment is drawn from the first 2 s of the clip; VUD_TEARDOWN_SEED
// repeats a run: every part draws all the moments and takes its own.
TEST_P(VardoLifecycleTest, DestroyedAtFiftyRandomMoments) {
  ASSERT_NO_FATAL_FAILURE(warmUpWhole());
  const char* given = std::getenv("VUD_TEARDOWN_SEED");
  // Without the variable each part draws a seed of its own, so a run is repeated with the seed
  // printed by the part that failed.
  const unsigned seed = given ? static_cast<unsigned>(std::stoul(given)) : std::random_device()();
  std::cout << "VUD_TEARDOWN_SEED=" << seed << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937 random(seed);
  // Both ends are included, so a worker may also be destroyed with no wait at all after its
  // feeders start.
  std::uniform_int_distribution<int> microseconds(0, 2'000'000);
  for (int i = 0; i < cyclesOr(50); ++i) {
    // Drawn before the part is tested, so that moment i is the same in all parts for one seed.
    // Skipping first would shift the sequence.
    const int moment = microseconds(random);
    if (i % kLifecycleParts != GetParam()) continue;
    SCOPED_TRACE("moment " + std::to_string(i) + ": " + std::to_string(moment) + " us, seed " +
                 std::to_string(seed));
    ASSERT_NO_FATAL_FAILURE(cycle(std::chrono::microseconds(moment)));
  }
}

// The end of the range is left out, so the parts are 0 to 4 and together they cover each cycle
// once.
INSTANTIATE_TEST_SUITE_P(Parts, VardoLifecycleTest, ::testing::Range(0, kLifecycleParts));

}  // namespace
}  // namespace deze::facerec::vardovideoworker
