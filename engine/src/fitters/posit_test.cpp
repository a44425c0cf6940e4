// The head-pose solver against exact projections of a rigid head and
// against OpenCV's iterative PnP on the same points.
#include "fitters/posit.h"

#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>
#include <vector>

namespace posit_test {

using vud::fitter::esr::_Camera;
using vud::fitter::esr::Pose;
using vud::fitter::esr::POSIT;

constexpr double kDegree = CV_PI / 180;
// With this camera an offset of 0.05 m at a depth of 1.5 m covers 1000 × 0.05 / 1.5 = 33.3 pixels.
const _Camera kCamera{1000, 320, 240};

// Eight non-coplanar points of a head 20 cm wide, in metres.
std::vector<cv::Point3f> head() {
  return {{-0.07f, -0.03f, 0.03f}, {0.07f, -0.03f, 0.03f}, {-0.03f, -0.03f, 0.0f},
          {0.03f, -0.03f, 0.0f},   {0.0f, 0.02f, -0.03f},  {-0.03f, 0.06f, 0.01f},
          {0.03f, 0.06f, 0.01f},   {0.0f, 0.1f, 0.02f}};
}

cv::Mat modelMatrix(const std::vector<cv::Point3f>& points) {
  cv::Mat model(static_cast<int>(points.size()), 4, CV_32F);
  for (int i = 0; i < model.rows; ++i) {
    model.at<float>(i, 0) = points[i].x;
    model.at<float>(i, 1) = points[i].y;
    model.at<float>(i, 2) = points[i].z;
    // The constant fourth column lets the least-squares fit carry the translation next to the
    // rotation rows; Posit reads it back as I4 and J4.
    model.at<float>(i, 3) = 1;
  }
  return model;
}

// R = Rz(roll) Ry(yaw) Rx(pitch), the solver's angle convention.
cv::Matx33d rotation(double roll, double yaw, double pitch) {
  const cv::Matx33d rz(std::cos(roll), -std::sin(roll), 0, std::sin(roll), std::cos(roll), 0, 0, 0,
                       1);
  const cv::Matx33d ry(std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw));
  const cv::Matx33d rx(1, 0, 0, 0, std::cos(pitch), -std::sin(pitch), 0, std::sin(pitch),
                       std::cos(pitch));
  // Rx acts first and Rz last. The last row of the product starts with -sin(yaw), which is where
  // angles() and the solver read the yaw from.
  return rz * ry * rx;
}

// Pinhole projection without distortion, rounded to float only on storing. With t = (0.05, -0.03,
// 1.5) the model's origin lands on pixel (353.3, 220).
cv::Mat project(const std::vector<cv::Point3f>& points, const cv::Matx33d& R, const cv::Vec3d& t) {
  cv::Mat image(static_cast<int>(points.size()), 2, CV_32F);
  for (int i = 0; i < image.rows; ++i) {
    const cv::Vec3d c = R * cv::Vec3d(points[i].x, points[i].y, points[i].z) + t;
    image.at<float>(i, 0) = static_cast<float>(kCamera.focal_length * c[0] / c[2] + kCamera.cx);
    image.at<float>(i, 1) = static_cast<float>(kCamera.focal_length * c[1] / c[2] + kCamera.cy);
  }
  return image;
}

// The angles of a rotation in the solver's convention.
cv::Vec3d angles(const cv::Matx33d& R) {
  // Undoes rotation() for a yaw strictly between -90 and 90 degrees: there the cosine of the yaw
  // is positive and cancels out of both quotients.
  return {std::atan2(R(1, 0), R(0, 0)),
          std::atan2(-R(2, 0), std::sqrt(R(2, 1) * R(2, 1) + R(2, 2) * R(2, 2))),
          std::atan2(R(2, 1), R(2, 2))};
}

// Passing a cv::Mat by value copies the header but shares the elements, and Posit shifts the
// points in place. Callers that need the matrix again therefore hand in a clone.
Pose solve(const POSIT& posit, cv::Mat points, int iterations = POSIT::kMaxIterations,
           const _Camera& camera = kCamera) {
  Pose pose;
  posit.Posit(points, pose, camera, iterations);
  return pose;
}

// Exact equality of all six values. A NaN in either pose makes the result false, so true also
// rules NaN out.
bool same(const Pose& a, const Pose& b) {
  return a.x == b.x && a.y == b.y && a.z == b.z && a.roll == b.roll && a.yaw == b.yaw &&
         a.pitch == b.pitch;
}

