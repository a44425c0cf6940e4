// The records that carry a face track of a stream from frame to frame and
// from thread to thread inside the video worker: the record of one track,
// the person short-time identification remembers, the template waiting for
// database matching, the outcome of one search, a pending match report and
// one database entry.
//
// A track record is shared (std::shared_ptr) between the stream's list and
// every task that still refers to it, so a task keeps its track alive after
// the track has ended. Its plain fields are read and written only under the
// stream's `tracked_face_lists_mutex`; the atomic ones are also touched by
// threads that do not hold it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

#include "estimators/estimators.h"
#include "sample/raw_sample.h"
#include "util/farray.h"
#include "video_worker/video_worker.h"

namespace deze::facerec {
class TemplateImpl;
}

namespace deze::facerec::vardovideoworker {

using TemplatePtr = std::shared_ptr<const TemplateImpl>;

// The estimate one estimator block keeps per track. `Key` is what the
// estimate was made from: the track's best quality (age and gender) or its
// good-sample count (emotions).
template <typename Result, typename Key>
struct EstimationResultStorage {
  using ResultType = Result;
  using KeyType = Key;

  // A thread has chosen this track and is estimating.
  bool in_estimation = false;
  bool result_set = false;
  // Tick count of the pass that made the last estimate.
  int64_t estimation_tick = 0;
  Result result{};
  Key estimated_key{};
};

using AgeGenderResultStorage = EstimationResultStorage<AgeGenderEstimator::AgeGender, float>;
using EmotionsResultStorage = EstimationResultStorage<EmotionsEstimator::Emotions, int32_t>;

// The outcome of one database search. The first search result is the match,
// or the not-found entry whose person and element ids are all ones.
struct MatchData {
  int stream_id = 0;
  int frame_id = 0;
  RawSample sample;
  float quality = 0;
  TemplatePtr face_template;
  std::vector<VideoWorker::SearchResult> search_result;
  // The frame the sample was cut from, while the 2D liveness check may
  // still judge the sample; empty otherwise.
  RawSample::ImagePtr frame;
};

// One track of one stream.
class TrackedFace {
 public:
  // The best quality of a track that has no best sample yet.
  static constexpr float kNoQuality = -1e9f;
  // The person id of no 2D liveness verdict.
  static constexpr uint64_t kNoPerson = std::numeric_limits<uint64_t>::max();

  TrackedFace() = default;
  TrackedFace(const TrackedFace&) = delete;
  TrackedFace& operator=(const TrackedFace&) = delete;

  // Counts a match of `match_data` (its first search result's person) into
  // the series. True when the series has reached `consecutive_count`
  // matches of that person: a match-found report is due. In single match
  // mode that freezes the record. Throws, with the record unchanged, when
  // the counters are inconsistent or there is no search result.
  bool addNewMatch(const MatchData& match_data, int consecutive_count, bool single_match_mode);
  // Counts a search that matched nobody. True when a not-found report is
  // due (only with `not_found_match_found_callback`). The outcome is kept
  // in the history only when it may be reported. Throws, with the record
  // unchanged, when the counters are inconsistent.
  bool addNewUnmatch(const MatchData& match_data, int consecutive_count,
                     bool not_found_match_found_callback, bool single_match_mode,
                     bool report_all_search_results);

  // The estimate of an estimator block: `Block::ResultStorage` names which.
  template <typename Block>
  typename Block::ResultStorage& estimation_result() {
    return resultOf<typename Block::ResultStorage>(*this);
  }
  template <typename Block>
  const typename Block::ResultStorage& estimation_result() const {
    return resultOf<typename Block::ResultStorage>(*this);
  }

  int track_id = -1;
  int first_frame_id = -1;
  // The track is in the tracker's current result.
  bool in_tracking = false;
  // Samples queued for or being processed into templates.
  std::atomic<int32_t> in_template_processing{0};
  // Templates queued for or being matched.
  std::atomic<int32_t> templates_in_matching{0};
  // Tick count of the last frame on which the detector confirmed the track,
  // and that frame's id (reported as the track's last frame).
  int64_t last_detector_confirmed_tick = 0;
  int last_detector_confirmed_frame_id = -1;
  // Detector rejections on the newest frames in a row, counting the
  // frames the conveyor left out between them.
  int consequent_detector_rejection_count = 0;
  // The last frame on which the track was the newest (delay 0) entry.
  int last_judged_frame_id = -1;

