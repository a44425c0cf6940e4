#include "settings/settings_checks.h"

#include <gtest/gtest.h>

#include <set>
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
      {"static_configuration", R"({"platform": {"dispatchers_count": -1}})",
       "static_configuration/platform/dispatchers_count: expected a whole number 1–64, got -1",
       "a dispatcher count read unsigned would start threads without end"},
      {"static_configuration", R"({"platform": {"dispatchers_count": 65}})",
       "static_configuration/platform/dispatchers_count: expected a whole number 1–64, got 65",
       "more dispatchers than the bound"},
      {"static_configuration",
       R"({"platform": {"dispatchers_count": 64, "resend_on_success_count": 0,
           "data_keeper_max_bytes": 68719476736, "timeout": 30, "jpeg_quality": 80},
           "mqtt_settings": {"mqtt_port": 1883, "qos": 2, "keep_alive": 0},
           "webhooks": {"webhook_tracking_subscribers": [{"host": "h", "port": "8080",
           "is_secure": false}]}})",
       "", "the senders' numbers at their bounds"},
      {"static_configuration", R"({"platform": {"timeout": 0}})",
       "static_configuration/platform/timeout: expected a whole number 1–2147483, got 0",
       "no time-out"},
      {"static_configuration", R"({"platform": {"jpeg_quality": 300}})",
       "static_configuration/platform/jpeg_quality: expected a whole number 0–100, got 300",
       "a quality read as one byte would wrap"},
      {"static_configuration", R"({"platform": {"data_keeper_max_bytes": -5}})",
       "static_configuration/platform/data_keeper_max_bytes: expected a whole number "
       "0–9007199254740992, got -5",
       "a negative spool budget"},
      {"static_configuration", R"({"platform": {"resend_on_success_count": "15"}})",
       "static_configuration/platform/resend_on_success_count: expected a whole number "
       "0–1000000, got \"15\"",
       "a count as text"},
      {"static_configuration", R"({"mqtt_settings": {"qos": 3}})",
       "static_configuration/mqtt_settings/qos: expected a whole number 0–2, got 3",
       "no such quality of service"},
      {"static_configuration", R"({"mqtt_settings": {"mqtt_port": 0}})",
       "static_configuration/mqtt_settings/mqtt_port: expected a whole number 1–65535, got 0",
       "no broker port"},
      {"static_configuration", R"({"mqtt_settings": {"keep_alive": 65536}})",
       "static_configuration/mqtt_settings/keep_alive: expected a whole number 0–65535, got "
       "65536",
       "a keep-alive beyond the protocol's two bytes"},
      {"static_configuration",
       R"({"webhooks": {"webhook_tracking_subscribers": [{"url": "http://a/"},
           {"host": "h", "port": 8080}]}})",
       "static_configuration/webhooks/webhook_tracking_subscribers/1/port: expected a text, got "
       "8080",
       "a webhook port is text"},
      {"static_configuration",
       R"({"webhooks": {"webhook_tracking_subscribers": [{"url": "http://a/"},
           {"host": "::1", "port": "80", "path": "/a b"}, {"url": "http://h/a b"}]}})",
       "static_configuration/webhooks/webhook_tracking_subscribers/2: its url \"http://h/a b\" "
       "is not a URL a post can go to: Bad path (a space is written %20)",
       "a webhook url that is no URL; the address form is made one"},
      {"static_configuration",
       R"({"webhooks": {"webhook_tracking_subscribers": [{"host": "h", "port": "x"}]}})",
       "static_configuration/webhooks/webhook_tracking_subscribers/0: its address "
       "\"http://h:x/\" is not a URL a post can go to: Port number was not a decimal number "
       "between 0 and 65535",
       "a webhook port that is no number"},
      {"static_configuration", R"({"webhooks": {"webhook_tracking_subscribers": {"url": "u"}}})",
       "static_configuration/webhooks/webhook_tracking_subscribers: expected an array, got "
       "{\"url\":\"u\"}",
       "subscribers are a list"},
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
      {kPipeline, R"({"pipelines": []})", "zazad_system/relations: expected an object, missing",
       "relations are required"},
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
       R"({"pipelines": [{"internal_name": "K", "id": "g1", "gates": [{"id": "a", "kind": "in",
           "internal_link": "x"}]}, {"internal_name": "K", "id": "g2",
           "gates": [{"id": "b", "kind": "out"}]}], "relations": {}})",
       "zazad_system/pipelines/1/gates/0/internal_link (node \"g2\"): expected a text, missing",
       "a gate's node binds it through its link"},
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
      {kPipeline,
       R"({"pipelines": [{"internal_name": "VideoworkerCallbacksHandler", "id": "vw",
           "video_worker_config": "video_worker_fdatracker_uld_mesh"}, {"internal_name": "R",
           "id": "r", "VUD_method_version": {"last_template_version": "template9v300"}}],
           "relations": {}})",
       "", "the face nodes' plain file names"},
      {kPipeline,
       R"({"pipelines": [{"internal_name": "VideoworkerCallbacksHandler", "id": "vw",
           "video_worker_config": "video_worker_fdatracker_uld_mesh\u0000x"}],
           "relations": {}})",
       "zazad_system/pipelines/0/video_worker_config (node \"vw\"): expected a file name "
       "without control characters, got \"video_worker_fdatracker_uld_mesh\\u0000x\"",
       "a NUL would cut the worker's file name where it is opened and logged"},
      {kPipeline,
       R"({"pipelines": [{"internal_name": "R", "id": "r",
           "VUD_method_version": {"last_template_version": "template9\nv300"}}],
           "relations": {}})",
       "zazad_system/pipelines/0/VUD_method_version/last_template_version (node \"r\"): "
       "expected a file name without control characters, got \"template9\\nv300\"",
       "a line break in the recogniser's template version"},
      {"static_configuration",
       R"({"platform": {"VUD_method_version": {"last_template_version": "template9v300\u007f"}}})",
       "static_configuration/platform/VUD_method_version/last_template_version: expected a file "
       "name without control characters, got \"template9v300\u007f\"",
       "the worker's recogniser comes from the platform's template version"},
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

TEST(SettingsChecks, APresetDocumentTheDeclarationsNameIsCheckedAsThePipelineIs) {
  const std::set<std::string> declarations = {"zazad_system", "cam_preset"};
  EXPECT_EQ(settings_checks::firstProblem("cam_preset", tree(R"({"pipelines": []})"), declarations),
            "cam_preset/relations: expected an object, missing");
  EXPECT_EQ(settings_checks::firstProblem("unused", tree(R"({"pipelines": []})"), declarations), "")
      << "a document no pipeline uses is its reader's";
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

TEST(SettingsChecks, AReaderAsksWhetherOneMemberFits) {
  using settings_checks::memberFits;
  const char* kCount = "platform/dispatchers_count";
  EXPECT_TRUE(memberFits("static_configuration", kCount, tree("3")));
  EXPECT_FALSE(memberFits("static_configuration", kCount, tree("-1")));
  EXPECT_FALSE(memberFits("static_configuration", kCount, tree(R"("3")")));
  EXPECT_TRUE(memberFits("static_configuration", "platform/unknown", tree("-1")))
      << "a member the table does not name is its reader's business";
  EXPECT_TRUE(memberFits("other", kCount, tree("-1"))) << "another document";
}

}  // namespace settings_checks_test
