/*
 * Drives the trace node on a real queue and checks what it leaves on disk and in the log. A small
 * source node passes injected tasks through its traced output, the trace node records them, and a
 * Python decoder turns the written files into JSON for the checks. The nodes run on threads of
 * their own, so a test sends steps, calls sync, and only then looks at files or messages; destroy
 * brings out the final file. Bounds, clock and disk room are replaced before the trace node's
 * worker starts. One test does without the rig and pushes steps straight into an inbox.
 */
#include "preview/trace_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "node_test_workers.h"
#include "pipeline/generic_handler_constructor.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "process_frames.h"
#include "processes/human_process.h"
#include "queue/queue_module_task_manager.h"
#include "queue_test_workers.h"
#include "vud/data/blob_data.h"

namespace trace_handler_test {

using Context = vud::data::context::v2::Context;
using Helper = GenericHandlerConstructor::AccessHelper;
using node_testing::arrayOf;
namespace types = QueueBaseTypes::SystemTypes;
namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;
namespace processes = vud::data::processes;
using ProcessPointer = std::shared_ptr<processes::ProcessBase>;

constexpr const char* kInject = "trace_test.inject";
constexpr const char* kFlush = "trace_test.flush";
// Neither node handles this type by name: settingsWith relates it to the gate "trace.processes",
// and so a task of this type reaches the trace node's "process_update" input.
constexpr const char* kProcessUpdates = "trace_test.processes";

// What a reader of a trace file relies on, as one JSON line.
constexpr const char* kDecoder = R"PY(
import json, struct, sys
import bson

data = open(sys.argv[1], "rb").read()
doc = bson.decode(data[1:])
dense = doc.get("$dense")
steps = []
for e in doc["sparse"]:
    steps.append({"block": e["block"], "known_block": e["block"] in doc["blocks"],
                  "known_input": e["input"] in doc["input"],
                  "objects": len(e["objects"]), "input": doc["input"][e["input"]]})
print(json.dumps({"lead": data[0], "length": struct.unpack("<i", data[1:5])[0],
                  "size": len(data), "meta": doc["meta"], "steps": steps,
                  "dense_shape": dense.get("shape") if isinstance(dense, dict) else None,
                  "has_dense_blob": isinstance(dense, dict) and "blob" in dense,
                  "processes": [p["id"] for p in doc["processes"]],
                  "blocks": sorted(b.get("type", "") for b in doc["blocks"].values())}))
)PY";

// One entry of a node's "gates" list. `link` is the name the node's own code uses for the gate,
// `id` the one by which the relations refer to it.
Context gate(const char* kind, const char* id, const char* link) {
  return Context{{"kind", kind}, {"id", id}, {"internal_link", link}};
}

// The test's traced node: sends each injected task through its output,
// whose link traces; a flush task runs `onFlush` on its worker, after every
// trace of the tasks injected before it has reached the trace node.
GenericHandlerConstructor sourceKind(std::function<void()>* onFlush) {
  // The kind keeps the pointer and follows it when a flush task runs, so the rig may register the
  // kind first and assign the function afterwards.
  GenericHandlerConstructor source("TraceTest.Source");
  source
      .addSystemTaskHandler(
          kInject,
          [](Queue::Task& task, std::shared_ptr<Queue>&, Helper& helper) {
            // A task is itself a Context, so the cast moves the payload on and leaves the type
            // behind; the output builds a new task from that payload.
            Context data = std::move(static_cast<Context&>(task));
            helper.callOutputFunctor("out", data);
          },
          GenericHandlerConstructor::TaskFilter{})
      .addSystemTaskHandler(
          kFlush,
          [onFlush](Queue::Task&, std::shared_ptr<Queue>&, Helper&) { (*onFlush)(); },
          GenericHandlerConstructor::TaskFilter{})
      .addOutputHandler(
          "out", content::FRAME,
          [](Context& data, Helper&) { return Queue::Task(std::move(data)); }, true);
  return source;
}

