// The landmark-aligned runner: its fitting square and crop matrices by
// known answers and against the face-alignment crop of the same geometry,
// the input blob read back through networks that return it unchanged, the
// re-fit on the generated FDA network, and the crop of two real photos.
#include "recognizer/fda_crop_runner.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cnn/module.h"
#include "fitter_models_test.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "util/cnn_loader.h"
#include "vud/modules/recognition/face_test_faces.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace fda_crop_runner_test {

using deze::facerec::cnnrimpl::crop_by_fda::checkFittedKeypoints;
using deze::facerec::cnnrimpl::crop_by_fda::CnnRunner;
using deze::facerec::cnnrimpl::crop_by_fda::fdaCropMatrix;
using deze::facerec::cnnrimpl::crop_by_fda::fdaFittingSquare;
using vud::fitter::VudKeyPoints;
using Matx23 = cv::Matx<float, 2, 3>;
namespace cbf = vud::crop_by_fda;

// Turns a call that may throw into a pair the tests can compare. Code 0 means that nothing was
// thrown, so it doubles as the accepted answer. An exception of another type is not caught here
// and fails the test that called.
std::pair<uint32_t, std::string> errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const vud::utils::rassert::Error& e) {
    return {e.code, e.what()};
  }
  return {0, "nothing thrown"};
}

// Spells the full message of a failed check from the text of its expression and its code, so the
// tests pin which condition refused the input and not merely that something did.
std::string assertion(const std::string& expression, uint32_t code) {
  return "Assertion '" + expression +
         "' failed, error code: " + vud::utils::rassert::codeText(code) + ".";
}

// Crop position of image point p: M⁻¹ applied to it.
cv::Point2d cropPosition(const Matx23& m, const cv::Point2f& p) {
  // The runner's matrices lead from crop to image, so asking where an image point lands needs the
  // inverse. It is taken in double so that the inversion adds next to nothing to the tolerances of
  // 1e-3 pixel used below.
  cv::Matx23d inverse;
  cv::invertAffineTransform(cv::Matx23d(m), inverse);
  return {inverse(0, 0) * p.x + inverse(0, 1) * p.y + inverse(0, 2),
          inverse(1, 0) * p.x + inverse(1, 1) * p.y + inverse(1, 2)};
}

// Builds a set of any size and source for the checks on counts and sources. The points are
// distinct and lie in rows of 17, 3 pixels apart across and 5 down: point 20 is at (109, 85). The
// flags for directions and visibilities keep their defaults, so a caller that needs them must set
// them.
VudKeyPoints withPoints(int32_t source, size_t count) {
  VudKeyPoints kp;
  kp.points_source = source;
  for (size_t i = 0; i < count; ++i) {
    VudKeyPoints::VudPoint p;
    p.x = 100 + static_cast<double>(i % 17) * 3;
    p.y = 80 + static_cast<double>(i / 17) * 5;
    kp.points.push_back(p);
  }
  return kp;
}

// The three ways an FDA set lacks what the crop needs, each refused by
// `check` with its code; `name` is the checked set's name in the message.
void expectIncompleteRefused(const VudKeyPoints& good, const std::string& name,
                             const std::array<uint32_t, 3>& codes,
                             const std::function<void(const VudKeyPoints&)>& check) {
  // The order here is the order of `codes`: source, directions, visibilities. Each entry pairs the
  // one change made to the set with the expression expected in the message.
  const std::pair<std::function<void(VudKeyPoints&)>, std::string> spoils[] = {
      {[](VudKeyPoints& k) { k.points_source = VudKeyPoints::PS_MESH; },
       name + ".points_source == vud::fitter::VudKeyPoints::PS_FDA"},
      {[](VudKeyPoints& k) { k.with_directions = false; }, name + ".with_directions"},
      {[](VudKeyPoints& k) { k.with_points_visibility = false; }, name + ".with_points_visibility"},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(spoils[i].second);
    // A fresh copy for each round leaves exactly one thing missing, so the code that comes back
    // belongs to that condition alone.
    VudKeyPoints spoilt = good;
    spoils[i].first(spoilt);
    const auto error = errorOf([&] { check(spoilt); });
    EXPECT_EQ(error.first, codes[i]);
    EXPECT_EQ(error.second, assertion(spoils[i].second, codes[i]));
  }
}

// ---- fitting square

