// The face detector over the FACE_DETECTOR processing block: one detect on
// the astronaut picture (the picture's view into a fresh tree, the block's
// run, the objects converted and appended) against running the same block
// on a fresh tree over the same view (baseline). The difference is the
// detector's own cost around the network: the view lookup, reading the
// objects and appending them.
//
// Models: the test engine root the build lays out (its ULD parts are the
// networks scripts/setup.sh makes), with its "pb_fd" configuration.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "blocks/processing_block.h"
#include "capturer/processing_block_face_detector.h"
#include "cnn/adapter_onnx.h"
#include "image/image_t.h"
#include "util/overridden_config.h"
#include "vud/data/context_utils.h"

namespace processing_block_detector_bench {

using deze::facerec::OverriddenConfig;
using deze::facerec::ProcessingBlockFaceDetector;
using vud::data::context::v2::Context;

const std::string kRoot = std::string(VUD_BENCH_ENGINE_ROOT) + "/";

// The astronaut, or null without the pictures.
imaget::ImageT::Ptr astronaut() {
  const cv::Mat picture =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  return picture.empty() ? nullptr : imaget::ImageT::makeFromMat(picture, false, false);
}

const std::string kConfig = kRoot + "conf/facerec/pb_fd.xml";

// The block's settings from the engine root's "pb_fd" file.
Context settings() {
  const cv::FileStorage file(kConfig, cv::FileStorage::READ);
  return ProcessingBlockFaceDetector::createContext(kRoot,
                                                    OverriddenConfig(file, 0, nullptr, nullptr));
}

void BM_DetectorDetect(benchmark::State& state) {
  const auto image = astronaut();
  if (!image) return state.SkipWithError("no pictures: run scripts/setup.sh");
  const cv::FileStorage file(kConfig, cv::FileStorage::READ);
  ProcessingBlockFaceDetector detector(kRoot, OverriddenConfig(file, 0, nullptr, nullptr));
  std::vector<vud::VudFaceDetector::VudObject> objects;
  detector.detect(image, objects);  // the session's first run sets up its buffers
  for (auto _ : state) {
    objects.clear();
    detector.detect(image, objects);
    benchmark::DoNotOptimize(objects.data());
  }
  if (objects.size() != 1) state.SkipWithError("not one face");
}
BENCHMARK(BM_DetectorDetect)->Unit(benchmark::kMillisecond);

void BM_BlockRunBaseline(benchmark::State& state) {
  const auto image = astronaut();
  if (!image) return state.SkipWithError("no pictures: run scripts/setup.sh");
  deze::facerec::kel::ProcessingBlock block(settings(), kRoot, nullptr);
  const cv::Mat view = image->getRGBorGray();
  // A run leaves its working members in the tree: each run gets a fresh one
  // over the same pixels, as a detect makes it.
  const auto run = [&] {
    Context data;
    vud::data::cvMatToBsm(data["image"], view, false);
    block(data);
    return data.at("objects").size();
  };
  run();
  size_t faces = 0;
  for (auto _ : state) {
    faces = run();
    benchmark::DoNotOptimize(faces);
  }
  if (faces != 1) state.SkipWithError("not one face");
}
BENCHMARK(BM_BlockRunBaseline)->Unit(benchmark::kMillisecond);

}  // namespace processing_block_detector_bench

int main(int argc, char** argv) {
  // The links folder is where the runtime may be loaded from.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  vud::cnn::AdapterONNX::setONNXDllPath(std::string(VUD_BENCH_ORT_LINKS) + "/libonnxruntime.so");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
