#include "video_worker/processing.h"

#include <algorithm>
#include <cstdio>
#include <shared_mutex>
#include <string>
#include <utility>

#include "api/template.h"
#include "recognizer/recognizer.h"
#include "video_worker/debug_log.h"
#include "video_worker/tracking_block.h"
#include "video_worker/video_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

using vud::utils::rassert::failPlain;

constexpr PassFailureCodes kProcessingFailureCodes{0x796c4c1d, 0x8e9316c9, 0xac4b87ba};

// Lowers a count that is above 0; a count already at 0 stays.
void giveBack(std::atomic<int32_t>& count) {
  int32_t value = count.load();
  while (value > 0 && !count.compare_exchange_weak(value, value - 1)) {
  }
}

// Gives a taken task's share of its track's count back unless the task
// ended the ordinary way, which gives it back itself.
class ShareGuard {
 public:
  explicit ShareGuard(const TrackedFacePtr& face) : _face(face.get()) {}
  ~ShareGuard() {
    if (_face) giveBack(_face->in_template_processing);
  }
  ShareGuard(const ShareGuard&) = delete;
  ShareGuard& operator=(const ShareGuard&) = delete;
  void release() { _face = nullptr; }

 private:
  TrackedFace* _face;
};

}  // namespace

ProcessingBlock::ProcessingBlock(int streams_count, int processing_threads_count, TickClock clock)
    : recognizers4processing(processing_threads_count),
      _streams_count(streams_count),
      _clock(clock ? std::move(clock) : defaultTickClock()),
      _stream_last_tick(streams_count, int64_t{0}) {}

ProcessingBlock::~ProcessingBlock() { stop(); }

void ProcessingBlock::addNewAndRemoveDeadProcessingTasks(
    int stream_id, const std::vector<Face4Processing>& new_tasks,
    const std::vector<int>& dead_track_ids) {
  if (new_tasks.empty() && dead_track_ids.empty()) return;
  const std::lock_guard<std::mutex> lock(tasks_mutex);
  std::vector<Face4Processing>& queue = processing_task;

  // The track's tasks, taken in queue order, never rise in quality and
  // only the first may be its best.
  const auto checkOrder = [&queue](const std::vector<size_t>& found_j, uint32_t quality_code,
                                   uint32_t best_code) {
    for (size_t k = 0; k + 1 < found_j.size(); ++k) {
      if (!(queue[found_j[k]].quality >= queue[found_j[k + 1]].quality))
        failPlain(
            "processing_task[found_j[k]].quality >= processing_task[found_j[k + 1]].quality",
            quality_code);
      if (queue[found_j[k + 1]].this_is_best_quality)
        failPlain("!processing_task[found_j[k + 1]].this_is_best_quality", best_code);
    }
  };

  for (const Face4Processing& ntask : new_tasks) {
    RASSERT(ntask.tracked_face, 0x91e1671e);
    RASSERT(ntask.stream_id == stream_id, 0xb04d00bb);
    const int track_id = ntask.sample.getID();
    std::vector<size_t> found_j;
    for (size_t j = 0; j < queue.size(); ++j) {
      if (queue[j].stream_id != stream_id || queue[j].sample.getID() != track_id) continue;
      if (queue[j].tracked_face != ntask.tracked_face)
        failPlain("processing_task[j].tracked_face == ntask.tracked_face", 0x36ab49e5);
      found_j.push_back(j);
    }
    checkOrder(found_j, 0x57bd8621, 0xbedf3048);

    if (ntask.this_is_best_quality)
      for (const size_t j : found_j) queue[j].this_is_best_quality = false;

    const bool full = static_cast<int64_t>(found_j.size()) >=
                      consecutive_match_count_for_match_found_callback;
    if (!found_j.empty() && (!ntask.need_more_matches || full)) {
      // No place of its own: it replaces the track's worst task or goes.
      ntask.tracked_face->in_template_processing.fetch_sub(1);
      if (ntask.quality > queue[found_j.back()].quality) queue[found_j.back()] = ntask;
    } else {
      queue.push_back(ntask);
      found_j.push_back(queue.size() - 1);
    }

    // Move the new task's contents up past the worse ones; the track's
    // places in the queue stay.
    const size_t m = found_j.size();
    if (m >= 2 && ntask.quality > queue[found_j[m - 2]].quality) {
      for (size_t k = m - 1; k > 0 && queue[found_j[k - 1]].quality < ntask.quality; --k)
        std::swap(queue[found_j[k - 1]], queue[found_j[k]]);
    }
    checkOrder(found_j, 0x96d440ad, 0x50d941c0);

    for (const size_t j : found_j)
      queue[j].must_be_processed = queue[j].this_is_best_quality || ntask.enough_samples;
  }

  if (!dead_track_ids.empty()) {
    std::vector<Face4Processing> kept;
    kept.reserve(queue.size());
    for (Face4Processing& task : queue) {
      const bool dead = task.stream_id == stream_id && !task.must_be_processed &&
                        std::find(dead_track_ids.begin(), dead_track_ids.end(),
                                  task.sample.getID()) != dead_track_ids.end();
      if (dead) {
        if (task.tracked_face) task.tracked_face->in_template_processing.fetch_sub(1);
      } else {
        kept.push_back(std::move(task));
      }
    }
    queue.swap(kept);
  }
}

