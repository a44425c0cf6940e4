// The multi-object tracker on moving scenes of 10, 50 and 200 objects per
// frame (constant-velocity boxes that bounce off the frame's edges; each
// object lives 40 to 300 frames and is then replaced by a new one; one in
// eight detections is low-score).
//
//   BM_TrackerUpdate/N        BYTETracker::update per frame
//   BM_LinearAssignmentOnly/N linear_assignment alone on the same frames'
//                             track-to-detection cost matrices: the solver
//                             part of an update, the baseline
//   BM_Prediction/N/boxes     the prediction step of one update over N
//                             tracks: the Kalman prediction alone (0), and
//                             multi_predict, which also sets each track's
//                             boxes from the predicted state for the
//                             association (1)
//   BM_ModuleResidentMemory   ObjectTrackingModule with key-point smoothing
//                             over 100,000 frames of 50 objects: resident
//                             memory after 1,000 and after 100,000 frames,
//                             with the track lists and histories held
//   BM_Hungarian/R/C          HungarianAlgorithm::Solve on random R x C
//                             matrices of integers 0..1000
//   BM_LapjvAssignment/R/C    linear_assignment (lapjv) on the same
//                             matrices, every pair allowed: the baseline;
//                             both report the total cost over the eight
//                             matrices, which must be equal
//   BM_ViewTransform/0        ObjectViewTransform on a frame of 100 objects
//                             (two points each, the "bottom" recipe)
//   BM_ViewTransform/1        cv::perspectiveTransform of the same 200
//                             points: the baseline
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include "vud/modules/tracking/byte_tracker.h"
#include "vud/modules/tracking/hungarian_algorithm.h"
#include "vud/modules/tracking/object_view_transform.h"
#include "vud/modules/tracking/object_tracking_module.h"

namespace tracking_bench {

using vud::data::context::v2::Context;
using vud::modules::BYTETracker;

class Scene {
 public:
  Scene(int objects, unsigned seed) : rng(seed), slots(static_cast<std::size_t>(objects)) {
    w = 0.5 / std::sqrt(static_cast<double>(objects));
    h = 2 * w;
    for (Slot& s : slots) spawn(s);
  }

  // The detections of the next frame, as a tracker input.
  Context next(long frameIndex, bool keypoints) {
    Context input;
    input["frame_id"] = frameIndex;
    Context& objects = input["objects"];
    objects.reserve(slots.size());
    long id = 0;
    for (Slot& s : slots) {
      if (--s.life <= 0) spawn(s);
      s.x += s.vx;
      s.y += s.vy;
      if (s.x < 0 || s.x > 1 - w) s.vx = -s.vx;
      if (s.y < 0 || s.y > 1 - h) s.vy = -s.vy;
      Context o{{"id", id++},
                {"class", "object"},
                {"score", unit(rng) < 0.125 ? 0.5 : 0.95},
                {"bbox", Context{s.x, s.y, s.x + w, s.y + h}}};
      if (keypoints) {
        o["keypoints"]["left_hand"] =
            Context{{"proj", Context{s.x, s.y + h / 2}}, {"confidence", unit(rng)}};
        o["keypoints"]["right_hand"] =
            Context{{"proj", Context{s.x + w, s.y + h / 2}}, {"confidence", unit(rng)}};
      }
      objects.push_back(std::move(o));
    }
    return input;
  }

 private:
  struct Slot {
    double x, y, vx, vy;
    int life;
  };

  void spawn(Slot& s) {
    s.x = unit(rng) * (1 - w);
    s.y = unit(rng) * (1 - h);
    s.vx = (unit(rng) - 0.5) * 0.01;
    s.vy = (unit(rng) - 0.5) * 0.01;
    s.life = 40 + static_cast<int>(unit(rng) * 260);
  }

