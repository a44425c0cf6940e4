// The engine's BLF and Retinaface face detectors against the bare runs of
// their networks:
// - the BLF front detector (the real short-range network) on 640 × 480 and
//   1280 × 720 pictures (astronaut.png scaled and padded), against the bare
//   interpreter's Invoke of the same network on a ready 128 × 128 input: the
//   difference is what the detector adds (resize, conversion, the copy in,
//   decoding, suppression);
// - the BLF back detector (the real back network) on the 640 × 480 picture,
//   against a bare ONNX Runtime run of the public back network on a ready
//   256 × 256 input;
// - the Retinaface pyramid (the generated square network) on a 640 × 480
//   picture over scales 2 to 1/24, with no memory limit and with a limit of
//   225 that drops the scales 2, 1.6 and 1.28, against one network run at
//   scale 1 on a ready input.
//
// Model files: the detector test models of the build (enciphered under the
// test keys of their keys.json). One runtime thread throughout.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/blf_detector.h"
#include "detector/retinaface_detector.h"
#include "tflite/interpreter.h"
#include "vud/data/context.h"
#include "vud/inference/onnxruntime_session.h"
#include "vud/modules/model_keys.h"

namespace engine_blf_retinaface_bench {

using vud::BlfAdapter;
using vud::RetinafaceAdapter;
using vud::VudFaceDetector;
using vud::data::context::v2::Context;

const std::string kModels = VUD_BENCH_DETECTOR_MODELS;

vud::cnn::LoadCNNParams params() {
  vud::cnn::LoadCNNParams p;
  p.path_to_lib_dir = VUD_BENCH_ORT_LINKS;
  return p;
}

std::vector<char> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<float> randomValues(size_t count) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = value(random);
  return values;
}

// Scaled to the height, centred on grey, as a camera frame of that size.
imaget::ImageT::Ptr frame(cv::Size size) {
  const cv::Mat astronaut =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (astronaut.empty()) return nullptr;
  cv::Mat scaled;
  cv::resize(astronaut, scaled, cv::Size(size.height, size.height));
  cv::Mat canvas(size, CV_8UC3, cv::Scalar::all(128));
  scaled.copyTo(canvas(cv::Rect((size.width - size.height) / 2, 0, size.height, size.height)));
  return imaget::ImageT::makeFromMat(canvas, false, true);
}

const cv::Size kFrames[] = {{640, 480}, {1280, 720}};

// ---- BLF.

// range(0): 0 front, 1 back; range(1): the frame.
void BM_BlfAdapter(benchmark::State& state) {
  const bool front = state.range(0) == 0;
  const cv::Size size = kFrames[state.range(1)];
  const imaget::ImageT::Ptr image = frame(size);
  if (!image) return state.SkipWithError("no astronaut.png: run scripts/setup.sh");
  const std::string model = kModels + (front ? "/blf/front.enc" : "/blf/back.enc");
  if (!std::ifstream(model).good())
    return state.SkipWithError("the BLF networks are missing; run scripts/setup.sh");
  BlfAdapter blf(model, front ? "blf-front" : "blf-back", params(), 0.5f, 0.3f, 0.5f);
  std::vector<VudFaceDetector::VudObject> faces;
  blf.detect(image, faces);  // the runtime's first run sets up its buffers
  for (auto _ : state) blf.detect(image, faces);
  state.counters["faces"] = static_cast<double>(faces.size());
  if (faces.empty()) state.SkipWithError("no face found");
  state.SetLabel(std::string(front ? "front " : "back ") + std::to_string(size.width) + "x" +
                 std::to_string(size.height));
}
BENCHMARK(BM_BlfAdapter)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Unit(benchmark::kMillisecond);

// The front network's own interpreter, the input written once.
void BM_BareFrontInvoke(benchmark::State& state) {
  const std::vector<char> bytes =
      readAll(std::string(VUD_BENCH_TFLITE_FACE_MODELS) + "/face_detection_short_range.tflite");
  const tflite::ops::builtin::BuiltinOpResolver resolver;
  const auto model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
  std::unique_ptr<tflite::Interpreter> interpreter;
  if (!model ||
      tflite::InterpreterBuilder(*model, resolver)(&interpreter, 1) != tflite::kTfLiteOk ||
      interpreter->AllocateTensors() != tflite::kTfLiteOk)
    return state.SkipWithError("the short-range model does not load");
  const std::vector<float> input = randomValues(128 * 128 * 3);
  std::copy(input.begin(), input.end(), interpreter->tensor(interpreter->inputs()[0])->data.f);
  for (auto _ : state) {
    interpreter->Invoke();
    benchmark::DoNotOptimize(interpreter->tensor(interpreter->outputs()[1])->data.f[0]);
  }
}
BENCHMARK(BM_BareFrontInvoke)->Unit(benchmark::kMillisecond);

// The public back network in a one-thread session, the input made once.
void BM_BareBackRun(benchmark::State& state) {
  std::vector<char> model =
      readAll(std::string(VUD_BENCH_BLAZEFACE) + "/face_detection_back_256x256_barracuda.onnx");
  if (model.empty())
    return state.SkipWithError("the back network is missing; run scripts/setup.sh");
  Context settings;
  settings["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  settings["use_cuda"] = false;
  settings["model_buffer"] = model.data();
  settings["model_buffer_size"] = static_cast<std::uint64_t>(model.size());
  settings["intra_op_num_threads"] = static_cast<std::int64_t>(1);
  vud::inference::OnnxRuntimeInferenceSession session(settings);
  std::vector<float> input = randomValues(256 * 256 * 3);
  for (auto _ : state) benchmark::DoNotOptimize(session.infer({input.data()}));
}
BENCHMARK(BM_BareBackRun)->Unit(benchmark::kMillisecond);

// ---- Retinaface.

// A dark 640 × 480 picture with the bright 32 × 32 square the network
// scores as a face.
imaget::ImageT::Ptr squarePicture() {
  cv::Mat bgr(480, 640, CV_8UC3, cv::Scalar::all(0));
  bgr(cv::Rect(320, 224, 32, 32)).setTo(cv::Scalar::all(255));
  return imaget::ImageT::makeFromMat(bgr, false, true);
}

// Smallest face 16 (scale 32 / 16 = 2), largest the picture's height (scale
// 20 / 480); the memory estimate at scale 1 is 224.9 and the limit of 225
// skips every scale whose next smaller one is still above it.
const float kMemoryLimits[] = {0, 225};

void BM_RetinafacePyramid(benchmark::State& state) {
  const float limit = kMemoryLimits[state.range(0)];
  RetinafaceAdapter refa(kModels + "/refa/square.enc", "refa-a", params(), 16, 480, 0.5f, 0.3f,
                         0.5f, limit);
  const imaget::ImageT::Ptr image = squarePicture();
  std::vector<VudFaceDetector::VudObject> faces;
  refa.detect(image, faces);
  for (auto _ : state) refa.detect(image, faces);
  state.counters["faces"] = static_cast<double>(faces.size());
  if (faces.empty()) state.SkipWithError("no face found");
  state.SetLabel(limit == 0 ? "no memory limit" : "memory limit 225");
}
BENCHMARK(BM_RetinafacePyramid)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One network run at scale 1 on the picture's float RGB input, made once.
void BM_RetinafaceScaleOne(benchmark::State& state) {
  const RetinafaceAdapter refa(kModels + "/refa/square.enc", "refa-a", params(), 32, 24, 0.5f, 0.3f,
                               0.5f, 0);
  const vud::detector::RetinafaceCNNDetector& detector = refa.model().get();
  cv::Mat rgb, input;
  cv::cvtColor(squarePicture()->getBGRorGray(), rgb, cv::COLOR_BGR2RGB);
  rgb.convertTo(input, CV_32F);
  std::vector<const float*> outputs;
  std::vector<std::vector<int>> shapes;
  for (auto _ : state) {
    outputs.clear();
    shapes.clear();
    detector.model_predict_tflite(input, outputs, shapes);
    benchmark::DoNotOptimize(outputs[0][0]);
  }
}
BENCHMARK(BM_RetinafaceScaleOne)->Unit(benchmark::kMillisecond);

}  // namespace engine_blf_retinaface_bench

int main(int argc, char** argv) {
  // The links folder is where the runtime may be loaded from; read once, at
  // the adapter's first use.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  vud::modules::model_keys::loadFile(std::string(VUD_BENCH_DETECTOR_MODELS) + "/keys.json");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
