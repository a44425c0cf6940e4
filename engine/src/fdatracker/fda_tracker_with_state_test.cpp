// The stateful FDA tracker. Most tests drive it with detector stubs
// (fda_detector_stubs.h) on uniform white frames of the generated FDA
// network, where every fit is good; with max_detection_period 1 every call
// waits for the detection started by the call before, so the calls are
// deterministic. The clip tests follow real faces with the real ULD
// detector and the face mesh network.
#include "fdatracker/fda_tracker_with_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector_test_files.h"
#include "fda_detector_stubs.h"
#include "fdatracker/detector_workstate.h"
#include "fitter_models_test.h"
#include "fitters/iris_fitter.h"
#include "moving_face_clip.h"
#include "quality_faces.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace fda_tracker_with_state_test {

using engine_testing::StubFaceDetector;
using vud::fdatracker::FDATracker;
using vud::fdatracker::FDATrackerWithState;
using vud::fitter::IFitter;
using vud::fitter::IShape;
using vud::fitter::VudKeyPoints;
using FaceState = FDATracker::FaceState;
using Frame = FDATracker::Frame;
using Object = vud::detector::FaceDetector::Object;
using vud::utils::rassert::Error;

const cv::Rect kBox(110, 70, 100, 100);

Frame white(int id) {
  return {imaget::ImageT::makeFromMat(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(255)), false, true),
          1000 * static_cast<int64_t>(id), id};
}

std::vector<int32_t> idsAt(const std::vector<FaceState>& states, int32_t frame_id) {
  std::vector<int32_t> ids;
  for (const auto& s : states)
    if (s.frame_id == frame_id) ids.push_back(s.id);
  return ids;
}

std::vector<int32_t> frameIds(const std::vector<FaceState>& states) {
  std::vector<int32_t> ids;
  for (const auto& s : states) ids.push_back(s.frame_id);
  return ids;
}

class PointShape : public vud::fitter::FlatShape {
 public:
  using FlatShape::FlatShape;
  VudKeyPoints getKeyPoints() const override { return {}; }
  void getEyes(cv::Point2f& left, cv::Point2f& right) const override {
    left = right = _rrect.center;
  }
};

// A second stage that counts its fits, and fails them while `fail` is set;
// `id` decides whether it is taken.
class CountingFitter : public IFitter {
 public:
  static constexpr uint32_t kFailure = 0x5ec0;

  explicit CountingFitter(FITTER_ID id) : id_(id) {}
  using IFitter::fit;
  ShapePtr fit(const ImagePtr&, float, const cv::RotatedRect& rect,
               VudKeyPoints key_points) const override {
    if (fail) throw Error(kFailure, "no fit");
    ++fits;
    EXPECT_FALSE(key_points.empty()) << "the state's own key points";
    return std::make_shared<PointShape>(std::vector<cv::Point2f>{rect.center}, IShape::Pose(),
                                        rect);
  }
  ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect) const override {
    return fit(image, scale, rect, VudKeyPoints());
  }
  ShapePtr fit(const ImagePtr&, float, const cv::Point2f&, const cv::Point2f&) const override {
    return nullptr;
  }
  ShapePtr getMeanShape() const override { return nullptr; }
  FITTER_ID getID() const override { return id_; }

  mutable std::atomic<int> fits{0};
  std::atomic<bool> fail{false};

 private:
  FITTER_ID id_;
};

class FdaTrackerWithState : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    tracker_ = std::make_unique<FDATrackerWithState>(0, fda(), false, false);
    stub_ = cv::makePtr<StubFaceDetector>();
    tracker_->detection_params.max_detection_period = 1;
  }
  void TearDown() override {
    FDATracker::DetectorWorkstate::setRecordErrorHookForTesting(nullptr);
    tracker_.reset();
    FitterModelsTest::TearDown();
  }
  void useStub() { tracker_->detector = stub_; }
  std::vector<FaceState> process(int id) { return tracker_->process(white(id)); }

  std::unique_ptr<FDATrackerWithState> tracker_;
  cv::Ptr<StubFaceDetector> stub_;
};

