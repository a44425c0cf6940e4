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
//
// FLD capturer: one capture per 640 × 480 picture through the entry point,
// with the ULD detector and the face mesh fitter, against the baseline:
// UldAdapter::detect and CNNFitter::fit called directly on the same
// picture. The difference is the capturer's combining step and sample
// making.
//
// FLD capturer on a cascade ("cc"): one capture of the same picture through
// the entry point, as a left-profile capturer so that no fitter runs,
// against the baseline: cv::CascadeClassifier::detectMultiScale with the
// same settings on the picture's grey image. The difference is the
// capturer's image making, grey conversion and sample making.
//
// FDA tracker capturer: frames per second of the capturer's entry point on a
// 720p clip of the walking astronaut written by ffmpeg (the face mesh
// fitter, the ULD detector on its worker), against the baseline: the same
// image made and the tracker's process alone, configured from the same
// file. The difference is the capturer's sample making and hand-over.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api_object.h"
#include "capturer/capturer.h"
#include "capturer/fda_config_utils.h"
#include "engine_scratch_root.h"
#include "detector/uld_detector.h"
#include "fld_capturer_inputs.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "fitter_models.h"
#include "fitters/cnn_fitter.h"
#include "fitters/iris_fitter.h"
#include "image/image_t.h"
#include "still_picture_clip.h"
#include "util/overridden_config.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"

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

// --- Capturers over the test engine root ------------------------------------------

using engine_bench::ScratchRoot;

// --- FLD capturer --------------------------------------------------------------

// astronaut.png at 480 × 480 in the middle of a 640 × 480 picture.
cv::Mat fldPicture() {
  const cv::Mat astronaut =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (astronaut.empty()) throw std::runtime_error("no astronaut picture");
  cv::Mat picture(480, 640, CV_8UC3, cv::Scalar::all(128));
  cv::resize(astronaut, picture(cv::Rect(80, 0, 480, 480)), {480, 480}, 0, 0, cv::INTER_AREA);
  return picture;
}

// One capture of the picture through the entry point per iteration; the
// samples received, or -1 after a failure (the run is then skipped).
int captureEachIteration(benchmark::State& state, deze::facerec::CapturerImpl& capturer,
                         const cv::Mat& picture) {
  int received = 0;
  for (auto _ : state) {
    apiException* e = nullptr;
    capturer.capture(picture.data, picture.cols, picture.rows, 2, false, -1, -1, -1, -1,
                     &received, &releaseAll, &e);
    if (e) {
      state.SkipWithError(e->message.c_str());
      deze::facerec::apiObject_destructor(e);
      return -1;
    }
  }
  return received;
}

void BM_FldCaptureUldMesh(benchmark::State& state) {
  const ScratchRoot root;
  const auto capturer = Capturer::createCapturer(
      root.write("fld", engine_testing::fldMembers(
                            "frontal", engine_testing::fldUldMembers(VUD_BENCH_ORT_LINKS) +
                                           engine_testing::kFldMeshMembers))
          .c_str(),
      0, nullptr, nullptr);
  const cv::Mat picture = fldPicture();
  const int received = captureEachIteration(state, *capturer, picture);
  if (received < 0) return;
  if (received != static_cast<int>(state.iterations())) state.SkipWithError("not one face");
}
BENCHMARK(BM_FldCaptureUldMesh)->Unit(benchmark::kMillisecond);

// The cascade search of both "cc" benchmarks.
constexpr int kCascadeNeighbors = 5;
constexpr int kCascadeMinSize = 60;
constexpr int kCascadeMaxSize = 600;

void BM_FldCaptureCascade(benchmark::State& state) {
  const ScratchRoot root;
  std::filesystem::create_symlink(VUD_BENCH_FACE_CASCADE, root.dir().path() + "/face.xml");
  const std::string members =
      "<detector_type>cc</detector_type><cascade>face.xml</cascade><min_neighbors>" +
      std::to_string(kCascadeNeighbors) + "</min_neighbors><min_size>" +
      std::to_string(kCascadeMinSize) + "</min_size><max_size>" +
      std::to_string(kCascadeMaxSize) + "</max_size>";
  const auto capturer = Capturer::createCapturer(
      root.write("fld", engine_testing::fldMembers("left_profile", members)).c_str(), 0, nullptr,
      nullptr);
  const cv::Mat picture = fldPicture();
  const int received = captureEachIteration(state, *capturer, picture);
  if (received < 0) return;
  if (received == 0) state.SkipWithError("no face");
}
BENCHMARK(BM_FldCaptureCascade)->Unit(benchmark::kMillisecond);

void BM_CascadeDetectMultiScale(benchmark::State& state) {
  cv::CascadeClassifier cascade(VUD_BENCH_FACE_CASCADE);
  if (cascade.empty()) {
    state.SkipWithError("no cascade");
    return;
  }
  const cv::Mat picture = fldPicture();
  std::vector<cv::Rect> found;
  for (auto _ : state) {
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
    cascade.detectMultiScale(grey, found, 1.1, kCascadeNeighbors, cv::CASCADE_SCALE_IMAGE,
                             {kCascadeMinSize, kCascadeMinSize},
                             {kCascadeMaxSize, kCascadeMaxSize});
    benchmark::DoNotOptimize(found.data());
  }
  if (found.empty()) state.SkipWithError("no face");
}
BENCHMARK(BM_CascadeDetectMultiScale)->Unit(benchmark::kMillisecond);

