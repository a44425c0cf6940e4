// The single-image liveness block per picture, against the capture through
// the client wrapper alone (baseline): what the block adds is the copy of
// the picture out of the data tree, the verdict of the one face and the
// objects it writes. Run with the test environment's VUD_ONNXRUNTIME_DIRS
// (the test engine root's runtime folder must be allowed).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "blocks/engine_blocks.h"
#include "deze/service.h"
#include "engine_root_keys.h"
#include "standins/standins.h"
#include "vud/data/context_utils.h"

namespace {

using vud::data::context::v2::Context;

std::string engineRoot() {
  const char* root = std::getenv("VUD_ENGINE_TEST_ROOT");
  return root ? root : VUD_BENCH_ENGINE_ROOT;
}

cv::Mat rgbPicture() {
  const char* folder = std::getenv("VUD_ULD_MODELS");
  const cv::Mat bgr = cv::imread(
      std::string(folder ? folder : VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  cv::Mat rgb;
  if (!bgr.empty()) cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

void BM_LivenessBlockPerPicture(benchmark::State& state) {
  const cv::Mat rgb = rgbPicture();
  if (rgb.empty()) {
    state.SkipWithError("no astronaut.png");
    return;
  }
  const engine_testing::EngineRootKeys keys(engineRoot());
  const auto kinds = deze::facerec::standins::installFileKinds();
  Context config;
  config["sdk_path"] = engineRoot();
  const auto block = deze::facerec::kel::makeLivenessBlock(config, &deze::import::fillEntryTable);
  Context data;
  vud::data::cvMatToBsm(data["image"], rgb, false);
  for (auto _ : state) {
    (*block)(data);
    benchmark::DoNotOptimize(data);
  }
  if (data.at("objects").size() != 1) state.SkipWithError("not one face");
}
BENCHMARK(BM_LivenessBlockPerPicture)->Unit(benchmark::kMillisecond);

void BM_CaptureThroughWrapper(benchmark::State& state) {
  const cv::Mat rgb = rgbPicture();
  if (rgb.empty()) {
    state.SkipWithError("no astronaut.png");
    return;
  }
  const engine_testing::EngineRootKeys keys(engineRoot());
  const std::string root = engineRoot();
  const auto service =
      deze::RorurudAreravo::createService(root + "/lib/vardorec.so", root + "/conf/facerec");
  deze::Config c("common_capturer_uld_fda.xml");
  c.overrideParameter("downscale_rawsamples_to_preferred_size", 0);
  const auto capturer = service->createCapturer(c);
  const deze::RawImage image(rgb.cols, rgb.rows, deze::IRawImage::FORMAT_RGB, rgb.data);
  size_t faces = 0;
  for (auto _ : state) {
    const auto samples = capturer->capture(image);
    faces = samples.size();
    benchmark::DoNotOptimize(faces);
  }
  if (faces != 1) state.SkipWithError("not one face");
}
BENCHMARK(BM_CaptureThroughWrapper)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