void ProcessingBlock::start(ProcessingHost host) {
  RASSERT(!_started, 0x3c7b0e52);
  for (int i = 0; i < recognizers4processing.size(); ++i)
    RASSERT(recognizers4processing[i], 0x3c7b0e53);
  _started = true;
  _host = std::move(host);
  _stop.set(false);
  for (int i = 0; i < recognizers4processing.size(); ++i)
    _processing_threads.emplace_back([this, i] { processingThreadFunc(i); });
}

void ProcessingBlock::stop() {
  _stop.set(true);
  for (std::thread& thread : _processing_threads)
    if (thread.joinable()) thread.join();
}

std::vector<Face4Processing> ProcessingBlock::tasks() const {
  const std::lock_guard<std::mutex> lock(tasks_mutex);
  return processing_task;
}

void ProcessingBlock::processingThreadFunc(int thread_index) {
  while (!_stop.stopped()) {
    try {
      if (!processingPass(thread_index)) _stop.idle(kBackgroundIdlePause);
    } catch (...) {
      reportPassFailure(_host.report, "VardoVideoWorker::processingThreadFunc",
                        kProcessingFailureCodes);
    }
  }
}

size_t ProcessingBlock::trimQueue() {
  std::vector<Face4Processing>& queue = processing_task;
  const int limit = processing_queue_size_limit;
  if (limit <= 0 || queue.size() <= static_cast<size_t>(limit)) return 0;
  const size_t keep = std::max<size_t>(1, static_cast<size_t>(limit * 0.9));

  // Per stream, newest first: (frame id, position) descending.
  std::vector<std::vector<std::pair<int, size_t>>> by_stream(static_cast<size_t>(_streams_count));
  for (size_t j = 0; j < queue.size(); ++j) {
    const int s = queue[j].stream_id;
    RASSERT(s >= 0 && s < _streams_count, 0x3c7b0e54);
    by_stream[static_cast<size_t>(s)].emplace_back(queue[j].frame_id, j);
  }
  for (auto& list : by_stream) std::sort(list.rbegin(), list.rend());

  std::vector<bool> marked(queue.size(), false);
  size_t marks = 0;
  for (size_t r = 0; marks < keep; ++r)
    for (const auto& list : by_stream)
      if (list.size() > r && marks < keep) {
        marked[list[r].second] = true;
        ++marks;
      }

  std::vector<Face4Processing> kept;
  kept.reserve(keep);
  for (size_t j = 0; j < queue.size(); ++j) {
    if (marked[j]) {
      kept.push_back(std::move(queue[j]));
    } else if (const TrackedFacePtr& face = queue[j].tracked_face) {
      face->in_template_processing.fetch_sub(1);
      face->sample_dropped_from_processing = true;
    }
  }
  const size_t dropped = queue.size() - kept.size();
  queue.swap(kept);
  return dropped;
}

