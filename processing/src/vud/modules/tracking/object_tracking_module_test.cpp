#include "vud/modules/tracking/object_tracking_module.h"

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "vud/modules/tracking/byte_tracker.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"

namespace object_tracking_module_test {

using vud::data::context::v2::Context;
using vud::modules::ObjectTrackingModule;

// The settings the ByteTrack tracking node passes.
Context nodeSettings() {
  return Context{{"high_thresh", 0.9},
                 {"track_thresh", 0.9},
                 {"low_thresh", 0.1},
                 {"match_thresh", 0.87},
                 {"low_match_thresh", 0.6},
                 {"use_kalman", true},
                 {"max_time_lostconfig", 30L},
                 {"max_low_score_matches", 50L},
                 {"track_keypoints", Context{"left_hand", "right_hand"}}};
}

Context box(double x, double y, double w = 0.1, double h = 0.2) {
  return Context{x, y, x + w, y + h};
}

// --- A known-answer sequence -----------------------------------------------------

// The scene, frames 1 to 200, all boxes 0.10 x 0.20:
//   A from (0.05, 0.20), +0.004 per frame, 0.95;
//   B from (0.85, 0.30), -0.004 per frame, 0.95 (crosses A near frame 101);
//   C still at (0.40, 0.75), 0.95, undetected in frames 61-80;
//   E from frame 10 still at (0.70, 0.75), 0.95, from frame 20 on 0.5;
//   D frames 50-120 still at (0.10, 0.60), 0.95.
enum Object { kA, kB, kC, kE, kD, kObjects };

struct Detection {
  Object object;
  double x;
  double y;
  double score;
};

std::vector<Detection> scene(int frame) {
  std::vector<Detection> out;
  out.push_back({kA, 0.05 + 0.004 * (frame - 1), 0.20, 0.95});
  out.push_back({kB, 0.85 - 0.004 * (frame - 1), 0.30, 0.95});
  if (frame < 61 || frame > 80) out.push_back({kC, 0.40, 0.75, 0.95});
  if (frame >= 10) out.push_back({kE, 0.70, 0.75, frame >= 20 ? 0.5 : 0.95});
  if (frame >= 50 && frame <= 120) out.push_back({kD, 0.10, 0.60, 0.95});
  return out;
}

struct TrackSeen {
  long trackId;
  Object object;  // the object its real_id names in this frame
  long frameId;
  std::vector<double> bbox;
  double error;  // largest distance from that detection's x, y, w, h
};

struct FrameSeen {
  std::vector<TrackSeen> tracks;
  std::vector<std::pair<long, long>> lost;  // (track_id, frame_id)
};

// Runs the scene through a block; with `unusable`, every frame also holds a
// box of height 0 and one with a NaN coordinate on A's path.
std::vector<FrameSeen> runScene(bool unusable) {
  ObjectTrackingModule block(nodeSettings());
  std::vector<FrameSeen> seen;
  for (int frame = 1; frame <= 200; ++frame) {
    const std::vector<Detection> dets = scene(frame);
    Context data;
    data["frame_index"] = static_cast<long>(frame);
    data["objects"].reserve(0);
    for (std::size_t k = 0; k < dets.size(); ++k) {
      data["objects"].push_back(Context{{"id", static_cast<long>(k)},
                                        {"class", "object"},
                                        {"score", dets[k].score},
                                        {"bbox", box(dets[k].x, dets[k].y)}});
    }
    if (unusable) {
      const double x = dets[0].x;
      data["objects"].push_back(Context{{"id", 100L}, {"score", 0.95},
                                        {"bbox", Context{x, 0.2, x + 0.1, 0.2}}});
      data["objects"].push_back(Context{{"id", 101L}, {"score", 0.95},
                                        {"bbox", Context{std::nan(""), 0.2, x + 0.1, 0.4}}});
    }
    block(data);
    FrameSeen f;
    for (const Context& t : data.at("output_tracks")) {
      TrackSeen s{t.at("track_id").get<long>(), kObjects, t.at("frame_id").get<long>(), {}, 1e9};
      for (const Context& v : t.at("bbox")) s.bbox.push_back(v.get<double>());
      const auto realId = static_cast<std::size_t>(t.at("real_id").get<long>());
      if (realId < dets.size() && s.bbox.size() == 4) {
        const Detection& d = dets[realId];
        s.object = d.object;
        s.error = 0;
        const double expected[4] = {d.x, d.y, 0.1, 0.2};
        for (int i = 0; i < 4; ++i) {
          const double e = std::isfinite(s.bbox[i]) ? std::fabs(s.bbox[i] - expected[i]) : 1e9;
          s.error = std::max(s.error, e);
        }
      }
      f.tracks.push_back(s);
    }
    for (const Context& t : data.at("lost_tracks")) {
      f.lost.emplace_back(t.at("track_id").get<long>(), t.at("frame_id").get<long>());
    }
    EXPECT_FALSE(data.contains("objects@input"));
    seen.push_back(std::move(f));
  }
  return seen;
}

// The answers the tracker's rules give for the scene, for identifiers
// counted from `first`.
void checkScene(const std::vector<FrameSeen>& seen) {
  ASSERT_EQ(seen.size(), 200U);
  ASSERT_EQ(seen[0].tracks.size(), 3U);
  const long first = seen[0].tracks[0].trackId;
  // Identifiers follow first appearance: A, B, C, then E (frame 10), then
  // D (frame 50).
  const long idOf[kObjects] = {first, first + 1, first + 2, first + 3, first + 4};
  for (int frame = 1; frame <= 200; ++frame) {
    SCOPED_TRACE(frame);
    const FrameSeen& f = seen[static_cast<std::size_t>(frame - 1)];
    // Present: A and B always; C but in 61-80 (lost, then found again with
    // its identifier); E until its run of low-score matches passes 50
    // frames (run from frame 20: 51 frames long at frame 71); D while seen.
    std::set<Object> expected{kA, kB};
    if (frame < 61 || frame > 80) expected.insert(kC);
    if (frame >= 10 && frame <= 70) expected.insert(kE);
    if (frame >= 50 && frame <= 120) expected.insert(kD);
    std::set<Object> present;
    for (const TrackSeen& t : f.tracks) {
      ASSERT_NE(t.object, kObjects) << "track " << t.trackId << " names no detection";
      EXPECT_EQ(t.trackId, idOf[t.object]) << "object " << t.object;
      EXPECT_EQ(t.frameId, frame + 1);
      EXPECT_LE(t.error, 0.002) << "track " << t.trackId;
      present.insert(t.object);
    }
    EXPECT_EQ(present, expected);
    EXPECT_EQ(present.size(), f.tracks.size());
    // Removed after more than 30 frames lost: E, last updated (and lost)
    // in frame 71, at frame 102; D, last seen in frame 120, at frame 151.
    // The reported frame is the track's own: one more than the frame index.
    std::vector<std::pair<long, long>> lost;
    if (frame == 102) lost.emplace_back(idOf[kE], 72);
    if (frame == 151) lost.emplace_back(idOf[kD], 121);
    EXPECT_EQ(f.lost, lost);
  }
}

TEST(ObjectTrackingModule, KnownAnswerScene) {
  const std::vector<FrameSeen> plain = runScene(false);
  checkScene(plain);
  // Unusable boxes are dropped and change nothing else.
  const std::vector<FrameSeen> withUnusable = runScene(true);
  checkScene(withUnusable);
  ASSERT_EQ(plain.size(), withUnusable.size());
  const long shift = withUnusable[0].tracks[0].trackId - plain[0].tracks[0].trackId;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    SCOPED_TRACE(i + 1);
    ASSERT_EQ(plain[i].tracks.size(), withUnusable[i].tracks.size());
    for (std::size_t k = 0; k < plain[i].tracks.size(); ++k) {
      EXPECT_EQ(plain[i].tracks[k].trackId + shift, withUnusable[i].tracks[k].trackId);
      EXPECT_EQ(plain[i].tracks[k].bbox, withUnusable[i].tracks[k].bbox);
    }
  }
}

