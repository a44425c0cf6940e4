#include "settings/settings_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "vud/testing/context_text.h"

namespace settings_checks_test {

using vud::testing::tree;

const char* const kPipeline = "zazad_system";

TEST(SettingsChecks, NamesDocumentPathAndWhatWasExpected) {
  struct Case {
    const char* document;
    const char* json;
    const char* problem;  // "" when it fits
    const char* why;
  };
  const Case kCases[] = {
      {"static_configuration", R"({"frontend": {"http_server_port": 8081}, "preview": {}})", "",
       "a port and an empty preview"},
      {"static_configuration", R"({"frontend": {"http_server_port": "8081x"}})",
       "static_configuration/frontend/http_server_port: expected a whole number 0–65535, got "
       "\"8081x\"",
       "a port as text"},
      {"static_configuration", R"({"frontend": {"http_server_port": 70000}})",
       "static_configuration/frontend/http_server_port: expected a whole number 0–65535, got 70000",
       "a port out of range"},
      {"static_configuration", R"({"frontend": {"http_server_port": 80.5}})",
       "static_configuration/frontend/http_server_port: expected a whole number 0–65535, got 80.5",
       "a port with a fraction"},
      {"static_configuration", R"({"frontend": {"http_server_port": 8081.0}})", "",
       "a whole number written with a point"},
      {"static_configuration", R"({"frontend": 8080})",
       "static_configuration/frontend: expected an object, got 8080", "the section itself"},
      {"static_configuration", R"({"preview": {"draw_flag": false}})",
       "static_configuration/preview/draw_flag: expected a text, got false", "draw flag"},
      {"anything", R"({"__force_constant": "yes"})",
       "anything/__force_constant: expected true or false, got \"yes\"", "flag of any document"},
      {"anything", R"({"__force_no_web_reconfiguration": 1})",
       "anything/__force_no_web_reconfiguration: expected true or false, got 1", "the web flag"},
      {"anything", R"([{"__force_constant": "yes"}])", "", "flags count at the top only"},
      {"log_params", R"({"sev_level": "LOUD"})",
       "log_params/sev_level: expected one of \"TRACE\", \"DEBUG\", \"INFO\", \"WARNING\", "
       "\"ERROR\", \"FATAL\", got \"LOUD\"",
       "an unknown level"},
      {"log_params", R"({"rotation_size": 0})",
       "log_params/rotation_size: expected a whole number 1–2147483647, got 0", "no rotation"},
      {"log_params", R"({"traces": {"enabled": "yes"}})",
       "log_params/traces/enabled: expected true or false, got \"yes\"", "traces"},
      {kPipeline, R"({"pipelines": [], "relations": {}})", "", "an empty pipeline"},
      {kPipeline, R"({"pipelines": []})",
       "zazad_system/relations: expected an object, missing", "relations are required"},
      {kPipeline, R"({"pipelines": 5, "relations": {}})",
       "zazad_system/pipelines: expected an array, got 5", "the node list"},
      {kPipeline, R"({"relations": {"in": "out"}})",
       "zazad_system/relations/in: expected an array, got \"out\"", "a relation not a list"},
      {kPipeline, R"({"relations": {"in": ["out", 3]}})",
       "zazad_system/relations/in/1: expected a text, got 3", "a relation source not a text"},
      {kPipeline, R"({"pipelines": [{"internal_name": "K"}], "relations": {}})",
       "zazad_system/pipelines/0/id: expected a text, missing", "a node needs its id"},
      {kPipeline, R"({"pipelines": [{"id": "loose"}], "relations": {}})", "",
       "a data block needs none"},
      {kPipeline, R"({"pipelines": [{"internal_name": "K", "id": 5}], "relations": {}})",
       "zazad_system/pipelines/0/id: expected a text, got 5", "an id that is a number"},
      {kPipeline,
       R"({"pipelines": [{"internal_name": "K", "id": "n", "gates": [{"id": "g", "kind": "up"}]}],
           "relations": {}})",
       "zazad_system/pipelines/0/gates/0/kind (node \"n\"): expected one of \"in\", \"out\", got "
       "\"up\"",
       "a gate's kind"},
      {kPipeline,
       R"({"pipelines": [{"internal_name": "C", "id": "n", "color_camera": {"id": "cam1",
           "stream": "rtsp://u:pw@127.0.0.1/a", "frame_crop": {"x": 1.5, "y": 0, "width": 1,
           "height": 1}}}], "relations": {}})",
       "zazad_system/pipelines/0/color_camera/frame_crop/x (camera \"cam1\"): expected a number "
       "0–1, got 1.5",
       "a crop fraction out of range"},
      {kPipeline,
       R"({"pipelines": [{"internal_name": "C", "id": "n", "color_camera": {"id": "cam1",
           "frame_crop": {"x": 0, "y": 0, "width": 1}}}], "relations": {}})",
       "zazad_system/pipelines/0/color_camera/frame_crop/height (camera \"cam1\"): expected a "
       "number 0–1, missing",
       "a crop fraction missing"},
      {kPipeline,
       R"({"pipelines": [{"internal_name": "C", "id": "n", "color_camera": {"id": "cam1",
           "frame_crop": {"x": 0, "y": 0, "width": 1, "height": 1, "width_align": -2}}}],
           "relations": {}})",
       "zazad_system/pipelines/0/color_camera/frame_crop/width_align (camera \"cam1\"): expected "
       "a whole number 0–2147483647, got -2",
       "a negative alignment"},
      {kPipeline,
       R"({"pipelines": [{"internal_name": "C", "id": "n", "color_camera": {"id": "cam1",
           "stream": {"url": "rtsp://u:pw@127.0.0.1/a"}}}], "relations": {}})",
       "zazad_system/pipelines/0/color_camera/stream (camera \"cam1\"): expected a text, got "
       "{\"url\":\"rtsp://u:***@127.0.0.1/a\"}",
       "what was given is shown masked"},
      {kPipeline,
       R"({"pipelines": [{"internal_name": "C", "id": "n", "color_camera": {"provider": "magic"}}],
           "relations": {}})",
       "zazad_system/pipelines/0/color_camera/provider: expected one of \"native\", \"opencv\", "
       "\"openni\", \"custom_video_batch\", got \"magic\"",
       "an unknown provider; no camera id to name"},
      {"other", R"({"pipelines": 5})", "", "the pipeline rules hold for the pipeline only"},
      {"run_params", R"({"list": [1, {"inner": {"$ref": "#/run_params/x"}}]})",
       "run_params/list/1/inner: expected a value, got a link object ({\"$ref\": …})",
       "a link at any depth"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(settings_checks::firstProblem(c.document, tree(c.json), kPipeline), c.problem);
  }
}

TEST(SettingsChecks, AllProblemsListsEachMemberOnceAndLongValuesAreCut) {
  const auto problems = settings_checks::allProblems(
      "static_configuration",
      tree(R"({"__force_constant": 1, "frontend": {"http_server_port": "a very long text that )"
           R"(goes on and on well beyond what a message shows"}})"),
      kPipeline);
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0], "static_configuration/__force_constant: expected true or false, got 1");
  EXPECT_EQ(problems[1],
            "static_configuration/frontend/http_server_port: expected a whole number 0–65535, "
            "got \"a very long text that goes on and on well beyon…");
}

}  // namespace settings_checks_test
