// The liveness stages on hand-built states of the astronaut face: which
// tracks get depth and IR verdicts, the surface-fit estimator on
// synthesised depth maps (a face-shaped relief and a flat board), active
// liveness with its estimators, its smile check and the emotions it reads,
// and every flag check.
#include "video_worker/liveness_stages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "background_rig.h"
#include "depth_frames.h"
#include "engine_root_test.h"
#include "liveness/depth_liveness.h"
#include "liveness/ir_liveness.h"
#include "video_worker/estimator_block.h"
#include "video_worker/tracking_state.h"

namespace deze::facerec::vardovideoworker {
namespace {

using vud::data::context::v2::Context;
using Verdict = deze::SampleCheckStatus::Verdict;
constexpr Verdict kOk = deze::SampleCheckStatus::PASSED;
constexpr Verdict kBad = deze::SampleCheckStatus::FAILED;
constexpr Verdict kNotComputed = deze::SampleCheckStatus::NOT_COMPUTED;

// One track of a hand-built state.
struct TrackFields {
  // The defaults describe a track that passes every check on the newest frame, so a test spells
  // out just the fields up to the one it breaks. Initialisation is by position: {4, false, false,
  // kBad} fails the detector check.
  int track_id = 1;
  bool occluded = false;
  bool removed_by_size = false;
  Verdict detector = kOk, angles = kOk, size = kOk;
  int delay = 0;
};

// A state whose checks before the liveness stages ran, over `frames`
// (newest first).
std::shared_ptr<TrackingState> stateOf(const std::vector<TrackFields>& tracks,
                                       const std::vector<Frame>& frames, int stream = 0) {
  // The per-track vectors are parallel: the stages index them all by the same i up to
  // track_res_size, so every track must push one entry into each.
  auto state = TrackingStateFDATracker::make(stream, 10);
  state->last_frames.assign(frames.begin(), frames.end());
  state->track_res_size = tracks.size();
  for (const TrackFields& t : tracks) {
    state->track_res_track_id.push_back(t.track_id);
    state->track_res_frame_delay.push_back(t.delay);
    state->track_occluded.push_back(t.occluded);
    state->track_sample.push_back(engine_testing::trackedAstronaut(t.track_id));
    state->track_detector_confirmed.push_back(t.detector);
    state->track_good_angles.push_back(t.angles);
    state->track_good_face_size.push_back(t.size);
    state->track_remove_by_face_size.push_back(t.removed_by_size);
  }
  // These six are all the flags the depth and IR stages assert; active liveness needs three of
  // them. The stages' own result flags are left for the stages to raise.
  state->track_res_set = state->track_occluded_set = state->track_sample_set = true;
  state->track_detector_confirmed_set = state->track_good_angles_set = true;
  state->track_sizes_set = true;
  return state;
}

// With nullopt and no IR the frame has no partner of either kind, which the stages must answer
// with NOT_COMPUTED.
Frame frameWith(std::optional<engine_testing::DepthScene::Shape> depth, bool ir = false) {
  Frame frame;
  if (depth) {
    engine_testing::DepthScene scene;
    scene.shape = *depth;
    frame.depth_frame = engine_testing::astronautDepth(scene);
  }
  // A uniform image is enough, since CountingIR never looks at the pixels.
  if (ir) frame.ir_frame.ir_image = cv::Mat(480, 640, CV_8UC1, cv::Scalar(90));
  return frame;
}

// Answers REAL for every frame it is given and counts its calls.
class CountingDepth : public DepthLivenessEstimator {
 public:
  Verdict estimate(const RawSampleImpl&, const DepthFrame&) const override {
    ++calls;
    return REAL;
  }
  // Mutable because estimate() is const, as the stage takes its estimator by const reference.
  mutable std::atomic<int> calls{0};
};
// Answers FAKE where CountingDepth answers REAL, so a verdict written to the other stage's vector
// would show.
class CountingIR : public IRLivenessEstimator {
 public:
  Verdict estimate(const RawSampleImpl&, const IRFrame&) const override {
    ++calls;
    return FAKE;
  }
  mutable std::atomic<int> calls{0};
};

// Runs `f` and returns the code and message of the assertion it fails, or {0, ""} when it
// completes. Any other exception type passes through and fails the test.
template <typename F>
std::pair<uint32_t, std::string> failureOf(F&& f) {
  try {
    f();
  } catch (const vud::utils::rassert::Error& e) {
    return {e.code, e.message};
  }
  return {0, ""};
}

class VardoLivenessStages : public engine_testing::EngineRootTest {};

// Track 1 is the control that passes everything; each of the others breaks exactly one condition,
// so a dropped condition turns one NOT_COMPUTED into a verdict.
TEST_F(VardoLivenessStages, DepthAndIRJudgeOnlyTracksThatPassedEveryCheckAndHaveAPartner) {
  using Shape = engine_testing::DepthScene::Shape;
  const std::vector<TrackFields> tracks = {
      {1},
      {2, true},
      {3, false, true},
      {4, false, false, kBad},
      {5, false, false, kOk, kBad},
      {6, false, false, kOk, kOk, kNotComputed},
      {7, false, false, kOk, kOk, kOk, 1},  // on the frame without a partner
  };
  // Index 0 is the newest frame and carries both partners; index 1 has none. Track 7 passes
  // judged() but its delay of 1 leads to the empty frame.
  const auto state = stateOf(tracks, {frameWith(Shape::kRelief, true), frameWith(std::nullopt)});
  CountingDepth depth;
  CountingIR ir;
  depthLivenessWork(*state, depth, nullptr);
  irLivenessWork(*state, ir, nullptr);
  using D = DepthLivenessEstimator::Verdict;
  using I = IRLivenessEstimator::Verdict;
  EXPECT_EQ(state->track_depth_liveness_confirmed,
            (std::vector<D>{D::REAL, D::NOT_COMPUTED, D::NOT_COMPUTED, D::NOT_COMPUTED,
                            D::NOT_COMPUTED, D::NOT_COMPUTED, D::NOT_COMPUTED}));
  EXPECT_EQ(state->track_ir_liveness_confirmed,
            (std::vector<I>{I::FAKE, I::NOT_COMPUTED, I::NOT_COMPUTED, I::NOT_COMPUTED,
                            I::NOT_COMPUTED, I::NOT_COMPUTED, I::NOT_COMPUTED}));
  EXPECT_TRUE(state->track_depth_liveness_confirmed_set);
  EXPECT_TRUE(state->track_ir_liveness_confirmed_set);
  // One call for seven tracks shows that the others are skipped before the estimator runs, not
  // merely that their verdicts are discarded.
  EXPECT_EQ(depth.calls, 1);
  EXPECT_EQ(ir.calls, 1);
}

// Uses a real estimator built from the engine's configuration, so it covers the fit itself besides
// the stage's plumbing.
TEST_F(VardoLivenessStages, TheSurfaceFitTellsTheReliefFromTheBoard) {
  using Shape = engine_testing::DepthScene::Shape;
  const std::unique_ptr<DepthLivenessEstimator> estimator =
      DepthLivenessEstimator::createDepthLivenessEstimator(
          (root_ + "/conf/facerec/depth_liveness_the_one.xml").c_str(), 0, nullptr, nullptr);
  // Both tracks pass every check and differ only in delay: track 1 reads the relief at index 0,
  // track 2 the board at index 1. Ignoring the delay would give both the same verdict.
  const auto state =
      stateOf({{1}, {2, false, false, kOk, kOk, kOk, 1}},
              {frameWith(Shape::kRelief), frameWith(Shape::kBoard)});
  depthLivenessWork(*state, *estimator, nullptr);
  EXPECT_EQ(state->track_depth_liveness_confirmed,
            (std::vector<DepthLivenessEstimator::Verdict>{DepthLivenessEstimator::REAL,
                                                          DepthLivenessEstimator::FAKE}));
}

// Clears one flag at a time and expects each stage to report that flag's own code and text. The
// flag pointers, names and code tables share one index order, so a new flag has to go into the
// same position in all of them.
TEST_F(VardoLivenessStages, EveryFlagCheck) {
  const auto unset = [](TrackingState& s, int flag) {
    bool* flags[] = {&s.track_occluded_set,   &s.track_sample_set,      &s.track_detector_confirmed_set,
                     &s.track_res_set,        &s.track_good_angles_set, &s.track_sizes_set};
    *flags[flag] = false;
  };
  // These must match the asserted expressions character for character, including the `state.`
  // prefix, because they are compared as part of the message.
  const char* names[] = {"state.track_occluded_set",      "state.track_sample_set",
                         "state.track_detector_confirmed_set", "state.track_res_set",
                         "state.track_good_angles_set",   "state.track_sizes_set"};
  const uint32_t depth_codes[] = {0xf43e47f1, 0x227e67a0, 0x9f72dd77,
                                  0x3731b9e7, 0x10a90cee, 0x71ce3580};
  const uint32_t ir_codes[] = {0x9a02e222, 0xc15c0aae, 0x2c166f07,
                               0x6c246e55, 0x743bf707, 0x5b41ab3f};
  const uint32_t active_codes[] = {0xad18445e, 0xaa1b72fb, 0xd56a1ba3};
  CountingDepth depth;
  CountingIR ir;
  // The empty lists and the setup without a config are never used: each active-liveness call here
  // throws at a flag check before any estimator is made.
  engine_testing::TrackLists lists(1);
  ActiveLivenessSetup setup;
  setup.enable_active_liveness = true;
  const auto text = [&](int flag, uint32_t code) {
    return std::string("Assertion '") + names[flag] + "' failed, error code: " +
           vud::utils::rassert::codeText(code) + ".";
  };
  for (int flag = 0; flag < 6; ++flag) {
    SCOPED_TRACE(names[flag]);
    // A fresh state per flag keeps the previous round's cleared flag from being the one that
    // fails.
    auto state = stateOf({{1}}, {frameWith(std::nullopt)});
    unset(*state, flag);
    EXPECT_EQ(failureOf([&] { depthLivenessWork(*state, depth, nullptr); }),
              std::make_pair(depth_codes[flag], text(flag, depth_codes[flag])));
    EXPECT_EQ(failureOf([&] { irLivenessWork(*state, ir, nullptr); }),
              std::make_pair(ir_codes[flag], text(flag, ir_codes[flag])));
    // Active liveness requires the first three only.
    if (flag < 3) {
      EXPECT_EQ(failureOf([&] { activeLivenessCheckWork(*state, setup, lists.block, {}, nullptr); }),
                std::make_pair(active_codes[flag], text(flag, active_codes[flag])));
    }
    // The assertions throw before a stage reaches its last line, so neither result flag may have
    // been raised.
    EXPECT_FALSE(state->track_depth_liveness_confirmed_set || state->track_ir_liveness_confirmed_set);
  }
}

// An active-liveness session that notes what each step was given and
// answers status 4 on the smile check with the happiness as progress.
class NotingSession : public ActiveLivenessEstimator {
 public:
  using ActiveLivenessEstimator::ActiveLivenessEstimator;
  // Overrides the step alone; is_check_enabled() still answers from the config passed to the
  // inherited constructor, so the stage sees the smile check as configured.
  void operator()(Context& data) override {
    ++steps;
    const Context& read = data;
    happy = read.contains("happy") ? read["happy"].get<float>() : -1.f;
    ActiveLivenessResult result;
    // Differs from the default status 5, so a result of 4 proves that this step's answer reached
    // the state.
    result.status = 4;
    result.check = LivenessChecks::SMILE;
    result.progress = happy;
    data["active_liveness_result"] = result;
  }
  int steps = 0;
  // Starts at -2 so that a session never stepped can be told from one stepped without happiness,
  // which reads -1.
  float happy = -2;  // -1: none given
};

class VardoLivenessActive : public engine_testing::EngineRootTest {
 protected:
  // Builds an enabled setup whose factory hands out NotingSession objects. The factory captures
  // the fixture, so the setup must not outlive it.
  ActiveLivenessSetup setup(bool smile, int emotion_threads = 1, int streams = 1) {
    const char* names[] = {"check_smile"};
    const double values[] = {smile ? 1.0 : 0.0};
    ActiveLivenessSetup s;
    s.enable_active_liveness = true;
    s.config = ActiveLivenessEstimator::configure_config(
        root_ + "/conf/facerec/active_liveness.xml", 1, names, values);
    s.config["sdk_path"] = root_;
    s.config["base_angle"] = 0;
    s.emotions_threads_count = emotion_threads;
    s.streams_count = streams;
    s.make_estimator = [this](const Context& config) {
      // Kept here as well as in the state, so a test can inspect a session after the call, even
      // one whose step never ran.
      made.push_back(std::make_shared<NotingSession>(config));
      return made.back();
    };
    return s;
  }
  // The track's emotions estimate: (kind, confidence) pairs.
  void estimate(const TrackedFacePtr& face, std::vector<std::pair<int, float>> entries) {
    lists.locked(0, [&] {
      auto& storage = face->estimation_result<EmotionsBlock>();
      // Without this flag the stage treats the estimate as missing when the smile check is on,
      // whatever the arrays hold.
      storage.result_set = true;
      storage.result.count = static_cast<int32_t>(entries.size());
      for (size_t k = 0; k < entries.size(); ++k) {
        storage.result.codes[k] = entries[k].first;
        storage.result.confidences[k] = entries[k].second;
      }
    });
  }

