/*
 * Checks that tracking states start empty, refuse a cast to the wrong variant, stay aligned when
 * tracks are removed, and clone without sharing containers. fillTracks gives the tracks telling
 * values in the base's parallel lists, so a test can remove one and see from the survivors which
 * entry went. Errors are checked through the code or message of the thrown assertion.
 */
#include "video_worker/tracking_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conveyor_rig.h"
#include "liveness/depth_liveness.h"
#include "liveness/ir_liveness.h"

namespace deze::facerec::vardovideoworker::tracking_state_test {
namespace {

namespace ra = vud::utils::rassert;
using Verdict = deze::SampleCheckStatus::Verdict;
using Result = ActiveLivenessEstimator::ActiveLivenessResult;

// Returns 0 when the call ends without an assertion error, so comparing with a nonzero code also
// proves that it threw. Exceptions of other types pass through and fail the test.
uint32_t codeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const ra::Error& e) {
    return e.code;
  }
  return 0;
}

std::vector<int> trackIds(const TrackingState& state) { return state.track_res_track_id; }

// Every per-track list of the base filled for tracks `ids` (entry i tells
// track i apart) and its flag set.
void fillTracks(TrackingState& state, const std::vector<int>& ids) {
  const int n = static_cast<int>(ids.size());
  state.track_res_size = ids.size();
  state.track_res_track_id = ids;
  state.track_res_frame_delay.assign(ids.size(), 0);
  state.track_res_set = true;
  // The lists filled by push_back are cleared first, so a state that was already filled or cut
  // down can be filled again, as the removal test does.
  state.track_occluded.clear();
  state.track_sample.assign(ids.size(), RawSample());
  state.track_detector_confirmed.clear();
  state.track_depth_liveness_confirmed.clear();
  state.track_ir_liveness_confirmed.clear();
  state.track_good_angles.clear();
  state.track_quality.clear();
  state.track_good_light_and_blur.clear();
  state.track_active_liveness_result.clear();
  state.track_good_face_size.clear();
  state.track_remove_by_face_size.clear();
  for (int i = 0; i < n; ++i) {
    // Repeats from the fourth track on: indexes 0, 1, 2 give 0, 1, 2 and index 3 gives 0 again.
    // With three tracks each verdict is still distinct.
    const Verdict verdict = static_cast<Verdict>(i % 3);
    // Alternates, starting with false, while track_remove_by_face_size below starts with true.
    // Dropping the middle of three tracks leaves two equal flags in each list; dropping an outer
    // one would leave a mixed pair.
    state.track_occluded.push_back(i % 2 == 1);
    state.track_detector_confirmed.push_back(verdict);
    state.track_depth_liveness_confirmed.push_back(static_cast<DepthLivenessEstimator::Verdict>(i));
    state.track_ir_liveness_confirmed.push_back(static_cast<IRLivenessEstimator::Verdict>(i));
    state.track_good_angles.push_back(verdict);
    state.track_quality.push_back(0.5f + static_cast<float>(i));
    state.track_good_light_and_blur.push_back(verdict);
    // The last value is the track id, not the index, so a surviving result can be matched to its
    // track after the indexes have moved.
    state.track_active_liveness_result.push_back(
        Result{i, static_cast<LivenessChecks>(i), static_cast<float>(ids[static_cast<size_t>(i)])});
    state.track_good_face_size.push_back(verdict);
    state.track_remove_by_face_size.push_back(i % 2 == 0);
  }
  // Sets every flag of the base's lists; a test that needs one clear must clear it after the fill.
  state.track_occluded_set = state.track_sample_set = state.track_detector_confirmed_set = true;
  state.track_depth_liveness_confirmed_set = state.track_ir_liveness_confirmed_set = true;
  state.track_good_angles_set = state.track_quality_set = true;
  state.track_good_light_and_blur_set = state.track_active_liveness_result_set = true;
  state.track_sizes_set = true;
}

TEST(VardoTrackingState, RemoveIndexesFromVector) {
  struct Row {
    std::vector<int> indexes;
    std::vector<int> left;
  };
  // The rows cover an unsorted list with a repeat, an empty list, indexes outside the range on
  // both sides, and a full removal in descending order. In the first row 2 and 0 take out 12 and
  // 10, and the second 2 takes nothing more.
  for (const Row& row : std::vector<Row>{{{2, 0, 2}, {11, 13}},
                                         {{}, {10, 11, 12, 13}},
                                         {{7, -1}, {10, 11, 12, 13}},
                                         {{3, 2, 1, 0}, {}}}) {
    std::vector<int> values = {10, 11, 12, 13};
    removeIndexesFromVector(values, row.indexes);
    EXPECT_EQ(values, row.left) << ::testing::PrintToString(row.indexes);
  }
  // std::vector<bool> hands out proxy objects instead of references to its elements, so the shared
  // template is tried on it separately.
  std::vector<bool> flags = {true, false, true};
  removeIndexesFromVector(flags, {1});
  EXPECT_EQ(flags, (std::vector<bool>{true, true}));
}

TEST(VardoTrackingState, NewStatesAndCasts) {
  const std::shared_ptr<TrackingState> fda = TrackingStateFDATracker::make(2, 17);
  const std::shared_ptr<TrackingState> head = TrackingStateVardotracker::make(1, 5);
  EXPECT_EQ(fda->type_uuid, 0x2c16101cu);
  EXPECT_EQ(head->type_uuid, 0x936941e8u);
  // Goes through base pointers, so the same starting values are demanded of both variants.
  for (const TrackingState* state : {fda.get(), head.get()}) {
    EXPECT_FALSE(state->reset_tracker || state->track_res_set || state->track_occluded_set ||
                 state->track_sample_set || state->track_detector_confirmed_set ||
                 state->track_depth_liveness_confirmed_set ||
                 state->track_ir_liveness_confirmed_set || state->track_good_angles_set ||
                 state->track_quality_set || state->track_good_light_and_blur_set ||
                 state->track_active_liveness_result_set || state->track_sizes_set);
    EXPECT_EQ(state->track_res_size, 0u);
    EXPECT_TRUE(state->delete_track_ids.empty());
    EXPECT_TRUE(state->last_frames.empty());
    EXPECT_FALSE(state->frame.image);
  }
  EXPECT_EQ(fda->stream_id, 2);
  EXPECT_EQ(fda->frame_id, 17);
  EXPECT_FALSE(TrackingStateFDATracker::cast(*fda).faces_set);
  EXPECT_FALSE(TrackingStateVardotracker::cast(*head).tracked_faces_set ||
               TrackingStateVardotracker::cast(*head).new_tracked_set);

  // The failure line after the cast is needed: if cast returned normally, nothing else in this
  // block would report it. The message contains the text of the asserted condition, so rewording
  // that condition in cast changes what is expected here.
  try {
    TrackingStateVardotracker::cast(*fda);
    ADD_FAILURE() << "cast to the other variant";
  } catch (const ra::Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Assertion 'state.type_uuid == TYPE_UUID' failed, error code: 0x132dc11d.");
  }
  EXPECT_EQ(codeOf([&] { TrackingStateFDATracker::cast(*head); }), 0x6929434eu);
}

