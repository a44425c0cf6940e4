// The whole head tracker with the real ULD detector on generated clips of
// astronaut.png: one face followed under one id, a second face entering and
// carried through the history, and a camera that changes its resolution.
#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace head_tracker_clip_test
