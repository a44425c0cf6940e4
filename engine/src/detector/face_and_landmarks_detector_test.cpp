// The detectors that attach landmarks, over stub fitters of the test's own
// (their shapes carry known key points, poses and sources), stub face
// detectors, the random-forest detector's test file and the real ULD
// networks.
#include "detector/face_and_landmarks_detector.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "lbf_detector_test_files.h"
#include "vud/testing/test_models.h"

namespace landmarks_detector_test {

using engine_testing::assertionRefusal;
using engine_testing::lbfFile;
using vud::CombinedFaceAndLandmarksDetector;
using vud::FaceAndLandmarksDetector;
using vud::LBFFaceDetectorWithAngles;
using vud::VudFaceDetector;
using vud::detector::FaceDetector;
using vud::fitter::IFitter;
using vud::fitter::IShape;
using vud::fitter::VudKeyPoints;
using vud::testing::rassertOf;

class FixedShape : public IShape {
 public:
  FixedShape(VudKeyPoints key_points, Pose pose)
      : key_points_(std::move(key_points)), pose_(pose) {}
  VudKeyPoints getKeyPoints() const override { return key_points_; }
  std::vector<cv::Point3f> getPoints3D() const override { return {}; }
  std::vector<cv::Point2f> getPoints() const override { return {}; }
  void getEyes(cv::Point2f&, cv::Point2f&) const override {}
  Pose getPose() const override { return pose_; }
  cv::RotatedRect getRRect() const override { return {}; }

 private:
  VudKeyPoints key_points_;
  Pose pose_;
};

// What a stub fitter was last asked; one caller at a time.
struct FitCall {
  int calls = 0;
  cv::Point2f left;
  cv::Point2f right;
  cv::RotatedRect rect;
  VudKeyPoints given;
  float scale = 0;
};

// Returns its own key points (two points with features, moved by the eyes
// it was given) and pose, and reports the id the case needs.
class StubFitter : public IFitter {
 public:
  StubFitter(FITTER_ID id, VudKeyPoints::PointsSource source, bool visibility, float roll,
             bool with_points = true)
      : id_(id), source_(source), visibility_(visibility), roll_(roll), with_points_(with_points) {}
  using IFitter::fit;
  ShapePtr fit(const ImagePtr&, float scale, const cv::RotatedRect& rect,
               VudKeyPoints key_points) const override {
    call_.calls += 1;
    call_.rect = rect;
    call_.given = key_points;
    call_.scale = scale;
    return shape({0, 0});
  }
  ShapePtr fit(const ImagePtr& image, float scale, const cv::RotatedRect& rect) const override {
    return fit(image, scale, rect, VudKeyPoints());
  }
  ShapePtr fit(const ImagePtr&, float scale, const cv::Point2f& left,
               const cv::Point2f& right) const override {
    call_.calls += 1;
    call_.left = left;
    call_.right = right;
    call_.scale = scale;
    return shape(left);
  }
  ShapePtr getMeanShape() const override { return nullptr; }
  FITTER_ID getID() const override { return id_; }

  const FitCall& call() const { return call_; }

 private:
  ShapePtr shape(cv::Point2f at) const {
    VudKeyPoints k;
    if (with_points_) {
      VudKeyPoints::VudPoint a;
      a.feature = VudKeyPoints::FF_LEFT_EYE;
      a.x = at.x;
      a.y = at.y;
      a.visibility_score = 0.5f;
      VudKeyPoints::VudPoint b = a;
      b.feature = VudKeyPoints::FF_NOSE;
      b.y += 10;
      k.setPoints({a, b});
    }
    k.points_source = source_;
    k.with_points_visibility = visibility_;
    IShape::Pose pose;
    pose.x = 100;
    pose.roll = roll_;
    pose.yaw = 0.25f;
    pose.pitch = -0.5f;
    return std::make_shared<FixedShape>(k, pose);
  }

  FITTER_ID id_;
  VudKeyPoints::PointsSource source_;
  bool visibility_;
  float roll_;
  bool with_points_;
  mutable FitCall call_;
};

// A face detector that gives fixed objects and records the setters.
class StubDetector : public VudFaceDetector {
 public:
  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override {
    seen = image ? cv::Size(image->cols, image->rows) : cv::Size();
    objects = found;
    return succeed;
  }
  bool empty() override { return is_empty; }
  void setMinNeighbors(int v) override { log.push_back("neighbors " + std::to_string(v)); }
  void setMinFaceSize(double v) override { log.push_back("min " + std::to_string(v)); }
  void setMaxFaceSize(int v) override { log.push_back("max " + std::to_string(v)); }
  void setScaleFactor(double v) override { log.push_back("scale " + std::to_string(v)); }
  void setDetectionThreshold(double v) override { log.push_back("threshold " + std::to_string(v)); }
  void resetHistory() override { log.push_back("reset"); }

