// The head tracker, each figure against its obvious baseline in the same run:
// - update per frame with 1, 4 and 16 heads at 640 × 480 (the astronaut's
//   faces in a grid, moved 2 pixels between frames), tracking by points,
//   with the detection thread running the ULD detector whenever it is idle
//   and in synchronous mode with a detector that finds nothing (so no
//   detection runs while heads are tracked), against
//   lkpyramid::calcOpticalFlowPyrLK alone on the same heads' points;
// - the detection thread's throughput, detections a second with every
//   frame waiting for its detection, against the ULD detector called in a
//   bare loop on the same frames;
// - update per frame with 1, 4 and 16 heads for each tracking method (colour
//   pattern, hybrid, hybrid Kalman) against the points method on the same
//   frames, synchronous with the no-op detector;
// - the colour-pattern step of one head (crops cut and scaled, then
//   facetrackerscommon::trackCP) against trackCP alone on the crops made
//   beforehand.
// One runtime thread.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/uld_detector.h"
#include "face_grid.h"
#include "facetrackerscommon/color_pattern.h"
#include "vardotracker/head_tracker.h"
#include "vardotracker/lkpyramid.h"
#include "uld_bench.h"
#include "vud/modules/model_keys.h"

namespace engine_head_tracker_bench {

using vardotracker::FaceHead;
using vardotracker::FreeRect;
using vardotracker::HeadTracker;
using vardotracker::TrackerParams;
using Object = vud::detector::FaceDetector::Object;

const cv::Size kFrame(640, 480);

cv::Mat astronaut() {
  const cv::Mat picture =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (picture.empty()) throw std::runtime_error("no astronaut picture");
  return picture;
}

using bench_support::makeUld;

// Passes detections on and counts them.
class CountingDetector : public vud::detector::FaceDetector {
 public:
  explicit CountingDetector(std::shared_ptr<vud::detector::FaceDetector> inner)
      : inner(std::move(inner)) {}
  std::vector<Object> detect(const imaget::ImageT::Ptr& image, DetectParams params,
                             const cv::Mat_<unsigned char>& mask) override {
    ++count;
    return inner ? inner->detect(image, params, mask) : std::vector<Object>();
  }
  std::shared_ptr<vud::detector::FaceDetector> inner;
  std::atomic<int> count{0};
};

// Two frames of the grid, the second 2 pixels further right, shared by
// every run.
struct Frames {
  explicit Frames(int count) : grid(count, kFrame) {
    const cv::Mat picture = astronaut();
    for (float shift : {0.0f, 2.0f})
      images.push_back(face_grid::gridFrame(picture, grid, kFrame, shift));
  }
  imaget::ImageT::Ptr frame(int64_t k) const {
    return imaget::ImageT::makeFromMat(images[k % 2], false, true);
  }
  face_grid::Grid grid;
  std::vector<cv::Mat> images;
};

// Times the update of a tracker made with `p` that follows the grid's heads.
void timeUpdates(benchmark::State& bench, const Frames& frames, const TrackerParams& p) {
  HeadTracker tracker(p, -1);
  for (const auto& c : frames.grid.centres)
    tracker.addNewFace(face_grid::faceBox(c, frames.grid.scale));
  ::srand(1);
  int64_t k = 0;
  tracker.update(frames.frame(k++), nullptr);
  for (auto _ : bench) tracker.update(frames.frame(k++), nullptr);
  std::vector<int> ids;
  tracker.getHeads(nullptr, &ids, nullptr, nullptr);
  bench.counters["heads"] = static_cast<double>(ids.size());
  if (ids.size() < frames.grid.centres.size()) bench.SkipWithError("a head was lost");
}

// range(0) heads, range(1) 1 with the ULD detection thread, 0 synchronous.
void updatePerFrame(benchmark::State& bench) {
  const Frames frames(static_cast<int>(bench.range(0)));
  const bool thread = bench.range(1) != 0;
  TrackerParams p;
  p.synchronousDetection = !thread;
  p.lostCheckMethod = 2;
  auto detector = std::make_shared<CountingDetector>(thread ? makeUld() : nullptr);
  p.faceDetector = detector;
  timeUpdates(bench, frames, p);
  bench.counters["detections"] = detector->count.load();
  bench.SetLabel(std::to_string(bench.range(0)) + " heads, " +
                 (thread ? "detection thread uld" : "synchronous, no-op detector"));
}

// The baseline: the same heads' points through the Lucas-Kanade tracker
// alone, on the whole frame.
void lucasKanadeAlone(benchmark::State& bench) {
  const Frames frames(static_cast<int>(bench.range(0)));
  std::vector<FreeRect> rects;
  std::vector<cv::Point2f> points;
  std::vector<int> pointHeads;
  for (const auto& c : frames.grid.centres) {
    FreeRect r(face_grid::faceBox(c, frames.grid.scale));
    FaceHead::correctDetectedFace(r, 0);
    std::vector<cv::Point2f> found;
    FaceHead(static_cast<int>(rects.size()), r, cv::Mat_<float>(), {})
        .getFeatures(frames.images[0], &found);
    for (const auto& p : found) {
      points.push_back(p);
      pointHeads.push_back(static_cast<int>(rects.size()));
    }
    rects.push_back(r);
  }
  const std::vector<cv::Point2f> centres(rects.size());
  const cv::TermCriteria term(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01);
  std::vector<cv::Point2f> next;
  std::vector<unsigned char> status;
  for (auto _ : bench) {
    lkpyramid::calcOpticalFlowPyrLK(frames.images[0], frames.images[1], rects, points, next,
                                    centres, centres, centres, pointHeads, status, cv::noArray(),
                                    {12, 12}, 3, term, 0, 1e-4);
    benchmark::DoNotOptimize(next.data());
  }
  bench.counters["points"] = static_cast<double>(points.size());
  bench.SetLabel(std::to_string(bench.range(0)) + " heads, calcOpticalFlowPyrLK alone");
}

void headCounts(benchmark::internal::Benchmark* b, bool withThreadColumn) {
  for (int heads : {1, 4, 16}) {
    if (withThreadColumn) {
      b->Args({heads, 0});
      b->Args({heads, 1});
    } else {
      b->Args({heads});
    }
  }
}

BENCHMARK(updatePerFrame)
    ->Apply([](benchmark::internal::Benchmark* b) { headCounts(b, true); })
    ->Unit(benchmark::kMillisecond);
BENCHMARK(lucasKanadeAlone)
    ->Apply([](benchmark::internal::Benchmark* b) { headCounts(b, false); })
    ->Unit(benchmark::kMillisecond);

// range(0) heads, range(1) the tracking method; synchronous, no-op detector.
void updatePerMethod(benchmark::State& bench) {
  const Frames frames(static_cast<int>(bench.range(0)));
  TrackerParams p;
  p.synchronousDetection = true;
  p.lostCheckMethod = 2;
  p.trackingMethod = static_cast<int>(bench.range(1));
  p.faceDetector = std::make_shared<CountingDetector>(nullptr);
  timeUpdates(bench, frames, p);
  const char* names[] = {"points (baseline)", "colour pattern", "hybrid", "hybrid Kalman"};
  bench.SetLabel(std::to_string(bench.range(0)) + " heads, " + names[bench.range(1)]);
}

BENCHMARK(updatePerMethod)->ArgsProduct({{1, 4, 16}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);

// One head of the 4-face frames, searched as the colour-pattern method's
// coarse pass searches it.
struct ColourStep {
  ColourStep() : frames(4) {
    FreeRect r(face_grid::faceBox(frames.grid.centres[0], frames.grid.scale));
    FaceHead::correctDetectedFace(r, 0);
    head = std::make_unique<FaceHead>(0, r, cv::Mat_<float>(), std::vector<cv::Point2f>());
    const auto box = static_cast<cv::RotatedRect>(r);
    const float maxSide = std::max(box.size.width, box.size.height);
    scale = std::min(1.0f, 40 / maxSide);
    const int margin = static_cast<int>(maxSide);
    const cv::Rect frame(0, 0, kFrame.width, kFrame.height);
    cropFirst = static_cast<cv::Rect>(r);
    cropFirst =
        cv::Rect(cropFirst.x - 5, cropFirst.y - 5, cropFirst.width + 10, cropFirst.height + 10) &
        frame;
    cropSecond = HeadTracker::getRectForSearch(*head, margin, true, false) & frame;
    search = HeadTracker::getRectForSearch(*head, margin, true, true);
  }
  Frames frames;
  std::unique_ptr<FaceHead> head;
  float scale;
  cv::Rect cropFirst, cropSecond, search;
};

void headTrackCPPerHead(benchmark::State& bench) {
  const ColourStep step;
  const cv::Mat_<cv::Vec3b> prev = step.frames.images[0];
  const cv::Mat_<cv::Vec3b> next = step.frames.images[1];
  cv::Mat_<unsigned char> mask = cv::Mat_<unsigned char>::zeros(prev.rows, prev.cols);
  cv::Mat moved;
  for (auto _ : bench) {
    moved = HeadTracker::headTrackCP(step.head->rect, prev, false, 0.0, next, mask, step.cropFirst,
                                     step.cropSecond, step.search, step.scale, 20, 60, 200, 10,
                                     true, true, true, true, nullptr);
    benchmark::DoNotOptimize(moved.data);
  }
  // The faces move 2 pixels right between the frames.
  const float dx = moved.at<float>(0, 2);
  if (std::abs(dx - 2) > 2.5f) bench.SkipWithError("the head was not found");
  bench.counters["dx"] = dx;
  bench.SetLabel("headTrackCP, crops cut and scaled");
}

void trackCPOnCrops(benchmark::State& bench) {
  const ColourStep step;
  const float s = step.scale;
  facetrackerscommon::ColorImage first, second;
  cv::resize(step.frames.images[0](step.cropFirst), first, {}, s, s, cv::INTER_LINEAR);
  cv::resize(step.frames.images[1](step.cropSecond), second, {}, s, s, cv::INTER_LINEAR);
  FreeRect r = step.head->rect;
  r.move(-static_cast<float>(step.cropFirst.x), -static_cast<float>(step.cropFirst.y));
  r.move(cv::Mat_<float>((cv::Mat_<float>(3, 3) << s, 0, 0, 0, s, 0, 0, 0, 1)));
  const auto box = static_cast<cv::RotatedRect>(r);
  const cv::Point centre(cvRound(box.center.x), cvRound(box.center.y));
  const cv::Point origin(static_cast<int>((step.search.x - step.cropSecond.x) * s),
                         static_cast<int>((step.search.y - step.cropSecond.y) * s));
  const cv::Size size(static_cast<int>(s * step.search.width + 2),
                      static_cast<int>(s * step.search.height + 2));
  facetrackerscommon::Mask ellipse = facetrackerscommon::Mask::zeros(first.rows, first.cols);
  cv::Mat ellipseImage = ellipse;
  r.drawEllipse(&ellipseImage, cv::Scalar(255), -1);
  facetrackerscommon::Mask mask;
  cv::Matx<float, 2, 3> moved;
  for (auto _ : bench) {
    ellipse.copyTo(mask);  // trackCP clears it
    moved = facetrackerscommon::trackCP(first, mask, centre, 0.0, second, origin, size, 20, 60, 200,
                                        10, true, true, true, true, nullptr);
    benchmark::DoNotOptimize(moved.val);
  }
  bench.SetLabel("trackCP alone on crops made beforehand");
}

BENCHMARK(headTrackCPPerHead)->Unit(benchmark::kMicrosecond);
BENCHMARK(trackCPOnCrops)->Unit(benchmark::kMicrosecond);

// Detections a second: every update waits for the detection requested on
// the frame before.
void detectionThreadThroughput(benchmark::State& bench) {
  const Frames frames(4);
  TrackerParams p;
  p.maxDetectionPeriod = 1;
  p.lostCheckMethod = 2;
  auto detector = std::make_shared<CountingDetector>(makeUld());
  p.faceDetector = detector;
  HeadTracker tracker(p, -1);
  int64_t k = 0;
  tracker.update(frames.frame(k++), nullptr);
  tracker.update(frames.frame(k++), nullptr);  // the first request
  const int before = detector->count;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : bench) tracker.update(frames.frame(k++), nullptr);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  bench.counters["detections_per_s"] = (detector->count - before) / elapsed.count();
  bench.SetLabel("detection thread, uld, 4 faces");
}

void uldBareLoop(benchmark::State& bench) {
  const Frames frames(4);
  const auto uld = makeUld();
  int64_t k = 0;
  int detections = 0;
  size_t faces = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : bench) {
    faces = uld->detect(frames.frame(k++), {}, cv::Mat_<unsigned char>()).size();
    ++detections;
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  bench.counters["detections_per_s"] = detections / elapsed.count();
  bench.counters["faces"] = static_cast<double>(faces);
  bench.SetLabel("uld in a bare loop, 4 faces");
}

BENCHMARK(detectionThreadThroughput)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(uldBareLoop)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace engine_head_tracker_bench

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
