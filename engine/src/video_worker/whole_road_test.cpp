// The whole road from frames to every callback on the real face clip: the
// "fdatracker" worker (real ULD detector and face mesh), frame finishing,
// one template processing thread and the matching thread on the real
// recogniser, short-time identification, and a database set at run time.
// The clip is the real astronaut photograph walking over a real photograph
// of a cat (no real video of a human face can be had here). Thresholds
// come from distances the test measures on the clip's own faces. Every
// assertion counts frames and callbacks, never seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "astronaut_sample.h"
#include "detector_test_files.h"
#include "recognizer_parts_test.h"
#include "capturer_config_files.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/test_models.h"
#include "conveyor_rig.h"
#include "whole_road_rig.h"

namespace deze::facerec::vardovideoworker {
namespace whole_road_test {

namespace road = engine_testing::road;
using deze::StructStorageFields;
using vw_testing::Delivery;
using vw_testing::Kind;

constexpr int kFps = 25;
// The face is away from 5.0 s to 6.0 s.
constexpr int kAwayFirst = 5 * kFps;
constexpr int kAwayEnd = 6 * kFps;
constexpr uint64_t kPerson = 42;
constexpr uint64_t kElement = 4200;
constexpr int64_t kNobody = -1;  // all ones, as the payload reads
// Frames of a stream that its conveyor may still hold.
constexpr int64_t kConveyorHeld = 3;

std::string clipPath() { return std::string(VUD_VIDEO_WORKER_CLIPS) + "/face_walk_480p.mp4"; }

// The tracks a tracking callback names.
std::vector<int> tracksOf(const Delivery& d) { return d.sample_ids; }
bool names(const Delivery& d, int track) {
  return std::find(d.sample_ids.begin(), d.sample_ids.end(), track) != d.sample_ids.end();
}

class VardoWholeRoad : public engine_testing::RecognizerPartsTest {
 protected:
  void SetUp() override {
    // The test root's table: the detectors' blocks and the liveness
    // network's.
    vud::modules::model_keys::loadFile(vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT") +
                                       "/keys.json");
    ASSERT_NO_FATAL_FAILURE(RecognizerPartsTest::SetUp());
    if (!haveMesh()) GTEST_SKIP() << "no face-mesh model";
    if (!std::ifstream(root_ + "/share/facerec/method9v300/part1.enc").good())
      GTEST_SKIP() << "no real face networks: run scripts/setup.sh";
    recognizer_file_ = road::writeRecognizerFile(scratch_, root_ + "/conf/facerec");
    recognizer_ = road::recognizer(recognizer_file_);
    frames_ = road::clipFrames(clipPath());
    ASSERT_EQ(frames_.size(), 12u * kFps);
  }

  // The database: the astronaut's photograph as person 42 and the
  // distractors, every element with the threshold halfway between the
  // largest distance among the astronaut's faces (the photograph and the
  // clip's faces as the capturer finds them) and the smallest to a
  // distractor. That threshold also serves short-time identification.
  road::Database measuredDatabase() {
    // Captured once for all tests.
    static const std::vector<RawSample> faces = road::capturedFaces(
        scratch_, vud::testing::onnxRuntimeLinks(), frames_, {40, 60, 80, 100, 110});
    EXPECT_GE(faces.size(), 2u);
    std::vector<road::TemplatePtr> same = road::templatesOf(*recognizer_, faces);
    const road::TemplatePtr photograph(recognizer_->processing(engine_testing::astronautSample()));
    same.push_back(photograph);
    const std::vector<road::TemplatePtr> others = road::templatesOf(
        *recognizer_, road::distractorSamples(vud::testing::uldModelPath(""),
                                              engine_testing::astronautFda(),
                                              engine_testing::kAstronautFace));
    const road::Spread spread = road::spread(*recognizer_, same, others);
    EXPECT_TRUE(spread.separated()) << spread.largest_same << " " << spread.smallest_other;
    threshold_ = spread.middle();
    road::Database database;
    database.add(kElement, kPerson, photograph, threshold_);
    for (size_t i = 0; i < others.size(); ++i)
      database.add(5000 + i, 50 + i, others[i], threshold_);
    return database;
  }

