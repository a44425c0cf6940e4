// Processing traces and the frame store on the agent itself: the region road
// of agent_road_rig followed by the object process handler, the aggregation
// node, the processes filter and the events filter, with tracing switched on
// in the workspace's log parameters, a trace node fed by the aggregation
// node's updates and a frame store fed by the camera's frames, all declared
// in the workspace's settings.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core/mat.hpp>

#include "agent_road_rig.h"
#include "in_process_road_agent.h"
#include "node_test_workers.h"
#include "process_frames.h"
#include "queue_test_workers.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace agent_trace_road_test {

using agent_road_rig::gate;
using node_testing::arrayOf;
using vud::data::JSONSerializer;
using vud::data::context::v2::Context;

// No node declared here has an out gate of this name: askFrames publishes these tasks itself, and
// the relation of "frames_ask" leads them to the frame store.
constexpr const char* kFrameRequests = "frame_requests";

// Extends the rig's road by six nodes. A relation is keyed by the name of an in gate and lists the
// sources that feed it, so a gate renamed in a node must be renamed in the relations below as
// well.
Context declaration(const std::string& clip) {
  Context root = agent_road_rig::roadDeclaration(clip);
  // Taken by reference, so that the flag lands in `root` and not in a copy.
  for (Context& node : root["pipelines"])
    if (node.at("id").get<std::string>() == "tracker") node["make_crop"] = true;
  Context objects{{"id", "objects"}, {"internal_name", "ObjectsProcessHandler"}};
  objects["class_name"] = "body";
  objects["gates"] = arrayOf(
      {gate("in", "objects_tracks_in", "objects_tracking"),
       gate("in", "objects_lost_in", "objects_lost"), gate("out", "object_updates", "process_update"),
       gate("out", "object_losses", "process_lost"), gate("out", "object_events", "event_post")});
  Context aggregation{{"id", "aggregation"}, {"internal_name", "AggregationProcess"}};
  aggregation["gates"] = arrayOf({gate("in", "aggregate_updates", "process_update"),
                                  gate("in", "aggregate_losses", "process_lost"),
                                  gate("out", "aggregated", "process_update_aggregated"),
                                  gate("out", "aggregated_losses", "send_process_lost")});
  Context activities{{"id", "activities"}, {"internal_name", "ProcessesFilter"}};
  activities["enable_activities"] = true;
  activities["gates"] = arrayOf({gate("in", "activity_updates_in", "process_update_in"),
                                 gate("in", "activity_losses_in", "process_lost_in"),
                                 gate("out", "activity_updates", "process_update_out"),
                                 gate("out", "activity_losses", "process_lost_out")});
  Context events = JSONSerializer::deserialize(R"({"id": "events",
    "internal_name": "EventsFilter", "face_events": {},
    "region_events": {"line_crossing": {"enable": true}}})");
  events["gates"] =
      arrayOf({gate("in", "events_in", "event_in"), gate("in", "events_losses_in", "process_lost"),
               gate("out", "events_passed", "event_post")});
  // The values here go with the checks in Seen: the stream must be the "cam1" expected as each
  // trace's source, and the frame dump supplies the shapes that are counted.
  Context trace{{"id", "trace"},
                {"internal_name", "TraceHandler"},
                {"stream_uuid", "cam1"},
                {"enabled", true},
                {"trace_interval_in_msec", 0},
                {"with_framedump", true}};
  trace["gates"] = arrayOf({gate("in", "trace_processes", "process_update")});
  Context frames{{"id", "frames"},
                 {"internal_name", "DumpFramesHandler"},
                 {"max_frame_dump_capacity", 50}};
  frames["gates"] = arrayOf(
      {gate("in", "frames_in", "frame_update"), gate("in", "frames_ask", "frame_request")});

  // The nodes are moved from here on, so their gates have to be complete before this loop.
  for (Context* node : {&objects, &aggregation, &activities, &events, &trace, &frames})
    root["pipelines"].push_back(std::move(*node));
  // Two sources feed two nodes each: "object_losses" goes to the aggregation and the events
  // filter, "aggregated" to the processes filter and the trace node.
  Context& relations = root["relations"];
  relations["objects_tracks_in"] = arrayOf({Context(agent_road_rig::kTracks)});
  relations["objects_lost_in"] = arrayOf({Context(agent_road_rig::kLost)});
  relations["aggregate_updates"] = arrayOf({Context("object_updates")});
  relations["aggregate_losses"] = arrayOf({Context("object_losses")});
  relations["activity_updates_in"] = arrayOf({Context("aggregated")});
  relations["activity_losses_in"] = arrayOf({Context("aggregated_losses")});
  relations["events_in"] = arrayOf({Context("object_events")});
  relations["events_losses_in"] = arrayOf({Context("object_losses")});
  relations["trace_processes"] = arrayOf({Context("aggregated")});
  relations["frames_in"] = arrayOf({Context("frames")});
  relations["frames_ask"] = arrayOf({Context(kFrameRequests)});
  return root;
}