TEST(Posit, RecoversAnExactProjectionLikeIterativePnP) {
  struct Case {
    double roll, yaw, pitch;
    const char* why;
  };
  const Case cases[] = {
      {10, 20, -15, "turned about all three axes"},
      {25, 0, 0, "turned only about the view axis"},
      {0, 0, 0, "facing the camera"},
  };
  const std::vector<cv::Point3f> model = head();
  POSIT posit;
  ASSERT_EQ(posit.Init(modelMatrix(model)), 0);
  const cv::Vec3d t(0.05, -0.03, 1.5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const cv::Matx33d R = rotation(c.roll * kDegree, c.yaw * kDegree, c.pitch * kDegree);
    const cv::Mat image = project(model, R, t);
    // The clone keeps image unshifted for solvePnP, which applies the principal point itself
    // through K.
    const Pose pose = solve(posit, image.clone());

    cv::Mat rvec;
    cv::Mat tvec;
    const cv::Matx33d K(kCamera.focal_length, 0, kCamera.cx, 0, kCamera.focal_length, kCamera.cy, 0,
                        0, 1);
    // No distortion, as in project(), and no starting guess taken from rvec and tvec.
    ASSERT_TRUE(
        cv::solvePnP(model, image, K, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_ITERATIVE));
    cv::Matx33d pnp_r;
    cv::Rodrigues(rvec, pnp_r);
    const cv::Vec3d pnp_angles = angles(pnp_r);
    const cv::Vec3d solved(pose.roll, pose.yaw, pose.pitch);
    const cv::Vec3d truth(c.roll * kDegree, c.yaw * kDegree, c.pitch * kDegree);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(solved[k], truth[k], 0.5 * kDegree) << "angle " << k;
      EXPECT_NEAR(solved[k], pnp_angles[k], 0.5 * kDegree) << "angle " << k;
    }
    const cv::Vec3d translation(pose.x, pose.y, pose.z);
    // The norm of t is about 1.501, so the whole translation may be off by about 15 mm.
    EXPECT_LT(cv::norm(translation - t), 0.01 * cv::norm(t));
    EXPECT_LT(cv::norm(translation - cv::Vec3d(tvec)), 0.01 * cv::norm(t));
  }
}

TEST(Posit, ShiftsTheCallersPointsByThePrincipalPoint) {
  const std::vector<cv::Point3f> model = head();
  POSIT posit;
  posit.Init(modelMatrix(model));
  const cv::Mat image = project(model, rotation(0, 0, 0), {0, 0, 1.5});
  cv::Mat points = image.clone();
  Pose pose;
  posit.Posit(points, pose, kCamera);
  for (int i = 0; i < image.rows; ++i) {
    // Posit does this same single float subtraction, so exact equality can be asked for.
    EXPECT_EQ(points.at<float>(i, 0), image.at<float>(i, 0) - kCamera.cx);
    EXPECT_EQ(points.at<float>(i, 1), image.at<float>(i, 1) - kCamera.cy);
  }
}

TEST(Posit, StopsAfterThirtyTwoIterationsWhenTheFactorsNeverSettle) {
  // Points that no pose of the head projects to, at a short focal length
  // (found by search): the perspective factors swing between two sets.
  const std::vector<cv::Point3f> model = head();
  POSIT posit;
  posit.Init(modelMatrix(model));
  cv::Mat points(8, 2, CV_32F);
  const float scrambled[8][2] = {{495, 177}, {316, 358}, {336, 230}, {478, 143},
                                 {299, 78},  {471, 82},  {221, 145}, {229, 198}};
  const _Camera camera{100, 320, 240};
  for (int i = 0; i < 8; ++i) {
    points.at<float>(i, 0) = scrambled[i][0];
    points.at<float>(i, 1) = scrambled[i][1];
  }
  Pose limited;
  cv::Mat moved = points.clone();
  posit.Posit(moved, limited, camera);
  // The overload without a bound must match exactly 32 passes. The runs with 31 and 33 show that
  // the pose was still changing there; had the factors settled earlier, all the results would be
  // equal.
  EXPECT_TRUE(same(limited, solve(posit, points.clone(), 32, camera)));
  EXPECT_FALSE(same(limited, solve(posit, points.clone(), 33, camera)));
  EXPECT_FALSE(same(limited, solve(posit, points.clone(), 31, camera)));
}

TEST(Posit, WritesNonFiniteValuesWhenIIsZero) {
  POSIT posit;
  posit.Init(modelMatrix(head()));
  // Every point at the principal point: the scaled points are all zero.
  cv::Mat points(8, 2, CV_32F);
  for (int i = 0; i < 8; ++i) {
    points.at<float>(i, 0) = kCamera.cx;
    points.at<float>(i, 1) = kCamera.cy;
  }
  Pose pose;
  EXPECT_NO_THROW(posit.Posit(points, pose, kCamera));
  // The first pass divides by a zero norm: s becomes infinite and the rotation rows NaN. Later
  // passes carry the NaN through the factors into depth and roll.
  EXPECT_FALSE(std::isfinite(pose.z));
  EXPECT_FALSE(std::isfinite(pose.roll));
}

}  // namespace posit_test