  std::vector<VudObject> found;
  bool succeed = true;
  bool is_empty = false;
  cv::Size seen;
  std::vector<std::string> log;
};

cv::Ptr<StubFitter> lbfStub(VudKeyPoints::PointsSource source, bool visibility,
                            float roll = 0.125f) {
  return cv::makePtr<StubFitter>(IFitter::FITTER_LBF, source, visibility, roll);
}

imaget::ImageT::Ptr blank(int cols, int rows) {
  return imaget::ImageT::makeFromMat(cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(90)), false,
                                     false);
}

FaceDetector::Object withEyes(cv::Point2f left, cv::Point2f right) {
  FaceDetector::Object o(cv::Rect(0, 0, 10, 10));
  o.eyes_flag = true;
  o.left_eye = left;
  o.right_eye = right;
  return o;
}

TEST(GroupObjects, MergesByEyes) {
  const auto near = LBFFaceDetectorWithAngles::groupObjects(
      {withEyes({100, 100}, {140, 100}), withEyes({102, 100}, {143, 100})}, 0);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].left_eye, cv::Point2f(101, 100));
  EXPECT_EQ(near[0].right_eye, cv::Point2f(141.5f, 100));
  const auto far = LBFFaceDetectorWithAngles::groupObjects(
      {withEyes({100, 100}, {140, 100}), withEyes({113, 100}, {154, 100})}, 0);
  EXPECT_EQ(far.size(), 2u);
  EXPECT_EQ(LBFFaceDetectorWithAngles::groupObjects(
                {withEyes({100, 100}, {140, 100}), withEyes({102, 100}, {143, 100})}, 3)
                .size(),
            0u);

  FaceDetector::Object lone(cv::Rect(5, 6, 7, 8));
  lone.score = 0.25f;
  const auto single = LBFFaceDetectorWithAngles::groupObjects({lone}, 5);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].rect, lone.rect);
  EXPECT_EQ(single[0].score, 0.25f);
  EXPECT_EQ(rassertOf([&] {
              LBFFaceDetectorWithAngles::groupObjects({lone, lone}, 0);
            }),
            assertionRefusal("objects[i].eyes_flag"));
}

class LbfWithAnglesTest : public engine_testing::DetectorTest {};

TEST_F(LbfWithAnglesTest, SearchesShrunkAndFitsByTheEyes) {
  // Patterns drawn so that, shrunk by 0.56, they meet the search's windows.
  cv::Mat picture = engine_testing::backgroundPicture(1280, 720);
  engine_testing::drawPattern(picture, {200, 200}, 136 / 0.56f);
  const auto frame = imaget::ImageT::makeFromMat(picture, false, false);
  const auto first = lbfStub(VudKeyPoints::PS_LBF68, true);
  const auto second =
      cv::makePtr<StubFitter>(IFitter::FITTER_FDA, VudKeyPoints::PS_FDA, false, 0.75f);
  LBFFaceDetectorWithAngles detector(VudKeyPoints::PS_LBF68_29, {first, second},
                                     engine_testing::drawnSearch(), lbfFile("detector.bin"), 640,
                                     480);
  const auto faces = detector.detect(frame);

  vud::CascadeClassifierFaceDetector4 direct(lbfFile("detector.bin"), {});
  const auto shrunk = direct.getImpl()->detect(imaget::ImageT::makeResize(frame, 0.56f),
                                               engine_testing::drawnSearch(), {});
  ASSERT_EQ(shrunk.size(), 1u);
  ASSERT_EQ(faces.size(), 1u);
  const float t = 1 / 0.56f;
  const cv::Rect& r = shrunk[0].rect;
  EXPECT_FLOAT_EQ(faces[0].rect.center.x, float((r.x + r.width * 0.5) * t));
  EXPECT_FLOAT_EQ(faces[0].rect.size.height, float(r.height) * t);
  EXPECT_EQ(faces[0].rect.angle, 0.0f);
  EXPECT_EQ(faces[0].score, 1.0f);
  EXPECT_EQ(first->call().left, shrunk[0].left_eye * t);
  EXPECT_EQ(second->call().right, shrunk[0].right_eye * t);
  EXPECT_EQ(first->call().scale, 1280.0f);

  const VudKeyPoints& k = faces[0].keypoints;
  EXPECT_EQ(k.points_source, VudKeyPoints::PS_LBF68_29);
  EXPECT_FALSE(k.with_points_visibility);  // only the first fitter gives it
  const auto points = k.getAllPoints();
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[0].feature, VudKeyPoints::FF_LEFT_EYE);
  EXPECT_EQ(points[1].feature, VudKeyPoints::FF_NOSE);
  EXPECT_EQ(points[2].feature, -1);
  EXPECT_EQ(points[3].feature, -1);
  EXPECT_EQ(k.feature2index[VudKeyPoints::FF_NOSE], 1);
  EXPECT_EQ(faces[0].pose_angles, (std::array<float, 3>{0.125f, 0.25f, -0.5f}));

  // Both with visibility keep it.
  LBFFaceDetectorWithAngles visible(
      VudKeyPoints::PS_LBF68, {first, lbfStub(VudKeyPoints::PS_ESR, true)},
      engine_testing::drawnSearch(), lbfFile("detector.bin"), 640, 480);
  EXPECT_TRUE(visible.detect(frame).at(0).keypoints.with_points_visibility);
}

