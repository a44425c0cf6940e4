// Process documents as delivery takes them, and the memory a body record
// holds over an hour.
//
// Documents: one body tree (2 skeletons, 10 stays, 4 crossings, 3 actions,
// 1,000 frames of box history, a picture) documented with `contextualize`
// and written as compact JSON, under the record's lock as delivery does,
// against writing the finished documents alone, the part no record can
// save.
//
// Memory: a body updated by 90,000 frames (an hour at 25 fps); the heap it
// holds afterwards (glibc's count of bytes in use), most of it the box
// history, reported with the history's own share.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "processes/activity_processes.h"
#include "processes/tracked_processes.h"
#include "vud/data/json_serializer.h"

namespace process_bench {

using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::data::processes::__ActionRecognitionProcess;
using vud::data::processes::BodyProcess;
using vud::data::processes::DataAdapter;
using vud::data::processes::JointProcess;
using vud::data::processes::Settings;

constexpr uint64_t kT0 = 1700000000000ULL;
constexpr uint64_t kFrameMs = 40;  // 25 fps

Context presence(const std::string& uuid, bool finalised, const std::string& direction) {
  Context p;
  p["process_uuid"] = uuid;
  p["begin"] = kT0;
  p["end"] = kT0 + 1000;
  p["frame_interval"] = Context{uint64_t{1}, uint64_t{25}};
  p["finalised"] = finalised;
  if (!direction.empty()) p["direction"] = direction;
  p["object"]["id"] = "region-" + uuid;
  p["object"]["name"] = "Region " + uuid;
  p["object"]["polygon"] = std::vector<cv::Point_<float>>{{0.1f, 0.1f}, {0.9f, 0.1f}, {0.5f, 0.9f}};
  return p;
}

// A tracking frame of one body object; "timestamp_millisec" and the frame
// index are set per update.
Context bodyFrame(const cv::Mat& area) {
  Context o;
  o["confidence"] = 0.8;
  o["id"] = 17L;
  o["__cv_bbox"] = cv::Rect(400, 200, 180, 420);
  o["__cropped_area"] = area;
  o["class"] = "body";
  o["bbox"] = Context{0.2, 0.18, 0.3, 0.57};
  Context frame;
  frame["camera_frame_data"]["crop_rect"] = cv::Rect(0, 0, 1920, 1080);
  frame["objects"].push_back(o);
  return frame;
}

void advance(Context& frame, uint64_t i) {
  frame["timestamp_millisec"] = kT0 + i * kFrameMs;
  frame["camera_frame_data"]["frame_index"] = i;
}

struct BodyTree {
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<BodyProcess> body = std::make_shared<BodyProcess>(counter, kT0);
  cv::Mat area = cv::Mat(420, 180, CV_8UC3, cv::Scalar(10, 20, 30));

  BodyTree() {
    settings->anonymous_mode = false;
    settings->extra_verbose_processes_output = true;
    body->contextualizeSettings = settings;
    Context frame = bodyFrame(area);
    Context& records = frame["objects"][0]["presence"];
    for (int i = 0; i < 10; ++i) records.push_back(presence("stay-" + std::to_string(i), i < 5, ""));
    for (int i = 0; i < 4; ++i) records.push_back(presence("cross-" + std::to_string(i), true, "in"));
    advance(frame, 0);
    body->update(frame, DataAdapter());
    frame["objects"][0].erase("presence");
    for (uint64_t i = 1; i < 1000; ++i) {
      advance(frame, i);
      body->update(frame, DataAdapter());
    }
    for (int i = 0; i < 3; ++i) {
      auto action = std::make_shared<__ActionRecognitionProcess>(body, "action-" + std::to_string(i),
                                                                 "wave", kT0);
      Context record;
      record["time_interval"] = Context{kT0, kT0 + 2000};
      record["frame_time_interval"] = Context{uint64_t{1}, uint64_t{50}};
      record["finalized"] = i == 0;
      action->update(record, DataAdapter());
      body->actions[action->process_uuid] = action;
    }
    for (const char* type : {"skeleton17", "hands21"}) {
      auto joint = std::make_shared<JointProcess>(counter, kT0, type);
      joint->parent = body;
      joint->contextualizeSettings = settings;
      joint->rectHistory[kT0] = cv::Rect(400, 200, 180, 420);
      joint->bbox = Context{0.2, 0.18, 0.3, 0.57};
      joint->crop = area;
      body->joints[type] = joint;
    }
  }
};

void BM_ContextualizeAndWriteJson(benchmark::State& state) {
  BodyTree tree;
  size_t bytes = 0;
  size_t documents = 0;
  for (auto _ : state) {
    Context all;
    {
      const auto lock = tree.body->getLocker();
      all = tree.body->contextualize();
    }
    documents = all.size();
    const std::string text = JSONSerializer::serialize(all);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  if (documents != 20 || bytes == 0) state.SkipWithError("wrong document count");
  state.counters["documents"] = static_cast<double>(documents);
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ContextualizeAndWriteJson);

void BM_WriteFinishedDocumentsOnly(benchmark::State& state) {
  BodyTree tree;
  const Context all = tree.body->contextualize();
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = JSONSerializer::serialize(all);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  if (all.size() != 20 || bytes == 0) state.SkipWithError("wrong document count");
  state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WriteFinishedDocumentsOnly);

void BM_BodyHeldAfterAnHour(benchmark::State& state) {
  constexpr uint64_t kUpdates = 3600 * 25;
  const cv::Mat area(420, 180, CV_8UC3, cv::Scalar(10, 20, 30));
  Context frame = bodyFrame(area);
  double held = 0;
  double history = 0;
  size_t entries = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto body = std::make_shared<BodyProcess>(std::weak_ptr<unsigned int>(), kT0);
    for (uint64_t i = 0; i < kUpdates; ++i) {
      advance(frame, i);
      body->update(frame, DataAdapter());
    }
    held = static_cast<double>(mallinfo2().uordblks - before);
    entries = body->rectHistory.size();
    history = static_cast<double>(body->rectHistory.capacity() *
                                  sizeof(decltype(body->rectHistory)::value_type));
  }
  if (entries != kUpdates) state.SkipWithError("box history lost frames");
  state.counters["held_bytes"] = held;
  state.counters["history_bytes"] = history;
  state.counters["bytes_per_frame"] = held / static_cast<double>(kUpdates);
  state.counters["updates_per_s"] =
      benchmark::Counter(static_cast<double>(kUpdates), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BodyHeldAfterAnHour)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace process_bench

BENCHMARK_MAIN();
