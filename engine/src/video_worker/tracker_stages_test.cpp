// The tracker packs' casts and the FDA tracker stage's mapping of face
// states to the frame's track list, on hand-made face states.
#include "video_worker/tracker_stages.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "astronaut_fda.h"
#include "astronaut_sample.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "video_worker/tracker_packs.h"
#include "video_worker/tracking_state.h"
#include "video_worker/vardo_settings.h"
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

// The astronaut's fitted face as the FDA tracker gives it, of that frame.
FaceState astronautState(int id, int frame_id, bool good, float yaw = 0.1f) {
  FaceState f = face(id, frame_id, good, true);
  std::vector<cv::Point2f> points;
  for (const auto& p : engine_testing::astronautFda().getAllCvPoints())
    points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  vud::fitter::IShape::Pose pose;
  pose.yaw = yaw;
  pose.pitch = -0.2f;
  pose.roll = 0.05f;
  f.rrect = engine_testing::kAstronautFace;
  f.shape = std::make_shared<vud::fitter::CNNFitter::Shape>(
      f.rrect, points, pose, std::vector<float>(21, 1.0f), 0.75f, cv::Vec3f(0, -1, 0), cv::Vec3f(0, 0, -1),
      vud::fitter::CNNFitter::FITTER_FDA);
  return f;
}

bool hasOriginal(const RawSample& sample) {
  apiException* failure = nullptr;
  const bool has = sample.hasOriginalImage(&failure);
  EXPECT_EQ(failure, nullptr);
  return has;
}

class VardoTrackerFdaSamples : public ::testing::Test {
 protected:
  // Frame 57 is grey; the astronaut is on frame 56, a frame back.
  VardoTrackerFdaSamples() {
    picture = imaget::ImageT::makeFromMat(engine_testing::astronautPicture(), false, true);
    auto& state = stateWith(holder, 57, {57, 56, 55});
    state.last_frames[0].image = imaget::ImageT::makeFromMat(
        cv::Mat(picture->rows, picture->cols, CV_8UC3, cv::Scalar::all(128)), false, true);
    state.last_frames[1].image = picture;
    state.last_frames[2].image = state.last_frames[0].image;
    state.frame = state.last_frames[0];
    FaceState broken = face(9, 56, true, true);  // failed before fitting
    fdaFaceStatesToTracks(state, {astronautState(3, 56, true), astronautState(4, 56, false),
                                  broken});
  }
  TrackingState& state() { return *holder; }

  std::shared_ptr<imaget::ImageT> picture;
  std::shared_ptr<TrackingState> holder;
  TrackingSettings settings;
};

TEST_F(VardoTrackerFdaSamples, SamplesAreCutFromTheTracksFrames) {
  fdaChecksAndSamplesWork(state(), settings, false, nullptr);
  ASSERT_TRUE(state().track_occluded_set && state().track_sample_set &&
              state().track_detector_confirmed_set);
  EXPECT_EQ(state().track_occluded, (std::vector<bool>{false, false, true}));
  using V = deze::SampleCheckStatus::Verdict;
  EXPECT_EQ(state().track_detector_confirmed,
            (std::vector<V>{deze::SampleCheckStatus::PASSED, deze::SampleCheckStatus::FAILED,
                            deze::SampleCheckStatus::NOT_COMPUTED}));
  const RawSample& sample = state().track_sample[0];
  EXPECT_EQ(sample.getID(), 3);
  EXPECT_EQ(sample.getFrameID(), 56);
  EXPECT_EQ(sample.getImage()->cols, picture->cols);
  // The face is cut from frame 56, not from the grey current frame.
  const cv::Mat face = sample.getImage()->getGray()(cv::Rect(190, 80, 60, 60));
  cv::Scalar mean, deviation;
  cv::meanStdDev(face, mean, deviation);
  EXPECT_GT(deviation[0], 10);
  EXPECT_EQ(sample.getAngles().yaw, static_cast<double>(0.1f * 180.0f) / 3.141592653589793);
  EXPECT_EQ(sample.getAngles().pitch, static_cast<double>(-0.2f * 180.0f) / 3.141592653589793);
  EXPECT_EQ(sample.getAngles().roll, static_cast<double>(0.05f * 180.0f) / 3.141592653589793);
  EXPECT_FALSE(hasOriginal(sample));
  EXPECT_TRUE(state().track_sample[1].hasImage());
  EXPECT_FALSE(state().track_sample[2].hasImage());
}

TEST_F(VardoTrackerFdaSamples, OriginalFrameAndDownscaleOnlyWhenAsked) {
  settings.store_original_frame_in_raw_sample = true;
  settings.downscale_rawsamples_to_preferred_size = true;
  fdaChecksAndSamplesWork(state(), settings, false, nullptr);
  const RawSample& sample = state().track_sample[0];
  EXPECT_TRUE(hasOriginal(sample));
  EXPECT_LT(sample.getImage()->cols, picture->cols);
  EXPECT_EQ(sample.getFrameID(), 56);
}

