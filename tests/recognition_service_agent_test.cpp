// The recognition service of the agent started in-process as the program
// starts, its own path the built lantrix's: a settings document that names
// another engine library is accepted and only warned of, and the engine
// loads ONNX Runtime from the folder start-up computed, <folder of
// lantrix>/lib, which the build links to the runtime's folder. An agent
// whose folder has no such link gets the runtime's refusal naming the
// folder. In a process of its own: the runtime is loaded once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent_road_rig.h"
#include "deze/service.h"
#include "face/ruzode_service_handler.h"
#include "face_engine_workspace.h"
#include "http_test_client.h"
#include "in_process_road_agent.h"
#include "lantrix_program.h"
#include "queue/queue.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace recognition_service_agent_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;

// A workspace without nodes, its engine files laid out; the frontend's port.
int emptyWorkspace(const std::string& dir) {
  const int port = agent_road_rig::writeWorkspace(
      dir, vud::data::JSONSerializer::deserialize(R"({"pipelines": [], "relations": {}})"),
      Context{{"draw_flag", "no"}});
  const std::string confDir = face_engine_workspace::layOut(dir);
  // A capturer whose FDA fitter is an ONNX network of the test engine root.
  fs::copy_file(agent::testing::requiredEnvironment("VUD_ENGINE_TEST_ROOT") +
                    "/conf/facerec/manual_capturer_fda.xml",
                confDir + "manual_capturer_fda.xml");
  return port;
}

// The text of what stops the capturer made through the agent's service; ""
// when it is made. Asks again while start-up has not added the node yet.
std::string capturerRefusal(const std::shared_ptr<Queue>& queue) {
  std::string refusal;
  agent_road_rig::eventually([&] {
    try {
      refusal.clear();
      ruzode_service::request(queue)->access([](const ruzode_service::Handle& engine) {
        engine->createCapturer(deze::Config("manual_capturer_fda.xml"));
      });
    } catch (const std::exception& e) {
      refusal = e.what();
    }
    return refusal != "no recognition service";
  });
  return refusal;
}

TEST(RecognitionServiceAgentTest, TheEngineLoadsTheRuntimeFromTheStartUpFolderOnly) {
  {
    SCOPED_TRACE("a program folder without lib/");
    vud::testing::TempDir folder;
    vud::testing::TempDir workspace;
    emptyWorkspace(workspace.path());
    agent_road_rig::InProcessAgent agent(workspace.path(), folder.path() + "/lantrix");
    const std::shared_ptr<Queue> queue = agent.queue();
    ASSERT_NE(queue, nullptr);
    const std::string refusal = capturerRefusal(queue);
    EXPECT_NE(refusal.find("the folder " + folder.path() +
                           "/lib/ is not one of the folders the runtime may be loaded from"),
              std::string::npos)
        << refusal;
    EXPECT_EQ(agent.stop(), 0);
  }

  queue_testing::LogCapture capture;
  vud::testing::TempDir workspace;
  const int port = emptyWorkspace(workspace.path());
  agent_road_rig::InProcessAgent agent(workspace.path(), agent::testing::lantrixPath());
  const std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_NE(queue, nullptr);

  // The settings name a library of the test's: accepted, warned of once.
  const std::string elsewhere = workspace.path() + "/elsewhere/lib/rozurezrec.so";
  const nlohmann::json statics = {{"frontend", {{"http_server_port", port}}},
                                  {"preview", {{"draw_flag", "no"}}},
                                  {"ruzode", {{"facerec_path", elsewhere}}}};
  const nlohmann::json change = {{"ConfigFiles", {{"static_configuration", statics}}}};
  // The route says 503 until start-up has added the settings store.
  agent::testing::CurlAnswer answer;
  EXPECT_TRUE(agent_road_rig::eventually([&] {
    answer = agent::testing::curlRequest(static_cast<uint16_t>(port), "POST", "/config",
                                         change.dump());
    return answer.status != 503;
  }));
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::string warning =
      "*RuzodeServiceHandler* \"facerec_path\" \"" + elsewhere + "\" of the settings is ignored";
  ASSERT_TRUE(capture.waitFor(warning));

  // A network of the engine loads: the runtime came from lantrix's lib/.
  EXPECT_EQ(capturerRefusal(queue), "");
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(capture.matching(warning).size(), 1u);
  EXPECT_EQ(capture.matching("*RuzodeServiceHandler* service created").size(), 1u);
  EXPECT_EQ(capture.matching("*RuzodeServiceHandler* service dropped").size(), 1u);
}

}  // namespace recognition_service_agent_test
