/*
 * Tests face_alignment on synthetic key-point sets: which sets each crop type refuses, how
 * directions are turned, that the crop equals a warp by the returned matrix, and that the
 * placement scales with the crop size. fdaSet builds the sets and texture the pictures, while
 * errorOf turns a thrown assertion into text that can be compared. The last test needs a
 * photograph and is skipped without it.
 */
#include "preprocessing/face_alignment.h"

#include <gtest/gtest.h>

#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace face_alignment_test {

namespace cbf = vud::crop_by_fda;
using KP = vud::fitter::VudKeyPoints;
using vud::preprocessing_utils::face_alignment;

// Positions in the 21-point set that receive the five given points, in the order of kFace: two
// eyes, nose tip, two mouth corners.
const int kFive[5] = {7, 10, 14, 17, 19};

// An FDA set with the eyes, nose tip and mouth corners given (the rest on
// the nose tip), optionally with visibilities and upright directions.
KP fdaSet(const cv::Point2f (&five)[5], bool visibilities, bool directions) {
  std::vector<cv::Point2f> points(21, five[2]);
  for (int j = 0; j < 5; ++j) points[kFive[j]] = five[j];
  KP kp = vud::fitter::constructFdaKeyPoints(points, std::vector<float>(21, 0.9f));
  // Set after construction, so a set made with `visibilities` false is refused by its flag
  // although scores of 0.9 were handed in.
  kp.with_points_visibility = visibilities;
  if (directions) {
    kp.with_directions = true;
    kp.top_direction = {0, -1, 0};
    kp.front_direction = {0, 0, -1};
  }
  return kp;
}

const cv::Point2f kFace[5] = {{203, 101}, {246, 103}, {225, 126}, {204, 141}, {245, 141}};

