/*
 * Follows objects across video frames by pairing each frame's detections with known tracks.
 * update() reads the detections, predicts tracked and lost tracks together, then runs the matching
 * stages in turn, each one working on what the previous one left over. The stages share one
 * scheme: build a cost matrix, pass it to linear_assignment(), which solves it through lapjv(),
 * and act on the index lists that come back. Between frames the state lives in tracked_stracks,
 * lost_stracks and frame_id. Stages work on pointers into those two lists, so the lists are
 * rebuilt only once matching is over.
 */
#include "vud/modules/tracking/byte_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <utility>

#include "vud/modules/tracking/lapjv.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

// Cost thresholds of the head-to-body matching and of duplicate tracks.
constexpr float kHeadToBodyMarkThresh = 0.003F;
// As a cost is 1 - IoU, this admits head pairs with an IoU of about 0.422 or more.
constexpr float kHeadToBodyPairThresh = 0.578F;
constexpr double kHeadToBodyMinScore = 0.64;
constexpr double kDuplicateCost = 0.15;
// Cost of a re-identification pair that cannot be compared.
constexpr float kReidNoMatch = 2.0F;

// A detection box the Kalman filter can take: finite, with a positive
// height (the aspect ratio divides by it).
bool usableBox(const STrack& t) {
  // Every value is tested before the size, so a single NaN or infinity anywhere in the box rejects
  // the detection.
  for (float v : t.detection_tlwh) {
    if (!std::isfinite(v)) return false;
  }
  return t.detection_tlwh.size() >= 4 && t.detection_tlwh[3] > 0;
}

// The detections of `list` that can be tracked, with their positions.
std::vector<std::pair<STrack, long>> readTracks(const Context& list, bool useKalman) {
  // The second member is the index in `list`. Unusable boxes are skipped, so the index in `out`
  // and the one in `list` drift apart, and callers that go back to the source need the stored one.
  std::vector<std::pair<STrack, long>> out;
  const long n = static_cast<long>(list.size());
  out.reserve(static_cast<std::size_t>(n));
  for (long k = 0; k < n; ++k) {
    STrack t = contextToSTrack(list.at(k), useKalman);
    if (usableBox(t)) out.emplace_back(std::move(t), k);
  }
  return out;
}

// Element-wise mean of a track's embeddings. Embeddings of another length
// than the first cannot be averaged with it and are left out.
std::vector<float> meanEmbedding(const std::vector<std::vector<float>>& embeddings) {
  // The list must not be empty, since front() is read unconditionally; update() checks this first.
  // With lengths 3, 3 and 2 the last embedding is skipped and the sum is divided by 2, not 3.
  std::vector<float> m = embeddings.front();
  float count = 1;
  for (std::size_t e = 1; e < embeddings.size(); ++e) {
    if (embeddings[e].size() != m.size()) continue;
    for (std::size_t i = 0; i < m.size(); ++i) m[i] += embeddings[e][i];
    count += 1;
  }
  for (float& v : m) v /= count;
  return m;
}

// Cosine distance; a pair of unequal lengths, or one that gives no number
// (a zero-norm vector), cannot match.
float cosineDistance(const std::vector<float>& m, const std::vector<float>& e) {
  // The result is 0 for equal directions and grows to 2 for opposite ones. For (1, 0) and (0.6,
  // 0.8) it is 1 - 0.6 = 0.4, too far for the default re-identification threshold of 0.3.
  if (m.size() != e.size()) return kReidNoMatch;
  float dot = 0;
  float mm = 0;
  float ee = 0;
  for (std::size_t i = 0; i < m.size(); ++i) {
    dot += m[i] * e[i];
    mm += m[i] * m[i];
    ee += e[i] * e[i];
  }
  // A zero-norm vector makes this 0 / 0, a NaN. It is replaced below because a NaN in the cost
  // matrix would break the comparisons of the assignment solver.
  const float d = 1 - dot / std::sqrt(mm * ee);
  return std::isfinite(d) ? d : kReidNoMatch;
}

// Both ends of the run are reset together, so their difference, which the low-score stage compares
// with its limit, starts again from 0.
void endLowScoreRun(STrack& t) {
  t.last_low_score_frame = -1;
  t.first_low_score_frame = -1;
}

