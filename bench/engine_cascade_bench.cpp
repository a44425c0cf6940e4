// The engine's cascade face detectors against OpenCV's cascade called
// directly:
// - the single cascade detector (haarcascade_frontalface_default.xml,
//   minimum 40, maximum 400) on 640 × 480 and 1280 × 720 pictures
//   (astronaut.png scaled and padded), against detectMultiScale with the same
//   settings on the same grey picture;
// - the contrib detector (tracker with its worker, interval 1000 ms, the
//   capturer's settings) per frame of a 40-frame 640 × 480 sequence of the
//   astronaut's face moving 8 pixels a frame (played back and forth),
//   against a full-frame detectMultiScale per frame with the tracker's
//   settings. Its counters give the worker's share of the process's CPU
//   time and the number of full-frame searches the worker ran.
// OpenCV runs single-threaded here, so that the process's CPU time is the
// caller's thread plus the tracker's worker and nothing else.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "detector/cascade_face_detector.h"
#include "detector/cv_contrib_face_detector.h"

namespace engine_cascade_bench {

using vud::VudFaceDetector;

const std::string kCascade = VUD_BENCH_FACE_CASCADE;

cv::Mat astronaut() {
  return cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
}

// Scaled to the height, centred on grey, as a camera frame of that size.
cv::Mat picture(cv::Size size) {
  const cv::Mat face = astronaut();
  if (face.empty()) return {};
  cv::Mat scaled;
  cv::resize(face, scaled, cv::Size(size.height, size.height));
  cv::Mat canvas(size, CV_8UC3, cv::Scalar::all(128));
  scaled.copyTo(canvas(cv::Rect((size.width - size.height) / 2, 0, size.height, size.height)));
  return canvas;
}

// The test clip's frames: the 175 × 175 crop around the face on grey,
// starting at (100, 110) and moving right by 8 pixels a frame.
std::vector<cv::Mat> movingFace() {
  const cv::Mat face = astronaut();
  std::vector<cv::Mat> frames;
  if (face.empty()) return frames;
  for (int k = 0; k < 40; ++k) {
    cv::Mat frame(480, 640, CV_8UC3, cv::Scalar::all(128));
    face(cv::Rect(137, 26, 175, 175)).copyTo(frame(cv::Rect(100 + 8 * k, 110, 175, 175)));
    frames.push_back(frame);
  }
  return frames;
}

const cv::Size kSizes[] = {{640, 480}, {1280, 720}};

std::string sizeLabel(cv::Size size) {
  return std::to_string(size.width) + "x" + std::to_string(size.height);
}

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// ---- One picture.

void BM_CascadeDetector(benchmark::State& state) {
  const cv::Size size = kSizes[state.range(0)];
  const cv::Mat bgr = picture(size);
  if (bgr.empty()) return state.SkipWithError("no astronaut.png: run scripts/setup.sh");
  vud::CascadeClassifierFaceDetector detector(kCascade.c_str(), 40, 400);
  const imaget::ImageT::Ptr image = imaget::ImageT::makeFromMat(bgr, false, true);
  std::vector<VudFaceDetector::VudObject> faces;
  for (auto _ : state) detector.detect(image, faces);
  state.counters["faces"] = static_cast<double>(faces.size());
  if (faces.empty()) state.SkipWithError("no face found");
  state.SetLabel(sizeLabel(size));
}
BENCHMARK(BM_CascadeDetector)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_BareCascade(benchmark::State& state) {
  const cv::Size size = kSizes[state.range(0)];
  const cv::Mat bgr = picture(size);
  if (bgr.empty()) return state.SkipWithError("no astronaut.png: run scripts/setup.sh");
  cv::CascadeClassifier cascade(kCascade);
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> faces;
  for (auto _ : state) {
    cascade.detectMultiScale(grey, faces, 1.1f, 7, cv::CASCADE_SCALE_IMAGE, cv::Size(40, 40),
                             cv::Size(400, 400));
  }
  state.counters["faces"] = static_cast<double>(faces.size());
  if (faces.empty()) state.SkipWithError("no face found");
  state.SetLabel(sizeLabel(size));
}
BENCHMARK(BM_BareCascade)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- Video.

// Frame k of a back-and-forth run over `count` frames.
size_t pingPong(size_t k, size_t count) {
  const size_t period = 2 * (count - 1);
  const size_t at = k % period;
  return at < count ? at : period - at;
}

void BM_ContribDetector(benchmark::State& state) {
  const std::vector<cv::Mat> frames = movingFace();
  if (frames.empty()) return state.SkipWithError("no astronaut.png: run scripts/setup.sh");
  std::vector<imaget::ImageT::Ptr> images;
  for (const cv::Mat& frame : frames)
    images.push_back(imaget::ImageT::makeFromMat(frame, false, true));
  std::atomic<int> searches{0};
  cv2::DetectionBasedTracker::Seams seams;
  seams.afterDetection = [&](cv2::DetectionBasedTracker::WorkerStep step) {
    if (step == cv2::DetectionBasedTracker::WorkerStep::Stored) ++searches;
  };
  vud::CvContribFaceDetector detector(kCascade.c_str(), 60, 400, 1000,
                                      vud::CvContribFaceDetector::BIGGER_FIRST, seams);
  std::vector<VudFaceDetector::VudObject> faces;
  // As from a camera: the first search's result meets the face where it was
  // found, and the face is shown before timing starts.
  detector.detect(images[0], faces);
  while (searches.load() == 0) std::this_thread::yield();
  size_t k = 1;
  for (; k <= 7; ++k) detector.detect(images[k], faces);
  size_t found = 0;
  size_t timed = 0;
  const double process_start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double thread_start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    detector.detect(images[pingPong(k++, images.size())], faces);
    found += faces.size();
    ++timed;
  }
  const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
  const double caller = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread_start;
  state.counters["worker_cpu_share"] = process > 0 ? (process - caller) / process : 0;
  state.counters["full_searches"] = searches.load();
  state.counters["faces_per_frame"] = static_cast<double>(found) / static_cast<double>(timed);
  if (found == 0) state.SkipWithError("no face followed");
}
BENCHMARK(BM_ContribDetector)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_FullFrameCascadePerFrame(benchmark::State& state) {
  const std::vector<cv::Mat> frames = movingFace();
  if (frames.empty()) return state.SkipWithError("no astronaut.png: run scripts/setup.sh");
  std::vector<cv::Mat> greys(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) cv::cvtColor(frames[i], greys[i], cv::COLOR_BGR2GRAY);
  cv::CascadeClassifier cascade(kCascade);
  std::vector<cv::Rect> faces;
  size_t k = 0;
  size_t found = 0;
  for (auto _ : state) {
    cascade.detectMultiScale(greys[pingPong(k++, greys.size())], faces, 1.2, 3,
                             cv::CASCADE_SCALE_IMAGE, cv::Size(60, 60), cv::Size(400, 400));
    found += faces.size();
  }
  state.counters["faces_per_frame"] = static_cast<double>(found) / static_cast<double>(k);
  if (found == 0) state.SkipWithError("no face found");
}
BENCHMARK(BM_FullFrameCascadePerFrame)->Unit(benchmark::kMillisecond);

}  // namespace engine_cascade_bench

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
