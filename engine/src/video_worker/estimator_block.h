// The worker's attribute estimators in the background: a block per
// attribute whose threads visit the streams in turn, pick the first track
// whose estimate is missing or out of date, run the estimator on a copy of
// that track's sample and store the result in the track. The tracks are the
// work list; nothing is queued.
//
// Two blocks exist: age and gender on the track's best-quality sample,
// estimated again once the track's best quality has risen, and emotions on
// its last good sample, estimated again whenever its good-sample count has
// changed. A block's estimator is called by one thread at a time; a
// stream's track list is locked only to choose and to store, never during
// an estimate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "estimators/estimators.h"
#include "util/farray.h"
#include "video_worker/frames.h"
#include "video_worker/track_records.h"
#include "video_worker/worker_threads.h"

namespace deze::facerec::vardovideoworker {

struct TrackingBlock;

// `UseBestSample`: the block works on the track's best-quality sample
// (keyed by the best quality) rather than its last good sample (keyed by
// the good-sample count).
template <typename Result, typename Estimator,
          Result (Estimator::*Method)(const RawSample&) const, bool UseBestSample>
class EstimatorBlock {
 public:
  using Key = std::conditional_t<UseBestSample, float, int32_t>;
  using ResultStorage = EstimationResultStorage<Result, Key>;

  // Stopped, without estimator; every stream on. `clock` gives the ticks
  // of the per-stream turns.
  EstimatorBlock(int streams_count, int threads_count, TickClock clock = defaultTickClock());
  // Stops the threads.
  ~EstimatorBlock();
  EstimatorBlock(const EstimatorBlock&) = delete;
  EstimatorBlock& operator=(const EstimatorBlock&) = delete;

  // Starts the threads over `block`'s track lists; their failures go to
  // `report`. Once only (else 0x82974d1e); a block with threads needs its
  // estimator (else 0x183f46db). Both references must outlive the threads.
  void start(TrackingBlock& block, ErrorSink report);
  // Ends the threads after the estimate in hand and joins them; the
  // tracks keep what was stored. Idempotent.
  void stop();

  int threadsCount() const { return _threads_count; }

  // Set by assembly before start when the block has threads.
  std::shared_ptr<const Estimator> estimator;
  // Per stream: whether the threads serve it (stream control switches it).
  farray<std::atomic<bool>> estimation_enabled;

 private:
  // One pass of a thread: choose, estimate, store. False when nothing was
  // chosen.
  bool pass();
  void estimatorThreadFunc();

  const int _streams_count;
  const int _threads_count;
  const TickClock _clock;
  TrackingBlock* _block = nullptr;
  ErrorSink _report;
  StopSignal _stop;
  bool _started = false;
  // Guards the choice of a track, the stream ticks and every estimator call.
  std::mutex _estimator_mutex;
  farray<int64_t> _stream_last_tick;
  std::vector<std::thread> _estimator_threads;
};

using AgeGenderBlock = EstimatorBlock<AgeGenderEstimator::AgeGender, AgeGenderEstimator,
                                      &AgeGenderEstimator::estimateAgeGender, true>;
using EmotionsBlock = EstimatorBlock<EmotionsEstimator::Emotions, EmotionsEstimator,
                                     &EmotionsEstimator::estimateEmotions, false>;

extern template class EstimatorBlock<AgeGenderEstimator::AgeGender, AgeGenderEstimator,
                                     &AgeGenderEstimator::estimateAgeGender, true>;
extern template class EstimatorBlock<EmotionsEstimator::Emotions, EmotionsEstimator,
                                     &EmotionsEstimator::estimateEmotions, false>;

}  // namespace deze::facerec::vardovideoworker
