// The active-liveness estimator per frame against the work it wraps: a
// TURN_LEFT frame against a bare RotationChecker::Process on the same angles
// (the difference is the frame Context and the sample's copy), and a BLINK
// frame against the eye-openness estimator's own call on the same frame.
// Frames are scripted (active_liveness_frames.h); neither run ends, so every
// frame does the whole work.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "active_liveness_frames.h"
#include "estimators/face_attributes_estimator.h"
#include "face_liveness/rotation_checker.h"
#include "liveness/active_liveness.h"
#include "vud/data/context.h"

namespace engine_active_liveness_bench {

using deze::facerec::ActiveLivenessEstimator;
using deze::facerec::RawSample;
using vud::data::context::v2::Context;
using Result = ActiveLivenessEstimator::ActiveLivenessResult;

const std::string kRoot = VUD_BENCH_ENGINE_ROOT;
// Yaw 0 to 39: the turn never reaches its 40 degrees.
constexpr int kYawSteps = 40;

// `check` alone, first of a fixed order (the last value of a key wins).
Context settings(const char* check, double blinks_number) {
  const char* keys[] = {"check_smile", "check_blink", check, "max_frames_wait", "blinks_number"};
  const double values[] = {0, 0, -1, 2000000000, blinks_number};
  Context s = ActiveLivenessEstimator::configure_config(kRoot + "/conf/facerec/active_liveness.xml",
                                                        5, keys, values);
  s["sdk_path"] = kRoot;
  s["base_angle"] = 0;
  return s;
}

Context frameOf(const RawSample& sample) {
  Context data;
  data["raw_sample"] = sample;
  return data;
}

// One frame a round, each a fresh copy of its Context as a caller makes one;
// fails the bench when the run has ended.
void runFrames(benchmark::State& state, ActiveLivenessEstimator& estimator,
               const std::vector<Context>& frames) {
  size_t i = 0;
  Result last;
  for (auto _ : state) {
    Context data = frames[i++ % frames.size()];
    estimator(data);
    last = data.at("active_liveness_result").get<Result>();
  }
  if (last.status != ActiveLivenessEstimator::STEP_RUNNING) state.SkipWithError("the run ended");
}

void BM_TurnLeftFrame(benchmark::State& state) {
  ActiveLivenessEstimator estimator(settings("check_turn_left", 0));
  std::vector<Context> frames;
  for (int yaw = 0; yaw < kYawSteps; ++yaw)
    frames.push_back(frameOf(engine_testing::scriptedSample({static_cast<double>(yaw)})));
  runFrames(state, estimator, frames);
}
BENCHMARK(BM_TurnLeftFrame);

void BM_BareRotationProcess(benchmark::State& state) {
  vud::face_liveness::RotationChecker checker(20, 7);
  checker.setTargetAngle({0, 0, 0}, {40, 0, 0});
  int i = 0;
  vud::face_liveness::CheckStep last;
  for (auto _ : state) {
    last = checker.Process({static_cast<float>(i++ % kYawSteps), 0, 0});
    benchmark::DoNotOptimize(last);
  }
  if (last.verdict != vud::face_liveness::CHECK_RUNNING) state.SkipWithError("the turn ended");
}
BENCHMARK(BM_BareRotationProcess);

// Open and closed eyelids in turn: a blink every other frame, and far more
// required than a run can have.
std::vector<Context> blinkingFrames() {
  std::vector<Context> frames;
  for (const float height : {engine_testing::kEyelidsOpen, engine_testing::kEyelidsClosed}) {
    frames.push_back(frameOf(engine_testing::scriptedSample(
        {}, 1, engine_testing::astronautFda(), engine_testing::scriptedEyelids(height))));
  }
  return frames;
}

void BM_BlinkFrame(benchmark::State& state) {
  ActiveLivenessEstimator estimator(settings("check_blink", 2000000000));
  runFrames(state, estimator, blinkingFrames());
}
BENCHMARK(BM_BlinkFrame);

void BM_EyeEstimatorAlone(benchmark::State& state) {
  Context eye_settings;
  eye_settings["config"] = kRoot + "/conf/facerec/eyes_openness_geometric.xml";
  deze::facerec::FaceAttributesEstimatorBlock eyes(eye_settings);
  const std::vector<Context> frames = blinkingFrames();
  size_t i = 0;
  float score = -1;
  for (auto _ : state) {
    Context data = frames[i++ % frames.size()];
    eyes(data);
    score = data.at("eye_openness_left_score").get<float>();
  }
  if (eyes.exception() != nullptr || score < 0) state.SkipWithError("the eye estimator failed");
}
BENCHMARK(BM_EyeEstimatorAlone);

}  // namespace engine_active_liveness_bench

BENCHMARK_MAIN();