TEST(FdaFittingSquare, EyesAndMesh) {
  const cv::RotatedRect level =
      fdaFittingSquare(vud::fitter::constructEyesKeyPoints({100, 100}, {160, 100}));
  EXPECT_NEAR(level.center.x, 130, 1e-4);
  EXPECT_NEAR(level.center.y, 130, 1e-4);
  EXPECT_NEAR(level.size.width, 132, 1e-3);
  EXPECT_EQ(level.size.width, level.size.height);
  EXPECT_NEAR(level.angle, 0, 1e-5);

  // Turned 90°: the right eye straight below the left one.
  const cv::RotatedRect turned =
      fdaFittingSquare(vud::fitter::constructEyesKeyPoints({100, 100}, {100, 160}));
  // Only the size of the angle is compared, so a quarter turn of either sign passes. The side
  // stays 132 because it depends on the distance between the eyes and not on their direction.
  EXPECT_NEAR(std::fabs(turned.angle), 90, 1e-4);
  EXPECT_NEAR(turned.size.width, 132, 1e-3);

  std::vector<cv::Point2f> mesh(470);
  for (size_t i = 0; i < mesh.size(); ++i) mesh[i] = {float(i % 30) * 4, float(i / 30) * 6};
  // These two must be set after the grid is filled, since they overwrite grid points. The vector
  // from point 5 to point 175 is (30, 40), of length 50. The angle is 0 when the second lies
  // straight below the first; here it is about -36.87 degrees.
  mesh[5] = {200, 150};
  mesh[175] = {230, 190};
  const cv::RotatedRect square =
      fdaFittingSquare(vud::fitter::constructMeshKeyPoints(mesh, std::vector<float>(470, 1.f)));
  EXPECT_EQ(square.center, cv::Point2f(200, 150));
  EXPECT_NEAR(square.size.width, 100, 1e-4);  // 2 × |(30, 40)|
  EXPECT_NEAR(square.angle, std::atan2(-30, 40) * 180 / CV_PI, 1e-4);
}

// A count chooses the branch and the branch then demands its own source. The first seven cases
// have a known count with another layout's source. The last three have a count without a branch,
// and they are refused as such even where a source is named.
TEST(FdaFittingSquare, RefusesWrongSourcesAndCounts) {
  using KP = VudKeyPoints;
  const std::string prefix = "keypoints.points_source == vud::fitter::VudKeyPoints::";
  struct Case {
    int32_t source;
    size_t count;
    uint32_t code;
    std::string expression;
  };
  const Case cases[] = {
      {KP::PS_FDA, 2, 0x749f4782, prefix + "PS_UNDEFINED"},
      {KP::PS_ESR, 21, 0x842398cb, prefix + "PS_FDA"},
      {KP::PS_ESR, 31, 0x245149a8, prefix + "PS_LBF29"},
      {KP::PS_LBF29, 47, 0xa59c699d, prefix + "PS_ESR"},
      {KP::PS_LBF68_29, 70, 0xdf94eef1, prefix + "PS_LBF68"},
      {KP::PS_LBF68, 101, 0x6f1c444d, prefix + "PS_LBF68_29"},
      {KP::PS_FDA, 470, 0x91e3434a, prefix + "PS_MESH"},
      {KP::PS_UNDEFINED, 3, 0xd3e8afbf, "false"},
      {KP::PS_LBF68, 68, 0xd3e8afbf, "false"},
      {KP::PS_MESH, 100, 0xd3e8afbf, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " points");
    const auto error = errorOf([&] { fdaFittingSquare(withPoints(c.source, c.count)); });
    EXPECT_EQ(error.first, c.code);
    EXPECT_EQ(error.second, assertion(c.expression, c.code));
  }
}

// A complete set must pass, and then each of the three missing parts is refused. The codes differ
// from those cropMatrix gives for the same three conditions, so a failure tells which of the two
// places raised it.
TEST(FdaFittingSquare, ResultCheck) {
  VudKeyPoints good = withPoints(VudKeyPoints::PS_FDA, 21);
  good.with_directions = good.with_points_visibility = true;
  EXPECT_EQ(errorOf([&] { checkFittedKeypoints(good); }).first, 0u);
  expectIncompleteRefused(good, "result", {0x2315aa2c, 0xf4d94e4a, 0x85582bcc},
                          [](const VudKeyPoints& k) { checkFittedKeypoints(k); });
}

// ---- crop geometry

// The head model seen from the front, 2 pixels per unit, about (320, 240).
std::vector<cv::Point2f> frontalFace() {
  std::vector<cv::Point2f> points;
  // The model's x runs to the image's right and its z upwards, hence the minus sign for image y,
  // which grows downwards. The model's y is the depth and drops out when the head is seen from the
  // front.
  for (const auto& m : cbf::kMeanShape) points.emplace_back(2 * m.x + 320, -2 * m.z + 240);
  return points;
}

// Directions of an upright head that looks at the camera, in image axes: up is against y, and the
// front points against the depth axis.
const cv::Vec3f kUp(0, -1, 0), kFront(0, 0, -1);

