// Database matching: the matching thread searches every queued template in
// the database's index, turns the outcomes into match series per track and
// reports a match (or a not-found) once a series is long enough, after an
// optional 2D liveness check; setDatabase replaces the database at run time.
#include "video_worker/matching.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/convert_errors.h"
#include "api/template.h"
#include "liveness/liveness.h"
#include "recognizer/recognizer.h"
#include "video_worker/vardo_video_worker.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

namespace ra = vud::utils::rassert;

using SearchResult = VideoWorker::SearchResult;

constexpr uint64_t kNobody = ~uint64_t(0);

SearchResult notFound() {
  SearchResult result;
  result.person_id = kNobody;
  result.element_id = kNobody;
  return result;
}

void matchingCheck(bool ok, const char* expression, uint32_t code) {
  if (!ok) ra::failPlain(expression, code);
}

// Gives every task's template count back to its track exactly once:
// when its report is made or skipped, or, for a cycle abandoned by an
// error, when the cycle ends.
class CountReturns {
 public:
  explicit CountReturns(const std::vector<FaceTemplate4Matching>& tasks)
      : _given(tasks.size(), false) {
    for (const FaceTemplate4Matching& task : tasks) _faces.push_back(task.tracked_face);
  }
  CountReturns(const CountReturns&) = delete;
  CountReturns& operator=(const CountReturns&) = delete;
  ~CountReturns() {
    for (size_t i = 0; i < _faces.size(); ++i)
      if (!_given[i] && _faces[i]) _faces[i]->templates_in_matching.fetch_sub(1);
  }

  // The task's count, which must be there.
  void giveBack(size_t i, uint32_t code) {
    _given[i] = true;
    TrackedFace& face = *_faces[i];
    if (face.templates_in_matching.load() < 1) ra::failNoExpression(code);
    face.templates_in_matching.fetch_sub(1);
  }

 private:
  std::vector<TrackedFacePtr> _faces;
  std::vector<bool> _given;
};

// The lines the match debug blocks share, for the outcome `m`.
void matchLines(DebugBlock& out, const MatchData& m, bool with_result) {
  out.line(" stream_id   : ", "", 0, m.stream_id, "")
      .line(" frame_id    : ", "", 0, m.frame_id, "")
      .line(" track_id    : ", "", 0, m.sample.getID(), "")
      .line(" quality     : ", "", 0, m.quality, "");
  if (!with_result) return;
  const SearchResult& first = m.search_result.at(0);
  out.line(" person_id   : ", "", 0, first.person_id, "")
      .line(" element_id  : ", "", 0, first.element_id, "")
      .line(" distance    : ", "", 0, first.distance, "");
}

// The entry of a squeezed report: the one with the smallest key, the first
// of equal ones.
const MatchData& squeezed(const std::vector<MatchData>& history, bool matched) {
  const MatchData* best = nullptr;
  double best_key = 0;
  for (const MatchData& entry : history) {
    const std::vector<SearchResult>& results = entry.search_result;
    double key = 1e9;
    if (matched) {
      matchingCheck(!results.empty(), "search_result.size() > 0", 0x9dad451f);
      matchingCheck(results[0].person_id != kNobody, "search_result[0].person_id != (uint64_t) -1",
                    0x849c9788);
      matchingCheck(results[0].element_id != kNobody,
                    "search_result[0].element_id != (uint64_t) -1", 0x0bf265f9);
      key = results[0].distance;
    } else {
      if (results.size() > 1) {
        matchingCheck(results[1].person_id != kNobody,
                      "search_result[1].person_id != (uint64_t) -1", 0xaec52ed5);
        matchingCheck(results[1].element_id != kNobody,
                      "search_result[1].element_id != (uint64_t) -1", 0x35296392);
        key = results[1].distance;
      }
      matchingCheck(!results.empty() && results[0].person_id == kNobody,
                    "search_result[0].person_id == (uint64_t) -1", 0xe5fd467f);
      matchingCheck(results[0].element_id == kNobody,
                    "search_result[0].element_id == (uint64_t) -1", 0xb186782c);
    }
    if (!best || key < best_key) {
      best = &entry;
      best_key = key;
    }
  }
  return *best;
}

}  // namespace

