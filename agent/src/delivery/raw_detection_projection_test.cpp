// The raw detection projection on a real queue, with a recorder of the
// POST_MQTT_JSON_EVENT tasks it publishes.
#include "delivery/raw_detection_projection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "node_test_workers.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/context_text.h"
#include "vud/testing/temp_dir.h"

namespace raw_detection_projection_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using node_testing::compiledSettings;
namespace types = QueueBaseTypes::SystemTypes;

// Builds the node's pipeline entry around the given settings. The three fixed members are written
// last and so win over members of the same name in the settings; the id "raw" has to equal the
// node name the Rig constructs, since the slicer looks settings up by that name.
Context entryWith(Context settings) {
  Context entry = settings.empty() ? Context() : std::move(settings);
  entry["id"] = "raw";
  entry["internal_name"] = "RawDetectionDataProjectionHandler";
  entry["gates"] = arrayOf(
      {Context{{"kind", "in"}, {"id", "raw.post_json"}, {"internal_link", "post_json"}}});
  return entry;
}

Context parse(const char* json) { return vud::testing::tree(json); }

// Holds one node that is never added to the queue as a worker, so settings and documents are
// handled on the thread that calls apply or post. The recorder is a worker of the queue and
// collects what the node publishes.
class Rig {
 public:
  explicit Rig(const std::string& defaultsFolder = "")
      : rig(compiledSettings({entryWith(Context())})) {
    // Has to come before the node is constructed, because its constructor asks the registry for
    // the default settings of its kind.
    ModuleRegistry::getInstance().registerClassicModule<RawDetectionDataProjectionHandler>(
        defaultsFolder);
    recorder = node_testing::addRecorder(rig.queue, {types::POST_MQTT_JSON_EVENT});
    node = std::make_shared<RawDetectionDataProjectionHandler>(rig.queue, rig.logger, rig.paths,
                                                                "raw");
  }
  RawDetectionDataProjectionHandlerImpl& impl() { return node->implementation(); }

  void apply(Context settings) {
    // The settings are compiled into a whole pipeline, so the node slices its own entry out as it
    // would in a running one. Members left out here are absent from the new slice, not carried
    // over from the last call.
    auto global = std::make_shared<const Context>(compiledSettings({entryWith(std::move(settings))}));
    Queue::Task task(
        node_testing::settingsFetchPayload(global, clock += std::chrono::seconds(1), global));
    task.type = types::SETTINGS_FETCH_EVENT;
    std::shared_ptr<Queue> queue = rig.queue;
    // Goes through the handler table, so the registration made in the node's constructor is
    // exercised too.
    impl().taskHandlers.at(types::SETTINGS_FETCH_EVENT)(queue, task);
  }
  Queue::Task post(Queue::Task task) {
    std::shared_ptr<Queue> queue = rig.queue;
    // Counting before and after shows that exactly one message came out, and makes back() below
    // the message of this very call. It relies on the message being recorded by the time
    // postMqttJsonEvent returns.
    const std::size_t before = recorder->receivedCount();
    impl().postMqttJsonEvent(task, queue);
    EXPECT_EQ(recorder->receivedCount(), before + 1) << "one task in, one task out";
    return recorder->received().back();
  }

  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  node_testing::PipelineRig rig;
  std::shared_ptr<queue_testing::RecordingWorker> recorder;
  // Declared last and so destroyed first, while the queue, logger and paths in the rig still
  // exist.
  std::shared_ptr<RawDetectionDataProjectionHandler> node;
};