// With this crop type the face axis runs along the frame's diagonal: nose and chin have equal x
// and y, about 101 and 160. Mirroring therefore swaps x and y, which leaves the axis points where
// they are and exchanges the places of the two brows. That is why only the brows can show which
// side won.
TEST(FdaCropMatrix, FullFaceWorkedCase) {
  const std::vector<cv::Point2f> p = frontalFace();
  struct Case {
    std::vector<int> lowered;
    bool mirrored;
    const char* why;
  };
  const Case cases[] = {
      {{}, false, "equal side scores are not mirrored"},
      {{3, 4, 5}, true, "the right brow less visible: the left side wins"},
      {{0, 1, 2}, false, "the left brow less visible: the right side wins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<float> vis(21, 1.f);
    // A drop from 1 to 0.9 on three brow points is enough to tip the balance between the sides,
    // while a tie must leave the crop unmirrored.
    for (int i : c.lowered) vis[static_cast<size_t>(i)] = 0.9f;
    const Matx23 m = fdaCropMatrix(p, vis, kUp, kFront, 200, cbf::FACE_CROP);
    // k = 2 over a 200-pixel frame of 170 units: 1.7 pixels across per crop pixel.
    EXPECT_NEAR(m(0, 0) * m(0, 0) + m(1, 0) * m(1, 0), 2 * 0.85 * 0.85 * 2, 1e-4);
    // The point that must fall on the middle of the 200-pixel frame. It is the same in all three
    // cases, as neither the small visibility changes nor the mirroring may move it noticeably.
    const cv::Point2d centre = cropPosition(m, {320, 219.73f});
    EXPECT_NEAR(centre.x, 100, 0.05);
    EXPECT_NEAR(centre.y, 100, 0.05);
    const cv::Point2d nose = cropPosition(m, p[14]), chin = cropPosition(m, p[20]);
    const cv::Point2d brow_left = cropPosition(m, p[0]), brow_right = cropPosition(m, p[5]);
    EXPECT_NEAR(nose.x, 101.05, 0.05);
    EXPECT_NEAR(nose.y, 101.05, 0.05);
    EXPECT_NEAR(chin.x, 160.15, 0.05);
    EXPECT_NEAR(chin.y, 160.15, 0.05);
    const cv::Point2d a(15.41, 103.29), b(103.29, 15.41);
    // Point 0 belongs at (15.41, 103.29) without mirroring and at (103.29, 15.41) with it; point 5
    // takes the other place.
    const cv::Point2d want_left = c.mirrored ? b : a, want_right = c.mirrored ? a : b;
    EXPECT_NEAR(brow_left.x, want_left.x, 0.05);
    EXPECT_NEAR(brow_left.y, want_left.y, 0.05);
    EXPECT_NEAR(brow_right.x, want_right.x, 0.05);
    EXPECT_NEAR(brow_right.y, want_right.y, 0.05);
  }
}

// Makes an FDA set whose five alignment points sit exactly on the template, scaled from its
// 112-pixel frame to `size` and carried into the image by `to_image`. A crop fitted to such a set
// has a known answer: the inverse of `to_image`.
std::vector<cv::Point2f> onLayout(const Matx23& to_image, float size) {
  std::vector<cv::Point2f> p(21);
  for (int i = 0; i < 5; ++i) {
    const float x = cbf::kInsightfaceTemplate[i][0] * size / 112;
    const float y = cbf::kInsightfaceTemplate[i][1] * size / 112;
    p[static_cast<size_t>(cbf::kInsightfacePoints[i])] = {
        to_image(0, 0) * x + to_image(0, 1) * y + to_image(0, 2),
        to_image(1, 0) * x + to_image(1, 1) * y + to_image(1, 2)};
  }
  // The sixteen points outside the template all take the place of point 14. This has to follow the
  // loop above, which is what sets point 14.
  for (int i : {0, 1, 2, 3, 4, 5, 6, 8, 9, 11, 12, 13, 15, 16, 18, 20}) {
    p[static_cast<size_t>(i)] = p[14];
  }
  return p;
}

// The points are the template turned by 30 degrees, enlarged 1.5 times and shifted, so a
// similarity fits them without remainder and each must return to its template place. The
// directions passed in stay upright, which shows that the turn of this crop comes from the points.
TEST(FdaCropMatrix, InsightfaceLayout) {
  const float r = static_cast<float>(30 * CV_PI / 180);
  const Matx23 moved(1.5f * std::cos(r), -1.5f * std::sin(r), 300, 1.5f * std::sin(r),
                     1.5f * std::cos(r), 200);
  const std::vector<cv::Point2f> p = onLayout(moved, 112);
  // The image points are the same for both sizes; only the frame grows. At 224 every target
  // doubles, and the tolerance doubles with it.
  for (int size : {112, 224}) {
    SCOPED_TRACE(size);
    const Matx23 m = fdaCropMatrix(p, std::vector<float>(21, 1.f), kUp, kFront, size,
                                   cbf::FACE_CROP_INSIGHTFACE);
    for (int i = 0; i < 5; ++i) {
      const cv::Point2d at = cropPosition(m, p[static_cast<size_t>(cbf::kInsightfacePoints[i])]);
      EXPECT_NEAR(at.x, cbf::kInsightfaceTemplate[i][0] * size / 112, 1e-3 * size / 112) << i;
      EXPECT_NEAR(at.y, cbf::kInsightfaceTemplate[i][1] * size / 112, 1e-3 * size / 112) << i;
    }
  }
}

// The masked-face crop fixes two heights of the 112-pixel frame: the eye line on row 51.5 and the
// mouth reference on row 92.2. The cases vary the visibility of the mouth corners, 17 and 19,
// because that decides which points make up the reference.
TEST(FdaCropMatrix, MaskCrop) {
  std::vector<cv::Point2f> p(21, cv::Point2f(130, 150));
  p[7] = {100, 100};
  p[10] = {160, 100};
  p[17] = {110, 170};
  // Heights chosen so that each rule gives its own answer: the mean of points 17, 18 and 19 is
  // (170 + 205 + 180) / 3 = 185, point 17 alone gives 170 and point 19 alone gives 180.
  p[18] = {130, 205};
  p[19] = {150, 180};
  struct Case {
    float vis17, vis19, mouth_y;
    const char* why;
  };
  const Case cases[] = {
      {0.9f, 0.9f, 185, "both corners visible: the mean of three"},
      {0.5f, 0.9f, 180, "0.5 is not above 0.5: the more visible corner, P19"},
      {0.6f, 0.4f, 170, "P17 the more visible"},
      {0.3f, 0.3f, 180, "a tie takes P19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<float> vis(21, 1.f);
    vis[17] = c.vis17;
    vis[19] = c.vis19;
    // The 40.7 rows between the two fixed heights span 85 image pixels when the reference is at
    // 185, but only 70 when it is at 170. The scale thus follows the chosen reference, and a wrong
    // choice moves it off row 92.2.
    const Matx23 m = fdaCropMatrix(p, vis, kUp, kFront, 112, cbf::MASK_CROP);
    // Level eyes: the centre of the points is (130, 150), the face axis x = 130.
    EXPECT_NEAR(cropPosition(m, {130, 100}).x, 56, 1e-3);
    EXPECT_NEAR(cropPosition(m, {130, 100}).y, 51.5, 1e-3);
    // The mouth reference lies below the 65 rows the crop keeps.
    EXPECT_NEAR(cropPosition(m, {130, c.mouth_y}).y, 92.2, 1e-3);
  }
  // A tilted eye line still lands on row 51.5.
  std::vector<cv::Point2f> tilted = p;
  // Raising one eye's y by 20 puts the midpoint of the eyes at (130, 110), and it is this midpoint
  // that is checked.
  tilted[10] = {160, 120};
  const Matx23 m =
      fdaCropMatrix(tilted, std::vector<float>(21, 1.f), kUp, kFront, 112, cbf::MASK_CROP);
  EXPECT_NEAR(cropPosition(m, (tilted[7] + tilted[10]) / 2).y, 51.5, 1e-3);

  const auto error = errorOf(
      [&] { fdaCropMatrix(p, std::vector<float>(21, 1.f), kUp, kFront, 100, cbf::MASK_CROP); });
  EXPECT_EQ(error.first, 0xe0b8111au);
  EXPECT_EQ(error.second, assertion("base_crop_size == 112", 0xe0b8111a));
}

// The cast makes a value outside the range 0 to 4, which must end in a refusal and not in some
// default crop.
TEST(FdaCropMatrix, UnknownCropType) {
  const auto error = errorOf([&] {
    fdaCropMatrix(frontalFace(), std::vector<float>(21, 1.f), kUp, kFront, 200,
                  static_cast<cbf::CropType>(7));
  });
  EXPECT_EQ(error.first, 0x8c46c545u);
  EXPECT_EQ(error.second, assertion("false", 0x8c46c545));
}

// The face-alignment crop computes the same geometry with its own rounding
// and its directions as (x, z, −y).
TEST(FdaCropMatrix, AgreesWithFaceAlignmentCrop) {
  // The fixed seed makes the same poses come up in each run, so a failing pose can be found again
  // by the number in its trace. Turns reach 0.6 radians, about 34 degrees, about each axis.
  // Visibilities start at 0.05 and not at 0, since a set with no visible point has no centre.
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> angle(-0.6f, 0.6f), vis(0.05f, 1.f), noise(-2, 2),
      shift(-50, 50);
  int compared = 0;
  for (int pose = 0; pose < 200; ++pose) {
    const float a = angle(rng), b = angle(rng), g = angle(rng);
    const cv::Matx33f rot =
        cv::Matx33f(1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)) *
        cv::Matx33f(std::cos(b), 0, std::sin(b), 0, 1, 0, -std::sin(b), 0, std::cos(b)) *
        cv::Matx33f(std::cos(g), -std::sin(g), 0, std::sin(g), std::cos(g), 0, 0, 0, 1);
    // For the unturned head the cross product of up and front is (1, 0, 0), the image's right, so
    // `side` carries the model's x axis through the rotation.
    const cv::Vec3f t = rot * kUp, f = rot * kFront, side = t.cross(f);
    std::vector<cv::Point2f> points;
    std::vector<float> visibilities;
    const cv::Point2f centre(320 + shift(rng), 240 + shift(rng));
    for (const auto& m : cbf::kMeanShape) {
      // Projects the turned model straight along the depth axis: `u` and `w` are the image x and y
      // of a model point, with the model's y taken against the front direction. For the unturned
      // head this gives u = x and w = -z, as in frontalFace. The noise keeps the points from being
      // a perfect projection.
      const float u = side[0] * m.x - f[0] * m.y + t[0] * m.z;
      const float w = side[1] * m.x - f[1] * m.y + t[1] * m.z;
      points.emplace_back(2.5f * u + centre.x + noise(rng), 2.5f * w + centre.y + noise(rng));
      visibilities.push_back(vis(rng));
    }
    // The other crop's axes have z up, so image up (0, -1, 0) becomes (0, 0, 1) and the front (0,
    // 0, -1) becomes (0, -1, 0). Without this change the two functions would be given different
    // poses.
    const cv::Point3f turned_t(t[0], t[2], -t[1]), turned_f(f[0], f[2], -f[1]);
    for (cbf::CropType type :
         {cbf::FACE_CROP, cbf::EYE_CROP, cbf::NOSE_MOUTH_CROP, cbf::MASK_CROP}) {
      SCOPED_TRACE(std::to_string(pose) + " type " + std::to_string(type));
      const Matx23 ours = fdaCropMatrix(points, visibilities, t, f, 112, type);
      const Matx23 theirs = cbf::make_crop2image_by_points_directions_visibility(
          points, visibilities, turned_t, turned_f, 112, 0, type, false);
      // The length of the first row of the linear part, which serves as the scale of the crop. An
      // entry close to zero is measured against it, as a relative tolerance on the entry itself
      // would be far too strict.
      const double linear = std::sqrt(theirs(0, 0) * theirs(0, 0) + theirs(0, 1) * theirs(0, 1));
      for (int i = 0; i < 6; ++i) {
        // Shifts against the image's extent, the rest against the scale.
        const double extent = i % 3 == 2 ? 640 : linear;
        ASSERT_NEAR(ours.val[i], theirs.val[i],
                    1e-4 * std::max<double>(std::fabs(theirs.val[i]), extent))
            << i;
      }
      ++compared;
    }
  }
  // 200 poses by four crop types. The Insightface type is left to its own test above.
  EXPECT_EQ(compared, 800);
}

// ---- the runner on test networks

class FdaCropRunnerTest : public engine_testing::FitterModelsTest {
 protected:
  // The base fixture has to succeed first, since the fitter is built from the model it supplies
  // through fda(). If it fails, the macro leaves SetUp before the fitter is made.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    fitter_ = std::make_shared<const vud::fitter::CNNFitter>(vud::fitter::IFitter::FITTER_FDA,
                                                             fda(), false, false);
  }

  // Assembles a runner by hand around a probe network, which returns its input blob as output, so
  // the tests can read what the runner fed in. The colour flag also fixes the channel count, 3 or
  // 1, and the size must match what the named network takes. Runners of one test share its fitter.
  CnnRunner runner(const std::string& network, bool color, bool divide, uint64_t rows,
                   uint64_t cols, cbf::CropType type) const {
    CnnRunner r;
    r.divide_by_255 = divide;
    r.use_color = color;
    r.input_size = {color ? 3u : 1u, rows, cols};
    r.crop_type = type;
    r.fda_fitter = fitter_;
    r.cnn = cv::makePtr<deze::facerec::util::CNNLoader>(
        vud::testing::testEnvironment("VUD_ENGINE_TEST_MODELS") + "/" + network + ".model",
        vud::cnn::LoadCNNParams(), 0, nullptr);
    return r;
  }

  // A set that already has all the crop needs: FDA source, directions and visibilities. The runner
  // takes it as it is, so the crop depends on these points alone and not on a fitter's answer.
  static VudKeyPoints fdaSet(const std::vector<cv::Point2f>& points, float visibility = 1.f) {
    VudKeyPoints kp =
        vud::fitter::constructFdaKeyPoints(points, std::vector<float>(21, visibility));
    kp.with_points_visibility = true;
    kp.with_directions = true;
    kp.top_direction = kUp;
    kp.front_direction = kFront;
    return kp;
  }

  // Copies the values out, so that a test may release the blob or reuse it for another run and
  // still compare.
  static std::vector<float> blob(const vud::cnn::Data& d) {
    return std::vector<float>(d.ptr(), d.ptr() + d.size().total());
  }

  // The probes' View flattens channel by channel: element (row, col, ch) of
  // a rows × cols input.
  static float at(const std::vector<float>& v, size_t rows, size_t cols, size_t row, size_t col,
                  size_t ch) {
    // For a 112 x 112 input, row 2, column 3 of channel 1 is (1 * 112 + 2) * 112 + 3 = 12771.
    return v[(ch * rows + row) * cols + col];
  }

  std::shared_ptr<const vud::fitter::CNNFitter> fitter_;
};

