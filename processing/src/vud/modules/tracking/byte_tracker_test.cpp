/*
 * Drives a BYTETracker with hand-made detections and checks which tracks come out, which are
 * removed and what numbers they carry. Detections come from det, may get an embedding from
 * withEmbedding, and go through run, which keeps the frame's input beside the two returned lists
 * because the tracker also writes into that input. The tracker holds its state between calls, so
 * the order of the run calls is the frame sequence. Where distance in appearance matters,
 * embeddings are plane unit vectors chosen by angle, so that cosine distances can be worked out by
 * hand.
 */
#include "vud/modules/tracking/byte_tracker.h"

#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "vud/testing/expect_throw.h"

namespace byte_tracker_test {

using vud::data::context::v2::Context;
using vud::modules::BYTETracker;
using vud::modules::STrack;

// A detection with its box given by top-left corner and size (fractions).
Context det(long id, double x, double y, double score, double w = 0.1, double h = 0.2) {
  // The size is added to give corners: x 0.3 with the default width 0.1 ends at 0.4. Scores stay
  // doubles and the id a long, since Context reads do not convert between number types.
  return Context{{"bbox", Context{x, y, x + w, y + h}}, {"score", score}, {"id", id}};
}

Context withEmbedding(Context d, std::vector<float> e) {
  // The value has to be a vector of floats; one of doubles makes the update throw.
  d["embeding"] = std::move(e);
  return d;
}

// Unit length makes the cosine distance of two of these 1 minus the cosine of the angle between
// them.
std::vector<float> unitAt(double degrees) {
  const double r = degrees * M_PI / 180;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

// One embedding more for a track: 30 degrees from the mean of those it
// holds, far enough to be kept (above 0.08) and near enough to match (0.3).
std::vector<float> nextEmbedding(const std::vector<std::vector<float>>& held) {
  if (held.empty()) return unitAt(0);
  float x = 0;
  float y = 0;
  for (const auto& e : held) {
    x += e[0];
    y += e[1];
  }
  // The sum points the same way as the mean, so no division is needed. Holding 0 degrees gives 30;
  // holding 0 and 30 gives a mean of 15 and so 45.
  return unitAt(std::atan2(y, x) * 180 / M_PI + 30);
}

double meanAngle(const std::vector<std::vector<float>>& held) {
  float x = 0;
  float y = 0;
  for (const auto& e : held) {
    x += e[0];
    y += e[1];
  }
  return std::atan2(y, x) * 180 / M_PI;
}

struct Step {
  std::vector<STrack> output;
  std::vector<STrack> removed;
  Context input;
};

// Optional entries are written only when asked for, so an absent "frame_id" differs from a given
// one. The input is built inside the Step because the tracker adds "matched_hb" to it.
Step run(BYTETracker& tracker, const std::vector<Context>& objects, bool useReid = false,
         std::optional<long> frameId = std::nullopt, const std::vector<Context>& heads = {}) {
  Step s;
  // Indexing creates the "objects" entry even when the frame has no detections.
  s.input["objects"].reserve(0);
  for (const Context& o : objects) s.input["objects"].push_back(o);
  if (useReid) s.input["use_reid"] = true;
  if (frameId) s.input["frame_id"] = *frameId;
  for (const Context& h : heads) s.input["approximate_heads"].push_back(h);
  std::tie(s.output, s.removed) = tracker.update(s.input);
  return s;
}

// Returns a pointer into the given vector, or null when the identifier is not there, so the Step
// owning the vector has to outlive it.
const STrack* find(const std::vector<STrack>& tracks, int id) {
  for (const STrack& t : tracks) {
    if (t.track_id == id) return &t;
  }
  return nullptr;
}

TEST(BYTETracker, FrameNumbering) {
  BYTETracker tracker{Context{}};
  Context input;  // no "objects" at all
  // Uses up frame number 1, which is why the first case below expects 2. The tracker adds the
  // missing "objects" entry and an empty pair list itself.
  auto [output, removed] = tracker.update(input);
  EXPECT_TRUE(output.empty());
  EXPECT_TRUE(input.at("objects").empty());
  EXPECT_TRUE(input.at("matched_hb").as<std::vector<std::vector<int>>>().empty());

  struct Case {
    std::optional<long> given;
    std::int64_t current;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, 2, "absent: the counter plus one"},
      {41L, 42, "given: one more than it"},
      {0L, 43, "0: the counter plus one"},
      {7L, 8, "an earlier number is taken as it is"},
  };
  // One tracker runs through the cases in order, each starting from the counter the last one left:
  // 41 leaves 42, so the 0 gives 43.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Step s = run(tracker, {det(0, 0.1, 0.1, 0.9)}, false, c.given);
    ASSERT_EQ(s.output.size(), 1U);
    EXPECT_EQ(s.output[0].frame_id, c.current);
  }
}