  road::RoadOptions options(bool not_found) const {
    road::RoadOptions o;
    o.sti_threshold = threshold_;
    o.changes = {{"consecutive_match_count_for_match_found_callback", "3"},
                 {"not_found_match_found_callback", not_found ? "1" : "0"}};
    return o;
  }

  // The 2D liveness check on, with the file `config` written in the
  // scratch root, and the debug log that tells its checks.
  road::RoadOptions livenessOptions(const std::string& config) const {
    road::RoadOptions o = options(false);
    o.changes.push_back({"enable_liveness_2d", "1"});
    o.changes.push_back({"liveness_2d_config", "conf/facerec/" + config + ".xml"});
    o.changes.push_back({"debug_log_enabled", "1"});
    return o;
  }

  // The first element of the recogniser's own search of `record` (a
  // template's saved bytes) in `database`: element index and distance.
  std::pair<int64_t, float> search(const std::string& record, const road::Database& database) {
    std::istringstream in(record);
    deze::stl_wraps::WrapIStreamImpl stream(in);
    const std::unique_ptr<const TemplateImpl> query(recognizer_->loadTemplate(stream));
    const auto pointers = database.pointers();
    const std::unique_ptr<TemplatesIndexImpl> index(
        recognizer_->createIndex(true, 1, pointers.size(), pointers.data()));
    int64_t element = -1;
    float dist = 0, far = 0, frr = 0, score = 0;
    const TemplateImpl* queries[] = {query.get()};
    recognizer_->search(false, 1, queries, *index, 1, {&element, &dist, &far, &frr, &score});
    return {element, dist};
  }

  // Feeds cat-only frames of the absence to stream 0 until `done`, `limit`
  // at most; each frame's tracking callback comes before `done` is asked
  // again (but for the last frames, which the conveyor holds). The number
  // fed.
  template <typename Done>
  int feedBlanksUntil(road::RoadWorker& run, Done done, int limit) {
    int fed = 0;
    for (int last = -1; fed < limit; ++fed) {
      EXPECT_TRUE(waitForFrame(run, last - kConveyorHeld));
      if (done()) break;
      last = run.feed(frames_[kAwayFirst + 12], 0);
    }
    return fed;
  }