bool ProcessingBlock::chooseTask(Face4Processing& task) {
  std::vector<Face4Processing>& queue = processing_task;
  std::vector<int64_t> first(static_cast<size_t>(_streams_count), -1);
  for (size_t j = 0; j < queue.size(); ++j) {
    const Face4Processing& t = queue[j];
    if (t.stream_id < 0 || t.stream_id >= _streams_count) continue;
    if (first[static_cast<size_t>(t.stream_id)] >= 0 || !t.must_be_processed) continue;
    // A task without its track is taken, to fail its check.
    if (t.tracked_face &&
        t.tracked_face->templates_in_matching >= consecutive_match_count_for_match_found_callback)
      continue;
    first[static_cast<size_t>(t.stream_id)] = static_cast<int64_t>(j);
  }
  int chosen = -1;
  for (int s = 0; s < _streams_count; ++s)
    if (first[static_cast<size_t>(s)] >= 0 &&
        (chosen < 0 || _stream_last_tick[s] < _stream_last_tick[chosen]))
      chosen = s;
  if (chosen < 0) return false;
  _stream_last_tick[chosen] = _clock();
  const auto position = queue.begin() + first[static_cast<size_t>(chosen)];
  task = std::move(*position);
  queue.erase(position);
  return true;
}

bool ProcessingBlock::processingPass(int thread_index) {
  const Recognizer* recognizer = recognizers4processing[thread_index].get();
  Face4Processing task;
  size_t dropped = 0;
  bool chosen = false;
  {
    const std::lock_guard<std::mutex> lock(tasks_mutex);
    dropped = trimQueue();
    chosen = chooseTask(task);
  }
  if (dropped > 0) {
    // One write, so that the warning is not torn by other writers.
    const std::string warning = "\n Ruzode VideoWorker WARNING: skip " + std::to_string(dropped) +
                                " samples in processing queue\n\n";
    std::fwrite(warning.data(), 1, warning.size(), stderr);
  }
  if (!chosen) return false;
  RASSERT(recognizer, 0x3c7b0e53);
  processTask(task, *recognizer);
  return true;
}

void ProcessingBlock::processTask(const Face4Processing& task, const Recognizer& recognizer) {
  TrackingBlock& tracking = *_host.tracking_block;
  StreamGates& gates = *_host.stream_gates;
  const int s = task.stream_id;
  std::shared_lock<std::shared_mutex> work;
  {
    const std::lock_guard<std::mutex> gate(gates.stream_gate_mutex[s]);
    work = std::shared_lock<std::shared_mutex>(gates.stream_work_mutex[s]);
  }
  // The stream was reset after the frame: its tracks are gone.
  if (task.frame_id < gates.frame_id_threshold[s]) return;

  // A failure from here on must not leave the track counted as in
  // processing for ever: finishing would never let it go.
  ShareGuard share(task.tracked_face);
  const TemplatePtr templ(recognizer.processing(task.sample));
  _host.worker->callTemplateCreatedCallback(s, task.frame_id, task.sample, task.quality, templ);
  {
    const std::lock_guard<std::mutex> tracks(tracking.tracked_face_lists_mutex[s]);
    const Face4Processing& task_face = task;
    RASSERT(task_face.tracked_face, 0xaf6be583);
    TrackedFace& face = *task.tracked_face;
    RASSERT(face.in_template_processing > 0, 0x447c5615);
    RASSERT(face.best_quality_init, 0xad03eb5d);
    if (matching_threads_count > 0) ++face.templates_in_matching;
    if (face.best_quality_frame_id == task.frame_id && face.best_quality == task.quality)
      face.best_quality_face_template = templ;
    if (!face.sti_template || face.sti_template_quality < task.quality) {
      face.sti_template = templ;
      face.sti_template_quality = task.quality;
    }
    share.release();
    face.in_template_processing.fetch_sub(1);
  }
  if (matching_threads_count > 0 && _host.to_matching) {
    _host.to_matching(FaceTemplate4Matching{s, task.frame_id, task.quality, task.sample, templ,
                                            task.tracked_face, task.frame});
  }
  if (_host.debug_log) {
    _host.debug_log->write("\n VideoWorker template created  --[[\n  - - - time: ",
                           [&](DebugBlock& block) {
                             block.line(" ", "stream_id", 10, s)
                                 .line(" ", "frame_id", 10, task.frame_id)
                                 .line(" ", "quality", 10, static_cast<double>(task.quality));
                           });
  }
}

}  // namespace deze::facerec::vardovideoworker
