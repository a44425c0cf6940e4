// Float face templates. One face through the face identification extractor
// (crop aligned by its key points, planar tensor, one network run, scaling
// to unit length, written on the object) against one bare session run of
// the same network on the same aligned crop (the floor).
//
// Network and picture: the folder scripts/setup.sh makes
// (VUD_FACE_MODELS_DIR).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "astronaut_face.h"
#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/inference/processing_server.h"
#include "vud/modules/recognition/face_identification_module.h"
#include "vud/utils/recognizer_utils.h"

namespace face_identification_bench {

using vud::data::context::v2::Context;

Context keypoints(int width, int height) { return astronaut_face::keypoints(width, height); }

const cv::Mat& picture() { return astronaut_face::picture(VUD_BENCH_FACE_MODELS); }

Context networkSettings() {
  Context settings;
  settings["model_path"] = std::string(VUD_BENCH_FACE_MODELS) + "/fr_whole.onnx";
  settings["ONNXRuntime"]["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  return settings;
}

void BM_IdentificationOneFace(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("no face networks: run scripts/setup.sh");
  vud::modules::FaceIdentificationModule module(networkSettings());
  Context face;
  face["class"] = "face";
  face["keypoints"] = keypoints(picture().cols, picture().rows);
  std::int64_t size = 0;
  for (auto _ : state) {
    Context data;
    vud::data::cvMatToBsm(data["image"], picture(), false);
    data["objects"].push_back(face);
    module(data);
    size = data["objects"][0L]["template_size"].get<std::int64_t>();
  }
  if (size != 512) state.SkipWithError("no template written");
}
BENCHMARK(BM_IdentificationOneFace)->Unit(benchmark::kMillisecond);

void BM_IdentificationSession(benchmark::State& state) {
  if (picture().empty()) return state.SkipWithError("no face networks: run scripts/setup.sh");
  Context settings = networkSettings();
  settings["key_len"] = std::int64_t{0};
  ProcessingServerWrapper server(settings, nullptr, [](long&, const unsigned char*&, int) {}, true, nullptr);
  auto session = server.legacyAccessToInferSession();
  // The aligned crop, planar floats 0 to 255 in BGR order.
  cv::Mat image = picture().clone();
  const auto m = vud::utils::recognizer_utils::makeCrop2ImageByPoints(keypoints(image.cols, image.rows), image, 112);
  cv::Mat crop;
  vud::utils::recognizer_utils::warpAffine(image, crop, m, cv::Size(112, 112));
  crop.convertTo(crop, CV_32F);
  std::vector<float> input(3 * 112 * 112);
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 112; ++y) {
      for (int x = 0; x < 112; ++x) input[static_cast<std::size_t>((c * 112 + y) * 112 + x)] = crop.at<cv::Vec3f>(y, x)[c];
    }
  }
  session->infer({input.data()});  // the first run sets up its buffers
  for (auto _ : state) {
    auto out = session->infer({input.data()});
    benchmark::DoNotOptimize(out.get());
  }
}
BENCHMARK(BM_IdentificationSession)->Unit(benchmark::kMillisecond);

}  // namespace face_identification_bench

BENCHMARK_MAIN();
