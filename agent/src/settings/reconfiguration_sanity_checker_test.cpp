/*
 * Runs the stream and path checks on small settings trees written as JSON text and compares the
 * rewritten tree, the captured log lines or the rejection text. The propagation cases differ just
 * in their input and expected outcome, so they share one table and one loop; the malformed trees
 * do the same. Each case gets a checker of its own, and cases that look at the log also get a
 * temporary directory and a log capture.
 */
#include "settings/reconfiguration_sanity_checker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "configuration_path.h"
#include "queue_test_workers.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"

namespace reconfiguration_sanity_checker_test {

using Context = vud::data::context::v2::Context;
using vud::testing::show;
using vud::testing::tree;

// "stream_uuid" and "streams_set" of every node that has an id, as text:
// "id=uuid[a,b]" joined by blanks.
std::string streamsOf(const Context& settings) {
  // To be called after a check has run on the tree, since it reads members the check writes. A
  // node that two cameras reach gives "mix=B-1[B-1,b-2]", one that none reaches "lonely=[]"; nodes
  // keep their order in the list.
  std::string out;
  for (const Context& node : settings.at("system").at("pipelines")) {
    if (!node.contains("id")) continue;
    out += (out.empty() ? "" : " ") + node.at("id").as<std::string>() + "=" +
           node.at("stream_uuid").as<std::string>() + "[";
    bool first = true;
    for (const Context& stream : node.at("streams_set")) {
      out += (first ? "" : ",") + stream.as<std::string>();
      first = false;
    }
    out += "]";
  }
  return out;
}

// Each row states the tree, the text streamsOf must give and how many lines about the gate "ghost"
// must be logged. The rows exercise the propagation and the result phase: growth along a chain,
// merging, the end of a cycle, service nodes and the fallback to a stream the node names.
TEST(StreamUuidSanityCheck, GivesEveryNodeTheStreamsThatReachIt) {
  struct Case {
    const char* why;
    const char* system;
    const char* streams;
    // 1 only in the row whose relations name a gate without an owner; that row also shows that the
    // remaining relations still take effect.
    int errorLines;
  };
  const Case cases[] = {
      {"a chain: camera, detector, tracker",
       R"({"pipelines": [
            {"id": "cam", "color_camera": {"id": "U"}, "gates": [{"id": "co"}]},
            {"id": "det", "gates": [{"id": "di"}, {"id": "do"}]},
            {"id": "trk", "gates": [{"id": "ti"}]}],
           "relations": {"di": ["co"], "ti": ["do"]}})",
       "cam=U[U] det=U[U] trk=U[U]", 0},
      {"two cameras feed one node: the smaller id first, in byte order",
       R"({"pipelines": [
            {"id": "c2", "color_camera": {"id": "b-2"}, "gates": [{"id": "o2"}]},
            {"id": "c1", "color_camera": {"id": "B-1"}, "gates": [{"id": "o1"}]},
            {"id": "mix", "gates": [{"id": "in"}]}],
           "relations": {"in": ["o2", "o1"]}})",
       "c2=b-2[b-2] c1=B-1[B-1] mix=B-1[B-1,b-2]", 0},
      {"a node no camera reaches",
       R"({"pipelines": [
            {"id": "cam", "color_camera": {"id": "U"}, "gates": [{"id": "co"}]},
            {"id": "lonely", "gates": [{"id": "li"}]}],
           "relations": {}})",
       "cam=U[U] lonely=[]", 0},
      {"a node no camera reaches keeps the stream it names (a trace node's)",
       R"({"pipelines": [
            {"id": "cam", "color_camera": {"id": "U"}, "gates": [{"id": "co"}]},
            {"id": "trace", "stream_uuid": "U", "gates": []},
            {"id": "empty", "stream_uuid": ""},
            {"id": "number", "stream_uuid": 7}],
           "relations": {}})",
       "cam=U[U] trace=U[U] empty=[] number=[]", 0},
      {"a node a camera reaches takes that camera's stream, not the one it names",
       R"({"pipelines": [
            {"id": "cam", "color_camera": {"id": "U"}, "gates": [{"id": "co"}]},
            {"id": "det", "stream_uuid": "V", "gates": [{"id": "di"}]}],
           "relations": {"di": ["co"]}})",
       "cam=U[U] det=U[U]", 0},
      {"a service node takes nothing and passes on nothing",
       R"({"pipelines": [
            {"id": "cam", "color_camera": {"id": "U"}, "gates": [{"id": "co"}]},
            {"id": "svc", "preset_source_is_service": true, "gates": [{"id": "si"}, {"id": "so"}]},
            {"id": "after", "gates": [{"id": "ai"}]}],
           "relations": {"si": ["co"], "ai": ["so"]}})",
       "cam=U[U] svc=[] after=[]", 0},
      {"a cycle fed by one camera",
       R"({"pipelines": [
            {"id": "cam", "color_camera": {"id": "U"}, "gates": [{"id": "co"}]},
            {"id": "a", "gates": [{"id": "ai"}, {"id": "ao"}]},
            {"id": "b", "gates": [{"id": "bi"}, {"id": "bo"}]}],
           "relations": {"ai": ["co", "bo"], "bi": ["ao"]}})",
       "cam=U[U] a=U[U] b=U[U]", 0},
      {"a relations key no node declares: one ERROR line, the rest propagates",
       R"({"pipelines": [
            {"id": "cam", "color_camera": {"id": "U"}, "gates": [{"id": "co"}]},
            {"id": "det", "gates": [{"id": "di"}]}],
           "relations": {"di": ["co"], "ghost": ["co"]}})",
       "cam=U[U] det=U[U]", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    vud::testing::TempDir dir;
    // Made anew for each row, before the check runs, so that a row counts its own lines and not
    // those of an earlier one.
    queue_testing::LogCapture capture;
    StreamUuidSanityCheck check;
    check.setLogger(queue_testing::makeTestLogger(dir));
    Context settings;
    settings["system"] = tree(c.system);
    check.check(settings);
    EXPECT_EQ(streamsOf(settings), c.streams);
    const auto errors = capture.matching(
        "StreamUuidSanityCheck::propagation - cannot find gate 'ghost' in set of linked nodes.");
    // An exact count, so a gate reported twice fails as well as one not reported.
    EXPECT_EQ(static_cast<int>(errors.size()), c.errorLines);
    for (const auto& line : errors) EXPECT_EQ(line.severity, boost::log::trivial::error);
  }
}

