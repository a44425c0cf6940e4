// The FDA tracker's step per face and frame at 640 × 480 (the astronaut's
// face moved by 3 pixels) with each phase 1 (optical flow, colour pattern,
// none) against the baseline: the fitter's fit_impl alone on the same
// rectangle, which every step runs once. The difference is phase 1 and the
// rectangle fit. The fitter is the real face mesh (the generated FDA
// network's time says nothing); one runtime thread. Also the colour-pattern
// step of a 26² pattern over a 128² search against cv::matchTemplate of the
// same images.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "facetrackerscommon/color_pattern.h"
#include "fdatracker/fda_tracker.h"
#include "fitter_models.h"

namespace engine_fdatracker_bench {

using vud::fdatracker::FDATracker;

cv::Mat astronaut() {
  const cv::Mat picture =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (picture.empty()) throw std::runtime_error("no astronaut picture");
  return picture;
}

// The picture on a grey 640 × 480 canvas, its face centre at `at`.
FDATracker::Frame frameWithFaceAt(const cv::Mat& picture, cv::Point2f at, int id) {
  cv::Mat canvas;
  cv::warpAffine(picture, canvas, cv::Matx23f(1, 0, at.x - 224, 0, 1, at.y - 118), {640, 480},
                 cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(128));
  return {imaget::ImageT::makeFromMat(canvas, false, true), 0, id};
}

struct Road {
  explicit Road(bool color_pattern) {
    fitter_models::prepare();
    tracker = std::make_unique<FDATracker>(1, fitter_models::kModels + "/mesh.model", color_pattern,
                                           false);
    const cv::Mat picture = astronaut();
    first = frameWithFaceAt(picture, {320, 240}, 0);
    second = frameWithFaceAt(picture, {323, 240}, 1);
    int32_t next_id = 0;
    state = tracker->makeStateFromDetection(
        next_id, params, vud::detector::FaceDetector::Object(cv::Rect(275, 185, 90, 110)), first);
    if (state.tracker_fail) throw std::runtime_error("no face in the first frame");
  }
  std::unique_ptr<FDATracker> tracker;
  FDATracker::Params params;
  FDATracker::Frame first, second;
  FDATracker::FaceState state;
};

void trackPerFace(benchmark::State& bench, bool color_pattern, bool phase1) {
  Road road(color_pattern);
  road.params.disable_tracking_phase1 = !phase1;
  FDATracker::FaceState next;
  for (auto _ : bench) {
    next = road.tracker->track(road.params, road.first, road.second, road.state);
    benchmark::DoNotOptimize(next.shape.get());
  }
  if (next.tracker_fail || std::abs(next.rrect.center.x - road.state.rrect.center.x - 3) > 4)
    bench.SkipWithError("the face was not followed");
}

void fitAlone(benchmark::State& bench) {
  Road road(false);
  const cv::RotatedRect rect(road.state.rrect.center + cv::Point2f(3, 0), road.state.rrect.size,
                             road.state.rrect.angle);
  const auto key_points = road.state.shape->getKeyPoints();
  std::shared_ptr<vud::fitter::CNNFitter::Shape> shape;
  for (auto _ : bench) {
    shape = road.tracker->getFitter().fit_impl(road.second.image, rect, key_points,
                                               road.state.shape->pose);
    benchmark::DoNotOptimize(shape.get());
  }
  if (shape->face_visibility_score < 0.9f) bench.SkipWithError("the mesh missed the face");
}

BENCHMARK_CAPTURE(trackPerFace, optical_flow, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(trackPerFace, color_pattern, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(trackPerFace, no_phase1, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK(fitAlone)->Unit(benchmark::kMillisecond);

// --- The colour-pattern step ------------------------------------------------------------

struct Search {
  Search() {
    const cv::Mat picture = astronaut();
    // The face area resampled to cells of 4 pixels, as the tracker does.
    cv::resize(picture(cv::Rect(172, 66, 104, 104)), pattern, {26, 26}, 0, 0, cv::INTER_NEAREST);
    cv::Mat shifted;
    cv::warpAffine(picture, shifted, cv::Matx23f(1, 0, 12, 0, 1, -6), picture.size());
    cv::resize(shifted(cv::Rect(0, 0, 512, 512)), search, {128, 128}, 0, 0, cv::INTER_NEAREST);
  }
  facetrackerscommon::ColorImage pattern, search;
};

void trackCP(benchmark::State& bench) {
  const Search s;
  cv::Matx<float, 2, 3> move;
  for (auto _ : bench) {
    facetrackerscommon::Mask mask = facetrackerscommon::Mask::zeros(26, 26);
    cv::ellipse(mask, cv::RotatedRect({12.5f, 12.5f}, {20.8f, 26}, 0), cv::Scalar(255), cv::FILLED);
    move = facetrackerscommon::trackCP(s.pattern, mask, {12, 12}, 0, s.search, {0, 0}, {128, 128},
                                       20, 30, 1000000, 9, false, false, true, true, nullptr);
    benchmark::DoNotOptimize(move.val);
  }
  // Pattern cell (u, v) lies at search cell (u + 46, v + 15).
  if (std::abs(move(0, 2) - 46) > 1 || std::abs(move(1, 2) - 15) > 1)
    bench.SkipWithError("the pattern was not found");
}

void matchTemplate(benchmark::State& bench) {
  const Search s;
  cv::Mat scores;
  cv::Point best;
  for (auto _ : bench) {
    cv::matchTemplate(s.search, s.pattern, scores, cv::TM_SQDIFF);
    cv::minMaxLoc(scores, nullptr, nullptr, &best);
    benchmark::DoNotOptimize(best);
  }
  if (std::abs(best.x - 46) > 1 || std::abs(best.y - 15) > 1)
    bench.SkipWithError("the template was not found");
}

BENCHMARK(trackCP)->Unit(benchmark::kMicrosecond);
BENCHMARK(matchTemplate)->Unit(benchmark::kMicrosecond);

}  // namespace engine_fdatracker_bench

int main(int argc, char** argv) {
  // The links folder is where the runtime may be loaded from; read once, at
  // the adapter's first use.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
