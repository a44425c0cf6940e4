// The face records road on real raw tasks: the video-worker node over the
// scripted stand-in worker sends its raw tracking and lost tasks, which go
// through the sample conversion node and then the attention node (both run
// directly on the test's thread).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "direct_node.h"
#include "face/attentions_handler.h"
#include "face/videoworker_samplify_handler.h"
#include "standins/standins.h"
#include "videoworker_node_rig.h"
#include "vud/data/blob_data.h"

namespace face_records_road_test {

using node_testing::Context;
using Face = deze::facerec::standins::VideoWorkerScript::Face;

using videoworker_node_rig::kLost;

class FaceRecordsRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    samplify.settle(R"({"with_landmarks": 0})");
    attention.settle("{}");
  }

  // Frame `index` of stream "cam1" at 1000 + 40 index ms.
  void feed(int64_t index) { source.feed(index, static_cast<uint64_t>(1000 + 40 * index)); }

  // The raw tasks so far, in order, through both nodes; what the attention
  // node forwards.
  std::vector<Queue::Task> throughTheRoad(std::size_t count) {
    for (Queue::Task& raw : source.take(count)) {
      const bool lost = raw.type == kLost;
      samplify.push(lost ? "lost_event_inout" : "tracking_event_inout", std::move(raw));
      attention.push(lost ? "lost_inout" : "tracking_inout", std::move(samplify.sent.back()));
    }
    return attention.sent;
  }

  videoworker_node_rig::ScriptedRawTasks source{cv::Mat(48, 64, CV_8UC3, cv::Scalar(10, 20, 30))};
  std::shared_ptr<deze::facerec::standins::VideoWorkerScript> script = source.script;
  node_testing::DirectNode samplify{getVideoworkerSamplifyHandlerConstructor()};
  node_testing::DirectNode attention{getAttentionsHandlerConstructor()};
};

TEST_F(FaceRecordsRoad, RecordsAndAttentionOnTheScriptedWorker) {
  for (int64_t i = 0; i < 3; ++i) feed(i);
  ASSERT_TRUE(script->track(0, 0, {}));
  ASSERT_TRUE(script->track(0, 1, {Face{4, 0.9f}, Face{6, 0.8f}}));
  ASSERT_TRUE(script->track(0, 2, {Face{6, 0.7f}}));
  ASSERT_TRUE(script->lose(0, 2, 6, 0.8f));
  const std::vector<Queue::Task> out = throughTheRoad(4);
  ASSERT_EQ(out.size(), 4u);

  // No faces: an empty record list and an empty image.
  EXPECT_EQ(out[0].at("objects").size(), 0u);
  EXPECT_TRUE(cv::Mat(out[0].at("image").as<vud::data::ImageBlobData>()).empty());
  for (const Queue::Task& task : out) {
    EXPECT_FALSE(task.contains("tracking_sender_data"));
    EXPECT_FALSE(task.contains("lost_sender_data"));
    EXPECT_EQ(task.at("stream_uuid").get<std::string>(), "cam1");
  }

  // Two faces in callback order, each with the id the node gave its track.
  const Context& two = out[1].at("objects");
  ASSERT_EQ(two.size(), 2u);
  const int64_t six = two[1].at("id").get<int64_t>();
  for (long i = 0; i < 2; ++i) {
    EXPECT_EQ(two[i].at("__index").get<uint64_t>(), static_cast<uint64_t>(i));
    EXPECT_EQ(two[i].at("class").get<std::string>(), "face");
    EXPECT_FALSE(two[i].at("has_attention").get<bool>()) << "a first observation";
    EXPECT_EQ(two[i].at("bbox").size(), 4u);
  }
  EXPECT_EQ(two[0].at("quality").get<float>(), 0.9f);
  EXPECT_EQ(two[0].at("sdk_sample").get<deze::light_shared_ptr<deze::RawSample>>()->getID(), 4);
  EXPECT_EQ(out[2].at("objects")[0].at("id").get<int64_t>(), six);

  // The lost record of track 6 ends its attention timeline.
  const Context& lost = out[3].at("objects");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].at("id").get<int64_t>(), six);
  EXPECT_TRUE(lost[0].at("is_about_to_end").get<bool>());
  EXPECT_EQ(lost[0].at("quality").get<double>(), 0.8f);
  EXPECT_FALSE(lost[0].at("has_attention").get<bool>());
  const Context& spans = lost[0].at("attention_processes");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].at("begin").get<uint64_t>(), 1040u) << "the track's first frame";
  EXPECT_EQ(spans[0].at("end").get<uint64_t>(), 1080u) << "the frame of the loss";
}

}  // namespace face_records_road_test
