// Faces with landmarks from the head tracker on generated clips of
// astronaut.png, with the real ULD detector, the real face mesh fitter and
// hybrid Kalman tracking as the capturer configures it: one face under one
// id behind an occluder kept or given up by time, a failing detection that
// tracking survives, and the landmark feedback that holds the head on the
// face its mesh shows (skipped without the mesh network).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "detector_test_files.h"
#include "face_tracker_test_access.h"
#include "fitter_models_test.h"
#include "fitters/cnn_fitter.h"
#include "moving_face_clip.h"
#include "util/overridden_config.h"
#include "vardotracker/face_tracker_landmarks_detector.h"
#include "vardotracker/face_tracker_separate_landmarks.h"
#include "vardotracker/free_rect.h"
#include "vardotracker/motion_estimation.h"

namespace face_tracker_clip_test {

using vardotracker::TrackerParams;
using vud::FaceTrackerAdapterInternals;
using vud::FaceTrackerAndLandmarksDetector;
using vud::FaceTrackerAndSeparateLandmarksDetection;
using vud::fitter::IFitter;
using Object = vud::FaceAndLandmarksDetector::Object;

imaget::ImageT::Ptr frameOf(const cv::Mat& image) {
  return imaget::ImageT::makeFromMat(image, false, true);
}

// Passes detections on until `allowed` have been made, then finds nothing;
// detection number `failing` (from 0) throws instead.
class CountedDetector : public vud::detector::FaceDetector {
 public:
  CountedDetector(std::shared_ptr<vud::detector::FaceDetector> inner, int allowed, int failing)
      : inner(std::move(inner)), allowed(allowed), failing(failing) {}
  std::vector<Object> detect(const imaget::ImageT::Ptr& image, DetectParams params,
                             const cv::Mat_<unsigned char>& mask) override {
    const int n = made++;
    if (n == failing) throw std::runtime_error("the detector broke down");
    if (n >= allowed) return {};
    return inner->detect(image, params, mask);
  }

 private:
  std::shared_ptr<vud::detector::FaceDetector> inner;
  const int allowed;
  const int failing;
  int made = 0;  // the detection thread's own
};

// Square boxes of the inner detector's faces (the side the mean of its
// sides, the centre kept). The tracker compares a head with the box its
// reference shape implies, and that box is square: taller boxes, such as
// the ULD detector's, never agree with it.
class SquareBoxes : public vud::detector::FaceDetector {
 public:
  explicit SquareBoxes(std::shared_ptr<vud::detector::FaceDetector> inner)
      : inner(std::move(inner)) {}
  std::vector<Object> detect(const imaget::ImageT::Ptr& image, DetectParams params,
                             const cv::Mat_<unsigned char>& mask) override {
    std::vector<Object> objects = inner->detect(image, params, mask);
    for (Object& o : objects) {
      const int side = (o.rect.width + o.rect.height) / 2;
      o.rect = cv::Rect(o.rect.x + (o.rect.width - side) / 2, o.rect.y + (o.rect.height - side) / 2,
                        side, side);
    }
    return objects;
  }

 private:
  std::shared_ptr<vud::detector::FaceDetector> inner;
};

// The mesh fitter, with one real fit as the reference face of the feedback
// in place of its mean shape (the mesh network's mean shape holds no
// points to compare with).
class MeshWithReference : public IFitter {
 public:
  MeshWithReference(cv::Ptr<IFitter> mesh, ShapePtr reference)
      : mesh(std::move(mesh)), reference(std::move(reference)) {}
  ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect) const override {
    return mesh->fit(image, scale, rect);
  }
  ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect,
               vud::fitter::VudKeyPoints keyPoints) const override {
    return mesh->fit(image, scale, rect, keyPoints);
  }
  ShapePtr fit(const ImagePtr& image, float scale, const cv::Point2f& left,
               const cv::Point2f& right) const override {
    return mesh->fit(image, scale, left, right);
  }
  ShapePtr getMeanShape() const override { return reference; }
  FITTER_ID getID() const override { return mesh->getID(); }

 private:
  cv::Ptr<IFitter> mesh;
  ShapePtr reference;
};

class FaceTrackerAdapterClip : public engine_testing::FitterModelsTest {
 protected:
  static constexpr int kFirstCovered = 30;
  static constexpr int kLastCovered = 44;
  static constexpr int kFrames = 60;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
    useKeyTable(engine_testing::detectorModel("keys.json"));
    mesh_ = cv::makePtr<vud::fitter::CNNFitter>(IFitter::FITTER_MESH, mesh(), false, false);
    astronaut_ = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(astronaut_.empty());
    uld_ = engine_testing::makeUld(engine_testing::uldParts(engine_testing::detectorModel("uld")),
                                   engine_testing::detectorLoadParams());
  }

  // The capturer's parameters: its keys read as the "vud_tracker" detector
  // type reads them, a detection waited for on every frame.
  static TrackerParams capturerParams(std::shared_ptr<vud::detector::FaceDetector> detector,
                                      double occlusionWait) {
    const cv::FileStorage file(
        "%YAML:1.0\nmin_size: 40\nmax_size: 600\nmin_neighbors: 3\nmin_detection_period: 0\n"
        "max_detection_period: 1\nmove_detection_threshold: 8\nmax_occlusion_time_wait: " +
            std::to_string(occlusionWait) + "\n",
        cv::FileStorage::READ | cv::FileStorage::MEMORY);
    const deze::facerec::OverriddenConfig config(file, 0, nullptr, nullptr);
    return vardotracker::fillTrackerParams(config, std::move(detector), false);
  }

  // The occluder clip through the detector with lost faces included, the
  // tracker's clock moving 1/30 s a frame; each frame's objects.
  std::vector<std::vector<Object>> runOccluded(FaceTrackerAndLandmarksDetector& detector) {
    std::vector<engine_testing::ClipFrame> clip =
        engine_testing::movingFaceClip(astronaut_, kFrames, 3, kFrames);
    engine_testing::occludeFace(clip, kFirstCovered, kLastCovered);
    int64_t now = 1000000;
    FaceTrackerAdapterInternals::headTracker(FaceTrackerAdapterInternals::separate(detector))
        .setClockForTesting({[&now] { return now; }, 30000.0});
    std::vector<std::vector<Object>> seen;
    for (const auto& frame : clip) {
      seen.push_back(detector.detect(frameOf(frame.image), true));
      now += 1000;
    }
    return seen;
  }

  cv::Ptr<IFitter> mesh_;
  cv::Mat astronaut_;
  std::shared_ptr<vud::UldAdapter> uld_;
};

std::vector<int> idsOf(const std::vector<Object>& objects) {
  std::vector<int> ids;
  for (const auto& o : objects) ids.push_back(o.id);
  return ids;
}

TEST_F(FaceTrackerAdapterClip, KeepsTheFaceWithItsMeshThroughTheCover) {
  FaceTrackerAndLandmarksDetector detector(mesh_, capturerParams(uld_, 2.0), {640, 480}, 0);
  const auto seen = runOccluded(detector);
  int first = -1;
  bool turned = false;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    if (first < 0 && !seen[f].empty()) first = f;
    if (first < 0) {
      ASSERT_LE(f, 3) << "found by the first detections";
      continue;
    }
    ASSERT_EQ(idsOf(seen[f]), std::vector<int>{0});
    const Object& face = seen[f][0];
    EXPECT_EQ(face.frames_back, 0);
    if (f >= kFirstCovered && f <= kLastCovered) {
      EXPECT_TRUE(face.keypoints.empty()) << "lost behind the box, not fitted";
      continue;
    }
    if (f > kLastCovered + 5 || f < kFirstCovered) {
      ASSERT_EQ(face.keypoints.points.size(), 470u);
      // The mesh reaches a few pixels past the detector's box at the chin.
      const cv::Rect box = face.rect.boundingRect();
      const cv::Rect grown(box.x - box.width / 10, box.y - box.height / 10, box.width * 6 / 5,
                           box.height * 6 / 5);
      for (const auto& p : face.keypoints.points)
        EXPECT_TRUE(grown.contains(cv::Point(static_cast<int>(p.x), static_cast<int>(p.y))));
      EXPECT_LT(std::abs(face.pose_angles[0]), 0.3f) << "an upright face";
      turned = turned || face.pose_angles[1] != 0 || face.pose_angles[2] != 0;
    }
  }
  EXPECT_TRUE(turned) << "the angles come from the fit";
  EXPECT_EQ(detector.detectionFailures().count, 0);
}

TEST_F(FaceTrackerAdapterClip, GivesTheFaceUpAfterATenthOfASecond) {
  FaceTrackerAndLandmarksDetector detector(mesh_, capturerParams(uld_, 0.1), {640, 480}, 0);
  const auto seen = runOccluded(detector);
  bool dropped = false;
  for (int f = kFirstCovered; f <= kLastCovered; ++f) dropped = dropped || seen[f].empty();
  EXPECT_TRUE(dropped);
  EXPECT_EQ(idsOf(seen.back()), std::vector<int>{1});
}

TEST_F(FaceTrackerAdapterClip, TrackingGoesOnPastAFailingDetection) {
  auto failing = std::make_shared<CountedDetector>(uld_, 1000, 3);
  FaceTrackerAndLandmarksDetector detector(mesh_, capturerParams(failing, 2.0), {640, 480}, 0);
  const auto clip = engine_testing::movingFaceClip(astronaut_, 12, 3, 12);
  testing::internal::CaptureStdout();
  std::vector<std::vector<Object>> seen;
  for (const auto& frame : clip) seen.push_back(detector.detect(frameOf(frame.image)));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("detection thread exception!: 'the detector broke down'"), std::string::npos);
  EXPECT_EQ(detector.detectionFailures().count, 1);
  for (size_t f = 5; f < seen.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(idsOf(seen[f]), std::vector<int>{0});
  }
}

// --- Landmark feedback ------------------------------------------------------------

// The centre of the face box the fitted points imply: the reference box
// carried by the similarity that takes the reference points onto them.
cv::Point2f impliedCentre(const IFitter::ShapePtr& reference, const std::vector<cv::Point2f>& fitted) {
  const vardotracker::FreeRect box(reference->getRRect().boundingRect());
  const cv::Matx33f t = vardotracker::calculateRigidTransformation_M_estimator(
      box.getInside(reference->getPoints()), fitted, 10, nullptr, nullptr);
  const cv::Vec3f c = t * cv::Vec3f(0.5f, 0.5f, 1.0f);
  return {c[0], c[1]};
}

TEST_F(FaceTrackerAdapterClip, FeedbackHoldsTheHeadOnItsLandmarks) {
  // Moving for 15 frames, then growing and turning. The detector finds the
  // face once; tracking alone carries the head on from there.
  const auto clip = engine_testing::movingFaceClip(astronaut_, 32, 3, 15);
  const auto firstFrame = frameOf(clip[1].image);
  const auto square = std::make_shared<SquareBoxes>(uld_);
  const auto boxes = square->detect(
      firstFrame, capturerParams(uld_, 2).detectParams, {});
  ASSERT_EQ(boxes.size(), 1u);
  // The reference: the mesh fitted in the detected box as the tracker fits
  // a new face, from its eyes.
  const auto& found = boxes[0];
  const IFitter::ShapePtr reference =
      mesh_->fit(firstFrame, 640,
                 cv::RotatedRect((found.rect.tl() + found.rect.br()) * 0.5,
                                 cv::Size2f(found.rect.size()), 0),
                 vud::fitter::constructEyesKeyPoints(found.left_eye, found.right_eye));
  const auto fitter = cv::makePtr<MeshWithReference>(mesh_, reference);
  constexpr size_t kMeasured = 20;

  // The video worker's order: a frame's fit is fed back two frames later.
  // Returns the worst distance over the last 20 frames between the head's
  // centre and the centre its fitted mesh implies.
  const auto run = [&](bool withFeedback) {
    TrackerParams p = capturerParams(std::make_shared<CountedDetector>(square, 1, -1), 2.0);
    p.lostCheckMethod = 2;
    FaceTrackerAndSeparateLandmarksDetection adapter(fitter, p, {640, 480}, 3);
    std::deque<imaget::ImageT::Ptr> last;
    std::vector<std::vector<FaceTrackerAndSeparateLandmarksDetection::FeedBackInfo>> feedback;
    double worst = 0;
    for (size_t f = 0; f < clip.size(); ++f) {
      SCOPED_TRACE(f);
      if (withFeedback && f >= 2) adapter.feedback(feedback[f - 2], true);
      const auto frame = frameOf(clip[f].image);
      last.push_front(frame);
      if (last.size() > 4) last.pop_back();
      const auto faces = adapter.detect(frame);
      feedback.emplace_back();
      const auto objects = adapter.fit(frame, last, faces, true, feedback.back());
      if (f < clip.size() - kMeasured) continue;
      std::vector<Object> current;
      for (const Object& o : objects)
        if (o.frames_back == 0) current.push_back(o);
      EXPECT_EQ(idsOf(current), std::vector<int>{0});
      if (current.size() != 1 || current[0].keypoints.empty()) continue;
      std::vector<cv::Point2f> points;
      for (const auto& p : current[0].keypoints.points) points.emplace_back(p);
      worst = std::max(worst, cv::norm(current[0].rect.center - impliedCentre(reference, points)));
    }
    return worst;
  };
  const double held = run(true);
  const double free = run(false);
  RecordProperty("worst_centre_offset_with_feedback", std::to_string(held));
  RecordProperty("worst_centre_offset_without_feedback", std::to_string(free));
  std::cout << "worst centre offset over the last " << kMeasured << " frames: with feedback "
            << held << " px, without " << free << " px\n";
  EXPECT_LE(held, 3.0);
  // The detection waits on every frame: only the feedback can part the runs.
  EXPECT_NE(free, held) << "the feedback was never taken";
}

}  // namespace face_tracker_clip_test