// Fills a track that has no embeddings yet and never overwrites existing ones. The embeddings are
// moved out, so the detection is left with none; the explicit clear() is there because a
// moved-from vector has no guaranteed content.
void takeEmbeddingsIfNone(STrack& track, STrack& detection) {
  if (!detection.embeddings.empty() && track.embeddings.empty()) {
    track.embeddings = std::move(detection.embeddings);
    detection.embeddings.clear();
  }
}

// Keeps the low 32 bits, so 2^32 + 5 becomes 5. Going through the unsigned type avoids signed
// overflow in the subtraction of frame numbers.
int wrapped32(std::int64_t v) { return static_cast<int>(static_cast<std::uint32_t>(v)); }

}  // namespace

// Settings are read once and copied, so later changes to the Context do not reach the tracker. The
// counts are cast to unsigned: a negative setting turns into a huge limit, for example -1 into
// 2^64 - 1.
BYTETracker::BYTETracker(const Context& settings)
    : low_thresh(static_cast<float>(settings.get<double>("low_thresh", 0.1))),
      track_thresh(static_cast<float>(settings.get<double>("track_thresh", 0.44))),
      high_thresh(static_cast<float>(settings.get<double>("high_thresh", 0.58))),
      match_thresh(static_cast<float>(settings.get<double>("match_thresh", 0.8))),
      low_match_thresh(static_cast<float>(settings.get<double>("low_match_thresh", 0.5))),
      max_time_lost(settings.get<long>("max_time_lostconfig", 100L)),
      use_kalman(settings.get<bool>("use_kalman", true)),
      max_embedings_count(
          static_cast<std::uint64_t>(settings.get<long>("max_embedings_count", 8L))),
      trusted_track_embedings_count(
          static_cast<std::uint64_t>(settings.get<long>("trusted_track_embedings_count", 5L))),
      max_unconfirmed_track_frames_lost(static_cast<std::uint64_t>(
          settings.get<long>("max_unconfirmed_track_frames_lost", 90L))),
      max_low_score_matches(
          static_cast<std::uint64_t>(settings.get<long>("max_low_score_matches", 60L))),
      min_reid_dist(static_cast<float>(settings.get<double>("min_reid_dist", 0.08))),
      confirmed_track_reid_thresh(
          static_cast<float>(settings.get<double>("confirmed_track_reid_thresh", 0.3))) {}

