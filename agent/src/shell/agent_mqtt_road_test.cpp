// The raw detection road to a real broker on the agent itself: the region
// road's declaration with a "RawDetectionDataProjectionHandler" on the
// tracker's output, a workspace whose "mqtt_settings" name a mosquitto of
// the test's with a user and password, and mosquitto_sub following it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent_road_rig.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/mqtt_test_broker.h"
#include "vud/testing/temp_dir.h"

namespace agent_mqtt_road_test {

using vud::data::JSONSerializer;
using vud::data::context::v2::Context;
using vud::testing::MqttTestBroker;
using vud::testing::MqttTestSubscriber;

// The least number of messages to wait for before the agent is stopped; the checks then run over
// every line the subscriber holds, which may be more.
constexpr std::size_t kFramesWanted = 5;

// Reads the file whole; one that cannot be opened gives an empty string, not an error.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(AgentMqttRoadTest, TrackedFramesReachTheBrokerStripped) {
  if (MqttTestBroker::program().empty() || MqttTestBroker::subscriberProgram().empty()) {
    GTEST_SKIP() << "mosquitto or mosquitto-clients is not installed";
  }
  const std::string password = "road-Secret-81";
  vud::testing::TempDir brokerDir;
  MqttTestBroker::Options options;
  // Separate accounts for publishing and watching, so the password searched for in the logs at the
  // end is the agent's alone.
  options.users = {{"agent", password}, {"watcher", "watcher-pass"}};
  MqttTestBroker broker(brokerDir.path(), options);
  // Created before the agent starts, since a broker does not pass earlier unretained messages on
  // to a later subscriber.
  MqttTestSubscriber subscriber(brokerDir.path(), broker.port(), "watcher", "watcher-pass");

  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  agent_road_rig::makeClip(clip);
  Context declaration = agent_road_rig::roadDeclaration(clip);
  Context raw{{"id", "raw"}, {"internal_name", "RawDetectionDataProjectionHandler"}};
  raw["gates"] = node_testing::arrayOf({agent_road_rig::gate("in", "raw_in", "post_json")});
  declaration["pipelines"].push_back(raw);
  declaration["relations"]["raw_in"] = node_testing::arrayOf({Context("tracks")});

  vud::testing::TempDir workspace;
  // Has to come before the edits below, which read the static configuration back from this
  // workspace and extend it.
  agent_road_rig::writeWorkspace(workspace.path(), declaration);
  const std::filesystem::path modules =
      std::filesystem::path(workspace.path()) / "modules_settings";
  std::filesystem::create_directories(modules);
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before the agent starts.
  std::ofstream(modules / "RawDetectionDataProjectionHandler.json")
      << R"({"topic": "detections", "enable": true})";
  const std::filesystem::path staticFile =
      std::filesystem::path(workspace.path()) / "config" / "static_configuration.json";
  // Read, extended and written back, so the settings already in the file stay beside the new
  // "mqtt_settings".
  Context settings = JSONSerializer::deserialize(readFile(staticFile));
  settings["mqtt_settings"] = JSONSerializer::deserialize(
      R"({"brocker_address": "127.0.0.1", "default_mqtt_topic": "lantrix", "qos": 1,
          "client_identifier": "road-agent", "username": "agent"})");
  settings["mqtt_settings"]["mqtt_port"] = static_cast<int64_t>(broker.port());
  settings["mqtt_settings"]["password"] = password;
  std::ofstream(staticFile, std::ios::trunc) << JSONSerializer::serialize(settings, 2);

  agent_road_rig::InProcessAgent agent(workspace.path());
  ASSERT_TRUE(agent.queue());
  // Kept in a variable and asserted only after the stop, so a timeout still goes through the
  // agent's shutdown.
  const bool arrived = subscriber.waitForLines(kFramesWanted);
  EXPECT_EQ(agent.stop(), 0);
  ASSERT_TRUE(arrived) << broker.log();

  std::size_t objects = 0;
  for (const std::string& line : subscriber.lines()) {
    SCOPED_TRACE(line);
    // The default topic, a slash and the module's own topic: "lantrix" and "detections" give
    // "lantrix/detections". The space parts the topic from the JSON payload, which substr() then
    // cuts out.
    const std::string topic = "lantrix/detections ";
    ASSERT_EQ(line.rfind(topic, 0), 0u);
    const Context document = JSONSerializer::deserialize(line.substr(topic.size()));
    EXPECT_FALSE(document.contains("frame_index"));
    ASSERT_TRUE(document.contains("objects"));
    for (const Context& object : document.at("objects")) {
      ++objects;
      for (const char* key : {"score", "__unconstrained_bbox", "is_about_to_end"}) {
        EXPECT_FALSE(object.contains(key)) << key;
      }
    }
  }
  // Without this, documents whose "objects" are all empty would pass the key checks above without
  // one object being looked at.
  EXPECT_GT(objects, 0u) << "the rectangle is tracked on some frame";

  // The password reached the broker and nothing else.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           std::filesystem::path(workspace.path()) / "log")) {
    // The walk also yields subdirectories, which have no text to search.
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(readFile(entry.path()).find(password), std::string::npos) << entry.path();
  }
}

}  // namespace agent_mqtt_road_test