MatchingBlock::MatchingBlock(const MatchingSettings& settings,
                             std::shared_ptr<Recognizer> matching_recognizer)
    : single_match_mode(settings.single_match_mode),
      not_found_match_found_callback(settings.not_found_match_found_callback),
      search_k(settings.search_k),
      matching_recognizer(std::move(matching_recognizer)),
      consecutive_match_count_for_match_found_callback(
          settings.consecutive_match_count_for_match_found_callback),
      matching_queue_size_limit(settings.matching_queue_size_limit),
      squeeze_match_found_callback_groups(settings.squeeze_match_found_callback_groups),
      report_all_search_results(settings.report_all_search_results) {}

MatchingBlock::~MatchingBlock() {
  askToStop();
  if (matching_thread.joinable()) matching_thread.join();
}

void MatchingBlock::askToStop() {
  matching_stop_flag.store(true, std::memory_order_release);
  // Taking the mutex orders the store before the waiter's next look at the
  // flag, so the wake-up below is never lost.
  { const std::lock_guard<std::mutex> queue(matching_queue_mutex); }
  matching_queue_cv.notify_all();
}

void MatchingBlock::enqueue(FaceTemplate4Matching&& task) {
  {
    const std::lock_guard<std::mutex> queue(matching_queue_mutex);
    matching_queue.push_back(std::move(task));
  }
  matching_queue_cv.notify_one();
}

void MatchingBlock::waitForTasks() {
  std::unique_lock<std::mutex> queue(matching_queue_mutex);
  matching_queue_cv.wait(queue, [this] {
    return !matching_queue.empty() || matching_stop_flag.load(std::memory_order_acquire);
  });
}

void MatchingBlock::stopMatching() {
  askToStop();
  if (!matching_thread.joinable()) return;
  if (matching_thread.get_id() == std::this_thread::get_id())
    throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur),
                            "boost thread: trying joining itself");
  matching_thread.join();
}

int keptTasksCount(int limit, size_t count) {
  if (limit <= 0 || count <= static_cast<size_t>(limit)) return static_cast<int>(count);
  return std::max(1, static_cast<int>(static_cast<double>(limit) * 0.9));
}

std::vector<bool> keptTasks(const std::vector<int>& streams, const std::vector<int>& frame_ids,
                            int keep) {
  // Per stream, (frame id, position) newest first.
  std::map<int, std::vector<std::pair<int, size_t>>> by_stream;
  for (size_t i = 0; i < streams.size(); ++i) by_stream[streams[i]].emplace_back(frame_ids[i], i);
  size_t longest = 0;
  for (auto& entry : by_stream) {
    std::sort(entry.second.rbegin(), entry.second.rend());
    longest = std::max(longest, entry.second.size());
  }
  std::vector<bool> kept(streams.size(), false);
  int taken = 0;
  for (size_t rank = 0; rank < longest && taken < keep; ++rank) {
    for (const auto& entry : by_stream) {
      if (taken >= keep) break;
      if (rank >= entry.second.size()) continue;
      kept[entry.second[rank].second] = true;
      ++taken;
    }
  }
  return kept;
}