TEST(BYTETracker, ScoreThresholdsAtTheirBoundaries) {
  // Defaults: track_thresh 0.44, low_thresh 0.1, high_thresh 0.58. A track
  // started in frame 1 meets one detection in frame 2.
  struct Case {
    double score;
    bool headMark;
    bool matched;
    bool lowScoreRun;
    const char* why;
  };
  const Case cases[] = {
      {0.44, false, true, false, "exactly track_thresh: high score"},
      {0.4399, false, true, true, "just below: low-score stage"},
      {0.4399, true, true, false, "just below with a head mark: high score"},
      {0.1, false, true, true, "exactly low_thresh: low-score stage"},
      {0.0999, false, false, false, "below low_thresh: dropped, the track is lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    BYTETracker tracker{Context{}};
    const STrack started = run(tracker, {det(0, 0.3, 0.3, 0.9)}).output.at(0);
    EXPECT_EQ(started.matched_id, 0);
    const int id = started.track_id;
    std::vector<Context> heads;
    // The head's box is the detection's own, so the two overlap fully and 0.4399 is treated as a
    // high score.
    if (c.headMark) heads.push_back(det(0, 0.3, 0.3, 0.9));
    const Step s = run(tracker, {det(5, 0.3, 0.3, c.score)}, false, std::nullopt, heads);
    const STrack* t = find(s.output, id);
    ASSERT_EQ(t != nullptr, c.matched);
    if (t == nullptr) continue;
    EXPECT_EQ(t->real_id, 5);
    EXPECT_EQ(t->matched_id, 5);
    // The second run is frame 2, so a low-score match records 2; -1 means there is no such run.
    EXPECT_EQ(t->last_low_score_frame, c.lowScoreRun ? 2 : -1);
    EXPECT_EQ(s.output.size(), 1U);
  }

  struct Start {
    double score;
    bool starts;
  };
  // Starting a track needs more than matching one: 0.5 passes track_thresh (0.44) but not
  // high_thresh (0.58), and exactly 0.58 is enough.
  for (const Start c : {Start{0.5, false}, Start{0.58, true}, Start{0.9, true}}) {
    SCOPED_TRACE(c.score);
    BYTETracker tracker{Context{}};
    EXPECT_EQ(run(tracker, {det(0, 0.3, 0.3, c.score)}).output.size(), c.starts ? 1U : 0U);
  }
}

TEST(BYTETracker, LostTracksAreRemovedByAge) {
  // A track last updated in frame 10, holding `embeddings` gathered by
  // re-identification; with "use_reid" set, one holding fewer than 5 goes
  // after 90 frames lost, any other after 100.
  struct Case {
    int embeddings;
    bool useReid;
    std::int64_t stillLost;
    std::int64_t removedAt;
  };
  // The age has to exceed the limit. Last updated in frame 10, a track is kept in frame 110 (age
  // 100) and removed in 111 (101); with two embeddings and a limit of 90 it goes in frame 101
  // (91).
  const Case cases[] = {{0, false, 110, 111}, {2, true, 100, 101}, {5, true, 110, 111}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.embeddings);
    BYTETracker tracker{Context{}};
    std::vector<std::vector<float>> gathered;
    int id = 0;
    for (long frame = 1; frame <= 10; ++frame) {
      Context d = det(0, 0.3, 0.3, 0.9);
      // Adds one embedding a frame until the wanted number is held. Later detections carry none,
      // so the unchanged box alone keeps the track.
      if (c.embeddings > 0 && static_cast<int>(gathered.size()) < c.embeddings) {
        gathered.push_back(nextEmbedding(gathered));
        d = withEmbedding(d, gathered.back());
      }
      const Step s = run(tracker, {d}, c.useReid);
      ASSERT_EQ(s.output.size(), 1U);
      if (id == 0) id = s.output[0].track_id;
      EXPECT_EQ(s.output[0].track_id, id);
    }
    for (long frame = 11; frame <= c.removedAt; ++frame) {
      const Step s = run(tracker, {}, c.useReid);
      EXPECT_TRUE(s.output.empty());
      if (frame < c.removedAt) {
        ASSERT_TRUE(s.removed.empty()) << frame;
        continue;
      }
      ASSERT_EQ(s.removed.size(), 1U);
      EXPECT_EQ(s.removed[0].track_id, id);
      EXPECT_EQ(s.removed[0].embeddings.size(), static_cast<std::size_t>(c.embeddings));
      EXPECT_EQ(s.removed[0].state, vud::modules::Removed);
    }
  }
}