  engine_testing::TrackLists lists{1};
  std::vector<std::shared_ptr<NotingSession>> made;
};

TEST_F(VardoLivenessActive, OffLeavesTheStateAlone) {
  ActiveLivenessSetup off;
  auto state = stateOf({{1}}, {frameWith(std::nullopt)});
  // With the stage on, this cleared flag would raise an assertion; finishing quietly shows that
  // the off switch is tested first.
  state->track_occluded_set = false;
  activeLivenessCheckWork(*state, off, lists.block, {}, nullptr);
  EXPECT_TRUE(state->track_active_liveness_result.empty());
  EXPECT_FALSE(state->track_active_liveness_result_set);
  EXPECT_TRUE(state->new_active_liveness_estimators.empty());
}

TEST_F(VardoLivenessActive, ANewTrackGetsItsEstimatorButNoResultUntilItIsTracked) {
  const ActiveLivenessSetup s = setup(false);
  // Track 1 is visible but in no face list, track 2 is occluded. The first gets an estimator
  // without a step, the second not even an estimator.
  const auto state = stateOf({{1}, {2, true}}, {frameWith(std::nullopt)});
  activeLivenessCheckWork(*state, s, lists.block, {}, nullptr);
  ASSERT_EQ(made.size(), 1u);
  ASSERT_EQ(state->new_active_liveness_estimators.size(), 1u);
  EXPECT_EQ(state->new_active_liveness_estimators.at(1), made[0]);
  EXPECT_EQ(made[0]->steps, 0);
  ASSERT_TRUE(state->track_active_liveness_result_set);
  // Both tracks keep the default result, though they are skipped at different points of the loop.
  for (const auto& r : state->track_active_liveness_result) {
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.check, LivenessChecks::NONE);
    EXPECT_EQ(r.progress, 0.f);
  }