BYTETracker::Result BYTETracker::update(Context& input) {
  // --- Reading: nothing below changes a track until every detection is read.
  const bool useReid = input.get<bool>("use_reid", false);
  // The frame number used here is one above the one passed in: 7 gives frame 8. A missing or zero
  // "frame_id" continues from the stored counter, so a caller that never sends one gets 1, 2, 3
  // and so on.
  std::int64_t f = input.get<long>("frame_id", 0L);
  if (f == 0) f = frame_id;
  frame_id = f + 1;
  const std::int64_t frame = frame_id;

  std::vector<STrack> heads;
  if (input.contains("approximate_heads")) {
    for (auto& [head, position] : readTracks(input.at("approximate_heads"), use_kalman)) {
      heads.push_back(std::move(head));
    }
  }

  Context& objects = input["objects"];
  // Indexed by position in "objects", not by position among the usable boxes; bodyPositions
  // translates between the two.
  std::vector<bool> headMarks(objects.size(), false);
  if (!heads.empty()) {
    std::vector<STrack> bodies;
    std::vector<long> bodyPositions;
    for (auto& [body, position] : readTracks(objects, use_kalman)) {
      bodies.push_back(std::move(body));
      bodyPositions.push_back(position);
    }
    CostMatrix cost = iou_distance(heads, bodies);
    std::vector<std::vector<int>> matches;
    std::vector<int> unmatchedHeads;
    std::vector<int> unmatchedBodies;
    // When no body is usable the cost matrix is empty, and the two counts still let the call
    // report every head as unmatched.
    linear_assignment(cost, static_cast<int>(heads.size()), static_cast<int>(bodies.size()),
                      kHeadToBodyMarkThresh, matches, unmatchedHeads, unmatchedBodies);
    for (const auto& m : matches) {
      headMarks[static_cast<std::size_t>(bodyPositions[static_cast<std::size_t>(m[1])])] = true;
    }
  }

  std::vector<STrack> highScore;
  std::vector<STrack> lowScore;
  const long objectCount = static_cast<long>(objects.size());
  // The objects are read again in full, this time with their embeddings. The unusable ones are
  // skipped here too, while k keeps matching the positions used in headMarks.
  for (long k = 0; k < objectCount; ++k) {
    const Context& element = objects.at(k);
    STrack det = contextToSTrack(element, use_kalman);
    if (const Context* embedding = element.findMember("embeding")) {
      det.embeddings.push_back(embedding->get<std::vector<float>>());
    }
    if (!usableBox(det)) continue;
    // A head mark lifts an object into the high-score group whatever its score, even below
    // low_thresh. It can then continue a track, but starting a new one still takes high_thresh
    // further down.
    if (det.score >= track_thresh || headMarks[static_cast<std::size_t>(k)]) {
      highScore.push_back(std::move(det));
    } else if (det.score >= low_thresh) {
      lowScore.push_back(std::move(det));
    }
  }

  // --- Prediction.
  std::vector<STrack*> trackedPointers;
  trackedPointers.reserve(tracked_stracks.size());
  for (STrack& t : tracked_stracks) trackedPointers.push_back(&t);
  // The pool holds pointers into tracked_stracks and lost_stracks, tracked ones first. Adding to
  // or reassigning either list before the matching stages are done would leave these pointers
  // dangling.
  std::vector<STrack*> pool = joint_stracks(trackedPointers, lost_stracks);
  // Lost tracks are predicted along with the tracked ones, so that their boxes keep moving and can
  // be compared with detections when the object reappears.
  if (use_kalman) STrack::multi_predict(pool, kalman_filter);
  // The identifier from an earlier frame is dropped, so a value present after this frame comes
  // from a re-identification match made in it.
  for (STrack* t : pool) t->matched_id.reset();

  std::vector<STrack> activated;
  std::vector<STrack> refound;
  std::vector<STrack> newlyLost;
  std::vector<STrack> removed;

  // --- Re-identification stage.
  std::vector<STrack> plain;
  std::vector<STrack> reid;
  for (STrack& d : highScore) {
    if (useReid && !d.embeddings.empty()) {
      reid.push_back(std::move(d));
    } else {
      plain.push_back(std::move(d));
    }
  }
  std::vector<int> unmatchedPool;
  std::vector<int> unmatchedReid;
  {
    // The means are computed once per track, before the pair loop, rather than again for each
    // detection.
    std::vector<std::vector<float>> means(pool.size());
    for (std::size_t j = 0; j < pool.size(); ++j) {
      if (!pool[j]->embeddings.empty()) means[j] = meanEmbedding(pool[j]->embeddings);
    }
    // Tracks without embeddings keep the cost 1, which is above the default threshold of 0.3, so
    // they stay unmatched here and go on to the IoU stages.
    CostMatrix cost(reid.size(), std::vector<float>(pool.size(), 1.0F));
    for (std::size_t i = 0; i < reid.size(); ++i) {
      for (std::size_t j = 0; j < pool.size(); ++j) {
        if (!pool[j]->embeddings.empty()) cost[i][j] = cosineDistance(means[j], reid[i].embeddings[0]);
      }
    }
    std::vector<std::vector<int>> matches;
    linear_assignment(cost, static_cast<int>(reid.size()), static_cast<int>(pool.size()),
                      confirmed_track_reid_thresh, matches, unmatchedReid, unmatchedPool);
    for (const auto& m : matches) {
      const auto i = static_cast<std::size_t>(m[0]);
      const auto j = static_cast<std::size_t>(m[1]);
      STrack& t = *pool[j];
      const STrack& d = reid[i];
      // An embedding very close to the track's mean adds nothing new and is not stored. With the
      // defaults, a match at 0.05 leaves the list as it is, while one at 0.2 is appended.
      if (!d.embeddings.empty() && cost[i][j] > min_reid_dist) {
        t.embeddings.insert(t.embeddings.end(), d.embeddings.begin(), d.embeddings.end());
      }
      // New embeddings go to the end, so the front is the oldest. With the default limit of 8, a
      // ninth one pushes out the first.
      if (t.embeddings.size() > max_embedings_count) t.embeddings.erase(t.embeddings.begin());
      endLowScoreRun(t);
      t.activate_after_re_id(kalman_filter, frame, d.detection_tlwh,
                             static_cast<int>(trusted_track_embedings_count));
      t.matched_id = d.real_id;
      // A copy is stored, so it must be taken after the last change to the track. For a track that
      // was lost, this copy is what brings it into tracked_stracks below.
      activated.push_back(t);
    }
  }

  // --- Remaining tracks and detections, split by embeddings.
  std::vector<STrack*> tracksWithEmbeddings;
  std::vector<STrack*> tracksWithout;
  for (int j : unmatchedPool) {
    STrack* t = pool[static_cast<std::size_t>(j)];
    // A lost track with a confirmed identifier can come back only through re-identification. It is
    // kept out of the IoU stages, so mere overlap cannot hand its identity to another object; it
    // stays in lost_stracks and ages there.
    if (t->confirmed_track_id != 0 && t->state == Lost) continue;
    (t->embeddings.empty() ? tracksWithout : tracksWithEmbeddings).push_back(t);
  }
  std::vector<STrack> detectionsWithEmbeddings;
  std::vector<STrack> detectionsWithout;
  auto sortDetection = [&](STrack&& d) {
    (d.embeddings.empty() ? detectionsWithout : detectionsWithEmbeddings).push_back(std::move(d));
  };
  for (STrack& d : plain) sortDetection(std::move(d));
  // Only unmatched entries are moved out; the matched ones have already been used.
  for (int i : unmatchedReid) sortDetection(std::move(reid[static_cast<std::size_t>(i)]));

  // Collects the still Tracked leftovers of both IoU stages for the low-score stage.
  std::vector<STrack*> remainingTracked;
  // Stages A and B: IoU with high-score detections.
  auto iouStage = [&](std::vector<STrack*>& tracks, std::vector<STrack>& detections,
                      std::vector<int>& unmatchedDetections, bool takeEmbeddings) {
    int rows = 0;
    int cols = 0;
    CostMatrix cost = iou_distance(tracks, detections, rows, cols);
    std::vector<std::vector<int>> matches;
    std::vector<int> unmatchedTracks;
    linear_assignment(cost, rows, cols, match_thresh, matches, unmatchedTracks,
                      unmatchedDetections);
    for (const auto& m : matches) {
      STrack& t = *tracks[static_cast<std::size_t>(m[0])];
      STrack& d = detections[static_cast<std::size_t>(m[1])];
      if (takeEmbeddings) takeEmbeddingsIfNone(t, d);
      endLowScoreRun(t);
      if (t.state == Tracked) {
        t.update(d, frame, false);
        activated.push_back(t);
      } else {
        t.re_activate(d, frame, false);
        refound.push_back(t);
      }
    }
    for (int r : unmatchedTracks) {
      STrack* t = tracks[static_cast<std::size_t>(r)];
      // Unmatched lost tracks need no action, as they are still in lost_stracks.
      if (t->state == Tracked) remainingTracked.push_back(t);
    }
  };
  std::vector<int> unmatchedA;
  // Tracks with embeddings meet only detections without them here. A detection that carries
  // embeddings and failed re-identification is therefore not given to such a track on overlap
  // alone.
  iouStage(tracksWithEmbeddings, detectionsWithout, unmatchedA, false);
  for (int i : unmatchedA) {
    // From here on detectionsWithEmbeddings also holds the leftovers of stage A, despite its name.
    // The indices in unmatchedB refer to this combined list.
    detectionsWithEmbeddings.push_back(std::move(detectionsWithout[static_cast<std::size_t>(i)]));
  }
  std::vector<int> unmatchedB;
  iouStage(tracksWithout, detectionsWithEmbeddings, unmatchedB, true);

  // --- Low-score stage: only tracks that are still Tracked.
  {
    int rows = 0;
    int cols = 0;
    CostMatrix cost = iou_distance(remainingTracked, lowScore, rows, cols);
    std::vector<std::vector<int>> matches;
    std::vector<int> unmatchedTracks;
    std::vector<int> unmatchedLow;
    linear_assignment(cost, rows, cols, low_match_thresh, matches, unmatchedTracks, unmatchedLow);
    for (const auto& m : matches) {
      STrack& t = *remainingTracked[static_cast<std::size_t>(m[0])];
      STrack& d = lowScore[static_cast<std::size_t>(m[1])];
      takeEmbeddingsIfNone(t, d);
      t.update(d, frame, true);
      // The run is a distance in frames, not a number of matches, and is taken after the update so
      // that it includes this frame. With the default limit of 60, a run from frame 100 to 160
      // gives 60 and continues; at 161 it gives 61 and the track is lost although it was matched.
      const auto run = static_cast<std::uint64_t>(t.last_low_score_frame) -
                       static_cast<std::uint64_t>(t.first_low_score_frame);
      if (run > max_low_score_matches) {
        endLowScoreRun(t);
        t.mark_lost();
        newlyLost.push_back(t);
      } else {
        activated.push_back(t);
      }
    }
    for (int r : unmatchedTracks) {
      // Tracks that found no detection in any stage become lost at once. They are copied after
      // mark_lost(), so the copy carries the new state.
      STrack& t = *remainingTracked[static_cast<std::size_t>(r)];
      t.mark_lost();
      newlyLost.push_back(t);
    }
  }

  // --- New tracks.
  for (int i : unmatchedB) {
    STrack& d = detectionsWithEmbeddings[static_cast<std::size_t>(i)];
    // Only high-score leftovers get this far; unmatched low-score detections are discarded. With
    // the defaults, a detection scoring 0.5 can continue a track but not start one, as that takes
    // 0.58.
    if (d.score < high_thresh) continue;
    d.activate(kalman_filter, frame);
    activated.push_back(d);
  }

  // --- Lists.
  std::vector<STrack> stillTracked;
  // The matching stages changed the tracks in place, so the state now tells which ones survive.
  // Tracks just marked lost are left out here and enter lost_stracks through newlyLost.
  for (STrack& t : tracked_stracks) {
    if (t.state == Tracked) stillTracked.push_back(t);
  }
  // The same track may be in stillTracked and in activated; joining by identifier keeps one entry.
  // From this assignment on, the pointers in pool must not be used.
  tracked_stracks = joint_stracks(joint_stracks(stillTracked, activated), refound);
  // Takes out the tracks that were found again. Newly lost ones are appended afterwards and go
  // through the age check in this same frame, which stop() relies on.
  lost_stracks = sub_stracks(lost_stracks, tracked_stracks);
  lost_stracks.insert(lost_stracks.end(), newlyLost.begin(), newlyLost.end());
  for (STrack& t : lost_stracks) {
    const std::int64_t age = frame - t.end_frame();
    // With the default of 100 and an end_frame() of 100, the track is still kept at frame 200 and
    // removed at 201.
    bool remove = age > max_time_lost;
    // With re-identification on, a track with too few embeddings gets a shorter wait: by default
    // fewer than 5 embeddings means removal after more than 90 frames.
    if (useReid && static_cast<std::uint64_t>(age) > max_unconfirmed_track_frames_lost &&
        t.embeddings.size() < trusted_track_embedings_count) {
      remove = true;
    }
    if (remove) {
      t.mark_removed();
      removed.push_back(t);
    }
  }
  lost_stracks = sub_stracks(lost_stracks, removed);
  // No duplicate removal between tracked and lost tracks: a lost track's
  // predicted box lies on any object it passes while hidden, and dropping
  // either would cost a visible object or the hidden one its identity. A
  // lost track stays for its max_time_lost frames.
  std::vector<STrack> output = tracked_stracks;

  // --- Head-to-body pairs.
  std::vector<std::vector<int>> headToBody;
  if (!heads.empty()) {
    CostMatrix cost = iou_distance(heads, output);
    std::vector<std::vector<int>> matches;
    std::vector<int> unmatchedHeads;
    std::vector<int> unmatchedOutput;
    linear_assignment(cost, static_cast<int>(heads.size()), static_cast<int>(output.size()),
                      kHeadToBodyPairThresh, matches, unmatchedHeads, unmatchedOutput);
    for (const auto& m : matches) {
      const STrack& o = output[static_cast<std::size_t>(m[1])];
      // The pair is dropped after the assignment, not before it, so a low-scoring track can still
      // take a head that then gets no partner.
      if (static_cast<double>(o.score) < kHeadToBodyMinScore) continue;
      // The confirmed identifier is preferred; track_id stands in while there is none.
      headToBody.push_back({m[0], o.confirmed_track_id > 0 ? o.confirmed_track_id : o.track_id});
    }
  }
  // Written on every call, as an empty list when there are no heads, so that pairs from an earlier
  // frame do not linger in a reused Context.
  input["matched_hb"] = std::move(headToBody);
  return {std::move(output), std::move(removed)};
}

