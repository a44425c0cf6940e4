#include "estimators/background_uniform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_fda.h"
#include "astronaut_sample.h"
#include "keypoints/vud_key_points.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace vud::faceattributes {
namespace {

using vud::fitter::VudKeyPoints;

// The astronaut's face, with her hair, as it is pasted on other fields.
const cv::Rect kFacePatch(168, 52, 116, 136);

cv::Mat astronaut() {
  const cv::Mat picture = engine_testing::astronautPicture();
  EXPECT_FALSE(picture.empty()) << "no astronaut.png: run scripts/setup.sh";
  return picture;
}

// `field` with the astronaut's face pasted where it is in her picture, so
// that her FDA points still fit.
cv::Mat withFace(cv::Mat field) {
  astronaut()(kFacePatch).copyTo(field(kFacePatch));
  return field;
}

cv::Mat flatField() { return withFace(cv::Mat(512, 512, CV_8UC3, cv::Scalar::all(128))); }

// Squares of `side` pixels, black and white.
cv::Mat checkerboard(int side) {
  cv::Mat field(512, 512, CV_8UC3);
  for (int r = 0; r < field.rows; ++r)
    for (int c = 0; c < field.cols; ++c)
      field.at<cv::Vec3b>(r, c) = cv::Vec3b::all(((r / side + c / side) % 2) ? 255 : 0);
  return withFace(field);
}

// chelsea.png's fur and the room around her, under the face.
cv::Mat chelseaField() {
  const cv::Mat chelsea = cv::imread(vud::testing::uldModelPath("chelsea.png"), cv::IMREAD_COLOR);
  EXPECT_FALSE(chelsea.empty());
  cv::Mat field;
  cv::resize(chelsea, field, {512, 512});
  return withFace(field);
}

VudKeyPoints movedBy(const VudKeyPoints& points, double dx, double dy) {
  std::vector<VudKeyPoints::VudPoint> moved = points.getAllPoints();
  for (auto& p : moved) p.x += dx, p.y += dy;
  VudKeyPoints out = points;
  out.setPoints(moved);
  return out;
}

struct Estimate {
  bool verdict;
  float score;
};

Estimate estimateOf(const BackgroundUniform& model, const cv::Mat& picture, float threshold,
                    const VudKeyPoints& points = engine_testing::astronautFda()) {
  Estimate e{true, -7};
  model.estimate(picture, points, threshold, e.verdict, e.score);
  return e;
}

// A face twice as tall as the astronaut's on a plain field: the crop is
// narrow, background seeds sit in one corner only and the face's side of
// the cut takes the rest, so the background covers at most 6 % of the crop
// and is not measured.
TEST(BackgroundUniform, FaceFillingTheCrop) {
  const BackgroundUniform model;
  std::vector<VudKeyPoints::VudPoint> points = engine_testing::astronautFda().getAllPoints();
  for (auto& p : points) p.y *= 2;
  VudKeyPoints tall = engine_testing::astronautFda();
  tall.setPoints(points);
  const cv::Mat field(1024, 512, CV_8UC3, cv::Scalar::all(230));

  EXPECT_EQ(model.rawScore(field, tall, 0.3f), 0.3f);
  const Estimate low = estimateOf(model, field, 0.3f, tall);
  EXPECT_FALSE(low.verdict);
  EXPECT_EQ(low.score, 0.3f);
  const Estimate high = estimateOf(model, field, 2.f, tall);
  EXPECT_FALSE(high.verdict);
  EXPECT_EQ(high.score, 1.f);
  // Half as tall, the background is measured: plain, it scores 0.
  EXPECT_EQ(model.rawScore(field(cv::Rect(0, 0, 512, 512)), engine_testing::astronautFda(), 0.3f),
            0.f);
}

TEST(BackgroundUniform, RefusesGreyAndStopsOnShortPictures) {
  const BackgroundUniform model;
  bool verdict = true;
  float score = -7;
  cv::Mat grey;
  cv::cvtColor(astronaut(), grey, cv::COLOR_BGR2GRAY);
  EXPECT_EQ(vud::testing::rassertOf([&] {
              model.estimate(grey, engine_testing::astronautFda(), 0.5f, verdict, score);
            }),
            std::make_pair(0xe83b0012u, std::string("Assertion 'image.type() == CV_8UC3' failed, "
                                                    "error code: 0xe83b0012.")));
  EXPECT_TRUE(verdict);
  EXPECT_EQ(score, -7);

  // 11 rows: the points squeezed into them.
  const cv::Mat short_picture = astronaut().rowRange(95, 106).clone();
  const VudKeyPoints squeezed = movedBy(engine_testing::astronautFda(), 0, -95);
  std::vector<VudKeyPoints::VudPoint> points = squeezed.getAllPoints();
  for (auto& p : points) p.y = std::min(std::max(p.y, 0.0), 10.0);
  VudKeyPoints inside = squeezed;
  inside.setPoints(points);
  for (const float threshold : {0.f, 0.5f, 1e6f}) {
    const Estimate e = estimateOf(model, short_picture, threshold, inside);
    EXPECT_FALSE(e.verdict);
    EXPECT_EQ(e.score, 1.f);
  }
}

// A plain field behind the face scores lower than a fine checkerboard; at a
// threshold between the two only the plain one is uniform.
TEST(BackgroundUniform, FlatFieldAgainstCheckerboard) {
  const BackgroundUniform model;
  const VudKeyPoints fda = engine_testing::astronautFda();
  const std::optional<float> flat = model.rawScore(flatField(), fda, 0.5f);
  const std::optional<float> checked = model.rawScore(checkerboard(4), fda, 0.5f);
  ASSERT_TRUE(flat && checked);
  std::printf("raw scores: flat field %.6f, checkerboard %.6f\n", *flat, *checked);
  ASSERT_LT(*flat, *checked);
  const float between = (*flat + *checked) / 2;
  const Estimate uniform = estimateOf(model, flatField(), between);
  EXPECT_TRUE(uniform.verdict);
  EXPECT_EQ(uniform.score, std::min(*flat, 1.f));
  const Estimate busy = estimateOf(model, checkerboard(4), between);
  EXPECT_FALSE(busy.verdict);
  EXPECT_EQ(busy.score, std::min(*checked, 1.f));
  // A raw score equal to the threshold is not below it.
  EXPECT_FALSE(estimateOf(model, flatField(), *flat).verdict);

  const std::optional<float> textured = model.rawScore(chelseaField(), fda, 0.5f);
  ASSERT_TRUE(textured);
  EXPECT_EQ(estimateOf(model, chelseaField(), 0.5f).score, std::min(*textured, 1.f));
}

// With the inner gradient cleared the raw score is 0: uniform for any
// positive threshold.
TEST(BackgroundUniform, ZeroGradient) {
  class Cleared : public BackgroundUniform {
   protected:
    void inspectInnerGradient(cv::Mat& gradient) const override { gradient.setTo(0); }
  };
  const Cleared model;
  for (const float threshold : {1e-6f, 0.3f, 5.f}) {
    SCOPED_TRACE(threshold);
    const Estimate e = estimateOf(model, checkerboard(4), threshold);
    EXPECT_TRUE(e.verdict);
    EXPECT_EQ(e.score, 0.f);
  }
}

TEST(BackgroundUniform, PointsAtTheBorder) {
  const BackgroundUniform model;
  // The points' box starts at the picture's left edge and top row.
  const VudKeyPoints at_corner = movedBy(engine_testing::astronautFda(), -182, -84);
  std::vector<cv::Point_<double>> points = at_corner.getAllCvPoints();
  const cv::Mat crop = model.makeExtendedCrop(astronaut(), points);
  EXPECT_FALSE(crop.empty());
  for (const auto& p : points) {
    EXPECT_GE(p.x, 0);
    EXPECT_GE(p.y, 0);
  }
  const Estimate e = estimateOf(model, astronaut(), 0.5f, at_corner);
  EXPECT_GE(e.score, 0.f);
  EXPECT_LE(e.score, 1.f);
}

// Points of a flat face along the top rows leave a cut crop too low for the
// inner gradient.
TEST(BackgroundUniform, NoInnerGradient) {
  const BackgroundUniform model;
  std::vector<VudKeyPoints::VudPoint> points = engine_testing::astronautFda().getAllPoints();
  for (auto& p : points) p.y = 1 + (p.y - 84) / 40;
  VudKeyPoints flat = engine_testing::astronautFda();
  flat.setPoints(points);
  std::vector<cv::Point_<double>> moved = flat.getAllCvPoints();
  cv::Mat crop = model.makeExtendedCrop(astronaut(), moved);
  cv::Mat cuemap, prior;
  model.makeCuemap(crop, moved, cuemap, prior);
  EXPECT_FALSE(cuemap.empty());
  EXPECT_LT(cuemap.rows, model.border + 1);
  EXPECT_FALSE(model.rawScore(astronaut(), flat, 0.5f));
  const Estimate e = estimateOf(model, astronaut(), 0.5f, flat);
  EXPECT_FALSE(e.verdict);
  EXPECT_EQ(e.score, 1.f);
}

TEST(BackgroundUniform, Helpers) {
  EXPECT_EQ(kpsRange({}), cv::Rect(100000, 100000, -100000, -100000));
  EXPECT_EQ(kpsRange({{10.9, 20.2}, {3.5, 40.7}}), cv::Rect(3, 20, 7, 20));
  EXPECT_EQ(clip(-3, 0, 9), 0);
  EXPECT_EQ(clip(12, 0, 9), 9);
  EXPECT_EQ(distance({0, 0}, {3, 4}), 5.f);

  const cv::Mat grey(10, 10, CV_8UC1, cv::Scalar(0));
  const cv::Mat colour(10, 10, CV_8UC3, cv::Scalar::all(0));
  const struct {
    cv::Mat gradient;
    cv::Mat mask;
    uint32_t code;
  } cases[] = {
      {colour, colour, 0xdf19549a},
      {grey, colour, 0xdf19549b},
      {grey, cv::Mat(9, 11, CV_8UC1, cv::Scalar(0)), 0xdf19549c},
      {grey, cv::Mat(10, 11, CV_8UC1, cv::Scalar(0)), 0xdf19549d},
  };
  for (const auto& c : cases) {
    cv::Mat gradient = c.gradient.clone();
    EXPECT_EQ(vud::testing::rassertOf([&] { removeAura(gradient, c.mask); }).first, c.code);
  }
  EXPECT_EQ(vud::testing::rassertOf([&] { getGradient(grey, 50); }).first, 0xc1f040ceu);

  // The aura: everything within 5 pixels of the mask is cleared.
  cv::Mat gradient(40, 40, CV_8UC1, cv::Scalar(200));
  cv::Mat mask(40, 40, CV_8UC1, cv::Scalar(0));
  mask.at<uchar>(20, 20) = 255;
  removeAura(gradient, mask);
  EXPECT_EQ(cv::countNonZero(gradient == 0), 11 * 11);
}

}  // namespace
}  // namespace vud::faceattributes
