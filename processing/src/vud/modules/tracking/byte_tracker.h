// BYTETracker: the multi-object tracker. Once per frame its owner hands it
// the frame's detections; it predicts its tracks with a Kalman filter,
// associates them with the detections in a re-identification stage, two
// IoU stages on the predicted boxes and a low-score stage, starts, loses
// and removes tracks, and returns the tracks alive after the frame and the
// tracks removed in it.
//
// Boxes inside are in units of 1/10000 of the frame (x across its width, y
// down its height). Not synchronised: one thread at a time per tracker;
// trackers share only the process-wide identifier counters of STrack.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/context.h"
#include "vud/modules/tracking/kalman_filter.h"
#include "vud/modules/tracking/strack.h"

namespace vud::modules {

class BYTETracker {
 public:
  using CostMatrix = std::vector<std::vector<float>>;
  // (output tracks, removed tracks)
  using Result = std::pair<std::vector<STrack>, std::vector<STrack>>;

  // Reads the settings ("low_thresh", "track_thresh", "high_thresh",
  // "match_thresh", "low_match_thresh" as double; "max_time_lostconfig",
  // "max_embedings_count", "trusted_track_embedings_count",
  // "max_unconfirmed_track_frames_lost", "max_low_score_matches" as long;
  // "use_kalman" as bool; "min_reid_dist", "confirmed_track_reid_thresh" as
  // double). A present setting of another type throws the Context's type
  // mismatch.
  explicit BYTETracker(const vud::data::context::v2::Context& settings);

  // One frame. `input` holds "objects" (detections: "bbox" corners as
  // fractions, "score", "id", optional "embeding"), and optionally
  // "frame_id", "use_reid" and "approximate_heads"; "matched_hb" (pairs of
  // head index and track identifier) is written into it. Detections whose
  // box has a height of 0 or less or a non-finite value are dropped.
  Result update(vud::data::context::v2::Context& input);
  // Ends every track: no output, every track removed.
  Result stop();

  // --- Track-set utilities and IoU cost -------------------------------------
  // IoU of corner boxes, with widths and heights one unit larger than the
  // corner differences. No rows when either list is empty.
  static CostMatrix ious(const std::vector<std::vector<float>>& a,
                         const std::vector<std::vector<float>>& b);
  // 1 - IoU of the tracks' tlbr boxes.
  static CostMatrix iou_distance(const std::vector<STrack>& a, const std::vector<STrack>& b);
  static CostMatrix iou_distance(const std::vector<STrack*>& a, const std::vector<STrack>& b,
                                 int& rows, int& cols);
  // A, then the members of B whose identifier is new.
  static std::vector<STrack*> joint_stracks(const std::vector<STrack*>& a,
                                            std::vector<STrack>& b);
  static std::vector<STrack> joint_stracks(const std::vector<STrack>& a,
                                           const std::vector<STrack>& b);
  // The members of A whose identifier is not in B, in ascending identifier
  // order; the first of equal identifiers wins.
  static std::vector<STrack> sub_stracks(const std::vector<STrack>& a,
                                         const std::vector<STrack>& b);
  // Of every pair of tracks of A and B overlapping with a cost below 0.15,
  // the younger (A's on a tie) is marked removed and appended to `removed`;
  // the others are appended to the kept lists.
  static void remove_duplicate_stracks(std::vector<STrack>& keptA, std::vector<STrack>& keptB,
                                       std::vector<STrack>& a, std::vector<STrack>& b,
                                       std::vector<STrack>& removed);
  // A drawing colour for a track identifier.
  static cv::Scalar get_color(int idx);

  // --- Linear assignment -----------------------------------------------------
  // Pairs rows with columns minimising the sum of (cost - thresh) over the
  // pairs; no pair above `thresh` is made. Results are appended, matches in
  // ascending row order. The counts serve only a matrix without rows.
  static void linear_assignment(CostMatrix& cost, int rows, int cols, float thresh,
                                std::vector<std::vector<int>>& matches,
                                std::vector<int>& unmatchedRows, std::vector<int>& unmatchedCols);
  // Solves the (extended) assignment; -1 in the outputs means unassigned.
  // A rectangular matrix needs `extendCost`. Returns the total cost when
  // asked for, else 0.
  static double lapjv(const CostMatrix& cost, std::vector<int>& rowsol, std::vector<int>& colsol,
                      bool extendCost, float costLimit, bool returnCost);

 private:
  float low_thresh;
  float track_thresh;
  float high_thresh;
  float match_thresh;
  float low_match_thresh;
  std::int64_t frame_id = 0;
  std::int64_t max_time_lost;
  bool use_kalman;
  std::uint64_t max_embedings_count;
  std::uint64_t trusted_track_embedings_count;
  std::uint64_t max_unconfirmed_track_frames_lost;
  std::uint64_t max_low_score_matches;
  float min_reid_dist;
  float confirmed_track_reid_thresh;

  std::vector<STrack> tracked_stracks;
  std::vector<STrack> lost_stracks;
  byte_kalman::KalmanFilter kalman_filter;
};

}  // namespace vud::modules