// Adds identity, stream and gate to the trace node's slice and nothing else: a key missing from
// `trace` stays missing, which lets a test see the node's default for it.
Context settingsWith(Context trace) {
  trace["id"] = "trace";
  trace["internal_name"] = "TraceHandler";
  trace["stream_uuid"] = "cam1";
  trace["gates"] = arrayOf({gate("in", "trace.processes", "process_update")});
  Context source{{"id", "src"},
                 {"internal_name", "TraceTest.Source"},
                 {"gates", arrayOf({gate("out", "src.out", "out")})}};
  Context relations;
  // Connects the gate to a plain task type, so that processUpdate can feed snapshots without a
  // further node that produces them.
  relations["trace.processes"] = arrayOf({Context(kProcessUpdates)});
  Context settings = node_testing::compiledSettings({source, trace}, std::move(relations));
  // The pipeline-wide switch, separate from the trace node's own "enabled": the source publishes
  // its trace events even when the node that receives them is switched off.
  settings["log_params"]["traces"]["enabled"] = true;
  return settings;
}

// An interval of 0 gives a test its file after one step without waiting for a clock; -1 gathers
// the steps for a single file at destruction.
Context traceSettings(bool enabled, int interval, bool frames) {
  return Context{{"enabled", enabled},
                 {"trace_interval_in_msec", interval},
                 {"with_framedump", frames}};
}

// A trace node "trace" and the traced node "src" on a real queue.
class TraceRig {
 public:
  // `prepare` sees the trace node before its worker starts.
  explicit TraceRig(Context trace, std::function<void(TraceHandlerImpl&)> prepare = {})
      : rig(settingsWith(std::move(trace))) {
    ModuleRegistry& registry = ModuleRegistry::getInstance();
    // Registered anew by each rig, because the kind holds the address of this rig's onFlush.
    registry.registerModule(sourceKind(&onFlush), "");
    registry.registerClassicModule<TraceHandler>("");
    // Runs on the source's worker and pushes the sentinel directly into the trace node, behind the
    // trace events of the tasks injected earlier. The node has no handler for the sentinel's type,
    // and its log line about the unknown type tells that everything ahead of it has been handled.
    onFlush = [this] {
      Queue::Task sentinel;
      sentinel.type = "trace_test.sentinel." + std::to_string(++sentinels);
      if (auto node = handler.lock()) node->pushTask(std::move(sentinel));
    };
    source = registry.getCreateFunction("TraceTest.Source")(rig.queue, rig.logger, rig.paths, "src");
    rig.queue->addWorker(source);
    // Created directly and not through the registry, since `prepare` needs the concrete type to
    // reach implementation().
    auto node = std::make_shared<TraceHandler>(rig.queue, rig.logger, rig.paths, "trace");
    handler = node;
    // Has to come before addWorker: the node's fields have no lock and belong to the worker thread
    // once it runs.
    if (prepare) prepare(node->implementation());
    rig.queue->addWorker(node);
    // Leaves the node to the queue. A reference held on here would keep it alive through destroy,
    // and its final file would not be written there.
    node.reset();
    // `enabled` is false until the settings are applied, so a step sent before this message could
    // go unrecorded.
    EXPECT_TRUE(capture.waitFor("*TraceHandlerImpl* tracing ")) << "settings applied";
    sync();
  }

  // Returns once the trace node has handled everything sent before.
  void sync() {
    // Worked out before the flush is sent, because the source's worker raises the counter: with
    // two sentinels so far this waits for number 3. The closing quote keeps number 1 from being
    // found in number 10.
    const std::string expected = "Unknown task type 'trace_test.sentinel." +
                                 std::to_string(sentinels.load() + 1) + "'";
    Queue::Task flush;
    flush.type = kFlush;
    rig.queue->addTask(std::move(flush), Queue::SYNCHRONOUS);
    ASSERT_TRUE(capture.waitFor(expected)) << expected;
  }

  // A step of the traced node on `picture`, with `objects` when not empty.
  void step(const cv::Mat& picture, std::vector<Context> objects = {}) {
    Queue::Task task;
    task.type = kInject;
    task["stream_uuid"] = "cam1";
    // Steps sent with the same cv::Mat count as one frame. A test that needs distinct frames must
    // pass separate pictures, even if they look alike.
    task["image"] =
        vud::data::ImageBlobData(vud::data::RawBlobData(picture, false), "BGR");
    if (!objects.empty()) task["objects"] = arrayOf(std::move(objects));
    rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }

  void processUpdate(Context processes) {
    Queue::Task task;
    task.type = kProcessUpdates;
    task["stream_uuid"] = "cam1";
    if (!processes.empty()) task["processes"] = std::move(processes);
    rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }

  // A trace event made by hand, as the node frame makes them.
  void tracedTask(const std::string& type, Context block, bool withFrame = true, int objects = 0) {
    Queue::Task traced;
    traced.type = type;
    // The number of objects can serve as a mark: the test of the lagging node sends step i with i
    // objects and reads from the file which steps survived.
    for (int i = 0; i < objects; ++i) traced["objects"].push_back(Context{{"id", long{i}}});
    traced["begin_timestamp"] = uint64_t{1700000000000};
    traced["complete_timestamp"] = uint64_t{1700000000001};
    if (withFrame) {
      traced["image"] = vud::data::ImageBlobData(
          vud::data::RawBlobData(cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)), false), "BGR");
    }
    // The description belongs to the traced task, not to the event around it. An empty map here is
    // the case of a step without a description.
    traced["block_info"] = std::move(block);
    // The event goes onto the queue by its type and bypasses the source node, so a test can choose
    // task types and descriptions that the source would not produce.
    Queue::Task event;
    event.type = types::DUMP_PROCESSING_TRACE_EVENT;
    event["stream_uuid"] = "cam1";
    event["traced_task"] = std::move(traced);
    rig.queue->addTask(std::move(event), Queue::SYNCHRONOUS);
  }

  // Ends the trace node (its final file included) and the traced node.
  void destroy() {
    // The queue gives up its workers, and with the last reference to the trace node its destructor
    // writes what is left. The check on the weak handle shows that nothing else kept the node
    // alive; if something did, a test would look for the final file too early.
    rig.queue->purgeQueueRuntime();
    source.reset();
    EXPECT_TRUE(handler.expired());
  }

  // The rig does not create this folder. Tests use that to put a regular file at the same path,
  // which makes the node's writes fail.
  std::string folder() const { return rig.workspace.file("traces"); }

  // The written files in the order they were written.
  std::vector<std::string> files() const {
    // Taken from the log and not from the folder, since UUID names and directory listings say
    // nothing about the order of writing. A message counts when it begins with the mark; what
    // follows the mark is the file's name.
    std::vector<std::string> names;
    for (const std::string& message : capture.messages()) {
      const std::string mark = "*TraceHandlerImpl* Trace written: ";
      if (message.rfind(mark, 0) == 0) names.push_back(folder() + "/" + message.substr(mark.size()));
    }
    return names;
  }

  // Hands over the whole file, leading byte included; the decoder itself skips that byte before it
  // reads the BSON document.
  static nlohmann::json decode(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    return nlohmann::json::parse(process_testing::runBsonDecoder(kDecoder, bytes));
  }

  // Declared before the rig, so it is already listening while the rig is built and still there
  // while the rig is torn down.
  queue_testing::LogCapture capture;
  node_testing::PipelineRig rig;
  std::function<void()> onFlush;
  // Raised on the source's worker and read by the test's thread in sync, hence atomic.
  std::atomic<int> sentinels{0};
  std::shared_ptr<QueueWorkerBase> source;
  // Weak, so that the rig does not prolong the node's life and destroy can tell whether it has
  // gone.
  std::weak_ptr<QueueWorkerBase> handler;
};

// Drops the file type from the mode, so that a folder and a file compare directly with 0700 and
// 0600.
unsigned modeOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 0777;
}

// A missing folder reads as an empty one. Hidden names are listed too, so a temporary left behind
// shows up in the count.
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

std::shared_ptr<processes::HumanProcess> person(const std::shared_ptr<unsigned int>& counter) {
  return std::make_shared<processes::HumanProcess>(counter, 1000, "cam1", "Cam 1");
}

Context processList(std::vector<ProcessPointer> list) {
  Context array;
  for (ProcessPointer& process : list) array.push_back(std::move(process));
  return array;
}

std::string idOf(const ProcessPointer& process) {
  // The trace node may be reading the same process on its worker, so the lock is held while the id
  // is read.
  auto lock = process->getLocker();
  return process->contextualize()[0].at("id").get<std::string>();
}

// The node is offered a step and a snapshot under settings that would write a file at once if it
// were enabled. That not even the folder exists shows that nothing was tried, at the step or at
// the end.
TEST(TraceHandlerTest, DisabledRecordsNothingEvenAtDestruction) {
  TraceRig r(traceSettings(false, 0, true));
  auto counter = std::make_shared<unsigned int>(0);
  r.step(process_testing::positionPicture(8, 6));
  r.processUpdate(processList({person(counter)}));
  // Makes sure the node has seen both tasks before it is destroyed; otherwise they might just
  // vanish with the inbox and the test would prove nothing.
  r.sync();
  r.destroy();
  EXPECT_FALSE(std::filesystem::exists(r.folder()));
  EXPECT_TRUE(r.capture.matching("Starting to write").empty());
}