BYTETracker::Result BYTETracker::stop() {
  // Every track ends: no detections, and limits that every lost track is
  // past and no low-score run reaches.
  struct Limits {
    std::int64_t maxTimeLost;
    std::uint64_t maxUnconfirmed;
    std::uint64_t maxLowScore;
  };
  const Limits saved{max_time_lost, max_unconfirmed_track_frames_lost, max_low_score_matches};
  // Any age of 0 or more exceeds -1, so tracks that update() has just marked lost are removed in
  // the same call, together with the older lost ones.
  max_time_lost = -1;
  max_unconfirmed_track_frames_lost = std::numeric_limits<std::uint64_t>::max();
  max_low_score_matches = std::numeric_limits<std::uint64_t>::max();
  // Runs on both the normal and the throwing path; otherwise the tracker would keep the limits of
  // the final call and drop every lost track from then on.
  auto restore = [&] {
    max_time_lost = saved.maxTimeLost;
    max_unconfirmed_track_frames_lost = saved.maxUnconfirmed;
    max_low_score_matches = saved.maxLowScore;
  };
  try {
    Context input;
    input["objects"].reserve(0);
    Result result = update(input);
    restore();
    return result;
  } catch (...) {
    restore();
    throw;
  }
}

// --- Track-set utilities and IoU cost ------------------------------------------

