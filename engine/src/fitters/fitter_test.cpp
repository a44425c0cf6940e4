// The interface's default bodies, on stub fitters of the test's own whose
// shapes tell what they were asked to fit.
#include "fitters/fitter.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>

namespace fitter_interface_test {

using vud::fitter::IFitter;
using vud::fitter::IShape;
using vud::fitter::VudKeyPoints;

// What a stub fitter was given.
class StubShape : public IShape {
 public:
  // The set is taken by value and moved into the member, so the shape keeps its own copy after the
  // caller's set is gone.
  StubShape(const cv::RotatedRect& rect, VudKeyPoints key_points)
      : rect_(rect), key_points_(std::move(key_points)) {}
  VudKeyPoints getKeyPoints() const override { return key_points_; }
  std::vector<cv::Point3f> getPoints3D() const override { return {}; }
  std::vector<cv::Point2f> getPoints() const override { return {}; }
  void getEyes(cv::Point2f&, cv::Point2f&) const override {}
  Pose getPose() const override { return {}; }
  cv::RotatedRect getRRect() const override { return rect_; }

 private:
  cv::RotatedRect rect_;
  VudKeyPoints key_points_;
};

// Keeps both default bodies.
class StubFitter : public IFitter {
 public:
  using IFitter::fit;
  // Stores the rectangle and an empty key-point set, so a shape whose set is not empty cannot have
  // come through this overload.
  ShapePtr fit(const ImagePtr&, float, const cv::RotatedRect& rect) const override {
    return std::make_shared<StubShape>(rect, VudKeyPoints());
  }
  ShapePtr fit(const ImagePtr&, float, const cv::Point2f&, const cv::Point2f&) const override {
    return nullptr;
  }
  ShapePtr getMeanShape() const override { return nullptr; }
  FITTER_ID getID() const override { return FITTER_LBF; }
};

// Takes the key points, as the network fitters do.
class StubFitterWithKeyPoints : public StubFitter {
 public:
  using StubFitter::fit;
  // Replaces the default body of the rotated form with key points, so a test can read back from
  // the shape the set that arrived here.
  ShapePtr fit(const ImagePtr&, float, const cv::RotatedRect& rect,
               VudKeyPoints key_points) const override {
    return std::make_shared<StubShape>(rect, std::move(key_points));
  }
};

// Compares with exact equality: the rectangles are passed on unchanged or worked out from small
// whole numbers, so no tolerance is needed.
void expectSameRect(const cv::RotatedRect& a, const cv::RotatedRect& b) {
  EXPECT_EQ(a.center, b.center);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.angle, b.angle);
}

TEST(FitterInterface, RectangleFitsItsUprightRotatedRectangleWithTheKeyPoints) {
  const VudKeyPoints eyes = vud::fitter::constructEyesKeyPoints({40, 30}, {80, 30});
  const StubFitterWithKeyPoints fitter;
  const IFitter::ShapePtr by_rect = fitter.fit(nullptr, 1.0f, cv::Rect(10, 20, 100, 50), eyes);
  // cv::Rect(10, 20, 100, 50) has its centre at 10 + 100 / 2 = 60 and 20 + 50 / 2 = 45; being
  // upright, it gets angle 0.
  const cv::RotatedRect expected(cv::Point2f(60, 45), cv::Size2f(100, 50), 0);
  expectSameRect(by_rect->getRRect(), expected);
  const IFitter::ShapePtr by_rotated = fitter.fit(nullptr, 1.0f, expected, eyes);
  expectSameRect(by_rotated->getRRect(), by_rect->getRRect());
  // The key points must survive both routes: through the default rectangle body and straight into
  // the override.
  EXPECT_EQ(by_rect->getKeyPoints().getAllCvPoints(), eyes.getAllCvPoints());
  EXPECT_EQ(by_rotated->getKeyPoints().getAllCvPoints(), eyes.getAllCvPoints());
}

TEST(FitterInterface, DefaultRotatedBodyIgnoresTheKeyPoints) {
  const VudKeyPoints eyes = vud::fitter::constructEyesKeyPoints({40, 30}, {80, 30});
  const StubFitter fitter;
  // The angle is not 0, so a default body that rebuilt the rectangle upright would fail the
  // comparison below.
  const cv::RotatedRect rect(cv::Point2f(60, 45), cv::Size2f(100, 50), 20);
  const IFitter::ShapePtr with = fitter.fit(nullptr, 1.0f, rect, eyes);
  const IFitter::ShapePtr without = fitter.fit(nullptr, 1.0f, rect);
  expectSameRect(with->getRRect(), without->getRRect());
  EXPECT_TRUE(with->getKeyPoints().empty());
  // The rectangle form goes the same way.
  const IFitter::ShapePtr by_rect = fitter.fit(nullptr, 1.0f, cv::Rect(10, 20, 100, 50), eyes);
  EXPECT_TRUE(by_rect->getKeyPoints().empty());
}

}  // namespace fitter_interface_test
