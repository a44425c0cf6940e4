// The matcher on the real database road, in an in-process queue: the
// platform peer on 127.0.0.1 serves persons whose templates the real face
// network made from enrolment pictures, the database synchronisation node
// keeps them and shares them, and the matcher node finds the person of a
// best shot of the face clip. Skipped without the face networks
// (scripts/setup.sh makes them).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "agent_road_rig.h"
#include "camera_test_media.h"
#include "configuration_path.h"
#include "database/database_sync_handler.h"
#include "deze/service.h"
#include "face/concurrent_attribute_split_helpers.h"
#include "face/generic_matcher_handler.h"
#include "face_calibration.h"
#include "face_engine_workspace.h"
#include "fake_platform.h"
#include "node_test_workers.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "recognition_service_answerer.h"
#include "vud/data/json_serializer.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace matcher_database_road_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using agent_road_rig::gate;
using TemplateHandle = deze::light_shared_ptr<deze::Template>;
using vud::data::ContextPath;
using vud::spoilable_future::future_status;
using namespace std::chrono_literals;

// The peer is built with this token and the node's settings carry it, so both sides agree.
// pipeline() pastes it into JSON text unescaped: it must hold no quote or backslash.
const std::string kToken = "tok-road-41";

// How long the database changes under searches: the thread sanitizer's
// build gets the long run, the others a short one.
#if defined(__SANITIZE_THREAD__)
constexpr auto kChurn = std::chrono::seconds(30);
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Nested in its own #if because a compiler without __has_feature could not parse the call, even
// behind a defined() test on the same line.
constexpr auto kChurn = std::chrono::seconds(30);
#else
constexpr auto kChurn = std::chrono::seconds(4);
#endif
#else
constexpr auto kChurn = std::chrono::seconds(4);
#endif

// matchOf() gives its tasks this type and pipeline() relates it to the matcher's request gate. If
// the two differed, requests would get no answer and matchOf() would run out of patience.
constexpr const char* kRequests = "splitter.requests";

// Two nodes wired in a ring: the matcher asks through "matcher.ask", the database node answers
// through "db.shared". start() uses the result twice, to build the rig and to broadcast, so both
// must come from the same host.
Context pipeline(const std::string& host) {
  Context sync = vud::data::JSONSerializer::deserialize(
      R"({"id": "db-1", "internal_name": "DatabaseSyncHandler", "token": ")" + kToken +
      R"(", "host": ")" + host +
      R"(", "sync_database_timeout": 1, "desired_far": 0.01, "try_sync_database_timeout": 1,
          "VUD_dictionary": {"template_lite": "template"},
          "VUD_method_version": {"last_template_version": "template9v300"}})");
  sync["gates"] = node_testing::arrayOf(
      {gate("in", "db.ask", "get_database"), gate("out", "db.shared", "share_database")});
  Context matcher = vud::data::JSONSerializer::deserialize(
      R"({"id": "matcher", "internal_name": "RuzodeMatchingProcessingBlock",
          "desired_score": 0, "desired_far": 0.01, "desired_frr": 0,
          "VUD_method_version": {"last_template_version": "template9v300"}})");
  matcher["gates"] = node_testing::arrayOf({gate("in", "matcher.requests", "face_matching_request"),
                                            gate("in", "matcher.share", "share_database"),
                                            gate("out", "matcher.ask", "get_database")});
  // Keyed by the receiving gate, with the list of its sources as the value: "db.ask" takes what
  // "matcher.ask" puts out, not the other way round.
  Context relations;
  relations["matcher.requests"] = node_testing::arrayOf({Context(kRequests)});
  relations["matcher.share"] = node_testing::arrayOf({Context("db.shared")});
  relations["db.ask"] = node_testing::arrayOf({Context("matcher.ask")});
  return node_testing::compiledSettings({sync, matcher}, relations);
}

using face_calibration::rotated;
using face_calibration::scaled;

// Flip code 1 swaps left and right. The result has its own pixels, so the caller's picture stays
// as it was.
cv::Mat mirrored(const cv::Mat& picture) {
  cv::Mat out;
  cv::flip(picture, out, 1);
  return out;
}

