// The face-tracker facade and its two adapters, driven by detector stubs
// (every interleaving forced by events) and a fitter stub of this file that
// returns scripted shapes and records what it was given: ids and the face
// records of the facade, the scaling between the tracker's and the full
// frame, the choice of frame per face, lost faces, the failure table, resets
// that do not wait for the old tracker's detection, and the detector form
// with its kept frames.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "face_tracker_test_access.h"
#include "fda_detector_stubs.h"
#include "head_tracker_test_access.h"
#include "vardotracker/face_tracker.h"
#include "vardotracker/face_tracker_landmarks_detector.h"
#include "vardotracker/face_tracker_separate_landmarks.h"
#include "vud/utils/rassert.h"

namespace face_tracker_test {

using engine_testing::frameOf;
using engine_testing::StubFaceDetector;
using engine_testing::texture;
using vardotracker::FaceTracker;
using vardotracker::HeadTrackerInternals;
using vardotracker::TrackerParams;
using vud::FaceTrackerAdapterInternals;
using vud::FaceTrackerAndLandmarksDetector;
using vud::FaceTrackerAndSeparateLandmarksDetection;
using vud::fitter::IFitter;
using vud::fitter::IShape;
using vud::fitter::VudKeyPoints;
using Detection = vud::detector::FaceDetector::Object;
using Object = vud::FaceAndLandmarksDetector::Object;
using TRFace = FaceTracker::TRFace;
using FeedBackInfo = FaceTracker::FeedBackInfo;

// --- Stubs ---------------------------------------------------------------------

// Four points placed by the rectangle a shape is fitted in.
std::vector<cv::Point2f> pointsIn(const cv::RotatedRect& r) {
  const float w = r.size.width;
  const float h = r.size.height;
  return {r.center + cv::Point2f(-0.2f * w, -0.15f * h), r.center + cv::Point2f(0.2f * w, -0.15f * h),
          r.center + cv::Point2f(0, 0.1f * h), r.center + cv::Point2f(0, 0.3f * h)};
}

class ScriptedShape : public vud::fitter::FlatShape {
 public:
  using FlatShape::FlatShape;
  VudKeyPoints getKeyPoints() const override {
    std::vector<cv::Point2d> points(_points.begin(), _points.end());
    return vud::fitter::constructLbf68KeyPoints(points);
  }
  void getEyes(cv::Point2f& left, cv::Point2f& right) const override {
    left = _points[0];
    right = _points[1];
  }
};

// Fits the four points of `pointsIn` with a fixed pose and records every call.
class StubFitter : public IFitter {
 public:
  struct Call {
    const imaget::ImageT* image;
    float scale;
    cv::RotatedRect rect;
    VudKeyPoints keyPoints;
    std::vector<cv::Point2f> fitted;
  };
  static constexpr float kRoll = 0.1f;
  static constexpr float kYaw = 0.2f;
  static constexpr float kPitch = 0.3f;

  ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect) const override {
    return fit(image, scale, rect, VudKeyPoints());
  }
  ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect,
               VudKeyPoints keyPoints) const override {
    IShape::Pose pose;
    pose.roll = kRoll;
    pose.yaw = kYaw;
    pose.pitch = kPitch;
    auto shape = std::make_shared<ScriptedShape>(pointsIn(rect), pose, rect);
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({image.get(), scale, rect, keyPoints, shape->getPoints()});
    return shape;
  }
  ShapePtr fit(const ImagePtr&, float, const cv::Point2f&, const cv::Point2f&) const override {
    throw std::logic_error("not used by the trackers");
  }
  ShapePtr getMeanShape() const override {
    const cv::RotatedRect square(cv::Point2f(50, 50), cv::Size2f(100, 100), 0);
    return std::make_shared<ScriptedShape>(pointsIn(square), IShape::Pose(), square);
  }
  FITTER_ID getID() const override { return FITTER_LBF; }

  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

// --- Set-up --------------------------------------------------------------------