TEST(BYTETracker, ARunOfLowScoreMatchesIsLimited) {
  BYTETracker tracker{Context{}};
  // Started in frame 0, then matched by low-score detections only.
  const int id = run(tracker, {det(0, 0.3, 0.3, 0.9)}, false, -1L).output.at(0).track_id;
  for (std::int64_t frame = 1; frame <= 62; ++frame) {
    // 0.3 lies between low_thresh (0.1) and track_thresh (0.44), so the match is made in the
    // low-score stage.
    const Step s = run(tracker, {det(0, 0.3, 0.3, 0.3)});
    if (frame <= 61) {
      ASSERT_EQ(s.output.size(), 1U) << frame;
      EXPECT_EQ(s.output[0].first_low_score_frame, 1);
      EXPECT_EQ(s.output[0].last_low_score_frame, frame);
    } else {
      EXPECT_TRUE(s.output.empty()) << "a run of 61 frames is too long";
      EXPECT_TRUE(s.removed.empty());
    }
  }
  // Lost, not removed: a high-score detection finds it again.
  const Step back = run(tracker, {det(0, 0.3, 0.3, 0.9)});
  ASSERT_EQ(back.output.size(), 1U);
  EXPECT_EQ(back.output[0].track_id, id);
  // The high-score match ends the run and sets the marker back to -1.
  EXPECT_EQ(back.output[0].first_low_score_frame, -1);
}

// A tracker holding one confirmed track at (0.3, 0.3): six embeddings
// gathered over frames 1 to 6.
int confirmedTrack(BYTETracker& tracker, std::vector<std::vector<float>>& held) {
  int id = 0;
  for (int k = 0; k < 6; ++k) {
    // Kept for the caller, who needs the mean direction to build a detection that matches later.
    held.push_back(nextEmbedding(held));
    const Step s = run(tracker, {withEmbedding(det(0, 0.3, 0.3, 0.9), held.back())}, true);
    id = s.output.at(0).track_id;
    // The confirmed identifier turns positive with the sixth embedding and not before.
    EXPECT_EQ(s.output.at(0).confirmed_track_id > 0, k == 5);
  }
  return id;
}

TEST(BYTETracker, AConfirmedTrackOnceLostReturnsOnlyByAppearance) {
  BYTETracker tracker{Context{}};
  std::vector<std::vector<float>> held;
  const int id = confirmedTrack(tracker, held);
  ASSERT_TRUE(run(tracker, {}, true).output.empty());
  // Lost. A detection at its box without an embedding does not bring it
  // back (it starts a new track beside the lost one).
  const Step overlap = run(tracker, {det(1, 0.3, 0.3, 0.9)}, true);
  EXPECT_EQ(find(overlap.output, id), nullptr);
  EXPECT_EQ(find(overlap.removed, id), nullptr);
  // By appearance, even somewhere else, it returns with its identifiers.
  const Step reid = run(tracker, {withEmbedding(det(2, 0.6, 0.5, 0.9), unitAt(meanAngle(held)))}, true);
  const STrack* t = find(reid.output, id);
  ASSERT_NE(t, nullptr);
  EXPECT_GT(t->confirmed_track_id, 0);
  // Track boxes count in ten-thousandths of the frame, so x 0.6 is 6000. A value between 3000 and
  // 6000 would mean the old position was still blended in.
  EXPECT_NEAR(t->tlwh[0], 6000, 1);
}

TEST(BYTETracker, ReidentificationKeepsScoreAndRealIdAndFarEmbeddingsOnly) {
  BYTETracker tracker{Context{}};
  // This frame runs without "use_reid", yet the new track keeps the embedding, and the next frame
  // is compared with it.
  const int id = run(tracker, {withEmbedding(det(3, 0.3, 0.3, 0.9), unitAt(0))}).output[0].track_id;
  // Distance 1 - cos(18°) = 0.049: not above 0.08, no embedding added; the
  // track restarts at the detection's box.
  const Step near = run(tracker, {withEmbedding(det(4, 0.5, 0.5, 0.7), unitAt(18))}, true);
  const STrack* t = find(near.output, id);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->embeddings.size(), 1U);
  // real_id and score stay those of the frame that started the track, while matched_id follows the
  // current detection.
  EXPECT_EQ(t->real_id, 3);
  EXPECT_EQ(t->matched_id, 4) << "the detection of this frame";
  EXPECT_FLOAT_EQ(t->score, 0.9F);
  EXPECT_NEAR(t->tlwh[0], 5000, 1);
  // Distance 1 - cos(30°) = 0.134: the embedding is added.
  const Step far = run(tracker, {withEmbedding(det(5, 0.5, 0.5, 0.7), unitAt(-30))}, true);
  ASSERT_NE(find(far.output, id), nullptr);
  EXPECT_EQ(find(far.output, id)->embeddings.size(), 2U);
}

