/*
 * Runs one attribute estimator over the tracks of several streams on background threads. Each
 * thread loops over passes: a pass takes the least recently visited stream, marks a stale track as
 * in estimation, estimates on a copied sample and writes the result back with the key it was
 * chosen by. The estimator mutex is taken before a stream's list mutex when choosing, and the
 * result is stored with the list mutex alone. The estimator must be set before the start, and the
 * destructor joins the threads.
 */
#include "video_worker/estimator_block.h"

#include <utility>

#include "video_worker/tracking_block.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

// Given in the order failed check, std::exception, anything else.
constexpr PassFailureCodes kEstimatorFailureCodes{0x8ff83604, 0x6dbf4322, 0xad552540};

// The index of the smallest tick, the lower index on equal ticks.
int leastRecent(const farray<int64_t>& ticks) {
  // Ticks {5, 3, 3} give index 1: the strict comparison keeps the first of two equal ticks. Fresh
  // blocks have all ticks at zero, so they begin with stream 0.
  int best = 0;
  for (int i = 1; i < ticks.size(); ++i)
    if (ticks[i] < ticks[best]) best = i;
  return best;
}

}  // namespace

template <typename R, typename E, R (E::*M)(const RawSample&) const, bool B>
EstimatorBlock<R, E, M, B>::EstimatorBlock(int streams_count, int threads_count, TickClock clock)
    : estimation_enabled(streams_count, true),
      _streams_count(streams_count),
      _threads_count(threads_count),
      _clock(clock ? std::move(clock) : defaultTickClock()),
      _stream_last_tick(streams_count, int64_t{0}) {}

template <typename R, typename E, R (E::*M)(const RawSample&) const, bool B>
EstimatorBlock<R, E, M, B>::~EstimatorBlock() {
  stop();
}

template <typename R, typename E, R (E::*M)(const RawSample&) const, bool B>
void EstimatorBlock<R, E, M, B>::start(TrackingBlock& block, ErrorSink report) {
  RASSERT_NOEXPR(!_started, 0x82974d1e);
  RASSERT_NOEXPR(estimator || _threads_count < 1, 0x183f46db);
  _started = true;
  _block = &block;
  _report = std::move(report);
  // Cleared before the first thread exists; a thread that found the signal still set would end at
  // once.
  _stop.set(false);
  for (int i = 0; i < _threads_count; ++i)
    _estimator_threads.emplace_back([this] { estimatorThreadFunc(); });
}

template <typename R, typename E, R (E::*M)(const RawSample&) const, bool B>
void EstimatorBlock<R, E, M, B>::stop() {
  // The signal is set before any join, so all threads wind down together. Joined threads are no
  // longer joinable, which makes a second call harmless.
  _stop.set(true);
  for (std::thread& thread : _estimator_threads)
    if (thread.joinable()) thread.join();
}

template <typename R, typename E, R (E::*M)(const RawSample&) const, bool B>
void EstimatorBlock<R, E, M, B>::estimatorThreadFunc() {
  while (!_stop.stopped()) {
    try {
      // A pass that found work is followed by the next one without a pause; the thread idles only
      // when no track needed an estimate.
      if (!pass()) _stop.idle(kBackgroundIdlePause);
    } catch (...) {
      reportPassFailure(_report, "VardoVideoWorker::estimatorThreadFunc", kEstimatorFailureCodes);
    }
  }
}

template <typename R, typename E, R (E::*M)(const RawSample&) const, bool B>
bool EstimatorBlock<R, E, M, B>::pass() {
  TrackingBlock& block = *_block;
  const int64_t now = _clock();
  TrackedFacePtr face;
  // A copy taken under the stream's lock: finishing replaces the track's
  // sample while the estimator works on this one.
  RawSample sample;
  Key key{};
  int stream_id = -1;
  {
    const std::lock_guard<std::mutex> choosing(_estimator_mutex);
    for (int visit = 0; visit < _streams_count && !face; ++visit) {
      const int s = leastRecent(_stream_last_tick);
      // Marked even when the stream is off or has nothing to do, so the turn moves on. With ticks
      // {0, 0} and now = 1, stream 0 is visited first and the ticks become {1, 0}, which puts
      // stream 1 next.
      _stream_last_tick[s] = now;
      if (!estimation_enabled[s]) continue;
      const std::lock_guard<std::mutex> tracks(block.tracked_face_lists_mutex[s]);
      for (const TrackedFacePtr& candidate : block.tracked_face_lists[s]) {
        TrackedFace& f = *candidate;
        ResultStorage& storage = f.estimation_result<EstimatorBlock>();
        if (storage.in_estimation) continue;
        bool out_of_date;
        if constexpr (B) {
          if (!f.best_quality_init) continue;
          out_of_date = f.best_quality > storage.estimated_key;
        } else {
          if (!f.last_good_sample_set) continue;
          out_of_date = f.good_sample_count != storage.estimated_key;
        }
        if (storage.result_set && !out_of_date) continue;
        // Set under the list lock, so other threads pass over this track. If the estimate throws,
        // the mark stays and the track is not chosen again.
        storage.in_estimation = true;
        face = candidate;
        if constexpr (B) {
          sample = f.best_quality_sample;
          key = f.best_quality;
        } else {
          sample = f.last_good_sample;
          key = f.good_sample_count;
        }
        stream_id = s;
        break;
      }
    }
  }
  if (!face) return false;

  RASSERT_NOEXPR(sample.hasImage(), 0xa95de85d);
  RASSERT_NOEXPR(stream_id >= 0, 0x72014e5d);
  R result;
  {
    const std::lock_guard<std::mutex> estimating(_estimator_mutex);
    result = ((*estimator).*M)(sample);
  }
  {
    const std::lock_guard<std::mutex> tracks(block.tracked_face_lists_mutex[stream_id]);
    // The shared pointer keeps the record alive even if finishing dropped it from the list during
    // the estimate.
    ResultStorage& storage = face->template estimation_result<EstimatorBlock>();
    storage.result = result;
    storage.in_estimation = false;
    storage.result_set = true;
    storage.estimation_tick = now;
    // The key read at the choice, not the present one: if quality rose from 0.8 to 0.9 during the
    // estimate, 0.8 is stored and the track is due again.
    storage.estimated_key = key;
  }
  return true;
}

template class EstimatorBlock<AgeGenderEstimator::AgeGender, AgeGenderEstimator,
                              &AgeGenderEstimator::estimateAgeGender, true>;
template class EstimatorBlock<EmotionsEstimator::Emotions, EmotionsEstimator,
                              &EmotionsEstimator::estimateEmotions, false>;

}  // namespace deze::facerec::vardovideoworker