  // Waits until the tracking callback of a frame at or after `frame_id`
  // of stream 0 came; false after a minute.
  static bool waitForFrame(road::RoadWorker& run, int64_t frame_id) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (;;) {
      const std::vector<Delivery> tracking = run.harness.deliveries(Kind::tracking);
      if (frame_id < 0 ||
          (!tracking.empty() && tracking.back().slots[StructStorageFields::frame_id] >= frame_id))
        return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  engine_testing::ScratchEngineRoot scratch_;
  std::string recognizer_file_;
  std::shared_ptr<Recognizer> recognizer_;
  std::vector<cv::Mat> frames_;
  float threshold_ = 0;
};

TEST_F(VardoWholeRoad, FaceClipFromFramesToEveryCallback) {
  const road::Database database = measuredDatabase();
  road::RoadWorker run(scratch_, vud::testing::onnxRuntimeLinks(), recognizer_file_,
                       options(false));
  run.feed(frames_[0], 0);
  // Set while frames flow.
  run.setDatabase(database);
  ASSERT_EQ(run.firstError(), "");
  for (size_t t = 1; t < frames_.size(); ++t) run.feed(frames_[t], 0);
  // The second main track ends on the cat-only frames.
  const auto lost_of = [&](int track) {
    for (const Delivery& d : run.harness.deliveries(Kind::tracking_lost))
      if (d.slots[StructStorageFields::track_id] == track) return true;
    return false;
  };
  const auto main_track = [&](int64_t from, int64_t end) {
    std::map<int, int> frames;
    for (const Delivery& d : run.harness.deliveries(Kind::tracking)) {
      const int64_t frame = d.slots[StructStorageFields::frame_id];
      if (frame >= from && frame < end)
        for (const int id : d.sample_ids) ++frames[id];
    }
    int best = -1;
    for (const auto& [id, count] : frames)
      if (best < 0 || count > frames[best]) best = id;
    return std::make_pair(best, frames);
  };
  ASSERT_TRUE(waitForFrame(run, static_cast<int64_t>(frames_.size()) - 1 - kConveyorHeld));
  int blanks = 0;
  const int second_seen = main_track(kAwayEnd + 10, static_cast<int64_t>(frames_.size())).first;
  ASSERT_GE(second_seen, 0);
  blanks += feedBlanksUntil(run, [&] { return lost_of(second_seen); }, 50);
  EXPECT_LT(blanks, 50);
  // The person is forgotten 3 s of clip time after the second track ended.
  const auto outdated_once = [&] {
    return !run.harness.deliveries(Kind::sti_person_outdated).empty() &&
           run.harness.deliveries(Kind::sti_person_outdated)
                   .back()
                   .slots[StructStorageFields::sti_person_id] == main_track(0, kAwayFirst).first;
  };
  blanks += feedBlanksUntil(run, outdated_once, 3 * kFps + 10);
  EXPECT_EQ(run.firstError(), "");
  const std::vector<Delivery> all = run.harness.deliveries();

  // One tracking callback per finished frame, in frame order.
  std::vector<size_t> tracking;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].kind == Kind::tracking) tracking.push_back(i);
  ASSERT_GE(tracking.size(), frames_.size() + blanks - kConveyorHeld);
  for (size_t k = 0; k < tracking.size(); ++k)
    EXPECT_EQ(all[tracking[k]].slots[StructStorageFields::frame_id], static_cast<int64_t>(k));

  // The tracks: one id through the first appearance, a second after it.
  // The tracker also makes a few short-lived tracks of its own (a few
  // frames each).
  const auto [first, before] = main_track(0, kAwayFirst);
  const auto [second, after] = main_track(kAwayEnd + 10, static_cast<int64_t>(frames_.size()));
  EXPECT_GE(before.at(first), kAwayFirst * 9 / 10);
  EXPECT_EQ(second, second_seen);
  EXPECT_GT(second, first);
  for (const auto* stretch : {&before, &after})
    for (const auto& [id, count] : *stretch)
      if (id != first && id != second) {
        EXPECT_LT(count, kFps) << id;
      }
  for (const size_t i : tracking) {
    const Delivery& d = all[i];
    const int64_t frame = d.slots[StructStorageFields::frame_id];
    for (size_t k = 0; k < d.sample_ids.size(); ++k) {
      // A sample is weak exactly when one of its verdicts failed.
      const bool good = d.ints.at(StructStorageFields::samples_detector_confirmed)[k] == 0 &&
                        d.ints.at(StructStorageFields::samples_good_angles)[k] == 0 &&
                        d.ints.at(StructStorageFields::samples_good_face_size)[k] == 0 &&
                        d.ints.at(StructStorageFields::samples_good_light_and_blur)[k] == 0;
      EXPECT_EQ(d.ints.at(StructStorageFields::samples_weak)[k], good ? 0 : 1) << frame;
      if (good) {
        EXPECT_GT(d.floats.at(StructStorageFields::samples_quality)[k], -1e9f);
      }
    }
  }

  // Templates of the first track, then its match with the astronaut after
  // at least three of them, at the distance the recogniser's own search
  // gives for the same template.
  int templates_before_match = 0;
  const Delivery* match = nullptr;
  for (const Delivery& d : all) {
    if (d.kind == Kind::template_created && names(d, first) && !match) ++templates_before_match;
    if (d.kind == Kind::match_found && names(d, first) && !match) match = &d;
  }
  ASSERT_NE(match, nullptr);
  EXPECT_GE(templates_before_match, 3);
  EXPECT_EQ(match->ints.at(StructStorageFields::search_results_person_id)[0],
            static_cast<int64_t>(kPerson));
  EXPECT_EQ(match->ints.at(StructStorageFields::search_results_element_id)[0],
            static_cast<int64_t>(kElement));
  const auto [element, dist] = search(match->template_record, database);
  EXPECT_EQ(element, 0);
  EXPECT_EQ(match->floats.at(StructStorageFields::search_results_distance)[0], dist);
  EXPECT_LT(dist, threshold_);

