// The human process handler node on the running agent: QLantrix::run()
// starts in-process on a workspace that holds the sample's defaults for the
// node kind and a camera reading an ffmpeg clip; the node comes and goes
// with the declaration posted to /config, and the local HTTP API shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_road_rig.h"
#include "http_test_client.h"
#include "in_process_road_agent.h"
#include "pipeline/module_registry.h"
#include "queue/queue_base_types.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace agent_human_handler_test {

using vud::data::JSONSerializer;
using Context = vud::data::context::v2::Context;

constexpr const char* kUpdates = "human.update";
const std::string kWorker = "HumanProcessHandler@human";

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Polls an HTTP answer until `done` holds; the server comes up, and nodes
// come and go, on the agent's own threads.
template <typename F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The declaration: camera "cam1" reading `clip`, and, with `withHuman`, the
// node "human", whose body input the camera's frames reach (which gives it
// the stream "cam1") and whose update is published as kUpdates.
std::string declaration(const std::string& clip, bool withHuman) {
  std::string pipelines = R"({"id": "cam1", "internal_name": "CameraHandler",
      "color_camera": {"provider": "native", "stream": ")" +
                          clip + R"(", "id": "cam1",
                       "is_nonlocking_camera": true},
      "gates": [{"kind": "out", "id": "frames", "internal_link": "frame_update"}]})";
  std::string relations;
  if (withHuman) {
    pipelines += R"(, {"id": "human", "internal_name": "HumanProcessHandler",
      "stream_uuid": "cam1",
      "gates": [{"kind": "in", "id": "human.bodies", "internal_link": "body_tracking"},
                {"kind": "out", "id": "human.update", "internal_link": "process_update"}]})";
    relations = R"("human.bodies": ["frames"])";
  }
  return R"({"pipelines": [)" + pipelines + R"(], "relations": {)" + relations + "}}";
}

// The names in "modules_state" of /ongoing_status that belong to the node
// and are alive (the monitor lists an ended instance as "dead" until its
// next registration clears it).
std::set<std::string> nodeRecords(uint16_t port) {
  std::set<std::string> names;
  const auto answer = agent::testing::curlRequest(port, "GET", "/ongoing_status");
  if (answer.status != 200) return names;
  const Context document = JSONSerializer::deserialize(answer.body);
  for (const Context& item : document.at("modules_state")) {
    const std::string name = item.at("name").get<std::string>();
    if (name.rfind(kWorker, 0) == 0 && item.at("state").get<std::string>() != "dead")
      names.insert(name);
  }
  return names;
}

TEST(AgentHumanHandlerTest, NodeComesAndGoesOnTheRunningAgent) {
  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  agent_road_rig::makeClip(clip);
  vud::testing::TempDir workspace;
  agent_road_rig::writeWorkspace(workspace.path(),
                                 JSONSerializer::deserialize(declaration(clip, false)));
  const char* source = std::getenv("VUD_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const std::filesystem::path defaults = std::filesystem::path(source) /
                                         "scripts/sample_workspace/modules_settings" /
                                         "HumanProcessHandler.json";
  std::filesystem::create_directories(workspace.file("modules_settings"));
  std::filesystem::copy_file(defaults, workspace.file("modules_settings/HumanProcessHandler.json"));
  const auto port = static_cast<uint16_t>(
      JSONSerializer::deserialize(readFile(workspace.file("config/static_configuration.json")))
          .at("frontend")
          .at("http_server_port")
          .get_as<int>());

  // An agent started earlier in this process left its kinds registered with
  // its own (empty) defaults: the kind must come from this agent's start.
  ModuleRegistry::getInstance().clear();
  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);
  auto recorder = std::make_shared<queue_testing::RecordingWorker>(
      queue, "HumanRecorder", std::vector<std::string>{kUpdates});
  queue->addWorker(recorder);
  queue.reset();

  // The kind, its links and the sample's defaults.
  agent::testing::CurlAnswer info;
  // The server answers on its port before the settings store has loaded the
  // kinds: wait for them.
  ASSERT_TRUE(eventually([&] {
    info = agent::testing::curlRequest(port, "GET", "/modules_info");
    if (info.status != 200) return false;
    const Context body = JSONSerializer::deserialize(info.body);
    const Context* files = body.isObject() ? body.findMember("ConfigFiles") : nullptr;
    return files != nullptr && files->isObject() &&
           files->findMember("HumanProcessHandler") != nullptr;
  })) << info.error;
  const Context kind =
      JSONSerializer::deserialize(info.body).at("ConfigFiles").at("HumanProcessHandler");
  std::set<std::string> inputs, outputs;
  for (const Context& link : kind.at("input_handlers"))
    inputs.insert(link.at("link").get<std::string>());
  for (const Context& link : kind.at("output_handlers"))
    outputs.insert(link.at("link").get<std::string>());
  EXPECT_EQ(inputs,
            (std::set<std::string>{"body_tracking", "body_lost", "har_processes", "face_tracking",
                                   "face_lost", "match_in", "non_match_in", "template_in"}));
  EXPECT_EQ(outputs, (std::set<std::string>{"event_post", "process_update", "process_lost"}));
  EXPECT_EQ(kind.at("default_settings"), JSONSerializer::deserialize(readFile(defaults)));

  // The node joins with the posted declaration; its first update comes from
  // its first settings, with nobody in it yet (the frames that follow reach
  // a gate whose person work is not built: more empty updates).
  const auto post = [&](bool withHuman) {
    return agent::testing::curlRequest(
        port, "POST", "/config",
        R"({"ConfigFiles": {"zazad_system": )" + declaration(clip, withHuman) + "}}");
  };
  const auto added = post(true);
  ASSERT_EQ(added.status, 200) << added.body;
  ASSERT_TRUE(recorder->waitForCount(1));
  const Queue::Task first = recorder->received()[0];
  EXPECT_EQ(first.at("triggered_by").get<std::string>(),
            QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT);
  EXPECT_EQ(first.at("stream_uuid").get<std::string>(), "cam1");
  EXPECT_TRUE(first.at("processes").isArray());
  EXPECT_EQ(first.at("processes").size(), 0u);

  // The worker and its eight gates in the instance monitor.
  std::set<std::string> records;
  ASSERT_TRUE(eventually([&] { return (records = nodeRecords(port)).size() == 9; }))
      << records.size() << " records";
  EXPECT_EQ(records.count(kWorker), 1u);
  for (const char* gate : {"body_tracking", "body_lost", "har_processes", "face_tracking",
                           "face_lost", "match_in", "non_match_in", "template_in"})
    EXPECT_EQ(records.count(kWorker + "::" + gate), 1u) << gate;

  // Without the node in the declaration it ends, and so do its records.
  const auto removed = post(false);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(eventually([&] { return nodeRecords(port).empty(); }));
  EXPECT_EQ(agent.stop(), 0);
}

}  // namespace agent_human_handler_test