  std::mt19937 rng;
  std::uniform_real_distribution<double> unit{0, 1};
  std::vector<Slot> slots;
  double w;
  double h;
};

constexpr int kFrames = 600;

std::vector<Context> sceneFrames(int objects) {
  Scene scene(objects, 7);
  std::vector<Context> frames;
  for (int f = 1; f <= kFrames; ++f) frames.push_back(scene.next(f, false));
  return frames;
}

void BM_TrackerUpdate(benchmark::State& state) {
  std::vector<Context> frames = sceneFrames(static_cast<int>(state.range(0)));
  BYTETracker tracker{Context{}};
  std::size_t f = 0;
  std::size_t live = 0;
  for (auto _ : state) {
    if (f == frames.size()) {
      state.PauseTiming();
      tracker.stop();
      f = 0;
      state.ResumeTiming();
    }
    live += tracker.update(frames[f++]).first.size();
  }
  if (live == 0) state.SkipWithError("no track was ever live");
  state.counters["live_tracks"] =
      benchmark::Counter(static_cast<double>(live) / static_cast<double>(state.iterations()));
}

void BM_LinearAssignmentOnly(benchmark::State& state) {
  // The cost matrix of each frame: 1 - IoU between the tracks live after
  // the previous frame and this frame's detections.
  std::vector<Context> frames = sceneFrames(static_cast<int>(state.range(0)));
  BYTETracker tracker{Context{}};
  std::vector<BYTETracker::CostMatrix> costs;
  std::vector<std::pair<int, int>> sizes;
  std::vector<vud::modules::STrack> previous;
  for (Context& frame : frames) {
    std::vector<vud::modules::STrack> detections;
    for (const Context& o : frame.at("objects")) detections.push_back(vud::modules::contextToSTrack(o, true));
    costs.push_back(BYTETracker::iou_distance(previous, detections));
    sizes.emplace_back(static_cast<int>(previous.size()), static_cast<int>(detections.size()));
    previous = tracker.update(frame).first;
  }
  // Frame 1 has no tracks yet.
  std::size_t f = 1;
  std::size_t matched = 0;
  for (auto _ : state) {
    if (f == costs.size()) f = 1;
    std::vector<std::vector<int>> matches;
    std::vector<int> rows;
    std::vector<int> cols;
    BYTETracker::linear_assignment(costs[f], sizes[f].first, sizes[f].second, 0.8F, matches, rows,
                                   cols);
    matched += matches.size();
    ++f;
  }
  if (matched == 0) state.SkipWithError("nothing matched");
  state.counters["matched"] =
      benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()));
}

void BM_Prediction(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool boxes = state.range(1) != 0;
  vud::modules::byte_kalman::KalmanFilter filter;
  std::vector<vud::modules::STrack> tracks;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<float>(i % 20) * 500;
    const auto y = static_cast<float>(i / 20) * 500;
    tracks.emplace_back(std::vector<float>{x, y, 300, 600}, 0.9F, static_cast<long>(i), true);
    tracks.back().activate(filter, 1);
    tracks.back().mean.at<float>(0, 4) = 3;  // moving right
  }
  std::vector<vud::modules::STrack*> pool;
  std::vector<cv::Mat> means;
  std::vector<cv::Mat> covariances;
  for (auto& t : tracks) {
    pool.push_back(&t);
    means.push_back(t.mean.clone());
    covariances.push_back(t.covariance.clone());
  }
  std::size_t step = 0;
  for (auto _ : state) {
    // Back to the start now and then, so the state stays in range; both
    // variants pay the same.
    if (++step % 1024 == 0) {
      for (std::size_t i = 0; i < n; ++i) {
        means[i].copyTo(tracks[i].mean);
        covariances[i].copyTo(tracks[i].covariance);
      }
    }
    if (boxes) {
      vud::modules::STrack::multi_predict(pool, filter);
    } else {
      for (vud::modules::STrack* t : pool) filter.predict(t->mean, t->covariance);
    }
    benchmark::DoNotOptimize(tracks.front().mean.data);
  }
  // The first track started at x 0 and moves right: its box follows the
  // state only when multi_predict set it.
  if (boxes && !(tracks.front().tlwh[0] > 0)) state.SkipWithError("the boxes did not move");
  state.counters["per_track"] = benchmark::Counter(
      static_cast<double>(state.iterations() * n),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Resident set size of this process, in KiB.
double residentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
  }
  return -1;
}

void BM_ModuleResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    vud::modules::ObjectTrackingModule block(
        Context{{"track_keypoints", Context{"left_hand", "right_hand"}}});
    Scene scene(50, 11);
    double rss1k = 0;
    std::size_t histories1k = 0;
    std::size_t observations1k = 0;
    std::size_t maxTracks = 0;
    for (long f = 1; f <= 100000; ++f) {
      Context data = scene.next(f, true);
      data["frame_index"] = f;
      data.erase("frame_id");
      block(data);
      maxTracks = std::max(maxTracks, data.at("output_tracks").size());
      if (f == 1000) {
        rss1k = residentKiB();
        histories1k = block.historyTrackCount();
        observations1k = block.historyObservationCount();
      }
    }
    state.counters["rss_kib_1k"] = rss1k;
    state.counters["rss_kib_100k"] = residentKiB();
    state.counters["histories_1k"] = static_cast<double>(histories1k);
    state.counters["histories_100k"] = static_cast<double>(block.historyTrackCount());
    state.counters["observations_1k"] = static_cast<double>(observations1k);
    state.counters["observations_100k"] = static_cast<double>(block.historyObservationCount());
    state.counters["max_live_tracks"] = static_cast<double>(maxTracks);
  }
}

