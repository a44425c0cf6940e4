// The built lantrix program with a database synchronisation node in its
// pipeline and its own recognition service: the engine's configuration laid
// out in the workspace, the platform peer on 127.0.0.1 over HTTPS. The store
// synchronises the platform's persons with templates the engine reads,
// restoring the defaults answers, the token stays hidden, and SIGINT ends it
// with 0 after the service's drop (and, under the sanitizers, without a
// leak report).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_road_rig.h"
#include "face_engine_workspace.h"
#include "fake_platform.h"
#include "http_test_client.h"
#include "lantrix_program.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_certificate.h"

namespace database_sync_cli_test {

namespace fs = std::filesystem;
using agent::testing::curlRequest;
using agent_road_rig::databaseState;
using agent_road_rig::eventually;
using agent_road_rig::readTree;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = "tok-cli-SECRET-90";

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DatabaseSyncCliTest, WithTheRecognitionServiceTheStoreSynchronisesAndTheServiceEndsLast) {
  vud::testing::TempDir dir;
  vud::testing::TempDir certs;
  const auto tls = vud::testing::makeSelfSignedCertificate(certs.path(), {"127.0.0.1"});
  FakePlatform peer(kToken, tls);
  const fs::path ws = fs::path(dir.path()) / "ws";
  const int port = vud::testing::freeLoopbackPort();
  for (const char* folder : {"config", "config.default"}) {
    writeFile(ws / folder / "static_configuration.json",
              R"({"frontend": {"http_server_port": )" + std::to_string(port) +
                  R"(}, "preview": {"draw_flag": "no"}})");
    writeFile(ws / folder / "run_params.json", R"({"run_params": "VUD"})");
    writeFile(ws / folder / "log_params.json", R"({"sev_level": "TRACE", "auto_flush": "yes"})");
    writeFile(ws / folder / "zazad_system.json",
              R"({"pipelines": [{"id": "db-1", "internal_name": "DatabaseSyncHandler",
                  "host": ")" +
                  peer.host() + R"(", "ca_file": ")" + tls.certFile + R"(",
                  "token": ")" +
                  kToken + R"(", "sync_database_timeout": 2,
                  "try_sync_database_timeout": 2,
                  "VUD_dictionary": {"template_lite": "template"},
                  "VUD_method_version": {"last_template_version": "template9v300"}}],
                  "relations": {}})");
  }
  face_engine_workspace::layOut(ws.string());

  agent::testing::LantrixProcess agent(dir.path(), ws);
  ASSERT_TRUE(agent.serves(static_cast<uint16_t>(port), "zazad_system")) << agent.output();
  peer.feed("", {{"state", "s1"},
                 {"events",
                  {FakePlatform::addEvent("profile-a", "person-a", "t-a",
                                          face_engine_workspace::templateRecord(0x35))}}});
  ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
  EXPECT_NE(readTree((ws / "database").string()).find("person-a"), std::string::npos);

  const auto asked = Clock::now();
  const size_t before = peer.requests().size();
  const auto restored =
      curlRequest(static_cast<uint16_t>(port), "POST", "/restore_defaults", "", {}, 20s);
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_LT(Clock::now() - asked, 20s);
  // The defaults' store starts afresh and loads the person again.
  ASSERT_TRUE(eventually([&] {
    const auto requests = peer.requests();
    for (size_t i = before; i < requests.size(); ++i) {
      if (requests[i].body == "{ \"state\": null }") return true;
    }
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return databaseState(port) == 4; })) << agent.output();
  const auto status = curlRequest(static_cast<uint16_t>(port), "GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.find(kToken), std::string::npos) << status.body;
  const auto config = curlRequest(static_cast<uint16_t>(port), "GET", "/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body.find(kToken), std::string::npos);
  EXPECT_NE(config.body.find("DatabaseSyncHandler"), std::string::npos);

  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  const std::string log = readTree((ws / "log").string());
  EXPECT_EQ(log.find("no recognition service"), std::string::npos);
  EXPECT_NE(log.find("*RuzodeServiceHandler* model keys loaded from "), std::string::npos);
  EXPECT_EQ(log.find("*RuzodeServiceHandler* service created"),
            log.rfind("*RuzodeServiceHandler* service created"))
      << "one service for both builds";
  EXPECT_NE(log.find("*RuzodeServiceHandler* service dropped"), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(agent.output().find(kToken), std::string::npos);
}

}  // namespace database_sync_cli_test
