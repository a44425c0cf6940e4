// Template processing: the best samples of each track, handed over by frame
// finishing, wait in one queue shared by all streams, at most a few per
// track in falling order of quality, and a pool of threads, each with a
// recogniser of its own, turns them into templates. Each template is
// announced through the template-created callback, recorded in its track
// and, when the worker matches, handed to database matching.
//
// A track's `in_template_processing` counts its samples in the queue or in
// a thread's hands: finishing raises it for every task it hands over, and
// every way a task ends gives its share back once (a stream reset drops
// the stream's tracks, so a task of a frame before the reset gives nothing
// back).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sample/raw_sample.h"
#include "util/farray.h"
#include "video_worker/frames.h"
#include "video_worker/track_records.h"
#include "video_worker/worker_threads.h"

namespace deze::facerec {
class Recognizer;
class VideoWorker;
}  // namespace deze::facerec

namespace deze::facerec::vardovideoworker {

struct TrackingBlock;
struct StreamGates;
class DebugLog;

// What the processing threads reach of the worker. Everything must
// outlive the threads.
struct ProcessingHost {
  TrackingBlock* tracking_block = nullptr;
  StreamGates* stream_gates = nullptr;
  // Its template-created callback.
  VideoWorker* worker = nullptr;
  ErrorSink report;
  // Takes each made template for database matching; called only when the
  // block has matching threads.
  std::function<void(FaceTemplate4Matching&&)> to_matching;
  const DebugLog* debug_log = nullptr;
};

class ProcessingBlock {
 public:
  // One queued sample.
  struct Face4Processing {
    int stream_id = 0;
    int frame_id = 0;
    // The sample's quality score; larger is better.
    float quality = 0;
    // Its id is the track's id.
    RawSample sample;
    // The track still needed matches when the task was made.
    bool need_more_matches = false;
    // The sample was the track's best when it was taken.
    bool this_is_best_quality = false;
    // A thread may take it; the others wait.
    bool must_be_processed = false;
    // The track's matches, unmatches and templates under way (this one
    // included) reached a full series when the task was made.
    bool enough_samples = false;
    // Keeps the track alive after it ended.
    TrackedFacePtr tracked_face;
    // The sample's frame, when the 2D liveness check is on: that check
    // judges the sample with its frame.
    RawSample::ImagePtr frame;
  };

  // Stopped, with `processing_threads_count` empty recogniser slots and an
  // empty queue. `clock` gives the ticks of the per-stream turns.
  ProcessingBlock(int streams_count, int processing_threads_count,
                  TickClock clock = defaultTickClock());
  // Stops the threads; queued tasks release their tracks without touching
  // their counts.
  ~ProcessingBlock();
  ProcessingBlock(const ProcessingBlock&) = delete;
  ProcessingBlock& operator=(const ProcessingBlock&) = delete;

  // Merges a finished frame's tasks of stream `stream_id` (each already
  // counted in its track) and drops the not-yet-allowed tasks of the
  // stream's tracks that ended on that frame. A failed check throws with
  // the queue as it was after the tasks before the failing one.
  void addNewAndRemoveDeadProcessingTasks(int stream_id, const std::vector<Face4Processing>& new_tasks,
                                          const std::vector<int>& dead_track_ids);

  // Starts one thread per recogniser slot (each slot must be filled).
  // Once only.
  void start(ProcessingHost host);
  // Ends the threads after the task in hand and joins them. Idempotent.
  void stop();

  // One pass of thread `thread_index`: trims the queue when it is over its
  // limit, takes the next task of the stream served longest ago and makes
  // its template. False when there was nothing to take. The threads run
  // it; a test may call it on a block that is not started, after
  // setHost.
  bool processingPass(int thread_index);
  void setHost(ProcessingHost host) { _host = std::move(host); }

  // A copy of the queue.
  std::vector<Face4Processing> tasks() const;

  // ---- Set by assembly before start.
  farray<std::shared_ptr<Recognizer>> recognizers4processing;
  // 0 or less: no limit.
  int processing_queue_size_limit = -1;
  int consecutive_match_count_for_match_found_callback = 0;
  int matching_threads_count = 0;

  // The queue in order of arrival, under tasks_mutex. Open for the tests'
  // hand-built queues.
  mutable std::mutex tasks_mutex;
  std::vector<Face4Processing> processing_task;

 private:
  void processingThreadFunc(int thread_index);
  // Under tasks_mutex: drops the oldest tasks fairly across the streams;
  // the count dropped.
  size_t trimQueue();
  // Under tasks_mutex: takes the task of the stream served longest ago.
  bool chooseTask(Face4Processing& task);
  void processTask(const Face4Processing& task, const Recognizer& recognizer);

  const int _streams_count;
  const TickClock _clock;
  ProcessingHost _host;
  StopSignal _stop;
  bool _started = false;
  // Under tasks_mutex.
  farray<int64_t> _stream_last_tick;
  std::vector<std::thread> _processing_threads;
};

using Face4Processing = ProcessingBlock::Face4Processing;

}  // namespace deze::facerec::vardovideoworker
