// The trace node and the frame store as start-up registers them: their
// gate tables, and the sample workspace's documents as their defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "configuration_path.h"
#include "pipeline/module_registry.h"
#include "shell/QLantrix.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace register_trace_kinds_test {

using Context = vud::data::context::v2::Context;
using vud::data::JSONSerializer;

// Reduces a kind's description to pairs of link and content type, in gate order, so one EXPECT_EQ
// covers names, types, order and number of the inputs.
std::vector<std::pair<std::string, std::string>> inputsOf(const Context& info) {
  std::vector<std::pair<std::string, std::string>> inputs;
  for (const Context& gate : info.at("input_handlers")) {
    inputs.emplace_back(gate.at("link").get<std::string>(),
                        gate.at("input_content_type").get<std::string>());
  }
  return inputs;
}

TEST(RegisterTraceKindsTest, GatesAndSampleDefaults) {
  const char* source = std::getenv("VUD_SOURCE_DIR");
  // Has to stop the test here: building a filesystem path from a null pointer below would be
  // undefined behaviour.
  ASSERT_NE(source, nullptr) << "run the tests with ctest";
  vud::testing::TempDir workspace;
  auto paths = std::make_shared<ConfigurationPath>(workspace.path());
  // Runs before the registration, which takes its defaults from this folder. The copy creates the
  // target folder itself. Since the sample workspace's own documents are used, changing a trace or
  // frame-store value there means changing the expected values below too.
  std::filesystem::copy(std::filesystem::path(source) / "scripts/sample_workspace/modules_settings",
                        paths->modulesSettingsDir, std::filesystem::copy_options::recursive);

  QLantrix::registerDynamicModules(paths);
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  EXPECT_EQ(registry.getDefaultSettings("TraceHandler"),
            JSONSerializer::deserialize(
                R"({"enabled": false, "trace_interval_in_msec": 1000, "with_framedump": false})"));
  EXPECT_EQ(registry.getDefaultSettings("DumpFramesHandler"),
            JSONSerializer::deserialize(R"({"max_frame_dump_capacity": 50})"));
  // One snapshot, taken after the registration, serves all the gate checks that follow.
  const Context info = registry.getHandlersInfo();
  EXPECT_EQ(inputsOf(info.at("TraceHandler")),
            (std::vector<std::pair<std::string, std::string>>{{"process_update", "PROCESS"}}));
  EXPECT_EQ(inputsOf(info.at("DumpFramesHandler")),
            (std::vector<std::pair<std::string, std::string>>{{"frame_request", ""},
                                                              {"frame_update", "FRAME"}}));
  // Both kinds only take data in: the output_handlers entry has to be present and empty.
  for (const char* kind : {"TraceHandler", "DumpFramesHandler"}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(registry.getCreateFunction(kind));
    EXPECT_TRUE(info.at(kind).at("output_handlers").empty());
  }
}

}  // namespace register_trace_kinds_test