TEST(TraceHandlerTest, IntervalZeroWritesAFilePerStep) {
  TraceRig r(traceSettings(true, 0, false));
  auto counter = std::make_shared<unsigned int>(0);
  const cv::Mat picture = process_testing::positionPicture(8, 6);

  // The first step writes at once; a step without objects has an empty list.
  r.step(picture);
  r.sync();
  ASSERT_EQ(r.files().size(), 1u);
  EXPECT_EQ(modeOf(r.folder()), 0700u);
  EXPECT_EQ(modeOf(r.files()[0]), 0600u);
  nlohmann::json first = r.decode(r.files()[0]);
  EXPECT_EQ(first["lead"], 1);
  // A BSON document begins with its own length, which does not count the byte in front of it: the
  // file is one byte longer than the length says.
  EXPECT_EQ(first["length"].get<long>() + 1, first["size"].get<long>());
  EXPECT_EQ(first["meta"]["source_id"], "cam1");
  EXPECT_TRUE(first["meta"].contains("trace_begin"));
  EXPECT_TRUE(first["meta"].contains("trace_end"));
  ASSERT_EQ(first["steps"].size(), 1u);
  EXPECT_TRUE(first["steps"][0]["known_block"]);
  EXPECT_TRUE(first["steps"][0]["known_input"]);
  EXPECT_EQ(first["steps"][0]["objects"], 0);
  EXPECT_EQ(first["steps"][0]["input"]["dense_id"], nullptr) << "the frame was not kept";
  EXPECT_FALSE(first["has_dense_blob"]) << "no image data without frame dumps";
  EXPECT_EQ(first["blocks"], nlohmann::json::array({"TraceTest.Source"}));

  // Empty or missing "processes" change nothing; a snapshot alone writes
  // nothing; the next step's file holds it and only the later step.
  r.processUpdate(Context(Context::VectorContextBase()));
  r.processUpdate(Context());
  auto someone = person(counter);
  r.processUpdate(processList({someone}));
  r.sync();
  // The first file took its step with it, and a trace without steps is not written even when the
  // interval has passed. The snapshot waits in the new trace for the next step.
  EXPECT_EQ(r.files().size(), 1u);
  r.step(picture, {Context{{"id", 1L}}, Context{{"id", 2L}}});
  r.sync();
  ASSERT_EQ(r.files().size(), 2u);
  EXPECT_NE(r.files()[0], r.files()[1]);
  nlohmann::json second = r.decode(r.files()[1]);
  ASSERT_EQ(second["steps"].size(), 1u);
  EXPECT_EQ(second["steps"][0]["objects"], 2);
  EXPECT_EQ(second["processes"], nlohmann::json::array({idOf(someone)}));

  // Files only, under their UUID names; nothing half-written left.
  std::vector<std::string> entries = folderEntries(r.folder());
  // A temporary left beside the two files would make three. A UUID in text form has 32 hex digits
  // and 4 hyphens, 36 characters.
  EXPECT_EQ(entries.size(), 2u);
  for (const std::string& name : entries) EXPECT_EQ(name.size(), 36u) << name;
}

TEST(TraceHandlerTest, FramesKeptOnceAndWrittenAtDestruction) {
  TraceRig r(traceSettings(true, -1, true));
  const cv::Mat shared = process_testing::positionPicture(8, 6);
  const cv::Mat other = process_testing::positionPicture(8, 6);
  r.step(shared);
  r.step(shared);
  r.step(other);
  r.sync();
  EXPECT_TRUE(r.files().empty()) << "a negative interval writes only at the end";
  r.destroy();
  ASSERT_EQ(r.files().size(), 1u);
  nlohmann::json trace = r.decode(r.files()[0]);
  ASSERT_EQ(trace["steps"].size(), 3u);
  // The order is frames, height, width, channels. Three steps give two frames because the first
  // two steps share a picture.
  EXPECT_EQ(trace["dense_shape"], nlohmann::json::array({2, 6, 8, 3}));
  EXPECT_EQ(trace["steps"][0]["input"]["dense_id"], trace["steps"][1]["input"]["dense_id"]);
  EXPECT_NE(trace["steps"][0]["input"]["dense_id"], trace["steps"][2]["input"]["dense_id"]);
}

