// Face templates. One face through the template extractor on the real parts
// (three stage runs, quantisation and framing) against one bare session run
// of the whole network on the same aligned crop (the floor). Then one
// verification call against the plain scalar loop over the same 256 bytes.
//
// Networks and pictures: the folder scripts/setup.sh makes
// (VUD_FACE_MODELS_DIR); the parts: the build's test engine root.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "astronaut_face.h"
#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/inference/processing_server.h"
#include "vud/modules/model_keys.h"
#include "vud/modules/recognition/face_recognizer_module.h"
#include "vud/utils/int4_distance.h"
#include "vud/modules/recognition/verification_module.h"
#include "vud/utils/recognizer_utils.h"

namespace face_template_bench {

using vud::data::context::v2::Context;

// Five benchmarks share this setup. The two that run networks check ready() first and skip with a
// message when pictures or keys are absent; the other three need only Pair, whose bytes are
// generated in memory. The extractor run checks its template length after timing, and the
// verification and kernel runs check their distance against int4DistanceScalar, so a wrong result
// is reported as an error and not as a fast time.
Context keypoints(int width, int height) { return astronaut_face::keypoints(width, height); }

const cv::Mat& picture() { return astronaut_face::picture(VUD_BENCH_FACE_MODELS); }

bool ready() {
  return !picture().empty() && std::ifstream(std::string(VUD_BENCH_ENGINE_ROOT) + "/keys.json").good();
}

void BM_ExtractorOneFace(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no face networks: run scripts/setup.sh");
  // The keys are loaded before the extractor is built and stay loaded until the timed loop has
  // ended.
  vud::modules::model_keys::loadFile(std::string(VUD_BENCH_ENGINE_ROOT) + "/keys.json");
  Context settings;
  settings["template_extractor_method"] = "1000_1";
  settings["model_path"] = std::string(VUD_BENCH_ENGINE_ROOT) + "/share/processing_block/face_template_extractor/1000/1/";
  settings["ONNXRuntime"]["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  vud::modules::FaceRecognizerModule extractor(settings);
  Context face;
  face["class"] = "face";
  face["keypoints"] = keypoints(picture().cols, picture().rows);
  std::size_t length = 0;
  for (auto _ : state) {
    // A new record on each pass keeps objects at one face, so index 0 below is the face just
    // processed. Building the record and converting the picture therefore count in the measured
    // time.
    Context data;
    vud::data::cvMatToBsm(data["image"], picture(), false);
    data["objects"].push_back(face);
    extractor(data);
    length = static_cast<std::size_t>(
        data["objects"][0L]["template"]["face_template_extractor_1000_1"]["shape"][0L].get<std::int64_t>());
  }
  vud::modules::model_keys::clear();
  // length stays 0 until a pass has read a shape, and 296 is the full template size in bytes, the
  // same as in Pair.
  if (length != 296) state.SkipWithError("no template written");
}
BENCHMARK(BM_ExtractorOneFace)->Unit(benchmark::kMillisecond);

void BM_WholeNetworkSession(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("no face networks: run scripts/setup.sh");
  Context settings;
  settings["model_path"] = std::string(VUD_BENCH_FACE_MODELS) + "/fr_whole.onnx";
  settings["ONNXRuntime"]["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  // This session runs without a key: the length is zero and the callback passed below supplies
  // nothing.
  settings["key_len"] = std::int64_t{0};
  ProcessingServerWrapper server(settings, nullptr, [](long&, const unsigned char*&, int) {}, true, nullptr);
  auto session = server.legacyAccessToInferSession();
  // The aligned crop, planar floats 0 to 255 in BGR order.
  cv::Mat image = picture().clone();
  const auto m = vud::utils::recognizer_utils::makeCrop2ImageByPoints(keypoints(image.cols, image.rows), image, 112);
  cv::Mat crop;
  vud::utils::recognizer_utils::warpAffine(image, crop, m, cv::Size(112, 112));
  // at<cv::Vec3f> below reads three floats per pixel, so the crop must be converted first; no
  // scale is given, so values keep their range.
  crop.convertTo(crop, CV_32F);
  std::vector<float> input(3 * 112 * 112);
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 112; ++y) {
      // Turns interleaved pixels into one plane per channel. For c = 1, y = 2, x = 3 the index is
      // (112 + 2) * 112 + 3 = 12771.
      for (int x = 0; x < 112; ++x) input[(c * 112 + y) * 112 + x] = crop.at<cv::Vec3f>(y, x)[c];
    }
  }
  session->infer({input.data()});  // the first run sets up its buffers
  for (auto _ : state) {
    // Only inference is timed here, as the crop was made before the loop.
    auto out = session->infer({input.data()});
    benchmark::DoNotOptimize(out.get());
  }
}
BENCHMARK(BM_WholeNetworkSession)->Unit(benchmark::kMillisecond);

// Two random 296-byte templates of "1000_1".
struct Pair {
  Pair() {
    // The fixed seed gives every Pair the same bytes, so the three distance benchmarks work on
    // equal input. b continues the sequence after a, and each draw keeps its low 8 bits.
    std::mt19937 rng(68);
    for (auto* bytes : {&a, &b}) {
      bytes->resize(296);
      for (auto& v : *bytes) v = static_cast<unsigned char>(rng());
    }
  }
  // Wraps a copy of the bytes under the same key and shape field that the extractor benchmark
  // reads.
  Context form(const std::vector<unsigned char>& bytes) const {
    void* block = std::malloc(bytes.size());
    std::memcpy(block, bytes.data(), bytes.size());
    Context holder;
    Context& f = holder["face_template_extractor_1000_1"];
    // The block came from malloc, so the shared pointer must release it with free and not with its
    // default delete.
    f["blob"] = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(block), std::free);
    f["format"] = "NDARRAY";
    f["shape"].push_back(static_cast<std::int64_t>(bytes.size()));
    return holder;
  }
  std::vector<unsigned char> a, b;
};