// Random matrices of one size, the same for both solvers.
std::vector<std::vector<std::vector<double>>> randomMatrices(int rows, int columns) {
  std::mt19937 rng(static_cast<unsigned>(rows * 1000 + columns));
  std::uniform_int_distribution<int> value(0, 1000);
  std::vector<std::vector<std::vector<double>>> out(8);
  for (auto& m : out) {
    m.assign(static_cast<std::size_t>(rows), std::vector<double>(static_cast<std::size_t>(columns)));
    for (auto& row : m)
      for (double& v : row) v = value(rng);
  }
  return out;
}

void BM_Hungarian(benchmark::State& state) {
  const auto matrices = randomMatrices(static_cast<int>(state.range(0)),
                                       static_cast<int>(state.range(1)));
  const HungarianAlgorithm solver;
  std::vector<int> assignment;
  std::size_t k = 0;
  for (auto _ : state) {
    solver.Solve(matrices[k++ % matrices.size()], assignment);
    benchmark::DoNotOptimize(assignment.data());
  }
  double total = 0;
  for (const auto& m : matrices) total += solver.Solve(m, assignment);
  state.counters["total_of_8"] = total;
}

void BM_LapjvAssignment(benchmark::State& state) {
  const auto matrices = randomMatrices(static_cast<int>(state.range(0)),
                                       static_cast<int>(state.range(1)));
  std::vector<BYTETracker::CostMatrix> costs;
  for (const auto& m : matrices) {
    BYTETracker::CostMatrix c;
    for (const auto& row : m) c.emplace_back(row.begin(), row.end());
    costs.push_back(std::move(c));
  }
  const int rows = static_cast<int>(state.range(0));
  const int columns = static_cast<int>(state.range(1));
  // Far above every cost: each possible pair is made.
  constexpr float kAllowAll = 1e5F;
  const auto solve = [&](BYTETracker::CostMatrix& c) {
    std::vector<std::vector<int>> matches;
    std::vector<int> unmatchedRows;
    std::vector<int> unmatchedColumns;
    BYTETracker::linear_assignment(c, rows, columns, kAllowAll, matches, unmatchedRows,
                                   unmatchedColumns);
    double total = 0;
    for (const auto& m : matches)
      total += c[static_cast<std::size_t>(m[0])][static_cast<std::size_t>(m[1])];
    return total;
  };
  std::size_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(solve(costs[k++ % costs.size()]));
  double total = 0;
  for (auto& c : costs) total += solve(c);
  state.counters["total_of_8"] = total;
}

void BM_ViewTransform(benchmark::State& state) {
  const bool baseline = state.range(0) != 0;
  // A perspective of the unit square; the block fits it back from the
  // corners' images.
  const cv::Mat homography = (cv::Mat_<double>(3, 3) << 80, 10, 10, -5, 90, 5, 0.1, 0.2, 1);
  const std::vector<cv::Point2d> corners{{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::vector<cv::Point2d> images;
  cv::perspectiveTransform(corners, images, homography);
  Context cameraPoints({});
  Context viewPoints({});
  for (std::size_t i = 0; i < corners.size(); ++i) {
    cameraPoints.push_back(Context{corners[i].x, corners[i].y});
    viewPoints.push_back(Context{images[i].x, images[i].y});
  }
  Context settings{{"bbox_recalc_method", "bottom"}};
  settings["calibration"]["camera_points"] = std::move(cameraPoints);
  settings["calibration"]["view_points"] = std::move(viewPoints);
  vud::modules::ObjectViewTransform block(settings);
  Scene scene(100, 3);
  Context frame = scene.next(1, false);
  const Context& objects = frame.at("objects");
  std::vector<cv::Point2d> points;
  for (const Context& o : objects) {
    const Context& b = o.at("bbox");
    points.emplace_back(b[0L].get<double>(), b[3L].get<double>());
    points.emplace_back(b[2L].get<double>(), b[3L].get<double>());
  }
  std::vector<cv::Point2d> mapped;
  for (auto _ : state) {
    if (baseline) {
      cv::perspectiveTransform(points, mapped, homography);
      benchmark::DoNotOptimize(mapped.data());
    } else {
      block(frame);
    }
  }
  // Both ways give the same first point.
  const double x = baseline ? mapped.front().x
                            : frame.at("objects")[0L].at("views").at("top")[0L].get<double>();
  cv::perspectiveTransform(std::vector<cv::Point2d>{points.front()}, mapped, homography);
  if (std::abs(x - mapped.front().x) > 1e-6) state.SkipWithError("the mapped points differ");
  state.counters["per_object"] = benchmark::Counter(
      static_cast<double>(state.iterations() * objects.size()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_TrackerUpdate)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LinearAssignmentOnly)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Prediction)->ArgsProduct({{10, 50, 200}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModuleResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Hungarian)
    ->Args({10, 10})->Args({50, 50})->Args({200, 200})->Args({50, 200})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LapjvAssignment)
    ->Args({10, 10})->Args({50, 50})->Args({200, 200})->Args({50, 200})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViewTransform)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace tracking_bench

BENCHMARK_MAIN();