void VardoVideoWorker::setDatabase(int acceleration, int elements_count,
                                   const uint64_t* element_ids, const uint64_t* person_ids,
                                   const TemplateImpl* const* templates,
                                   const float* distance_thresholds) {
  _debug_log.write("\n VideoWorker::setDatabase --[[\n  - - - time: ", [&](DebugBlock& out) {
    out.line(" acceleration    : ", "", 0, acceleration, "")
        .line(" elements_count  : ", "", 0, elements_count, "");
  });
  if (_matching_threads_count < 1)
    ra::failHint("_matching_threads_count > 0",
                 "VideoWorker::setDatabase called with no matching threads", "", 0xa3518e25);
  if (elements_count < 0)
    ra::failHint("elements_count >= 0", "VideoWorker::setDatabase got a negative elements_count",
                 "", 0x6b2d9e41);
  const auto count = static_cast<size_t>(elements_count);
  if (count > 0) {
    if (!(element_ids && person_ids && templates && distance_thresholds))
      ra::failHint("element_ids && person_ids && templates && distance_thresholds",
                   "VideoWorker::setDatabase got a null array", "", 0x6b2d9e42);
    for (size_t i = 0; i < count; ++i)
      if (!templates[i])
        ra::failHint("templates[i]", "VideoWorker::setDatabase got a null template", "",
                     0x6b2d9e43);
  }

  // The new database is made whole before the running one is touched: a
  // failure leaves the old one matching.
  std::vector<DatabaseElement> database(count);
  std::shared_ptr<TemplatesIndexImpl> index;
  if (count > 0) {
    for (size_t i = 0; i < count; ++i)
      database[i] = {element_ids[i], person_ids[i], distance_thresholds[i]};
    RASSERT(_free_recognizer, 0x6b2d9e44);
    index.reset(_free_recognizer->createIndex(true, _matching_threads_count, count, templates));
  }

  const std::lock_guard<std::mutex> lock(_set_database_mutex);
  stopMatchingThread();
  _matching_block.database.swap(database);
  _matching_block.database_index.swap(index);
  _matching_block.acceleration = acceleration;
  startMatchingThread();
}

void VardoVideoWorker::startMatchingThread() {
  _matching_block.matching_stop_flag.store(false, std::memory_order_release);
  _matching_block.matching_thread = std::thread([this] { matchingThreadFunc(); });
}

void VardoVideoWorker::stopMatchingThread() { _matching_block.stopMatching(); }

void VardoVideoWorker::matchingThreadFunc() {
  while (!_matching_block.matching_stop_flag.load(std::memory_order_acquire)) {
    try {
      matchingCycle();
    } catch (const ra::Error& e) {
      VideoWorker::reportError(e, 0x79a64284, "Error in VardoVideoWorker::matchingThreadFunc: ");
    } catch (const std::exception& e) {
      VideoWorker::reportError(e, 0xbb7e2ddd,
                               "std::exception in VardoVideoWorker::matchingThreadFunc: ");
    } catch (...) {
      VideoWorker::reportError(0x179d8215, "Error ... in VardoVideoWorker::matchingThreadFunc");
    }
  }
}

