/*
 * Checks the defaults of the detector records and the behaviour the two detector interfaces supply
 * when a subclass leaves a method alone. A scripted subclass implements both interfaces, so a test
 * can choose what the object form of detect returns and then call the inherited rectangle forms
 * through a base reference. No image is needed: the image pointer is null throughout, because the
 * scripted class ignores it.
 */
#include "detector/face_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/testing/test_models.h"

namespace face_detector_test {

using vud::VudFaceDetector;
using vud::detector::FaceDetector;

// Answers detect with what the test scripted; the setters do nothing.
class ScriptedDetector : public VudFaceDetector, public FaceDetector {
 public:
  ScriptedDetector(bool ran, std::vector<VudObject> objects)
      : _ran(ran), _objects(std::move(objects)) {}

  using VudFaceDetector::detect;
  // Copies the list even when the answer is false, so a test can show that callers ignore objects
  // left by a search that did not run.
  bool detect(const imaget::ImageT::Ptr& /*image*/, std::vector<VudObject>& objects) override {
    objects = _objects;
    return _ran;
  }
  std::vector<Object> detect(const imaget::ImageT::Ptr& /*image*/, DetectParams /*params*/,
                             const cv::Mat_<unsigned char>& /*mask*/) override {
    return {};
  }
  bool empty() override { return false; }
  void setMinNeighbors(int) override {}
  void setMinFaceSize(double) override {}
  void setMaxFaceSize(int) override {}
  void setScaleFactor(double) override {}
  void setDetectionThreshold(double) override {}

 private:
  bool _ran;
  std::vector<VudObject> _objects;
};

// The float literals keep their f suffix because EXPECT_EQ compares exactly: 1.2 as a double is
// not equal to the float nearest 1.2.
TEST(FaceDetectorRecords, Defaults) {
  const FaceDetector::DetectParams p;
  EXPECT_EQ(p.min_size, cv::Size(48, 48));
  EXPECT_EQ(p.max_size, cv::Size(1000000, 1000000));
  EXPECT_EQ(p.min_neighbors, 3);
  EXPECT_EQ(p.scale_factor, 1.2f);
  EXPECT_EQ(p.threshold, 0.995f);
  EXPECT_EQ(p.original_size, cv::Size(22, 22));
  EXPECT_FALSE(p.one_face);
  EXPECT_FALSE(p.with_angles);
  EXPECT_EQ(p.base_angle, 0);

  // Both constructors must leave the same defaults; only the rectangle may differ, so it is
  // checked after the loop.
  for (const FaceDetector::Object& o :
       {FaceDetector::Object(), FaceDetector::Object(cv::Rect(1, 2, 3, 4))}) {
    SCOPED_TRACE(o.rect);
    EXPECT_EQ(o.score, 1.0f);
    EXPECT_EQ(o.direction, cv::Point2f(0, -1));
    EXPECT_FALSE(o.eyes_flag);
    EXPECT_FALSE(o.score_flag);
    EXPECT_FALSE(o.direction_flag);
    EXPECT_FALSE(o.aux_flag);
    EXPECT_EQ(o.angle, 0.0f);
    EXPECT_EQ(o.left_eye, cv::Point2f());
    EXPECT_EQ(o.right_eye, cv::Point2f());
    EXPECT_EQ(o.aux_values, (std::array<int32_t, 5>{}));
  }
  EXPECT_EQ(FaceDetector::Object().rect, cv::Rect());
  EXPECT_EQ(FaceDetector::Object(cv::Rect(1, 2, 3, 4)).rect, cv::Rect(1, 2, 3, 4));

  const VudFaceDetector::VudObject v(cv::Rect(5, 6, 7, 8));
  EXPECT_EQ(v.id, -1);
  EXPECT_EQ(v.rect, cv::Rect(5, 6, 7, 8));
  EXPECT_EQ(v.score, 1.0f);
  EXPECT_FALSE(v.eyes_flag);
  EXPECT_FALSE(v.landmarks_flag);
  EXPECT_FALSE(v.angle_flag);
  EXPECT_EQ(v.angle, 0.0f);
  for (const cv::Point2f& point : v.points) EXPECT_EQ(point, cv::Point2f());
}

TEST(FaceDetectorDefaults, RectangleFormsFollowTheObjectForm) {
  // The weaker object comes first in the list, so an implementation that picked the best score
  // would answer high.rect and fail the third case.
  VudFaceDetector::VudObject low(cv::Rect(1, 1, 10, 10));
  low.score = 0.2f;
  VudFaceDetector::VudObject high(cv::Rect(50, 50, 20, 20));
  high.score = 0.9f;
  struct Case {
    bool ran;
    std::vector<VudFaceDetector::VudObject> objects;
    bool answer;
    cv::Rect first;
    std::vector<cv::Rect> all;
    const char* why;
  };
  const Case cases[] = {
      {true, {}, false, {}, {}, "ran, found nothing"},
      {false, {high}, false, {}, {}, "did not run: what it left is not used"},
      {true, {low, high}, true, low.rect, {low.rect, high.rect}, "the first, whatever its score"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScriptedDetector detector(c.ran, c.objects);
    VudFaceDetector& upper = detector;
    // Starts from a non-empty rectangle, so the two failing cases prove that the output is cleared
    // and not merely left untouched.
    cv::Rect rect(9, 9, 9, 9);
    EXPECT_EQ(upper.detect(nullptr, rect), c.answer);
    EXPECT_EQ(rect, c.first);
    // One stale entry, for the same reason: it must be gone after a failure and must not precede
    // the results after a success.
    std::vector<cv::Rect> rects = {cv::Rect(9, 9, 9, 9)};
    EXPECT_EQ(upper.detect(nullptr, rects), c.answer);
    EXPECT_EQ(rects, c.all);
  }
}

TEST(FaceDetectorDefaults, CheckFaceIsNotImplemented) {
  const ScriptedDetector detector(true, {});
  const FaceDetector& lower = detector;
  // The null image does not matter, since the inherited checkFace refuses before using it. Code
  // and full message are compared together.
  EXPECT_EQ(vud::testing::rassertOf([&] {
              lower.checkFace(nullptr, {1, 1}, {2, 2}, FaceDetector::DetectParams());
            }),
            std::make_pair(0u, std::string("Error 'FaceDetector::checkFace not implemented', "
                                           "error code: 0x00000000.")));
}

}  // namespace face_detector_test