// Runs the scene's first frame and exits with 0 when the first track and
// the first confirmed identifier drawn are both 1.
[[noreturn]] void exitOnFirstIdentifiers() {
  ObjectTrackingModule block(nodeSettings());
  Context data{{"frame_index", 1L}};
  for (const Detection& d : scene(1)) {
    data["objects"].push_back(Context{{"id", static_cast<long>(d.object)},
                                      {"score", d.score},
                                      {"bbox", box(d.x, d.y)}});
  }
  block(data);
  const long a = data.at("output_tracks").at(0L).at("track_id").get<long>();
  const int confirmed = vud::modules::STrack::true_next_id();
  std::cerr << "first track " << a << ", first confirmed " << confirmed << std::endl;
  std::exit(a == 1 && confirmed == 1 ? 0 : 1);
}

// The identifier counters start at 1 in a fresh process: the death test's
// "threadsafe" style runs the statement in a newly started copy of this
// program.
TEST(ObjectTrackingModuleDeathTest, FirstIdentifierOfAProcessIsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitOnFirstIdentifiers(), ::testing::ExitedWithCode(0),
              "first track 1, first confirmed 1");
}

// --- The block's own rules -----------------------------------------------------------

Context detection(long id, double x, double y, double score = 0.95) {
  return Context{{"id", id}, {"score", score}, {"bbox", box(x, y)}};
}

Context hand(double x, double y, double confidence) {
  return Context{{"proj", Context{x, y}}, {"confidence", confidence}};
}

// One frame: the tracker numbers it `frame` (the index given is one less).
Context frameData(long frame, std::vector<Context> objects) {
  Context data{{"frame_index", frame - 1}};
  data["objects"].reserve(0);
  for (Context& o : objects) data["objects"].push_back(std::move(o));
  return data;
}

TEST(ObjectTrackingModule, OutputEntriesAndForcedStop) {
  ObjectTrackingModule block(nodeSettings());
  Context data{{"frame_index", 41UL}};
  data["objects"].push_back(Context{{"id", 7L}, {"score", 0.95},
                                    {"bbox", Context{0.1, 0.2, 0.15, 0.3}}});
  block(data);
  ASSERT_EQ(data.at("output_tracks").size(), 1U);
  const Context& t = data.at("output_tracks").at(0L);
  EXPECT_EQ(t.at("class").get<std::string>(), "track");
  EXPECT_EQ(t.at("frame_id").get<long>(), 42);
  EXPECT_EQ(t.at("real_id").get<long>(), 7);
  EXPECT_EQ(t.at("confirmed_track_id").get<long>(), 0);
  EXPECT_NEAR(t.at("score").get<double>(), 0.95, 1e-6);
  const double expected[4] = {0.1, 0.2, 0.05, 0.1};
  for (long i = 0; i < 4; ++i) EXPECT_NEAR(t.at("bbox").at(i).get<double>(), expected[i], 1e-6);
  // A matched detection without key points gains an empty member, copied.
  EXPECT_TRUE(data.at("objects").at(0L).contains("keypoints"));
  EXPECT_TRUE(t.at("keypoints").empty());
  EXPECT_TRUE(data.at("lost_tracks").isArray());
  EXPECT_EQ(data.at("lost_tracks").size(), 0U);
  const long id = t.at("track_id").get<long>();

  // A frame without "objects": every live track turns lost.
  Context empty{{"frame_index", 42L}};
  block(empty);
  EXPECT_TRUE(empty.at("objects").empty());
  EXPECT_EQ(empty.at("output_tracks").size(), 0U);
  EXPECT_TRUE(empty.at("output_tracks").isArray());

  Context next{{"frame_index", 43L}};
  next["objects"].push_back(detection(3, 0.6, 0.6));
  block(next);
  ASSERT_EQ(next.at("output_tracks").size(), 1U);

  // Forced stop, whatever its value: every track ends.
  Context stop{{"force_stop_tracks", false}, {"objects", 5}};
  block(stop);
  EXPECT_EQ(stop.at("output_tracks").size(), 0U);
  std::set<long> ended;
  for (const Context& l : stop.at("lost_tracks")) {
    EXPECT_EQ(l.size(), 5U);
    EXPECT_EQ(l.at("class").get<std::string>(), "track");
    ended.insert(l.at("track_id").get<long>());
  }
  EXPECT_EQ(ended, (std::set<long>{id, next.at("output_tracks").at(0L).at("track_id").get<long>()}));
  EXPECT_TRUE(stop.contains("force_stop_tracks"));
  EXPECT_FALSE(stop.contains("objects@input"));
}

TEST(ObjectTrackingModule, SmoothsConfiguredKeyPoints) {
  // Confidences 0.9, 0.1, 0.8 (oldest first): the 0.1 is skipped; weights
  // 0.8 and 0.9 * 0.9.
  ObjectTrackingModule block(nodeSettings());
  const double xs[3] = {0.30, 0.90, 0.36};
  const double confidences[3] = {0.9, 0.1, 0.8};
  Context last;
  for (int k = 0; k < 3; ++k) {
    Context o = detection(0, 0.3, 0.3);
    o["keypoints"]["left_hand"] = hand(xs[k], 0.5, confidences[k]);
    o["keypoints"]["nose"] = hand(0.7, 0.1, 0.9);
    last = frameData(10 + k, {o});
    block(last);
  }
  const Context& smoothed = last.at("objects").at(0L).at("keypoints");
  EXPECT_NEAR(smoothed.at("left_hand").at("proj").at(0L).get<double>(),
              (0.36 * 0.8 + 0.30 * 0.81) / 1.61, 1e-12);
  EXPECT_NEAR((0.36 * 0.8 + 0.30 * 0.81) / 1.61, 0.3298, 1e-4);
  EXPECT_DOUBLE_EQ(smoothed.at("left_hand").at("proj").at(1L).get<double>(), 0.5);
  EXPECT_EQ(smoothed.at("nose"), hand(0.7, 0.1, 0.9)) << "not configured: unchanged";
  EXPECT_EQ(last.at("output_tracks").at(0L).at("keypoints"), smoothed);

  // The gate: an observation of exactly 0.2 counts, 0.1999 does not; with
  // none counted the detector's values stay.
  struct Case {
    double older;
    double newer;
    double x;
  };
  const Case cases[] = {{0.2, 0.2, (0.6 * 0.2 + 0.2 * 0.18) / 0.38},
                        {0.1999, 0.2, 0.6},
                        {0.1999, 0.1999, 0.6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.older * 10000 + c.newer);
    ObjectTrackingModule gate(nodeSettings());
    Context data;
    for (const auto& [x, confidence] : {std::pair{0.2, c.older}, std::pair{0.6, c.newer}}) {
      Context o = detection(0, 0.3, 0.3);
      o["keypoints"]["right_hand"] = hand(x, 0.5, confidence);
      data = frameData(x < 0.5 ? 1 : 2, {o});
      gate(data);
    }
    EXPECT_NEAR(data.at("objects").at(0L).at("keypoints").at("right_hand").at("proj").at(0L)
                    .get<double>(), c.x, 1e-12);
  }

  // Without configured names the key points are copied as they are.
  ObjectTrackingModule plain(Context{{"track_keypoints", Context({})}});
  Context o = detection(0, 0.3, 0.3);
  o["keypoints"]["left_hand"] = hand(0.3, 0.5, 0.9);
  Context data = frameData(1, {o});
  plain(data);
  EXPECT_EQ(data.at("objects").at(0L).at("keypoints"), o.at("keypoints"));
  EXPECT_EQ(plain.historyTrackCount(), 0U);
}

TEST(ObjectTrackingModule, HistoryWindows) {
  // An observation of frame 100 still counts at 109, not at 110.
  struct Window {
    long frame;
    double x;
  };
  for (const Window w : {Window{109, (0.5 * 0.9 + 0.3 * 0.81) / 1.71}, Window{110, 0.5}}) {
    SCOPED_TRACE(w.frame);
    ObjectTrackingModule block(nodeSettings());
    Context first = detection(0, 0.3, 0.3);
    first["keypoints"]["left_hand"] = hand(0.3, 0.5, 0.9);
    Context data = frameData(100, {first});
    block(data);
    Context later = detection(0, 0.3, 0.3);
    later["keypoints"]["left_hand"] = hand(0.5, 0.5, 0.9);
    data = frameData(w.frame, {later});
    block(data);
    EXPECT_NEAR(data.at("objects").at(0L).at("keypoints").at("left_hand").at("proj").at(0L)
                    .get<double>(), w.x, 1e-12);
  }

  // A track last observed at frame 100 keeps its history while later
  // frames with live tracks are numbered up to 115.
  ObjectTrackingModule block(nodeSettings());
  Context observed = detection(0, 0.1, 0.1);
  observed["keypoints"]["left_hand"] = hand(0.1, 0.1, 0.9);
  Context data = frameData(100, {observed, detection(1, 0.6, 0.6)});
  block(data);
  EXPECT_EQ(block.historyTrackCount(), 1U);
  EXPECT_EQ(block.historyObservationCount(), 1U);
  data = frameData(115, {detection(1, 0.6, 0.6)});
  block(data);
  EXPECT_EQ(block.historyTrackCount(), 1U);
  data = frameData(116, {detection(1, 0.6, 0.6)});
  block(data);
  EXPECT_EQ(block.historyTrackCount(), 0U);
}

class RecordingBlock : public ObjectTrackingModule {
 public:
  using ObjectTrackingModule::ObjectTrackingModule;
  std::vector<std::string> calls;
  Context pairsSeen;

 protected:
  void preProcess(Context& data) override {
    calls.push_back("pre");
    data["objects@input"]["approximate_heads"].push_back(detection(0, 0.3, 0.3));
  }
  void postProcess(Context& data) override {
    calls.push_back("post");
    pairsSeen = data.at("objects@input").at("matched_hb");
  }
};

TEST(ObjectTrackingModule, HooksSeeTheTrackerInputAndOutput) {
  RecordingBlock block(nodeSettings());
  Context data = frameData(1, {detection(0, 0.3, 0.3)});
  block(data);
  EXPECT_EQ(block.calls, (std::vector<std::string>{"pre", "post"}));
  const long id = data.at("output_tracks").at(0L).at("track_id").get<long>();
  EXPECT_EQ(block.pairsSeen.as<std::vector<std::vector<int>>>(),
            (std::vector<std::vector<int>>{{0, static_cast<int>(id)}}));
  EXPECT_FALSE(data.contains("objects@input"));
  Context stop{{"force_stop_tracks", 1}};
  block(stop);
  EXPECT_EQ(block.calls.size(), 2U) << "no hooks on a forced stop";
}

TEST(ObjectTrackingModule, Errors) {
  vud::testing::expectThrowText<std::runtime_error>(
      [] { ObjectTrackingModule{Context{{"track_keypoints", Context{"left_hand", 3}}}}; },
      "unknown context content type");
  vud::testing::expectThrowText<std::runtime_error>(
      [] {
        ObjectTrackingModule{Context{{"track_keypoints", Context{"left_hand"}},
                                     {"keypoint_confidence_thresholds", Context{1}}}};
      },
      "Context type mismatch: d was requested");
  ObjectTrackingModule{Context{{"track_keypoints", Context{"left_hand", true}},
                               {"keypoint_confidence_thresholds", Context{0.3}}}};

  ObjectTrackingModule block(nodeSettings());
  Context noIndex;
  noIndex["objects"].push_back(detection(0, 0.3, 0.3));
  vud::testing::expectThrowText<std::runtime_error>([&] { block(noIndex); },
                                                    "Context type mismatch: l was requested");
  EXPECT_TRUE(noIndex.contains("objects@input"));
  EXPECT_TRUE(noIndex.at("frame_index").empty());
}

TEST(ObjectTrackingModule, TrackersOnSeveralThreadsDrawDistinctIdentifiers) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::vector<int>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    threads.emplace_back([n, &drawn] {
      vud::modules::BYTETracker tracker{Context{}};
      for (int round = 0; round < kRounds; ++round) {
        Context input;
        for (long k = 0; k < 5; ++k) input["objects"].push_back(detection(k, 0.15 * k, 0.3));
        for (const auto& t : tracker.update(input).first) drawn[n].push_back(t.track_id);
        tracker.stop();
        drawn[n].push_back(-vud::modules::STrack::true_next_id());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> all;
  std::size_t count = 0;
  for (const auto& ids : drawn) {
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kRounds * 6));
    all.insert(ids.begin(), ids.end());
    count += ids.size();
  }
  EXPECT_EQ(all.size(), count);
}

}  // namespace object_tracking_module_test