  // Tracked now, with the stream's estimator: no new one is made.
  lists.add(0, 1);
  const auto next = stateOf({{1}}, {frameWith(std::nullopt)});
  // Passing the first call's session as the stream's map stands for the adoption that finishing
  // does between frames. The lookup finds id 1, so the factory is not called again.
  activeLivenessCheckWork(*next, s, lists.block, {{1, made[0]}}, nullptr);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_TRUE(next->new_active_liveness_estimators.empty());
  EXPECT_EQ(made[0]->steps, 1);
  EXPECT_EQ(made[0]->happy, -1.f);  // no smile check: no happiness given
  EXPECT_EQ(next->track_active_liveness_result[0].status, 4);
}

// The rows share one tracked face, and an estimate once written stays set, so the row without one
// has to come first.
TEST_F(VardoLivenessActive, TheSmileCheckGetsTheLaterHappinessOnceEmotionsWereEstimated) {
  const ActiveLivenessSetup s = setup(true);
  const TrackedFacePtr face = lists.add(0, 1);
  struct Row {
    const char* why;
    std::optional<std::vector<std::pair<int, float>>> emotions;
    int steps;
    float happy;
  };
  // A happy value of -2 with 0 steps means the stage was still waiting. Codes 0 and 3 do let the
  // step run, but with no code 1 the session is given no happiness and notes -1.
  const Row rows[] = {
      {"no estimate yet", std::nullopt, 0, -2},
      {"no happiness in it", std::vector<std::pair<int, float>>{{0, 0.9f}, {3, 0.1f}}, 1, -1},
      {"two happy entries: the later", std::vector<std::pair<int, float>>{{1, 0.3f}, {0, 0.2f}, {1, 0.6f}},
       1, 0.6f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // Every call gets an empty stream map and so makes a new session; clearing leaves made[0] as
    // this row's.
    made.clear();
    if (row.emotions) estimate(face, *row.emotions);
    const auto state = stateOf({{1}}, {frameWith(std::nullopt)});
    activeLivenessCheckWork(*state, s, lists.block, {}, nullptr);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->steps, row.steps);
    EXPECT_EQ(made[0]->happy, row.happy);
    // A stepped session answers 4; a row still waiting for emotions keeps the default 5.
    EXPECT_EQ(state->track_active_liveness_result[0].status, row.steps ? 4 : 5);
  }
}

// One thread for two streams with smile on must fail with the hint. The message is compared in
// full, so its wording and spacing are fixed by this test.
TEST_F(VardoLivenessActive, TheSmileCheckNeedsAnEmotionThreadPerStream) {
  const ActiveLivenessSetup s = setup(true, 1, 2);
  lists.add(0, 1);
  const auto state = stateOf({{1}, {2}}, {frameWith(std::nullopt)});
  EXPECT_EQ(failureOf([&] { activeLivenessCheckWork(*state, s, lists.block, {}, nullptr); }),
            std::make_pair(
                0x8694f231u,
                std::string("Assertion '!(_emotions_threads_count < _streams_count && "
                            "estimator->is_check_enabled(LivenessChecks::SMILE))' failed (For "
                            "active liveness with the SMILE check, an emotion estimation is "
                            "required. Enable them when creating VideoWorker (via "
                            "`emotions_estimation_threads_count`)or disable this check ), error "
                            "code: 0x8694f231.")));
  // The thread count is checked after the track's estimator is made, since only the estimator
  // knows whether smile is enabled. The throw at track 1 then ends the loop, so track 2 gets none
  // and nothing is stepped.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->steps, 0);
  // Without the smile check one emotion thread serves any number of streams.
  const ActiveLivenessSetup no_smile = setup(false, 0, 2);
  EXPECT_EQ(failureOf([&] { activeLivenessCheckWork(*state, no_smile, lists.block, {}, nullptr); })
                .first,
            0u);
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker
