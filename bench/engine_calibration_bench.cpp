// The camera calibrator against the OpenCV calls it is built on, on the
// drawn 1280 x 720 chessboard views: addImage per view (image wrapping,
// search, pose bookkeeping) against findChessboardCorners alone; getTip
// (1000 candidates with their pose metrics) against 1000 bare projections
// of the model; calibrate over the 25 views against calibrateCamera called
// directly on the same points; initCalibration of the board against the
// refusal of patterns no image serves (288 million points in 640 x 480,
// 65,536 a side in the largest image), which costs no more.
#include <cfloat>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include "api/api_object.h"
#include "calibration/camera_calibrator.h"
#include "calibration_views.h"
#include "liveness/camera_calibrator.h"

namespace {

namespace views = engine_testing::calibration;
using Engine = vud::calibration::CameraCalibrator;

const std::vector<views::View>& chessboards() { return views::views(views::Pattern::kChessboard); }

// Only the image size and the pattern are set here; the rest keeps its defaults. The pattern
// counts inner corners, 9 × 6 = 54 a view, and must agree with the {9, 6} written out in the
// benchmarks below.
vud::calibration::CalibrationSettings chessboardSettings() {
  vud::calibration::CalibrationSettings settings;
  settings.image_size = views::kImageSize;
  settings.pattern_size = {9, 6};
  return settings;
}

// An engine that kept every view.
const Engine& fedEngine() {
  // Built once, on the first call, and then shared. Callers fetch it before their timed loop, so
  // the 25 searches are not measured.
  static const Engine engine = [] {
    Engine e(chessboardSettings());
    for (const auto& view : chessboards()) e.addPattern(e.searchPattern(view.bgr));
    return e;
  }();
  return engine;
}

// One calibrator lives through the whole run, so its views pile up and later rounds add the same
// pictures again.
void BM_AddImage(benchmark::State& state) {
  deze::facerec::CameraCalibrator calibrator;
  deze::facerec::apiException* e = nullptr;
  calibrator.initCalibration(1280, 720, 0, 9, 6, 0, 0, 0, 0, &e);
  // addImage gets a bare pointer without a length, so the buffer must hold the whole pattern: 54
  // corners × 2 coordinates = 108 floats.
  std::vector<float> points(108);
  const auto& all = chessboards();
  size_t i = 0;
  int found_all = 1;
  for (auto _ : state) {
    // Goes round the views: with 25 of them, iteration 25 takes index 0 again.
    const cv::Mat& bgr = all[i++ % all.size()].bgr;
    int found = 0, accepted = 0;
    calibrator.addImage(bgr.data, bgr.cols, bgr.rows, 2, false, -1, -1, -1, -1, found, accepted,
                        points.data(), &e);
    // One miss clears the flag for good. accepted is not looked at, so a view that is found but
    // turned down does not fail the run.
    found_all &= found;
  }
  if (!found_all || e) state.SkipWithError("a view was not found");
}
BENCHMARK(BM_AddImage)->Unit(benchmark::kMillisecond);

void BM_FindChessboardCornersAlone(benchmark::State& state) {
  const auto& all = chessboards();
  std::vector<cv::Point2f> corners;
  size_t i = 0;
  bool found_all = true;
  for (auto _ : state) {
    // The fast check gives up early on pictures without a board. The corner vector is reused from
    // one iteration to the next.
    found_all &= cv::findChessboardCorners(
        all[i++ % all.size()].bgr, {9, 6}, corners,
        cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE | cv::CALIB_CB_FAST_CHECK);
  }
  if (!found_all) state.SkipWithError("a view was not found");
}
BENCHMARK(BM_FindChessboardCornersAlone)->Unit(benchmark::kMillisecond);

void BM_GetTip(benchmark::State& state) {
  // Past the first calls, which may find no candidate and so keep no tip.
  Engine engine = fedEngine();
  // The condition does the work: it stops at the first tip, or after 20 empty calls.
  for (int call = 0; call < 20 && engine.getTip().empty(); ++call) {
  }
  size_t tips = 0;
  for (auto _ : state) tips += engine.getTip().empty() ? 0 : 1;
  if (tips == 0) state.SkipWithError("no tip");
}
BENCHMARK(BM_GetTip)->Unit(benchmark::kMillisecond);

void BM_ProjectModelThousandTimes(benchmark::State& state) {
  std::vector<cv::Point3f> object;
  for (const auto& p : Engine::makeBasePattern(80.f, {9, 6}, 0)) object.emplace_back(p.x, p.y, 0);
  // Focal lengths 640 and 360 with the centre at (640, 360) give a 90 degree view both ways in
  // 1280 x 720. At depth 2000, a point 100 to the side lands 640 × 100 / 2000 = 32 pixels off
  // centre.
  const cv::Matx33f camera(640, 0, 640, 0, 360, 360, 0, 0, 1);
  std::vector<cv::Point2f> points;
  for (auto _ : state) {
    for (int j = 0; j < Engine::kTipCandidates; ++j) {
      // The third rotation component grows with j, from 0 in steps of 0.01, so each projection has
      // a different pose.
      cv::projectPoints(object, cv::Vec3f(0.1f, 0.2f, 0.01f * j), cv::Vec3f(0, 0, 2000.f), camera,
                        cv::noArray(), points);
      benchmark::DoNotOptimize(points.data());
    }
  }
}
BENCHMARK(BM_ProjectModelThousandTimes)->Unit(benchmark::kMillisecond);

void BM_Calibrate(benchmark::State& state) {
  const Engine& engine = fedEngine();
  float error = 0;
  for (auto _ : state) error = engine.calibrate(UINT64_MAX).reprojection_error;
  // Written as a negation so that a NaN error fails too, as does an error of exactly 0.
  if (!(error > 0 && error < 1)) state.SkipWithError("calibration failed");
}
BENCHMARK(BM_Calibrate)->Unit(benchmark::kMillisecond);

void BM_CalibrateCameraDirectly(benchmark::State& state) {
  std::vector<cv::Point3f> object;
  for (const auto& p : Engine::makeBasePattern(80.f, {9, 6}, 0)) object.emplace_back(p.x, p.y, 0);
  std::vector<std::vector<cv::Point2f>> image_points;
  // This engine only searches and is fed no view; its corners are found before the timing starts.
  const Engine search(chessboardSettings());
  for (const auto& view : chessboards()) image_points.push_back(search.searchPattern(view.bgr));
  // calibrateCamera wants one set of board points per view, so the same board is repeated.
  const std::vector<std::vector<cv::Point3f>> object_points(image_points.size(), object);
  double error = 0;
  for (auto _ : state) {
    // Fresh matrices each time, so no solve sees the previous result; with flags 0 the identity is
    // not used as a first guess.
    cv::Mat camera = cv::Mat::eye(3, 3, CV_64F), distortion = cv::Mat::zeros(8, 1, CV_64F);
    error = cv::calibrateCamera(
        object_points, image_points, views::kImageSize, camera, distortion, cv::noArray(),
        cv::noArray(), 0,
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, DBL_EPSILON));
  }
  if (!(error > 0 && error < 1)) state.SkipWithError("calibration failed");
}
BENCHMARK(BM_CalibrateCameraDirectly)->Unit(benchmark::kMillisecond);