// The relation's input belongs to no pipeline node but to a part of "static_configuration". Such
// an owner must be found without an error line, and it must not show up among the nodes of the
// result.
TEST(StreamUuidSanityCheck, AStandingHandlersGateIsKnown) {
  vud::testing::TempDir dir;
  queue_testing::LogCapture capture;
  StreamUuidSanityCheck check;
  check.setLogger(queue_testing::makeTestLogger(dir));
  Context settings;
  settings["system"] = tree(R"({"pipelines": [
      {"id": "cam", "color_camera": {"id": "U"}, "gates": [{"id": "co"}]}],
      "relations": {"preview_frames": ["co"]}})");
  settings["static_configuration"] = tree(R"({"preview": {"draw_flag": "yes", "gates": [
      {"kind": "in", "id": "preview_frames", "internal_link": "camera_frame_update_event"}]}})");
  check.check(settings);
  EXPECT_EQ(streamsOf(settings), "cam=U[U]");
  // A part of the message is enough here, as no unknown gate may be reported, whatever its name.
  EXPECT_TRUE(capture.matching("cannot find gate").empty());
}

// Covers two ways past the result phase: a node skipped for want of an id, and the early return
// when "system" is missing. No logger is set, which is fine as neither tree leads to a message.
TEST(StreamUuidSanityCheck, LeavesNodesWithoutIdAndTreesWithoutSystemAlone) {
  StreamUuidSanityCheck check;
  Context settings;
  settings["system"] = tree(R"({"pipelines": [{"name": "anonymous"}], "relations": {}})");
  check.check(settings);
  // The whole node is compared, so an added "stream_uuid" or "streams_set" would fail here.
  EXPECT_EQ(show(settings.at("system").at("pipelines")[0L]),
            show(tree(R"({"name": "anonymous"})")));

  // A fresh workspace has nothing compiled yet.
  Context fresh = tree(R"({"run_params": {"a": 1}})");
  check.check(fresh);
  EXPECT_EQ(show(fresh), show(tree(R"({"run_params": {"a": 1}})")));
}

