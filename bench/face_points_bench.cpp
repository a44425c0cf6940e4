// Face points with visibility and pose, and the face quality score, per face
// on a 1080p frame, with the generated test networks.
//   - Face points of 1, 8 and 32 faces per frame: through the module's own
//     single-thread server (one network run per face) and through a server
//     with an execution pipe (batches of 8), against the bare session's
//     infer on ready crops, one per face (the floor).
//   - The quality score of one face: crop aligned by its key points against
//     the box crop, same network.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/context_utils.h"
#include "vud/inference/processing_server.h"
#include "vud/modules/fda_fitter_module.h"
#include "vud/modules/total_quality_face_estimation_module.h"
#include "vud/utils/thread_pool.h"

namespace face_points_bench {

using vud::data::context::v2::Context;

Context settings(const std::string& model) {
  Context s;
  s["model_path"] = std::string(VUD_BENCH_MODELS) + "/" + model;
  s["ONNXRuntime"]["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  s["key_len"] = std::int64_t{0};
  return s;
}

const cv::Mat& frame() {
  static const cv::Mat image = [] {
    cv::Mat m(1080, 1920, CV_8UC3);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
    return m;
  }();
  return image;
}

Context doubles(std::initializer_list<double> values) {
  Context list({});
  for (double v : values) list.push_back(v);
  return list;
}

// `faces` boxes of 1/8 of the frame's width, on a grid.
Context frameWithFaces(int faces) {
  Context data;
  vud::data::cvMatToBsm(data["image"], frame(), false);
  data["objects"] = Context({});
  for (int i = 0; i < faces; ++i) {
    const double x = (i % 8) / 8.0, y = (i / 8) / 8.0;
    data["objects"].push_back(
        Context{{"class", "face"}, {"bbox", doubles({x, y, x + 0.1, y + 0.15})}});
  }
  return data;
}

// The faces' own fields only, so every round fits them anew.
void fitRounds(benchmark::State& state, vud::modules::FdaFitterModule& fitter) {
  const int faces = static_cast<int>(state.range(0));
  const Context fresh = frameWithFaces(faces);
  Context data = fresh;
  fitter(data);  // first runs set up the session
  for (auto _ : state) {
    data = fresh;
    fitter(data);
    benchmark::DoNotOptimize(data["objects"][0]["pose"]);
  }
  state.SetItemsProcessed(state.iterations() * faces);
}

void BM_FacePointsOwnServer(benchmark::State& state) {
  vud::modules::FdaFitterModule fitter(settings("fda_front.onnx"));
  fitRounds(state, fitter);
}
BENCHMARK(BM_FacePointsOwnServer)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

void BM_FacePointsPipeBatch8(benchmark::State& state) {
  Context config = settings("fda_front.onnx");
  config["batch_size"] = std::int64_t{8};
  config["batch_timeout"] = std::int64_t{1};
  auto pipe = std::make_shared<vud::utils::ExecutionPipe>(2, 1, 2, 256);
  auto server =
      vud::inference::ProcessingServer::make_shared<vud::modules::FdaFitterModule>(config, pipe, nullptr);
  vud::modules::FdaFitterModule fitter(config, server);
  fitRounds(state, fitter);
}
BENCHMARK(BM_FacePointsPipeBatch8)
    ->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FacePointsSessionFloor(benchmark::State& state) {
  const int faces = static_cast<int>(state.range(0));
  ProcessingServerWrapper server(
      settings("fda_front.onnx"), nullptr, [](long&, const unsigned char*&, int) {}, true, nullptr);
  auto session = server.legacyAccessToInferSession();
  const auto& shape = session->getInputShapes().at(0);
  std::vector<std::vector<float>> crops(static_cast<std::size_t>(faces),
                                        std::vector<float>(static_cast<std::size_t>(shape[2] * shape[3])));
  for (auto& crop : crops) {
    cv::randu(cv::Mat(1, static_cast<int>(crop.size()), CV_32F, crop.data()), 0.0, 1.0);
  }
  session->infer({crops[0].data()});
  for (auto _ : state) {
    for (auto& crop : crops) {
      auto out = session->infer({crop.data()});
      benchmark::DoNotOptimize(out.get());
    }
  }
  state.SetItemsProcessed(state.iterations() * faces);
}
BENCHMARK(BM_FacePointsSessionFloor)->Arg(1)->Arg(8)->Arg(32)->Unit(benchmark::kMicrosecond);

// One face whose five alignment points lie on the reference layout.
Context qualityFrame(bool aligned) {
  Context data = frameWithFaces(0);
  Context face{{"class", "face"}, {"bbox", doubles({0.40, 0.30, 0.45, 0.40})}};
  if (aligned) {
    const cv::Point2f reference[] = {
        {38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
    const int index[] = {7, 10, 14, 17, 19};
    std::vector<cv::Point2f> points(21, reference[2]);
    for (int i = 0; i < 5; ++i) points[static_cast<std::size_t>(index[i])] = reference[i];
    Context list({});
    for (const cv::Point2f& p : points) {
      const cv::Point2f at = p * 1.2f + cv::Point2f(768, 324);
      list.push_back(Context{{"proj", doubles({at.x / 1920.0, at.y / 1080.0})}});
    }
    face["keypoints"] = Context{{"points", list}, {"fitter_type", "fda"}};
  }
  data["objects"].push_back(std::move(face));
  return data;
}

void qualityRounds(benchmark::State& state, bool aligned) {
  vud::modules::TotalQualityFaceEstimationModule quality(settings("quality_112.onnx"));
  Context data = qualityFrame(aligned);
  quality(data);
  for (auto _ : state) {
    quality(data);
    benchmark::DoNotOptimize(data["objects"][0]["quality"]);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_QualityAlignedByKeyPoints(benchmark::State& state) { qualityRounds(state, true); }
BENCHMARK(BM_QualityAlignedByKeyPoints)->Unit(benchmark::kMicrosecond);

void BM_QualityBoxCrop(benchmark::State& state) { qualityRounds(state, false); }
BENCHMARK(BM_QualityBoxCrop)->Unit(benchmark::kMicrosecond);

}  // namespace face_points_bench

int main(int argc, char** argv) {
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
