#include "preprocessing/crop_by_fda.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_files.h"
#include "preprocessing_reference.h"
#include "vud/utils/rassert.h"

namespace crop_by_fda_test {

namespace cbf = vud::crop_by_fda;
using Matx23 = cv::Matx<float, 2, 3>;
using Points = std::vector<cv::Point2f>;

const cv::Point2f kTemplate[5] = {
    {38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
const int kFive[5] = {7, 10, 14, 17, 19};

cv::Point2f apply(const Matx23& m, cv::Point2f p) {
  return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

// 21 points with the five fitted ones given, the rest spread over the face.
Points withFive(const cv::Point2f (&five)[5]) {
  Points p;
  for (int i = 0; i < 21; ++i) p.emplace_back(30.f + 3.f * i, 40.f + 2.f * i);
  for (int j = 0; j < 5; ++j) p[kFive[j]] = five[j];
  return p;
}

Matx23 crop(const Points& points, const std::vector<float>& vis, cbf::CropType type, int size = 112,
            cv::Point3f top = {0, 0, 1}, cv::Point3f front = {0, -1, 0}, bool construct = false,
            int border = 0) {
  return cbf::make_crop2image_by_points_directions_visibility(points, vis, top, front, size, border,
                                                              type, construct);
}

const std::vector<float> kEqual(21, 0.8f);

// The fit's normal equations are summed and solved in single precision: the
// linear part comes out within 1e-4, the shift within a few thousandths of a
// pixel (how few depends on the compiler's contractions).
void expectMatrix(const Matx23& m, const Matx23& expected) {
  for (int i = 0; i < 6; ++i) EXPECT_NEAR(m.val[i], expected.val[i], i % 3 == 2 ? 5e-3 : 1e-4) << i;
}

TEST(InsightfaceCrop, FitsTheFivePointTemplate) {
  const Matx23 identity(1, 0, 0, 0, 1, 0);
  {
    SCOPED_TRACE("points on the template: identity");
    expectMatrix(crop(withFive(kTemplate), kEqual, cbf::FACE_CROP_INSIGHTFACE), identity);
  }
  {
    SCOPED_TRACE("size 224 with the points doubled: the template doubles too");
    cv::Point2f doubled[5];
    for (int j = 0; j < 5; ++j) doubled[j] = kTemplate[j] * 2.f;
    expectMatrix(crop(withFive(doubled), kEqual, cbf::FACE_CROP_INSIGHTFACE, 224), identity);
  }
  {
    SCOPED_TRACE("points moved by a similarity: that similarity");
    const double scale = 1.7, angle = 20 * CV_PI / 180;
    const float a = static_cast<float>(scale * std::cos(angle)),
                b = static_cast<float>(scale * std::sin(angle));
    const Matx23 s(a, b, 31.5f, -b, a, -12.25f);
    cv::Point2f moved[5];
    for (int j = 0; j < 5; ++j) moved[j] = apply(s, kTemplate[j]);
    expectMatrix(crop(withFive(moved), kEqual, cbf::FACE_CROP_INSIGHTFACE), s);
  }
  {
    SCOPED_TRACE("one point 40 pixels off: the other four stay put");
    cv::Point2f five[5];
    std::copy(kTemplate, kTemplate + 5, five);
    five[2] += cv::Point2f(40, 0);
    const Matx23 m = crop(withFive(five), kEqual, cbf::FACE_CROP_INSIGHTFACE);
    for (int j : {0, 1, 3, 4}) EXPECT_LT(cv::norm(apply(m, kTemplate[j]) - kTemplate[j]), 0.5) << j;
  }
}

class ConvertedCrop : public engine_testing::TempDirTest {};

TEST_F(ConvertedCrop, ThirtyOnePointsMatchTheReferenceFitWithTheNosePlaceholder) {
  // A 29-point set's layout: eyes at 29 and 30, mouth corners at 23 and 25.
  Points p;
  for (int i = 0; i < 31; ++i) p.emplace_back(150.f + 4.f * (i % 7), 160.f + 5.f * (i / 7));
  p[29] = {171.2f, 183.9f};
  p[30] = {240.6f, 186.4f};
  p[23] = {180.4f, 262.3f};
  p[25] = {236.9f, 265.0f};
  const Points fda = cbf::toFdaPoints(p);
  EXPECT_EQ(fda[14], cv::Point2f(-1, -1));

  const Matx23 m =
      crop(p, std::vector<float>(31, 0.9f), cbf::FACE_CROP_INSIGHTFACE, 112, {}, {}, true);
  std::ostringstream request;
  request << "fit 112";
  for (int j : kFive) request << ' ' << fda[j].x << ' ' << fda[j].y;
  const auto answer =
      engine_testing::runPreprocessingReference({request.str()}, path("request.txt"));
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_EQ(answer[0].size(), 7u);
  Matx23 reference;
  for (int i = 0; i < 6; ++i) reference.val[i] = std::stof(answer[0][1 + i]);
  for (const auto& t : kTemplate) EXPECT_LT(cv::norm(apply(m, t) - apply(reference, t)), 0.05) << t;
  // The placeholder took part with a small weight: the eyes still land near their template places.
  EXPECT_LT(cv::norm(apply(m, kTemplate[0]) - p[29]), 8.0);
}

TEST(ConversionTables, PutEachInputPointWhereItsRowSays) {
  // Typed apart from the code's tables: FDA point k takes input entry k;
  // point 18 is the pair's midpoint.
  struct Row {
    size_t count;
    const char* entries;
    int pair[2];
  };
  const Row rows[] = {
      {470,
       "70 105 107 336 334 300 33 468 133 362 469 263 93 218 1 294 361 78 -1 308 152",
       {13, 14}},
      {31, "0 1 2 3 4 5 11 29 14 17 30 20 -1 -1 -1 -1 -1 23 -1 25 -1", {27, 28}},
      {101, "18 19 21 22 24 25 36 68 39 42 69 45 3 -1 30 -1 14 48 -1 54 8", {62, 66}},
      {47, "0 -1 2 3 -1 1 8 16 10 11 17 9 43 18 20 19 44 22 -1 23 38", {38, 31}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.count);
    Points in;
    for (size_t i = 0; i < row.count; ++i) in.emplace_back(static_cast<float>(i), 1000.f + 2.f * i);
    const Points fda = cbf::toFdaPoints(in);
    ASSERT_EQ(fda.size(), 21u);
    std::istringstream entries(row.entries);
    for (size_t k = 0; k < 21; ++k) {
      int entry = 0;
      entries >> entry;
      const cv::Point2f expected = k == 18     ? (in[row.pair[0]] + in[row.pair[1]]) / 2.f
                                   : entry < 0 ? cv::Point2f(-1, -1)
                                               : in[static_cast<size_t>(entry)];
      EXPECT_EQ(fda[k], expected) << k;
    }
  }
}

// Eyes level at y 50, mouth corners and middle at distinct heights.
Points maskFace(float eye_dy = 0) {
  Points p;
  for (int i = 0; i < 21; ++i) p.emplace_back(40.f + 2.f * i, 60.f + i);
  p[7] = {40, 50};
  p[10] = {80, 50 + eye_dy};
  p[17] = {45, 95};
  p[18] = {60, 100};
  p[19] = {75, 96};
  return p;
}

TEST(MaskCrop, PlacesTheEyeLineAndTheChosenMouthPoint) {
  struct Case {
    float vis17, vis19, mouth_y;
    const char* why;
  };
  const Case cases[] = {
      {0.9f, 0.6f, 97.f, "both corners seen: the mean of points 17, 18, 19"},
      {0.4f, 0.3f, 95.f, "neither above 0.5, left more visible: point 17"},
      {0.3f, 0.4f, 96.f, "neither above 0.5, right more visible: point 19"},
  };
  const Points p = maskFace();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<float> vis(21, 0.9f);
    vis[17] = c.vis17;
    vis[19] = c.vis19;
    const Matx23 m = crop(p, vis, cbf::MASK_CROP);
    EXPECT_NEAR(apply(m, {56.f, 92.2f}).y, c.mouth_y, 1e-3);
    EXPECT_NEAR(apply(m, {56.f, 51.5f}).y, 50.f, 1e-3);
  }
}

TEST(MaskCrop, SlopeIsTheTangentOfTheEyeRatio) {
  // Eyes 40 apart and 20 down: ratio 0.5. The axis from mouth to eye line is
  // perpendicular to the slope tan(0.5), as trained, not to 0.5.
  const Matx23 m = crop(maskFace(20), std::vector<float>(21, 0.9f), cbf::MASK_CROP);
  const cv::Point2f axis = apply(m, {56.f, 51.5f}) - apply(m, {56.f, 92.2f});
  const float k = std::tan(0.5f);
  EXPECT_NEAR((axis.x + k * axis.y) / cv::norm(axis), 0, 1e-4);
  EXPECT_GT(std::abs(axis.x + 0.5f * axis.y) / cv::norm(axis), 0.02);
}

// Points of the mean shape seen from the front, upright: (X, −Z) × scale + shift.
Points frontalShape(float scale, cv::Point2f shift) {
  Points p;
  for (const auto& s : cbf::kMeanShape) p.push_back(cv::Point2f(s.x, -s.z) * scale + shift);
  return p;
}

cv::Point2f weightedMean(const Points& p, const std::vector<float>& vis,
                         std::initializer_list<int> indices) {
  cv::Point2f sum(0, 0);
  float w = 0;
  for (int i : indices) {
    sum += vis[i] * p[i];
    w += vis[i];
  }
  return sum / w;
}

TEST(ShapeCrops, SideCentreAndScaleFollowTheVisibilitiesAndTheMeanShape) {
  const float sigma = 1.5f;
  const int size = 128;
  const Points p = frontalShape(sigma, {300, 200});
  const float k = sigma / size * 170 / std::sqrt(2.f);
  const cv::Point2f pixel_h(size / 2.f, size / 2.f);

  // Right side, upright, not mirrored.
  Matx23 m = crop(p, kEqual, cbf::FACE_CROP, size);
  const float right[4] = {k, -k, k, k};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(m(i / 2, i % 2), right[i], 1e-4) << i;
  EXPECT_LT(
      cv::norm(apply(m, pixel_h) -
               weightedMean(p, kEqual, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})),
      1e-3);

  // Left side more visible: mirrored, same centre.
  std::vector<float> left_seen = kEqual;
  for (int i : {0, 1, 2, 6, 7, 8, 12, 13, 17}) left_seen[i] = 1.f;
  m = crop(p, left_seen, cbf::FACE_CROP, size);
  const float mirrored[4] = {-k, k, k, k};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(m(i / 2, i % 2), mirrored[i], 1e-4) << i;
  EXPECT_LT(cv::norm(apply(m, pixel_h) -
                     weightedMean(p, left_seen,
                                  {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20})),
            1e-3);

  // One eye: the left one more visible, centred between points 1 and 7, mirrored.
  std::vector<float> eyes = kEqual;
  for (int i : {6, 7, 8}) eyes[i] = 0.9f;
  for (int i : {9, 10, 11}) eyes[i] = 0.2f;
  m = crop(p, eyes, cbf::EYE_CROP, size);
  EXPECT_LT(cv::norm(apply(m, pixel_h) - (p[1] + p[7]) / 2.f), 1e-3);
  EXPECT_LT(m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0), 0) << "mirrored";
  EXPECT_NEAR(m(1, 1), sigma / size * 60 / std::sqrt(2.f), 1e-4);

  // Nose and mouth: the visibility-weighted mean of its six points.
  std::vector<float> uneven = kEqual;
  uneven[13] = 0.1f;
  uneven[18] = 1.f;
  m = crop(p, uneven, cbf::NOSE_MOUTH_CROP, size);
  EXPECT_LT(cv::norm(apply(m, pixel_h) - weightedMean(p, uneven, {13, 14, 15, 17, 18, 19})), 1e-3);
  EXPECT_NEAR(m(1, 1), sigma / size * 100 / std::sqrt(2.f), 1e-4);
}

TEST(CropMatrix, RefusesBadArguments) {
  const Points p21 = withFive(kTemplate);
  const std::vector<float> vis20(20, 0.5f);
  const std::string refused_count =
      "Assertion 'points.size() == 21 || points.size() == 470 || points.size() == 31 || "
      "points.size() == 101 || "
      "points.size() == 47' failed, error code: 0x00000000.";
  struct Case {
    Points points;
    std::vector<float> vis;
    cbf::CropType type;
    int size, border;
    bool construct;
    std::string text;
    const char* why;
  };
  const std::vector<Case> cases = {
      {p21, kEqual, cbf::FACE_CROP, 0, 0, false,
       "Assertion 'base_crop_size > 0' failed, error code: 0xb90dcb06.", "no size"},
      {p21, kEqual, cbf::FACE_CROP, 112, -1, false,
       "Assertion 'crop_border_size >= 0' failed, error code: 0x0c69a195.", "negative border"},
      {p21, vis20, cbf::FACE_CROP_INSIGHTFACE, 112, 0, false,
       "Assertion 'points_visibility.size() == 21 || construct_fda_kps' failed, error code: "
       "0x127c4cf3.",
       "20 visibilities, no conversion"},
      {Points(31), std::vector<float>(31), cbf::FACE_CROP_INSIGHTFACE, 112, 0, false,
       "Assertion 'points.size() == 21 || construct_fda_kps' failed, error code: 0x027cf904.",
       "31 points, no conversion"},
      {p21, kEqual, cbf::FACE_CROP, 112, 0, true,
       "Assertion failed (Construct fda kps supported only for FACE_CROP_INSIGHTFACE and "
       "MASK_CROP), error code: "
       "0x3317b367.",
       "conversion for a face crop"},
      {p21, kEqual, cbf::EYE_CROP, 112, 0, true,
       "Assertion failed (Construct fda kps supported only for FACE_CROP_INSIGHTFACE and "
       "MASK_CROP), error code: "
       "0x3317b367.",
       "conversion for an eye crop"},
      {p21, kEqual, cbf::NOSE_MOUTH_CROP, 112, 0, true,
       "Assertion failed (Construct fda kps supported only for FACE_CROP_INSIGHTFACE and "
       "MASK_CROP), error code: "
       "0x3317b367.",
       "conversion for a nose and mouth crop"},
      {p21, kEqual, static_cast<cbf::CropType>(5), 112, 0, false,
       "Assertion 'false' failed, error code: 0x8c46c545.", "crop type 5"},
      {p21, kEqual, cbf::FACE_CROP_INSIGHTFACE, 112, 1, false,
       "Assertion 'crop_border_size == 0' failed, error code: 0x25e473bb.",
       "border for the five-point crop"},
      {p21, kEqual, cbf::MASK_CROP, 112, 1, false,
       "Assertion 'crop_border_size == 0' failed, error code: 0x5299d325.",
       "border for the mask crop"},
      {p21, kEqual, cbf::MASK_CROP, 200, 0, false,
       "Assertion 'base_crop_size == 112' failed, error code: 0xe0b8111a.",
       "mask crop of size 200"},
      {Points(50), std::vector<float>(50), cbf::FACE_CROP_INSIGHTFACE, 112, 0, true, refused_count,
       "50 points have no conversion"},
      {Points(31), std::vector<float>(3), cbf::MASK_CROP, 112, 0, true,
       "Assertion 'points_visibility.size() > 19' failed, error code: 0x5c1e7a0d.",
       "mask crop without the mouth corners' visibilities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      crop(c.points, c.vis, c.type, c.size, {0, 0, 1}, {0, -1, 0}, c.construct, c.border);
      ADD_FAILURE() << "no error";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

TEST(CropMatrix, ConversionOfTwentyOnePointsUsesThemAsTheyCome) {
  cv::Point2f five[5];
  for (int j = 0; j < 5; ++j) five[j] = kTemplate[j] * 1.3f + cv::Point2f(7, 9);
  const Points p = withFive(five);
  const Matx23 converted =
      crop(p, std::vector<float>(20, 0.5f), cbf::FACE_CROP_INSIGHTFACE, 112, {}, {}, true);
  const Matx23 plain = crop(p, kEqual, cbf::FACE_CROP_INSIGHTFACE);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(converted.val[i], plain.val[i]) << i;
}

}  // namespace crop_by_fda_test
