// The tracker packs' casts and the FDA tracker stage's mapping of face
// states to the frame's track list, on hand-made face states.
#include "video_worker/tracker_stages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "video_worker/tracker_packs.h"
#include "video_worker/tracking_state.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {
namespace {

using FaceState = vud::fdatracker::FDATracker::FaceState;

uint32_t codeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const vud::utils::rassert::Error& e) {
    return e.code;
  }
  return 0;
}

TEST(VardoTrackerPacks, CastsCheckThePackAndItsVariant) {
  const std::shared_ptr<TrackerPack> vardo = std::make_shared<TrackerPackVardotracker>();
  const std::shared_ptr<TrackerPack> fda = std::make_shared<TrackerPackFDATracker>();
  EXPECT_EQ(TrackerPackVardotracker::cast(vardo).get(), vardo.get());
  EXPECT_EQ(TrackerPackFDATracker::cast(fda).get(), fda.get());
  EXPECT_EQ(codeOf([] { TrackerPackVardotracker::cast(nullptr); }), 0xd2b19d54u);
  EXPECT_EQ(codeOf([&] { TrackerPackVardotracker::cast(fda); }), 0xb33041c5u);
  EXPECT_EQ(codeOf([] { TrackerPackFDATracker::cast(nullptr); }), 0x871bc3a0u);
  EXPECT_EQ(codeOf([&] { TrackerPackFDATracker::cast(vardo); }), 0x03865930u);
  EXPECT_EQ(TrackerPackVardotracker::cast(vardo)->fitter_stage_index, 1);
}

FaceState face(int id, int frame_id, bool good, bool was_good) {
  FaceState f;
  f.id = id;
  f.frame_id = frame_id;
  f.good = good;
  f.was_good = was_good;
  return f;
}

// A state of frame `frame_id` whose last_frames hold these frame ids,
// entry 0 first, and whose lists hold leftovers the mapping must replace.
TrackingStateFDATracker& stateWith(std::shared_ptr<TrackingState>& holder, int frame_id,
                                   const std::vector<int>& last_frame_ids) {
  holder = TrackingStateFDATracker::make(0, frame_id);
  auto& state = TrackingStateFDATracker::cast(*holder);
  state.frame.frame_id = frame_id;
  for (const int id : last_frame_ids) {
    Frame f;
    f.frame_id = id;
    state.last_frames.push_back(f);
  }
  state.faces = {face(99, frame_id, true, true)};
  state.track_res_track_id = {99};
  state.track_res_frame_delay = {0};
  state.track_res_size = 1;
  return state;
}

TEST(VardoTrackerStages, FdaFaceStatesBecomeTracksOnTheirFrames) {
  std::shared_ptr<TrackingState> holder;
  auto& state = stateWith(holder, 57, {57, 56, 55});
  fdaFaceStatesToTracks(state, {face(3, 56, true, true),     // a frame back
                                face(4, 54, true, true),     // its frame has left
                                face(5, 57, false, false),   // never good
                                face(6, 57, false, true),    // good earlier only
                                face(7, 57, true, false)});  // good for the first time
  EXPECT_EQ(state.track_res_track_id, (std::vector<int>{3, 6, 7}));
  EXPECT_EQ(state.track_res_frame_delay, (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(state.track_res_size, 3u);
  ASSERT_EQ(state.faces.size(), 3u);
  EXPECT_EQ(state.faces[0].id, 3);
  EXPECT_EQ(state.faces[0].frame_id, 56);
  EXPECT_FALSE(state.faces[1].good);
  EXPECT_TRUE(state.track_res_set && state.faces_set);

  // No face states: an empty track list, flags set.
  fdaFaceStatesToTracks(state, {});
  EXPECT_TRUE(state.faces.empty() && state.track_res_track_id.empty() &&
              state.track_res_frame_delay.empty());
  EXPECT_EQ(state.track_res_size, 0u);
  EXPECT_TRUE(state.track_res_set && state.faces_set);

  // A frame id held twice: the older entry.
  auto& twice = stateWith(holder, 57, {57, 56, 56});
  fdaFaceStatesToTracks(twice, {face(3, 56, true, true)});
  EXPECT_EQ(twice.track_res_frame_delay, std::vector<int>{2});
}

TEST(VardoTrackerStages, FdaMappingRefusesBadInput) {
  std::shared_ptr<TrackingState> holder;
  EXPECT_EQ(codeOf([&] {
              fdaFaceStatesToTracks(stateWith(holder, 57, {57, 56}),
                                    {face(1, 57, true, true), face(2, 56, true, true)});
            }),
            0xbd30bca8u);
  EXPECT_EQ(codeOf([&] { fdaFaceStatesToTracks(stateWith(holder, 57, {}), {}); }), 0xa120dbfau);
  EXPECT_EQ(codeOf([&] { fdaFaceStatesToTracks(stateWith(holder, 57, {56, 55}), {}); }),
            0x331e4eddu);
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker
