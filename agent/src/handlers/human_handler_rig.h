// Test helpers shared by the human process handler's tests: a handler node
// on a real queue with a recorder of its outputs, and readers of what it
// published.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "handlers/human_process_handler.h"
#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "process_frames.h"
#include "processes/events.h"
#include "processes/human_process.h"
#include "queue_test_workers.h"

namespace human_handler_testing {

using Context = vud::data::context::v2::Context;

inline constexpr const char* kUpdates = "human.update";
inline constexpr const char* kLost = "human.lost";
inline constexpr const char* kEvents = "human.event";

inline Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

inline const cv::Mat& picture() {
  static const cv::Mat kPicture = process_testing::positionPicture(64, 48);
  return kPicture;
}

// A task of `type` framing `objects` as a tracker hands them over on "cam1".
inline Queue::Task framed(const char* type, uint64_t time, std::vector<Context> objects) {
  Queue::Task task(process_testing::processFrame(time, time / 40, picture(),
                                                 node_testing::arrayOf(std::move(objects))));
  task["stream_uuid"] = "cam1";
  task["stream_name"] = "Cam 1";
  task.type = type;
  return task;
}

inline std::vector<Queue::Task> ofType(const queue_testing::RecordingWorker& recorder,
                                       const std::string& type) {
  std::vector<Queue::Task> out;
  for (Queue::Task& task : recorder.received())
    if (task.type == type) out.push_back(std::move(task));
  return out;
}

inline std::shared_ptr<vud::data::processes::HumanProcess> asPerson(const Context& leaf) {
  return std::dynamic_pointer_cast<vud::data::processes::HumanProcess>(
      leaf.as<std::shared_ptr<vud::data::processes::ProcessBase>>());
}

inline std::shared_ptr<vud::data::events::BaseEvent> eventOf(const Queue::Task& posted) {
  return posted.at("event").as<std::shared_ptr<vud::data::events::BaseEvent>>();
}

// The node "human" of `pipeline` on a real queue with a recorder of its
// outputs. Until start() its worker does not run and the test drives the
// implementation.
class HumanHandlerRig {
 public:
  explicit HumanHandlerRig(Context pipeline) : rig(std::move(pipeline)) {
    ModuleRegistry::getInstance().registerClassicModule<HumanProcessHandler>("");
    recorder = node_testing::addRecorder(rig.queue, {kUpdates, kLost, kEvents});
    handler = std::make_shared<HumanProcessHandler>(rig.queue, rig.logger, rig.paths, "human");
  }

  // Starts the worker and waits for the update of its start-up settings.
  void start() {
    rig.queue->addWorker(handler);
    ASSERT_TRUE(recorder->waitForCount(1));
  }
  // Hands the worker `tasks`, then a mark, and returns once the mark's
  // update came: everything the tasks made has reached the recorder.
  void run(std::vector<Queue::Task> tasks) {
    for (Queue::Task& task : tasks) handler->pushTask(std::move(task));
    Queue::Task mark;
    mark.type = "x.mark";
    handler->pushTask(std::move(mark));
    ++marks;
    while (true) {
      const std::size_t count = recorder->receivedCount();
      std::size_t seen = 0;
      for (const Queue::Task& update : ofType(*recorder, kUpdates))
        if (update.at("triggered_by").get<std::string>() == "x.mark") ++seen;
      if (seen >= marks) return;
      ASSERT_TRUE(recorder->waitForCount(count + 1));
    }
  }
  Queue::Task lastUpdate() const { return ofType(*recorder, kUpdates).back(); }

  // `pipeline` applied as settings on the test's thread, before start().
  void applyPipeline(Context pipeline) {
    auto global = std::make_shared<const Context>(std::move(pipeline));
    Queue::Task task(
        node_testing::settingsFetchPayload(global, clock += std::chrono::seconds(1), global));
    task.type = QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT;
    std::shared_ptr<Queue> queue = rig.queue;
    impl().handleSettingsFetchEvent(queue, task);
  }
  HumanProcessHandlerImpl& impl() { return handler->implementation(); }

  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  std::size_t marks = 0;
  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  std::shared_ptr<HumanProcessHandler> handler;
};

}  // namespace human_handler_testing