TEST(BYTETracker, EmbeddingsMoveToTracksWithoutThem) {
  struct Case {
    double score;
    const char* why;
  };
  for (const Case c : {Case{0.9, "IoU stage B"}, Case{0.3, "low-score stage"}}) {
    SCOPED_TRACE(c.why);
    BYTETracker tracker{Context{}};
    const int id = run(tracker, {det(0, 0.3, 0.3, 0.9)}).output.at(0).track_id;
    // Without "use_reid" the match is made by the box, and the track then takes over the
    // detection's embedding.
    const Step s = run(tracker, {withEmbedding(det(0, 0.3, 0.3, c.score), {1, 2, 3})});
    ASSERT_NE(find(s.output, id), nullptr);
    EXPECT_EQ(find(s.output, id)->embeddings, (std::vector<std::vector<float>>{{1, 2, 3}}));
  }
  // A track holding embeddings never meets a detection holding one by IoU.
  BYTETracker tracker{Context{}};
  const int id = run(tracker, {withEmbedding(det(0, 0.3, 0.3, 0.9), {1, 0})}).output[0].track_id;
  // Box and score are the same, so only the embeddings keep the two apart; "use_reid" is off, so
  // appearance cannot join them either.
  const Step s = run(tracker, {withEmbedding(det(0, 0.3, 0.3, 0.9), {0, 1})});
  EXPECT_EQ(find(s.output, id), nullptr);
}

TEST(BYTETracker, AZeroNormEmbeddingNeverMatches) {
  // Its distance gives no number; left to the solver, the NaN pair of a
  // lone track was matched.
  for (bool withGoodTrack : {false, true}) {
    SCOPED_TRACE(withGoodTrack);
    BYTETracker tracker{Context{}};
    // A vector of zeros has norm 0, and dividing 0 by it gives NaN, which compares false with any
    // limit.
    std::vector<Context> first{withEmbedding(det(0, 0.1, 0.1, 0.9), {0, 0})};
    if (withGoodTrack) first.push_back(withEmbedding(det(1, 0.5, 0.1, 0.9), {1, 0}));
    const Step start = run(tracker, first);
    ASSERT_EQ(start.output.size(), first.size());
    // Far from every box: only appearance can match.
    const Step s = run(tracker, {withEmbedding(det(7, 0.1, 0.7, 0.9), {1, 0.01F})}, true);
    EXPECT_EQ(find(s.output, start.output[0].track_id), nullptr);
    if (!withGoodTrack) continue;
    const STrack* good = find(s.output, start.output[1].track_id);
    ASSERT_NE(good, nullptr);
    EXPECT_NEAR(good->tlwh[1], 7000, 1);
  }
}

TEST(BYTETracker, UnusableBoxesAreDropped) {
  BYTETracker tracker{Context{}};
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Zero height, negative height, NaN, infinity and 1e300, which is finite as a double but beyond
  // a float, are all refused. Only detection 5 starts a track.
  const Step s = run(tracker, {det(0, 0.1, 0.1, 0.9, 0.1, 0), det(1, 0.3, 0.1, 0.9, 0.1, -0.1),
                                det(2, nan, 0.1, 0.9), det(3, 0.5, inf, 0.9),
                                det(4, 0.7, 0.1, 0.9, 0.1, 1e300), det(5, 0.7, 0.7, 0.9)});
  ASSERT_EQ(s.output.size(), 1U);
  EXPECT_EQ(s.output[0].real_id, 5);
  // A track is never updated by one either.
  const Step next = run(tracker, {det(6, 0.7, 0.7, 0.9, 0.1, 0)});
  EXPECT_TRUE(next.output.empty());
}