TEST_F(FdaCropRunnerTest, MakeFdaKeypoints) {
  const CnnRunner r = runner("probe_runner_gray200", false, true, 200, 200, cbf::FACE_CROP);
  cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(90, 120, 150));
  const auto image = imaget::ImageT::makeFromMat(picture, false, false);

  CnnRunner empty = r;
  // Dropping the fitter alone is enough to make a runner empty, even with its network in place.
  // The copy holds its own share, so `r` keeps the fitter.
  empty.fda_fitter.reset();
  auto error = errorOf([&] { empty.makeFdaKeypoints(image, fdaSet(frontalFace())); });
  EXPECT_EQ(error.first, 0x6f944fbdu);
  EXPECT_EQ(error.second, assertion("!empty()", 0x6f944fbd));
  error = errorOf([&] { r.makeFdaKeypoints(image, VudKeyPoints()); });
  EXPECT_EQ(error.first, 0x0fd4f1d5u);
  EXPECT_EQ(error.second, assertion("!keypoints.empty()", 0x0fd4f1d5));

  // The visibility 0.75 serves as a mark: it must come back unchanged when the set is passed
  // through, and must be gone once the fitter has run.
  const VudKeyPoints complete = fdaSet(frontalFace(), 0.75f);
  const VudKeyPoints same = r.makeFdaKeypoints(image, complete);
  ASSERT_EQ(same.points.size(), 21u);
  for (size_t i = 0; i < 21; ++i) {
    EXPECT_EQ(same.points[i].x, complete.points[i].x);
    EXPECT_EQ(same.points[i].visibility_score, 0.75f);
  }

  struct Case {
    std::function<void(VudKeyPoints&)> spoil;
    const char* why;
  };
  // Both sets keep their 21 points and the FDA source, so the missing flag alone must send them to
  // the fitter. The picture is one flat colour, so the result is checked for its form and not for
  // where the points lie.
  const Case cases[] = {
      {[](VudKeyPoints& k) { k.with_directions = false; }, "without directions"},
      {[](VudKeyPoints& k) {
         k.with_points_visibility = false;
         for (auto& p : k.points) p.visibility_score = -1;
       },
       "without visibilities"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    VudKeyPoints kp = complete;
    c.spoil(kp);
    const VudKeyPoints fitted = r.makeFdaKeypoints(image, kp);
    EXPECT_EQ(fitted.points_source, VudKeyPoints::PS_FDA);
    EXPECT_TRUE(fitted.with_directions);
    EXPECT_TRUE(fitted.with_points_visibility);
    ASSERT_EQ(fitted.points.size(), 21u);
    // Re-fitted: not the visibilities it was given.
    EXPECT_NE(fitted.points[0].visibility_score, 0.75f);
  }
}

