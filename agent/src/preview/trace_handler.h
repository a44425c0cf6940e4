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
// negative value only at destruction. The next check is timed from the end
// of a write, and from the end of a failed one at least kRetryPauseMs
// later. A file is written to a temporary name and renamed; when it cannot
// be written the error is logged and the trace is kept for the next check,
// its newest steps only (keptTraceMaxSteps, keptTraceMaxFrameBytes): the
// first steps dropped are told in a WARNING, the total once a file is
// written again. The folder and the free space of its disk are looked at
// before the trace is serialised: trace files stop short of the free space
// the disk keeps in reserve (vud::utils::kFreeReserve), and a trace whose
// frames do not fit the room left loses its oldest steps when its newest
// ones fit. Nothing removes old files; the temporaries of writes a hard stop
// cut short go at the next start. The folder is made owner-only
// (0700), the files 0600: they hold frames and process documents.
//
// The traced steps waiting in the node's inbox are bounded too
// (WaitingTracedSteps): past the bound the oldest waiting step is dropped
// and counted in a WARNING at most once a minute.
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
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pipeline/hand_written_handler_loop.h"
#include "queue/internal_task_package_handler.h"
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

// Creates the folder (0700) when missing; the empty string when it is a
// folder this process may write into, else what is wrong, naming it.
std::string prepareFolder(const std::string& folder);

// Writes `bytes` as "<folder>/<name>": the folder is prepared, the bytes
// go to a temporary file (0600) in it, reach the disk, and the temporary is
// renamed; success only once the folder is on the disk too. Returns the
// empty string on success, else what failed, naming the path; nothing is
// left behind under the final name on failure (but for a failed sync of the
// folder, which leaves the file in place).
std::string writeTraceFile(const std::string& folder, const std::string& name,
                           const std::vector<unsigned char>& bytes);

// The trace file's bytes: the document of a packed copy of `trace` (the
// trace itself stays open for more steps).
std::vector<unsigned char> serializeTrace(const vud::data::Trace& trace);

// Removes from the workspace's trace folder the hidden temporaries of
// writes a hard stop cut short (each can be as large as a kept trace). Only
// while no trace node runs: at start-up, with the workspace locked. The
// number removed; a folder that is missing or cannot be read removes none.
int removeUnfinishedTraceFiles(const std::string& workspace);

}  // namespace trace_files

// The package handler of the node's DUMP_PROCESSING_TRACE_EVENT tasks:
// each waits as a package of its own, in order, but at most `maxSteps` of
// them with at most `maxFrameBytes` pixel bytes of distinct frames hold
// their task. A step past either bound empties the oldest waiting one,
// which lets its frame go and reads as a DUMP_PROCESSING_TRACE_EVENT with
// an empty payload; the newest step always waits whole. Called by the inbox
// under its lock from publishers' threads and the worker; packages may
// outlive the handler.
class WaitingTracedSteps : public InternalTaskPackageHandler {
 public:
  // About 24 frames of 720p, 10 of 1080p: the lag of a node that writes a
  // large kept trace, not of one that cannot keep up at all.
  static constexpr uint64_t kMaxSteps = 1000;
  static constexpr uint64_t kMaxFrameBytes = 64ull << 20;

  WaitingTracedSteps();

  void pushTaskBack(Queue::Task&& task, const PushFunction& push) override;
  ExtractFunction getExtractFunctor() const override;

  // Tests set other bounds before the first step arrives.
  void setBounds(uint64_t maxSteps, uint64_t maxFrameBytes);
  // {steps, bytes of frames}.
  std::pair<uint64_t, uint64_t> bounds() const;
  // The steps dropped since the last call.
  uint64_t takeDropped();

 private:
  struct Waiting {
    std::weak_ptr<Queue::Task> task;
    const void* frame;  // the first pixel byte, null without a frame
    uint64_t frameBytes;
  };
  struct State {
    std::mutex mutex;
    std::deque<Waiting> waiting;
    // Waiting steps per frame, so that a frame several steps share counts once.
    std::unordered_map<const void*, uint64_t> frameUses;
    uint64_t frameBytes = 0;
    uint64_t maxSteps = kMaxSteps;
    uint64_t maxFrameBytes = kMaxFrameBytes;
    uint64_t dropped = 0;

    // Under the mutex: forgets the entry and lets go of its frame's bytes.
    void release(const Waiting& entry);
  };

  std::shared_ptr<State> state;
};

class TraceHandlerImpl : public HandWrittenHandlerCore {
 public:
  // What a trace kept for want of a file may hold: about 35 s of 720p frames
  // at 5 fps, and minutes of steps without frames.
  static constexpr uint64_t kKeptTraceMaxSteps = 10000;
  static constexpr uint64_t kKeptTraceMaxFrameBytes = 256ull << 20;
  // The least time between a failed write and the next try: with an
  // interval of 0 every step would try again.
  static constexpr int64_t kRetryPauseMs = 1000;
  // The share of the room left for a trace's documents beside its frames
  // (a sixteenth) when its oldest steps must go to make it fit.
  static constexpr uint64_t kRoomShareOfDocuments = 16;
  // Drops of waiting steps are told at most this often.
  static constexpr std::chrono::seconds kWaitingDropReportInterval{60};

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
  // Steady-clock nanoseconds at the end of the last check that passed; the
  // epoch at first, so the first recorded step writes a file at once.
  uint64_t lastTraceFileNs = 0;
  bool lastWriteFailed = false;
  // The bounds of a kept trace, the pause after a failed write and the
  // steady clock in nanoseconds; tests set them before the worker starts.
  uint64_t keptTraceMaxSteps = kKeptTraceMaxSteps;
  uint64_t keptTraceMaxFrameBytes = kKeptTraceMaxFrameBytes;
  int64_t retryPauseMs = kRetryPauseMs;
  std::function<uint64_t()> steadyNanoseconds;
  // Steps dropped from kept traces since the last file was written.
  uint64_t droppedSteps = 0;
  // The bytes a trace file may take on the disk of the traces folder; a
  // larger one is not written, as when the folder cannot be.
  std::function<uint64_t(const std::string& path)> diskRoom = vud::utils::roomBeyondReserve;
  // The bounded queue of traced steps in the inbox.
  std::shared_ptr<WaitingTracedSteps> waitingSteps;
  // Waiting steps dropped, since the last report and since the start.
  uint64_t unreportedWaitingDrops = 0;
  uint64_t waitingDrops = 0;
  std::chrono::steady_clock::time_point lastWaitingDropReport;
  bool waitingDropsReported = false;

 private:
  // After every recorded step or snapshot: a file when the interval passed.
  void checkTraceFile();
  // Before the trace is serialised: empty when the disk of `folder` may have
  // room for it, after its oldest steps went if only its newest fit; else
  // why it cannot be written as `target`.
  std::string fitTraceToRoom(const std::string& folder, const std::string& target);
  // The WARNING on waiting steps dropped; `closing` tells what is left.
  void reportWaitingDrops(bool closing);
};