BYTETracker::CostMatrix BYTETracker::ious(const std::vector<std::vector<float>>& a,
                                          const std::vector<std::vector<float>>& b) {
  // An empty result carries no sizes, which is why linear_assignment() takes the row and column
  // counts separately.
  if (a.empty() || b.empty()) return {};
  CostMatrix out(a.size(), std::vector<float>(b.size(), 0.0F));
  for (std::size_t k = 0; k < b.size(); ++k) {
    const std::vector<float>& q = b[k];
    const float areaB = (q[2] - q[0] + 1) * (q[3] - q[1] + 1);
    for (std::size_t n = 0; n < a.size(); ++n) {
      const std::vector<float>& p = a[n];
      // Corners count as part of the box, hence the + 1. For (0, 0, 9, 9) and (5, 0, 14, 9) the
      // overlap is 5 by 10, the areas are 100 each, and the IoU is 50 / 150, about 0.33. Boxes
      // that do not overlap keep the 0 from the initialisation.
      const float iw = std::min(p[2], q[2]) - std::max(p[0], q[0]) + 1;
      if (iw <= 0) continue;
      const float ih = std::min(p[3], q[3]) - std::max(p[1], q[1]) + 1;
      if (ih <= 0) continue;
      const float areaA = (p[2] - p[0] + 1) * (p[3] - p[1] + 1);
      out[n][k] = iw * ih / (areaA + areaB - iw * ih);
    }
  }
  return out;
}

