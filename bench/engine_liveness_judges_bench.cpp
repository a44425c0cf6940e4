// The passive liveness judges. The depth judge's `judge` at its worst case
// (30 frames, three fits that all run their 100 full steps) for 21 and 68
// points, against the bare OpenCV solves of the same systems (30 8 x 8 and
// one 3 x 3 per point each step, the 3 x 3 ones of the depth-less fits
// singular so that Cholesky fails over to SVD, and one 6 x 6 in the quadratic
// fit): the difference is the cost of the derivatives and residuals. The
// move judge's `addFrame` per frame of the moving scaled astronaut, against
// the dense optical flow alone between two of its 100 x 60 eye crops, with
// the homography fit alone beside them.
#include <benchmark/benchmark.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/video/tracking.hpp>

#include "face_liveness/depth_judge.h"
#include "face_liveness/depth_solver.h"
#include "face_liveness/move_judge.h"
#include "image/image_t.h"
#include "judge_sequences.h"
#include "keypoints/vud_key_points.h"

namespace engine_liveness_judges_bench {

using vud::face_liveness::DepthJudge;
using vud::face_liveness::DepthSolver;
using vud::face_liveness::MoveJudge;

constexpr int kFrames = DepthJudge::kFramesKept;

// Full steps each of the three fits takes on `views`, counted as the judge
// counts them.
int fitSteps(const std::vector<std::vector<cv::Point2d>>& views) {
  const bool use_z[3] = {true, false, false};
  const bool polinom[3] = {false, false, true};
  int total = 0;
  for (int fit = 0; fit < 3; ++fit) {
    DepthSolver solver;
    solver.init(views);
    double previous = 1e9;
    int bad = 0;
    int steps = 0;
    do {
      solver.makeFullStep(DepthJudge::kStep, use_z[fit], polinom[fit]);
      const float e = solver.computeError();
      if (previous < e + DepthJudge::kProgress) ++bad;
      ++steps;
      previous = e;
    } while (steps < DepthJudge::kMaxSteps && bad < DepthJudge::kBadSteps);
    total += steps;
  }
  return total;
}

// Views of `points` random points: no shape explains them, so the fits
// creep on for all their steps. The first seed whose three fits all run
// 100 steps.
std::vector<std::vector<cv::Point2d>> worstViews(int points) {
  for (unsigned seed = 1; seed < 200; ++seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> coordinate(0, 200);
    std::vector<std::vector<cv::Point2d>> views(kFrames);
    for (auto& view : views) {
      for (int k = 0; k < points; ++k) view.emplace_back(coordinate(random), coordinate(random));
    }
    if (fitSteps(views) == 3 * DepthJudge::kMaxSteps) return views;
  }
  throw std::runtime_error("no seed keeps every fit going for all its steps");
}

void depthJudgeWorstCase(benchmark::State& bench) {
  const int points = static_cast<int>(bench.range(0));
  const auto views = worstViews(points);
  DepthJudge judge;
  const auto poses = engine_testing::yawSweep(-15, 15, 5, kFrames);
  for (int i = 0; i < kFrames; ++i) judge.addFrame(views[i], poses[i].yaw, poses[i].pitch);
  for (auto _ : bench) {
    const DepthJudge::Verdict v = judge.judge();
    benchmark::DoNotOptimize(v.free_depth_error);
  }
  bench.counters["full_steps"] = fitSteps(views);
  bench.SetLabel(std::to_string(points) + " points, 30 frames");
}

// A symmetric positive definite n x n system, or one whose last row and
// column are zero (a parameter the residuals do not depend on).
cv::Mat_<float> system(int n, bool singular, std::mt19937& random) {
  std::normal_distribution<float> value(0, 1);
  cv::Mat_<float> r(n, n);
  for (float& v : r) v = value(random);
  cv::Mat_<float> a = r.t() * r + cv::Mat_<float>::eye(n, n);
  if (singular) {
    a.row(n - 1).setTo(0);
    a.col(n - 1).setTo(0);
  }
  return a;
}

void solveLikeTheSolver(const cv::Mat_<float>& a, const cv::Mat_<float>& b, cv::Mat& x) {
  if (!cv::solve(a, b, x, cv::DECOMP_CHOLESKY)) cv::solve(a, b, x, cv::DECOMP_SVD);
}

void bareSolves(benchmark::State& bench) {
  const int points = static_cast<int>(bench.range(0));
  std::mt19937 random(7);
  const cv::Mat_<float> a8 = system(8, false, random);
  const cv::Mat_<float> a3 = system(3, false, random);
  const cv::Mat_<float> a3_flat = system(3, true, random);
  const cv::Mat_<float> a6 = system(6, false, random);
  const cv::Mat_<float> b8(8, 1, 1.f), b3(3, 1, 1.f), b6(6, 1, 1.f);
  cv::Mat x;
  for (auto _ : bench) {
    for (int fit = 0; fit < 3; ++fit) {
      for (int step = 0; step < DepthJudge::kMaxSteps; ++step) {
        for (int v = 0; v < kFrames; ++v) solveLikeTheSolver(a8, b8, x);
        for (int k = 0; k < points; ++k) solveLikeTheSolver(fit == 0 ? a3 : a3_flat, b3, x);
        if (fit == 2) solveLikeTheSolver(a6, b6, x);
      }
    }
    benchmark::DoNotOptimize(x.data);
  }
  bench.SetLabel(std::to_string(points) + " points, the same solves");
}

BENCHMARK(depthJudgeWorstCase)->Arg(21)->Arg(68)->Unit(benchmark::kMillisecond);
BENCHMARK(bareSolves)->Arg(21)->Arg(68)->Unit(benchmark::kMillisecond);

// Twenty frames of the scaled astronaut moved as a rigid picture.
std::vector<engine_testing::PictureFrame> astronautFrames() {
  const cv::Mat astronaut =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (astronaut.empty()) throw std::runtime_error("no astronaut picture");
  const cv::Point2f left = engine_testing::kAstronautTwiceLeftEye;
  const cv::Point2f right = engine_testing::kAstronautTwiceRightEye;
  return engine_testing::pictureSequence(engine_testing::astronautTwice(astronaut),
                                         engine_testing::astronautPointsWithEyes(left, right),
                                         (left + right) * 0.5f, 20);
}

struct PreparedFrame {
  imaget::ImageT::Ptr image;
  vud::fitter::VudKeyPoints points;
};

std::vector<PreparedFrame> prepared(const std::vector<engine_testing::PictureFrame>& frames) {
  std::vector<PreparedFrame> result;
  for (const auto& f : frames) {
    result.push_back({imaget::ImageT::makeFromMat(f.image, false, true),
                      vud::fitter::constructFdaKeyPoints(f.points, {})});
  }
  return result;
}

void moveJudgeAddFrame(benchmark::State& bench) {
  const std::vector<PreparedFrame> frames = prepared(astronautFrames());
  MoveJudge judge;
  size_t k = 0;
  for (auto _ : bench) {
    const PreparedFrame& f = frames[k++ % frames.size()];
    judge.addFrame(f.image, f.points);
  }
  bench.counters["pairs_per_frame"] =
      static_cast<double>(judge.judge().frames_count) / static_cast<double>(k);
  bench.SetLabel("1024 x 1024 frame, crop, flow, homography, measure");
}

void farnebackAlone(benchmark::State& bench) {
  const std::vector<PreparedFrame> frames = prepared(astronautFrames());
  const cv::Mat first = vud::face_liveness::prepare4track(frames[0].image, frames[0].points).image;
  const cv::Mat second = vud::face_liveness::prepare4track(frames[1].image, frames[1].points).image;
  cv::Mat flow;
  for (auto _ : bench) {
    cv::calcOpticalFlowFarneback(first, second, flow, 0.5, 3, 15, 3, 5, 1.2, 0);
    benchmark::DoNotOptimize(flow.data);
  }
  bench.SetLabel("two 100 x 60 crops");
}

// Where the rest of a frame goes: the fit of one homography to the crops'
// 6,000 flow vectors.
void homographyAlone(benchmark::State& bench) {
  const std::vector<PreparedFrame> frames = prepared(astronautFrames());
  const auto map = vud::face_liveness::copmuteFaceMoveMap(
      vud::face_liveness::prepare4track(frames[0].image, frames[0].points),
      vud::face_liveness::prepare4track(frames[1].image, frames[1].points));
  for (auto _ : bench) {
    const auto residual = vud::face_liveness::eliminateHomography(map.move_map.clone());
    benchmark::DoNotOptimize(residual.data);
  }
  bench.SetLabel("one flow of 100 x 60");
}

BENCHMARK(moveJudgeAddFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(farnebackAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(homographyAlone)->Unit(benchmark::kMillisecond);

}  // namespace engine_liveness_judges_bench

BENCHMARK_MAIN();