TEST_F(FdaCropRunnerTest, ColourBlobIsRawRgb) {
  cv::Mat picture(128, 128, CV_8UC3);
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      // Each channel tells something different in OpenCV's blue, green, red order: blue is always
      // 7, green is the row and red is the column. A swapped channel or axis shows at once.
      picture.at<cv::Vec3b>(y, x) = cv::Vec3b(7, uchar(y), uchar(x));
    }
  }
  // With the identity as placement the crop is the top left 112 x 112 pixels of the picture, so
  // each value can be compared exactly. Channel 0 must equal the column, which means that red
  // comes first and that nothing was divided by 255.
  const VudKeyPoints kp = fdaSet(onLayout(Matx23(1, 0, 0, 0, 1, 0), 112));
  const CnnRunner r =
      runner("probe_runner_color112", true, false, 112, 112, cbf::FACE_CROP_INSIGHTFACE);
  vud::cnn::FloatsAllocator pool;
  vud::cnn::Data out;
  r.run(imaget::ImageT::makeFromMat(picture, false, false), kp, out, &pool);
  ASSERT_EQ(out.size().total(), 3u * 112 * 112);
  const std::vector<float> v = blob(out);
  for (size_t row = 0; row < 112; ++row) {
    for (size_t col = 0; col < 112; ++col) {
      ASSERT_EQ(at(v, 112, 112, row, col, 0), col) << row << "," << col;
      ASSERT_EQ(at(v, 112, 112, row, col, 1), row) << row << "," << col;
      ASSERT_EQ(at(v, 112, 112, row, col, 2), 7) << row << "," << col;
    }
  }

  // A second run draws on the same pool without growing it.
  const size_t buffers = pool.pool().size();
  // The output is let go before the second run so that its buffer can be drawn again; were it
  // still held, the pool might have to grow and the count below would prove nothing.
  out.release();
  r.run(imaget::ImageT::makeFromMat(picture, false, false), kp, out, &pool);
  EXPECT_EQ(pool.pool().size(), buffers);

  // A grey picture gives three equal channels.
  cv::Mat grey;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  out.release();
  r.run(imaget::ImageT::makeFromMat(grey, false, false), kp, out, &pool);
  const std::vector<float> g = blob(out);
  for (size_t row = 0; row < 112; ++row) {
    for (size_t col = 0; col < 112; ++col) {
      const float value = at(g, 112, 112, row, col, 0);
      ASSERT_EQ(value, grey.at<uchar>(int(row), int(col))) << row << "," << col;
      ASSERT_EQ(at(g, 112, 112, row, col, 1), value);
      ASSERT_EQ(at(g, 112, 112, row, col, 2), value);
    }
  }
}

