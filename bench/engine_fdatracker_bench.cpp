// The FDA tracker, each figure against its obvious baseline in the same run:
// - its step per face and frame at 640 × 480 (the astronaut's face moved by
//   3 pixels) with each phase 1 (optical flow, colour pattern, none) against
//   the fitter's fit_impl alone on the same rectangle, which every step runs
//   once. The difference is phase 1, the rectangle fit and the look a good
//   fit keeps, which is also timed alone (faceLook: the cut, the colour
//   conversion and the histogram);
// - the colour-pattern step of a 26² pattern over a 128² search against
//   cv::matchTemplate of the same images;
// - the stateful tracker's process per frame with 1, 4 and 16 faces at
//   640 × 480 and 1280 × 720, its detection worker off and on (the ULD
//   detector, handed a frame whenever it is free), against the same faces
//   through track alone;
// - the latency from a face's first frame to its first state, in frames
//   and milliseconds, with frames handed in at 25 a second as a camera
//   gives them: the real ULD detector and a stub that takes 150 ms;
// - the memory a full frame history (max_history_frames 10) holds at
//   1280 × 720, the detection held so that the history fills, against 12
//   bare cv::Mat copies of the frame.
// The fitter is the real face mesh (the generated FDA network's time says
// nothing); one runtime thread.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <malloc.h>
#include <stdlib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "detector/uld_detector.h"
#include "face_grid.h"
#include "facetrackerscommon/color_pattern.h"
#include "fdatracker/fda_tracker.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "fitter_models.h"
#include "vud/modules/model_keys.h"