// The trace files named one a line in the input, summarised by Python's
// bson module.
constexpr const char* kDecoder = R"PY(
import json, sys
import bson

out = []
for path in open(sys.argv[1]).read().split("\n"):
    if not path:
        continue
    body = open(path, "rb").read()
    assert body[0] == 1, "no leading byte 1"
    doc = bson.decode(body[1:])
    dense = doc.get("$dense")
    out.append({"source": doc["meta"]["source_id"],
                "blocks": sorted(set(doc["blocks"][e["block"]].get("type", "")
                                     for e in doc["sparse"])),
                "shape": dense.get("shape") if isinstance(dense, dict) else None,
                "classes": [p.get("object", {}).get("class") for p in doc["processes"]]})
print(json.dumps(out))
)PY";

// What the trace files of the folder hold; each file is read once.
struct Seen {
  // File names already taken up; its size is also the number of files read.
  std::set<std::string> read;
  std::set<std::string> blocks;
  // Frames seen, and frames of another size than the cut's.
  std::size_t frames = 0;
  std::size_t otherFrames = 0;
  bool someProcesses = false;
  bool allFromCam1 = true;

  // Reads the files that appeared since the last call.
  void update(const std::string& folder) {
    std::string paths;
    // The folder may not be there yet when polling starts; that counts as nothing new, not as a
    // failure.
    if (!std::filesystem::is_directory(folder)) return;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // The order matters: a name with a leading dot is skipped before insert() could record it,
      // so the same file is still picked up if it later appears under a plain name.
      if (name.front() == '.' || !read.insert(name).second) continue;
      paths += entry.path().string() + "\n";
    }
    if (paths.empty()) return;
    // All new files go to the decoder in one list, so a poll costs one Python run at most. The
    // script skips the empty piece after the last line break.
    const std::vector<unsigned char> list(paths.begin(), paths.end());
    for (const auto& trace :
         nlohmann::json::parse(process_testing::runBsonDecoder(kDecoder, list))) {
      for (const auto& block : trace["blocks"]) blocks.insert(block.get<std::string>());
      if (trace["source"] != "cam1") allFromCam1 = false;
      for (const auto& objectClass : trace["classes"])
        if (objectClass == "body") someProcesses = true;
      // Looked at last, because a trace without a frame still adds its blocks and classes above.
      const auto& shape = trace["shape"];
      if (shape.is_null()) continue;  // an event node's steps alone
      ++frames;
      // Rows come before columns: [1, 720, 640, 3] passes, while a whole camera frame, [1, 720,
      // 1280, 3], counts as another size. The length is tested first, since indexing a const JSON
      // array past its end is undefined.
      if (shape.size() != 4 || shape[1] != 720 || shape[2] != 640 || shape[3] != 3) ++otherFrames;
    }
  }
  bool complete() const { return blocks.size() >= 3 && someProcesses && frames > 0; }
  std::string describe() const {
    std::string text = std::to_string(read.size()) + " files; blocks:";
    for (const std::string& block : blocks) text += " " + block;
    return text + (someProcesses ? "; processes" : "; no processes") + "; " +
           std::to_string(frames) + " with frames";
  }
};

