// The matching block: the database that tracked faces are recognised
// against, its search index, the queue of templates made by template
// processing, and the matching thread that searches them in cycles. The
// database and index change only while the thread is stopped (around a
// setDatabase); the queue is guarded by matching_queue_mutex, and an idle
// thread waits on matching_queue_cv for a task or its stop. A stream
// reset and the thread's cycle take matching_entry_mutex, then
// matching_cycle_mutex, so a reset waits for the running cycle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "video_worker/track_records.h"

namespace deze::facerec {
class Recognizer;
class TemplatesIndexImpl;
}  // namespace deze::facerec

namespace deze::facerec::vardovideoworker {

struct MatchingSettings;

struct MatchingBlock {
  MatchingBlock(const MatchingSettings& settings, std::shared_ptr<Recognizer> matching_recognizer);
  // Stops the thread.
  ~MatchingBlock();
  MatchingBlock(const MatchingBlock&) = delete;
  MatchingBlock& operator=(const MatchingBlock&) = delete;

  // Asks the thread to end after its current cycle and joins it; a no-op
  // without a thread.
  void stopMatching();

  // Appends `task` to the queue and wakes the idle thread. Any thread.
  void enqueue(FaceTemplate4Matching&& task);
  // Blocks the matching thread until the queue holds a task or the thread
  // is asked to stop.
  void waitForTasks();

  const bool single_match_mode;
  const bool not_found_match_found_callback;
  // Changed at run time by setParameter; read once per cycle.
  std::atomic<int32_t> search_k;
  // The thread's only; searches only.
  const std::shared_ptr<Recognizer> matching_recognizer;
  std::thread matching_thread;
  std::atomic<bool> matching_stop_flag{false};
  int acceleration = 0;
  std::vector<DatabaseElement> database;
  // Null exactly when the database is empty.
  std::shared_ptr<TemplatesIndexImpl> database_index;
  const int consecutive_match_count_for_match_found_callback;
  std::mutex matching_queue_mutex;
  // Signalled, under matching_queue_mutex, by enqueue and by a stop.
  std::condition_variable matching_queue_cv;
  // In order of arrival.
  std::vector<FaceTemplate4Matching> matching_queue;
  // 0 or less: no limit.
  const int matching_queue_size_limit;
  const bool squeeze_match_found_callback_groups;
  const bool report_all_search_results;

  std::mutex matching_entry_mutex;
  std::mutex matching_cycle_mutex;

 private:
  // Sets the stop flag and wakes the thread if it idles.
  void askToStop();
};

// How many of `count` queued tasks a cycle keeps under `limit` (0 or
// less: all): nine tenths of the limit, at least one.
int keptTasksCount(int limit, size_t count);

// Which of the tasks, given by stream and frame id in queue order, a
// cycle keeps: per stream the newest first (later position first among
// equal frame ids), taken rank by rank over the streams in stream order
// until `keep` are taken. The result is true for a kept task.
std::vector<bool> keptTasks(const std::vector<int>& streams, const std::vector<int>& frame_ids,
                            int keep);

}  // namespace deze::facerec::vardovideoworker
