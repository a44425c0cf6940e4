// The face database on the running agent: the agent started in-process
// from a workspace whose pipeline holds a database synchronisation node
// that reaches the platform peer over HTTPS, with its normal time unit. The
// agent's own recognition-service node makes the engine service over the
// workspace's engine configuration; the platform's templates are records of
// the method's layout.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agent_road_rig.h"
#include "face_engine_workspace.h"
#include "fake_platform.h"
#include "http_test_client.h"
#include "in_process_road_agent.h"
#include "queue/queue.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"

namespace agent_database_sync_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = "tok-agent-SECRET-31";
const std::string kShared = "db_shared";

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

using agent_road_rig::databaseState;
using agent_road_rig::eventually;
using agent_road_rig::readTree;

TEST(AgentDatabaseSyncTest, SynchronisesPurgesAndRebuildsOnTheRunningAgent) {
  vud::testing::TempDir certs;
  vud::testing::TempDir workspace;
  const auto tls = vud::testing::makeSelfSignedCertificate(certs.path(), {"127.0.0.1"});
  FakePlatform peer(kToken, tls);

  const Context declaration = vud::data::JSONSerializer::deserialize(
      R"({"pipelines": [{"id": "db-1", "internal_name": "DatabaseSyncHandler",
          "host": ")" + peer.host() + R"(", "ca_file": ")" + tls.certFile + R"(",
          "token": ")" + kToken + R"(", "sync_database_timeout": 2,
          "try_sync_database_timeout": 2,
          "VUD_dictionary": {"template_lite": "template"},
          "VUD_method_version": {"last_template_version": "template9v300"},
          "gates": [{"kind": "out", "id": ")" + kShared + R"(",
                     "internal_link": "share_database"}]}],
        "relations": {}})");
  const int port = agent_road_rig::writeWorkspace(workspace.path(), declaration,
                                                  Context{{"draw_flag", "no"}});
  fs::create_directories(workspace.file("config.default"));
  for (const auto& entry : fs::directory_iterator(workspace.file("config"))) {
    fs::copy_file(entry.path(), fs::path(workspace.file("config.default")) / entry.path().filename());
  }
  face_engine_workspace::Options engineFiles;
  engineFiles.keys = false;
  engineFiles.share = false;
  face_engine_workspace::layOut(workspace.path(), engineFiles);

  queue_testing::LogCapture capture;
  agent_road_rig::InProcessAgent agent(workspace.path());
  const std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_NE(queue, nullptr);
  auto shared = std::make_shared<queue_testing::RecordingWorker>(
      queue, "matcher", std::vector<std::string>{kShared});
  queue->addWorker(shared);
  ASSERT_TRUE(eventually([&] { return databaseState(port) == 1; }));
  // An answer whose events cannot be read is refused and not acknowledged:
  // the next run asks for the same batch.
  const size_t beforeRefusal = peer.requests().size();
  peer.feed("", {{"state", "s1"}, {"events", "not a list"}});
  ASSERT_TRUE(eventually([&] { return peer.requests().size() > beforeRefusal; }));
  peer.feed("", {{"state", "s1"},
                 {"events", {FakePlatform::addEvent("profile-a", "person-a", "t-a",
                                                    face_engine_workspace::templateRecord(0x35))}}});
  // The platform's first answer was "nothing new" for a null state: the
  // next run asks with null again and gets the person.
  ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; }));
  EXPECT_NE(readTree(workspace.file("database")).find("person-a"), std::string::npos);
  ASSERT_TRUE(shared->waitForCount(1));

  const auto asked = Clock::now();
  const size_t before = peer.requests().size();
  const auto restored = agent::testing::curlRequest(static_cast<uint16_t>(port), "POST",
                                                    "/restore_defaults", "", {}, 20s);
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_LT(Clock::now() - asked, 20s);
  bool trashed = false;
  for (const auto& entry : fs::directory_iterator(workspace.file(".Trash"))) {
    trashed = trashed || entry.path().filename().string().rfind("database_", 0) == 0;
  }
  EXPECT_TRUE(trashed);
  ASSERT_TRUE(eventually([&] {
    const auto requests = peer.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].body == "{ \"state\": null }") return true;
    }
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return databaseState(port) == 4; }));

  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(capture.matching("no recognition service").size(), 0u);
  EXPECT_EQ(readTree(workspace.file("log")).find(kToken), std::string::npos);
}

}  // namespace agent_database_sync_test
