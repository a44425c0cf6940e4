// The capturer base and the iris fitter.
//
// Capture: entry point 1 (busy guard, image from the caller's pixels, the
// implementation, a new copy of each of its 5 samples handed to the
// callback, error wrapping) against the baseline: the same image made and
// the same implementation called directly, its 5 samples copied into new
// samples. The difference is the entry point's own cost.
//
// Iris: one fit per face on the astronaut picture with the face mesh's key
// points (face alignment, two eye crops, two network runs, mapping back)
// against two bare Module::forward runs of the iris container on the
// prepared eye crop the model script wrote. One runtime thread.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <stdlib.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api_object.h"
#include "capturer/capturer.h"
#include "fitter_models.h"
#include "fitters/cnn_fitter.h"
#include "fitters/iris_fitter.h"
#include "image/image_t.h"

namespace engine_capturer_bench {

using deze::facerec::apiException;
using deze::facerec::Capturer;
using deze::facerec::RawSample;
using deze::facerec::RawSampleImpl;
using vud::fitter::IFitter;

// --- Capture -------------------------------------------------------------------

constexpr int kFaces = 5;

// Five faces across a 1280 × 720 frame, made with makeRawSample.
class FiveFaces : public Capturer {
 public:
  using Capturer::capture;
  std::vector<RawSample> implementation(const ImagePtr& image) { return capture(image); }

 private:
  void resetHistory() override {}
  std::vector<RawSample> capture(const ImagePtr& image) override {
    std::vector<RawSample> samples;
    for (int i = 0; i < kFaces; ++i) {
      const float x = 130.f + 250.f * static_cast<float>(i);
      bool fail_low_size = false;
      samples.push_back(makeRawSample(
          false, image, vud::fitter::constructEyesKeyPoints({x - 30, 340}, {x + 30, 340}),
          cv::RotatedRect({x, 370}, {150, 150}, 0), i, 0, {}, fail_low_size, 0.9f, {}, -1.f));
    }
    return samples;
  }
  RawSample manualCapture(const ImagePtr&, const cv::Point2f&, const cv::Point2f&) override {
    return {};
  }
  RawSample manualCapture(const ImagePtr&, const std::vector<cv::Point3f>&) override { return {}; }
  int getType() const override { return 0; }
  void setParameter(const std::string&, double) override {}
};

cv::Mat frame() {
  cv::Mat pixels(720, 1280, CV_8UC3);
  cv::randu(pixels, 0, 255);
  return pixels;
}

void releaseAll(void* context, void* const* samples, int count) {
  *static_cast<int*>(context) += count;
  for (int i = 0; i < count; ++i)
    deze::facerec::apiObject_destructor(static_cast<deze::facerec::apiObject*>(samples[i]));
}

void BM_CaptureEntryPoint(benchmark::State& state) {
  FiveFaces capturer;
  const cv::Mat pixels = frame();
  int received = 0;
  for (auto _ : state) {
    apiException* e = nullptr;
    capturer.capture(pixels.data, pixels.cols, pixels.rows, 2, false, -1, -1, -1, -1, &received,
                     &releaseAll, &e);
    if (e) {
      state.SkipWithError(e->message.c_str());
      deze::facerec::apiObject_destructor(e);
      break;
    }
  }
  if (received != kFaces * static_cast<int>(state.iterations())) state.SkipWithError("lost faces");
}
BENCHMARK(BM_CaptureEntryPoint)->Unit(benchmark::kMicrosecond);

void BM_CaptureImplementationAndCopies(benchmark::State& state) {
  FiveFaces capturer;
  const cv::Mat pixels = frame();
  int received = 0;
  for (auto _ : state) {
    const auto image = imaget::ImageT::makeFromIRawImage(pixels.data, pixels.cols, pixels.rows, 2,
                                                         false, -1, -1, -1, -1, false, "bench");
    for (const RawSample& sample : capturer.implementation(image)) {
      auto* copy = new RawSample();
      *copy = sample;
      ++received;
      delete copy;
    }
  }
  if (received != kFaces * static_cast<int>(state.iterations())) state.SkipWithError("lost faces");
}
BENCHMARK(BM_CaptureImplementationAndCopies)->Unit(benchmark::kMicrosecond);

// --- Iris ----------------------------------------------------------------------

using fitter_models::kModels;
using fitter_models::readFile;

std::unique_ptr<vud::fitter::IrisFitter> irisFitter() {
  fitter_models::prepare();
  vud::cnn::LoadCNNParams params;
  params.no_advanced_multithreading = true;
  return std::make_unique<vud::fitter::IrisFitter>(IFitter::FITTER_IRIS, kModels + "/iris.model",
                                                   params, false);
}

void BM_IrisFitPerFace(benchmark::State& state) {
  const auto iris = irisFitter();
  const cv::Mat picture =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (picture.empty()) throw std::runtime_error("no astronaut picture");
  const IFitter::ImagePtr image = imaget::ImageT::makeFromMat(picture, false, false);
  const cv::Rect face(179, 63, 90, 110);
  const vud::fitter::CNNFitter mesh(IFitter::FITTER_MESH, kModels + "/mesh.model", false, false);
  const vud::fitter::VudKeyPoints points = mesh.fit(image, 1.0f, face, {})->getKeyPoints();
  IFitter::ShapePtr shape;
  for (auto _ : state) {
    shape = iris->fit(image, 1.0f, face, points);
    benchmark::DoNotOptimize(shape.get());
  }
  if (shape->getPoints3D()[0] == cv::Point3f(0, 0, 0)) state.SkipWithError("no left iris");
}
BENCHMARK(BM_IrisFitPerFace)->Unit(benchmark::kMicrosecond);

void BM_IrisTwoNetworkRuns(benchmark::State& state) {
  const auto iris = irisFitter();
  vud::cnn::Data input, output;
  input.resize(iris->network().input_size(), nullptr);
  const std::string crop = readFile(kModels + "/iris_crop.input.bin");
  if (crop.size() != input.size().total() * sizeof(float)) throw std::runtime_error("bad crop");
  std::memcpy(input.ptr(), crop.data(), crop.size());
  vud::cnn::FloatsAllocator allocator;
  for (auto _ : state) {
    for (int eye = 0; eye < 2; ++eye) {
      iris->network().forward(input, output, &allocator);
      benchmark::DoNotOptimize(output.ptr());
    }
  }
  if (output.size().total() != 228) state.SkipWithError("wrong output size");
}
BENCHMARK(BM_IrisTwoNetworkRuns)->Unit(benchmark::kMicrosecond);

}  // namespace engine_capturer_bench

int main(int argc, char** argv) {
  // The links folder is where the runtime may be loaded from; read once, at
  // the adapter's first use.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