namespace {

BYTETracker::CostMatrix oneMinus(BYTETracker::CostMatrix m) {
  for (auto& row : m) {
    for (float& v : row) v = 1 - v;
  }
  return m;
}

}  // namespace

BYTETracker::CostMatrix BYTETracker::iou_distance(const std::vector<STrack>& a,
                                                  const std::vector<STrack>& b) {
  std::vector<std::vector<float>> boxesA;
  std::vector<std::vector<float>> boxesB;
  boxesA.reserve(a.size());
  boxesB.reserve(b.size());
  for (const STrack& t : a) boxesA.push_back(t.tlbr);
  for (const STrack& t : b) boxesB.push_back(t.tlbr);
  return oneMinus(ious(boxesA, boxesB));
}

BYTETracker::CostMatrix BYTETracker::iou_distance(const std::vector<STrack*>& a,
                                                  const std::vector<STrack>& b, int& rows,
                                                  int& cols) {
  // The counts are set before the early return, because with one side empty they are all the
  // caller has to list the other side as unmatched.
  rows = static_cast<int>(a.size());
  cols = static_cast<int>(b.size());
  if (a.empty() || b.empty()) return {};
  std::vector<std::vector<float>> boxesA;
  std::vector<std::vector<float>> boxesB;
  boxesA.reserve(a.size());
  boxesB.reserve(b.size());
  for (const STrack* t : a) boxesA.push_back(t->tlbr);
  for (const STrack& t : b) boxesB.push_back(t.tlbr);
  return oneMinus(ious(boxesA, boxesB));
}

// Entries of A are taken as they are, even with equal identifiers; only B is filtered. The result
// points into B, so B must neither be resized nor destroyed while it is in use.
std::vector<STrack*> BYTETracker::joint_stracks(const std::vector<STrack*>& a,
                                                std::vector<STrack>& b) {
  std::map<int, bool> seen;
  std::vector<STrack*> out;
  out.reserve(a.size() + b.size());
  for (STrack* t : a) {
    seen[t->track_id] = true;
    out.push_back(t);
  }
  for (STrack& t : b) {
    if (seen.count(t.track_id) != 0) continue;
    seen[t.track_id] = true;
    out.push_back(&t);
  }
  return out;
}

