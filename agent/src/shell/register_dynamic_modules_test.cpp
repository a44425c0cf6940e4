#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "shell/QLantrix.h"
#include "configuration_path.h"
#include "pipeline/module_registry.h"
#include "vud/testing/temp_dir.h"

namespace register_dynamic_modules_test {

using Context = vud::data::context::v2::Context;

TEST(RegisterDynamicModulesTest, KindsReadTheirDefaultsFromTheModulesSettingsFolder) {
  vud::testing::TempDir workspace;
  auto paths = std::make_shared<ConfigurationPath>(workspace.path());
  ASSERT_EQ(paths->modulesSettingsDir, workspace.path() + "/modules_settings");
  std::filesystem::create_directories(paths->modulesSettingsDir);
  std::ofstream(paths->modulesSettingsDir + "/PresetActivationHandler.json")
      << R"({"activation_group_id": "from-defaults"})";

  QLantrix::registerDynamicModules(paths);
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  EXPECT_EQ(registry.getDefaultSettings("PresetActivationHandler"),
            (Context{{"activation_group_id", "from-defaults"}}));
  EXPECT_TRUE(registry.getCreateFunction("PresetActivationHandler"));
  const Context info = registry.getHandlersInfo().at("PresetActivationHandler");
  EXPECT_EQ(info.at("default_node_json").at("internal_name").as<std::string>(),
            "PresetActivationHandler");
  EXPECT_EQ(info.at("default_node_json").at("gates").size(), 2u);
  EXPECT_EQ(
      registry.getHandlersInfo().at("CameraHandler").at("default_node_json").at("gates").size(),
      1u);
  for (const char* kind :
       {"CameraHandler", "AggregationProcess", "EventsFilter", "ProcessesFilter",
        "UniversalRoiHandler", "ServerDataProjectionHandler", "ObjectsProcessHandler",
        "HpeResnetV1DModule", "SkeletonJointsTracker", "RarizidEveProcessingBlock",
        "ObjectDetectionModule", "AttentionsHandler"})
    EXPECT_TRUE(registry.getCreateFunction(kind)) << kind;
}

}  // namespace register_dynamic_modules_test