  // The lost payloads: the first track's once, after its last tracking
  // sample and its last match, with its best quality and template; the
  // second's with the first track's person.
  std::map<int, std::vector<size_t>> lost;
  size_t last_seen_first = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].kind == Kind::tracking_lost)
      lost[static_cast<int>(all[i].slots[StructStorageFields::track_id])].push_back(i);
    if ((all[i].kind == Kind::tracking || all[i].kind == Kind::match_found) &&
        names(all[i], first))
      last_seen_first = i;
  }
  ASSERT_EQ(lost[first].size(), 1u);
  const Delivery& first_lost = all[lost[first][0]];
  EXPECT_GT(lost[first][0], last_seen_first);
  EXPECT_GT(first_lost.real(StructStorageFields::best_quality), -1e9);
  EXPECT_FALSE(first_lost.template_record.empty());
  EXPECT_EQ(first_lost.slots[StructStorageFields::sti_person_id], first);
  EXPECT_EQ(first_lost.slots[StructStorageFields::sti_person_id_set], 1);
  ASSERT_EQ(lost[second].size(), 1u);
  const Delivery& second_lost = all[lost[second][0]];
  EXPECT_EQ(second_lost.slots[StructStorageFields::sti_person_id], first);
  EXPECT_EQ(second_lost.slots[StructStorageFields::sti_person_id_set], 1);

  // The person, last seen when the second track ended, is forgotten once,
  // after it.
  int forgotten = 0;
  for (size_t i = 0; i < all.size(); ++i)
    if (all[i].kind == Kind::sti_person_outdated &&
        all[i].slots[StructStorageFields::sti_person_id] == first) {
      ++forgotten;
      EXPECT_GT(i, lost[second][0]);
    }
  EXPECT_EQ(forgotten, 1);
}

// An empty database with not-found reports on: the track is reported as
// matching nobody after its third template. A reset after 10 frames keeps
// the frame count, and nothing of the frames before it arrives afterwards.
TEST_F(VardoWholeRoad, EmptyDatabaseNotFoundAndAResetOnTheWay) {
  measuredDatabase();
  road::RoadWorker run(scratch_, vud::testing::onnxRuntimeLinks(), recognizer_file_,
                       options(true));
  for (int t = 0; t < 10; ++t) run.feed(frames_[static_cast<size_t>(t)], 0);
  ASSERT_TRUE(waitForFrame(run, 9 - kConveyorHeld));
  const int threshold = run.worker->resetStream(0, &run.error);
  // The frames the conveyor held were dropped: no stage changes the
  // stream's largest track id any more.
  int max_track_id = 0;
  {
    StreamGates& gates = run.worker->streamGates();
    const std::lock_guard<std::mutex> gate(gates.stream_gate_mutex[0]);
    const std::lock_guard<std::shared_mutex> work(gates.stream_work_mutex[0]);
    max_track_id = run.worker->trackingBlock().max_track_id[0];
  }
  EXPECT_GE(max_track_id, 0);
  EXPECT_EQ(threshold, max_track_id + 1);
  const size_t at_reset = run.harness.deliveries().size();
  EXPECT_EQ(run.feed(frames_[10], 0), 10);
  for (int t = 11; t < kAwayFirst; ++t) run.feed(frames_[static_cast<size_t>(t)], 0);
  feedBlanksUntil(run, [&] { return run.harness.seen(Kind::tracking_lost) >= 1; }, 50);
  EXPECT_EQ(run.firstError(), "");
  const std::vector<Delivery> all = run.harness.deliveries();
  ASSERT_GT(all.size(), at_reset);
  int track = -1;
  int templates = 0;
  const Delivery* not_found = nullptr;
  for (size_t i = at_reset; i < all.size(); ++i) {
    const Delivery& d = all[i];
    // A lost payload names its track's frames; an outdated person none.
    if (d.kind != Kind::sti_person_outdated) {
      EXPECT_GE(d.slots[d.kind == Kind::tracking_lost ? StructStorageFields::first_frame_id
                                                     : StructStorageFields::frame_id],
                10);
    }
    if (d.kind == Kind::template_created && !not_found) {
      track = d.sample_ids.at(0);
      ++templates;
    }
    if (d.kind == Kind::match_found && !not_found) not_found = &d;
  }
  EXPECT_GT(track, max_track_id);
  ASSERT_NE(not_found, nullptr);
  EXPECT_GE(templates, 3);
  EXPECT_EQ(not_found->sample_ids, std::vector<int>{track});
  EXPECT_EQ(not_found->ints.at(StructStorageFields::search_results_person_id),
            std::vector<int64_t>{kNobody});
  EXPECT_EQ(not_found->ints.at(StructStorageFields::search_results_element_id),
            std::vector<int64_t>{kNobody});
}