TEST(RawDetectionProjection, StripsTrackerMembersFromACopy) {
  struct Case {
    const char* in;
    const char* out;
    const char* why;
  };
  // The second row puts a different tracker member in each of two elements and none in the third,
  // so removal must go through the whole array and cope with elements that lack a member. The last
  // row has no "objects" at all and must not gain one.
  const Case kCases[] = {
      {R"({"frame_index": 7, "objects": [{"id": 1, "score": 0.9, "bbox": [1, 2, 3, 4],
           "is_about_to_end": false}]})",
       R"({"objects": [{"id": 1, "bbox": [1, 2, 3, 4]}]})", "a tracker's document"},
      {R"({"objects": [{"id": 1, "score": 0.5, "__unconstrained_bbox": [0, 0, 9, 9]},
                       {"id": 2, "label": "car", "is_about_to_end": true},
                       {"id": 3}]})",
       R"({"objects": [{"id": 1}, {"id": 2, "label": "car"}, {"id": 3}]})",
       "every element loses its own, other members stay"},
      {R"({"frame_index": 3, "objects": []})", R"({"objects": []})", "an empty array stays"},
      {R"({"camera": "c1"})", R"({"camera": "c1"})", "nothing to remove, nothing created"},
  };
  Rig r;
  r.apply(parse(R"({"topic": "detections", "enable": true})"));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Queue::Task in(parse(c.in));
    // The type is set apart from the tree, so the comparison of "data" below would show it if it
    // leaked into the copy.
    in.type = "TRACKS";
    const Context before = in;
    const Queue::Task out = r.post(in);
    EXPECT_EQ(out.type, types::POST_MQTT_JSON_EVENT);
    EXPECT_EQ(out.size(), 2u) << "\"mqtt_topic\" and \"data\", no \"type\"";
    EXPECT_EQ(out.at("mqtt_topic").get<std::string>(), "/detections");
    EXPECT_EQ(vud::data::JSONSerializer::serialize(out.at("data"), -1),
              vud::data::JSONSerializer::serialize(parse(c.out), -1));
    EXPECT_EQ(in, before) << "the incoming task is not changed";
  }
}

TEST(RawDetectionProjection, TopicFollowsTheSettings) {
  Rig r;
  const Queue::Task task(parse(R"({"objects": []})"));
  EXPECT_EQ(r.post(task).at("mqtt_topic").get<std::string>(), "/") << "before any settings";
  r.apply(parse(R"({"topic": "a/b", "enable": false})"));
  EXPECT_EQ(r.post(task).at("mqtt_topic").get<std::string>(), "/a/b")
      << "\"enable\" false publishes all the same";
  // The slice has no "topic", so the handler falls back to the empty string and "a/b" is replaced,
  // not kept.
  r.apply(parse(R"({"enable": true})"));
  EXPECT_EQ(r.post(task).at("mqtt_topic").get<std::string>(), "/") << "no topic";
}

TEST(RawDetectionProjection, TopicReadBesideASettingsChange) {
  // An internally linked producer posts on its own thread while the worker
  // applies new topics; every message carries one of them whole.
  Rig r;
  // Applied before the producer starts; otherwise an early message could carry the bare "/" and
  // fail the check at the end.
  r.apply(parse(R"({"topic": "first"})"));
  std::thread producer([&r] {
    std::shared_ptr<Queue> queue = r.rig.queue;
    for (int i = 0; i < 200; ++i) {
      Queue::Task task(parse(R"({"objects": []})"));
      r.impl().postMqttJsonEvent(task, queue);
    }
  });
  for (int i = 0; i < 50; ++i) {
    // Even rounds set the long topic and odd rounds the short one, so i = 0 changes "first" at
    // once. The differing lengths would make a half-written topic stand out.
    r.apply(parse(i % 2 ? R"({"topic": "first"})" : R"({"topic": "a-much-longer-second-topic"})"));
  }
  // The recorder is read after the join, when no more messages can be added; destroying a thread
  // that is still joinable would also end the program.
  producer.join();
  // All 200 documents come out as messages, whatever settings changes fall between them.
  ASSERT_EQ(r.recorder->receivedCount(), 200u);
  for (const Queue::Task& t : r.recorder->received()) {
    const std::string topic = t.at("mqtt_topic").get<std::string>();
    EXPECT_TRUE(topic == "/first" || topic == "/a-much-longer-second-topic") << topic;
  }
}

TEST(RawDetectionProjection, DefaultsComeFromTheModulesSettingsFolder) {
  vud::testing::TempDir folder;
  {
    // The inner scope closes the stream, so the text is on disk before the Rig registers the
    // folder. The file is named after the node's kind.
    std::ofstream out(folder.path() + "/RawDetectionDataProjectionHandler.json");
    out << R"({"topic": "from-defaults", "enable": true})";
  }
  Rig r(folder.path());
  // The entry then holds just its id, internal name and gates, which leaves the defaults as the
  // source of the topic.
  r.apply(Context());
  const Queue::Task task(parse(R"({"objects": []})"));
  EXPECT_EQ(r.post(task).at("mqtt_topic").get<std::string>(), "/from-defaults");
}

}  // namespace raw_detection_projection_test