TEST_F(FdaCropRunnerTest, GreyBlobIsScaledGreyConversion) {
  cv::Mat picture(480, 640, CV_8UC3);
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      // A white patch covers x 301 to 339 and y 201 to 239. The crop's centre shows image point
      // (320, 219.73), well inside it, so the middle of the blob must be full white.
      picture.at<cv::Vec3b>(y, x) = x > 300 && x < 340 && y > 200 && y < 240
                                        ? cv::Vec3b(255, 255, 255)
                                        : cv::Vec3b(uchar(x % 200), uchar(y % 250), 40);
    }
  }
  const CnnRunner r = runner("probe_runner_gray200", false, true, 200, 200, cbf::FACE_CROP);
  const VudKeyPoints kp = fdaSet(frontalFace());
  vud::cnn::Data out;
  r.run(imaget::ImageT::makeFromMat(picture, false, false), kp, out, nullptr);
  ASSERT_EQ(out.size().total(), 200u * 200);
  const std::vector<float> v = blob(out);

  cv::Mat grey, want;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  // The reference is built the other way round from the colour tests: grey first, then OpenCV's
  // warp with the runner's own matrix. The crop takes 1.7 image pixels per step, so plain bilinear
  // sampling is enough. Its top corner lies about 240 pixels above the centre, outside the
  // picture, so the black border counts too.
  cv::warpAffine(grey, want, cv::Mat(r.cropMatrix(kp)), cv::Size(200, 200),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
  for (int row = 0; row < 200; ++row) {
    for (int col = 0; col < 200; ++col) {
      const float value = v[static_cast<size_t>(row) * 200 + static_cast<size_t>(col)];
      ASSERT_GE(value, 0.f);
      ASSERT_LE(value, 1.f);
      // One grey level of difference is allowed for the rounding of two separate warps, plus a
      // little for the division by 255 and back.
      ASSERT_NEAR(value * 255, want.at<uchar>(row, col), 1.01) << row << "," << col;
    }
  }
  // The white patch about the centre: 255 is exactly 1.
  EXPECT_EQ(v[100 * 200 + 100], 1.f);
}