TEST(VardoTrackingState, RemovingATrackKeepsEveryListAligned) {
  // The shared pointer keeps the state alive; the reference taken from it owns nothing.
  const std::shared_ptr<TrackingState> made = TrackingStateFDATracker::make(0, 1);
  TrackingStateFDATracker& state = TrackingStateFDATracker::cast(*made);
  fillTracks(state, {3, 5, 8});
  for (int id : {3, 5, 8}) {
    state.faces.emplace_back();
    state.faces.back().id = id;
  }

  // Nothing happens while the faces are not set, whatever they hold.
  state.removeTrackIds({5});
  // The ids do match a face here, so it is the clear flag alone that stops the removal.
  EXPECT_EQ(state.faces.size(), 3u);
  EXPECT_EQ(trackIds(state), (std::vector<int>{3, 5, 8}));

  // The same call now finds id 5 at index 1 and drops that index everywhere, leaving tracks 3 and
  // 8 at indexes 0 and 1.
  state.faces_set = true;
  state.removeTrackIds({5});
  // Asserted, not just expected, because the next lines read both entries and would run past the
  // end of a shorter list.
  ASSERT_EQ(state.faces.size(), 2u);
  EXPECT_EQ(state.faces[0].id, 3);
  EXPECT_EQ(state.faces[1].id, 8);
  EXPECT_EQ(state.track_res_size, 2u);
  EXPECT_EQ(trackIds(state), (std::vector<int>{3, 8}));
  EXPECT_EQ(state.track_res_frame_delay.size(), 2u);
  EXPECT_EQ(state.track_occluded, (std::vector<bool>{false, false}));
  EXPECT_EQ(state.track_sample.size(), 2u);
  // The entries were 0, 1, 2, so 0 and 2 prove that the middle one went; a size check alone would
  // accept any one missing.
  EXPECT_EQ(state.track_detector_confirmed, (std::vector<Verdict>{Verdict(0), Verdict(2)}));
  EXPECT_EQ(state.track_depth_liveness_confirmed,
            (std::vector<DepthLivenessEstimator::Verdict>{DepthLivenessEstimator::Verdict(0),
                                                          DepthLivenessEstimator::Verdict(2)}));
  EXPECT_EQ(state.track_ir_liveness_confirmed,
            (std::vector<IRLivenessEstimator::Verdict>{IRLivenessEstimator::Verdict(0),
                                                       IRLivenessEstimator::Verdict(2)}));
  EXPECT_EQ(state.track_good_angles, (std::vector<Verdict>{Verdict(0), Verdict(2)}));
  // Filled as 0.5 plus the index: 0.5, 1.5 and 2.5, of which 1.5 belonged to track 5.
  EXPECT_EQ(state.track_quality, (std::vector<float>{0.5f, 2.5f}));
  EXPECT_EQ(state.track_good_light_and_blur, (std::vector<Verdict>{Verdict(0), Verdict(2)}));
  EXPECT_EQ(state.track_good_face_size, (std::vector<Verdict>{Verdict(0), Verdict(2)}));
  EXPECT_EQ(state.track_remove_by_face_size, (std::vector<bool>{true, true}));
  // The finishing step reads the active-liveness result of track i at
  // index i: it follows the removal like every other list.
  ASSERT_EQ(state.track_active_liveness_result.size(), 2u);
  // The progress values are the track ids put in by fillTracks, so 3 and 8 tie each result to its
  // own track.
  EXPECT_EQ(state.track_active_liveness_result[0].progress, 3.f);
  EXPECT_EQ(state.track_active_liveness_result[1].progress, 8.f);
}

TEST(VardoTrackingState, RemovalTouchesOnlyListsWhoseFlagIsSet) {
  // The head tracker's faces alone: the per-track lists stay.
  const std::shared_ptr<TrackingState> made = TrackingStateVardotracker::make(0, 1);
  TrackingStateVardotracker& head = TrackingStateVardotracker::cast(*made);
  fillTracks(head, {3, 5, 8});
  for (int id : {3, 5, 8}) {
    head.tracked_faces.emplace_back();
    head.tracked_faces.back().id = id;
  }
  // new_tracked_set is still clear, so the call below shortens tracked_faces from three to one and
  // returns before it reaches the per-track lists.
  head.tracked_faces_set = true;
  head.removeTrackIds({5, 8});
  ASSERT_EQ(head.tracked_faces.size(), 1u);
  EXPECT_EQ(head.tracked_faces[0].id, 3);
  EXPECT_EQ(trackIds(head), (std::vector<int>{3, 5, 8}));
  EXPECT_EQ(head.track_res_size, 3u);

  // With the fitted faces set the lists follow them.
  for (int id : {3, 5, 8}) {
    head.new_tracked.emplace_back();
    head.new_tracked.back().id = id;
  }
  // Id 3 is at index 0 of new_tracked, so the lists lose their first entry. It is also the last
  // one left in tracked_faces, which becomes empty.
  head.new_tracked_set = true;
  head.removeTrackIds({3});
  ASSERT_EQ(head.new_tracked.size(), 2u);
  EXPECT_EQ(trackIds(head), (std::vector<int>{5, 8}));

  // A list whose flag is clear keeps what it holds.
  const std::shared_ptr<TrackingState> other = TrackingStateFDATracker::make(0, 1);
  fillTracks(*other, {1, 2, 3});
  // The filled list stays in place with its flag off: index 0 leaves the track ids, 1, 2, 3
  // becoming 2, 3, but all three occlusion entries remain.
  other->track_occluded_set = false;
  other->removeByIndexes({0});
  EXPECT_EQ(other->track_occluded.size(), 3u);
  EXPECT_EQ(trackIds(*other), (std::vector<int>{2, 3}));

  // Track lists of unequal length: the error, the size as it was, the later
  // lists untouched.
  fillTracks(*other, {1, 2, 3});
  // Leaves three track ids against two delays.
  other->track_res_frame_delay.pop_back();
  try {
    // With no index to remove, the error can come from the length check alone.
    other->removeByIndexes({});
    ADD_FAILURE() << "unequal lists";
  } catch (const ra::Error& e) {
    EXPECT_EQ(e.message,
              "Assertion 'track_res_frame_delay.size() == track_res_track_id.size()' failed, "
              "error code: 0xca99e898.");
  }
  EXPECT_EQ(other->track_res_size, 3u);
  fillTracks(*other, {1, 2, 3});
  other->track_res_frame_delay.pop_back();
  // Here index 0 leaves both lists first, giving two ids against one delay. The throw comes before
  // track_quality is reached, so it still has three entries.
  EXPECT_EQ(codeOf([&] { other->removeByIndexes({0}); }), 0xca99e898u);
  EXPECT_EQ(other->track_quality.size(), 3u);
}

TEST(VardoTrackingState, CloneIsDeepButSharesImagesAndEstimators) {
  const std::shared_ptr<TrackingState> made = TrackingStateFDATracker::make(1, 9);
  TrackingStateFDATracker& source = TrackingStateFDATracker::cast(*made);
  fillTracks(source, {4, 6});
  source.faces.resize(2);
  source.faces[1].id = 6;
  source.faces_set = true;
  source.reset_tracker = true;
  source.frame.image = vw_testing::testImage();
  source.frame.frame_id = 9;
  source.last_frames = {source.frame, source.frame};
  source.delete_track_ids = {2};
  // The aliasing constructor shares the count of owner but stores a null pointer, so sharing can
  // be counted without building an estimator.
  const auto owner = std::make_shared<int>(1);
  source.new_active_liveness_estimators[4] =
      std::shared_ptr<ActiveLivenessEstimator>(owner, nullptr);

  const std::shared_ptr<TrackingState> copy = source.clone();
  TrackingStateFDATracker& clone = TrackingStateFDATracker::cast(*copy);
  EXPECT_EQ(clone.stream_id, 1);
  EXPECT_EQ(clone.frame_id, 9);
  EXPECT_TRUE(clone.reset_tracker);
  EXPECT_EQ(clone.track_res_size, 2u);
  EXPECT_EQ(clone.track_res_track_id, source.track_res_track_id);
  EXPECT_EQ(clone.track_occluded, source.track_occluded);
  EXPECT_EQ(clone.track_quality, source.track_quality);
  EXPECT_EQ(clone.track_good_face_size, source.track_good_face_size);
  EXPECT_EQ(clone.track_active_liveness_result.size(), 2u);
  EXPECT_EQ(clone.delete_track_ids, source.delete_track_ids);
  EXPECT_TRUE(clone.faces_set && clone.track_sizes_set && clone.track_active_liveness_result_set);
  ASSERT_EQ(clone.faces.size(), 2u);
  EXPECT_EQ(clone.faces[1].id, 6);

  // The lists are the clone's own; the images and estimators are shared.
  clone.track_res_track_id.push_back(99);
  // These changes hit three containers of the clone; the sizes of the source checked next would
  // drop or grow if any of them were shared.
  clone.faces.clear();
  clone.last_frames.pop_back();
  EXPECT_EQ(source.track_res_track_id.size(), 2u);
  EXPECT_EQ(source.faces.size(), 2u);
  EXPECT_EQ(source.last_frames.size(), 2u);
  EXPECT_EQ(clone.frame.image, source.frame.image);
  EXPECT_EQ(clone.last_frames[0].image, source.frame.image);
  // One count for owner, one for the entry in the source's map and one for the clone's copy of it.
  EXPECT_EQ(owner.use_count(), 3);
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker::tracking_state_test
