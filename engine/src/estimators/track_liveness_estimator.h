// Passive liveness of one face track: the frontal samples of the track come
// in frame by frame, and the track is live once its face moves inside
// itself (the move judge) or once its key points over many head turns need
// real depth (the depth judge, asked only when the caller asks for the
// verdict). A verdict, once decided, never changes. One object per track;
// calls on it must not overlap.
#pragma once

#include <cstdint>

#include "estimators/estimators.h"
#include "face_liveness/depth_judge.h"
#include "face_liveness/move_judge.h"

namespace deze::facerec {

class TrackLivenessEstimator final : public LivenessEstimator {
 public:
  static constexpr uint32_t kAddSampleWrapCode = 0x9964e6fc;
  static constexpr uint32_t kEstimateWrapCode = 0xf5294100;

  TrackLivenessEstimator() = default;

  // The C interface's forms; a failed estimate returns -1.
  void addSample(const RawSampleImpl& sample, apiException** out_exception) override;
  int estimateLiveness(apiException** out_exception) override;

  // Refuses a sample that is not frontal (in every state), a first sample
  // without a track id and a sample of another track, changing nothing.
  // Until a verdict, the sample goes to the move judge and, unless the
  // move judge then counts a movement (REAL at once), to the depth judge.
  // What the sample's or the judges' failures interrupt stays as far as it
  // got: a first sample fixes the track before the judges see it.
  void addSample(const RawSample& sample);
  // The decided verdict; else the depth judge's answer, which decides it
  // unless there is not enough data yet.
  Liveness estimateLiveness();

 private:
  friend struct TrackLivenessTestAccess;

  vud::face_liveness::MoveJudge _move_judge;
  vud::face_liveness::DepthJudge _depth_judge;
  bool _first_sample = true;
  int32_t _track_id = 0;
  int32_t _verdict = NOT_ENOUGH_DATA;
  // How often the depth judge was asked; read by tests only.
  int32_t _depth_questions = 0;
};

}  // namespace deze::facerec