TEST_F(LbfWithAnglesTest, RefusalsAndSetters) {
  cv::Mat picture = engine_testing::backgroundPicture(640, 480);
  engine_testing::drawPattern(picture, {200, 200}, 136);
  const auto frame = imaget::ImageT::makeFromMat(picture, false, false);
  const auto params = engine_testing::drawnSearch();
  const std::string file = lbfFile("detector.bin");
  const auto other_source = lbfStub(VudKeyPoints::PS_LBF29, true);
  LBFFaceDetectorWithAngles mismatch(VudKeyPoints::PS_LBF68, {other_source}, params, file, 640,
                                     480);
  EXPECT_EQ(rassertOf([&] { mismatch.detect(frame); }),
            std::make_pair(0xE9C6FA13u,
                           std::string("Assertion 'this_keypoints.points_source == points_source' "
                                       "failed, error code: 0xe9c6fa13.")));
  const auto pointless =
      cv::makePtr<StubFitter>(IFitter::FITTER_LBF, VudKeyPoints::PS_LBF68, true, 0.0f, false);
  LBFFaceDetectorWithAngles empty_fit(VudKeyPoints::PS_LBF68, {pointless}, params, file, 640, 480);
  EXPECT_EQ(rassertOf([&] { empty_fit.detect(frame); }), assertionRefusal("points.size() > 0"));
  EXPECT_EQ(
      rassertOf([&] { LBFFaceDetectorWithAngles(VudKeyPoints::PS_LBF68, {}, params, file, 1, 1); }),
      assertionRefusal("_fitters.size() > 0"));
  EXPECT_EQ(rassertOf([&] {
              LBFFaceDetectorWithAngles(VudKeyPoints::PS_LBF68, {other_source, nullptr}, params,
                                        file, 1, 1);
            }),
            assertionRefusal("_fitters[i]"));

  mismatch.setMinNeighbors(7);
  mismatch.setMinFaceSize(33.7);
  mismatch.setMaxFaceSize(99);
  mismatch.setScaleFactor(1.5);
  mismatch.setDetectionThreshold(0.5);
  mismatch.resetHistory();
  const auto p = mismatch.getParams();
  EXPECT_EQ(p.min_neighbors, 7);
  EXPECT_EQ(p.min_size, cv::Size(33, 33));
  EXPECT_EQ(p.max_size, cv::Size(99, 99));
  EXPECT_EQ(p.scale_factor, 1.5f);
  EXPECT_EQ(p.threshold, 0.5f);
}

TEST(CombinedDetector, ConstructorChecksInOrder) {
  using Fitters = std::vector<cv::Ptr<IFitter>>;
  const auto detector = cv::makePtr<StubDetector>();
  const auto empty_detector = cv::makePtr<StubDetector>();
  empty_detector->is_empty = true;
  const auto lbf = lbfStub(VudKeyPoints::PS_LBF68, true);
  const auto fda = cv::makePtr<StubFitter>(IFitter::FITTER_FDA, VudKeyPoints::PS_FDA, true, 0);
  struct Case {
    std::shared_ptr<VudFaceDetector> detector;
    Fitters fitters;
    cv::Size size;
    std::string refusal;
    const char* why;
  };
  const Case cases[] = {
      {nullptr, {nullptr}, {-1, -1}, "face_detector", "null detector first"},
      {empty_detector, {nullptr}, {-1, -1}, "!face_detector->empty()", "then an empty one"},
      {detector, {nullptr}, {-1, -1}, "max_image4detector_size.width >= 0", "negative width"},
      {detector, {nullptr}, {0, -1}, "max_image4detector_size.height >= 0", "negative height"},
      {detector, {lbf, nullptr}, {0, 0}, "_fitters[i]", "null fitter"},
      {detector,
       {lbf, fda, nullptr},
       {0, 0},
       "_fitters.size() == 1 || all_fitters_lbf",
       "a second fitter that is not LBF, before the null one"},
      {detector,
       {fda, lbf},
       {0, 0},
       "_fitters.size() == 1 || all_fitters_lbf",
       "a first fitter that is not LBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(rassertOf([&] {
                CombinedFaceAndLandmarksDetector(c.detector, VudKeyPoints::PS_LBF68, c.fitters,
                                                 c.size);
              }),
              assertionRefusal(c.refusal));
  }
  for (const Fitters& fine : {Fitters{}, Fitters{fda}, Fitters{lbf, lbf, lbf}}) {
    EXPECT_EQ(rassertOf([&] {
                CombinedFaceAndLandmarksDetector(detector, VudKeyPoints::PS_LBF68, fine, {0, 0});
              }).first,
              0u);
  }
}

TEST(CombinedDetector, ResultsOfTheFaceDetector) {
  const auto detector = cv::makePtr<StubDetector>();
  VudFaceDetector::VudObject o(cv::Rect(10, 20, 30, 40));
  o.id = 4;
  o.score = 0.75f;
  o.angle_flag = true;
  o.angle = 12.5f;
  detector->found = {o};
  CombinedFaceAndLandmarksDetector bare(detector, VudKeyPoints::PS_LBF68, {}, {0, 0});
  auto faces = bare.detect(blank(1920, 1080));
  EXPECT_EQ(detector->seen, cv::Size(1920, 1080));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].id, 4);
  EXPECT_EQ(faces[0].score, 0.75f);
  EXPECT_EQ(faces[0].rect.center, cv::Point2f(25, 40));
  EXPECT_EQ(faces[0].rect.angle, 12.5f);
  EXPECT_TRUE(faces[0].keypoints.empty());
  EXPECT_EQ(faces[0].pose_angles, (std::array<float, 3>{}));

  // 1920 x 1080 into 640 x 480: a third.
  CombinedFaceAndLandmarksDetector shrinking(detector, VudKeyPoints::PS_LBF68, {}, {640, 480});
  faces = shrinking.detect(blank(1920, 1080));
  EXPECT_EQ(detector->seen, cv::Size(640, 360));
  EXPECT_FLOAT_EQ(faces[0].rect.center.x, 25 * 3.0f);
  EXPECT_FLOAT_EQ(faces[0].rect.size.width, 30 * 3.0f);

  detector->found.clear();
  EXPECT_TRUE(bare.detect(blank(100, 100)).empty());
  detector->succeed = false;
  EXPECT_EQ(rassertOf([&] { bare.detect(blank(100, 100)); }), assertionRefusal("detected"));

  bare.resetHistory();
  bare.setMinNeighbors(2);
  bare.setMinFaceSize(3.5);
  bare.setMaxFaceSize(4);
  bare.setScaleFactor(1.5);
  bare.setDetectionThreshold(0.25);
  EXPECT_EQ(detector->log,
            (std::vector<std::string>{"reset", "neighbors 2", "min 3.500000", "max 4",
                                      "scale 1.500000", "threshold 0.250000"}));
}

