// The engine's processing block over the ULD face detector: a run on a
// 640 x 480 frame against the module called directly with the same completed
// settings (the block's busy flag and forwarding call are the difference),
// and building the block against building the module from a completed copy
// (the checks, the completion and the copies are the difference).
//
// Models: the test engine root the build lays out (its ULD parts are the
// networks scripts/setup.sh makes).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "blocks/processing_block.h"
#include "vud/data/context_utils.h"
#include "vud/modules/detection/uld_cnn_detector_module.h"

namespace processing_block_bench {

using deze::facerec::kel::ProcessingBlock;
using vud::data::context::v2::Context;

void noEntries(deze::import::DllHandle& /*table*/) {}

Context config() {
  Context c;
  c["unit_type"] = std::string("FACE_DETECTOR");
  c["modification"] = std::string("uld");
  c["@sdk_path"] = std::string(VUD_BENCH_ENGINE_ROOT);
  c["ONNXRuntime"]["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  return c;
}

// The astronaut, stretched to 640 x 480.
Context frame() {
  cv::Mat source =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  Context data;
  if (source.empty()) return data;
  cv::Mat picture;
  cv::resize(source, picture, cv::Size(640, 480));
  vud::data::cvMatToBsm(data["image"], picture, true);
  return data;
}

template <typename Run>
void runs(benchmark::State& state, Run& run) {
  Context data = frame();
  if (data.empty()) return state.SkipWithError("no pictures: run scripts/setup.sh");
  run(data);  // the session's first run sets up its buffers
  for (auto _ : state) {
    run(data);
    benchmark::DoNotOptimize(data);
  }
  state.counters["faces"] = static_cast<double>(data.at("objects").size());
}

void BM_BlockRun(benchmark::State& state) {
  ProcessingBlock block(config(), "", noEntries);
  runs(state, block);
}
BENCHMARK(BM_BlockRun)->Unit(benchmark::kMillisecond);

void BM_ModuleRunBaseline(benchmark::State& state) {
  vud::modules::UldCNNDetectorModule module(
      deze::facerec::kel::completeBlockConfiguration(config(), ""));
  runs(state, module);
}
BENCHMARK(BM_ModuleRunBaseline)->Unit(benchmark::kMillisecond);

void BM_BlockBuild(benchmark::State& state) {
  const Context c = config();
  for (auto _ : state) {
    ProcessingBlock block(c, "", noEntries);
    benchmark::DoNotOptimize(&block);
  }
}
BENCHMARK(BM_BlockBuild)->Unit(benchmark::kMillisecond);

void BM_ModuleBuildBaseline(benchmark::State& state) {
  const Context completed = deze::facerec::kel::completeBlockConfiguration(config(), "");
  for (auto _ : state) {
    vud::modules::UldCNNDetectorModule module(completed);
    benchmark::DoNotOptimize(&module);
  }
}
BENCHMARK(BM_ModuleBuildBaseline)->Unit(benchmark::kMillisecond);

// The block's own share of a run and a build, without the networks: a
// module that does nothing, and the completion alone.
class Nothing : public vud::modules::ProcessingBlock {
 public:
  void operator()(Context& /*data*/) override {}
};

void BM_BlockRunOverNothing(benchmark::State& state) {
  ProcessingBlock block("FACE_DETECTOR", std::make_unique<Nothing>());
  Context data;
  for (auto _ : state) block(data);
}
BENCHMARK(BM_BlockRunOverNothing);

void BM_Completion(benchmark::State& state) {
  const Context c = config();
  for (auto _ : state) {
    Context work = deze::facerec::kel::completeBlockConfiguration(c, "");
    benchmark::DoNotOptimize(work);
  }
}
BENCHMARK(BM_Completion);

}  // namespace processing_block_bench

BENCHMARK_MAIN();
