// The head tracker as a face-and-landmarks detector: `detect` per frame of a
// 1280 × 720 clip (the astronaut's face moving 3 pixels a frame), tracking
// on a copy scaled to fit 640 × 480 and on the full frame, with the ULD
// detector on the tracker's detection thread and the real face mesh fitted
// on every tracked face; against the baseline of detecting instead of
// tracking: the ULD detector and the mesh fitter run on every frame. One
// runtime thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/uld_detector.h"
#include "fitter_models.h"
#include "fitters/cnn_fitter.h"
#include "vardotracker/face_tracker_landmarks_detector.h"
#include "uld_bench.h"
#include "vud/modules/model_keys.h"

namespace engine_face_tracker_bench {

using vud::fitter::IFitter;

const cv::Size kFrame(1280, 720);
constexpr int kClip = 60;

// The astronaut's head twice its size on a grey canvas, moved right by 3
// pixels a frame and back. Only the head: the detector also takes the
// mission patch, the flag and the shoulder of the whole picture for faces,
// each of which the tracker then follows as a face of its own.
std::vector<cv::Mat> clip() {
  const cv::Mat whole =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (whole.empty()) throw std::runtime_error("no astronaut picture");
  const cv::Mat picture = whole(cv::Rect(150, 30, 150, 160));
  std::vector<cv::Mat> frames;
  for (int k = 0; k < kClip; ++k) {
    const int step = k < kClip / 2 ? k : kClip - k;
    const cv::Matx23d place(2, 0, 350 + 3 * step, 0, 2, 170);
    cv::Mat frame;
    cv::warpAffine(picture, frame, place, kFrame, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                   cv::Scalar::all(128));
    frames.push_back(frame);
  }
  return frames;
}

using bench_support::makeUld;

cv::Ptr<IFitter> makeMesh() {
  fitter_models::prepare();
  return cv::makePtr<vud::fitter::CNNFitter>(IFitter::FITTER_MESH,
                                             fitter_models::kModels + "/mesh.model", false, false);
}

imaget::ImageT::Ptr frameOf(const cv::Mat& image) {
  return imaget::ImageT::makeFromMat(image, false, true);
}

// The capturer's choices: hybrid Kalman tracking, a detection whenever the
// detection thread is idle, minimum face 80 pixels.
vardotracker::TrackerParams trackerParams() {
  vardotracker::TrackerParams p;
  p.trackingMethod = 3;
  p.faceDetector = makeUld();
  p.detectParams.min_size = {80, 80};
  p.minHeadSize = 60;
  return p;
}

// range(0): 1 tracks a copy scaled into 640 × 480, 0 the full frame.
void trackerDetectPerFrame(benchmark::State& bench) {
  const std::vector<cv::Mat> frames = clip();
  const bool scaled = bench.range(0) != 0;
  vud::FaceTrackerAndLandmarksDetector detector(
      makeMesh(), trackerParams(), scaled ? cv::Size(640, 480) : cv::Size(), 0);
  // Calls before the first detection has come back track nothing: untimed.
  int64_t k = 0;
  while (detector.detect(frameOf(frames[k++ % kClip])).empty()) {
    if (k > 100000) throw std::runtime_error("no face tracked");
  }
  const int64_t first = k;
  int64_t faces = 0;
  for (auto _ : bench) {
    const auto objects = detector.detect(frameOf(frames[k++ % kClip]));
    faces += static_cast<int64_t>(objects.size());
  }
  k -= first;
  bench.counters["faces_per_frame"] = static_cast<double>(faces) / static_cast<double>(k);
  bench.SetLabel(scaled ? "tracker on 640 x 360, mesh on 1280 x 720" : "tracker on 1280 x 720");
}

// The baseline: detect and fit on every frame.
void detectAndFitPerFrame(benchmark::State& bench) {
  const std::vector<cv::Mat> frames = clip();
  const auto uld = makeUld();
  const auto mesh = makeMesh();
  const vud::detector::FaceDetector::DetectParams params = trackerParams().detectParams;
  int64_t k = 0;
  int64_t faces = 0;
  for (auto _ : bench) {
    const auto frame = frameOf(frames[k++ % kClip]);
    for (const auto& o : static_cast<vud::detector::FaceDetector&>(*uld).detect(frame, params, {})) {
      const cv::Point2f centre(o.rect.x + o.rect.width / 2.0f, o.rect.y + o.rect.height / 2.0f);
      auto shape = mesh->fit(frame, static_cast<float>(kFrame.width),
                             cv::RotatedRect(centre, cv::Size2f(o.rect.size()), 0),
                             vud::fitter::VudKeyPoints());
      benchmark::DoNotOptimize(shape.get());
      ++faces;
    }
  }
  bench.counters["faces_per_frame"] = static_cast<double>(faces) / static_cast<double>(k);
  bench.SetLabel("uld and mesh on every 1280 x 720 frame");
}

// A fixed count: ten rounds of the clip.
BENCHMARK(trackerDetectPerFrame)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(600);
BENCHMARK(detectAndFitPerFrame)->Unit(benchmark::kMillisecond)->MinTime(5);

}  // namespace engine_face_tracker_bench

int main(int argc, char** argv) {
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  vud::modules::model_keys::loadFile(std::string(VUD_BENCH_DETECTOR_MODELS) + "/keys.json");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
