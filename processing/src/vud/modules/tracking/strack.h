// STrack: one track of the multi-object tracker (BYTETracker): its box,
// Kalman state, score, identifiers, life-cycle state and re-identification
// embeddings.
//
// Boxes are four floats in the tracker's units, 1/10000 of the frame's width
// (x) and height (y), in three forms: tlwh (top-left, width, height), tlbr
// (two corners) and xyah (centre, width / height, height: the Kalman
// measurement).
//
// A value: the tracker keeps tracks in vectors and copies them between
// lists. A copy shares the Kalman matrices' data with its source (OpenCV
// headers), so a prediction in place is seen by every copy. Used on its
// tracker's thread only; the two identifier counters are process-wide and
// drawn atomically.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/context.h"
#include "vud/modules/tracking/kalman_filter.h"

namespace vud::modules {

enum TrackState : int { New = 0, Tracked = 1, Lost = 2, Removed = 3 };

class STrack {
 public:
  STrack(std::vector<float> tlwh_, float score, std::int64_t realId, bool useKalman);

  // tlwh from the Kalman state (a non-New track with use_kalman), else from
  // the latest detection's box.
  void static_tlwh();
  // tlbr from tlwh.
  void static_tlbr();
  static std::vector<float> tlwh_to_xyah(std::vector<float> tlwh_);
  std::vector<float> to_xyah() const;
  // Converts `tlbr_` to tlwh in place and returns a copy of it.
  static std::vector<float> tlbr_to_tlwh(std::vector<float>& tlbr_);

  void mark_lost();
  void mark_removed();
  // frame_id cut to its low 32 bits.
  int end_frame() const;

  // The next track identifier and the next confirmed identifier; the first
  // of each is 1. Shared by every tracker of the process.
  static int next_id();
  static int true_next_id();

  // Predicts every track in place and sets its boxes from the predicted
  // state; a track that is not Tracked first loses its height velocity.
  static void multi_predict(const std::vector<STrack*>& tracks,
                            const byte_kalman::KalmanFilter& filter);

  // Makes a New record a Tracked track with a fresh identifier.
  void activate(const byte_kalman::KalmanFilter& filter, std::int64_t frame);
  // Restarts the track at a detection found by appearance; confirms it when
  // it holds more than `trusted` embeddings. Score, real_id and matched_id
  // are kept: the caller sets matched_id.
  void activate_after_re_id(const byte_kalman::KalmanFilter& filter, std::int64_t frame,
                            const std::vector<float>& box, int trusted);
  // Brings a lost track back with a detection.
  void re_activate(const STrack& detection, std::int64_t frame, bool newId);
  // Continues the track with a matched detection; `lowScore` extends or
  // starts the track's run of low-score matches, otherwise the run ends.
  void update(const STrack& detection, std::int64_t frame, bool lowScore);

  int track_id = 0;
  int confirmed_track_id = 0;
  int state = New;
  std::vector<float> detection_tlwh;
  std::vector<float> tlwh;
  std::vector<float> tlbr;
  std::int64_t frame_id = 0;
  int update_count = 0;
  int start_frame = 0;
  bool use_kalman = true;
  std::int64_t last_low_score_frame = -1;
  std::int64_t first_low_score_frame = -1;
  cv::Mat mean;
  cv::Mat covariance;
  float score = 0;
  std::vector<std::vector<float>> embeddings;
  std::int64_t real_id = 0;
  byte_kalman::KalmanFilter kalman_filter;
  // The "id" of the detection matched to the track in the tracker's latest
  // frame, whatever stage matched it; empty when none was. Unlike real_id it
  // follows a re-identification too.
  std::optional<std::int64_t> matched_id;

 private:
  void endLowScoreRun();
};

// A New track from one detection map: "bbox" (four doubles x1, y1, x2, y2 as
// fractions of the frame), "score" (any number) and "id" (long). Throws the
// Context's errors for missing or mistyped members.
STrack contextToSTrack(const vud::data::context::v2::Context& object, bool useKalman);

}  // namespace vud::modules