TEST(TraceHandlerTest, StepsThatAreNotRecorded) {
  TraceRig r(traceSettings(true, 0, false));
  struct Case {
    std::string type;
    Context block;
    const char* why;
  };
  const Case kCases[] = {
      {types::ACTION_RECOGNITION_EVENT, Context{{"id", "har"}}, "action recognition is skipped"},
      {"trace_test.step", Context(Context::MapContextBase()), "no block description"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    r.tracedTask(c.type, c.block);
  }
  r.sync();
  // With an interval of 0 a recorded step would have produced a file by now, so no file means that
  // neither task was recorded.
  EXPECT_TRUE(r.files().empty());
  // The message comes from the second case. The first has a description and is passed over for its
  // type alone.
  EXPECT_EQ(r.capture.matching("No processing block info for trace collection found!").size(), 1u);
  // A step with a description is recorded (the control of the table), also
  // one without a frame, as the event nodes trace them.
  r.tracedTask("trace_test.step", Context{{"id", "block-1"}}, false);
  r.sync();
  ASSERT_EQ(r.files().size(), 1u);
  EXPECT_EQ(r.decode(r.files()[0])["steps"][0]["input"]["dense_id"], nullptr);
  EXPECT_TRUE(r.rig.errorTexts().empty());
}

TEST(TraceHandlerTest, NewSettingsWriteTheWaitingStepsFirst) {
  TraceRig r(traceSettings(true, -1, false));
  const cv::Mat picture = process_testing::positionPicture(8, 6);
  r.step(picture);
  r.step(picture);
  r.sync();
  EXPECT_TRUE(r.files().empty());

  // The slice loses its interval: back to 1000, after the waiting steps went out.
  Context without{{"enabled", true}};
  // The new slice has no interval, and the node must fall back to its default instead of keeping
  // the -1 from before.
  r.rig.feed.publish(settingsWith(without));
  r.sync();
  // Under -1 no check writes before destruction, so this file can come only from the change of
  // settings.
  ASSERT_EQ(r.files().size(), 1u);
  EXPECT_EQ(r.decode(r.files()[0])["steps"].size(), 2u);
  EXPECT_EQ(r.capture.matching("a file at most every 1000 ms").size(), 1u);
}

TEST(TraceHandlerTest, UnwritableFolderKeepsTheTrace) {
  // With the usual pause of a second the second step would come too soon after the failed try, and
  // no file would be written for it.
  TraceRig r(traceSettings(true, 0, false), [](TraceHandlerImpl& node) { node.retryPauseMs = 0; });
  const cv::Mat picture = process_testing::positionPicture(8, 6);
  // A regular file in the folder's place stops every user, whereas permission bits would not stop
  // a test run as root.
  std::ofstream(r.folder()) << "not a folder";
  r.step(picture);
  r.sync();
  EXPECT_TRUE(r.files().empty());
  auto errors = r.capture.matching("trace not written, kept: ");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find(r.folder()), std::string::npos) << errors[0].message;

  // Once the folder can be made, the next check writes everything.
  std::filesystem::remove(r.folder());
  r.step(picture);
  r.sync();
  ASSERT_EQ(r.files().size(), 1u);
  EXPECT_EQ(r.decode(r.files()[0])["steps"].size(), 2u);
}