// The masked-face crop keeps the top 65 rows of its 112-pixel frame.
TEST_F(FdaCropRunnerTest, MaskBlobIsTopOfTheFrame) {
  cv::Mat picture(240, 320, CV_8UC3);
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      picture.at<cv::Vec3b>(y, x) = cv::Vec3b(uchar(x / 2), uchar(y), uchar(x + y));
    }
  }
  std::vector<cv::Point2f> p(21, cv::Point2f(160, 130));
  p[7] = {130, 90};
  p[10] = {190, 92};
  p[17] = {140, 160};
  p[18] = {160, 165};
  p[19] = {180, 161};
  const VudKeyPoints kp = fdaSet(p);
  // The input is 65 rows by 112 columns, and the matrix is made for the larger side, 112. Taking
  // the rows instead would ask the mask crop for a 65-pixel frame, which it refuses.
  const CnnRunner r = runner("probe_runner_mask", true, false, 65, 112, cbf::MASK_CROP);
  vud::cnn::Data out;
  r.run(imaget::ImageT::makeFromMat(picture, false, false), kp, out, nullptr);
  ASSERT_EQ(out.size().total(), 3u * 65 * 112);
  const std::vector<float> v = blob(out);
  cv::Mat want;
  // The same matrix with a lower target simply stops after row 64: cutting the frame does not
  // change the scale.
  cv::warpAffine(picture, want, cv::Mat(r.cropMatrix(kp)), cv::Size(112, 65),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar());
  for (size_t row = 0; row < 65; ++row) {
    for (size_t col = 0; col < 112; ++col) {
      const cv::Vec3b bgr = want.at<cv::Vec3b>(int(row), int(col));
      for (size_t ch = 0; ch < 3; ++ch) {
        // The blob is red first and OpenCV's pixel blue first, hence index 2 - ch.
        ASSERT_NEAR(at(v, 65, 112, row, col, ch), bgr[2 - ch], 1) << row << "," << col << "," << ch;
      }
    }
  }
}

// The refusals of each entry point: a runner without models for run and output_size, an incomplete
// set for cropMatrix, and points from which no usable matrix comes.
TEST_F(FdaCropRunnerTest, RunChecks) {
  const auto image =
      imaget::ImageT::makeFromMat(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(50)), false, false);
  const VudKeyPoints kp = fdaSet(onLayout(Matx23(1, 0, 100, 0, 1, 60), 112));
  vud::cnn::Data out;
  CnnRunner empty;
  auto error = errorOf([&] { empty.run(image, kp, out, nullptr); });
  EXPECT_EQ(error.first, 0xe6900fa6u);
  EXPECT_EQ(error.second, assertion("!empty()", 0xe6900fa6));
  error = errorOf([&] { empty.output_size(); });
  EXPECT_EQ(error.first, 0x588e44e1u);
  EXPECT_EQ(error.second, assertion("!empty()", 0x588e44e1));

  const CnnRunner r =
      runner("probe_runner_color112", true, false, 112, 112, cbf::FACE_CROP_INSIGHTFACE);
  expectIncompleteRefused(kp, "keypoints", {0xbb897187, 0x9a764c30, 0xb93f558a},
                          [&r](const VudKeyPoints& k) { r.cropMatrix(k); });

  // All visibilities 0: the centre is not a number and the warp refuses the
  // matrix, as it refuses any degenerate one; nothing is written.
  const CnnRunner full = runner("probe_runner_gray200", false, true, 200, 200, cbf::FACE_CROP);
  // The code is obtained by giving the warp a zero matrix directly, so the test follows the warp's
  // own refusal and need not spell its number. The check for nonzero below makes sure that it did
  // refuse.
  const uint32_t degenerate =
      errorOf([&] {
        imaget::ImageT::warpAffine(true, image, Matx23::zeros(), cv::Size(200, 200), true, 17, 0,
                                   cv::Scalar());
      }).first;
  ASSERT_NE(degenerate, 0u);
  vud::cnn::Data untouched;
  EXPECT_EQ(errorOf([&] { full.run(image, fdaSet(frontalFace(), 0.f), untouched, nullptr); }).first,
            degenerate);
  // The run fails at the warp, before the network, so the caller's output must still be without
  // data.
  EXPECT_EQ(untouched.ptr(), nullptr);
}

