// The per-object face attribute estimators on a 1080p frame. Preprocessing
// of one object (crop by box and by key points, at input sides 64 and 112)
// against OpenCV's blobFromImage doing the same crop, resize, scale, mean
// and division on a view of the frame; and a whole age estimation of one
// object against the bare session's infer on a ready input (the floor).
//
// Networks: the generated test models (attr_mean_64, attr_mean_112).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn/dnn.hpp>

#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/modules/age_estimation_module.h"
#include "vud/modules/base_estimation_inference.h"

namespace attribute_estimation_bench {

using vud::data::context::v2::Context;
using vud::modules::BaseEstimationInference;
using vud::modules::TypeCrop;

Context settings(int side) {
  Context s;
  s["model_path"] = std::string(VUD_BENCH_MODELS) + "/attr_mean_" + std::to_string(side) + ".onnx";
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

// One face of about 200 x 240 pixels, as a box and as eye and mouth points.
Context object() {
  Context corners({});
  for (double v : {0.40, 0.30, 0.505, 0.52}) corners.push_back(v);
  const auto point = [](double x, double y) { return Context{{"proj", Context{x, y}}}; };
  Context keypoints{{"left_eye", point(0.43, 0.38)},
                    {"right_eye", point(0.475, 0.38)},
                    {"mouth", point(0.4525, 0.47)}};
  return Context{{"class", "face"}, {"bbox", corners}, {"keypoints", keypoints}};
}

Context frameData() {
  Context data;
  vud::data::cvMatToBsm(data["image"], frame(), false);
  data["objects"].push_back(object());
  data["objects@current_id"] = 0;
  return data;
}

struct NoKeys {
  static void getEncriptionKey(long&, const unsigned char*&, int) {}
};

template <TypeCrop Crop>
class Preprocessor : public BaseEstimationInference<NoKeys, Crop> {
 public:
  explicit Preprocessor(int side) : BaseEstimationInference<NoKeys, Crop>(settings(side)) {}
};

template <TypeCrop Crop>
void BM_TemplatePreprocess(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  Preprocessor<Crop> preprocessor(side);
  Context data = frameData();
  for (auto _ : state) {
    preprocessor.preprocess(data);
    benchmark::DoNotOptimize(data["objects@input"][0]["input_ptr"]);
    data.erase("objects@input");
  }
  state.SetLabel(Crop == TypeCrop::BBOX ? "box" : "key points");
}
BENCHMARK_TEMPLATE(BM_TemplatePreprocess, TypeCrop::BBOX)->Arg(64)->Arg(112);
BENCHMARK_TEMPLATE(BM_TemplatePreprocess, TypeCrop::KEYPOINTS)->Arg(64)->Arg(112);

// The same cut handed to cv::dnn::blobFromImage: (x - 127.5) / 127.5 equals
// (x / 255 - 0.5) / 0.5. The region comes from the same helpers.
template <TypeCrop Crop>
void BM_OpenCvBlobFromImage(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  Context data = frameData();
  cv::Mat region = frame();
  if (Crop == TypeCrop::KEYPOINTS) {
    vud::data::keypointsBasedCrop(region, data);
  } else {
    const Context& box = data["objects"][0]["bbox"];
    const auto at = [&](long i, int size) {
      return static_cast<int>(std::trunc(box[i].get<double>() * size));
    };
    region =
        region(cv::Rect(cv::Point(at(0, 1920), at(1, 1080)), cv::Point(at(2, 1920), at(3, 1080))));
  }
  cv::Mat blob;
  for (auto _ : state) {
    blob = cv::dnn::blobFromImage(region, 1.0 / 127.5, cv::Size(side, side), cv::Scalar::all(127.5),
                                  false, false, CV_32F);
    benchmark::DoNotOptimize(blob.data);
  }
  state.SetLabel(Crop == TypeCrop::BBOX ? "box" : "key points");
}
BENCHMARK_TEMPLATE(BM_OpenCvBlobFromImage, TypeCrop::BBOX)->Arg(64)->Arg(112);
BENCHMARK_TEMPLATE(BM_OpenCvBlobFromImage, TypeCrop::KEYPOINTS)->Arg(64)->Arg(112);

void BM_AgeEstimationPerObject(benchmark::State& state) {
  vud::modules::AgeEstimationModule age(settings(64));
  Context data = frameData();
  data.erase("objects@current_id");
  age(data);  // the session's first run sets up its buffers
  for (auto _ : state) {
    age(data);
    benchmark::DoNotOptimize(data["objects"][0]["age"]);
  }
  state.counters["age"] = static_cast<double>(data["objects"][0]["age"].get<std::int64_t>());
}
BENCHMARK(BM_AgeEstimationPerObject);

void BM_SessionInferFloor(benchmark::State& state) {
  ProcessingServerWrapper server(
      settings(64), nullptr, [](long&, const unsigned char*&, int) {}, true, nullptr);
  auto session = server.legacyAccessToInferSession();
  std::vector<float> input(3 * 64 * 64, 0.25f);
  session->infer({input.data()});
  for (auto _ : state) {
    auto out = session->infer({input.data()});
    benchmark::DoNotOptimize(out.get());
  }
}
BENCHMARK(BM_SessionInferFloor);

}  // namespace attribute_estimation_bench

int main(int argc, char** argv) {
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