// The tracks of the liveness-check debug blocks in `log`, with the verdict
// each block gives.
std::vector<std::pair<int, bool>> livenessChecks(const std::string& log) {
  std::vector<std::pair<int, bool>> out;
  const std::string title = "VideoWorker liveness2d check";
  for (size_t at = log.find(title); at != std::string::npos; at = log.find(title, at + 1)) {
    const auto value = [&](const std::string& label) {
      const size_t from = log.find(label, at);
      return from == std::string::npos ? -1 : std::atoi(log.c_str() + from + label.size());
    };
    out.emplace_back(value("\n track_id    : "), value("\n passed      : ") == 1);
  }
  return out;
}

// The matching thread confirms a match by the 2D liveness check before it
// reports it: the real "the_two" estimator on the generated network pair
// whose score is 0.6 for any face, judged against a threshold below it
// (alive) or above it (not alive). The track is checked once for the
// astronaut. Alive, it is reported with the whole series that made the
// match; not alive, never, and its lost payload still comes once its
// templates were searched.
TEST_F(VardoWholeRoad, MatchReportedOnlyWhenTheLivenessCheckAgrees) {
  const road::Database database = measuredDatabase();
  for (const bool alive : {true, false}) {
    SCOPED_TRACE(alive ? "alive" : "not alive");
    const std::string name = alive ? "road_liveness_alive" : "road_liveness_not_alive";
    scratch_.write(name,
                   "<liveness_2d_impl_name>the_two</liveness_2d_impl_name>\n"
                   "<liveness_2d_data>share/liveness_2d/constant.bin</liveness_2d_data>\n"
                   "<liveness_2d_impl>liveness_2d_v2</liveness_2d_impl>\n"
                   "<liveness_2d_score_threshold>" +
                       std::string(alive ? "0.5" : "0.7") + "</liveness_2d_score_threshold>\n");
    vw_testing::CapturedClog log;
    road::RoadWorker run(scratch_, vud::testing::onnxRuntimeLinks(), recognizer_file_,
                         livenessOptions(name));
    run.setDatabase(database);
    for (int t = 0; t < kAwayFirst; ++t) run.feed(frames_[static_cast<size_t>(t)], 0);
    ASSERT_TRUE(waitForFrame(run, kAwayFirst - 1 - kConveyorHeld));
    // The face's track: the one through most of the appearance.
    std::map<int, int> frames;
    for (const Delivery& d : run.harness.deliveries(Kind::tracking))
      for (const int id : d.sample_ids) ++frames[id];
    const auto most = std::max_element(frames.begin(), frames.end(), [](auto& a, auto& b) {
      return a.second < b.second;
    });
    ASSERT_NE(most, frames.end());
    const int track = most->first;
    const auto lost = [&] {
      int count = 0;
      for (const Delivery& d : run.harness.deliveries(Kind::tracking_lost))
        count += d.slots[StructStorageFields::track_id] == track;
      return count;
    };
    feedBlanksUntil(run, [&] { return lost() > 0; }, 50);
    EXPECT_EQ(lost(), 1);
    EXPECT_EQ(run.firstError(), "");

    const auto checks = livenessChecks(log.text());
    EXPECT_EQ(std::count(checks.begin(), checks.end(), std::make_pair(track, alive)), 1);
    for (const auto& [checked, passed] : checks) EXPECT_EQ(passed, alive) << checked;
    int matches = 0;
    for (const Delivery& d : run.harness.deliveries(Kind::match_found)) {
      ++matches;
      EXPECT_EQ(d.ints.at(StructStorageFields::search_results_person_id)[0],
                static_cast<int64_t>(kPerson));
    }
    // The first report holds the three consecutive matches that made it.
    if (alive) {
      EXPECT_GE(matches, 3);
    } else {
      EXPECT_EQ(matches, 0);
    }
  }
}

// The cascade behind the worker's check, named in the settings: its stages
// judge the track's best sample with the frame it was cut from. The clip's
// face lies inside its frames, faces the camera and passes the quality
// stage, so the network pair's live class lets the match through.
TEST_F(VardoWholeRoad, ACascadeNamedInTheSettingsChecksTheMatch) {
  const road::Database database = measuredDatabase();
  scratch_.write("quality_iso_v1_good",
                 "<quality_estimator_iso_v>1</quality_estimator_iso_v>\n"
                 "<qm_fne>share/quality_model/c200_0.25.bin</qm_fne>\n"
                 "<qm_ill>share/quality_model/c200_0.7.bin</qm_ill>\n");
  scratch_.write("road_liveness_cascade",
                 "<liveness_2d_impl_name>cascade</liveness_2d_impl_name>\n"
                 "<liveness_2d_data>share/liveness_2d/constant.bin</liveness_2d_data>\n"
                 "<liveness_2d_impl>liveness_2d_v2</liveness_2d_impl>\n"
                 "<liveness_2d_score_threshold>0.5</liveness_2d_score_threshold>\n"
                 "<quality_estimator_config>conf/facerec/quality_iso_v1_good.xml"
                 "</quality_estimator_config>\n");
  vw_testing::CapturedClog log;
  road::RoadWorker run(scratch_, vud::testing::onnxRuntimeLinks(), recognizer_file_,
                       livenessOptions("road_liveness_cascade"));
  run.setDatabase(database);
  for (int t = 0; t < kAwayFirst; ++t) run.feed(frames_[static_cast<size_t>(t)], 0);
  ASSERT_TRUE(waitForFrame(run, kAwayFirst - 1 - kConveyorHeld));
  feedBlanksUntil(run, [&] { return !run.harness.deliveries(Kind::tracking_lost).empty(); }, 50);
  EXPECT_EQ(run.firstError(), "");
  const auto checks = livenessChecks(log.text());
  EXPECT_FALSE(checks.empty());
  for (const auto& [checked, passed] : checks) EXPECT_TRUE(passed) << checked;
  EXPECT_GE(run.harness.deliveries(Kind::match_found).size(), 3u);
}

int seconds() {
  const char* text = std::getenv("VUD_WHOLE_ROAD_SECONDS");
  return text ? std::max(1, std::atoi(text)) : 3;
}

// A subscription that notes any call made after its removal returned.
struct Watched {
  std::atomic<bool> removed{false};
  std::atomic<int> calls{0};
  std::atomic<int> late{0};
  std::function<void(const Delivery&)> call = [this](const Delivery&) {
    ++calls;
    if (removed) ++late;
  };
};