void BM_InitCalibration(benchmark::State& state) {
  const int image_width = static_cast<int>(state.range(0));
  const int image_height = static_cast<int>(state.range(1));
  const int pattern_width = static_cast<int>(state.range(2));
  const int pattern_height = static_cast<int>(state.range(3));
  const bool taken = state.range(4) != 0;
  deze::facerec::CameraCalibrator calibrator;
  int as_expected = 1;
  for (auto _ : state) {
    // Reset for each call, since a refusal is told by e being set; releasing it is part of the
    // measured time.
    deze::facerec::apiException* e = nullptr;
    calibrator.initCalibration(image_width, image_height, 0, pattern_width, pattern_height, 0, 0, 0,
                               0, &e);
    // Holds when the outcome matches the argument: a refusal gives false == false, which is true.
    as_expected &= (e == nullptr) == taken;
    deze::facerec::apiObject_destructor(e);
  }
  if (!as_expected) state.SkipWithError(taken ? "refused" : "taken");
}
// 16971 × 16971 is 288,014,841 points and still fits a 32-bit int; 65536 × 65536 is 2^32, which
// would wrap to 0 in 32 bits.
BENCHMARK(BM_InitCalibration)
    ->ArgNames({"image_w", "image_h", "pattern_w", "pattern_h", "taken"})
    ->Args({1280, 720, 9, 6, 1})
    ->Args({640, 480, 16971, 16971, 0})
    ->Args({INT32_MAX, INT32_MAX, 65536, 65536, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
