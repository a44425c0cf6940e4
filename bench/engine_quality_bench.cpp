// The quality area's two per-face costs against what they are built on:
// the face-quality score against the texture descriptor alone (the model's
// own cost is the difference), and the random-trees assessment of a face in
// a 640 × 480 frame against its five measures called on the same crop.
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_fda.h"
#include "image/image_t.h"
#include "preprocessing/lbph_preprocessor.h"
#include "quality/face_quality_model.h"
#include "quality/image_measures.h"
#include "quality/qual_assess.h"
#include "quality_test_data.h"

namespace {

namespace qd = engine_testing::quality_data;

std::string rootFile(const char* name) { return std::string(VUD_BENCH_ENGINE_ROOT) + "/" + name; }

const cv::Mat& astronaut() {
  static const cv::Mat picture =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  return picture;
}

const vud::FaceQualityModel& model() {
  static const vud::FaceQualityModel loaded = [] {
    vud::FaceQualityModel m;
    std::ifstream in(rootFile(qd::kModel), std::ios::binary);
    m.load(in);
    return m;
  }();
  return loaded;
}

void BM_FaceQuality_Score(benchmark::State& state) {
  const auto image = imaget::ImageT::makeFromMat(astronaut().clone(), false, true);
  const auto points = engine_testing::astronautFda();
  float score = 1;
  for (auto _ : state) {
    score = model().get_quality(image, points);
    benchmark::DoNotOptimize(score);
  }
  if (!(score <= 0)) state.SkipWithError("a score above 0");
}
BENCHMARK(BM_FaceQuality_Score)->Unit(benchmark::kMillisecond);

// Baseline: the descriptor and its parts, as the model computes them.
void BM_FaceQuality_DescriptorOnly(benchmark::State& state) {
  const auto image = imaget::ImageT::makeFromMat(astronaut().clone(), false, true);
  const auto points = engine_testing::astronautFda();
  const vud::preprocessors::PreprocessorLBPH preprocessor(true, true);
  std::vector<vud::preprocessors::PreprocessorLBPH::DescriptorPart> parts;
  cv::Mat descriptor;
  for (auto _ : state) {
    descriptor = preprocessor.preprocess(image, points, &parts);
    benchmark::DoNotOptimize(descriptor.data);
  }
  if (parts.empty()) state.SkipWithError("no parts");
}
BENCHMARK(BM_FaceQuality_DescriptorOnly)->Unit(benchmark::kMillisecond);

// The astronaut in a 640 × 480 grey frame, and the face rectangle in it.
const cv::Mat& frame() {
  static const cv::Mat grey = [] {
    cv::Mat m(480, 640, CV_8UC1, cv::Scalar(90)), g;
    cv::cvtColor(astronaut(), g, cv::COLOR_BGR2GRAY);
    g(cv::Rect(0, 0, 512, 480)).copyTo(m(cv::Rect(64, 0, 512, 480)));
    return m;
  }();
  return grey;
}
const cv::Rect kFace = qd::astronautFaces()[0] + cv::Point(64, 0);

void BM_QualAssess_Frame(benchmark::State& state) {
  static const vud::QualAssess assessor(rootFile(qd::kAssessor));
  vud::QualAssess::Result result;
  bool ok = false;
  for (auto _ : state) {
    ok = assessor.quality_assessment(frame(), kFace, {120, 120}, result);
    benchmark::DoNotOptimize(result);
  }
  if (!ok || result.lighting < 1) state.SkipWithError("not assessed");
}
BENCHMARK(BM_QualAssess_Frame)->Unit(benchmark::kMicrosecond);

// Baseline: the five measures on the same crop and noise region, cut and
// resized once.
void BM_QualAssess_MeasuresOnly(benchmark::State& state) {
  cv::Mat crop;
  cv::resize(frame()(kFace), crop, {120, 120}, 0, 0, cv::INTER_LINEAR);
  const cv::Rect around(kFace.x - kFace.width / 2, kFace.y - kFace.height / 2, 2 * kFace.width,
                        2 * kFace.height);
  const cv::Mat noise_region = frame()(around & cv::Rect(0, 0, 640, 480));
  double focus = 0;
  for (auto _ : state) {
    double mean = 0, deviation = 0;
    benchmark::DoNotOptimize(vud::lighting_assessment(crop));
    vud::histogram_calculation(crop, mean, deviation, false);
    benchmark::DoNotOptimize(vud::fast_noise_variance_estimation(noise_region));
    focus = vud::ImFocus().getFocus(crop);
    benchmark::DoNotOptimize(vud::flare_assessment(crop));
    benchmark::DoNotOptimize(mean);
  }
  if (std::isnan(focus)) state.SkipWithError("no focus");
}
BENCHMARK(BM_QualAssess_MeasuresOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
