// The lantrix program writing processing traces: the camera, the cropper,
// the bright-box detector on the accelerator stand-in and the tracker of
// agent_road_rig, with tracing switched on in the log parameters and two
// trace nodes: one writing every 500 ms, one only when it is destroyed, at
// shutdown. The program runs as a process of its own and ends on SIGINT.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_road_rig.h"
#include "lantrix_program.h"
#include "node_test_workers.h"
#include "process_frames.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"
#include "vud/utils/timestamp.h"

namespace trace_files_cli_test {

namespace fs = std::filesystem;
using agent::testing::LantrixProcess;
using agent_road_rig::gate;
using node_testing::arrayOf;
using nlohmann::json;
using Context = vud::data::context::v2::Context;

constexpr std::chrono::seconds kPatience(90);

// The trace files named one a line in the input: per file its source and
// the block types of its steps.
constexpr const char* kDecoder = R"PY(
import json, sys
import bson

out = []
for path in open(sys.argv[1]).read().split("\n"):
    if not path:
        continue
    body = open(path, "rb").read()
    assert body[0] == 1, "no leading byte 1"
    assert int.from_bytes(body[1:5], "little") == len(body) - 1, "length field"
    doc = bson.decode(body[1:])
    out.append({"source": doc["meta"]["source_id"], "steps": len(doc["sparse"]),
                "blocks": sorted(set(doc["blocks"][e["block"]].get("type", "")
                                     for e in doc["sparse"])),
                "begins": [e["begin_timestamp"] for e in doc["sparse"]],
                "completes": [e["complete_timestamp"] for e in doc["sparse"]]})
print(json.dumps(out))
)PY";

// The trace nodes name the camera whose steps they record.
Context traceNode(const char* id, int interval) {
  Context node{{"id", id},
               {"internal_name", "TraceHandler"},
               {"stream_uuid", "cam1"},
               {"enabled", true},
               {"trace_interval_in_msec", interval},
               {"with_framedump", true}};
  node["gates"] = Context(Context::VectorContextBase());
  return node;
}

// The road without its region node, and the two trace nodes.
Context declaration(const std::string& clip) {
  Context road = agent_road_rig::roadDeclaration(clip);
  Context root;
  for (Context& node : road["pipelines"])
    if (node.at("id").get<std::string>() != "roi") root["pipelines"].push_back(node);
  root["pipelines"].push_back(traceNode("trace", 500));
  root["pipelines"].push_back(traceNode("trace_at_exit", -1));
  root["relations"] = road["relations"];
  root["relations"].erase("roi_tracks_in");
  root["relations"].erase("roi_lost_in");
  return root;
}

// Finished traces only: a hidden name is a trace still being written, which
// the agent renames when it is whole.
std::vector<fs::path> traceFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::is_directory(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().front() != '.') files.push_back(entry.path());
  }
  return files;
}

// The trace files' form of a time.
std::string isoNow(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch());
  return vud::utils::timestamp::timestamp_to_iso_8601(static_cast<uint64_t>(ms.count()), true);
}

json decode(const std::vector<fs::path>& files) {
  std::string list;
  for (const fs::path& file : files) list += file.string() + "\n";
  return json::parse(process_testing::runBsonDecoder(
      kDecoder, std::vector<unsigned char>(list.begin(), list.end())));
}

TEST(LantrixTraceFiles, TracesWhileRunningAndOneMoreAtShutdown) {
  vud::testing::TempDir dir;
  const fs::path ws = fs::path(dir.path()) / "ws";
  const std::string clip = dir.file("road.avi");
  agent_road_rig::makeClip(clip);
  agent_road_rig::writeWorkspace(ws.string(), declaration(clip));
  std::ofstream(ws / "config/log_params.json")
      << R"({"sev_level": "DEBUG", "auto_flush": "yes", "traces": {"enabled": true}})";
  const fs::path folder = ws / "traces";
  // What a hard stop leaves of a write: gone at the next start.
  fs::create_directories(folder);
  std::ofstream(folder / ".6b1f0c2e-cut-short.part") << "half a trace";

  const auto startedAt = std::chrono::system_clock::now();
  LantrixProcess agent(dir.path(), ws);
  // Frames reach the nodes once the detector's model is loaded.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (traceFiles(folder).empty() && agent.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(traceFiles(folder).empty()) << agent.output();
  EXPECT_FALSE(fs::exists(folder / ".6b1f0c2e-cut-short.part"));
  // Tracing goes on: a second file, at least 500 ms after the first. More
  // would count the frames the road had time for. A hang guard of its own.
  const auto goesOn = std::chrono::steady_clock::now() + kPatience;
  while (traceFiles(folder).size() < 2 && agent.running() &&
         std::chrono::steady_clock::now() < goesOn) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::vector<fs::path> running = traceFiles(folder);
  agent.interrupt();
  ASSERT_EQ(agent.wait(), 0) << agent.output();

  // The files of the run, then those written after SIGINT: the periodic
  // node's, while frames still pass during shutdown, and the whole run of
  // the other node.
  const json whileRunning = decode(running);
  ASSERT_EQ(whileRunning.size(), running.size());
  ASSERT_GE(running.size(), 2u) << "the periodic node wrote once\n" << agent.output();
  std::size_t runningSteps = 0;
  for (const json& trace : whileRunning) runningSteps += trace["steps"].get<std::size_t>();
  std::vector<fs::path> atExit;
  const std::set<fs::path> before(running.begin(), running.end());
  for (const fs::path& file : traceFiles(folder))
    if (before.count(file) == 0) atExit.push_back(file);
  const json lastFiles = decode(atExit);
  ASSERT_EQ(lastFiles.size(), atExit.size());
  ASSERT_GE(lastFiles.size(), 1u);
  const json* whole = nullptr;
  for (const json& trace : lastFiles)
    if (whole == nullptr || trace["steps"] > (*whole)["steps"]) whole = &trace;
  // Both nodes take every step from the first frame on; how the periodic
  // node's share out over its files depends on the machine.
  EXPECT_GE((*whole)["steps"].get<std::size_t>(), runningSteps)
      << "the node that writes only at its end holds the whole run";
  const std::set<std::string> blocks((*whole)["blocks"].begin(), (*whole)["blocks"].end());
  EXPECT_EQ(blocks.size(), 2u) << "the detector's and the tracker's steps";
  EXPECT_NE(agent.out().find("Trace written: "), std::string::npos);

  // Every step began when its node took the frame: in the run, and no
  // later than it completed.
  const std::string runStarted = isoNow(startedAt);
  ASSERT_FALSE(whileRunning.empty());
  for (const json* files : {&whileRunning, &lastFiles}) {
    for (const json& trace : *files) {
      EXPECT_EQ(trace["source"], "cam1");
      for (std::size_t i = 0; i < trace["begins"].size(); ++i) {
        const std::string begin = trace["begins"][i];
        EXPECT_GE(begin, runStarted);
        EXPECT_LE(begin, trace["completes"][i].get<std::string>());
      }
    }
  }
}

}  // namespace trace_files_cli_test