// The capturer's detector and fitter alone, as it configures them.
void BM_UldDetectAndMeshFit(benchmark::State& state) {
  const ScratchRoot root;
  // The load settings and thresholds the capturer's file gives.
  vud::cnn::LoadCNNParams params;
  params.path_to_lib_dir = VUD_BENCH_ORT_LINKS;
  params.no_advanced_multithreading = true;
  const std::string uld = std::string(VUD_BENCH_DETECTOR_MODELS) + "/uld/";
  vud::UldAdapter detector({uld + "part1.enc", uld + "part2.enc", uld + "part3.enc"},
                           {"uld-part1", "uld-part2", "uld-part3"}, params, 0.5f, 0.2f, 1.0f, 0.7f,
                           0.3f, false);
  const vud::fitter::CNNFitter mesh(IFitter::FITTER_MESH, kModels + "/mesh.model", false, false);
  const cv::Mat picture = fldPicture();
  size_t fitted = 0;
  for (auto _ : state) {
    const auto image = imaget::ImageT::makeFromIRawImage(
        picture.data, picture.cols, picture.rows, 2, false, -1, -1, -1, -1, false, "bench");
    std::vector<vud::VudFaceDetector::VudObject> faces;
    detector.detect(image, faces);
    for (const auto& face : faces) {
      const cv::RotatedRect box((face.rect.tl() + face.rect.br()) * 0.5,
                                cv::Size2f(face.rect.size()), 0);
      const IFitter::ShapePtr shape =
          mesh.fit(image, static_cast<float>(std::max(picture.cols, picture.rows)), box);
      fitted += shape != nullptr;
      benchmark::DoNotOptimize(shape.get());
    }
  }
  if (fitted != static_cast<size_t>(state.iterations())) state.SkipWithError("not one face");
}
BENCHMARK(BM_UldDetectAndMeshFit)->Unit(benchmark::kMillisecond);

// --- FDA tracker capturer ------------------------------------------------------

// The capturer's configuration over a scratch engine root, and the clip's
// frames.
class TrackerSetup {
 public:
  TrackerSetup() {
    path_ = root_.write("tracker",
                        "<capturer_impl_name>fda_tracker_capturer</capturer_impl_name>" +
                            engine_testing::kMeshMembers +
                            engine_testing::uldMembers(VUD_BENCH_ORT_LINKS) +
                            "<min_detection_period>0.2</min_detection_period>\n");
    frames_ = walkingClip();
  }

  const std::string& path() const { return path_; }
  std::string sdkDir() const { return root_.sdkDir(); }
  // Call n's frame: the clip forwards, then backwards, so that the face
  // never jumps.
  const cv::Mat& frame(size_t n) const {
    const size_t last = frames_.size() - 1;
    const size_t at = n % (2 * last);
    return frames_[at <= last ? at : 2 * last - at];
  }

 private:
  // 720p, the astronaut's face region moving right by 2 pixels a frame,
  // written as motion JPEG by ffmpeg and read back.
  std::vector<cv::Mat> walkingClip() const {
    std::vector<cv::Mat> frames = engine_testing::stillPictureClip(
        std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png",
        "crop=175:175:137:26,pad=1480:720:300:272:gray,crop=1280:720:200-2*n:0", 60,
        root_.dir().file("walk.avi"));
    if (frames.size() != 60) throw std::runtime_error("short clip");
    return frames;
  }

  ScratchRoot root_;
  std::string path_;
  std::vector<cv::Mat> frames_;
};

// Frames are fed until the detector's worker has found the face (it may
// take longer than a frame), so that every timed frame fits it.
constexpr size_t kMaxWarmUpFrames = 2000;

void BM_FdaTrackerCapturer(benchmark::State& state) {
  const TrackerSetup setup;
  const auto capturer = Capturer::createCapturer(setup.path().c_str(), 0, nullptr, nullptr);
  int received = 0;
  size_t n = 0;
  const auto captureNext = [&] {
    const cv::Mat& pixels = setup.frame(n++);
    apiException* e = nullptr;
    capturer->capture(pixels.data, pixels.cols, pixels.rows, 2, false, -1, -1, -1, -1, &received,
                      &releaseAll, &e);
    if (!e) return true;
    state.SkipWithError(e->message.c_str());
    deze::facerec::apiObject_destructor(e);
    return false;
  };
  while (received == 0 && n < kMaxWarmUpFrames)
    if (!captureNext()) return;
  received = 0;
  for (auto _ : state)
    if (!captureNext()) break;
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["samples"] = received;
  if (received == 0) state.SkipWithError("no face followed");
}
BENCHMARK(BM_FdaTrackerCapturer)->Unit(benchmark::kMillisecond)->Iterations(240)->UseRealTime();

void BM_FdaTrackerProcessAlone(benchmark::State& state) {
  const TrackerSetup setup;
  cv::FileStorage file(setup.path(), cv::FileStorage::READ);
  const deze::facerec::OverriddenConfig config(file, 0, nullptr, nullptr);
  const auto tracker = deze::facerec::configureFDATrackerWithState(config, setup.sdkDir(), true);
  size_t states = 0;
  size_t n = 0;
  const auto processNext = [&] {
    const cv::Mat& pixels = setup.frame(n++);
    const auto image = imaget::ImageT::makeFromIRawImage(pixels.data, pixels.cols, pixels.rows, 2,
                                                         false, -1, -1, -1, -1, false, "bench");
    states += tracker->process(image).size();
  };
  while (states == 0 && n < kMaxWarmUpFrames) processNext();
  states = 0;
  for (auto _ : state) processNext();
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["states"] = static_cast<double>(states);
  if (states == 0) state.SkipWithError("no face followed");
}
BENCHMARK(BM_FdaTrackerProcessAlone)->Unit(benchmark::kMillisecond)->Iterations(240)->UseRealTime();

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
