// The ESR fitter: one fit per face with the generated cascade (10 stages ×
// 50 groups × 5 ferns of depth 5, 47 landmarks) on a 640 × 480 picture,
// against a bare loop that makes the same number of bilinear sample pairs
// and shape additions on a crop of the same size. The head-pose solver on
// eight points against OpenCV's iterative PnP on the same points.
#include <benchmark/benchmark.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <random>
#include <vector>

#include "fitters/esr_fitter.h"
#include "fitters/posit.h"
#include "image/image_t.h"

namespace engine_esr_bench {

constexpr int kStages = 10;
constexpr int kFerns = 50 * 5;
constexpr int kDepth = 5;
constexpr int kLandmarks = 47;
constexpr int kCrop = 160;

cv::Mat picture() {
  cv::Mat m(480, 640, CV_8UC1);
  cv::RNG(17).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

void BM_EsrFit(benchmark::State& state) {
  const vud::fitter::EsrFitter fitter(VUD_BENCH_ESR_MODELS "/esr_bench.esr");
  const auto image = imaget::ImageT::makeFromMat(picture(), false, false);
  const cv::RotatedRect face({320, 240}, {180, 180}, 5);
  vud::fitter::IFitter::ShapePtr shape;
  for (auto _ : state) {
    shape = fitter.fit(image, 0, face);
    benchmark::DoNotOptimize(shape.get());
  }
  if (shape->getPoints().size() != kLandmarks) state.SkipWithError("not 47 points");
}
BENCHMARK(BM_EsrFit)->Unit(benchmark::kMicrosecond);

// Per stage and fern, kDepth pairs of bilinear samples at precomputed
// in-crop positions, then the fern's output of 3L floats added to the
// shape.
void BM_EsrBareLoop(benchmark::State& state) {
  cv::Mat crop(kCrop, kCrop, CV_8UC1);
  cv::RNG(5).fill(crop, cv::RNG::UNIFORM, 0, 256);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> at(0, kCrop - 2);
  constexpr int kSamples = kStages * kFerns * kDepth * 2;
  std::vector<cv::Point2f> positions(kSamples);
  for (cv::Point2f& p : positions) p = {at(random), at(random)};
  const std::vector<float> outputs(size_t{kStages} * kFerns * (1 << kDepth) * 3 * kLandmarks,
                                   0.001f);
  const auto sample = [&](const cv::Point2f& p) {
    const int ix = static_cast<int>(p.x);
    const int iy = static_cast<int>(p.y);
    const float fx = p.x - ix;
    const float fy = p.y - iy;
    const uchar* r0 = crop.ptr<uchar>(iy) + ix;
    const uchar* r1 = crop.ptr<uchar>(iy + 1) + ix;
    return (1 - fy) * ((1 - fx) * r0[0] + fx * r0[1]) + fy * ((1 - fx) * r1[0] + fx * r1[1]);
  };
  std::vector<float> shape(3 * kLandmarks, 0.0f);
  for (auto _ : state) {
    size_t read = 0;
    for (int fern = 0; fern < kStages * kFerns; ++fern) {
      int bin = 0;
      for (int level = 0; level < kDepth; ++level, read += 2) {
        if (sample(positions[read]) - sample(positions[read + 1]) > 0) bin |= 1 << level;
      }
      const float* output = &outputs[(size_t(fern) * (1 << kDepth) + bin) * 3 * kLandmarks];
      for (int j = 0; j < 3 * kLandmarks; ++j) shape[size_t(j)] += output[j] * 0.9f;
    }
    benchmark::DoNotOptimize(shape.data());
  }
  if (!(shape[0] > 0)) state.SkipWithError("no sums");
}
BENCHMARK(BM_EsrBareLoop)->Unit(benchmark::kMicrosecond);

// Eight points of a 20 cm head at 1.5 m, turned and projected exactly.
struct PoseProblem {
  std::vector<cv::Point3f> model = {{-0.07f, -0.03f, 0.03f}, {0.07f, -0.03f, 0.03f},
                                    {-0.03f, -0.03f, 0.0f},  {0.03f, -0.03f, 0.0f},
                                    {0.0f, 0.02f, -0.03f},   {-0.03f, 0.06f, 0.01f},
                                    {0.03f, 0.06f, 0.01f},   {0.0f, 0.1f, 0.02f}};
  std::vector<cv::Point2f> image;
  cv::Matx33d camera{1000, 0, 320, 0, 1000, 240, 0, 0, 1};

  PoseProblem() {
    cv::Matx33d R;
    cv::Rodrigues(cv::Vec3d(0.2, 0.3, 0.1), R);
    for (const cv::Point3f& p : model) {
      const cv::Vec3d c = R * cv::Vec3d(p.x, p.y, p.z) + cv::Vec3d(0.05, -0.03, 1.5);
      image.emplace_back(static_cast<float>(1000 * c[0] / c[2] + 320),
                         static_cast<float>(1000 * c[1] / c[2] + 240));
    }
  }
};

void BM_Posit(benchmark::State& state) {
  const PoseProblem problem;
  cv::Mat model(8, 4, CV_32F);
  for (int i = 0; i < 8; ++i) {
    model.at<float>(i, 0) = problem.model[size_t(i)].x;
    model.at<float>(i, 1) = problem.model[size_t(i)].y;
    model.at<float>(i, 2) = problem.model[size_t(i)].z;
    model.at<float>(i, 3) = 1;
  }
  vud::fitter::esr::POSIT posit;
  posit.Init(model);
  const cv::Mat image = cv::Mat(problem.image).reshape(1).clone();
  cv::Mat points;
  vud::fitter::esr::Pose pose;
  for (auto _ : state) {
    image.copyTo(points);
    posit.Posit(points, pose, {1000, 320, 240});
    benchmark::DoNotOptimize(&pose);
  }
  if (!(std::abs(pose.z - 1.5f) < 0.015f)) state.SkipWithError("wrong distance");
}
BENCHMARK(BM_Posit)->Unit(benchmark::kMicrosecond);

void BM_SolvePnPIterative(benchmark::State& state) {
  const PoseProblem problem;
  cv::Mat rvec;
  cv::Mat tvec;
  for (auto _ : state) {
    cv::solvePnP(problem.model, problem.image, problem.camera, cv::noArray(), rvec, tvec, false,
                 cv::SOLVEPNP_ITERATIVE);
    benchmark::DoNotOptimize(tvec.data);
  }
  if (!(std::abs(tvec.at<double>(2) - 1.5) < 0.015)) state.SkipWithError("wrong distance");
}
BENCHMARK(BM_SolvePnPIterative)->Unit(benchmark::kMicrosecond);

}  // namespace engine_esr_bench

BENCHMARK_MAIN();