TEST(BYTETracker, HeadsMarkBodiesAndPairWithConfidentTracks) {
  // Raised from 0.44 so that a 0.6 body, though above the 0.58 needed to start, falls below
  // track_thresh and depends on a head mark.
  BYTETracker tracker{Context{{"track_thresh", 0.7}}};
  // A 0.6 body starts a track only with a head mark.
  const Step first = run(tracker, {det(0, 0.1, 0.1, 0.6), det(1, 0.5, 0.1, 0.6)},
                                   false, std::nullopt, {det(0, 0.1, 0.1, 0.9)});
  ASSERT_EQ(first.output.size(), 1U);
  EXPECT_EQ(first.output[0].real_id, 0);
  // Pairs only with output tracks scored at least 0.64.
  const Step second = run(tracker, {det(0, 0.1, 0.1, 0.6), det(1, 0.5, 0.1, 0.9)},
                                    false, std::nullopt,
                                    {det(0, 0.1, 0.1, 0.9), det(1, 0.51, 0.11, 0.9)});
  ASSERT_EQ(second.output.size(), 2U);
  // Picks the track by score, so the test does not depend on the order of the output.
  const int confident = second.output[1].score >= 0.64F ? second.output[1].track_id
                                                         : second.output[0].track_id;
  const auto& pairs = second.input.at("matched_hb").as<std::vector<std::vector<int>>>();
  EXPECT_EQ(pairs, (std::vector<std::vector<int>>{{1, confident}}));
}

TEST(BYTETracker, StopEndsEveryTrack) {
  BYTETracker tracker{Context{}};
  // Stopping before any frame is allowed and gives two empty lists.
  auto [output, removed] = tracker.stop();
  EXPECT_TRUE(output.empty());
  EXPECT_TRUE(removed.empty());

  run(tracker, {det(0, 0.1, 0.1, 0.9), det(1, 0.5, 0.1, 0.9)});
  run(tracker, {det(0, 0.1, 0.1, 0.9)});  // the second is lost
  std::tie(output, removed) = tracker.stop();
  EXPECT_TRUE(output.empty());
  // The track matched in the last frame and the lost one are both handed out as removed.
  ASSERT_EQ(removed.size(), 2U);
  for (const STrack& t : removed) {
    EXPECT_EQ(t.state, vud::modules::Removed);
    EXPECT_FALSE(t.matched_id) << "no detection in the stopping frame";
  }
  // Usable again, with fresh identifiers; the limits are back.
  const Step again = run(tracker, {det(0, 0.1, 0.1, 0.9)});
  ASSERT_EQ(again.output.size(), 1U);
  EXPECT_GT(again.output[0].track_id, std::max(removed[0].track_id, removed[1].track_id));
  // A lost track is kept for 100 frames by default, so 50 empty ones must remove nothing; a
  // shorter limit left over from the stop would show here.
  for (int k = 0; k < 50; ++k) EXPECT_TRUE(run(tracker, {}).removed.empty());
}

TEST(BYTETracker, Errors) {
  // Numbers are not converted: the int 1 is refused where a double is read, and 30.0 where a long
  // is.
  vud::testing::expectThrowText<std::runtime_error>(
      [] { BYTETracker{Context{{"match_thresh", 1}}}; }, "Context type mismatch: d was requested");
  vud::testing::expectThrowText<std::runtime_error>(
      [] { BYTETracker{Context{{"max_time_lostconfig", 30.0}}}; },
      "Context type mismatch: l was requested");

  BYTETracker tracker{Context{}};
  const int id = run(tracker, {det(0, 0.1, 0.1, 0.9)}).output.at(0).track_id;
  Context missingId{{"objects", Context{}}};
  missingId["objects"].push_back(Context{{"bbox", Context{0.1, 0.1, 0.2, 0.3}}, {"score", 0.9}});
  EXPECT_THROW(tracker.update(missingId), std::out_of_range);
  Context badEmbedding;
  badEmbedding["objects"].push_back(withEmbedding(det(0, 0.1, 0.1, 0.9), {}));
  badEmbedding["objects"][0]["embeding"] = std::vector<double>{1.0};
  EXPECT_NE(vud::testing::runtimeErrorOf([&] { tracker.update(badEmbedding); })
                .find("Context type mismatch: "),
            std::string::npos);
  // The 3 is an int, not a long. This read fails before the counter moves, unlike the two before
  // it.
  Context badFrame{{"frame_id", 3}};
  vud::testing::expectThrowText<std::runtime_error>([&] { tracker.update(badFrame); },
                                                    "Context type mismatch: l was requested");
  // The failed reads changed no track: it is matched in the next frame.
  const Step s = run(tracker, {det(0, 0.1, 0.1, 0.9)});
  ASSERT_EQ(s.output.size(), 1U);
  EXPECT_EQ(s.output[0].track_id, id);
  // Frame 1 started the track, the missing id used 2, the bad embedding 3 and the bad frame number
  // none, which leaves 4.
  EXPECT_EQ(s.output[0].frame_id, 4);  // two failed reads advanced the counter
}

}  // namespace byte_tracker_test