std::vector<STrack> BYTETracker::joint_stracks(const std::vector<STrack>& a,
                                               const std::vector<STrack>& b) {
  std::map<int, bool> seen;
  std::vector<STrack> out;
  out.reserve(a.size() + b.size());
  for (const STrack& t : a) {
    seen[t.track_id] = true;
    out.push_back(t);
  }
  for (const STrack& t : b) {
    if (seen.count(t.track_id) != 0) continue;
    seen[t.track_id] = true;
    out.push_back(t);
  }
  return out;
}

std::vector<STrack> BYTETracker::sub_stracks(const std::vector<STrack>& a,
                                             const std::vector<STrack>& b) {
  std::map<int, STrack> byId;
  // emplace() leaves an existing key alone, which makes the first of equal identifiers win, and
  // the map's order gives the sorted output.
  for (const STrack& t : a) byId.emplace(t.track_id, t);
  for (const STrack& t : b) byId.erase(t.track_id);
  std::vector<STrack> out;
  out.reserve(byId.size());
  for (auto& [id, t] : byId) out.push_back(std::move(t));
  return out;
}

// All pairs are judged before any list is filled, so a track already marked as a duplicate can
// still cause another to be marked. The inputs change too: duplicates in `a` and `b` get the
// removed state.
void BYTETracker::remove_duplicate_stracks(std::vector<STrack>& keptA, std::vector<STrack>& keptB,
                                           std::vector<STrack>& a, std::vector<STrack>& b,
                                           std::vector<STrack>& removed) {
  const CostMatrix cost = iou_distance(a, b);
  std::vector<bool> duplicateA(a.size(), false);
  std::vector<bool> duplicateB(b.size(), false);
  for (std::size_t i = 0; i < cost.size(); ++i) {
    for (std::size_t j = 0; j < cost[i].size(); ++j) {
      if (!(static_cast<double>(cost[i][j]) < kDuplicateCost)) continue;
      const int ageA = wrapped32(static_cast<std::int64_t>(a[i].end_frame()) - a[i].start_frame);
      const int ageB = wrapped32(static_cast<std::int64_t>(b[j].end_frame()) - b[j].start_frame);
      // Age is the span from the first to the last frame. With 40 frames for A's track and 25 for
      // B's, B's is the duplicate; at 25 each it is A's.
      if (ageA > ageB) {
        duplicateB[j] = true;
      } else {
        duplicateA[i] = true;
      }
    }
  }
  auto sort = [&removed](std::vector<STrack>& from, const std::vector<bool>& duplicate,
                         std::vector<STrack>& kept) {
    for (std::size_t i = 0; i < from.size(); ++i) {
      if (!duplicate[i]) {
        kept.push_back(from[i]);
      } else {
        from[i].mark_removed();
        removed.push_back(from[i]);
      }
    }
  };
  sort(a, duplicateA, keptA);
  sort(b, duplicateB, keptB);
}

// Neighbouring identifiers get clearly different colours because each channel uses its own factor.
// For idx 1, k is 4 and the channels are 148, 68 and 116.
cv::Scalar BYTETracker::get_color(int idx) {
  // 32-bit arithmetic with wrap-around, as the colours were always made.
  const std::uint32_t k = static_cast<std::uint32_t>(idx) + 3U;
  auto channel = [k](std::uint32_t factor) {
    return static_cast<double>(static_cast<int>(factor * k) % 255);
  };
  return cv::Scalar(channel(37), channel(17), channel(29), 0);
}

// --- Linear assignment -----------------------------------------------------------

void BYTETracker::linear_assignment(CostMatrix& cost, int rows, int cols, float thresh,
                                    std::vector<std::vector<int>>& matches,
                                    std::vector<int>& unmatchedRows,
                                    std::vector<int>& unmatchedCols) {
  if (cost.empty() || cost.front().empty()) {
    for (int i = 0; i < rows; ++i) unmatchedRows.push_back(i);
    for (int j = 0; j < cols; ++j) unmatchedCols.push_back(j);
    return;
  }
  std::vector<int> rowsol;
  std::vector<int> colsol;
  // The matrix is always extended, so it may be rectangular and any row or column may stay
  // unassigned. The returned total is not needed here.
  lapjv(cost, rowsol, colsol, true, thresh, true);
  for (std::size_t i = 0; i < rowsol.size(); ++i) {
    if (rowsol[i] >= 0) {
      matches.push_back({static_cast<int>(i), rowsol[i]});
    } else {
      unmatchedRows.push_back(static_cast<int>(i));
    }
  }
  for (std::size_t j = 0; j < colsol.size(); ++j) {
    if (colsol[j] < 0) unmatchedCols.push_back(static_cast<int>(j));
  }
}