cv::Mat texture(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  // The fixed seed gives the same picture on every run. The upper bound is exclusive, so bytes run
  // from 0 to 255.
  cv::RNG(7).fill(m, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(m, m, cv::Size(5, 5), 1.5);
  return m;
}

// Catches the assertion type alone; any other exception leaves the helper and fails the test.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const vud::utils::rassert::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(FaceAlignment, ChecksTheSetAgainstTheCropType) {
  const cv::Mat image = texture(256, 320, CV_8UC3);
  cv::Mat m;
  const std::string no_visibility =
      "Assertion 'keypoints.with_points_visibility' failed, error code: 0x031a4502.";
  const std::string no_directions =
      "Assertion 'keypoints.with_directions' failed, error code: 0x428d5a98.";
  struct Case {
    KP kp;
    cbf::CropType type;
    bool construct;
    std::string error;  // empty: works
    const char* why;
  };
  // All 31 points start on the nose tip (225, 126); the four entries set next move the eyes and
  // mouth corners to kFace, so the converted set describes the same face.
  std::vector<cv::Point2d> lbf(31, {225, 126});
  lbf[29] = kFace[0];
  lbf[30] = kFace[1];
  lbf[23] = kFace[3];
  lbf[25] = kFace[4];
  const KP other = vud::fitter::constructLbf29KeyPoints(lbf);
  // Each refused row lacks just one thing, so the expected text shows which check fired. The face
  // crop without visibilities, for example, does have directions.
  const std::vector<Case> cases = {
      {other, cbf::FACE_CROP_INSIGHTFACE, false,
       "Assertion 'keypoints.points_source == vud::fitter::VudKeyPoints::PS_FDA' failed, error "
       "code: 0x57d04e12.",
       "another fitter's set without conversion"},
      {other, cbf::FACE_CROP_INSIGHTFACE, true, "", "another fitter's set converted"},
      {fdaSet(kFace, false, false), cbf::FACE_CROP_INSIGHTFACE, false, "",
       "five-point crop needs neither"},
      {fdaSet(kFace, false, true), cbf::FACE_CROP, false, no_visibility,
       "face crop without visibilities"},
      {fdaSet(kFace, false, true), cbf::EYE_CROP, false, no_visibility,
       "eye crop without visibilities"},
      {fdaSet(kFace, true, false), cbf::EYE_CROP, false, no_directions,
       "eye crop without directions"},
      {fdaSet(kFace, true, false), cbf::NOSE_MOUTH_CROP, false, no_directions,
       "nose crop without directions"},
      {fdaSet(kFace, false, true), cbf::MASK_CROP, false, no_visibility,
       "mask crop without visibilities"},
      {fdaSet(kFace, true, false), cbf::MASK_CROP, false, "", "mask crop needs no directions"},
      {fdaSet(kFace, true, true), cbf::FACE_CROP, false, "", "face crop with both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string error =
        errorOf([&] { face_alignment(image, c.kp, 112, c.type, m, c.construct, false); });
    EXPECT_EQ(error, c.error.empty() ? "no error" : c.error);
  }
}

TEST(FaceAlignment, TurnsTheSetsDirectionsToZUp) {
  // The key points' y grows down the image: their top (0, -1, 0) is the
  // crop's (0, 0, 1).
  const KP kp = fdaSet(kFace, true, true);
  cv::Mat m;
  face_alignment(texture(256, 320, CV_8UC1), kp, 112, cbf::FACE_CROP, m, false, false);
  std::vector<cv::Point2f> points;
  std::vector<float> vis;
  for (const auto& p : kp.points) {
    points.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
    vis.push_back(p.visibility_score);
  }
  // The directions are written out already turned, so a wrong sign or swapped axis in
  // face_alignment would change the matrix. The points and scores are read back from the same set.
  const auto expected = cbf::make_crop2image_by_points_directions_visibility(
      points, vis, {0, 0, 1}, {0, -1, 0}, 112, 0, cbf::FACE_CROP, false);
  ASSERT_EQ(m.type(), CV_64FC1);
  // Walks the 2x3 matrix row by row: i = 5 is row 1, column 2. Exact equality is fair because
  // widening a float to double loses nothing.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(m.at<double>(i / 3, i % 3), static_cast<double>(expected.val[i])) << i;
}

TEST(FaceAlignment, CropIsTheInverseMapWarpByTheReturnedMatrix) {
  for (const int type : {CV_8UC3, CV_8UC1}) {
    SCOPED_TRACE(type);
    const cv::Mat image = texture(300, 400, type);
    cv::Mat m;
    const cv::Mat crop = face_alignment(image, fdaSet(kFace, false, false), 112,
                                        cbf::FACE_CROP_INSIGHTFACE, m, false, false);
    cv::Mat expected;
    // The returned matrix already maps crop pixels to image pixels, so WARP_INVERSE_MAP must be
    // given; without it OpenCV would invert the matrix first.
    cv::warpAffine(image, expected, m, cv::Size(112, 112), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(0));
    ASSERT_EQ(crop.type(), type);
    EXPECT_EQ(cv::norm(crop, expected, cv::NORM_INF), 0);
  }

  // A face ten times the template: the anti-aliased warp of the image type.
  cv::Point2f large[5];
  // Scaling by ten and shifting keeps the face inside the 1000 x 1200 picture: the first eye (203,
  // 101) becomes (530, 410) and the last mouth corner (245, 141) becomes (950, 810).
  for (int j = 0; j < 5; ++j) large[j] = kFace[j] * 10.f - cv::Point2f(1500, 600);
  const cv::Mat image = texture(1200, 1000, CV_8UC3);
  cv::Mat m;
  const cv::Mat crop = face_alignment(image, fdaSet(large, false, false), 112,
                                      cbf::FACE_CROP_INSIGHTFACE, m, false, true);
  cv::Mat expected;
  imaget::warpAffine(image, expected, cv::Matx<float, 2, 3>(m), cv::Size(112, 112), true,
                     cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
  EXPECT_EQ(cv::norm(crop, expected, cv::NORM_INF), 0);
  cv::Mat plain;
  // The same matrix without anti-aliasing must give another picture; otherwise the comparison
  // above would also pass if the flag were ignored.
  cv::warpAffine(image, plain, m, cv::Size(112, 112), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
  EXPECT_GT(cv::norm(crop, plain, cv::NORM_INF), 0) << "anti-aliasing made no difference";

  // The set itself passes every check here, so the odd size 111 gets as far as the warp and is
  // refused there.
  EXPECT_EQ(errorOf([&] {
              face_alignment(image, fdaSet(kFace, false, false), 111, cbf::FACE_CROP_INSIGHTFACE, m,
                             false, false);
            }),
            "Assertion 'dsize.width % 2 == 0' failed, error code: 0xb3f9021c.");
}

TEST(FaceAlignment, CropsTheAstronautAtTheEnginesSizes) {
  const std::string picture = vud::testing::uldModelPath("astronaut.png");
  if (picture.empty()) GTEST_SKIP() << "no astronaut.png";
  const cv::Mat image = cv::imread(picture, cv::IMREAD_COLOR);
  ASSERT_FALSE(image.empty());
  // Where the five points sit in a 112-pixel crop, in kFace's order; scaled by `f` below for the
  // larger sizes.
  const cv::Point2f kTemplate[5] = {
      {38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
  cv::Mat m112;
  // 112 has to come first, because the later sizes are compared with the matrix saved from it.
  for (const int size : {112, 224, 300}) {
    SCOPED_TRACE(size);
    cv::Mat m;
    const cv::Mat crop = face_alignment(image, fdaSet(kFace, false, false), size,
                                        cbf::FACE_CROP_INSIGHTFACE, m, false, true);
    ASSERT_EQ(crop.size(), cv::Size(size, size));
    ASSERT_EQ(crop.type(), CV_8UC3);
    if (size == 112) m112 = m.clone();
    // The same face placement at every size: one crop pixel covers
    // 112 / size of the 112-pixel crop's.
    const double f = size / 112.0;
    for (int i = 0; i < 6; ++i) {
      // Column 2 is the translation, the image position of the crop's origin, and stays the same.
      // The other entries are image pixels per crop pixel and shrink with size: at 224, f is 2 and
      // they halve.
      const double expected =
          i % 3 == 2 ? m112.at<double>(i / 3, 2) : m112.at<double>(i / 3, i % 3) / f;
      EXPECT_NEAR(m.at<double>(i / 3, i % 3), expected, i % 3 == 2 ? 1e-2 : 1e-4) << i;
    }
    // A real face is no template (this one's mouth is wide): the five
    // points land within a fifth of the eyes' distance.
    for (int j = 0; j < 5; ++j) {
      const cv::Point2d p = cv::Point2d(kTemplate[j]) * f;
      // Applies the matrix by hand from crop to image, so the template points should come out near
      // kFace. The eyes are about 43 pixels apart, a fifth of which is 8.6; the limit is 8.
      const cv::Point2d mapped(
          m.at<double>(0, 0) * p.x + m.at<double>(0, 1) * p.y + m.at<double>(0, 2),
          m.at<double>(1, 0) * p.x + m.at<double>(1, 1) * p.y + m.at<double>(1, 2));
      EXPECT_LT(cv::norm(mapped - cv::Point2d(kFace[j])), 8.0) << j;
    }
    // The face fills the crop: no black border rows at the top or bottom.
    EXPECT_GT(cv::mean(crop.row(0))[0] + cv::mean(crop.row(size - 1))[0], 10);
  }
}

}  // namespace face_alignment_test
