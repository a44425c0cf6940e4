// The built lantrix program with a database synchronisation node in its
// pipeline. The program has no recognition service yet: the node's build
// fails at once with a clear error and nothing hangs; restoring the
// defaults answers, the token stays hidden, and SIGINT ends it with 0.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_road_rig.h"
#include "http_test_client.h"
#include "lantrix_program.h"
#include "vud/testing/loopback.h"
#include "vud/testing/temp_dir.h"

namespace database_sync_cli_test {

namespace fs = std::filesystem;
using agent::testing::curlRequest;
using agent_road_rig::readTree;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const std::string kToken = "tok-cli-SECRET-90";

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

template <typename F>
bool eventually(F done) {
  const auto deadline = Clock::now() + agent::testing::kProgramPatience;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(DatabaseSyncCliTest, WithoutRecognitionServiceTheBuildFailsClearlyAndNothingHangs) {
  vud::testing::TempDir dir;
  const fs::path ws = fs::path(dir.path()) / "ws";
  const int port = vud::testing::freeLoopbackPort();
  // Nobody listens on the platform's port.
  const int platform = vud::testing::freeLoopbackPort();
  for (const char* folder : {"config", "config.default"}) {
    writeFile(ws / folder / "static_configuration.json",
              R"({"frontend": {"http_server_port": )" + std::to_string(port) +
                  R"(}, "preview": {"draw_flag": "no"}})");
    writeFile(ws / folder / "run_params.json", R"({"run_params": "VUD"})");
    writeFile(ws / folder / "log_params.json", R"({"sev_level": "TRACE", "auto_flush": "yes"})");
    writeFile(ws / folder / "zazad_system.json",
              R"({"pipelines": [{"id": "db-1", "internal_name": "DatabaseSyncHandler",
                  "host": "https://127.0.0.1:)" + std::to_string(platform) + R"(",
                  "token": ")" + kToken + R"(", "sync_database_timeout": 1}],
                  "relations": {}})");
  }
  agent::testing::LantrixProcess agent(dir.path(), ws);
  ASSERT_TRUE(agent.serves(static_cast<uint16_t>(port), "zazad_system")) << agent.output();
  ASSERT_TRUE(eventually([&] {
    return readTree(ws / "log").find("workerThreadFunc exception: no recognition service") !=
           std::string::npos;
  })) << agent.output();

  const auto asked = Clock::now();
  const auto restored = curlRequest(static_cast<uint16_t>(port), "POST", "/restore_defaults");
  EXPECT_EQ(restored.status, 200) << restored.body;
  EXPECT_LT(Clock::now() - asked, 5s);

  const auto status = curlRequest(static_cast<uint16_t>(port), "GET", "/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.find(kToken), std::string::npos) << status.body;
  const auto config = curlRequest(static_cast<uint16_t>(port), "GET", "/config");
  EXPECT_EQ(config.status, 200);
  EXPECT_EQ(config.body.find(kToken), std::string::npos);
  EXPECT_NE(config.body.find("DatabaseSyncHandler"), std::string::npos);

  agent.interrupt();
  EXPECT_EQ(agent.wait(), 0) << agent.output();
  EXPECT_EQ(readTree(ws / "log").find(kToken), std::string::npos);
  EXPECT_EQ(agent.output().find(kToken), std::string::npos);
}

}  // namespace database_sync_cli_test