void VardoVideoWorker::matchingCycle() {
  MatchingBlock& mb = _matching_block;
  std::unique_lock<std::mutex> cycle;
  {
    const std::lock_guard<std::mutex> entry(mb.matching_entry_mutex);
    cycle = std::unique_lock<std::mutex>(mb.matching_cycle_mutex);
  }

  std::vector<FaceTemplate4Matching> tasks;
  {
    const std::lock_guard<std::mutex> queue(mb.matching_queue_mutex);
    // Templates of frames from before their stream's last reset go unseen.
    for (FaceTemplate4Matching& task : mb.matching_queue)
      if (task.frame_id >= _stream_gates.frame_id_threshold[task.stream_id])
        tasks.push_back(std::move(task));
    mb.matching_queue.clear();
  }
  if (tasks.empty()) {
    cycle.unlock();
    mb.waitForTasks();
    return;
  }

  const int keep = keptTasksCount(mb.matching_queue_size_limit, tasks.size());
  if (static_cast<size_t>(keep) < tasks.size()) {
    std::vector<int> streams;
    std::vector<int> frame_ids;
    for (const FaceTemplate4Matching& task : tasks) {
      streams.push_back(task.stream_id);
      frame_ids.push_back(task.frame_id);
    }
    const std::vector<bool> kept = keptTasks(streams, frame_ids, keep);
    std::vector<FaceTemplate4Matching> taken;
    size_t dropped = 0;
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (kept[i]) {
        taken.push_back(std::move(tasks[i]));
      } else {
        ++dropped;
        if (tasks[i].tracked_face) tasks[i].tracked_face->templates_in_matching.fetch_sub(1);
      }
    }
    tasks.swap(taken);
    const std::string warning = "\n Ruzode VideoWorker WARNING: skip " + std::to_string(dropped) +
                                " templates in matching queue\n\n";
    std::cerr.write(warning.data(), static_cast<std::streamsize>(warning.size()));
    std::cerr.flush();
  }
  CountReturns counts(tasks);

  matchingCheck(mb.database.empty() == !mb.database_index, "database.empty() == !database_index",
                0xc1a7b6ec);
  const int64_t k = mb.search_k.load(std::memory_order_acquire);

  // The search of every task.
  std::vector<MatchData> outcomes(tasks.size());
  std::vector<bool> matched(tasks.size(), false);
  std::vector<int64_t> ids(static_cast<size_t>(std::max<int64_t>(k, 1)));
  std::vector<float> distances(ids.size()), fars(ids.size()), frrs(ids.size()), scores(ids.size());
  for (size_t t = 0; t < tasks.size(); ++t) {
    const FaceTemplate4Matching& task = tasks[t];
    MatchData& data = outcomes[t];
    data.stream_id = task.stream_id;
    data.frame_id = task.frame_id;
    data.sample = task.sample;
    data.quality = task.quality;
    data.face_template = task.face_template;
    data.frame = task.frame;
    if (!mb.database_index) {
      data.search_result.push_back(notFound());
      continue;
    }
    const TemplateImpl* query = task.face_template.get();
    mb.matching_recognizer->search(
        mb.acceleration != 0, 1, &query, *mb.database_index, k,
        {ids.data(), distances.data(), fars.data(), frrs.data(), scores.data()});
    const int64_t found_j = ids[0];
    matchingCheck(found_j >= 0, "found_j >= 0", 0xaa4f0040);
    const float nearest = distances[0];
    const float nearest_threshold = mb.database.at(static_cast<size_t>(found_j)).distance_threshold;
    if (nearest_threshold <= nearest) data.search_result.push_back(notFound());
    for (int64_t i = 0; i < k && ids[static_cast<size_t>(i)] >= 0; ++i) {
      const size_t r = static_cast<size_t>(i);
      const DatabaseElement& element = mb.database.at(static_cast<size_t>(ids[r]));
      if (!(distances[r] < element.distance_threshold) && !mb.report_all_search_results) continue;
      data.search_result.push_back(
          {element.person_id, element.element_id, distances[r], fars[r], frrs[r], scores[r]});
    }
    matched[t] = nearest < nearest_threshold;
  }

  // The decisions, stream by stream.
  struct Pending {
    size_t task;
    MatchData4Liveness2dCheck report;
  };
  std::vector<Pending> pending;
  const int n = mb.consecutive_match_count_for_match_found_callback;
  for (int s = 0; s < _streams_count; ++s) {
    std::unique_lock<std::mutex> tracks;
    for (size_t t = 0; t < tasks.size(); ++t) {
      if (tasks[t].stream_id != s) continue;
      if (!tracks)
        tracks = std::unique_lock<std::mutex>(_tracking_block.tracked_face_lists_mutex[s]);
      const FaceTemplate4Matching& task = tasks[t];
      matchingCheck(task.stream_id == s, "task.stream_id == stream_id", 0xb959daee);
      matchingCheck(static_cast<bool>(task.tracked_face), "task.tracked_face", 0xa1014347);
      TrackedFace& face = *task.tracked_face;
      MatchData& data = outcomes[t];
      const uint64_t person = data.search_result.at(0).person_id;
      // Only a match of a person whose liveness is not yet decided can have
      // its sample judged: no other entry of the series keeps its frame.
      if (!matched[t] || face.liveness_2d_passed_person_id == person ||
          face.liveness_2d_failed_person_id == person)
        data.frame.reset();
      // A track reported for good in single match mode gets no more reports.
      const bool finished = face.matching_finished;
      bool due = false;
      if (matched[t]) {
        const bool ok = face.addNewMatch(data, n, mb.single_match_mode);
        _debug_log.write("\n VideoWorker new match  --[[\n  - - - time: ",
                         [&](DebugBlock& out) { matchLines(out, data, true); });
        due = (mb.report_all_search_results || ok) &&
              (!_enable_liveness_2d || face.liveness_2d_failed_person_id != person);
      } else {
        const bool ok = face.addNewUnmatch(data, n, mb.not_found_match_found_callback,
                                           mb.single_match_mode, mb.report_all_search_results);
        _debug_log.write("\n VideoWorker new unmatch  --[[\n  - - - time: ",
                         [&](DebugBlock& out) { matchLines(out, data, false); });
        due = mb.report_all_search_results || ok;
      }
      if (finished || !due) {
        counts.giveBack(t, 0x8420459c);
        continue;
      }
      matchingCheck(!face.match_history.empty(), "!face.match_history.empty()", 0x874a4111);
      MatchData4Liveness2dCheck report;
      report.stream_id = s;
      report.matched = matched[t];
      report.person_id = person;
      report.tracked_face = task.tracked_face;
      const MatchData* best = &face.match_history.front();
      for (const MatchData& entry : face.match_history)
        if (entry.quality > best->quality) best = &entry;
      report.best_sample = best->sample;
      // The frame lets the check see whether the frame cuts the face.
      if (best->frame) report.best_sample.setOriginalImage(best->frame);
      if (mb.squeeze_match_found_callback_groups)
        report.matches.push_back(squeezed(face.match_history, matched[t]));
      else
        report.matches = face.match_history;
      face.match_history.clear();
      pending.push_back({t, std::move(report)});
    }
  }

  // The reports, without any stream lock.
  for (Pending& entry : pending) {
    MatchData4Liveness2dCheck& report = entry.report;
    TrackedFace& face = *report.tracked_face;
    bool deliver = true;
    if (_enable_liveness_2d && report.matched) {
      if (face.liveness_2d_failed_person_id == report.person_id) {
        deliver = false;
      } else if (face.liveness_2d_passed_person_id != report.person_id) {
        RASSERT(_liveness_2d_estimator, 0x6b2d9e45);
        int verdict = 0;
        float score = 0;
        apiException* e = nullptr;
        _liveness_2d_estimator->estimateLiveness(report.best_sample, verdict, score, &e);
        raiseError(e, 0);
        deliver = verdict == 1;
        (deliver ? face.liveness_2d_passed_person_id : face.liveness_2d_failed_person_id) =
            report.person_id;
        _debug_log.write("\n VideoWorker liveness2d check  --[[\n  - - - time: ",
                         [&](DebugBlock& out) {
                           out.line(" stream_id   : ", "", 0, report.stream_id, "")
                               .line(" frame_id    : ", "", 0, report.best_sample.getFrameID(), "")
                               .line(" track_id    : ", "", 0, report.best_sample.getID(), "")
                               .line(" passed      : ", "", 0, deliver ? 1 : 0, "");
                         });
      }
    }
    if (deliver) {
      for (const MatchData& m : report.matches) {
        callMatchFoundCallback(m.stream_id, m.frame_id, m.sample, m.quality, m.face_template,
                               m.search_result);
        _debug_log.write("\n VideoWorker match found callback  --[[\n  - - - time: ",
                         [&](DebugBlock& out) { matchLines(out, m, true); });
      }
    }
    counts.giveBack(entry.task, 0x7dea4594);
  }
}

}  // namespace deze::facerec::vardovideoworker