// A disk that stays full: the kept trace must not grow until the process
// dies. Each step is a distinct frame of 8 x 6 x 3 bytes.
TEST(TraceHandlerTest, TraceThatCannotBeWrittenKeepsItsNewestStepsWithOneWarning) {
  // 144 bytes. The case bounded in bytes allows 12 of them, 1728 bytes, so there the thirteenth
  // frame pushes out the oldest step.
  constexpr uint64_t kFrameBytes = 8 * 6 * 3;
  struct Case {
    uint64_t maxSteps;
    uint64_t maxFrameBytes;
    bool reserveReached;  // else a file stands in the folder's place
    uint64_t kept;
    const char* why;
  };
  const Case kCases[] = {
      {20, 1u << 20, false, 20, "bounded in steps"},
      {1000, 12 * kFrameBytes, false, 12, "bounded in bytes of frames"},
      {20, 1u << 20, true, 20, "the disk at its reserve"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    std::atomic<uint64_t> room{UINT64_MAX};
    TraceRig r(traceSettings(true, 0, true), [&c, &room](TraceHandlerImpl& node) {
      node.keptTraceMaxSteps = c.maxSteps;
      node.keptTraceMaxFrameBytes = c.maxFrameBytes;
      node.retryPauseMs = 0;
      node.diskRoom = [&room](const std::string&) { return room.load(); };
    });
    if (c.reserveReached) {
      room = 0;
    } else {
      std::ofstream(r.folder()) << "not a folder";
    }
    // Keeps the pictures alive so that no two have the same address: the inbox tells frames apart
    // by their first pixel byte.
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 50; ++i) {
      frames.push_back(process_testing::positionPicture(8, 6));
      r.step(frames.back());
    }
    r.sync();
    // Interval and pause are both 0, so each of the 50 steps makes a try and each failed try logs
    // its error, while the dropped steps are warned of once.
    EXPECT_EQ(r.capture.matching("trace not written, kept: ").size(), 50u);
    if (c.reserveReached) {
      EXPECT_EQ(r.capture.matching("would eat into the disk's reserve").size(), 50u);
    }
    const auto warnings = r.capture.matching("trace files cannot be written: the oldest ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].severity, boost::log::trivial::warning);
    // The warning comes at the first overflow, when a single step has to go: with a bound of 20
    // that is at the twenty-first step. Later drops are counted without a message.
    EXPECT_NE(warnings[0].message.find("the oldest 1 steps"), std::string::npos)
        << warnings[0].message;

    // The next file holds what was kept and the step that found room.
    if (c.reserveReached) {
      room = UINT64_MAX;
    } else {
      std::filesystem::remove(r.folder());
    }
    frames.push_back(process_testing::positionPicture(8, 6));
    r.step(frames.back());
    r.sync();
    ASSERT_EQ(r.files().size(), 1u);
    const nlohmann::json written = r.decode(r.files()[0]);
    // The bounds are applied after a failed write, not before a try. The new step joins the 20
    // kept ones and the successful write takes all 21.
    EXPECT_EQ(written["steps"].size(), c.kept + 1);
    EXPECT_EQ(written["dense_shape"], nlohmann::json::array({c.kept + 1, 6, 8, 3}));
    // The total follows once a file is written: 50 steps less 20 kept makes 30, and less 12 kept
    // makes 38.
    EXPECT_EQ(r.capture.matching(std::to_string(50 - c.kept) + " steps were dropped").size(), 1u);
  }
}

// A full disk costs one look at its room per try, no serialised trace, and
// the tries are timed from the end of the last one: here each takes 2 s.
TEST(TraceHandlerTest, TriesOnAFullDiskArePacedFromTheirEndAndSerialiseNothing) {
  // The clock starts at 1000 s, far past the zero at which the node's last check stands, so the
  // first step is due at once.
  std::atomic<uint64_t> nowNs{1'000'000'000'000};
  std::atomic<bool> full{true};
  std::atomic<int> looks{0};
  TraceRig r(traceSettings(true, 800, true), [&](TraceHandlerImpl& node) {
    node.steadyNanoseconds = [&nowNs] { return nowNs.load(); };
    node.diskRoom = [&](const std::string&) -> uint64_t {
      ++looks;
      if (!full) return UINT64_MAX;
      // Moves the clock forward inside the try itself, so a pause counted from the try's beginning
      // would already be over when it ends.
      nowNs += 2'000'000'000;
      return 0;
    };
  });
  const cv::Mat picture = process_testing::positionPicture(8, 6);
  auto stepAfterMs = [&](uint64_t ms) {
    // The clock moves before the step is sent and sync returns after the node has handled it, so
    // the test does not shift the time during a check.
    nowNs += ms * 1'000'000;
    r.step(picture);
    r.sync();
  };
  struct Case {
    uint64_t afterMs;
    int looks;  // in all, after the step
    const char* why;
  };
  // In seconds from the start: the first try runs from 0 to 2. The step at 2.0 is not due, and the
  // one at 2.9 is past the 0.8 interval but within the pause of 1. The step at 3.1 tries until
  // 5.1, and the one at 6.099 is a millisecond short.
  const Case kCases[] = {
      {0, 1, "the first step tries at once"},
      {0, 1, "the try's own 2 s do not count"},
      {900, 1, "a failed try waits more than the interval"},
      {200, 2, "a second since the end of the last try"},
      {999, 2, "and again a second after that one's end"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    stepAfterMs(c.afterMs);
    EXPECT_EQ(looks.load(), c.looks);
  }
  EXPECT_EQ(r.capture.matching("trace not written, kept: ").size(), 2u);
  EXPECT_TRUE(r.capture.matching("Starting to write").empty()) << "nothing serialised";

  // Room again: the next due step writes everything kept.
  full = false;
  stepAfterMs(1000);
  ASSERT_EQ(r.files().size(), 1u);
  // Five steps from the table and the last one: two failed tries have cost the trace nothing.
  EXPECT_EQ(r.decode(r.files()[0])["steps"].size(), 6u);
}

// A disk with room for some frames but not all: the newest steps that fit
// go into a file rather than all waiting for room that may never come.
TEST(TraceHandlerTest, TraceLargerThanTheRoomLeftWritesItsNewestSteps) {
  // Frames large beside the steps' documents, as real ones are.
  constexpr uint64_t kFrameBytes = 160 * 120 * 3;
  // A sixteenth of the room stays for the documents: three frames fit.
  constexpr uint64_t kRoom = 3 * kFrameBytes * 16 / 15 + 16;
  // The room is 184336 bytes. A sixteenth, 11521, is set aside, and the remaining 172815 just hold
  // three frames of 57600 bytes, 172800 together. The interval of -1 leaves the write to
  // destruction, where all ten steps are weighed at once.
  TraceRig r(traceSettings(true, -1, true), [](TraceHandlerImpl& node) {
    node.diskRoom = [](const std::string&) { return kRoom; };
  });
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 10; ++i) {
    frames.push_back(process_testing::positionPicture(160, 120));
    r.step(frames.back(), {Context{{"id", static_cast<long>(i)}}});
  }
  r.sync();
  r.destroy();
  ASSERT_EQ(r.files().size(), 1u);
  const nlohmann::json written = r.decode(r.files()[0]);
  EXPECT_EQ(written["steps"].size(), 3u);
  EXPECT_EQ(written["dense_shape"], nlohmann::json::array({3, 120, 160, 3}));
  const auto warnings = r.capture.matching("bytes of room beyond its reserve: the oldest 7 steps");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, boost::log::trivial::warning);
}