// Four streams of the clip through the whole road while other threads set
// the database every 200 ms, reset random streams, switch processing off
// and on, change search_k, and add and remove subscriptions; the run lasts
// VUD_WHOLE_ROAD_SECONDS. No stage, thread or callback fails, and a
// removed subscription is never called after its removal returned.
TEST_F(VardoWholeRoad, FourStreamsWhileEverythingChanges) {
  constexpr int kStreams = 4;
  const road::Database full = measuredDatabase();
  road::Database small;
  small.add(kElement, kPerson, full.templates[0], threshold_);
  road::RoadOptions o = options(true);
  o.streams = kStreams;
  road::RoadWorker run(scratch_, vud::testing::onnxRuntimeLinks(), recognizer_file_, o);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < kStreams; ++s)
    threads.emplace_back([&, s] {
      // Each stream starts at its own place in the clip.
      for (size_t t = static_cast<size_t>(s) * 40; !stop; t = (t + 1) % frames_.size())
        run.feed(frames_[t], s);
    });
  threads.emplace_back([&] {
    for (int k = 0; !stop; ++k) {
      run.setDatabase(k % 3 == 0 ? road::Database() : k % 3 == 1 ? full : small);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  threads.emplace_back([&] {
    std::mt19937 random(7);
    apiException* e = nullptr;
    while (!stop) {
      const int s = static_cast<int>(random() % kStreams);
      switch (random() % 4) {
        case 0: run.worker->resetStream(s, &e); break;
        case 1: run.worker->toggleSomething(s, 2, &e); break;
        case 2: run.worker->toggleSomething(s, 1, &e); break;
        default: run.worker->setParameter("search_k", 1 + random() % 5, &e);
      }
      EXPECT_EQ(e, nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 150));
    }
  });
  std::vector<std::unique_ptr<Watched>> watched;
  threads.emplace_back([&] {
    apiException* e = nullptr;
    while (!stop) {
      auto lost = std::make_unique<Watched>();
      auto match = std::make_unique<Watched>();
      void* entry = vw_testing::subscriber(&vw_testing::functionSubscriber);
      const int lost_id = run.worker->addTrackingLostCallback(entry, &lost->call, &e);
      const int match_id = run.worker->addMatchFoundCallbackExt(entry, &match->call, &e);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      run.worker->removeTrackingLostCallback(lost_id, &e);
      lost->removed = true;
      run.worker->removeMatchFoundCallback(match_id, &e);
      match->removed = true;
      EXPECT_EQ(e, nullptr);
      watched.push_back(std::move(lost));
      watched.push_back(std::move(match));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(seconds()));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(run.firstError(), "");
  EXPECT_GT(run.harness.seen(Kind::tracking), 0u);
  for (const auto& w : watched) EXPECT_EQ(w->late, 0);
}

// A worker destroyed mid-clip on four streams, with tracks in template
// processing and matching: every thread is joined and no callback comes
// after the destructor returned.
TEST_F(VardoWholeRoad, DestroyedWhileFramesFlow) {
  constexpr int kStreams = 4;
  const road::Database database = measuredDatabase();
  road::RoadOptions o = options(true);
  o.streams = kStreams;
  {
    // A first run as wide as the measured one loads the networks and
    // starts the pools that the runtimes and OpenCV keep for the process.
    road::RoadWorker warm(scratch_, vud::testing::onnxRuntimeLinks(), recognizer_file_, o);
    for (int s = 0; s < kStreams; ++s) warm.feed(frames_[0], s);
  }
  const int threads = vw_testing::processThreads();
  auto run = std::make_unique<road::RoadWorker>(scratch_, vud::testing::onnxRuntimeLinks(),
                                                recognizer_file_, o);
  run->setDatabase(database);
  for (size_t t = 0; t < 16; ++t)
    for (int s = 0; s < kStreams; ++s) run->feed(frames_[t], s);
  ASSERT_TRUE(run->harness.waitFor(Kind::template_created, 1));
  for (size_t t = 16; t < 26; ++t)
    for (int s = 0; s < kStreams; ++s) run->feed(frames_[t], s, false);
  run->worker.reset();
  const size_t delivered = run->harness.deliveries().size();
  EXPECT_EQ(vw_testing::threadCountSettledAt(threads), threads);
  EXPECT_EQ(run->harness.deliveries().size(), delivered);
  run.reset();
}

}  // namespace whole_road_test
}  // namespace deze::facerec::vardovideoworker