TEST_F(FdaTrackerWithState, RefusesMissingImages) {
  EXPECT_EQ(vud::testing::rassertOf([&] { tracker_->process(imaget::ImageT::Ptr()); }),
            std::make_pair(0xa8dad041u,
                           std::string("Assertion 'frame_image' failed, error code: 0xa8dad041.")));
  EXPECT_EQ(vud::testing::rassertOf([&] { tracker_->process(Frame()); }),
            std::make_pair(0xe2417f0au,
                           std::string("Assertion 'frame.image' failed, error code: 0xe2417f0a.")));
}

TEST_F(FdaTrackerWithState, NumbersImagesFromTheLastFrame) {
  tracker_->process(white(7));
  EXPECT_EQ(tracker_->getNextFrameId(), 8);
  tracker_->process(white(0).image);
  EXPECT_EQ(tracker_->getLastFrame().frame_id, 8);
  EXPECT_EQ(tracker_->getNextFrameId(), 9);
}

TEST_F(FdaTrackerWithState, NewFacesAreReportedAtTheirFrameThenFollowed) {
  useStub();
  stub_->script.assign(10, {Object(kBox)});
  EXPECT_TRUE(process(0).empty()) << "the first frame starts the first detection";
  const auto second = process(1);
  EXPECT_EQ(frameIds(second), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(idsAt(second, 1), std::vector<int32_t>{0});
  ASSERT_EQ(tracker_->getFaces().size(), 1u);
  EXPECT_EQ(tracker_->getFaces()[0].frame_id, 1);
  // Later detections of the same face add nothing.
  for (int id = 2; id < 5; ++id) {
    SCOPED_TRACE(id);
    const auto out = process(id);
    EXPECT_EQ(frameIds(out), std::vector<int32_t>{id});
    EXPECT_EQ(idsAt(out, id), std::vector<int32_t>{0});
  }
}

TEST_F(FdaTrackerWithState, RemovedTracksAndResetKeepIdentifiersUnique) {
  useStub();
  stub_->script.assign(20, {Object(kBox)});
  process(0);
  process(1);
  const auto followed = tracker_->getFaces();
  tracker_->removeTrackID(99);
  ASSERT_EQ(tracker_->getFaces().size(), 1u) << "an unknown id changes nothing";
  tracker_->removeTrackID(0);
  EXPECT_TRUE(tracker_->getFaces().empty());
  // The detection of frame 1 saw the face still followed there; the next
  // one finds it anew.
  EXPECT_TRUE(process(2).empty());
  EXPECT_EQ(idsAt(process(3), 3), std::vector<int32_t>{1});

  tracker_->reset();
  EXPECT_FALSE(tracker_->hasWorker());
  EXPECT_TRUE(tracker_->getFaces().empty());
  EXPECT_EQ(tracker_->getLastFrame().image, nullptr);
  EXPECT_EQ(tracker_->getLastFrame().frame_id, 0);
  EXPECT_TRUE(process(4).empty()) << "a new worker starts";
  EXPECT_TRUE(tracker_->hasWorker());
  EXPECT_EQ(idsAt(process(5), 5), std::vector<int32_t>{2}) << "the counter goes on";
}

TEST_F(FdaTrackerWithState, AWorkerErrorFailsOneCallAndTrackingGoesOn) {
  useStub();
  stub_->script.assign(10, {Object(kBox)});
  stub_->act = [](int n) {
    if (n == 1) throw Error(0x77, "lost the camera");
  };
  process(0);
  process(1);
  EXPECT_EQ(vud::testing::rassertOf([&] { process(2); }),
            std::make_pair(0x77u, std::string("0xdcb966c6: lost the camera")));
  ASSERT_EQ(tracker_->getFaces().size(), 1u);
  EXPECT_EQ(tracker_->getFaces()[0].frame_id, 1) << "faces stay at the previous frame";
  EXPECT_EQ(tracker_->getLastFrame().frame_id, 1);
  const auto out = process(3);
  EXPECT_EQ(idsAt(out, 3), std::vector<int32_t>{0}) << "without reset";
}

TEST_F(FdaTrackerWithState, AFailedFitLeavesFacesAndPreviousFrame) {
  auto iris = cv::makePtr<CountingFitter>(IFitter::FITTER_IRIS);
  tracker_->setSecondStageFitter(iris);
  useStub();
  stub_->script.assign(10, {Object(kBox)});
  process(0);
  process(1);
  iris->fail = true;
  EXPECT_EQ(vud::testing::rassertOf([&] { process(2); }).first, CountingFitter::kFailure);
  ASSERT_EQ(tracker_->getFaces().size(), 1u);
  EXPECT_EQ(tracker_->getFaces()[0].frame_id, 1);
  EXPECT_EQ(tracker_->getLastFrame().frame_id, 1);
  iris->fail = false;
  EXPECT_EQ(idsAt(process(3), 3), std::vector<int32_t>{0});
}

// A camera that switches its resolution or pixel format: the first frame
// of the new kind starts over (nothing followed, taken as a first frame),
// and the face is found again under the next id.
TEST_F(FdaTrackerWithState, AFrameOfAnotherSizeOrFormatStartsOverAndIdsGoOn) {
  const cv::Mat pixels(240, 320, CV_8UC3, cv::Scalar::all(255));
  const cv::Mat larger(480, 640, CV_8UC3, cv::Scalar::all(255));
  // White in NV21: full luma, neutral chroma.
  cv::Mat nv21(360, 320, CV_8UC1, cv::Scalar::all(128));
  nv21.rowRange(0, 240).setTo(255);
  struct Case {
    const char* why;
    const cv::Mat& data;
    int format;
  };
  const Case kCases[] = {
      {"the same pixels as RGB", pixels, irawimage::FORMAT_RGB},
      {"the same picture as NV21", nv21, irawimage::FORMAT_YUV_NV21},
      {"a larger BGR frame", larger, irawimage::FORMAT_BGR},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    tracker_ = std::make_unique<FDATrackerWithState>(0, fda(), false, false);
    tracker_->detection_params.max_detection_period = 1;
    stub_ = cv::makePtr<StubFaceDetector>();
    useStub();
    stub_->script.assign(20, {Object(kBox)});
    const int rows = c.format == irawimage::FORMAT_YUV_NV21 ? c.data.rows * 2 / 3 : c.data.rows;
    const auto changed = [&](int id) {
      return Frame{imaget::ImageT::makeFromIRawImage_no_crop(c.data.data, c.data.cols, rows,
                                                             c.format, true, "test"),
                   1000 * static_cast<int64_t>(id), id};
    };
    process(0);
    process(1);
    EXPECT_EQ(idsAt(process(2), 2), std::vector<int32_t>{0});

    std::vector<FaceState> out;
    ASSERT_NO_THROW(out = tracker_->process(changed(3)));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(tracker_->getFaces().empty());
    EXPECT_EQ(tracker_->getLastFrame().frame_id, 3);
    EXPECT_EQ(tracker_->getLastFrame().image->original_format, c.format);
    EXPECT_EQ(tracker_->getNextTrackId(), 1);
    for (int id = 4; id < 7; ++id) {
      SCOPED_TRACE(id);
      ASSERT_NO_THROW(out = tracker_->process(changed(id)));
      EXPECT_EQ(idsAt(out, id), std::vector<int32_t>{1});
    }
  }
}

TEST_F(FdaTrackerWithState, AnEndedWorkerFailsUntilReset) {
  useStub();
  stub_->script.assign(10, {Object(kBox)});
  stub_->act = [](int n) {
    if (n == 1) throw std::runtime_error("broken");
  };
  FDATracker::DetectorWorkstate::setRecordErrorHookForTesting(
      [] { throw std::runtime_error("no memory"); });
  process(0);
  process(1);
  const auto fatal = std::make_pair(0x4dea42b7u, std::string("fatal 0x4dea42b7: no memory"));
  // Every call is due (period 1): none may wait on the ended worker.
  for (int id = 2; id < 5; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(vud::testing::rassertOf([&] { process(id); }), fatal);
  }
  FDATracker::DetectorWorkstate::setRecordErrorHookForTesting(nullptr);
  tracker_->reset();
  EXPECT_TRUE(process(5).empty());
  EXPECT_EQ(idsAt(process(6), 6), std::vector<int32_t>{1});
}

TEST_F(FdaTrackerWithState, ResetAndDestructionDropAHeldDetection) {
  useStub();
  stub_->gated = true;
  stub_->script = {{Object(kBox)}};
  process(0);
  stub_->waitStarted(1);
  auto reset = std::async(std::launch::async, [&] { tracker_->reset(); });
  stub_->release();
  reset.get();
  EXPECT_TRUE(process(1).empty());
  stub_->release();
  EXPECT_TRUE(process(2).empty()) << "the held detection's face was dropped";
  stub_->waitStarted(3);
  auto destroyed = std::async(std::launch::async, [&] { tracker_.reset(); });
  stub_->release();
  destroyed.get();
}

TEST_F(FdaTrackerWithState, FakeDetectionsAreStaggeredOverTheCalls) {
  tracker_->fake_detections = {{0.5f, 0.5f, 0.25f, 0}, {0.25f, 0.5f, 0.25f, 0}};
  tracker_->fake_detections_period = 3;
  // Fake k is used when the call count + k is a multiple of 3.
  const struct {
    int call;
    int32_t next_id;
  } kCalls[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {6, 4}};
  for (const auto& c : kCalls) {
    SCOPED_TRACE(c.call);
    const auto out = process(c.call);
    EXPECT_EQ(tracker_->getNextTrackId(), c.next_id);
    if (c.call == 2) {
      // Fake 1: centre (0.25 · 320, 0.5 · 240), side 0.25 · 320.
      ASSERT_EQ(out.size(), 1u);
      EXPECT_NEAR(out[0].rrect.center.x, 80, 1);
      EXPECT_NEAR(out[0].rrect.center.y, 120, 1);
      EXPECT_NEAR(out[0].rrect.size.height, 80, 1);
    }
  }
}

TEST_F(FdaTrackerWithState, SingleFaceModeRefitsAndResets) {
  tracker_->fake_detections = {{0.5f, 0.5f, 0.3f, 0}};
  tracker_->singleface_rerun = true;
  auto iris = cv::makePtr<CountingFitter>(IFitter::FITTER_IRIS);
  tracker_->setSecondStageFitter(iris);
  for (int32_t count : {1, 3}) {
    SCOPED_TRACE(count);
    tracker_->rerun_fitter_count = count;
    const int32_t id = tracker_->getNextTrackId();
    const auto out = process(count);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, id);
    EXPECT_NE(out[0].second_stage_shape, nullptr);
    EXPECT_TRUE(tracker_->getFaces().empty()) << "every call ends with reset";
    EXPECT_EQ(tracker_->getLastFrame().image, nullptr);
  }
  EXPECT_EQ(iris->fits, 2);
  // A fake outside the frame leaves nothing, and nothing to fit.
  tracker_->fake_detections = {{1.5f, 0.5f, 0.3f, 0}};
  EXPECT_TRUE(process(9).empty());
  EXPECT_EQ(iris->fits, 2);
}

TEST_F(FdaTrackerWithState, SecondStageFitsTheOutputOnly) {
  auto other = cv::makePtr<CountingFitter>(IFitter::FITTER_MESH);
  EXPECT_EQ(vud::testing::rassertOf([&] { tracker_->setSecondStageFitter(other); }),
            std::make_pair(0x514e8637u,
                           std::string("Assertion 'false' failed, error code: 0x514e8637.")));
  EXPECT_FALSE(tracker_->hasSecondStageFitter());

  auto iris = cv::makePtr<CountingFitter>(IFitter::FITTER_IRIS);
  tracker_->setSecondStageFitter(iris);
  EXPECT_TRUE(tracker_->hasSecondStageFitter());
  useStub();
  stub_->script.assign(10, {Object(kBox)});
  process(0);
  for (int id = 1; id < 4; ++id) {
    SCOPED_TRACE(id);
    const auto out = process(id);
    ASSERT_FALSE(out.empty());
    for (const auto& s : out) EXPECT_NE(s.second_stage_shape, nullptr);
    for (const auto& s : tracker_->getFaces()) EXPECT_EQ(s.second_stage_shape, nullptr);
  }
  EXPECT_EQ(iris->fits, 4) << "two states on the first integration, then one per frame";
}

// --- Real faces: the ULD detector and the face mesh on generated clips ---------------

class FdaTrackerClip : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
    useKeyTable(engine_testing::detectorModel("keys.json"));
    const cv::Mat astronaut = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(astronaut.empty());
    // Moving right by 3 pixels a frame for all 90 frames.
    clip_ = engine_testing::movingFaceClip(astronaut, 90, 3, 90);
    uld_ = cv::Ptr<vud::UldAdapter>(
        engine_testing::makeUld(engine_testing::uldParts(engine_testing::detectorModel("uld")),
                                engine_testing::detectorLoadParams())
            .release());
  }

  std::unique_ptr<FDATrackerWithState> meshTracker() {
    auto tracker = std::make_unique<FDATrackerWithState>(1, mesh(), false, false);
    tracker->detector = uld_;
    tracker->detection_params.max_detection_period = 1;
    return tracker;
  }
  Frame frame(size_t t) const {
    return {imaget::ImageT::makeFromMat(clip_[t].image, false, true),
            static_cast<int64_t>(t) * 40000, static_cast<int32_t>(t)};
  }

  std::vector<engine_testing::ClipFrame> clip_;
  cv::Ptr<vud::UldAdapter> uld_;
};

TEST_F(FdaTrackerClip, FollowsTheFaceWithOneIdAndAddsTheEnteringOne) {
  // A second face, cut out of messi5.jpg, appears at frame 40 on the right.
  const cv::Mat messi = cv::imread(std::string(VUD_OPENCV_SAMPLES) + "/messi5.jpg");
  ASSERT_FALSE(messi.empty());
  const cv::Mat second = engine_testing::firstFaceWithMargin(*uld_, messi);
  ASSERT_FALSE(second.empty());
  for (size_t t = 40; t < clip_.size(); ++t)
    second.copyTo(clip_[t].image(cv::Rect(cv::Point(620 - second.cols, 20), second.size())));

  auto tracker = meshTracker();
  EXPECT_TRUE(tracker->process(frame(0)).empty());
  bool second_seen = false;
  for (size_t t = 1; t < clip_.size(); ++t) {
    SCOPED_TRACE(t);
    const auto out = tracker->process(frame(t));
    // New faces come first, so the order of the ids may change: compare
    // them sorted.
    auto current = idsAt(out, static_cast<int32_t>(t));
    std::sort(current.begin(), current.end());
    if (t <= 40) {
      EXPECT_EQ(current, std::vector<int32_t>{0});
      EXPECT_EQ(out.size(), t == 1 ? 2u : 1u);
      continue;
    }
    if (!second_seen && current.size() == 2) {
      second_seen = true;
      EXPECT_EQ(t, 41u) << "found on frame 40, integrated on the next call";
      // Reported at its detection frame and at each kept frame since.
      std::vector<int32_t> new_frames;
      for (const auto& s : out)
        if (s.id == 1) new_frames.push_back(s.frame_id);
      EXPECT_EQ(new_frames, (std::vector<int32_t>{40, 41}));
    }
    EXPECT_EQ(current, (std::vector<int32_t>{0, 1}));
  }
  EXPECT_TRUE(second_seen);
}

TEST_F(FdaTrackerClip, IrisSecondStageOnTheOutput) {
  auto tracker = meshTracker();
  tracker->setSecondStageFitter(cv::makePtr<vud::fitter::IrisFitter>(
      IFitter::FITTER_IRIS, iris(), engine_testing::detectorLoadParams(), false));
  tracker->process(frame(0));
  for (size_t t = 1; t < 6; ++t) {
    SCOPED_TRACE(t);
    const auto out = tracker->process(frame(t));
    ASSERT_FALSE(out.empty());
    for (const auto& s : out) {
      ASSERT_NE(s.second_stage_shape, nullptr);
      EXPECT_FALSE(s.second_stage_shape->getPoints().empty());
    }
    for (const auto& s : tracker->getFaces()) EXPECT_EQ(s.second_stage_shape, nullptr);
  }
}

// --- The face clip's three people ------------------------------------------------

// The scenes of the face clip as scripts/make_face_clip.sh lays them out,
// made from the photographs: 640 x 480 mid-grey, each head cut as the clip
// cuts it and 170 pixels wide, the astronaut 0-4 s, Grace Hopper 6-10 s and
// the stranger 12-16 s of each 18 s play, each drifting 12 pixels a second.
class FaceClipScenes {
 public:
  enum Person { kAstronaut, kHopper, kStranger, kNobody };

  // Empty when a photograph is missing.
  explicit FaceClipScenes(const std::string& pictures) {
    for (const auto& face : engine_testing::quality_faces::facePhotos()) {
      const cv::Mat photo = cv::imread(pictures + "/" + face.file, cv::IMREAD_COLOR);
      if (photo.empty()) return;
      const double scale = 170.0 / face.head.width;
      cv::Mat head;
      cv::resize(photo(face.head), head,
                 cv::Size(170, static_cast<int>(std::lround(face.head.height * scale))), 0, 0,
                 cv::INTER_AREA);
      heads_.push_back(head);
    }
  }
  bool empty() const { return heads_.size() != 3; }

  static Person who(double seconds) {
    const double t = std::fmod(seconds, 18.0);
    if (t < 4) return kAstronaut;
    if (t >= 6 && t < 10) return kHopper;
    if (t >= 12 && t < 16) return kStranger;
    return kNobody;
  }
  cv::Mat at(double seconds) const {
    const double t = std::fmod(seconds, 18.0);
    switch (who(t)) {
      case kAstronaut: return with(kAstronaut, {static_cast<int>(200 + 12 * t), 146});
      case kHopper: return with(kHopper, {static_cast<int>(270 - 12 * (t - 6)), 138});
      case kStranger: return with(kStranger, {static_cast<int>(235 + 12 * (t - 12)), 138});
      default: return with(kNobody, {});
    }
  }
  // `person`'s head at `place` (its top left corner).
  cv::Mat with(Person person, cv::Point place) const {
    cv::Mat scene(480, 640, CV_8UC3, cv::Scalar::all(128));
    if (person != kNobody) {
      const cv::Mat& head = heads_[person];
      head.copyTo(scene(cv::Rect(place, head.size())));
    }
    return scene;
  }

 private:
  std::vector<cv::Mat> heads_;
};

class FdaFaceClip : public FdaTrackerClip {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FdaTrackerClip::SetUp());
    if (IsSkipped()) return;
    scenes_ = std::make_unique<FaceClipScenes>(vud::testing::testEnvironment("VUD_FACE_MODELS"));
    if (scenes_->empty()) GTEST_SKIP() << "no face pictures: run scripts/setup.sh";
  }

  // The tracker as the agent's video worker file sets it up.
  std::unique_ptr<FDATrackerWithState> agentsTracker() {
    auto tracker = meshTracker();
    tracker->params.good_threshold = 0.6f;
    tracker->params.continue_tracking_threshold = 0.4f;
    tracker->params.max_bad_count_wait = 3;
    tracker->params.max_weak_count_wait = 10;
    return tracker;
  }
  // Frame `id` of the stream, 10 a second.
  static Frame sceneFrame(const cv::Mat& scene, int id) {
    return {imaget::ImageT::makeFromMat(scene, false, true),
            static_cast<int64_t>(id) * 100000000, static_cast<int32_t>(id)};
  }

  std::unique_ptr<FaceClipScenes> scenes_;
};

// Frames 1 apart, then one frame `gap` frames later with somebody at the
// same place: across more frames than a gone face is waited for, the look
// decides whether the track goes on; a road that left out no more than
// that follows as before.
TEST_F(FdaFaceClip, SomebodyElseInTheFacesPlaceUnseenStartsATrackOfTheirOwn) {
  using P = FaceClipScenes::Person;
  const struct {
    P after;
    int gap;
    bool same;
    const char* why;
  } kCases[] = {
      {P::kAstronaut, 20, true, "the same person after 19 frames nobody saw"},
      {P::kHopper, 20, false, "Grace Hopper in her place after 19 frames nobody saw"},
      {P::kStranger, 20, false, "the stranger in her place after 19 frames nobody saw"},
      {P::kHopper, 5, false, "four frames unseen: more than the three bad frames waited for"},
      {P::kHopper, 4, true, "three frames unseen: the look is not compared, as before"},
      {P::kHopper, 1, true, "a road that keeps up: the look is not compared, as before"},
  };
  const cv::Point place(230, 140);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    auto tracker = agentsTracker();
    std::vector<FaceState> out;
    for (int id = 0; id < 10; ++id)
      out = tracker->process(sceneFrame(scenes_->with(P::kAstronaut, place), id));
    const std::vector<int32_t> followed = idsAt(out, 9);
    ASSERT_EQ(followed.size(), 1u);
    const int last = 9 + c.gap;
    const std::vector<int32_t> now =
        idsAt(tracker->process(sceneFrame(scenes_->with(c.after, place), last)), last);
    ASSERT_EQ(now.size(), 1u) << "somebody is followed at the place";
    EXPECT_EQ(now[0] == followed[0], c.same);
  }
}

// The clip's plays at every share of frames a road may follow: each track
// shows one person, and where the road sees each person's pass often
// enough, each pass is one track.
TEST_F(FdaFaceClip, NoTrackGoesOnOverAnotherPersonAtAnyShareOfTheFrames) {
  const struct {
    int stride;
    bool every_pass;
    const char* why;
  } kRoads[] = {
      {1, true, "every frame"},
      {4, true, "a quarter of the frames: the gaps hold two frames"},
      {9, false, "a ninth: a gap may hold one grey frame"},
      {25, false, "one frame in 2.5 s: a gap may hold none"},
  };
  constexpr int kPlays = 2;
  for (const auto& road : kRoads) {
    SCOPED_TRACE(road.why);
    auto tracker = agentsTracker();
    std::map<int32_t, std::set<FaceClipScenes::Person>> shown;
    for (int id = 0; id < kPlays * 180; id += road.stride) {
      for (const FaceState& s : tracker->process(sceneFrame(scenes_->at(id / 10.0), id))) {
        if (!s.good && !s.was_good) continue;
        const auto person = FaceClipScenes::who(s.frame_id / 10.0);
        if (person != FaceClipScenes::kNobody) shown[s.id].insert(person);
      }
    }
    std::map<FaceClipScenes::Person, int> tracks;
    for (const auto& [id, people] : shown) {
      EXPECT_EQ(people.size(), 1u) << "track " << id;
      for (const auto person : people) ++tracks[person];
    }
    for (const auto person :
         {FaceClipScenes::kAstronaut, FaceClipScenes::kHopper, FaceClipScenes::kStranger}) {
      SCOPED_TRACE(person);
      if (road.every_pass) {
        EXPECT_EQ(tracks[person], kPlays);
      } else {
        EXPECT_LE(tracks[person], kPlays);
      }
    }
  }
}

}  // namespace fda_tracker_with_state_test