// Carries neither stream nor block description, because it is read back from the inbox and never
// handled by a node. An empty picture gives a step without an image.
Queue::Task tracedStep(const cv::Mat& frame) {
  Queue::Task traced;
  traced.type = "trace_test.step";
  if (!frame.empty()) {
    traced["image"] = vud::data::ImageBlobData(vud::data::RawBlobData(frame, false), "BGR");
  }
  Queue::Task event;
  event.type = types::DUMP_PROCESSING_TRACE_EVENT;
  event["traced_task"] = std::move(traced);
  return event;
}

// The inbox of a trace node whose worker lags: the oldest waiting steps
// are emptied, in order, so that their frames go.
TEST(TraceHandlerTest, WaitingStepsKeepTheNewestWithinTheirBounds) {
  const cv::Mat shared(6, 8, CV_8UC3);  // 144 bytes
  struct Case {
    uint64_t maxSteps;
    uint64_t maxFrameBytes;
    bool sharedFrame;
    bool withFrames;
    std::vector<bool> whole;  // per step read, oldest first
    const char* why;
  };
  // With frames of 144 bytes, a bound of 300 holds two (288) and a third would make 432. Five
  // steps sharing one frame count 144 and stay under 200. Under a bound of 100 even one frame is
  // too large, yet the newest step keeps it.
  const Case kCases[] = {
      {3, 1u << 20, false, true, {false, false, true, true, true}, "bounded in steps"},
      {9, 300, false, true, {false, false, false, true, true}, "bounded in bytes of frames"},
      {9, 200, true, true, {true, true, true, true, true}, "a shared frame counts once"},
      {9, 0, false, false, {true, true, true, true, true}, "steps without frames"},
      {9, 100, false, true, {false, false, false, false, true}, "the newest waits whole"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    auto waiting = std::make_shared<WaitingTracedSteps>();
    waiting->setBounds(c.maxSteps, c.maxFrameBytes);
    // The inbox stands alone here: pushing and reading both happen on the test's thread, so it is
    // exact which steps wait at any moment.
    QueueModuleTaskManager inbox(nullptr);
    inbox.addTaskPackageHandler(types::DUMP_PROCESSING_TRACE_EVENT, waiting);
    std::vector<cv::Mat> frames;
    // Twice: the bounds count only what still waits.
    for (int round = 0; round < 2; ++round) {
      for (size_t i = 0; i < c.whole.size(); ++i) {
        // clone() gives the step pixels of its own, while copying `shared` only adds a reference
        // to the same ones.
        frames.push_back(!c.withFrames ? cv::Mat() : c.sharedFrame ? shared : shared.clone());
        inbox.pushNewTask(tracedStep(frames.back()));
      }
      size_t dropped = 0;
      for (size_t i = 0; i < c.whole.size(); ++i) {
        Queue::Task read;
        // A dropped step still takes its turn as an emptied task, so as many tasks come out as
        // went in and a timeout of 0 is enough.
        ASSERT_TRUE(inbox.getTaskWithTimeout(read, 0));
        EXPECT_EQ(read.type, types::DUMP_PROCESSING_TRACE_EVENT);
        EXPECT_EQ(!read.empty(), c.whole[i]) << "step " << i;
        if (read.empty()) {
          ++dropped;
          // One reference is the vector's own, so neither the inbox nor the emptied task holds the
          // pixels any more. The index skips earlier rounds: in the second round of five, step 0
          // is frames[5]. The cases with a shared frame or none drop nothing and do not get here.
          EXPECT_EQ(frames[frames.size() - c.whole.size() + i].u->refcount, 1) << "frame let go";
        }
      }
      // The count starts again after each call, so the second round is compared with its own drops
      // alone.
      EXPECT_EQ(waiting->takeDropped(), dropped);
    }
  }
}

// A node held up (here by a process it waits to read) drops the oldest
// waiting steps with one counted WARNING and records the rest.
TEST(TraceHandlerTest, LaggingNodeDropsItsOldestWaitingStepsWithACountedWarning) {
  TraceRig r(traceSettings(true, -1, true),
             [](TraceHandlerImpl& node) { node.waitingSteps->setBounds(3, 1u << 20); });
  auto counter = std::make_shared<unsigned int>(0);
  auto someone = person(counter);
  {
    // The node's worker stops at this lock when it reads the snapshot, and the steps sent after it
    // pile up in the inbox. The lock has to go before sync, which would otherwise wait for a
    // worker that cannot move on.
    auto held = someone->getLocker();
    r.processUpdate(processList({someone}));
    // Step i has i objects; each has a frame of its own.
    for (int i = 0; i < 8; ++i) r.tracedTask("trace_test.step", Context{{"id", "b"}}, true, i);
  }
  r.sync();
  r.destroy();
  const auto warnings = r.capture.matching("traced steps waiting for this node dropped");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].severity, boost::log::trivial::warning);
  // Eight steps are sent and three may wait, so five go. Nothing was dropped earlier, and the
  // total in the same message is also five.
  EXPECT_NE(warnings[0].message.find("the oldest 5 traced steps"), std::string::npos)
      << warnings[0].message;
  EXPECT_NE(warnings[0].message.find("(5 in all)"), std::string::npos) << warnings[0].message;
  ASSERT_EQ(r.files().size(), 1u);
  const nlohmann::json steps = r.decode(r.files()[0])["steps"];
  ASSERT_EQ(steps.size(), 3u);
  // The survivors are steps 5, 6 and 7, still in order, known by their numbers of objects.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(steps[i]["objects"], 5 + i);
  // An emptied step keeps its event type, so the node recognises it and passes over it; without
  // the type it would be reported as an unknown task.
  EXPECT_TRUE(r.capture.matching("Unknown task type ''").empty());
  EXPECT_TRUE(r.rig.errorTexts().empty());
}

TEST(TraceHandlerTest, FailingFinalSaveEndsQuietly) {
  TraceRig r(traceSettings(true, -1, false));
  std::ofstream(r.folder()) << "not a folder";
  r.step(process_testing::positionPicture(8, 6));
  r.sync();
  r.destroy();
  // The interval of -1 allows no try before destroy, so this one error comes from the final write,
  // which logs the failure and lets the destruction go on.
  EXPECT_EQ(r.capture.matching("trace not written, kept: ").size(), 1u);
  EXPECT_TRUE(r.files().empty());
}

}  // namespace trace_handler_test