  // ---- the match series
  bool need_more_matches = true;
  // Single match mode: the report was made, nothing more is counted and the
  // best sample is no longer replaced.
  bool matching_finished = false;
  uint64_t last_match_person_id = 0;
  // At most one of the two counts is above 0.
  int database_match_count = 0;
  int database_unmatch_count = 0;
  // The outcomes of the current series only.
  std::vector<MatchData> match_history;

  // ---- the best sample
  bool best_quality_init = false;
  float best_quality = kNoQuality;
  int best_quality_frame_id = -1;
  RawSample best_quality_sample;
  TemplatePtr best_quality_face_template;
  // Template processing of the stream was on when the best sample was taken.
  bool best_quality_face_template_enabled = false;
  // The after-end template of the best sample was asked for: a failed
  // processing is not asked again on every later frame.
  bool best_quality_after_end_asked = false;

  // The best template made so far, for short-time identification.
  TemplatePtr sti_template;
  float sti_template_quality = 0;
  // A sample was trimmed from the processing queue.
  std::atomic<bool> sample_dropped_from_processing{false};

  EmotionsResultStorage emotions_result;
  AgeGenderResultStorage age_gender_result;

  // The last sample that passed every check; `good_sample_count` counts its
  // replacements.
  bool last_good_sample_set = false;
  RawSample last_good_sample;
  int good_sample_count = 0;

  // The persons for whom the track passed or failed the 2D liveness check.
  uint64_t liveness_2d_passed_person_id = kNoPerson;
  uint64_t liveness_2d_failed_person_id = kNoPerson;

 private:
  template <typename Storage, typename Face>
  static auto& resultOf(Face& face) {
    if constexpr (std::is_same_v<Storage, AgeGenderResultStorage>) {
      return face.age_gender_result;
    } else {
      static_assert(std::is_same_v<Storage, EmotionsResultStorage>,
                    "a track keeps the estimates of the age and gender and the emotions blocks");
      return face.emotions_result;
    }
  }
  // The checks both series operations make first, with their own codes.
  void checkCounters(uint32_t exclusive_code, uint32_t non_negative_code) const;
};

using TrackedFacePtr = std::shared_ptr<TrackedFace>;

// The source of short-time identification's times.
using StiClock = std::function<std::chrono::steady_clock::time_point()>;

// A person short-time identification remembers: founded by a track (whose
// id it keeps) and recognised again in later tracks until it is outdated.
struct ShortTimeIdentificationPerson {
  int person_id = -1;
  // When a track of the person was last seen, on the tracking block's clock.
  std::chrono::steady_clock::time_point last_seen{};
  float template_quality = 0;
  TemplatePtr face_template;
};

// A template handed from template processing to the matching queue.
struct FaceTemplate4Matching {
  int stream_id = 0;
  int frame_id = 0;
  float quality = 0;
  // The sample the template was made from.
  RawSample sample;
  TemplatePtr face_template;
  TrackedFacePtr tracked_face;
  // The sample's frame, when the 2D liveness check is on.
  RawSample::ImagePtr frame;
};

// A match-found report of one track waiting to be delivered, after the 2D
// liveness check of its best sample.
struct MatchData4Liveness2dCheck {
  int stream_id = 0;
  // A match report rather than a not-found report.
  bool matched = false;
  // The first result's person of the search that caused the report.
  uint64_t person_id = 0;
  TrackedFacePtr tracked_face;
  // The best-quality sample of the reported series.
  RawSample best_sample;
  std::vector<MatchData> matches;
};

// One entry of the matching database.
struct DatabaseElement {
  uint64_t element_id = 0;
  uint64_t person_id = 0;
  float distance_threshold = 0;
};

}  // namespace deze::facerec::vardovideoworker