// The expected texts are complete, which fixes the format of the chain: a leading line break, then
// one entry per level, each level indented by one blank more, with the heading of the phase first
// and the cause last.
TEST(StreamUuidSanityCheck, RejectsMalformedListsWithTheNestedChain) {
  struct Case {
    const char* why;
    const char* system;
    std::string text;
  };
  const Case cases[] = {
      {"no relations", R"({"pipelines": []})",
       "\nexception: Relations formatting error\n exception: system/relations: expected an "
       "object, missing\n"},
      {"relations not lists of gates", R"({"pipelines": [], "relations": {"in": "out"}})",
       "\nexception: Relations formatting error\n exception: system/relations/in: expected "
       "an array of gates\n"},
      {"a gate without id; the node's secret stays hidden in the text",
       R"({"pipelines": [{"id": "n", "token": "hidden", "gates": [{"kind": "in"}]}],
           "relations": {}})",
       "\nexception: Node format error.\n{\n\t\"gates\": [\n\t\t{\n\t\t\t\"kind\": \"in\"\n\t\t}\n"
       "\t],\n\t\"id\": \"n\",\n\t\"token\": \"***\"\n}\n exception: gates/0/id: "
       "expected a text, missing\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    StreamUuidSanityCheck check;
    Context settings;
    settings["system"] = tree(c.system);
    // Comparing the full text also proves that the token appears as "***" and nowhere in clear.
    EXPECT_EQ(vud::testing::runtimeErrorOf([&] { check.check(settings); }), c.text);
  }
}

TEST(PathSanityCheck, WritesTheWorkspaceDirectoriesOverWhatTheDocumentsSay) {
  vud::testing::TempDir dir;
  auto paths = std::make_shared<ConfigurationPath>(dir.path());
  PathSanityCheck check(paths);
  // "modelzoo_dir" starts with a foreign value to show that it is overwritten; "other" stands
  // beside "paths" to show that neighbours survive.
  Context settings = tree(R"({"static_configuration": {"paths": {"modelzoo_dir": "/elsewhere"},
                                                      "other": 1}})");
  check.check(settings);
  const Context& written = settings.at("static_configuration").at("paths");
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"lantrix_home_dir", paths->homeDir},
      {"config_dir_lantrix", paths->configDir},
      {"database_dir_lantrix", paths->databaseDir},
      {"html_request_dir", paths->htmlRequestDir},
      {"modelzoo_dir", paths->modelzooDir},
      {"default_modules_settings_dir", paths->modulesSettingsDir},
      {"trash_path", paths->trashDir},
      {"defaults_config_dir", paths->defaultConfigDir},
      {"uad_templates_dir", paths->uadTemplatesDir},
  };
  // With the size equal to the list's, a key written by the check but not listed here fails the
  // test; the loop below then compares each value.
  EXPECT_EQ(written.size(), expected.size());
  for (const auto& [key, value] : expected) {
    EXPECT_EQ(written.at(key).as<std::string>(), value) << key;
  }
  EXPECT_EQ(settings.at("static_configuration").at("other").get<long>(), 1);
}

}  // namespace reconfiguration_sanity_checker_test