// A face box with eyes, in the coordinates of the frames the tracker sees.
Detection faceAt(cv::Rect box) {
  Detection d(box);
  d.eyes_flag = true;
  d.left_eye = cv::Point2f(box.x + 0.3f * box.width, box.y + 0.4f * box.height);
  d.right_eye = cv::Point2f(box.x + 0.7f * box.width, box.y + 0.4f * box.height);
  return d;
}
const cv::Rect kBox(200, 100, 120, 120);

// Points tracking, no appearance check: heads on still textures stay put.
TrackerParams paramsWith(std::shared_ptr<StubFaceDetector> stub) {
  TrackerParams p;
  p.lostCheckMethod = 2;
  p.faceDetector = std::move(stub);
  return p;
}

// A detector stub with one face on its first detection, a fitter stub and
// an adapter over both; releases a gated stub before the adapter goes.
struct Rig {
  explicit Rig(cv::Size largest = {}, int delay = 0, bool gated = false)
      : stub(std::make_shared<StubFaceDetector>()), fitter(cv::makePtr<StubFitter>()) {
    stub->gated = gated;
    stub->script = {{faceAt(kBox)}};
    adapter = std::make_unique<FaceTrackerAndSeparateLandmarksDetection>(fitter, paramsWith(stub),
                                                                         largest, delay);
  }
  ~Rig() {
    if (stub->gated)
      for (int i = 0; i < 64; ++i) stub->release();
    adapter.reset();
  }
  void waitIdle() { HeadTrackerInternals::waitIdle(FaceTrackerAdapterInternals::headTracker(*adapter)); }
  // First frame, then a detection requested on the second and applied on
  // the third; returns the third frame's faces.
  std::vector<TRFace> found(const imaget::ImageT::Ptr& frame) {
    adapter->detect(frame);
    waitIdle();
    adapter->detect(frame);
    waitIdle();
    return adapter->detect(frame);
  }

  std::shared_ptr<StubFaceDetector> stub;
  cv::Ptr<StubFitter> fitter;
  std::unique_ptr<FaceTrackerAndSeparateLandmarksDetection> adapter;
};

uint32_t codeOf(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const vud::utils::rassert::Error& e) {
    if (text) *text = e.what();
    return e.code;
  }
  ADD_FAILURE() << "no error";
  return 0xffffffff;
}

std::vector<int> framesBackOf(const std::vector<TRFace>& faces) {
  std::vector<int> list;
  for (const auto& f : faces) list.push_back(f.framesBack);
  return list;
}

// --- Facade ----------------------------------------------------------------------

struct FacadeRig {
  explicit FacadeRig(bool gated = false) : stub(std::make_shared<StubFaceDetector>()) {
    stub->gated = gated;
    stub->script = {{faceAt(kBox)}};
    tracker = std::make_unique<FaceTracker>(paramsWith(stub), -1);
  }
  ~FacadeRig() {
    if (stub->gated)
      for (int i = 0; i < 64; ++i) stub->release();
    tracker.reset();
  }
  void waitIdle() {
    HeadTrackerInternals::waitIdle(vardotracker::FaceTrackerInternals::headTracker(*tracker));
  }
  std::shared_ptr<StubFaceDetector> stub;
  std::unique_ptr<FaceTracker> tracker;
};

TEST(VarDoTrackerFacade, NumbersFacesFromZeroAndHandsOutTheTrackedHeads) {
  // The log is the process's: other tests in this binary may have written it.
  const std::vector<std::string> logBefore = vardotracker::getAllLog();
  FacadeRig rig;
  FaceTracker& t = *rig.tracker;
  const auto frame = frameOf(texture({640, 360}));
  EXPECT_EQ(t.getCounterFacesID(), -1);
  t.update(frame, nullptr);
  EXPECT_TRUE(t.getAll().empty()) << "the first frame is only stored";
  EXPECT_TRUE(t.getAllFromDetection().empty());
  rig.waitIdle();
  t.update(frame, nullptr);
  rig.waitIdle();
  t.update(frame, nullptr);

  const std::vector<TRFace> faces = t.getAll();
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].id, 0);
  EXPECT_EQ(t.getCounterFacesID(), 0);
  EXPECT_FALSE(faces[0].lost);
  EXPECT_EQ(faces[0].framesBack, 0);
  EXPECT_NEAR(faces[0].rect.center.x, 260, 2);
  EXPECT_NEAR(faces[0].rect.center.y, 160, 2);
  EXPECT_EQ(faces[0].keyPoints.points.size(), 2u) << "the detector's eyes";

  // Feedback with no faces changes nothing.
  t.feedback({}, {{0, 0}, {10, 0}, {5, 10}}, cv::Rect(0, 0, 10, 10), false);
  const std::vector<TRFace> after = t.getAll();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].rect.center, faces[0].rect.center);
  EXPECT_EQ(after[0].rect.size, faces[0].rect.size);
  EXPECT_EQ(after[0].rect.angle, faces[0].rect.angle);

  EXPECT_EQ(vardotracker::getAllLog(), logBefore);
  EXPECT_EQ(t.detectionFailures().count, 0);
}

TEST(VarDoTrackerFacade, NewFaceComesWithItsPlacesOnTheHistoryFrames) {
  FacadeRig rig(true);
  FaceTracker& t = *rig.tracker;
  const auto frame = frameOf(texture({640, 360}));
  t.update(frame, nullptr);
  rig.waitIdle();
  t.update(frame, nullptr);  // the request; the detection is held
  rig.stub->waitStarted(1);
  t.update(frame, nullptr);
  t.update(frame, nullptr);
  rig.stub->release();
  rig.waitIdle();
  t.update(frame, nullptr);

  const std::vector<TRFace> past = t.getAllFromDetection();
  EXPECT_EQ(framesBackOf(past), (std::vector<int>{3, 2, 1}));
  for (const auto& f : past) {
    EXPECT_EQ(f.id, 0);
    EXPECT_FALSE(f.lost);
    EXPECT_TRUE(f.keyPoints.empty());
  }
  t.update(frame, nullptr);
  EXPECT_TRUE(t.getAllFromDetection().empty()) << "created by an earlier update";
}

TEST(VarDoTrackerFacade, PassesOnDetectionFailures) {
  FacadeRig rig;
  rig.stub->act = [](int) { throw std::runtime_error("no detector today"); };
  FaceTracker& t = *rig.tracker;
  const auto frame = frameOf(texture({160, 120}));
  t.update(frame, nullptr);
  rig.waitIdle();
  testing::internal::CaptureStdout();
  t.update(frame, nullptr);
  rig.stub->waitStarted(1);
  rig.waitIdle();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(t.detectionFailures().count, 1);
  EXPECT_EQ(t.detectionFailures().lastText, "no detector today");
}

// --- Separate landmark fitting: scales -------------------------------------------

void expectScaled(const TRFace& full, const TRFace& small, float factor) {
  EXPECT_NEAR(full.rect.center.x, small.rect.center.x * factor, 1e-3);
  EXPECT_NEAR(full.rect.center.y, small.rect.center.y * factor, 1e-3);
  EXPECT_NEAR(full.rect.size.width, small.rect.size.width * factor, 1e-3);
  EXPECT_NEAR(full.rect.size.height, small.rect.size.height * factor, 1e-3);
  EXPECT_EQ(full.rect.angle, small.rect.angle);
  ASSERT_EQ(full.keyPoints.points.size(), small.keyPoints.points.size());
  ASSERT_FALSE(full.keyPoints.empty());
  for (size_t i = 0; i < full.keyPoints.points.size(); ++i) {
    const auto& a = full.keyPoints.points[i];
    const auto& b = small.keyPoints.points[i];
    EXPECT_NEAR(a.x, b.x * factor, 1e-3);
    EXPECT_NEAR(a.y, b.y * factor, 1e-3);
    EXPECT_EQ(a.z, b.z);
    EXPECT_EQ(a.visibility_score, b.visibility_score);
    EXPECT_EQ(a.feature, b.feature);
  }
}