// The crop of a real photo by its measured points: the engine's warp agrees
// with OpenCV's, and the points land on the layout.
TEST_F(FdaCropRunnerTest, RealPhotos) {
  const std::string folder = vud::testing::testEnvironment("VUD_FACE_MODELS");
  const CnnRunner r =
      runner("probe_runner_color112", true, false, 112, 112, cbf::FACE_CROP_INSIGHTFACE);
  for (const auto& photo : vud::modules::face_test::kPhotos) {
    SCOPED_TRACE(photo.file);
    const cv::Mat picture = cv::imread(folder + "/" + photo.file, cv::IMREAD_COLOR);
    ASSERT_FALSE(picture.empty());
    // All 21 points start at the photo's third measured point, and the loop then puts the five
    // measured points at their FDA places. The other sixteen are only fillers for this crop type.
    std::vector<cv::Point2f> p(21, photo.points[2]);
    for (size_t i = 0; i < 5; ++i) {
      p[static_cast<size_t>(cbf::kInsightfacePoints[i])] = photo.points[i];
    }
    const VudKeyPoints kp = fdaSet(p);
    vud::cnn::Data out;
    r.run(imaget::ImageT::makeFromMat(picture, false, false), kp, out, nullptr);
    const std::vector<float> v = blob(out);
    cv::Mat crop(112, 112, CV_8UC3);
    for (size_t row = 0; row < 112; ++row) {
      for (size_t col = 0; col < 112; ++col) {
        // Back to OpenCV's blue, green, red order for the comparison and the saved picture. The
        // runner does not divide by 255, so the values fit into bytes as they are.
        crop.at<cv::Vec3b>(int(row), int(col)) =
            cv::Vec3b(uchar(at(v, 112, 112, row, col, 2)), uchar(at(v, 112, 112, row, col, 1)),
                      uchar(at(v, 112, 112, row, col, 0)));
      }
    }
    cv::imwrite(::testing::TempDir() + "fda_crop_" + std::string(photo.file) + ".png", crop);

    // OpenCV's bilinear warp; where the crop shrinks the face by more than
    // 2, at k times the size and area-averaged down, as the engine's warp
    // promises.
    const Matx23 m = r.cropMatrix(kp);
    // Half the sum of the squared entries, under the root, is the scale of a similarity: how many
    // image pixels one crop pixel spans.
    const double shrink = std::sqrt(
        (m(0, 0) * m(0, 0) + m(0, 1) * m(0, 1) + m(1, 0) * m(1, 0) + m(1, 1) * m(1, 1)) / 2);
    // The smallest whole factor that brings the sampling step down to 2 or less. A shrink of 3
    // gives k = 2 and a step of 1.5; up to 2 there is no refinement.
    const int k = shrink <= 2 ? 1 : static_cast<int>(std::ceil(shrink / 2));
    Matx23 fine = m;
    for (int i = 0; i < 2; ++i) {
      fine(i, 0) = m(i, 0) / float(k);
      fine(i, 1) = m(i, 1) / float(k);
      // Keeps pixel centres aligned. For k = 2 the fine pixels 0 and 1 must lie at -0.25 and 0.25
      // of the coarse grid, so that their mean falls on coarse pixel 0. Dividing the linear part
      // alone would shift the whole reference crop.
      fine(i, 2) = m(i, 2) - 0.5f * (m(i, 0) + m(i, 1)) * float(k - 1) / float(k);
    }
    cv::Mat want;
    cv::warpAffine(picture, want, cv::Mat(fine), cv::Size(112 * k, 112 * k),
                   cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                   cv::Scalar::all(0));
    if (k > 1) cv::resize(want, want, cv::Size(112, 112), 0, 0, cv::INTER_AREA);
    cv::Mat difference;
    cv::absdiff(crop, want, difference);
    double worst = 0;
    // Seen as a single channel, the difference gives one maximum over all pixels and all three
    // colours.
    cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
    EXPECT_LE(worst, 1) << "shrink " << shrink;

    // The measured points are no exact similarity of the layout: the fit
    // leaves up to about 6 pixels on the astronaut's mouth corners.
    for (int i = 0; i < 5; ++i) {
      const cv::Point2d on = cropPosition(m, photo.points[static_cast<size_t>(i)]);
      const cv::Point2d want_at(cbf::kInsightfaceTemplate[i][0], cbf::kInsightfaceTemplate[i][1]);
      // The distance is in crop pixels, on the 112-pixel template.
      EXPECT_LE(cv::norm(on - want_at), 7) << i;
    }
  }
}

}  // namespace fda_crop_runner_test