// Members are destroyed in reverse order of declaration: the answerer goes before the rig whose
// queue it was given, and the log capture outlives both.
class RoadTest : public ::testing::Test {
 protected:
  // A skip returns from here and the test body does not run, but TearDown still does, so TearDown
  // must not count on anything made below the skip.
  void SetUp() override {
    faces = vud::testing::testEnvironment("VUD_FACE_MODELS");
    root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
    if (!fs::exists(root + "/share/facerec/METHOD9v300/part1.enc") ||
        !fs::exists(faces + "/face_swapped.jpg")) {
      GTEST_SKIP() << "no real face network: run scripts/setup.sh";
    }
    // The file name is appended to this path without a separator, so the path has to end with one.
    // The folder must be complete before the service and the capturer are created from it.
    confDir = face_engine_workspace::layOut(engineRoot.path());
    face_calibration::loadKeys(confDir);
    fs::copy_file(root + "/conf/facerec/fld_capturer_uld_mesh.xml",
                  confDir + "fld_capturer_uld_mesh.xml");
    service = deze::RorurudAreravo::createService(root + "/lib/rozurezrec.so", confDir);
    recognizer =
        service->createRecognizer(deze::Config("method9v300_recognizer.xml"), true, true, false);
    capturer = service->createCapturer(deze::Config("fld_capturer_uld_mesh.xml"));
    // A static setting that outlives the fixture, hence the one second put back in TearDown.
    DatabaseSyncHandler::setTimeUnit(50ms);
  }
  void TearDown() override {
    DatabaseSyncHandler::setTimeUnit(1s);
    vud::modules::model_keys::clear();
  }

  // Takes the first face only and throws when there is none, which ends the test as failed. No row
  // step is handed over, so the picture must be 8-bit BGR with its rows stored without gaps; a
  // view cut out of a larger picture would be misread.
  TemplateHandle templateOf(const cv::Mat& picture) const {
    const auto samples = capturer->capture(
        deze::RawImage(picture.cols, picture.rows, deze::IRawImage::FORMAT_BGR, picture.data));
    if (samples.empty()) throw std::runtime_error("no face");
    return recognizer->processing(*samples[0]);
  }
  // The saved form of a template, which is what the peer's add and update events carry.
  static std::string bytesOf(const TemplateHandle& t) {
    std::ostringstream out;
    t->save(out);
    return out.str();
  }
  std::string bytesOf(const cv::Mat& picture) const { return bytesOf(templateOf(picture)); }
  // imread reports an unreadable file by an empty picture, not by an exception. IMREAD_COLOR gives
  // the three BGR channels that templateOf() declares.
  cv::Mat photo(const char* name) const { return cv::imread(faces + "/" + name, cv::IMREAD_COLOR); }
  // A frame of the face clip with the astronaut's head in view.
  cv::Mat clipFrame() const {
    vud::testing::TempDir dir;
    camera_testing::makeFaceClip(dir.file("face.mp4"));
    cv::VideoCapture clip(dir.file("face.mp4"));
    cv::Mat frame;
    // Reads up to sixteen frames, i = 0 to 15, each over the last, so the frame at index 15 is the
    // one left.
    for (int i = 0; i <= 15 && clip.read(frame); ++i) {
    }
    return frame.clone();
  }

  // Starts the two nodes on a queue whose engine service is this test's.
  // `stored`, when given, is a database folder laid in place first.
  void start(const std::string& host, const std::string& stored = "") {
    rig = std::make_unique<node_testing::PipelineRig>(pipeline(host));
    // Comes before the stored folder is copied, since databaseDir is read from the paths just
    // below.
    rig->paths->setDatabasePaths("VUD");
    // The copy must be finished before the synchronisation node is created, or its start-up load
    // could miss the persons.
    if (!stored.empty()) {
      fs::create_directories(rig->paths->databaseDir);
      fs::copy(stored, rig->paths->databaseDir,
               fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    answerer = std::make_unique<service_testing::RecognitionServiceAnswerer>(rig->queue, service);
    // The ids "db-1" and "matcher" are those of the nodes in pipeline(); each worker finds its
    // settings by them.
    rig->queue->addWorker(
        std::make_shared<DatabaseSyncHandler>(rig->queue, rig->logger, rig->paths, "db-1"));
    rig->queue->addWorker(
        getMatcherHandler().createAndAddToQueue(rig->queue, rig->logger, rig->paths, "matcher"));
    // The synchronisation node takes its settings from a broadcast.
    rig->feed.publish(pipeline(host));
  }

  // The match result of a promised request for `t`.
  Context matchOf(const TemplateHandle& t) {
    // Sends one task holding one object and polls the future kept here. All state is local to the
    // call, so the churn test's two threads can search side by side on one queue.
    Context object;
    object["template"] = t;
    cash::ContextPromise promise;
    cash::ContextFuture future = promise.get_future();
    // A second future from the same promise, for the object itself. It has to be taken before the
    // promise is moved on the next line.
    object["match_result"]["future"] = promise.get_future();
    object["match_result"]["promise"] = std::move(promise);
    Queue::Task task;
    task.type = kRequests;
    task["objects"].push_back(std::move(object));
    // Names the place of the promise inside the task: objects, entry 0, match_result. With more
    // objects each would need a path of its own.
    task["face_match_result_paths"].push_back(ContextPath() / ContextPath::StringEntry("objects") /
                                              ContextPath::IntegerEntry(0) /
                                              ContextPath::StringEntry("match_result"));
    rig->queue->addTask(std::move(task), Queue::QUEUED);
    const auto end = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (future.status() == future_status::pending && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
    // An empty Context stands for no answer in time or a future that did not become ready. Reading
    // "candidates" from it with at() throws, so a caller that must go on checks empty() first.
    return future.status() == future_status::ready ? future.get() : Context();
  }
  static std::string profileOf(const Context& result) {
    // No candidate gives an empty name, which differs from every profile used here; a check that
    // someone is not named therefore also passes when nobody is.
    if (result.at("candidates").empty()) return "";
    return result.at("candidates")[0]
        .at("person_matched_data")
        .at("profile_uuid")
        .get<std::string>();
  }
  // `count` is the total since the capture began, not the number of new lines: to wait for a
  // second line with the same text, pass 2.
  bool waitForUpdates(const std::string& line, std::size_t count) const {
    return waitForUpdates(capture, line, count);
  }
  static bool waitForUpdates(const queue_testing::LogCapture& log, const std::string& line,
                             std::size_t count) {
    const auto end = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (log.matching(line).size() < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::string faces;
  std::string root;
  vud::testing::TempDir engineRoot;
  std::string confDir;
  deze::light_shared_ptr<deze::RorurudAreravo> service;
  deze::light_shared_ptr<deze::Recognizer> recognizer;
  deze::light_shared_ptr<deze::Capturer> capturer;
  queue_testing::LogCapture capture;
  std::unique_ptr<node_testing::PipelineRig> rig;
  std::unique_ptr<service_testing::RecognitionServiceAnswerer> answerer;
};

TEST_F(RoadTest, EnrolledPersonsAreFoundAndChangesRebuildTheIndex) {
  FakePlatform peer(kToken);
  const cv::Mat hopper = photo("grace_hopper.jpg");
  // Shrunk and turned by 6, so that the enrolled picture is not the one the clip shows and the
  // match has to bridge a real difference.
  const TemplateHandle astronaut = templateOf(rotated(scaled(photo("astronaut.png"), 0.8), 6));
  // The first argument is the state the node already has, the "state" inside is the one it moves
  // to. The feeds form a chain, "" to s1, s1 to s2, s2 to s3, and a break in it would leave the
  // later events unserved.
  peer.feed("",
            {{"state", "s1"},
             {"events",
              {FakePlatform::addEvent("p-astronaut", "person-astronaut", "t-a", bytesOf(astronaut)),
               FakePlatform::addEvent("p-hopper", "person-hopper", "t-h",
                                      bytesOf(scaled(mirrored(hopper), 0.85)))}}});
  const TemplateHandle bestShot = templateOf(clipFrame());
  const TemplateHandle stranger = templateOf(photo("face_swapped.jpg"));
  const TemplateHandle hopperShot = templateOf(hopper);
  start(peer.host());
  if (!waitForUpdates("Update recieved: 2 templates total.", 1)) {
    for (const auto& line : capture.lines())
      std::cout << line.severity << " " << line.message.substr(0, 300) << "\n";
    FAIL() << ::testing::PrintToString(rig->errorTexts()) << peer.requests().size();
  }

  const Context found = matchOf(bestShot);
  // Two persons are enrolled, yet just the one within reach of the best shot may be listed.
  ASSERT_EQ(found.at("candidates").size(), 1u);
  EXPECT_EQ(profileOf(found), "p-astronaut");
  EXPECT_TRUE(found.at("considered_found").get<bool>());
  const Context& candidate = found.at("candidates")[0];
  // 0.01 is the "desired_far" given to the matcher in pipeline(), so this is the distance limit it
  // should be working with.
  const double threshold = static_cast<float>(recognizer->getROCCurvePointByFAR(0.01f).distance);
  EXPECT_LT(candidate.at("distance").get<double>(), threshold);
  // The same pair compared directly by the recognizer: the matcher's index must give the same
  // figures, within a wider margin for the distance than for the rates.
  const auto point = recognizer->verifyMatch(*bestShot, *astronaut);
  EXPECT_NEAR(candidate.at("distance").get<double>(), point.distance, 1e-3);
  EXPECT_NEAR(candidate.at("fa_r").get<double>(), point.fa_r, 1e-6);
  EXPECT_NEAR(candidate.at("fr_r").get<double>(), point.fr_r, 1e-6);
  EXPECT_NEAR(candidate.at("score").get<double>(), point.score, 1e-6);
  EXPECT_FALSE(matchOf(stranger).at("considered_found").get<bool>());

  // A deletion: the next share rebuilds the index without her.
  peer.feed("s1", {{"state", "s2"}, {"events", {FakePlatform::deleteEvent("p-astronaut")}}});
  ASSERT_TRUE(waitForUpdates("Update recieved: 1 templates total.", 1));
  const Context gone = matchOf(bestShot);
  EXPECT_FALSE(gone.at("considered_found").get<bool>());
  EXPECT_NE(profileOf(gone), "p-astronaut");

  // A new template for Grace Hopper keeps her found.
  peer.feed("s2", {{"state", "s3"},
                   {"events",
                    {FakePlatform::updateEvent("p-hopper", "person-hopper", "t-h2",
                                               bytesOf(rotated(hopper, -6)))}}});
  // The deletion already logged this very text once; waiting for a count of 1 would return at once
  // and search the old index.
  ASSERT_TRUE(waitForUpdates("Update recieved: 1 templates total.", 2));
  const Context kept = matchOf(hopperShot);
  EXPECT_EQ(profileOf(kept), "p-hopper");
  EXPECT_TRUE(kept.at("considered_found").get<bool>());
  EXPECT_TRUE(rig->errorTexts().empty()) << ::testing::PrintToString(rig->errorTexts());
}

// The persons a first run stored are shared after the start-up load even
// though the platform cannot be reached.
TEST_F(RoadTest, StoredPersonsAreFoundWithThePlatformOutOfReach) {
  const TemplateHandle bestShot = templateOf(clipFrame());
  // Declared outside the block so that the copied database outlives the first peer and the first
  // rig.
  vud::testing::TempDir kept;
  {
    FakePlatform peer(kToken);
    peer.feed(
        "", {{"state", "s1"},
             {"events",
              {FakePlatform::addEvent("p-astronaut", "person-astronaut", "t-a",
                                      bytesOf(rotated(scaled(photo("astronaut.png"), 0.8), 6)))}}});
    start(peer.host());
    ASSERT_TRUE(waitForUpdates("Update recieved: 1 templates total.", 1));
    // A batch is shared as soon as it is applied; the run writes it after.
    ASSERT_TRUE(waitForUpdates("Database size: 1", 1));
    fs::copy(rig->paths->databaseDir, kept.path(), fs::copy_options::recursive);
    rig.reset();
  }
  // The program log of a second queue reaches a capture made after it.
  start("http://127.0.0.1:1", kept.path());
  queue_testing::LogCapture second;
  // The fixture's own capture already holds this line from the first run and would pass at once,
  // hence the overload that takes a log.
  ASSERT_TRUE(waitForUpdates(second, "Update recieved: 1 templates total.", 1))
      << ::testing::PrintToString(second.messages());
  const Context found = matchOf(bestShot);
  EXPECT_EQ(profileOf(found), "p-astronaut");
  EXPECT_TRUE(found.at("considered_found").get<bool>());
}

// The synchronisation thread applies a change every run while the matcher
// rebuilds its index and two threads search it: a search always names the
// person whose template it finds, and the persons who stay are always found.
TEST_F(RoadTest, DatabaseChangesWhileTheIndexIsRebuiltAndSearched) {
  // Person k: feature element k at 7, so that persons lie apart and a
  // person's own template is at distance 0.
  const auto features = [&](int k) {
    // k = 2 gives the values 0, 0, 7. Each person has the 7 in a different place, so no two
    // templates are equal.
    std::vector<int> values(static_cast<std::size_t>(k) + 1, 0);
    values.back() = 7;
    std::istringstream record(
        face_engine_workspace::templateRecordOf(face_engine_workspace::featuresOf(values)));
    return recognizer->loadTemplate(record);
  };
  constexpr int kStaying = 3;
  constexpr int kComing = 6;
  std::vector<TemplateHandle> templates;
  for (int k = 0; k < kStaying + kComing; ++k) templates.push_back(features(k));
  const auto profile = [](int k) { return "p-" + std::to_string(k); };
  const auto add = [&](int k) {
    return FakePlatform::addEvent(profile(k), "person-" + std::to_string(k),
                                  "t-" + std::to_string(k), bytesOf(templates[k]));
  };

  FakePlatform peer(kToken);
  nlohmann::json first = nlohmann::json::array();
  for (int k = 0; k < kStaying; ++k) first.push_back(add(k));
  peer.feed("", {{"state", "s0"}, {"events", first}});
  start(peer.host());
  ASSERT_TRUE(waitForUpdates("Update recieved: 3 templates total.", 1));

  // The searchers only count what goes wrong; the main thread judges the counts after the joins.
  std::atomic<bool> churning{true};
  std::atomic<int> searches{0};
  std::atomic<int> misnamed{0};
  std::atomic<int> staysMissing{0};
  std::atomic<int> unanswered{0};
  const auto searcher = [&](int seed) {
    for (int i = seed; churning.load(); ++i) {
      const int k = i % (kStaying + kComing);
      const Context result = matchOf(templates[k]);
      ++searches;
      if (result.empty()) {
        ++unanswered;
        continue;
      }
      // Distance 0 means that the person's own template was found. A coming person may be absent
      // at the moment, and then a different nearest person is no misnaming.
      const bool exact = !result.at("candidates").empty() &&
                         result.at("candidates")[0].at("distance").get<double>() == 0.0;
      if (exact && profileOf(result) != profile(k)) ++misnamed;
      if (k < kStaying && (!exact || !result.at("considered_found").get<bool>())) ++staysMissing;
    }
  };
  std::thread one(searcher, 0);
  // Starting at 5 instead of 0 keeps the two threads on different persons for the most part.
  std::thread two(searcher, 5);

  // Each step adds one coming person and deletes another, so the index
  // positions of everyone shift between rebuilds.
  const auto end = std::chrono::steady_clock::now() + kChurn;
  int step = 0;
  std::size_t updates = capture.matching("Update recieved: ").size();
  while (std::chrono::steady_clock::now() < end) {
    // Persons 3 to 8 take turns. Step 0 adds 3, step 3 adds 6 and deletes 3, step 6 adds 3 again
    // and deletes 6: whoever leaves came three steps earlier. From step 2 on, six persons are
    // enrolled after each step.
    const int in = kStaying + step % kComing;
    const int out = kStaying + (step + 3) % kComing;
    nlohmann::json events = nlohmann::json::array({add(in)});
    // Before step 3 the person to delete has not been added yet.
    if (step >= 3) events.push_back(FakePlatform::deleteEvent(profile(out)));
    peer.feed("s" + std::to_string(step),
              {{"state", "s" + std::to_string(step + 1)}, {"events", events}});
    // Waits for one more update than before, so each change is applied before the next is fed. It
    // leaves by break, not by a fatal assertion: returning with the threads still joinable would
    // terminate the program.
    if (!waitForUpdates("Update recieved: ", ++updates)) break;
    ++step;
  }
  // The searchers loop until this is cleared, so it must come before the joins.
  churning.store(false);
  one.join();
  two.join();

  std::cout << step << " changes applied, " << searches.load() << " searches\n";
  EXPECT_GE(step, 10) << "too few changes applied";
  EXPECT_GT(searches.load(), 20);
  EXPECT_EQ(misnamed.load(), 0);
  EXPECT_EQ(staysMissing.load(), 0);
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_TRUE(rig->errorTexts().empty()) << ::testing::PrintToString(rig->errorTexts());
}

}  // namespace matcher_database_road_test
