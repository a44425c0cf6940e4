// The skeleton-joints node's cost per task (its joints functor with the
// copy its output makes) for 10 and 50 skeletons of 17 key points, beside a
// deep copy of the same task; and the pose estimator's preprocessing of 10
// boxes of a 1080p frame (warp, colour order, scaling, normalised planes)
// beside the same affine warps done with cv::warpAffine alone.
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "nodes/keypoint_nodes.h"
#include "vud/data/context_utils.h"
#include "vud/data/json_serializer.h"
#include "vud/modules/pose/hpe_resnet_v1d_module.h"

namespace keypoint_nodes_bench {

using vud::data::context::v2::Context;

const char* const kNames[17] = {
    "nose",           "left_eye",   "right_eye",   "left_ear",   "right_ear",   "left_shoulder",
    "right_shoulder", "left_elbow", "right_elbow", "left_wrist", "right_wrist", "left_hip",
    "right_hip",      "left_knee",  "right_knee",  "left_ankle", "right_ankle"};

// A tracking task of `bodies` skeletons with 17 confident key points each.
Context skeletonsTask(int bodies) {
  std::mt19937 random(56);
  std::uniform_real_distribution<double> at(0.1, 0.8);
  Context objects({});
  for (int b = 0; b < bodies; ++b) {
    const double x = at(random);
    const double y = at(random);
    Context body{{"id", static_cast<int64_t>(b + 1)}, {"class", "body"}};
    body["bbox"] = Context{x, y, x + 0.1, y + 0.2};
    Context& keypoints = body["keypoints"];
    for (int k = 0; k < 17; ++k) {
      Context point;
      point["proj"] = Context{x + 0.005 * k, y + 0.01 * k};
      point["confidence"] = 0.9;
      keypoints[kNames[k]] = std::move(point);
    }
    objects.push_back(std::move(body));
  }
  Context task;
  task["stream_uuid"] = "cam1";
  task["camera_frame_data"]["frame_index"] = uint64_t{1};
  task["objects"] = std::move(objects);
  return task;
}

void BM_JointsNodeTask(benchmark::State& state) {
  const int bodies = static_cast<int>(state.range(0));
  GenericHandlerConstructor description = getSkeletonJointsTrackerConstructor();
  Context& node = description.nodeDescription;
  Context nodeData;
  GenericHandlerConstructor::AccessHelper helper;
  helper.getNodeContext = [&]() -> Context& { return nodeData; };
  std::size_t sent = 0;
  const auto& output =
      node.at("output_handlers")[0L].at("functor").as<GenericHandlerConstructor::OutputFunctor>();
  helper.callOutputFunctor = [&](std::string, Context& payload) {
    Queue::Task task = output(payload, helper);
    sent += task.at("objects").size();
  };
  std::shared_ptr<Queue> noQueue;
  GenericHandlerConstructor::ProcessingBlockConstructor noBlock;
  node.at("settings_fetch_functor")
      .as<GenericHandlerConstructor::SettingsFetchFunctor>()(Context(), noQueue, helper, noBlock);
  const auto& joints = node.at("input_output_handlers")[0L]
                           .at("functor")
                           .as<GenericHandlerConstructor::InputFunctor>();
  Queue::Task task(skeletonsTask(bodies));
  for (auto _ : state) {
    joints(task, helper);
    // Drop the joints so that the next round sees the same task.
    Context& objects = task.at("objects");
    objects.erase(objects.begin() + bodies, objects.end());
  }
  const double perTask = static_cast<double>(sent) / static_cast<double>(state.iterations());
  if (perTask != bodies * 18.0) state.SkipWithError("not every joint was reported");
  state.counters["objects_sent"] = perTask;
}
BENCHMARK(BM_JointsNodeTask)->Arg(10)->Arg(50);

void BM_DeepCopyOfTheTask(benchmark::State& state) {
  const Context task = skeletonsTask(static_cast<int>(state.range(0)));
  std::size_t objects = 0;
  for (auto _ : state) {
    Context copy(task);
    objects += copy.at("objects").size();
    benchmark::DoNotOptimize(copy);
  }
  if (objects != static_cast<std::size_t>(state.range(0)) * state.iterations())
    state.SkipWithError("copy lost objects");
}
BENCHMARK(BM_DeepCopyOfTheTask)->Arg(10)->Arg(50);

// A 1080p frame with noise, and 10 boxes over it.
struct Frame {
  Frame() : picture(1080, 1920, CV_8UC3) {
    cv::randu(picture, cv::Scalar::all(0), cv::Scalar::all(255));
    for (int i = 0; i < 10; ++i) {
      const double x = 0.05 + 0.09 * i;
      boxes.push_back({x, 0.1 + 0.05 * (i % 3), x + 0.06, 0.5 + 0.05 * (i % 4)});
    }
  }
  cv::Mat picture;
  std::vector<std::vector<double>> boxes;
};

void BM_PosePreprocessTenBoxes(benchmark::State& state) {
  const std::string heavy = std::string(VUD_BENCH_MODELS) + "/pose_zoo/human_pose_estimator/heavy/";
  Context settings;
  settings["model_path"] = heavy + "topdown_hpe.enc";
  settings["label_map"] = heavy + "label_map_keypoints.txt";
  settings["ONNXRuntime"]["library_path"] = std::string(VUD_BENCH_ORT_LINKS);
  vud::modules::HpeResnetV1DModule module(settings);
  const Frame frame;
  Context work;
  vud::data::cvMatToBsm(work["image"], frame.picture, false);
  Context& objects = work["objects"];
  objects = Context({});
  for (const auto& box : frame.boxes)
    objects.push_back(
        Context{{"id", int64_t{1}}, {"bbox", Context{box[0], box[1], box[2], box[3]}}});
  for (auto _ : state) {
    module.preprocess(work);
    benchmark::DoNotOptimize(work);
  }
  if (work.at("objects@input")[0L].at("batch_size").get<uint64_t>() != 10)
    state.SkipWithError("not every box was prepared");
}
BENCHMARK(BM_PosePreprocessTenBoxes)->Unit(benchmark::kMicrosecond);

void BM_WarpAffineTenBoxes(benchmark::State& state) {
  const Frame frame;
  // The estimator's transforms of the same boxes.
  std::vector<cv::Mat> transforms;
  for (const auto& box : frame.boxes) {
    const double x1 = box[0] * 1920, y1 = box[1] * 1080;
    double w = box[2] * 1920 + 1 - x1, h = box[3] * 1080 + 1 - y1;
    const auto cx = static_cast<float>(x1 + 0.5 * w), cy = static_cast<float>(y1 + 0.5 * h);
    if (w <= 0.75 * h) w = 0.75 * h;
    const auto reach = static_cast<float>(100 * w * 0.00625);
    const cv::Point2f from[3] = {{cx, cy}, {cx, cy - reach}, {cx - reach, cy - reach}};
    const cv::Point2f to[3] = {{96, 128}, {96, 32}, {0, 32}};
    transforms.push_back(cv::getAffineTransform(from, to));
  }
  std::vector<cv::Mat> warped(transforms.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < transforms.size(); ++i)
      cv::warpAffine(frame.picture, warped[i], transforms[i], cv::Size(192, 256), cv::INTER_LINEAR,
                     cv::BORDER_CONSTANT, cv::Scalar::all(0));
    benchmark::DoNotOptimize(warped.data());
  }
  if (warped[9].size() != cv::Size(192, 256)) state.SkipWithError("no warp");
}
BENCHMARK(BM_WarpAffineTenBoxes)->Unit(benchmark::kMicrosecond);

}  // namespace keypoint_nodes_bench

int main(int argc, char** argv) {
  // The estimator loads its runtime from the links folder.
  ::setenv("VUD_ONNXRUNTIME_DIRS", VUD_BENCH_ORT_LINKS, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