// The feedback of one fit: the fitted points times `factor`, confidence 1.
void expectFeedback(const std::vector<FeedBackInfo>& feedback, const StubFitter::Call& call,
                    int id, float factor) {
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].id, id);
  ASSERT_EQ(feedback[0].points.size(), call.fitted.size());
  for (size_t i = 0; i < call.fitted.size(); ++i) {
    EXPECT_NEAR(feedback[0].points[i].first.x, call.fitted[i].x * factor, 1e-3);
    EXPECT_NEAR(feedback[0].points[i].first.y, call.fitted[i].y * factor, 1e-3);
    EXPECT_EQ(feedback[0].points[i].second, 1.0f);
  }
}

TEST(FaceTrackerAdapter, LargeFramesAreTrackedScaledDownAndFittedInFull) {
  const cv::Mat big = texture({1280, 720});
  const auto fullFrame = frameOf(big);
  // The same pixels the scaled adapter hands its tracker.
  const auto halfFrame = imaget::ImageT::makeResize(fullFrame, 0.5f);

  Rig scaled({640, 480});
  Rig within({640, 480});  // frames inside the largest size are not scaled
  Rig unlimited({0, 0});
  const std::vector<TRFace> full = scaled.found(fullFrame);
  const std::vector<TRFace> half = within.found(halfFrame);
  const std::vector<TRFace> plain = unlimited.found(fullFrame);
  EXPECT_EQ(scaled.stub->imageSize(0), cv::Size(640, 360));
  EXPECT_EQ(within.stub->imageSize(0), cv::Size(640, 360));
  EXPECT_EQ(unlimited.stub->imageSize(0), cv::Size(1280, 720));
  ASSERT_EQ(full.size(), 1u);
  ASSERT_EQ(half.size(), 1u);
  ASSERT_EQ(plain.size(), 1u);
  {
    SCOPED_TRACE("rectangles and key points come back doubled");
    expectScaled(full[0], half[0], 2.0f);
  }

  struct Case {
    Rig& rig;
    const imaget::ImageT::Ptr& frame;
    const TRFace& face;
    float feedbackFactor;
    const char* why;
  };
  const Case cases[] = {
      {scaled, fullFrame, full[0], 0.5f, "scaled: the fitter sees the full frame, feedback halved"},
      {within, halfFrame, half[0], 1.0f, "a frame within the largest size"},
      {unlimited, fullFrame, plain[0], 1.0f, "largest size 0 x 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<FeedBackInfo> feedback;
    const std::vector<Object> objects =
        c.rig.adapter->fit(c.frame, {}, {c.face}, false, feedback);
    const auto calls = c.rig.fitter->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].image, c.frame.get());
    EXPECT_EQ(calls[0].scale, static_cast<float>(std::max(c.frame->rows, c.frame->cols)));
    EXPECT_EQ(calls[0].rect.center, c.face.rect.center);
    EXPECT_EQ(calls[0].rect.size, c.face.rect.size);
    EXPECT_EQ(calls[0].keyPoints.getAllCvPoints(), c.face.keyPoints.getAllCvPoints())
        << "the fitter starts from full-frame key points";
    expectFeedback(feedback, calls[0], 0, c.feedbackFactor);

    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].id, 0);
    EXPECT_EQ(objects[0].frames_back, 0);
    EXPECT_EQ(objects[0].rect.center, c.face.rect.center);
    EXPECT_EQ(objects[0].keypoints.points.size(), 4u);
    EXPECT_EQ(objects[0].pose_angles,
              (std::array<float, 3>{StubFitter::kRoll, StubFitter::kYaw, StubFitter::kPitch}));
    EXPECT_EQ(objects[0].score, 1.0f);
  }
}

// --- Separate landmark fitting: frames back -----------------------------------------

// A detection requested on frames[1], held while frames[2] and [3] pass and
// applied on frames[4]: the new face was carried through three history
// frames. Returns the faces of frames[4].
std::vector<TRFace> foundThroughHistory(Rig& rig, const std::vector<imaget::ImageT::Ptr>& frames) {
  rig.adapter->detect(frames[0]);
  rig.waitIdle();
  rig.adapter->detect(frames[1]);
  rig.stub->waitStarted(1);
  rig.adapter->detect(frames[2]);
  rig.adapter->detect(frames[3]);
  rig.stub->release();
  rig.waitIdle();
  return rig.adapter->detect(frames[4]);
}

TEST(FaceTrackerAdapter, NewFaceIsFittedOnEachKeptFrameItWasCarriedThrough) {
  const cv::Mat image = texture({640, 360});
  std::vector<imaget::ImageT::Ptr> frames;
  for (int k = 0; k < 5; ++k) frames.push_back(frameOf(image));

  {
    SCOPED_TRACE("max_frame_delay_store 0: the tracked faces only");
    Rig rig({}, 0, true);
    EXPECT_EQ(framesBackOf(foundThroughHistory(rig, frames)), std::vector<int>{0});
  }

  Rig rig({}, 3, true);
  const std::vector<TRFace> faces = foundThroughHistory(rig, frames);
  ASSERT_EQ(framesBackOf(faces), (std::vector<int>{3, 2, 1, 0}));
  for (const auto& f : faces) EXPECT_EQ(f.id, 0);

  // The video worker's last frames of frames[4], newest first.
  const std::deque<imaget::ImageT::Ptr> last = {frames[4], frames[3], frames[2], frames[1]};
  std::vector<FeedBackInfo> feedback;
  const std::vector<Object> objects = rig.adapter->fit(frames[4], last, faces, true, feedback);
  const auto calls = rig.fitter->calls();
  ASSERT_EQ(objects.size(), 4u);
  ASSERT_EQ(calls.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(objects[i].frames_back, faces[i].framesBack);
    EXPECT_EQ(calls[i].image, last[static_cast<size_t>(faces[i].framesBack)].get());
  }
  expectFeedback(feedback, calls[3], 0, 1.0f);

  {
    SCOPED_TRACE("only two last frames: frames back 2 and 3 are skipped");
    std::vector<FeedBackInfo> fewer;
    const std::vector<Object> kept = rig.adapter->fit(frames[4], {frames[4], frames[3]}, faces,
                                                      true, fewer);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].frames_back, 1);
    EXPECT_EQ(kept[1].frames_back, 0);
    EXPECT_EQ(fewer.size(), 1u);
  }
}

TEST(FaceTrackerAdapter, LostFacesAreReturnedUnfittedOnlyWhenAskedFor) {
  Rig rig({}, 3);
  const auto frame = frameOf(texture({320, 240}));
  const auto past = frameOf(texture({320, 240}, 9));
  const cv::RotatedRect rect(cv::Point2f(100, 100), cv::Size2f(60, 60), 0);
  std::vector<TRFace> faces(4);
  const struct {
    int id;
    bool lost;
    int framesBack;
  } rows[] = {{1, false, 0}, {2, true, 0}, {3, true, 1}, {4, false, 1}};
  for (size_t i = 0; i < 4; ++i) {
    faces[i].id = rows[i].id;
    faces[i].lost = rows[i].lost;
    faces[i].framesBack = rows[i].framesBack;
    faces[i].rect = rect;
  }

  std::vector<FeedBackInfo> feedback;
  const std::vector<Object> withLost = rig.adapter->fit(frame, {frame, past}, faces, true, feedback);
  ASSERT_EQ(withLost.size(), 3u);
  EXPECT_EQ(withLost[0].id, 1);
  EXPECT_EQ(withLost[1].id, 2);
  EXPECT_TRUE(withLost[1].keypoints.empty());
  EXPECT_EQ(withLost[1].pose_angles, (std::array<float, 3>{}));
  EXPECT_EQ(withLost[1].score, 1.0f);
  EXPECT_EQ(withLost[1].frames_back, 0);
  EXPECT_EQ(withLost[2].id, 4);
  EXPECT_EQ(withLost[2].frames_back, 1);
  EXPECT_EQ(rig.fitter->calls().size(), 2u) << "lost faces are not fitted";
  ASSERT_EQ(feedback.size(), 1u);
  EXPECT_EQ(feedback[0].id, 1);

  feedback.clear();
  const std::vector<Object> withoutLost =
      rig.adapter->fit(frame, {frame, past}, faces, false, feedback);
  ASSERT_EQ(withoutLost.size(), 2u);
  EXPECT_EQ(withoutLost[0].id, 1);
  EXPECT_EQ(withoutLost[1].id, 4);

  // Keeping no past frames, a past position has no frame to be fitted on.
  Rig none;
  feedback.clear();
  const std::vector<Object> current = none.adapter->fit(frame, {}, faces, false, feedback);
  ASSERT_EQ(current.size(), 1u);
  EXPECT_EQ(current[0].id, 1);
  EXPECT_EQ(none.fitter->calls().size(), 1u);
}

// --- Separate landmark fitting: failures and resets ---------------------------------

TEST(FaceTrackerAdapter, RefusesMissingGreyAndBorrowedFrames) {
  Rig rig({}, 3);
  FaceTrackerAndSeparateLandmarksDetection& a = *rig.adapter;
  const cv::Mat colour = texture({160, 120});
  cv::Mat grey;
  cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
  const auto good = frameOf(colour);
  const auto greyFrame = frameOf(grey);
  const auto borrowed = imaget::ImageT::makeFromMat(colour, true, true);
  const std::vector<TRFace> one(1);
  std::vector<FeedBackInfo> feedback;

  struct Case {
    std::function<void()> call;
    uint32_t code;
    std::string text;
  };
  const auto fit = [&](const imaget::ImageT::Ptr& image, std::deque<imaget::ImageT::Ptr> last) {
    return [&, image, last] { a.fit(image, last, one, true, feedback); };
  };
  const Case cases[] = {
      {[&] {
         FaceTrackerAndSeparateLandmarksDetection(nullptr, paramsWith(rig.stub), {}, 0);
       },
       0x00000000, "Assertion '_face_fitter' failed, error code: 0x00000000."},
      {[&] { a.detect(nullptr); }, 0xc13f9991, "Assertion 'image' failed, error code: 0xc13f9991."},
      {[&] { a.detect(greyFrame); }, 0x116944f3,
       "Assertion 'image->colored' failed, error code: 0x116944f3."},
      {[&] { a.detect(borrowed); }, 0x81d1f62e,
       "Assertion '!image->temporary' failed, error code: 0x81d1f62e."},
      {fit(nullptr, {}), 0x54a5ea6b, "Assertion 'image' failed, error code: 0x54a5ea6b."},
      {fit(greyFrame, {}), 0x86c945e2, "Assertion 'image->colored' failed, error code: 0x86c945e2."},
      {fit(good, {good, nullptr, greyFrame}), 0xba0329ce,
       "Assertion 'last_frames[i]' failed, error code: 0xba0329ce."},
      {fit(good, {good, greyFrame, nullptr}), 0xc5fa5d18,
       "Assertion 'last_frames[i]->colored' failed, error code: 0xc5fa5d18."},
      {fit(good, {good, borrowed, greyFrame}), 0x345e42f7,
       "Assertion '!last_frames[i]->temporary' failed, error code: 0x345e42f7."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text;
    EXPECT_EQ(codeOf(c.call, &text), c.code);
    EXPECT_EQ(text, c.text);
  }
  EXPECT_TRUE(rig.fitter->calls().empty()) << "every entry is checked before any fit";
  EXPECT_TRUE(feedback.empty());
  EXPECT_EQ(rig.stub->started(), 0);
}

TEST(FaceTrackerAdapter, ResetKeepsCountingIds) {
  Rig rig;
  for (int id = 0; id <= 7; ++id)
    EXPECT_EQ(FaceTrackerAdapterInternals::tracker(*rig.adapter).addNewFace({10, 10, 50, 50}), id);
  rig.adapter->resetHistory();
  EXPECT_TRUE(FaceTrackerAdapterInternals::tracker(*rig.adapter).getAll().empty());
  const std::vector<TRFace> faces = rig.found(frameOf(texture({640, 360})));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].id, 8);
}

TEST(FaceTrackerAdapter, ResetDoesNotWaitForTheOldTrackersDetection) {
  Rig rig({}, 0, true);
  FaceTrackerAndSeparateLandmarksDetection& a = *rig.adapter;
  const auto frame = frameOf(texture({320, 240}));
  a.detect(frame);
  rig.waitIdle();
  a.detect(frame);
  rig.stub->waitStarted(1);  // the old tracker's detection is held

  a.resetHistory();
  const auto replaced = FaceTrackerAdapterInternals::replaced(a);
  ASSERT_EQ(replaced.size(), 1u);
  // The new tracker runs meanwhile: its first detection starts.
  a.detect(frame);
  rig.waitIdle();
  a.detect(frame);
  rig.stub->waitStarted(2);

  rig.stub->release();  // the old detection ends, and with it its thread
  HeadTrackerInternals::waitEnded(vardotracker::FaceTrackerInternals::headTracker(*replaced[0]));
  a.detect(frame);
  EXPECT_TRUE(FaceTrackerAdapterInternals::replaced(a).empty());
}

TEST(FaceTrackerAdapter, FitRunsBesideTrackingAndResets) {
  // The video worker fits one frame on its fitter stage's thread while its
  // tracker stage tracks the next ones and may reset.
  Rig rig({640, 480});
  const auto frame = frameOf(texture({1280, 720}));
  const std::vector<TRFace> faces = rig.found(frame);
  ASSERT_EQ(faces.size(), 1u);
  std::thread fitting([&] {
    for (int k = 0; k < 40; ++k) {
      std::vector<FeedBackInfo> feedback;
      EXPECT_EQ(rig.adapter->fit(frame, {frame}, faces, true, feedback).size(), 1u);
    }
  });
  for (int k = 0; k < 40; ++k) {
    if (k % 10 == 9) rig.adapter->resetHistory();
    rig.adapter->detect(frame);
  }
  fitting.join();
  EXPECT_EQ(rig.fitter->calls().size(), 40u);
}

// --- The face-and-landmarks detector --------------------------------------------

struct DetectorRig {
  explicit DetectorRig(int delay) : stub(std::make_shared<StubFaceDetector>()) {
    stub->script = {{faceAt(kBox)}};
    detector = std::make_unique<FaceTrackerAndLandmarksDetector>(cv::makePtr<StubFitter>(),
                                                                 paramsWith(stub), cv::Size(), delay);
  }
  void waitIdle() {
    HeadTrackerInternals::waitIdle(
        FaceTrackerAdapterInternals::headTracker(FaceTrackerAdapterInternals::separate(*detector)));
  }
  const std::deque<imaget::ImageT::Ptr>& recent() const {
    return FaceTrackerAdapterInternals::recentFrames(*detector);
  }
  std::shared_ptr<StubFaceDetector> stub;
  std::unique_ptr<FaceTrackerAndLandmarksDetector> detector;
};

TEST(FaceTrackerAdapter, DetectorChecksItsPartsInOrder) {
  const auto fitter = cv::makePtr<StubFitter>();
  const auto stub = std::make_shared<StubFaceDetector>();
  struct Case {
    bool fitter;
    bool detector;
    cv::Size size;
    std::string text;
  };
  const Case cases[] = {
      {false, false, {-1, -1}, "Assertion 'face_fitter' failed, error code: 0x00000000."},
      {true, false, {-1, -1}, "Assertion 'tracker_params.faceDetector' failed, error code: 0x00000000."},
      {true, true, {-1, -1},
       "Assertion 'max_image4tracker_size.width >= 0' failed, error code: 0x00000000."},
      {true, true, {0, -1},
       "Assertion 'max_image4tracker_size.height >= 0' failed, error code: 0x00000000."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TrackerParams p;
    if (c.detector) p.faceDetector = stub;
    std::string text;
    EXPECT_EQ(codeOf([&] {
                FaceTrackerAndLandmarksDetector(c.fitter ? fitter : nullptr, p, c.size, 0);
              },
                     &text),
              0u);
    EXPECT_EQ(text, c.text);
  }
}

TEST(FaceTrackerAdapter, DetectorRefusesGreyFramesAndEveryRuntimeSetting) {
  DetectorRig rig(2);
  cv::Mat grey(120, 160, CV_8UC1, cv::Scalar(90));
  std::string text;
  EXPECT_EQ(codeOf([&] { rig.detector->detect(frameOf(grey)); }, &text), 0x2c044f93u);
  EXPECT_EQ(text, "Assertion 'image_in->colored' failed, error code: 0x2c044f93.");
  EXPECT_EQ(codeOf([&] { rig.detector->detect(nullptr); }, &text), 0xef76fa33u);
  EXPECT_EQ(text, "Assertion 'image_in' failed, error code: 0xef76fa33.");
  EXPECT_TRUE(rig.recent().empty());
  EXPECT_EQ(rig.stub->started(), 0);

  const std::string refused =
      "Error 'runtime parameters changing is not supported for tracker', error code: 0x8afb9bd0.";
  const std::function<void()> setters[] = {
      [&] { rig.detector->setMinNeighbors(3); },      [&] { rig.detector->setMinNeighbors(-1); },
      [&] { rig.detector->setMinFaceSize(40); },      [&] { rig.detector->setMinFaceSize(0); },
      [&] { rig.detector->setMaxFaceSize(400); },     [&] { rig.detector->setScaleFactor(1.2); },
      [&] { rig.detector->setDetectionThreshold(0.5); },
  };
  for (const auto& set : setters) {
    EXPECT_EQ(codeOf(set, &text), 0x8afb9bd0u);
    EXPECT_EQ(text, refused);
  }
  EXPECT_TRUE(rig.detector->detect(frameOf(texture({640, 360}))).empty())
      << "the first frame returns no faces";
}

TEST(FaceTrackerAdapter, DetectorKeepsTheLatestFramesNewestFirst) {
  const cv::Mat image = texture({640, 360});
  {
    SCOPED_TRACE("no past frames: none kept, every face of the current frame");
    DetectorRig rig(0);
    rig.detector->detect(frameOf(image));
    rig.waitIdle();
    rig.detector->detect(frameOf(image));
    rig.waitIdle();
    const std::vector<Object> faces = rig.detector->detect(frameOf(image));
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_EQ(faces[0].id, 0);
    EXPECT_EQ(faces[0].frames_back, 0);
    EXPECT_EQ(faces[0].keypoints.points.size(), 4u);
    EXPECT_TRUE(rig.recent().empty());
  }
  DetectorRig rig(2);
  std::vector<imaget::ImageT::Ptr> frames;
  for (int k = 0; k < 5; ++k) {
    frames.push_back(frameOf(image));
    rig.detector->detect(frames.back());
  }
  ASSERT_EQ(rig.recent().size(), 3u);
  EXPECT_EQ(rig.recent()[0], frames[4]);
  EXPECT_EQ(rig.recent()[1], frames[3]);
  EXPECT_EQ(rig.recent()[2], frames[2]);
  {
    SCOPED_TRACE("a borrowed frame is copied before it is kept");
    const auto borrowed = imaget::ImageT::makeFromMat(image, true, true);
    rig.detector->detect(borrowed);
    EXPECT_NE(rig.recent()[0], borrowed);
    EXPECT_FALSE(rig.recent()[0]->external_data);
  }
  rig.detector->resetHistory();
  EXPECT_EQ(rig.recent().size(), 3u) << "a reset keeps the frames";
}

}  // namespace face_tracker_test