// Empty while no handler takes the requests yet: a request published then
// reaches nobody, and the caller asks again.
Context askFrames(Queue& queue, Context bounds) {
  if (!queue.hasSubscriber(kFrameRequests)) return Context();
  // This function keeps its own reference to the promise, so a task dropped unanswered does not
  // break it: the wait then runs out and gives an empty result instead of an exception.
  auto promise = std::make_shared<std::promise<Context>>();
  std::future<Context> answer = promise->get_future();
  // The bounds become the task's own fields, and the type and promise are added to them. Empty
  // bounds set no limit in time.
  Queue::Task task(std::move(bounds));
  task.type = kFrameRequests;
  task["frames_promise"] = promise;
  queue.addTask(std::move(task), Queue::SYNCHRONOUS);
  if (answer.wait_for(queue_testing::kPatience) != std::future_status::ready) return Context();
  return answer.get();
}

// Both halves run against one live agent: first the frame store is queried through the queue, then
// the trace folder is polled on disk.
TEST(AgentTraceRoadTest, TracesInTheWorkspaceAndFramesFromTheStore) {
  vud::testing::TempDir media;
  const std::string clip = media.path() + "/road.avi";
  agent_road_rig::makeClip(clip);
  vud::testing::TempDir workspace;
  agent_road_rig::writeWorkspace(workspace.path(), declaration(clip));
  // The stream is a temporary, so the file is closed and complete before the agent starts. It
  // creates the file but not its folder, which must exist by now.
  std::ofstream(workspace.file("config/log_params.json"))
      << R"({"sev_level": "INFO", "auto_flush": "yes", "traces": {"enabled": true}})";
  const std::string folder = workspace.file("traces");

  agent_road_rig::InProcessAgent agent(workspace.path());
  std::shared_ptr<Queue> queue = agent.queue();
  ASSERT_TRUE(queue);

  // The frame store: the last second of the camera's frames, in order.
  Context all;
  // Shared by both polling loops: time spent waiting for the first frames is taken from the time
  // left for the traces.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (all.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    all = askFrames(*queue, Context());
    if (all.size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_GE(all.size(), 3u) << "the store holds the camera's frames";
  // Index -1 is the last element, the newest frame as the store answers in order.
  const uint64_t newest = all[-1].at("timestamp").get<uint64_t>();
  std::vector<uint64_t> expected;
  for (const Context& frame : all) {
    const uint64_t stamp = frame.at("timestamp").get<uint64_t>();
    // Both ends count: with the newest at 50000, a frame at 49000 is expected and one at 48999 is
    // not.
    if (stamp + 1000 >= newest) expected.push_back(stamp);
  }
  // The camera goes on while this is asked. The upper bound keeps out frames stored since the
  // first answer, so the two lists can be compared exactly.
  const Context lastSecond = askFrames(
      *queue, Context{{"begin_timestamp", newest - 1000}, {"end_timestamp", newest}});
  std::vector<uint64_t> stamps;
  for (const Context& frame : lastSecond) {
    stamps.push_back(frame.at("timestamp").get<uint64_t>());
    EXPECT_EQ(frame.at("stream_uuid").get<std::string>(), "cam1");
    // The store is fed by the camera's frames, hence the full 1280 x 720 here against the 640 x
    // 720 cut in the traces.
    const cv::Mat& image = frame.at("image").as<cv::Mat>();
    EXPECT_EQ(image.cols, 1280);
    EXPECT_EQ(image.rows, 720);
  }
  EXPECT_EQ(stamps, expected);
  // Drops the test's own hold on the queue, so that it does not outlive the agent's use of it
  // through stop().
  queue.reset();

  // The traces: files whose steps name the detector, the tracker and the
  // region node, with the cut's frames and the object's process documents.
  Seen seen;
  while (!seen.complete() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    seen.update(folder);
  }
  EXPECT_EQ(agent.stop(), 0);
  // Asked again because the loop also ends at the deadline; the description then shows which part
  // was missing.
  EXPECT_TRUE(seen.complete()) << seen.describe();
  EXPECT_GE(seen.read.size(), 2u);
  EXPECT_TRUE(seen.allFromCam1);
  EXPECT_GT(seen.frames, 0u);
  EXPECT_EQ(seen.otherFrames, 0u);
  // Goes over the folder itself after the stop, so files written since the last poll are checked
  // too. A UUID in text form has 32 hex digits and 4 hyphens, 36 characters, which leaves no room
  // for an extension.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().size(), 36u) << "UUID names only";
}

}  // namespace agent_trace_road_test
