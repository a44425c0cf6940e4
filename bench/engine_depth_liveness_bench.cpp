// The depth liveness kinds per 640 x 480 synthetic frame of a head whose
// eyes are 60 depth pixels apart: "the_one" against a bare loop that reads
// every pixel of its face ellipse's box once (what it adds is the neighbour
// test and the two fits); "cnn" on the generated constant network against
// one bare forward pass on a prepared crop (what it adds is the warp, the
// median and the depth window).
//
// Files: the test engine root's share/depth_liveness/ (build
// engine_test_root) and the ULD folder's astronaut.png.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "astronaut_fda.h"
#include "cnn/module.h"
#include "depth_frames.h"
#include "image/image_t.h"
#include "liveness/depth_liveness_cnn.h"
#include "liveness/depth_liveness_simple.h"
#include "sample/raw_sample.h"
#include "util/overridden_config.h"

namespace engine_depth_liveness_bench {

using deze::facerec::DepthFrame;
using deze::facerec::DepthLivenessEstimator;
using deze::facerec::RawSample;

const std::string kRoot = VUD_BENCH_ENGINE_ROOT;
// Built from kRoot, so it must stay below it: namespace-scope objects in one source file are
// initialised in order of declaration.
const std::string kModel = kRoot + "/share/depth_liveness/ln3.bin";

// The astronaut's eyes are 43.05 image pixels apart.
constexpr float kScale = 43.0465f / 60;

// Built on the first call and shared by the benches that need a face. A missing picture gives
// null, and that null is kept for the rest of the run, so callers test the result before they
// dereference it.
const RawSample* sample() {
  static const std::unique_ptr<RawSample> made = []() -> std::unique_ptr<RawSample> {
    // imread reports a missing or unreadable file as an empty Mat, not as an exception, hence the
    // test that follows.
    const cv::Mat picture =
        cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
    if (picture.empty()) return nullptr;
    bool rejected = true;
    // The face rectangle is given as centre, size and angle: 150 x 170 around (224, 118) covers x
    // from 149 to 299 and y from 33 to 203.
    return std::make_unique<RawSample>(RawSample::makeRawSample(
        imaget::ImageT::makeFromMat(picture, false, true), engine_testing::astronautFda(),
        {{224, 118}, {150, 170}, 0}, 1, RawSample::SAMPLE_TYPE_FRONTAL, {}, rejected, 0.99f,
        vud::fitter::VudKeyPoints(), -1));
  }();
  return made.get();
}

// One depth frame, made on the first call and returned by reference, so the estimators and the
// bare loop read the same pixels.
const DepthFrame& head() {
  static const DepthFrame frame = [] {
    engine_testing::DepthScene scene;
    // Image pixels per depth pixel, about 0.717: the eyes' 43.05 image pixels become 43.05 / 0.717
    // = 60 in the map.
    scene.scale = kScale;
    return engine_testing::astronautDepth(scene);
  }();
  return frame;
}

// Wraps the given XML elements in a complete OpenCV storage document, so each bench states its
// settings inline. The folder passed along climbs back from conf/facerec to the engine root, from
// which relative model paths can be resolved.
template <typename Estimator>
std::unique_ptr<Estimator> make(const std::string& members) {
  const std::string file =
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + members + "</opencv_storage>\n";
  // With MEMORY the first argument is the document's text itself and not a file name.
  const cv::FileStorage storage(file, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const deze::facerec::OverriddenConfig config(storage, 0, nullptr, nullptr);
  return std::make_unique<Estimator>(config, kRoot + "/conf/facerec/../../");
}

void BM_TheOneEstimate(benchmark::State& state) {
  if (!sample()) return state.SkipWithError("no astronaut.png: run setup.sh");
  const auto estimator = make<deze::facerec::DepthLivenessEstimatorSimple>(
      "<min_face_depth>200</min_face_depth><max_face_depth>1500</max_face_depth>"
      "<max_face_depth_range>250</max_face_depth_range>"
      "<plane_error_threshold>3</plane_error_threshold>"
      "<sqsurf_error_threshold>1.5</sqsurf_error_threshold><min_face_points>200</min_face_points>"
      "<min_valid_depth_proportion>0.5</min_valid_depth_proportion>"
      "<max_face_threshold_neighbours>60</max_face_threshold_neighbours>");
  // Declared outside the loop so that the last verdict can be checked after timing; the start
  // value makes a run without an estimate fail that check.
  DepthLivenessEstimator::Verdict verdict = DepthLivenessEstimator::NOT_COMPUTED;
  for (auto _ : state) {
    verdict = estimator->estimate(*sample(), head());
    benchmark::DoNotOptimize(verdict);
  }
  if (verdict != DepthLivenessEstimator::REAL) state.SkipWithError("not the head's verdict");
}
BENCHMARK(BM_TheOneEstimate)->Unit(benchmark::kMicrosecond);

void BM_ReadTheFaceBoxOnce(benchmark::State& state) {
  const DepthFrame& frame = head();
  // Takes an image point to depth map pixels: shift by (20, 10), then divide by the scale. For
  // example, x = 63.0465 gives 43.0465 / 0.717 = 60.
  const auto toMap = [&](cv::Point2d p) { return cv::Point2f((p - cv::Point2d(20, 10)) / kScale); };
  const auto box = deze::facerec::FaceEllipse::around(
      toMap(engine_testing::kAstronautLeftEye), toMap(engine_testing::kAstronautRightEye), 0.4f,
      1.f, 2.5f, false, frame.depth.cols, frame.depth.rows);
  // 64 bits wide because a full 640 x 480 map of 16-bit values can add up to about 2 * 10^10,
  // beyond 32 bits. It restarts in each iteration, so the final value is that of one pass.
  uint64_t sum = 0;
  for (auto _ : state) {
    sum = 0;
    for (int j = box.row0; j < box.row1; ++j) {
      // The row pointer is fetched per row, since a Mat's rows need not be contiguous in memory.
      const uint16_t* row = frame.depth.ptr<uint16_t>(j);
      for (int i = box.col0; i < box.col1; ++i) sum += row[i];
    }
    // Without a use of the sum the compiler could drop the reading loops altogether.
    benchmark::DoNotOptimize(sum);
  }
  // Reported so that the time can be turned into a cost per pixel.
  state.counters["box_pixels"] = (box.row1 - box.row0) * (box.col1 - box.col0);
  // Zero means either that the loops had no pixel to visit or that every pixel in the box was 0.
  if (sum == 0) state.SkipWithError("an empty box");
}
BENCHMARK(BM_ReadTheFaceBoxOnce)->Unit(benchmark::kMicrosecond);

void BM_CnnEstimate(benchmark::State& state) {
  // The model file is tested here as well, so a missing one ends as a reported error before the
  // estimator is built.
  if (!sample() || !std::ifstream(kModel).good())
    return state.SkipWithError("no test root files: build engine_test_root, run setup.sh");
  const auto estimator = make<deze::facerec::DepthLivenessEstimatorCNN>(
      "<depth_liveness_cnn>share/depth_liveness/ln3.bin</depth_liveness_cnn>"
      "<liveness_threshold>0.5</liveness_threshold>"
      "<min_valid_depth_proportion>0.5</min_valid_depth_proportion>"
      "<min_median_mm>300</min_median_mm><max_median_mm>1200</max_median_mm>");
  DepthLivenessEstimator::Verdict verdict = DepthLivenessEstimator::NOT_COMPUTED;
  for (auto _ : state) {
    verdict = estimator->estimate(*sample(), head());
    benchmark::DoNotOptimize(verdict);
  }
  if (verdict != DepthLivenessEstimator::REAL) state.SkipWithError("not the head's verdict");
}
BENCHMARK(BM_CnnEstimate)->Unit(benchmark::kMicrosecond);

void BM_CnnForwardOnAPreparedCrop(benchmark::State& state) {
  std::ifstream file(kModel, std::ios::binary);
  if (!file.good()) return state.SkipWithError("no test root files: build engine_test_root");
  // Past the records before the network: ten 32-bit values.
  file.seekg(40);
  const cv::Ptr<vud::cnn::Module> network = vud::cnn::loadCNN(file, {});
  vud::cnn::Data input;
  input.resize(network->input_size(), nullptr);
  std::fill_n(input.ptr(), network->input_size().total(), 500.f);
  float live = 0;
  for (auto _ : state) {
    // A new output object for each pass, so no result carries over from the previous one.
    vud::cnn::Data output;
    network->forward(input, output, nullptr);
    live = output.ptr()[0];
    benchmark::DoNotOptimize(live);
  }
  // ln 3 is about 1.0986, where neighbouring floats lie about 1.2e-7 apart, so the tolerance
  // allows some eight steps of rounding.
  if (std::abs(live - std::log(3.f)) > 1e-6f) state.SkipWithError("not the constant output");
}
BENCHMARK(BM_CnnForwardOnAPreparedCrop)->Unit(benchmark::kMicrosecond);

}  // namespace engine_depth_liveness_bench

// Expands to main, which has to stand outside the namespace.
BENCHMARK_MAIN();
