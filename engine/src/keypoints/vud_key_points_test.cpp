/*
 * Pins the rules of the landmark set: which inputs each check rejects, with the exact code and
 * text, and which point each constructor assigns to a feature. Failures run from one table of
 * small lambdas, each built to break a single rule while satisfying those tested before it. The
 * input generators encode a point's index in its coordinates, so a lookup that lands on the wrong
 * point is visible in the result.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "keypoints/vud_key_points.h"
#include "vud/utils/rassert.h"

namespace vud::fitter {
namespace {

using KP = VudKeyPoints;

// Point i is (i, 2i), which makes the index readable from the coordinates.
std::vector<cv::Point2f> floats(int n) {
  std::vector<cv::Point2f> out;
  for (int i = 0; i < n; ++i) out.emplace_back(static_cast<float>(i), static_cast<float>(2 * i));
  return out;
}
std::vector<cv::Point2d> doubles(int n) {
  std::vector<cv::Point2d> out;
  for (int i = 0; i < n; ++i) out.emplace_back(i, 2 * i);
  return out;
}
// Makes a point with a label and a score only; the coordinates stay 0 because the checks do not
// look at them.
KP::VudPoint point(int feature, float visibility = -1) {
  KP::VudPoint p;
  p.feature = feature;
  p.visibility_score = visibility;
  return p;
}
KP withPoints(std::vector<KP::VudPoint> points, int source = KP::PS_FDA,
              bool points_visibility = false) {
  KP kp;
  kp.points_source = source;
  // Set ahead of setPoints so that its own score check sees the flag.
  kp.with_points_visibility = points_visibility;
  kp.setPoints(points);
  return kp;
}
// Gives a top direction of length |z| and a valid front direction. The unnamed point is needed
// because assertCorrect returns early on an empty set and would never reach the directions.
KP withTop(float z) {
  KP kp = withPoints({point(-1)});
  kp.with_directions = true;
  kp.top_direction = {0, 0, z};
  kp.front_direction = {0, 0, 1};
  return kp;
}

// One row of the table: `run` does the whole scenario, so a failure during construction and one in
// a later check are handled alike.
struct Failure {
  const char* name;
  std::function<void()> run;
  uint32_t code;  // 0: must succeed
  std::string text;
};

TEST(VudKeyPoints, ChecksFailWithTheirCodeAndText) {
  // The text is compared as well as the code, and it contains the source of the condition, so
  // rewording a RASSERT expression means updating its row here.
  const std::vector<Failure> cases = {
      {"default set passes", [] { KP().assertCorrect(); }, 0, ""},
      {"unset source with a point", [] { withPoints({point(-1)}, -2).assertCorrect(); },
       0x85b81a18, "Assertion 'points_source >= -1' failed, error code: 0x85b81a18."},
      {"source 7", [] { withPoints({point(-1)}, 7).assertCorrect(); }, 0xdc64400e,
       "Assertion 'points_source < PS_COUNT' failed, error code: 0xdc64400e."},
      {"operator[] on empty set", [] { (void)KP()[KP::FF_LEFT_EYE]; }, 0xf8e44365,
       "Assertion 'index >= 0' failed, error code: 0xf8e44365."},
      {"operator[] feature 20", [] { (void)KP()[20]; }, 0x74ab09fa,
       "Assertion '_feature >= 0 && _feature < FEATURES_COUNT' failed, error code: 0x74ab09fa."},
      {"operator[] index past list",
       [] {
         KP kp = withPoints({point(10)});
         // Only point 0 exists, so an index of 5 passes the check for an absent feature and is
         // stopped by the one on the list size.
         kp.feature2index[KP::FF_RIGHT_EYE] = 5;
         (void)kp[KP::FF_RIGHT_EYE];
       },
       0xb240888c, "Assertion 'index < (int) points.size()' failed, error code: 0xb240888c."},
      {"isAvailable feature -1", [] { (void)KP().isAvailable(-1); }, 0x5e8bfa02,
       "Assertion 'feature >= 0 && feature < FEATURES_COUNT' failed, error code: 0x5e8bfa02."},
      {"duplicate feature", [] { withPoints({point(3), point(3)}); }, 0x947ba12b,
       "Assertion 'feature2index[p.feature] == -1' failed, error code: 0x947ba12b."},
      {"feature 20", [] { withPoints({point(20)}); }, 0x9378433e,
       "Assertion 'p.feature >= 0 && p.feature < FEATURES_COUNT' failed, error code: 0x9378433e."},
      {"feature -5", [] { withPoints({point(-5)}); }, 0x9378433e,
       "Assertion 'p.feature >= 0 && p.feature < FEATURES_COUNT' failed, error code: 0x9378433e."},
      {"visibility 1.5 unflagged", [] { withPoints({point(1, 1.5f)}).assertCorrect(); }, 0, ""},
      {"visibility 1.5 flagged", [] { withPoints({point(1, 1.5f)}, KP::PS_FDA, true); },
       0xa43c0b21,
       "Assertion '(p.visibility_score >= 0 && p.visibility_score <= 1) || "
       "!with_points_visibility' failed, error code: 0xa43c0b21."},
      {"visibility flagged after setPoints",
       [] {
         KP kp = withPoints({point(1, 1.5f)});
         // The score of 1.5 got through setPoints while the flag was off; raising the flag
         // afterwards leaves assertCorrect to find it, with a different code from the row above.
         kp.with_points_visibility = true;
         kp.assertCorrect();
       },
       0x5ddba1f7,
       "Assertion '(p.visibility_score >= 0 && p.visibility_score <= 1) || "
       "!with_points_visibility' failed, error code: 0x5ddba1f7."},
      {"face visibility 2",
       [] {
         KP kp = withPoints({point(1)});
         kp.with_face_visibility = true;
         // Just the upper end of the 0 to 1 range is tried, with the flag on; the flag alone would
         // also fail, as the default score is -1.
         kp.face_visibility_score = 2;
         kp.assertCorrect();
       },
       0x09024451,
       "Assertion '(face_visibility_score >= 0 && face_visibility_score <= 1) || "
       "!with_face_visibility' failed, error code: 0x09024451."},
      {"top direction 1.0005", [] { withTop(1.0005f).assertCorrect(); }, 0, ""},
      {"top direction 1.002", [] { withTop(1.002f).assertCorrect(); }, 0x944a45d1,
       "Assertion 'std::abs<float>(cv::norm(top_direction) - 1.f) < 0.001f || "
       "!with_directions' failed, error code: 0x944a45d1."},
      {"front direction 0",
       [] {
         KP kp = withTop(1);
         // A zero vector has length 0, which is 1 away from unit length. The top direction is
         // valid, so the check before this one passes.
         kp.front_direction = {0, 0, 0};
         kp.assertCorrect();
       },
       0x544941f5,
       "Assertion 'std::abs<float>(cv::norm(front_direction) - 1.f) < 0.001f || "
       "!with_directions' failed, error code: 0x544941f5."},
      {"point feature 25 set directly",
       [] {
         KP kp = withPoints({point(-1)});
         // Written straight into the point, because setPoints would refuse 25 itself under another
         // code.
         kp.points[0].feature = 25;
         kp.assertCorrect();
       },
       0x89e0063d,
       "Assertion 'p.feature >= -1 && p.feature < FEATURES_COUNT' failed, error code: 0x89e0063d."},
      {"index past list",
       [] {
         KP kp = withPoints({point(-1)});
         // With one point in the list, 1 is the first index past its end.
         kp.feature2index[4] = 1;
         kp.assertCorrect();
       },
       0x5083923e,
       "Assertion 'feature2index[i] < (int) points.size()' failed, error code: 0x5083923e."},
      {"index and feature disagree",
       [] {
         KP kp = withPoints({point(-1)});
         // Index 0 is within the list, but that point is unnamed, so its feature of -1 disagrees
         // with entry 4.
         kp.feature2index[4] = 0;
         kp.assertCorrect();
       },
       0x35d84ecb,
       "Assertion 'feature2index[i] < 0 || points[feature2index[i]].feature == i' failed, "
       "error code: 0x35d84ecb."},
      {"FDA 22 points", [] { constructFdaKeyPoints(floats(22), {}); }, 0x956233db,
       "Assertion 'points.size() == 21' failed, error code: 0x956233db."},
      {"FDA 20 visibilities", [] { constructFdaKeyPoints(floats(21), std::vector<float>(20, 0.5f)); },
       0xbff17954,
       "Assertion 'points_visibility.size() == points.size() || points_visibility.empty()' "
       "failed, error code: 0xbff17954."},
      {"mesh 469 points", [] { constructMeshKeyPoints(floats(469), {}); }, 0x956233db,
       "Assertion 'points.size() == 470' failed, error code: 0x956233db."},
      {"iris 39 points", [] { constructIrisKeyPoints(floats(39), {}); }, 0xe3f1aa79,
       "Assertion 'points.size() == 40' failed, error code: 0xe3f1aa79."},
  };
  // The trace adds the row's name to any message, since all rows fail from the same few lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      // Reached only when nothing was thrown, which is right just for rows with code 0.
      EXPECT_EQ(c.code, 0u) << "no failure";
    } catch (const utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
}

// The source of -2 and the score of -1 are values that would not pass their checks in a filled
// set, so they mark fields nobody has set.
TEST(VudKeyPoints, DefaultAndEmptySets) {
  KP kp;
  EXPECT_TRUE(kp.empty());
  EXPECT_EQ(kp.points_source, -2);
  EXPECT_EQ(kp.face_visibility_score, -1);
  EXPECT_FALSE(kp.isAvailable(KP::FF_LEFT_EYE));
  for (int f = 0; f < KP::FEATURES_COUNT; ++f) EXPECT_EQ(kp.feature2index[f], -1);
}

TEST(VudKeyPoints, BuildersNameTheirFeatures) {
  const KP lbf68 = constructLbf68KeyPoints(doubles(68));
  // The twelve features a plain 68-point set can name; 10 and 11 are left out because their points
  // would be 68 and 69.
  for (int f : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13}) EXPECT_TRUE(lbf68.isAvailable(f)) << f;
  EXPECT_FALSE(lbf68.isAvailable(KP::FF_LEFT_EYE));
  EXPECT_FALSE(lbf68.isAvailable(KP::FF_RIGHT_EYE));
  // Two extra points are enough to make both eye features available, with the source unchanged.
  const KP lbf70 = constructLbf68KeyPoints(doubles(70));
  EXPECT_EQ(lbf70.feature2index[KP::FF_LEFT_EYE], 68);
  EXPECT_EQ(lbf70.feature2index[KP::FF_RIGHT_EYE], 69);
  // Point 69 is (69, 138), so the lookup is checked through to the coordinates.
  EXPECT_EQ(lbf70[KP::FF_RIGHT_EYE], cv::Point2d(69, 138));
  EXPECT_EQ(lbf70.points_source, KP::PS_LBF68);

  const KP fda = constructFdaKeyPoints(floats(21), {});
  ASSERT_EQ(fda.points.size(), 21u);
  EXPECT_FALSE(fda.with_points_visibility);
  // Without scores the points keep -1 and no zero or default visibility is invented.
  for (const auto& p : fda.points) EXPECT_EQ(p.visibility_score, -1);
  EXPECT_EQ(fda.feature2index[KP::FF_LEFT_EYE], 7);
  EXPECT_EQ(fda.feature2index[KP::FF_MOUTH], 18);
  // This fitter's column has no point for the top of the mouth, although it names the mouth as a
  // whole, so the entry stays -1.
  EXPECT_EQ(fda.feature2index[KP::FF_MOUTH_TOP], -1);
  const KP fda_vis = constructFdaKeyPoints(floats(21), std::vector<float>(21, 0.25f));
  // 0.25 has an exact float form, so comparing for equality is sound.
  EXPECT_EQ(fda_vis.points[3].visibility_score, 0.25f);
  // Supplying scores does not raise the flag; a caller who wants them checked sets it and calls
  // assertCorrect.
  EXPECT_FALSE(fda_vis.with_points_visibility);

  std::vector<cv::Point3f> mesh3;
  // Same coordinates with z = 0, which is what the 2D overload is expected to produce for itself.
  for (const auto& p : floats(470)) mesh3.emplace_back(p.x, p.y, 0.f);
  const KP from2 = constructMeshKeyPoints(floats(470), {});
  const KP from3 = constructMeshKeyPoints(mesh3, {});
  ASSERT_EQ(from2.points.size(), from3.points.size());
  // Labels and coordinates are compared point by point, so the two overloads must agree on the
  // whole set and not just on the named points.
  for (size_t i = 0; i < from2.points.size(); ++i) {
    EXPECT_EQ(from2.points[i].feature, from3.points[i].feature);
    EXPECT_EQ(from2.getAllCvPoints3D()[i], from3.getAllCvPoints3D()[i]);
  }
  EXPECT_EQ(from2.feature2index, from3.feature2index);
  EXPECT_EQ(from2.feature2index[KP::FF_RIGHT_EYE], 469);

  const KP eyes = constructEyesKeyPoints({1, 2}, {3, 4});
  ASSERT_EQ(eyes.points.size(), 2u);
  // Two bare eye positions come from no fitter, so the source is -1, which assertCorrect accepts.
  EXPECT_EQ(eyes.points_source, KP::PS_UNDEFINED);
  EXPECT_EQ(eyes.points[0].feature, KP::FF_LEFT_EYE);
  EXPECT_EQ(eyes.points[1].feature, KP::FF_RIGHT_EYE);
  EXPECT_EQ(eyes[KP::FF_LEFT_EYE], cv::Point2d(1, 2));
  EXPECT_EQ(eyes[KP::FF_RIGHT_EYE], cv::Point2d(3, 4));

  const KP iris = constructIrisKeyPoints(floats(40), {});
  EXPECT_EQ(iris.points_source, KP::PS_IRIS);
  // The second half of the 40 points starts at 20, and that first point stands for the right eye.
  EXPECT_EQ(iris.feature2index[KP::FF_RIGHT_EYE], 20);
}

}  // namespace
}  // namespace vud::fitter
