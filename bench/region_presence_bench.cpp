// The region presence node's cost per tracking task (its tracking functor:
// every detector judges every object and writes its records) for 1, 10 and
// 50 regions of 4 or 20 corners and 10 or 100 objects; beside it the point
// tests alone (two per object and region, as the detectors make them) with
// the detector's region test and with cv::pointPolygonTest. The two region
// tests must give the same answers (points exactly on an edge aside).
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "nodes/region_presence_detector.h"
#include "nodes/region_presence_node.h"

namespace region_presence_bench {

using vud::data::context::v2::Context;
using Points = std::vector<cv::Point_<float>>;

constexpr int kFrames = 16;

// Star-shaped polygons of `corners` corners spread over the frame.
std::vector<Points> makePolygons(int count, int corners, std::mt19937& random) {
  std::uniform_real_distribution<float> radius(0.05f, 0.3f);
  std::uniform_real_distribution<float> centre(0.2f, 0.8f);
  std::uniform_real_distribution<float> jitter(0.0f, 1.0f);
  std::vector<Points> out;
  for (int r = 0; r < count; ++r) {
    const cv::Point_<float> c(centre(random), centre(random));
    Points polygon;
    for (int k = 0; k < corners; ++k) {
      const float a = 6.2831853f * (static_cast<float>(k) + 0.8f * jitter(random)) /
                      static_cast<float>(corners);
      const float d = radius(random);
      polygon.emplace_back(c.x + d * std::cos(a), c.y + d * std::sin(a));
    }
    out.push_back(std::move(polygon));
  }
  return out;
}

Context settingsOf(const std::vector<Points>& polygons) {
  Context regions({});
  int n = 0;
  for (const Points& polygon : polygons) {
    Context points({});
    for (const auto& p : polygon) points.push_back(Context{{"x", double(p.x)}, {"y", double(p.y)}});
    const std::string id = "r" + std::to_string(n++);
    Context classes({});
    classes.push_back(Context{{"class", "body"}, {"reduction_kind", "BBOX_CENTER"}});
    regions.push_back(Context{
        {"id", id}, {"name", id}, {"points", std::move(points)}, {"classes", std::move(classes)}});
  }
  Context settings;
  settings["regions"] = std::move(regions);
  return settings;
}

// kFrames tracking tasks of `objects` objects walking across the frame.
std::vector<Context> makeTasks(int objects, std::mt19937& random) {
  std::uniform_real_distribution<float> start(0.0f, 1.0f);
  std::uniform_real_distribution<float> step(-0.03f, 0.03f);
  std::vector<cv::Point_<float>> at(static_cast<size_t>(objects)), speed(at.size());
  for (size_t i = 0; i < at.size(); ++i) {
    at[i] = {start(random), start(random)};
    speed[i] = {step(random), step(random)};
  }
  std::vector<Context> tasks;
  for (int f = 0; f < kFrames; ++f) {
    Context task;
    task["timestamp_millisec"] = static_cast<unsigned long>(1000 + 40 * f);
    task["camera_frame_data"]["frame_index"] = static_cast<unsigned long>(f);
    task["camera_frame_data"]["crop_rect"] = cv::Rect_<int>(0, 0, 1920, 1080);
    task["stream_uuid"] = "stream-1";
    Context list({});
    for (size_t i = 0; i < at.size(); ++i) {
      const cv::Point_<float> p = at[i] + speed[i] * static_cast<float>(f);
      Context box({});
      for (double v : {p.x - 0.02, p.y - 0.05, p.x + 0.02, p.y + 0.05}) box.push_back(v);
      list.push_back(
          Context{{"id", static_cast<int64_t>(i)}, {"class", "body"}, {"bbox", std::move(box)}});
    }
    task["objects"] = std::move(list);
    tasks.push_back(std::move(task));
  }
  return tasks;
}

struct Setup {
  Setup(benchmark::State& state) : random(1213) {
    polygons =
        makePolygons(static_cast<int>(state.range(0)), static_cast<int>(state.range(2)), random);
    tasks = makeTasks(static_cast<int>(state.range(1)), random);
  }
  std::mt19937 random;
  std::vector<Points> polygons;
  std::vector<Context> tasks;
};

void BM_RegionNodeTrackingTask(benchmark::State& state) {
  Setup setup(state);
  GenericHandlerConstructor description = getUniversalRoiHandlerNodeConstructor();
  Context nodeData;
  GenericHandlerConstructor::AccessHelper helper;
  helper.getNodeContext = [&]() -> Context& { return nodeData; };
  helper.log = [](const std::string&, boost::log::trivial::severity_level) {};
  helper.resendTask = [](Queue::Task&&) { std::abort(); };
  std::shared_ptr<Queue> noQueue;
  GenericHandlerConstructor::ProcessingBlockConstructor noBlock;
  description.nodeDescription.at("settings_fetch_functor")
      .as<GenericHandlerConstructor::SettingsFetchFunctor>()(settingsOf(setup.polygons), noQueue,
                                                             helper, noBlock);
  auto& tracking = description.nodeDescription.at("input_output_handlers")[0]
                       .at("functor")
                       .as<GenericHandlerConstructor::InputFunctor>();
  std::vector<Queue::Task> tasks;
  for (Context& t : setup.tasks) tasks.emplace_back(std::move(t));
  size_t frame = 0, records = 0;
  for (auto _ : state) {
    Queue::Task& task = tasks[frame++ % tasks.size()];
    tracking(task, helper);
    // Clear what was written so the next round sees the same task.
    for (Context& object : task.at("objects")) {
      if (Context* presence = object.findMember("presence")) {
        records += presence->size();
        object.erase("presence");
      }
    }
  }
  state.counters["records_per_task"] =
      benchmark::Counter(static_cast<double>(records) / static_cast<double>(state.iterations()));
}

// The points the detectors test for each task: the current and the last
// point of every object, per region.
std::vector<std::vector<cv::Point_<float>>> pointsOf(const std::vector<Context>& tasks) {
  std::vector<std::vector<cv::Point_<float>>> out;
  std::vector<cv::Point_<float>> last;
  for (const Context& task : tasks) {
    std::vector<cv::Point_<float>> now;
    for (const Context& o : task.at("objects")) {
      const Context& b = o.at("bbox");
      now.emplace_back(static_cast<float>((b[0].get<double>() + b[2].get<double>()) / 2),
                       static_cast<float>((b[1].get<double>() + b[3].get<double>()) / 2));
    }
    std::vector<cv::Point_<float>> both = now;
    both.insert(both.end(), last.empty() ? now.begin() : last.begin(),
                last.empty() ? now.end() : last.end());
    out.push_back(std::move(both));
    last = std::move(now);
  }
  return out;
}

void BM_PointTestsDetector(benchmark::State& state) {
  Setup setup(state);
  std::vector<ObjectRoiPresenceDetector> detectors;
  for (const Points& polygon : setup.polygons) {
    Context region{{"id", "r"}, {"name", "r"}};
    for (const auto& p : polygon)
      region["points"].push_back(Context{{"x", double(p.x)}, {"y", double(p.y)}});
    detectors.emplace_back(region);
  }
  const auto points = pointsOf(setup.tasks);
  size_t frame = 0, inside = 0;
  for (auto _ : state) {
    for (const auto& detector : detectors)
      for (const auto& p : points[frame % points.size()])
        inside += detector.pointInConcavePolygon(p);
    ++frame;
  }
  benchmark::DoNotOptimize(inside);

  // The answers agree with OpenCV's, points exactly on an edge aside.
  size_t disagree = 0;
  for (size_t r = 0; r < detectors.size(); ++r)
    for (const auto& frameOfPoints : points)
      for (const auto& p : frameOfPoints) {
        const double reference = cv::pointPolygonTest(setup.polygons[r], p, false);
        if (reference != 0 && detectors[r].pointInConcavePolygon(p) != (reference > 0)) ++disagree;
      }
  if (disagree != 0) state.SkipWithError("the region tests disagree with cv::pointPolygonTest");
}

void BM_PointTestsOpenCv(benchmark::State& state) {
  Setup setup(state);
  const auto points = pointsOf(setup.tasks);
  size_t frame = 0, inside = 0;
  for (auto _ : state) {
    for (const Points& polygon : setup.polygons)
      for (const auto& p : points[frame % points.size()])
        inside += cv::pointPolygonTest(polygon, p, false) > 0;
    ++frame;
  }
  benchmark::DoNotOptimize(inside);
}

void Shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"regions", "objects", "corners"});
  for (int64_t regions : {1, 10, 50})
    for (int64_t objects : {10, 100})
      for (int64_t corners : {4, 20}) b->Args({regions, objects, corners});
}

BENCHMARK(BM_RegionNodeTrackingTask)->Apply(Shapes);
BENCHMARK(BM_PointTestsDetector)->Apply(Shapes);
BENCHMARK(BM_PointTestsOpenCv)->Apply(Shapes);

}  // namespace region_presence_bench

BENCHMARK_MAIN();
