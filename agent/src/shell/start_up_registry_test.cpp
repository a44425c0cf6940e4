// After the agent's whole start-up the module registry holds exactly the
// node kinds registerDynamicModules registers: nothing else adds or drops a
// kind. The registry lives for the process, so the start-up runs in a child
// process of this test program, started afresh with one test selected.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "configuration_path.h"
#include "pipeline/module_registry.h"
#include "shell/QLantrix.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"

namespace start_up_registry_test {

// Carries the workspace path from the parent test to the child process, and by being set at all
// marks a process as the child.
constexpr char kWorkspaceVariable[] = "LANTRIX_REGISTRY_CHILD_WORKSPACE";
// Upper limit for the child's wait on the log. When it runs out the watcher goes on regardless, so
// the agent is still told to end and the comparisons report the failure.
constexpr std::chrono::seconds kPatience(60);

// Gives empty text for a file that cannot be opened, which lets the watcher poll the log before
// the agent has created it.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A set, so the order of registration plays no part in the comparison.
std::set<std::string> registeredKinds() {
  std::set<std::string> kinds;
  const auto info = ModuleRegistry::getInstance().getHandlersInfo();
  for (auto it = info.kvcbegin(); it != info.kvcend(); ++it) kinds.insert(it->first);
  return kinds;
}

// Turns a set into one line of text, so a failed comparison prints both complete lists in sorted
// order.
std::string joined(const std::set<std::string>& kinds) {
  std::string text;
  for (const std::string& kind : kinds) text += kind + " ";
  return text;
}

// The child: runs the agent until its sample gate was spawned, takes the
// registry's kinds, ends the agent with SIGINT and compares.
TEST(StartUpRegistryChild, HoldsExactlyTheRegisteredKinds) {
  const char* workspace = std::getenv(kWorkspaceVariable);
  if (workspace == nullptr) GTEST_SKIP() << "runs only as the child of the test below";

  // Written by the watcher thread and read here only after the join, so it needs no lock.
  std::set<std::string> afterStartUp;
  // Needs its own thread because run() below occupies this one until the signal arrives.
  std::thread watcher([&] {
    const std::string log = std::string(workspace) + "/log/logfile_0.log";
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (readFile(log).find("*PresetActivationHandler* PresetActivationHandler") ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Taken before the signal is sent, so nothing done during shutdown can change the result.
    afterStartUp = registeredKinds();
    ::kill(::getpid(), SIGINT);
  });
  std::string program = "lantrix";
  std::string ws = std::string("-working_dir=") + workspace;
  std::string service = "-is_service=yes";
  // The strings above own the characters and must outlive the agent. The closing nullptr follows
  // the convention of main and is not part of the count of 3.
  char* argv[] = {program.data(), ws.data(), service.data(), nullptr};
  {
    // The inner scope destroys the agent before the registry is cleared and filled again below.
    QLantrix lantrix(3, argv);
    lantrix.run();
  }
  watcher.join();
  EXPECT_EQ(QLantrix::_exitCode, 0);

  // Without clearing, a kind that start-up alone had added would still be present after the second
  // registration, and the two sets would match wrongly.
  ModuleRegistry::getInstance().clear();
  auto paths = std::make_shared<ConfigurationPath>(workspace);
  QLantrix::registerDynamicModules(paths);
  const std::set<std::string> registered = registeredKinds();
  EXPECT_EQ(joined(afterStartUp), joined(registered));
  // Two empty sets would compare equal too; these named kinds rule that out.
  for (const char* kind : {"CameraHandler", "PresetActivationHandler"}) {
    EXPECT_EQ(afterStartUp.count(kind), 1u) << kind;
  }
}

// The parent half: writes a workspace with a single gate node, starts this same program with only
// the child test selected, and judges it by exit status and output.
TEST(StartUpRegistryTest, StartUpRegistersExactlyTheNodeKinds) {
  vud::testing::TempDir dir;
  const std::filesystem::path ws = std::filesystem::path(dir.path()) / "ws";
  // The node is of the kind whose name the child looks for in the log.
  writeFile(ws / "config/zazad_system.json",
            R"({"pipelines": [{"internal_name": "PresetActivationHandler", "id": "gate",
                "activation_group_id": "g"}], "relations": {}})");
  writeFile(ws / "config/static_configuration.json",
            R"({"preview": {"draw_flag": "no"}})");
  const std::string output = dir.file("child.txt");
  // The child runs its one test whatever shard this process is.
  std::vector<std::pair<std::string, std::string>> sharding;
  for (const char* name : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_STATUS_FILE"}) {
    // The value is copied into a string before unsetenv, which may invalidate the pointer from
    // getenv.
    if (const char* value = std::getenv(name)) sharding.emplace_back(name, value);
    ::unsetenv(name);
  }
  ::setenv(kWorkspaceVariable, ws.c_str(), 1);
  vud::testing::ChildProcess child(
      {std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=StartUpRegistryChild.HoldsExactlyTheRegisteredKinds"},
      output);
  ::unsetenv(kWorkspaceVariable);
  // Puts the sharding variables back for the rest of this process; the child has already been
  // started without them.
  for (const auto& [name, value] : sharding) ::setenv(name.c_str(), value.c_str(), 1);
  const int status = child.wait();
  const std::string text = readFile(output);
  EXPECT_EQ(status, 0) << text;
  // Exit status 0 is not proof enough, as a skipped test gives it too. One test must be reported
  // as passed, and none as skipped.
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
}

}  // namespace start_up_registry_test