namespace engine_fdatracker_bench {

using vud::fdatracker::FDATracker;

cv::Mat astronaut() {
  const cv::Mat picture =
      cv::imread(std::string(VUD_BENCH_ULD_MODELS) + "/astronaut.png", cv::IMREAD_COLOR);
  if (picture.empty()) throw std::runtime_error("no astronaut picture");
  return picture;
}

// The picture on a grey 640 × 480 canvas, its face centre at `at`.
FDATracker::Frame frameWithFaceAt(const cv::Mat& picture, cv::Point2f at, int id) {
  cv::Mat canvas;
  cv::warpAffine(picture, canvas, cv::Matx23f(1, 0, at.x - 224, 0, 1, at.y - 118), {640, 480},
                 cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(128));
  return {imaget::ImageT::makeFromMat(canvas, false, true), 0, id};
}

struct Road {
  explicit Road(bool color_pattern) {
    fitter_models::prepare();
    tracker = std::make_unique<FDATracker>(1, fitter_models::kModels + "/mesh.model", color_pattern,
                                           false);
    const cv::Mat picture = astronaut();
    first = frameWithFaceAt(picture, {320, 240}, 0);
    second = frameWithFaceAt(picture, {323, 240}, 1);
    int32_t next_id = 0;
    state = tracker->makeStateFromDetection(
        next_id, params, vud::detector::FaceDetector::Object(cv::Rect(275, 185, 90, 110)), first);
    if (state.tracker_fail) throw std::runtime_error("no face in the first frame");
  }
  std::unique_ptr<FDATracker> tracker;
  FDATracker::Params params;
  FDATracker::Frame first, second;
  FDATracker::FaceState state;
};

void trackPerFace(benchmark::State& bench, bool color_pattern, bool phase1) {
  Road road(color_pattern);
  road.params.disable_tracking_phase1 = !phase1;
  FDATracker::FaceState next;
  for (auto _ : bench) {
    next = road.tracker->track(road.params, road.first, road.second, road.state);
    benchmark::DoNotOptimize(next.shape.get());
  }
  if (next.tracker_fail || std::abs(next.rrect.center.x - road.state.rrect.center.x - 3) > 4)
    bench.SkipWithError("the face was not followed");
}

void fitAlone(benchmark::State& bench) {
  Road road(false);
  const cv::RotatedRect rect(road.state.rrect.center + cv::Point2f(3, 0), road.state.rrect.size,
                             road.state.rrect.angle);
  const auto key_points = road.state.shape->getKeyPoints();
  std::shared_ptr<vud::fitter::CNNFitter::Shape> shape;
  for (auto _ : bench) {
    shape = road.tracker->getFitter().fit_impl(road.second.image, rect, key_points,
                                               road.state.shape->pose);
    benchmark::DoNotOptimize(shape.get());
  }
  if (shape->face_visibility_score < 0.9f) bench.SkipWithError("the mesh missed the face");
}

void faceLook(benchmark::State& bench) {
  Road road(false);
  std::shared_ptr<const vud::fdatracker::FaceLook> look;
  for (auto _ : bench) {
    look = vud::fdatracker::FaceLook::of(road.second.image, road.state.rrect);
    benchmark::DoNotOptimize(look.get());
  }
  if (!look || !road.state.look ||
      look->distance(*road.state.look) > FDATracker::kLookChangeDistance)
    bench.SkipWithError("the face moved by 3 pixels does not look like itself");
}

BENCHMARK_CAPTURE(trackPerFace, optical_flow, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(trackPerFace, color_pattern, true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(trackPerFace, no_phase1, false, false)->Unit(benchmark::kMillisecond);
BENCHMARK(fitAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(faceLook)->Unit(benchmark::kMillisecond);

// --- The colour-pattern step ------------------------------------------------------------

struct Search {
  Search() {
    const cv::Mat picture = astronaut();
    // The face area resampled to cells of 4 pixels, as the tracker does.
    cv::resize(picture(cv::Rect(172, 66, 104, 104)), pattern, {26, 26}, 0, 0, cv::INTER_NEAREST);
    cv::Mat shifted;
    cv::warpAffine(picture, shifted, cv::Matx23f(1, 0, 12, 0, 1, -6), picture.size());
    cv::resize(shifted(cv::Rect(0, 0, 512, 512)), search, {128, 128}, 0, 0, cv::INTER_NEAREST);
  }
  facetrackerscommon::ColorImage pattern, search;
};

void trackCP(benchmark::State& bench) {
  const Search s;
  cv::Matx<float, 2, 3> move;
  for (auto _ : bench) {
    facetrackerscommon::Mask mask = facetrackerscommon::Mask::zeros(26, 26);
    cv::ellipse(mask, cv::RotatedRect({12.5f, 12.5f}, {20.8f, 26}, 0), cv::Scalar(255), cv::FILLED);
    move = facetrackerscommon::trackCP(s.pattern, mask, {12, 12}, 0, s.search, {0, 0}, {128, 128},
                                       20, 30, 1000000, 9, false, false, true, true, nullptr);
    benchmark::DoNotOptimize(move.val);
  }
  // Pattern cell (u, v) lies at search cell (u + 46, v + 15).
  if (std::abs(move(0, 2) - 46) > 1 || std::abs(move(1, 2) - 15) > 1)
    bench.SkipWithError("the pattern was not found");
}

void matchTemplate(benchmark::State& bench) {
  const Search s;
  cv::Mat scores;
  cv::Point best;
  for (auto _ : bench) {
    cv::matchTemplate(s.search, s.pattern, scores, cv::TM_SQDIFF);
    cv::minMaxLoc(scores, nullptr, nullptr, &best);
    benchmark::DoNotOptimize(best);
  }
  if (std::abs(best.x - 46) > 1 || std::abs(best.y - 15) > 1)
    bench.SkipWithError("the template was not found");
}

BENCHMARK(trackCP)->Unit(benchmark::kMicrosecond);
BENCHMARK(matchTemplate)->Unit(benchmark::kMicrosecond);

// --- The stateful tracker -----------------------------------------------------------------

using vud::fdatracker::FDATrackerWithState;
using Object = vud::detector::FaceDetector::Object;

const cv::Size kSizes[] = {{640, 480}, {1280, 720}};

using face_grid::faceBox;
using face_grid::Grid;
using face_grid::gridFrame;

cv::Ptr<vud::UldAdapter> makeUld() {
  const std::string folder = std::string(VUD_BENCH_DETECTOR_MODELS) + "/uld";
  vud::cnn::LoadCNNParams params;
  params.path_to_lib_dir = VUD_BENCH_ORT_LINKS;
  // Score 0.75 and minimum size 40 pixels: all three parts, as the
  // detector's own bench runs it.
  return cv::makePtr<vud::UldAdapter>(
      std::make_tuple(folder + "/part1.enc", folder + "/part2.enc", folder + "/part3.enc"),
      std::make_tuple("uld-part1", "uld-part2", "uld-part3"), params, 0.5f, 0.2f, 1.0f, 0.75f,
      40.0f, false);
}

// Two frames, the second with every face 2 pixels further right, and the
// stateful tracker following the grid's faces from fixed detections.
struct GridRoad {
  GridRoad(int count, cv::Size size)
      : grid(count, size),
        tracker(1, fitter_models::kModels + "/mesh.model", false, false),
        raw(1, fitter_models::kModels + "/mesh.model", false, false) {
    const cv::Mat picture = astronaut();
    for (float shift : {0.0f, 2.0f})
      images.push_back(
          imaget::ImageT::makeFromMat(gridFrame(picture, grid, size, shift), false, true));
    const float larger = static_cast<float>(std::max(size.width, size.height));
    for (const cv::Point2f& c : grid.centres)
      tracker.fake_detections.push_back(
          {c.x / size.width, c.y / size.height, 110 * grid.scale / larger, 0});
    tracker.fake_detections_period = 1;
    faces = tracker.process(next()).size();
    tracker.fake_detections.clear();
    // The same faces for track alone.
    FDATracker::Frame first{images[0], 0, 0};
    int32_t id = 0;
    for (const cv::Point2f& c : grid.centres)
      states.push_back(
          raw.makeStateFromDetection(id, raw_params, Object(faceBox(c, grid.scale)), first));
  }
  FDATracker::Frame next() {
    const int32_t id = frame_id++;
    return {images[id % 2], cv::getTickCount(), id};
  }

  Grid grid;
  std::vector<imaget::ImageT::Ptr> images;
  FDATrackerWithState tracker;
  size_t faces = 0;
  int32_t frame_id = 0;
  FDATracker raw;
  FDATracker::Params raw_params;
  std::vector<FDATracker::FaceState> states;
};

std::string gridLabel(const benchmark::State& bench, cv::Size size, const char* what) {
  return std::to_string(bench.range(0)) + " faces " + std::to_string(size.width) + "x" +
         std::to_string(size.height) + " " + what;
}

// range(0) faces, range(1) the frame size, range(2) the worker on.
void processPerFrame(benchmark::State& bench) {
  const cv::Size size = kSizes[bench.range(1)];
  GridRoad road(static_cast<int>(bench.range(0)), size);
  if (road.faces != road.grid.centres.size())
    return bench.SkipWithError("the fixed detections did not give every face");
  if (bench.range(2) != 0) road.tracker.detector = makeUld();
  size_t followed = 0;
  for (auto _ : bench) {
    const auto states = road.tracker.process(road.next());
    followed = std::count_if(states.begin(), states.end(), [&](const auto& s) {
      return s.frame_id == road.frame_id - 1 && !s.tracker_fail;
    });
  }
  bench.counters["faces"] = static_cast<double>(followed);
  if (followed < road.grid.centres.size()) bench.SkipWithError("a face was lost");
  bench.SetLabel(gridLabel(bench, size, bench.range(2) != 0 ? "worker uld" : "no worker"));
}

void trackAlonePerFrame(benchmark::State& bench) {
  const cv::Size size = kSizes[bench.range(1)];
  GridRoad road(static_cast<int>(bench.range(0)), size);
  std::vector<FDATracker::FaceState> states = road.states;
  int32_t t = 0;
  for (auto _ : bench) {
    const FDATracker::Frame previous{road.images[t % 2], 0, t};
    const FDATracker::Frame current{road.images[(t + 1) % 2], 0, t + 1};
    for (auto& s : states) s = road.raw.track(road.raw_params, previous, current, s);
    ++t;
  }
  const auto lost =
      std::count_if(states.begin(), states.end(), [](const auto& s) { return s.tracker_fail; });
  if (lost != 0) bench.SkipWithError("a face was lost");
  bench.SetLabel(gridLabel(bench, size, "track alone"));
}

void gridArguments(benchmark::internal::Benchmark* b, bool worker_column) {
  for (int faces : {1, 4, 16})
    for (int size : {0, 1}) {
      if (worker_column)
        for (int worker : {0, 1}) b->Args({faces, size, worker});
      else
        b->Args({faces, size});
    }
}

BENCHMARK(processPerFrame)
    ->Apply([](auto* b) { gridArguments(b, true); }) -> Unit(benchmark::kMillisecond);
BENCHMARK(trackAlonePerFrame)
    ->Apply([](auto* b) { gridArguments(b, false); }) -> Unit(benchmark::kMillisecond);

// A detector that answers one box after a fixed time, as a slow detector
// would; it sleeps, which is what the latency bench is about.
class SlowDetector : public vud::detector::FaceDetector {
 public:
  SlowDetector(std::chrono::milliseconds takes, cv::Rect box) : takes_(takes), box_(box) {}
  std::vector<Object> detect(const imaget::ImageT::Ptr& /*image*/, DetectParams /*params*/,
                             const cv::Mat_<unsigned char>& /*mask*/) override {
    std::this_thread::sleep_for(takes_);
    return {Object(box_)};
  }

 private:
  std::chrono::milliseconds takes_;
  cv::Rect box_;
};

// range(0): 0 the ULD detector, 1 the 150 ms stub. One face at 640 × 480.
void firstStateLatency(benchmark::State& bench) {
  GridRoad road(1, kSizes[0]);
  if (bench.range(0) == 0)
    road.tracker.detector = makeUld();
  else
    road.tracker.detector = cv::makePtr<SlowDetector>(
        std::chrono::milliseconds(150), faceBox(road.grid.centres[0], road.grid.scale));
  const auto frame_time = std::chrono::milliseconds(40);
  double frames_sum = 0;
  for (auto _ : bench) {
    road.tracker.reset();
    const auto start = std::chrono::steady_clock::now();
    int frames = 0;
    for (;; ++frames) {
      if (frames == 250) return bench.SkipWithError("no face in 10 s");
      std::this_thread::sleep_until(start + frames * frame_time);
      if (!road.tracker.process(road.next()).empty()) break;
    }
    bench.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    frames_sum += frames;
  }
  bench.counters["frames"] = benchmark::Counter(frames_sum, benchmark::Counter::kAvgIterations);
  bench.SetLabel(bench.range(0) == 0 ? "uld" : "150 ms stub");
}

BENCHMARK(firstStateLatency)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// Bytes of the heap in use. The program's allocator may be jemalloc (a
// library pulls it in), which glibc's counters do not see.
double heapInUse() {
  using Mallctl = int (*)(const char*, void*, size_t*, void*, size_t);
  static const auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl) {
    uint64_t epoch = 1;
    size_t length = sizeof(epoch);
    mallctl("epoch", &epoch, &length, &epoch, length);
    size_t allocated = 0;
    length = sizeof(allocated);
    if (mallctl("stats.allocated", &allocated, &length, nullptr, 0) == 0)
      return static_cast<double>(allocated);
  }
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

// A detector whose detections wait until it is opened, so that the
// tracker's frame history fills meanwhile.
class HeldDetector : public vud::detector::FaceDetector {
 public:
  std::vector<Object> detect(const imaget::ImageT::Ptr& /*image*/, DetectParams /*params*/,
                             const cv::Mat_<unsigned char>& /*mask*/) override {
    std::unique_lock<std::mutex> lock(mutex_);
    opened_.wait(lock, [&] { return open_; });
    return {};
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// Each frame is a new image, as a camera hands them in; the tracker holds
// on to those it keeps.
void historyMemory(benchmark::State& bench) {
  const cv::Size size = kSizes[1];
  GridRoad road(1, size);
  const cv::Mat pixels = road.images[0]->getBGRorGray();
  const auto fresh = [&] {
    FDATracker::Frame frame = road.next();
    frame.image = imaget::ImageT::makeFromMat(pixels.clone(), false, true);
    return frame;
  };
  double peak = 0;
  for (auto _ : bench) {
    auto held = cv::makePtr<HeldDetector>();
    road.tracker.reset();
    road.tracker.detector = held;
    road.tracker.detection_params.max_history_frames = 10;
    const double before = heapInUse();
    for (int t = 0; t < 30; ++t) {
      road.tracker.process(fresh());
      peak = std::max(peak, heapInUse() - before);
    }
    held->open();
    road.tracker.reset();
  }
  bench.counters["peak_MB"] = peak / 1e6;
  bench.SetLabel("history of 10 + 2 frames, 1280x720");
}

void bareMatCopies(benchmark::State& bench) {
  const cv::Mat frame = gridFrame(astronaut(), Grid(1, kSizes[1]), kSizes[1], 0);
  double peak = 0;
  for (auto _ : bench) {
    const double before = heapInUse();
    std::vector<cv::Mat> copies;
    for (int k = 0; k < 12; ++k) {
      copies.push_back(frame.clone());
      peak = std::max(peak, heapInUse() - before);
    }
  }
  bench.counters["peak_MB"] = peak / 1e6;
  bench.SetLabel("12 copies, 1280x720");
}

BENCHMARK(historyMemory)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(bareMatCopies)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace engine_fdatracker_bench

int main(int argc, char** argv) {
  // The links folder is where the runtime may be loaded from; read once, at
  // the adapter's first use.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  // The detector's key table replaces the table: the fitters' blocks after.
  vud::modules::model_keys::loadFile(std::string(VUD_BENCH_DETECTOR_MODELS) + "/keys.json");
  fitter_models::prepare();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
