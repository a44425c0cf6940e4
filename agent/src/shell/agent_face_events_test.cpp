// Faces into persons on the running agent: QLantrix::run() starts
// in-process on a workspace whose declaration holds the node "human" with
// its face gates linked to task types the test publishes on the agent's
// queue, as the face nodes will. The face's engine sample is a handle over
// the fake engine table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "agent_road_rig.h"
#include "deze/raw_sample.h"
#include "fake_engine.h"
#include "in_process_road_agent.h"
#include "process_frames.h"
#include "processes/events.h"
#include "processes/human_process.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace agent_face_events_test {

using vud::data::JSONSerializer;
using Context = vud::data::context::v2::Context;
using process_testing::arrayOf;
using SampleHandle = deze::light_shared_ptr<deze::RawSample>;

constexpr const char* kFaces = "test.faces";
constexpr const char* kFaceLost = "test.face_lost";
constexpr const char* kMatch = "test.match";
constexpr const char* kUpdates = "human.update";
constexpr const char* kLost = "human.lost";
constexpr const char* kEvents = "human.event";

constexpr const char* kDeclaration = R"({
  "pipelines": [{"id": "human", "internal_name": "HumanProcessHandler", "stream_uuid": "cam1",
    "gates": [{"kind": "in", "id": "human.faces", "internal_link": "face_tracking"},
              {"kind": "in", "id": "human.face_lost", "internal_link": "face_lost"},
              {"kind": "in", "id": "human.match", "internal_link": "match_in"},
              {"kind": "out", "id": "human.update", "internal_link": "process_update"},
              {"kind": "out", "id": "human.lost", "internal_link": "process_lost"},
              {"kind": "out", "id": "human.event", "internal_link": "event_post"}]}],
  "relations": {"human.faces": ["test.faces"], "human.face_lost": ["test.face_lost"],
                "human.match": ["test.match"]}})";

std::vector<Queue::Task> ofType(const queue_testing::RecordingWorker& recorder,
                                const std::string& type) {
  std::vector<Queue::Task> out;
  for (Queue::Task& task : recorder.received())
    if (task.type == type) out.push_back(std::move(task));
  return out;
}

std::size_t updatesAfter(const queue_testing::RecordingWorker& recorder, const char* trigger) {
  std::size_t count = 0;
  for (const Queue::Task& update : ofType(recorder, kUpdates))
    if (update.at("triggered_by").get<std::string>() == trigger) ++count;
  return count;
}

// Polls until `done` holds; the agent hands tasks on on its own threads.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Queue::Task framed(const char* type, uint64_t time, const cv::Mat& picture,
                   std::vector<Context> objects) {
  Queue::Task task(
      process_testing::processFrame(time, time / 40, picture, arrayOf(std::move(objects))));
  task["stream_uuid"] = "cam1";
  task["stream_name"] = "Cam 1";
  task.type = type;
  return task;
}

TEST(AgentFaceEventsTest, AFaceTrackItsMatchAndItsLossOnTheRunningAgent) {
  // Outlives every handle the agent and the recorder keep.
  deze_testing::Destructions destructions;
  const auto table = deze_testing::fakeEngineTable();
  auto* fake = new deze_testing::FakeSample(&destructions);
  fake->width = 6;
  fake->height = 5;
  const SampleHandle sample = SampleHandle::make(table, fake);
  const cv::Mat picture = process_testing::positionPicture(64, 48);

  vud::testing::TempDir workspace;
  agent_road_rig::writeWorkspace(workspace.path(), JSONSerializer::deserialize(kDeclaration));
  const char* source = std::getenv("VUD_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  std::filesystem::create_directories(workspace.file("modules_settings"));
  std::filesystem::copy_file(
      std::filesystem::path(source) /
          "scripts/sample_workspace/modules_settings/HumanProcessHandler.json",
      workspace.file("modules_settings/HumanProcessHandler.json"));

  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  auto recorder = std::make_shared<queue_testing::RecordingWorker>(
      queue, "FaceRecorder", std::vector<std::string>{kUpdates, kLost, kEvents});
  queue->addWorker(recorder);

  // The node subscribes its links once it has its settings: a loss of a
  // face nobody saw changes nothing and is answered by an update once the
  // links are in place.
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (updatesAfter(*recorder, kFaceLost) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the face links never came";
    Queue::Task probe = framed(kFaceLost, 900, picture, {});
    probe["hashed_face_id"] = int64_t{-1};
    queue->addTask(std::move(probe), Queue::DispatchModes::SYNCHRONOUS);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // A face track, then its match.
  Context face = process_testing::faceObject(Context(sample), 0.5f, false, "base-7", "base", false);
  face["id"] = int64_t{7};
  queue->addTask(framed(kFaces, 1000, picture, {face}), Queue::DispatchModes::SYNCHRONOUS);
  Queue::Task match = framed(kMatch, 1040, picture, {});
  match["object"]["id"] = int64_t{7};
  match["object"]["__full_frame_bbox"] = Context{0.0625, 0.0833, 0.1875, 0.25};
  match["object"]["sdk_sample"] = sample;
  match["face_uuid"] = "person-1";
  match["face_uuid_type"] = "match";
  match["db_other_match_results"] =
      JSONSerializer::deserialize(R"([{"profile_id": "prof-1", "group_ids": ["g1"]}])");
  queue->addTask(std::move(match), Queue::DispatchModes::SYNCHRONOUS);
  ASSERT_TRUE(eventually([&] { return updatesAfter(*recorder, kMatch) == 1; }));

  const auto posted = ofType(*recorder, kEvents);
  ASSERT_EQ(posted.size(), 1u);
  const auto event = std::dynamic_pointer_cast<vud::data::events::IdentificationEvent>(
      posted[0].at("event").as<std::shared_ptr<vud::data::events::BaseEvent>>());
  ASSERT_TRUE(event);
  {
    auto lock = event->getLocker();
    EXPECT_EQ(event->object.at("id").get<std::string>(), "person-1");
    ASSERT_EQ(event->image.rows, 5);
    ASSERT_EQ(event->image.cols, 6);
    EXPECT_EQ(cv::norm(event->image, process_testing::positionPicture(6, 5), cv::NORM_INF), 0.0)
        << "the engine's cut";
  }

  // The loss of the face ends the person.
  Queue::Task loss = framed(kFaceLost, 1100, picture, {});
  loss["hashed_face_id"] = int64_t{7};
  queue->addTask(std::move(loss), Queue::DispatchModes::SYNCHRONOUS);
  ASSERT_TRUE(eventually([&] { return !ofType(*recorder, kLost).empty(); }));
  const auto lost = ofType(*recorder, kLost);
  ASSERT_EQ(lost.size(), 1u);
  ASSERT_EQ(lost[0].at("processes").size(), 1u);
  const auto person = std::dynamic_pointer_cast<vud::data::processes::HumanProcess>(
      lost[0].at("processes")[0L].as<std::shared_ptr<vud::data::processes::ProcessBase>>());
  ASSERT_TRUE(person);
  {
    auto lock = person->getLocker();
    EXPECT_EQ(person->id, "person-1");
    EXPECT_EQ(person->identificationEvent, event);
  }

  queue.reset();
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(ofType(*recorder, kLost).size(), 1u) << "nobody else was there to end";
}

}  // namespace agent_face_events_test