// Needs at least one row, and rows of equal length. To allow unassigned rows and columns, the r by
// c matrix is embedded in a square one of size r + c, where being paired with a filler means being
// unassigned.
double BYTETracker::lapjv(const CostMatrix& cost, std::vector<int>& rowsol,
                          std::vector<int>& colsol, bool extendCost, float costLimit,
                          bool returnCost) {
  const std::size_t r = cost.size();
  const std::size_t c = cost.front().size();
  rowsol.resize(r);
  colsol.resize(c);
  // 2^63 as a float: a limit at or above it means "no limit".
  const auto noLimit = static_cast<float>(std::numeric_limits<std::int64_t>::max());
  const bool limited = costLimit < noLimit;

  // Scratch kept per thread: allocating the extended matrix afresh for
  // every call made the allocator grow and trim the heap each time, which
  // cost more than solving.
  thread_local std::vector<double> work;
  thread_local std::vector<double*> rowPointers;
  thread_local std::vector<int> x;
  thread_local std::vector<int> y;
  std::size_t n = 0;
  // Without extension every row gets a column, however costly, so this path is only for square
  // input with no limit.
  if (r == c && !extendCost && !limited) {
    n = r;
    work.resize(n * n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) work[i * n + j] = cost[i][j];
    }
  } else {
    RASSERT_MSG(r == c || extendCost, 0x4B4BBFF9, "ERROR: extend_cost=false");
    n = r + c;
    float fill = 0;
    if (limited) {
      // Leaving a row and a column unpaired costs two fillers, which together equal the limit. At
      // a limit of 0.8 that is 0.4 + 0.4, so a pair costing 0.7 is worth making and one costing
      // 0.9 is not.
      fill = costLimit * 0.5F;
    } else {
      float largest = -1;
      for (const auto& row : cost) {
        for (float v : row) largest = std::max(largest, v);
      }
      // With no limit, the filler exceeds every real cost, so pairing wins for non-negative costs.
      // If the largest is 0.9, the filler is 1.9 and leaving a pair apart costs 3.8.
      fill = largest + 1;
    }
    // Real rows: costs, then the filler columns; filler rows: the filler
    // value for real columns, 0 among themselves.
    work.resize(n * n);
    // The scratch buffer still holds values from earlier calls, so each cell of the n by n square
    // has to be written here.
    for (std::size_t i = 0; i < n; ++i) {
      double* out = work.data() + i * n;
      if (i < r) {
        std::copy(cost[i].begin(), cost[i].begin() + static_cast<long>(c), out);
        std::fill(out + c, out + n, static_cast<double>(fill));
      } else {
        std::fill(out, out + c, static_cast<double>(fill));
        std::fill(out + c, out + n, 0.0);
      }
    }
  }

  rowPointers.resize(n);
  // Set again on every call, since resizing `work` may have moved its storage and n changes the
  // row stride.
  for (std::size_t i = 0; i < n; ++i) rowPointers[i] = work.data() + i * n;
  x.assign(n, 0);
  y.assign(n, 0);
  const int ret = lapjv_internal(static_cast<std::uint32_t>(n), rowPointers.data(), x.data(),
                                 y.data());
  RASSERT_MSG(ret == 0, 0x6816619E, "ERROR: Out of memory");

  const bool extended = n != r;
  for (std::size_t i = 0; i < r; ++i) {
    // Columns from c upwards are fillers. With r = 2 and c = 3, n is 5, and x[0] = 4 is reported
    // as -1. The columns are treated the same way against r below.
    rowsol[i] = extended && x[i] >= static_cast<int>(c) ? -1 : x[i];
  }
  for (std::size_t j = 0; j < c; ++j) {
    colsol[j] = extended && y[j] >= static_cast<int>(r) ? -1 : y[j];
  }
  if (!returnCost) return 0;
  double total = 0;
  for (std::size_t i = 0; i < r; ++i) {
    // Only real pairs are summed, so the filler costs that steered the solution do not show up in
    // the total. The stride is n, not c, because `work` holds the extended matrix.
    if (rowsol[i] != -1) total += work[i * n + static_cast<std::size_t>(rowsol[i])];
  }
  return total;
}

}  // namespace vud::modules