TEST_F(VardoTrackerFdaSamples, FinishedDeletionsAndMissingFlags) {
  std::shared_ptr<TrackingState> finished = TrackingStateFDATracker::make(0, 50);
  finished->delete_track_ids = {3};
  fdaChecksAndSamplesWork(state(), settings, false, finished.get());
  EXPECT_EQ(state().track_res_track_id, (std::vector<int>{4, 9}));
  EXPECT_EQ(state().track_sample.size(), 2u);

  std::shared_ptr<TrackingState> bare;
  auto& no_faces = stateWith(bare, 57, {57});
  no_faces.track_res_set = true;
  EXPECT_EQ(codeOf([&] { fdaChecksAndSamplesWork(no_faces, settings, false, nullptr); }),
            0xc3e20b1eu);
  no_faces.faces_set = true;
  no_faces.track_res_set = false;
  EXPECT_EQ(codeOf([&] { fdaChecksAndSamplesWork(no_faces, settings, false, nullptr); }),
            0x37e7c53fu);
}

// ---- the head tracker's family

using Fitted = vud::FaceAndLandmarksDetector::Object;

Fitted fitted(int id, int frames_back, bool with_points = true) {
  Fitted f;
  f.id = id;
  f.frames_back = frames_back;
  f.rect = engine_testing::kAstronautFace;
  if (with_points) f.keypoints = engine_testing::astronautFda();
  f.pose_angles = {0.05f, 0.1f, -0.2f};  // roll, yaw, pitch
  return f;
}

// A vardotracker state of frame 57 over frames 57, 56, 55.
TrackingStateVardotracker& vardoState(std::shared_ptr<TrackingState>& holder,
                                      const std::shared_ptr<imaget::ImageT>& picture) {
  holder = TrackingStateVardotracker::make(0, 57);
  auto& state = TrackingStateVardotracker::cast(*holder);
  const auto grey = imaget::ImageT::makeFromMat(
      cv::Mat(picture->rows, picture->cols, CV_8UC3, cv::Scalar::all(128)), false, true);
  for (int id = 57; id >= 55; --id) {
    Frame f;
    f.frame_id = id;
    f.image = id == 56 ? picture : grey;
    state.last_frames.push_back(f);
  }
  state.frame = state.last_frames[0];
  return state;
}

// Confirms faces whose left eye lies left of x 220 on the image it gets.
class EyeDetector : public vud::detector::FaceDetector {
 public:
  std::vector<Object> detect(const imaget::ImageT::Ptr&, DetectParams,
                             const cv::Mat_<unsigned char>&) override {
    return {};
  }
  bool checkFace(const imaget::ImageT::Ptr& image, cv::Point2f left_eye, cv::Point2f,
                 const DetectParams& params) const override {
    EXPECT_TRUE(image != nullptr);
    EXPECT_EQ(params.min_neighbors, 7);
    ++calls;
    return left_eye.x < 220;
  }
  mutable int calls = 0;
};

TEST(VardoTrackerStages, FittedFacesMakeTheTrackListOldestFirst) {
  const auto picture = imaget::ImageT::makeFromMat(engine_testing::astronautPicture(), false, true);
  std::shared_ptr<TrackingState> holder;
  auto& state = vardoState(holder, picture);
  fittedFacesToTracks(state, {fitted(4, 2), fitted(2, 1), fitted(3, 1), fitted(1, 0)},
                      {vardotracker::FaceTracker::FeedBackInfo()});
  EXPECT_EQ(state.track_res_track_id, (std::vector<int>{4, 2, 3, 1}));
  EXPECT_EQ(state.track_res_frame_delay, (std::vector<int>{2, 1, 1, 0}));
  EXPECT_EQ(state.track_res_size, 4u);
  EXPECT_EQ(state.tracker_feedback.size(), 1u);
  EXPECT_TRUE(state.track_res_set && state.new_tracked_set);

  fittedFacesToTracks(state, {}, {});
  EXPECT_TRUE(state.track_res_track_id.empty() && state.new_tracked.empty() &&
              state.tracker_feedback.empty());
  EXPECT_TRUE(state.track_res_set && state.new_tracked_set);

  EXPECT_EQ(codeOf([&] { fittedFacesToTracks(state, {fitted(1, 0), fitted(2, 1)}, {}); }),
            0x16e94472u);
  EXPECT_EQ(codeOf([&] { fittedFacesToTracks(state, {fitted(1, 3)}, {}); }), 0x308e7810u);
}

TEST(VardoTrackerStages, DetectorCheckOfFittedFaces) {
  const auto picture = imaget::ImageT::makeFromMat(engine_testing::astronautPicture(), false, true);
  std::shared_ptr<TrackingState> holder;
  auto& state = vardoState(holder, picture);
  TrackingSettings settings;
  EyeDetector detector;
  vud::detector::FaceDetector::DetectParams params;
  params.min_neighbors = 7;
  EXPECT_EQ(codeOf([&] { vardotrackerDetectorCheckWork(state, settings, detector, params, nullptr); }),
            0x76b4c7efu);

  // The same face, once moved right past the detector's line.
  Fitted moved = fitted(2, 1);
  std::vector<cv::Point2f> shifted;
  for (const auto& p : moved.keypoints.getAllCvPoints())
    shifted.emplace_back(static_cast<float>(p.x + 40), static_cast<float>(p.y));
  moved.keypoints = vud::fitter::constructFdaKeyPoints(shifted, {});
  moved.rect.center.x += 40;
  fittedFacesToTracks(state, {fitted(1, 1), moved, fitted(3, 0, false)}, {});
  vardotrackerDetectorCheckWork(state, settings, detector, params, nullptr);
  EXPECT_EQ(detector.calls, 2);
  EXPECT_EQ(state.track_occluded, (std::vector<bool>{false, false, true}));
  using V = deze::SampleCheckStatus::Verdict;
  EXPECT_EQ(state.track_detector_confirmed,
            (std::vector<V>{deze::SampleCheckStatus::PASSED, deze::SampleCheckStatus::FAILED,
                            deze::SampleCheckStatus::NOT_COMPUTED}));
  EXPECT_FALSE(state.track_sample[2].hasImage());
  const RawSample& sample = state.track_sample[0];
  EXPECT_EQ(sample.getID(), 1);
  EXPECT_EQ(sample.getFrameID(), 56);
  // Yaw, pitch and roll by name from the record's roll, yaw, pitch.
  EXPECT_EQ(sample.getAngles().yaw, static_cast<double>(0.1f * 180.0f) / 3.141592653589793);
  EXPECT_EQ(sample.getAngles().pitch, static_cast<double>(-0.2f * 180.0f) / 3.141592653589793);
  EXPECT_EQ(sample.getAngles().roll, static_cast<double>(0.05f * 180.0f) / 3.141592653589793);
  EXPECT_TRUE(state.track_occluded_set && state.track_sample_set &&
              state.track_detector_confirmed_set);

  // A track the finishing step deleted leaves the state first.
  std::shared_ptr<TrackingState> finished = TrackingStateVardotracker::make(0, 50);
  finished->delete_track_ids = {1};
  vardotrackerDetectorCheckWork(state, settings, detector, params, finished.get());
  EXPECT_EQ(state.track_res_track_id, (std::vector<int>{2, 3}));
  EXPECT_EQ(state.track_detector_confirmed.size(), 2u);
}

TEST(VardoTrackerStages, TrackerStagesCheckTheirPackAndTheirInput) {
  std::shared_ptr<TrackingState> vardo = TrackingStateVardotracker::make(0, 1);
  std::shared_ptr<TrackingState> fda = TrackingStateFDATracker::make(0, 1);
  const std::shared_ptr<TrackerPack> vardo_pack = std::make_shared<TrackerPackVardotracker>();
  const std::shared_ptr<TrackerPack> fda_pack = std::make_shared<TrackerPackFDATracker>();
  int32_t max_track_id = -1;
  // The fitter stage before the tracker stage's output.
  EXPECT_EQ(codeOf([&] { vardotrackerFitterWork(*vardo, vardo_pack, nullptr); }), 0x4e5f95f2u);
  EXPECT_EQ(codeOf([&] { vardotrackerFitterWork(*vardo, fda_pack, nullptr); }), 0xb33041c5u);
  EXPECT_EQ(codeOf([&] {
              vardotrackerTrackerWork(*vardo, nullptr, nullptr, nullptr, max_track_id);
            }),
            0xd2b19d54u);
  EXPECT_EQ(codeOf([&] { fdaTrackerWork(*fda, vardo_pack, nullptr, max_track_id); }), 0x03865930u);
  EXPECT_EQ(codeOf([&] { fdaTrackerWork(*fda, nullptr, nullptr, max_track_id); }), 0x871bc3a0u);
  // A state of the other family.
  EXPECT_EQ(codeOf([&] { fdaTrackerWork(*vardo, fda_pack, nullptr, max_track_id); }), 0x6929434eu);
  EXPECT_EQ(codeOf([&] { vardotrackerFitterWork(*fda, vardo_pack, nullptr); }), 0x132dc11du);
  EXPECT_EQ(max_track_id, -1);
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker
