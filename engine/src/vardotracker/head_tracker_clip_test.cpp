// The whole head tracker with the real ULD detector on generated clips of
// astronaut.png: one face followed under one id, a second face entering and
// carried through the history, a camera that changes its resolution, each
// tracking method on a moving, growing and turning face, and heads kept or
// given up behind an occluder by frame count and by time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector_test_files.h"
#include "moving_face_clip.h"
#include "vardotracker/head_tracker.h"
#include "vud/testing/test_models.h"

namespace head_tracker_clip_test {

using namespace vardotracker;

class VarDoTrackerClip : public engine_testing::DetectorTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DetectorTest::SetUp());
    astronaut_ = cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_COLOR);
    ASSERT_FALSE(astronaut_.empty()) << "no astronaut.png: run scripts/setup.sh";
    // Moving right by 3 pixels a frame for all 90 frames.
    for (auto& f : engine_testing::movingFaceClip(astronaut_, 90, 3, 90)) clip_.push_back(f.image);
    uld_ = engine_testing::makeUld(engine_testing::uldParts(engine_testing::detectorModel("uld")),
                                   engine_testing::detectorLoadParams());
  }

  // Points tracking; every detection is waited for after `period` frames.
  std::unique_ptr<HeadTracker> tracker(int period) {
    TrackerParams p;
    p.faceDetector = uld_;
    p.maxDetectionPeriod = period;
    return std::make_unique<HeadTracker>(p, -1);
  }
  static imaget::ImageT::Ptr frameOf(const cv::Mat& image) {
    return imaget::ImageT::makeFromMat(image, false, true);
  }
  static std::vector<int> sorted(std::vector<int> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  cv::Mat astronaut_;
  std::vector<cv::Mat> clip_;
  std::shared_ptr<vud::UldAdapter> uld_;
};

TEST_F(VarDoTrackerClip, FollowsTheFaceUnderOneId) {
  auto t = tracker(1);
  int first = -1;
  cv::Point2f start;
  for (size_t f = 0; f < clip_.size(); ++f) {
    SCOPED_TRACE(f);
    t->update(frameOf(clip_[f]), nullptr);
    std::vector<cv::RotatedRect> rects;
    std::vector<int> ids;
    t->getHeads(&rects, &ids, nullptr, nullptr);
    if (first < 0 && !ids.empty()) {
      first = static_cast<int>(f);
      start = rects[0].center;
    }
    if (first < 0) {
      ASSERT_LE(f, 3u) << "found by the first detections";
      continue;
    }
    ASSERT_EQ(ids, std::vector<int>{0});
    const cv::Point2f truth = start + cv::Point2f(3.0f * static_cast<float>(f - first), 0);
    EXPECT_LE(cv::norm(rects[0].center - truth), 6.0);
  }
  EXPECT_EQ(t->detectionFailures().count, 0);
}

TEST_F(VarDoTrackerClip, TheEnteringFaceIsCarriedThroughTheHistory) {
  // A second face, cut out of messi5.jpg, appears at frame 40 at the top right.
  const cv::Mat messi = cv::imread(std::string(VUD_OPENCV_SAMPLES) + "/messi5.jpg");
  ASSERT_FALSE(messi.empty());
  const cv::Mat face = engine_testing::firstFaceWithMargin(*uld_, messi);
  ASSERT_FALSE(face.empty());
  // Twice its size: the tracker drops heads below 25 pixels.
  cv::Mat second;
  cv::resize(face, second, {}, 2, 2, cv::INTER_LINEAR);
  const cv::Rect pasted(cv::Point(620 - second.cols, 10), second.size());
  for (size_t f = 40; f < clip_.size(); ++f) second.copyTo(clip_[f](pasted));

  // Detections may now finish a few frames after their request.
  auto t = tracker(3);
  bool firstSeen = false;
  bool secondSeen = false;
  for (size_t f = 0; f < clip_.size(); ++f) {
    SCOPED_TRACE(f);
    t->update(frameOf(clip_[f]), nullptr);
    std::vector<int> ids;
    t->getHeads(nullptr, &ids, nullptr, nullptr);
    if (f < 40) {
      // When the first detection ends depends on the machine's load.
      firstSeen = firstSeen || !ids.empty();
      if (firstSeen || f >= 10) {
        ASSERT_EQ(ids, std::vector<int>{0});
      }
      continue;
    }
    if (!secondSeen && sorted(ids) == std::vector<int>{0, 1}) {
      secondSeen = true;
      std::vector<int> ages;
      std::vector<int> fromDetection;
      std::vector<cv::RotatedRect> rects;
      t->getHeadsFromDetection(&ages, &rects, &fromDetection, nullptr);
      ASSERT_FALSE(ages.empty());
      EXPECT_EQ(fromDetection, std::vector<int>(ages.size(), 1));
      // One entry per kept frame, the detected frame first.
      for (size_t k = 1; k < ages.size(); ++k) EXPECT_EQ(ages[k], ages[k - 1] - 1);
      EXPECT_GE(ages.back(), 1);
      EXPECT_LE(ages.front(), 3 + 1);
      for (const auto& r : rects) EXPECT_TRUE(pasted.contains(r.center));
    }
    if (secondSeen) {
      EXPECT_EQ(sorted(ids), (std::vector<int>{0, 1}));
    }
  }
  EXPECT_TRUE(secondSeen);
}

TEST_F(VarDoTrackerClip, ResumesAfterTheFrameSizeChanges) {
  // From frame 30 on the camera sends 800 × 600 frames, the picture in the
  // same place.
  for (size_t f = 30; f < 60; ++f)
    cv::copyMakeBorder(clip_[f], clip_[f], 0, 120, 0, 160, cv::BORDER_CONSTANT,
                       cv::Scalar::all(128));
  auto t = tracker(1);
  int resumed = -1;
  for (size_t f = 0; f < 60; ++f) {
    SCOPED_TRACE(f);
    ASSERT_NO_THROW(t->update(frameOf(clip_[f]), nullptr));
    std::vector<int> ids;
    t->getHeads(nullptr, &ids, nullptr, nullptr);
    if (f >= 5 && f < 30) {
      ASSERT_EQ(ids, std::vector<int>{0});
    }
    if (f == 30) {
      EXPECT_TRUE(ids.empty()) << "the heads of the old size are dropped";
    }
    if (f > 30 && resumed < 0 && !ids.empty()) resumed = static_cast<int>(f);
    if (resumed >= 0) {
      ASSERT_EQ(ids, std::vector<int>{1}) << "the ids go on";
    }
  }
  EXPECT_GE(resumed, 31);
  EXPECT_LE(resumed, 34) << "within the next detections";
}

// --- The colour-pattern methods on clips -------------------------------------------

// The video worker's choices: hybrid Kalman tracking, no appearance check.
TrackerParams methodParams(std::shared_ptr<vud::detector::FaceDetector> detector, int method) {
  TrackerParams p;
  p.faceDetector = std::move(detector);
  p.maxDetectionPeriod = 1;
  p.trackingMethod = method;
  p.lostCheckMethod = 2;
  return p;
}

// Passes on detections until the first face is found, then finds nothing.
class FirstFaceOnly : public vud::detector::FaceDetector {
 public:
  explicit FirstFaceOnly(std::shared_ptr<vud::detector::FaceDetector> inner)
      : inner(std::move(inner)) {}
  std::vector<Object> detect(const imaget::ImageT::Ptr& image, DetectParams params,
                             const cv::Mat_<unsigned char>& mask) override {
    if (found) return {};
    std::vector<Object> objects = inner->detect(image, params, mask);
    found = !objects.empty();
    return objects;
  }

 private:
  std::shared_ptr<vud::detector::FaceDetector> inner;
  bool found = false;  // the detection thread's own
};

class VarDoTrackerMethodsClip : public VarDoTrackerClip {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VarDoTrackerClip::SetUp());
    // 3 pixels a frame for 70 frames, then 20 frames of growth by 2 % and a
    // turn of 1 degree, to 1.49 times the size and 19 degrees.
    moving_ = engine_testing::movingFaceClip(astronaut_, 90, 3, kMoving);
  }

  // Runs the clip; every frame from the first with a head must show exactly
  // id 0 within `tolerance` pixels of the face, pixels of the face's size in
  // frame 0 (a detection's offset from the face grows with the face).
  // Returns each frame's head (empty before the first).
  std::vector<cv::RotatedRect> follow(HeadTracker& t, double tolerance) {
    int first = -1;
    cv::Point2d inFirst;
    std::vector<cv::RotatedRect> heads(moving_.size());
    for (size_t f = 0; f < moving_.size(); ++f) {
      SCOPED_TRACE(f);
      t.update(frameOf(moving_[f].image), nullptr);
      std::vector<cv::RotatedRect> rects;
      std::vector<int> ids;
      t.getHeads(&rects, &ids, nullptr, nullptr);
      if (first < 0 && !ids.empty()) {
        first = static_cast<int>(f);
        // Where the head's centre was in frame 0.
        cv::Matx23d back;
        cv::invertAffineTransform(moving_[f].from_first, back);
        inFirst = engine_testing::applyClip(back, rects[0].center);
      }
      if (first < 0) {
        EXPECT_LE(f, 3u) << "found by the first detections";
        continue;
      }
      EXPECT_EQ(ids, std::vector<int>{0});
      if (ids.size() != 1) break;
      heads[f] = rects[0];
      const cv::Point2d truth = engine_testing::applyClip(moving_[f].from_first, inFirst);
      EXPECT_LE(cv::norm(cv::Point2d(rects[0].center) - truth), tolerance * moving_[f].scale);
    }
    return heads;
  }

  // The method follows the clip with the detector on every frame.
  void keepsTheFace(int method, double tolerance) {
    std::srand(11);
    HeadTracker t(methodParams(uld_, method), -1);
    follow(t, tolerance);
    EXPECT_EQ(t.detectionFailures().count, 0);
  }

  static constexpr int kMoving = 70;
  std::vector<engine_testing::ClipFrame> moving_;
};

TEST_F(VarDoTrackerMethodsClip, ColourPatternKeepsTheFace) { keepsTheFace(1, 8); }

TEST_F(VarDoTrackerMethodsClip, HybridKeepsTheFace) { keepsTheFace(2, 6); }

TEST_F(VarDoTrackerMethodsClip, HybridKalmanKeepsTheFace) { keepsTheFace(3, 6); }

TEST_F(VarDoTrackerMethodsClip, HybridKalmanFollowsAloneAfterTheFirstDetection) {
  HeadTracker t(methodParams(std::make_shared<FirstFaceOnly>(uld_), 3), -1);
  const std::vector<cv::RotatedRect> heads = follow(t, 8);
  // The head grows with the face in the last frames.
  const double grown = moving_.back().scale / moving_[kMoving].scale;
  ASSERT_GT(heads[kMoving].size.height, 0);
  EXPECT_NEAR(heads.back().size.height / heads[kMoving].size.height, grown, 0.1 * grown);
}

// --- Occlusion ------------------------------------------------------------------------

class VarDoTrackerOcclusionClip : public VarDoTrackerClip {
 protected:
  static constexpr int kFirstCovered = 30;
  static constexpr int kLastCovered = 44;
  static constexpr int kFrames = 60;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VarDoTrackerClip::SetUp());
    clip_.clear();
    frames_ = engine_testing::movingFaceClip(astronaut_, kFrames, 3, kFrames);
    engine_testing::occludeFace(frames_, kFirstCovered, kLastCovered);
    for (auto& f : frames_) clip_.push_back(f.image);
  }

  struct Seen {
    std::vector<int> ids;
    std::vector<bool> lost;
    std::vector<cv::RotatedRect> rects;
  };
  // Each frame's heads; in time mode the clock advances 1/30 s a frame.
  std::vector<Seen> run(TrackerParams p) {
    HeadTracker t(p, -1);
    int64_t now = 1000000;
    t.setClockForTesting({[&now] { return now; }, 30000.0});
    std::vector<Seen> seen;
    for (const cv::Mat& frame : clip_) {
      t.update(frameOf(frame), nullptr);
      now += 1000;
      Seen s;
      t.getHeads(&s.rects, &s.ids, &s.lost, nullptr);
      seen.push_back(s);
    }
    EXPECT_EQ(t.detectionFailures().count, 0);
    return seen;
  }
  TrackerParams frameMode(int wait) {
    TrackerParams p = methodParams(uld_, 3);
    p.offlineWork = true;
    p.maxOcclusionCountWait = wait;
    return p;
  }
  TrackerParams timeMode(float seconds) {
    TrackerParams p = methodParams(uld_, 3);
    p.maxOcclusionTimeWait = seconds;
    return p;
  }

  // The head keeps id 0 and is reported lost behind the box, where it stays,
  // and is seen again within 5 frames after it.
  void expectKept(const std::vector<Seen>& seen) {
    for (int f = 5; f < kFirstCovered; ++f) {
      SCOPED_TRACE(f);
      EXPECT_EQ(seen[f].ids, std::vector<int>{0});
    }
    for (int f = kFirstCovered; f <= kLastCovered; ++f) {
      SCOPED_TRACE(f);
      EXPECT_EQ(seen[f].ids, std::vector<int>{0});
      EXPECT_EQ(seen[f].lost, std::vector<bool>{true});
      if (seen[f].rects.size() == 1) {
        EXPECT_TRUE(frames_[f].occluder.contains(seen[f].rects[0].center));
      }
    }
    int back = -1;
    for (int f = kLastCovered + 1; f < kFrames; ++f) {
      SCOPED_TRACE(f);
      if (back < 0 && seen[f].ids == std::vector<int>{0} &&
          seen[f].lost == std::vector<bool>{false})
        back = f;
      if (back >= 0) {
        EXPECT_EQ(seen[f].ids, std::vector<int>{0});
        EXPECT_EQ(seen[f].lost, std::vector<bool>{false});
      }
    }
    EXPECT_GE(back, kLastCovered + 1);
    EXPECT_LE(back, kLastCovered + 5);
  }

  // The head is dropped behind the box and the face comes back under a new id.
  void expectDropped(const std::vector<Seen>& seen) {
    bool dropped = false;
    for (int f = kFirstCovered; f <= kLastCovered; ++f) dropped = dropped || seen[f].ids.empty();
    EXPECT_TRUE(dropped);
    const std::vector<int>& after = seen.back().ids;
    ASSERT_EQ(after.size(), 1u);
    EXPECT_GE(after[0], 1);
  }

  std::vector<engine_testing::ClipFrame> frames_;
};

TEST_F(VarDoTrackerOcclusionClip, FrameModeKeepsTheHeadThroughTheCover) {
  expectKept(run(frameMode(20)));
}

TEST_F(VarDoTrackerOcclusionClip, FrameModeGivesUpAfterThreeFrames) {
  expectDropped(run(frameMode(3)));
}

TEST_F(VarDoTrackerOcclusionClip, TimeModeKeepsTheHeadForTwoSeconds) {
  expectKept(run(timeMode(2.0f)));
}

TEST_F(VarDoTrackerOcclusionClip, TimeModeGivesUpAfterATenthOfASecond) {
  expectDropped(run(timeMode(0.1f)));
}

}  // namespace head_tracker_clip_test