TEST(CombinedDetector, OneFitterOfAnyKindFitsByTheRectangle) {
  const auto detector = cv::makePtr<StubDetector>();
  detector->found = {VudFaceDetector::VudObject(cv::Rect(100, 200, 60, 80))};
  const auto fda = cv::makePtr<StubFitter>(IFitter::FITTER_FDA, VudKeyPoints::PS_FDA, true, 0.5f);
  // The source given to the detector is not the fitter's: this path keeps
  // the fitter's.
  CombinedFaceAndLandmarksDetector combined(detector, VudKeyPoints::PS_LBF68, {fda}, {200, 200});
  const auto faces = combined.detect(blank(800, 400));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(fda->call().rect.center, cv::Point2f(520, 960));
  EXPECT_EQ(fda->call().rect.size, cv::Size2f(240, 320));
  EXPECT_EQ(fda->call().scale, 800.0f);
  const auto given = fda->call().given.getAllCvPoints();
  EXPECT_EQ(given, (std::vector<cv::Point2d>{{0, 0}, {0, 0}}));
  EXPECT_EQ(faces[0].keypoints.points_source, VudKeyPoints::PS_FDA);
  EXPECT_EQ(faces[0].pose_angles[0], 0.5f);

  const auto pointless =
      cv::makePtr<StubFitter>(IFitter::FITTER_FDA, VudKeyPoints::PS_FDA, true, 0.0f, false);
  CombinedFaceAndLandmarksDetector empty(detector, VudKeyPoints::PS_FDA, {pointless}, {0, 0});
  EXPECT_EQ(rassertOf([&] { empty.detect(blank(800, 400)); }),
            assertionRefusal("!landmarks.empty()"));
}

TEST(CombinedDetector, LbfFittersFitByTheEyes) {
  const auto detector = cv::makePtr<StubDetector>();
  VudFaceDetector::VudObject o(cv::Rect(100, 200, 60, 80));
  o.eyes_flag = true;
  o.points[0] = {110, 220};
  o.points[1] = {150, 222};
  detector->found = {o};
  const auto first = lbfStub(VudKeyPoints::PS_LBF68, true);
  const auto second = lbfStub(VudKeyPoints::PS_ESR, true);
  CombinedFaceAndLandmarksDetector combined(detector, VudKeyPoints::PS_LBF68_29, {first, second},
                                            {200, 200});
  const auto faces = combined.detect(blank(800, 400));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(first->call().left, cv::Point2f(440, 880));
  EXPECT_EQ(second->call().right, cv::Point2f(600, 888));
  const auto points = faces[0].keypoints.getAllPoints();
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[1].feature, VudKeyPoints::FF_NOSE);
  EXPECT_EQ(points[3].feature, -1);
  EXPECT_EQ(faces[0].keypoints.points_source, VudKeyPoints::PS_LBF68_29);
  EXPECT_TRUE(faces[0].keypoints.with_points_visibility);

  detector->found[0].eyes_flag = false;
  EXPECT_EQ(rassertOf([&] { combined.detect(blank(800, 400)); }),
            assertionRefusal("detected_rects[i].eyes_flag"));
}

class CombinedUldTest : public engine_testing::DetectorTest {};

TEST_F(CombinedUldTest, ShrinksForTheDetectorAndMapsBack) {
  const cv::Mat astronaut = cv::imread(vud::testing::uldModelPath("astronaut.png"));
  ASSERT_EQ(astronaut.size(), cv::Size(512, 512));
  const auto frame = imaget::ImageT::makeFromMat(astronaut, false, false);
  std::shared_ptr<VudFaceDetector> uld =
      engine_testing::makeUld(engine_testing::uldParts(engine_testing::detectorModel("uld")),
                              engine_testing::detectorLoadParams());
  std::vector<VudFaceDetector::VudObject> half;
  ASSERT_TRUE(uld->detect(imaget::ImageT::makeResize(frame, 0.5f), half));
  std::vector<VudFaceDetector::VudObject> full;
  ASSERT_TRUE(uld->detect(frame, full));
  ASSERT_EQ(half.size(), 1u);
  ASSERT_EQ(full.size(), 1u);

  CombinedFaceAndLandmarksDetector shrinking(uld, VudKeyPoints::PS_LBF68, {}, {256, 256});
  const auto shrunk = shrinking.detect(frame);
  ASSERT_EQ(shrunk.size(), 1u);
  const cv::Rect& r = half[0].rect;
  EXPECT_FLOAT_EQ(shrunk[0].rect.center.x, (r.x + r.width * 0.5f) * 2);
  EXPECT_FLOAT_EQ(shrunk[0].rect.size.height, r.height * 2.0f);
  EXPECT_EQ(shrunk[0].score, half[0].score);

  CombinedFaceAndLandmarksDetector never(uld, VudKeyPoints::PS_LBF68, {}, {0, 0});
  const auto whole = never.detect(frame);
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_FLOAT_EQ(whole[0].rect.center.y, full[0].rect.y + full[0].rect.height * 0.5f);
}

}  // namespace landmarks_detector_test
