// TraceHandler: the pipeline node kind "TraceHandler", which records
// processing traces into files in the workspace.
//
// Nodes whose tracing is on (global "log_params"/"traces"/"enabled" and
// gates marked "task_tracing") publish a DUMP_PROCESSING_TRACE_EVENT beside
// each traced output; this node adds each such step (frame, block
// description, objects, times) to an in-memory trace, adds the process
// snapshots that reach its input gate "process_update" (PROCESS), and at
// most once per interval writes the trace as a file "traces/<UUID>" of the
// workspace (one byte 1, then the trace's BSON document) and starts a new
// one. A node whose tracing is on writes what it holds once more when it is
// destroyed.
//
//   {"id": "trace", "internal_name": "TraceHandler", "stream_uuid": "cam1",
//    "enabled": true, "trace_interval_in_msec": 1000, "with_framedump": false,
//    "gates": [{"internal_link": "process_update", "id": "trace.processes",
//               "kind": "in"}]}
//
// "trace_interval_in_msec" 0 writes a file after every traced step, a
// negative value only at destruction. A file is written to a temporary name
// and renamed; when it cannot be written the error is logged and the trace
// is kept for the next check, its newest steps only (keptTraceMaxSteps,
// keptTraceMaxFrameBytes): the first steps dropped are told in a WARNING,
// the total once a file is written again. On disk, trace files stop short
// of the free space the disk keeps in reserve (vud::utils::kFreeReserve);
// nothing removes old ones. The folder is made owner-only (0700), the files
// 0600: they hold frames and process documents.
//
// Created by the node spawner through the module registry and owned by the
// queue. Everything but pushTask and getFilterResult runs on the worker
// thread; the final file is written by the thread that releases the
// implementation, after the worker has ended.
#pragma once

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/hand_written_handler_loop.h"
#include "queue/queue.h"
#include "vud/data/context.h"
#include "vud/data/trace.h"
#include "vud/utils/disk_space.h"

class ConfigurationPath;
class Logger;

class TraceHandlerImpl;

class TraceHandler : public HandWrittenHandlerFront<TraceHandlerImpl> {
 public:
  TraceHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
               std::shared_ptr<ConfigurationPath>& paths, const std::string& name);
};

namespace trace_files {

// Writes `bytes` as "<folder>/<name>": the folder is created (0700) when
// missing, the bytes go to a temporary file (0600) in it that is then
// renamed. Returns the empty string on success, else what failed, naming
// the path; nothing is left behind under the final name on failure.
std::string writeTraceFile(const std::string& folder, const std::string& name,
                           const std::vector<unsigned char>& bytes);

// The trace file's bytes: the document of a packed copy of `trace` (the
// trace itself stays open for more steps).
std::vector<unsigned char> serializeTrace(const vud::data::Trace& trace);

}  // namespace trace_files

class TraceHandlerImpl : public HandWrittenHandlerCore {
 public:
  // What a trace kept for want of a file may hold: about 35 s of 720p frames
  // at 5 fps, and minutes of steps without frames.
  static constexpr uint64_t kKeptTraceMaxSteps = 10000;
  static constexpr uint64_t kKeptTraceMaxFrameBytes = 256ull << 20;

  TraceHandlerImpl(std::shared_ptr<Logger> logger,
                   std::shared_ptr<ConfigurationPath> configurationPath, std::weak_ptr<Queue> queue,
                   const std::string& nodeName, const Context& defaults);
  // Writes what is collected while tracing is on; never throws.
  ~TraceHandlerImpl() override;

  void handleSettingsFetchEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void onDumpProcessingTraceEvent(std::shared_ptr<Queue>& queue, Queue::Task& task);
  void handleProcesses(Queue::Task& task, std::shared_ptr<Queue>& queue);

  // Writes the trace as a new file and starts a new trace; nothing when the
  // trace holds no step. False when the file could not be written: the
  // error is logged and the trace kept within its bounds.
  bool saveTraceToBson();

  // The node's state; the worker thread alone touches it while it runs.
  Context traceMeta;
  vud::data::Trace trace;
  bool enabled = false;
  bool withFramedump = false;
  int64_t traceIntervalMs = 1000;
  // Steady-clock nanoseconds of the last check that passed; the epoch at
  // first, so the first recorded step writes a file at once.
  uint64_t lastTraceFileNs = 0;
  // The bounds of a kept trace; tests set them before the worker starts.
  uint64_t keptTraceMaxSteps = kKeptTraceMaxSteps;
  uint64_t keptTraceMaxFrameBytes = kKeptTraceMaxFrameBytes;
  // Steps dropped from kept traces since the last file was written.
  uint64_t droppedSteps = 0;
  // The bytes a trace file may take on the workspace's disk; a larger one
  // is not written, as when the folder cannot be.
  std::function<uint64_t(const std::string& path)> diskRoom = vud::utils::roomBeyondReserve;

 private:
  // After every recorded step or snapshot: a file when the interval passed.
  void checkTraceFile();
};