void BM_VerificationCall(benchmark::State& state) {
  const Pair pair;
  Context settings;
  settings["template_extractor_method"] = "1000_1";
  vud::modules::VerificationModule verification(settings);
  Context data;
  data["template1"] = pair.form(pair.a);
  data["template2"] = pair.form(pair.b);
  for (auto _ : state) {
    verification(data);
    benchmark::DoNotOptimize(data);
  }
  // Skips the first 4 bytes and compares bytes 4 to 259; the last 36 of the 296 play no part. The
  // exact comparison below holds only if the module reports the raw distance, unscaled.
  const double expected = vud::utils::int4DistanceScalar(pair.a.data() + 4, pair.b.data() + 4, 256);
  if (data["result"]["distance"].get<double>() != expected) state.SkipWithError("distances differ");
}
BENCHMARK(BM_VerificationCall);

// Times the distance function alone on the bytes BM_VerificationCall uses, so the gap between the
// two is the cost of the module and its Context.
void BM_DistanceKernel(benchmark::State& state) {
  const Pair pair;
  std::int32_t d = 0;
  for (auto _ : state) {
    // Exposing the input pointer on each pass hinders the compiler from computing the distance
    // once and moving it out of the loop.
    benchmark::DoNotOptimize(pair.a.data());
    d = vud::utils::int4Distance(pair.a.data() + 4, pair.b.data() + 4, 256);
    benchmark::DoNotOptimize(d);
  }
  if (d != vud::utils::int4DistanceScalar(pair.a.data() + 4, pair.b.data() + 4, 256)) {
    state.SkipWithError("distances differ");
  }
}
BENCHMARK(BM_DistanceKernel);

void BM_DistanceScalarLoop(benchmark::State& state) {
  const Pair pair;
  std::int32_t d = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pair.a.data());
    d = vud::utils::int4DistanceScalar(pair.a.data() + 4, pair.b.data() + 4, 256);
    benchmark::DoNotOptimize(d);
  }
  // Reported so that it can be compared by eye between runs; with the fixed seed it should not
  // change.
  state.counters["distance"] = d;
}
BENCHMARK(BM_DistanceScalarLoop);

}  // namespace face_template_bench

BENCHMARK_MAIN();
