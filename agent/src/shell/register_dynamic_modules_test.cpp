/*
 * Registers the node kinds against temporary workspaces and checks what the process-wide registry
 * then reports: default settings, create functions and gate tables. Each test first puts its
 * settings files on disk, then calls registerDynamicModules with the paths, then queries the
 * ModuleRegistry singleton. Neither test clears that singleton, so when both run in one process
 * the second registers on top of the first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shell/QLantrix.h"
#include "configuration_path.h"
#include "face_engine_workspace.h"
#include "pipeline/module_registry.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace register_dynamic_modules_test {

using Context = vud::data::context::v2::Context;

TEST(RegisterDynamicModulesTest, KindsReadTheirDefaultsFromTheModulesSettingsFolder) {
  vud::testing::TempDir workspace;
  auto paths = std::make_shared<ConfigurationPath>(workspace.path());
  // The file below is written through modulesSettingsDir, so this check pins where that folder has
  // to be inside the workspace.
  ASSERT_EQ(paths->modulesSettingsDir, workspace.path() + "/modules_settings");
  // An ofstream creates no folders; without this line the write below could fail without any error
  // showing.
  std::filesystem::create_directories(paths->modulesSettingsDir);
  // The file is named after the kind plus .json. The temporary stream closes at the end of the
  // statement, so the text is on disk before the registration runs.
  std::ofstream(paths->modulesSettingsDir + "/PresetActivationHandler.json")
      << R"({"activation_group_id": "from-defaults"})";

  QLantrix::registerDynamicModules(paths);
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  // The whole document is compared, so an extra key would fail as well as a wrong value.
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
  // The list mixes the three ways of registering: by class (CameraHandler), by node constructor
  // (EventsFilter) and as an array (RuzodeMatchingProcessingBlock). This workspace has no settings
  // file for them, so a kind without one is still expected to get its create function.
  for (const char* kind :
       {"CameraHandler", "AggregationProcess", "EventsFilter", "ProcessesFilter",
        "UniversalRoiHandler", "ServerDataProjectionHandler", "ObjectsProcessHandler",
        "HpeResnetV1DModule", "SkeletonJointsTracker", "RarizidEveProcessingBlock",
        "ObjectDetectionModule", "RuzodeRecognitionProcessingBlock",
        "RuzodeMatchingProcessingBlock", "AttentionsHandler", "VideoworkerSamplify",
        "FaceRecognitionAttrSplitter", "CoalesceFaceRecAttributes", "FaceTrackingHandler"})
    EXPECT_TRUE(registry.getCreateFunction(kind)) << kind;
}

TEST(RegisterDynamicModulesTest, FaceNodeKindsAtTheirRowsWithTheTestDefaults) {
  vud::testing::TempDir workspace;
  // Only the modules-settings part of the workspace is switched on here; keys and share are
  // switched off.
  face_engine_workspace::Options files;
  files.keys = false;
  files.share = false;
  files.modulesSettings = true;
  face_engine_workspace::layOut(workspace.path(), files);
  auto paths = std::make_shared<ConfigurationPath>(workspace.path());
  QLantrix::registerDynamicModules(paths);
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  // One expected kind: its defaults as JSON text, parsed before comparing so that the layout of
  // the text does not matter, and its links in the order the registry lists them.
  struct Row {
    const char* kind;
    const char* defaults;
    std::vector<std::string> links;
  };
  const Row kRows[] = {
      {"VideoworkerSamplify", R"({"with_landmarks": 0})",
       {"lost_event_inout", "tracking_event_inout"}},
      {"AttentionsHandler", R"({"yaw_attention_threshold": 22, "pitch_attention_threshold": 22})",
       {"lost_inout", "tracking_inout"}},
      {"CoalesceFaceRecAttributes", R"({"enable_templates_generation": true})",
       {"tracks_inout"}},
      {"FaceRecognitionAttrSplitter",
       R"({"best_shot_targets": [], "enable_templates_generation": true,
           "fras": {"seek_timeout_milliseconds": 1000, "continue_seeking_bestshots": true,
                    "quality_threshold": -900.0, "crop_size_threshold": 10.0,
                    "yaw_threshold": 30.0, "pitch_threshold": 40.0, "roll_threshold": 45.0,
                    "quality_variance": 0.166, "apply_crop_size_in_selection": false,
                    "quality_slack": 0.0, "crop_size_delta": 5.0}})",
       {"tracks_in", "lost_in"}},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(registry.getDefaultSettings(row.kind),
              vud::data::JSONSerializer::deserialize(row.defaults));
    const Context info = registry.getHandlersInfo();
    // Order counts in this comparison: the splitter's row wants tracks_in before lost_in, so an
    // alphabetically sorted list would fail.
    std::vector<std::string> links;
    for (const Context& link : info.at(row.kind).at("input_output_handlers"))
      links.push_back(link.at("link").as<std::string>());
    EXPECT_EQ(links, row.links);
  }

  // The hand-written face tracking handler: its document and gate table.
  EXPECT_EQ(registry.getDefaultSettings("FaceTrackingHandler")
                .at("templates_history_config")
                .at("timeout")
                .get_as<int>(),
            10);
  const Context tracking = registry.getHandlersInfo().at("FaceTrackingHandler");
  // Flattens both gate groups into one list, each link prefixed with the first two letters of its
  // group: lost_inout under input_handlers becomes "in:lost_inout", under output_handlers
  // "ou:lost_inout". An inout link therefore shows up twice, and the expected list has four inputs
  // followed by five outputs.
  std::vector<std::string> gates;
  for (const char* group : {"input_handlers", "output_handlers"})
    for (const Context& link : tracking.at(group))
      gates.push_back(std::string(group).substr(0, 2) + ":" + link.at("link").as<std::string>());
  EXPECT_EQ(gates, (std::vector<std::string>{"in:lost_inout", "in:match_result_in",
                                             "in:template_inout", "in:tracking_inout",
                                             "ou:lost_inout", "ou:match_out", "ou:non_match_out",
                                             "ou:template_inout", "ou:tracking_inout"}));
}

}  // namespace register_dynamic_modules_test
