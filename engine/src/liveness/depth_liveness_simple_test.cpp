// "the_one" on synthetic depth maps of a head, a board and a bent photo
// (depth_frames.h), its fits on exact surfaces, its face region's edges and
// its configuration checks.
#include "liveness/depth_liveness_simple.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "astronaut_sample.h"
#include "depth_frames.h"
#include "engine_root_test.h"
#include "raw_sample_test_access.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::depth_liveness_simple_test {
namespace {

using engine_testing::DepthScene;
using Shape = DepthScene::Shape;
using Points = DepthLivenessEstimatorSimple::Points;

// Drives the surface-fit estimator from its configuration down to its least-squares solver. The
// fixture finds the configuration file under the engine root and builds estimators from it through
// the factory, overriding single values where a case needs it. Frame tests pair the astronaut's
// sample with a depth map and read the Fit, so they check residuals or point counts as well as the
// verdict. The solver, the two surface fits and the face ellipse are called directly, on inputs
// whose answers can be worked out by hand. No estimator is kept from one test to the next.
class DepthTheOne : public engine_testing::EngineRootTest {
 protected:
  std::string conf() const { return root_ + "/conf/facerec/depth_liveness_the_one.xml"; }

  // Names and values are parallel lists: the count passed on comes from names alone, so values
  // must be at least as long. With both empty the file's own values apply.
  std::unique_ptr<DepthLivenessEstimatorSimple> make(std::vector<const char*> names = {},
                                                     std::vector<double> values = {}) const {
    auto made = DepthLivenessEstimator::createDepthLivenessEstimator(
        conf().c_str(), static_cast<int>(names.size()), names.data(), values.data());
    auto* simple = dynamic_cast<DepthLivenessEstimatorSimple*>(made.get());
    EXPECT_NE(simple, nullptr);
    // Ownership moves only after the cast succeeded. On a failed cast `made` still deletes the
    // object, and the caller gets null beside the recorded failure.
    if (simple) made.release();
    return std::unique_ptr<DepthLivenessEstimatorSimple>(simple);
  }
};

// The astronaut's sample with both eyes at the left eye.
RawSample eyesAtOnePoint() {
  RawSample sample = engine_testing::astronautSample();
  // A copy is edited and handed back through setPoints. Entries 7 and 10 are the two eyes; once
  // they coincide the eye distance is 0, and so is the ellipse's sum of distances.
  auto points = RawSampleTestAccess::keypoints(sample).points;
  const auto& left = points[7];
  points[10].x = left.x;
  points[10].y = left.y;
  RawSampleTestAccess::keypoints(sample).setPoints(points);
  return sample;
}

TEST_F(DepthTheOne, SyntheticFramesGiveTheirVerdictsWithResidualsClearOfTheThresholds) {
  const auto estimator = make();
  ASSERT_NE(estimator, nullptr);
  const RawSample astronaut = engine_testing::astronautSample();
  const RawSample one_point = eyesAtOnePoint();

  // Each class leaves a factor of two to the thresholds listed in the header, 3 mm for the plane
  // and 1.5 mm for the quadric: "above" asks for at least 6 and 3, "below" for at most 1.5 and
  // 0.75. A small numeric drift therefore cannot flip a verdict unnoticed.
  enum class Residuals { kNone, kBothAbove, kPlaneBelow, kOnlyQuadricBelow };
  struct Case {
    DepthScene scene;
    const RawSample* sample;
    DepthLivenessEstimator::Verdict verdict;
    Residuals residuals;
    const char* why;
  };
  const auto scene = [](Shape shape) {
    DepthScene s;
    s.shape = shape;
    return s;
  };
  DepthScene half = scene(Shape::kRelief);
  half.scale = 0.5f;
  DepthScene fine = scene(Shape::kRelief);
  fine.unit_mm = 0.125f;
  // Copied once the scale of `half` is set, so this scene carries both changes.
  DepthScene half_fine = half;
  half_fine.unit_mm = 0.125f;
  DepthScene noisy = scene(Shape::kRelief);
  noisy.noise_mm = 1;
  DepthScene tilted = scene(Shape::kBoard);
  tilted.tilt_degrees = 20;
  DepthScene holes = scene(Shape::kRelief);
  holes.holes = 0.6f;
  DepthScene away = scene(Shape::kBoard);
  away.offset = {-1000, 10};
  DepthScene hand = scene(Shape::kRelief);
  hand.hand = true;

  const Case cases[] = {
      {scene(Shape::kRelief), &astronaut, DepthLivenessEstimator::REAL, Residuals::kBothAbove,
       "a head at about 670 mm"},
      {half, &astronaut, DepthLivenessEstimator::REAL, Residuals::kBothAbove,
       "twice the pixels, at about 335 mm"},
      {fine, &astronaut, DepthLivenessEstimator::REAL, Residuals::kBothAbove, "0.125 mm units"},
      {half_fine, &astronaut, DepthLivenessEstimator::REAL, Residuals::kBothAbove,
       "scale 0.5 in 0.125 mm units"},
      {noisy, &astronaut, DepthLivenessEstimator::REAL, Residuals::kBothAbove, "1 mm of noise"},
      {scene(Shape::kBoard), &astronaut, DepthLivenessEstimator::FAKE, Residuals::kPlaneBelow,
       "a board facing the camera"},
      {tilted, &astronaut, DepthLivenessEstimator::FAKE, Residuals::kPlaneBelow,
       "a board turned by 20 degrees"},
      {scene(Shape::kBent), &astronaut, DepthLivenessEstimator::FAKE, Residuals::kOnlyQuadricBelow,
       "a photo bent round a cylinder"},
      {scene(Shape::kZeros), &astronaut, DepthLivenessEstimator::NOT_ENOUGH_DATA, Residuals::kNone,
       "no measurement"},
      {holes, &astronaut, DepthLivenessEstimator::NOT_ENOUGH_DATA, Residuals::kNone,
       "holes over 60 % of the region"},
      {scene(Shape::kBoard), &one_point, DepthLivenessEstimator::NOT_ENOUGH_DATA, Residuals::kNone,
       "both eyes at one point: no region"},
      {away, &astronaut, DepthLivenessEstimator::NOT_ENOUGH_DATA, Residuals::kNone,
       "eyes mapped outside the map"},
      {hand, &astronaut, DepthLivenessEstimator::NOT_ENOUGH_DATA, Residuals::kNone,
       "a hand at 300 mm: the face lies beyond the window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const DepthFrame frame = engine_testing::astronautDepth(c.scene);
    const DepthLivenessEstimatorSimple::Fit fit = estimator->fit(*c.sample, frame);
    EXPECT_EQ(fit.verdict, c.verdict);
    // The verdict is asked for by both entry points, so that estimate cannot drift from fit.
    EXPECT_EQ(estimator->estimate(*c.sample, frame), c.verdict);
    switch (c.residuals) {
      case Residuals::kBothAbove:
        EXPECT_GE(fit.plane_error, 6.f);
        EXPECT_GE(fit.sqsurf_error, 3.f);
        break;
      case Residuals::kPlaneBelow:
        // The lower bound rules out -1, the mark of a residual that was not computed, which would
        // otherwise pass as a very good fit. The quadric's residual is left open here, since a
        // close plane settles the verdict.
        EXPECT_GE(fit.plane_error, 0.f);
        EXPECT_LE(fit.plane_error, 1.5f);
        break;
      case Residuals::kOnlyQuadricBelow:
        EXPECT_GE(fit.plane_error, 6.f);
        EXPECT_GE(fit.sqsurf_error, 0.f);
        EXPECT_LE(fit.sqsurf_error, 0.75f);
        break;
      case Residuals::kNone:
        EXPECT_EQ(fit.plane_error, -1.f);
        break;
    }
    // The window reaches 250 mm behind the nearest point: with the hand at 300 mm it ends near 550
    // mm, short of the head at about 670 mm. Fewer than half of the region's pixels may remain,
    // which is below the least valid proportion of 0.5.
    if (c.scene.hand) {
      // Only the hand's points stay in the window behind it.
      EXPECT_GT(fit.kept_points, 0);
      EXPECT_LT(fit.kept_points * 2, fit.region_pixels);
    }
  }
}

TEST_F(DepthTheOne, OverriddenValuesWinOverTheFile) {
  const RawSample sample = engine_testing::astronautSample();
  const DepthFrame head = engine_testing::astronautDepth({});
  EXPECT_EQ(make()->estimate(sample, head), DepthLivenessEstimator::REAL);
  // With the limit raised from 3 to 50 mm even the relief of a head counts as a plane, so the same
  // frame turns from REAL to FAKE. That happens only if the override reaches the fit.
  EXPECT_EQ(make({"plane_error_threshold"}, {50})->estimate(sample, head),
            DepthLivenessEstimator::FAKE);
}

TEST(DepthSurfaceFit, ExactSurfacesFitWithinAThousandthOfAMillimetre) {
  // A grid of 41 x 51 points, x from -60 to 60 mm and z from -75 to 75 mm. All distances lie
  // between 512 and 1024, where neighbouring floats are about 0.00006 apart, so rounding alone
  // stays well under the limit of 0.001.
  Points plane, quadric;
  for (int i = -20; i <= 20; ++i)
    for (int j = -25; j <= 25; ++j) {
      const float x = 3.f * i, z = 3.f * j;
      plane.emplace_back(x, 650 + 0.3f * x - 0.2f * z, z);
      // The same plane with all three second-degree terms added, so a quadric fit that lacked one
      // of them would fail. At x = 60 the x * x term alone adds 36 mm.
      quadric.emplace_back(
          x, 650 + 0.3f * x - 0.2f * z + 0.004f * x * z + 0.01f * x * x - 0.006f * z * z, z);
    }
  EXPECT_LT(DepthLivenessEstimatorSimple::compute_plane_error(plane), 1e-3f);
  EXPECT_LT(DepthLivenessEstimatorSimple::compute_sqsurf_error(quadric), 1e-3f);
  // The plane cannot follow the bend.
  EXPECT_GT(DepthLivenessEstimatorSimple::compute_plane_error(quadric), 1.f);
}

TEST(DepthSurfaceFit, SolveRefusesMalformedSystemsAndSolvesSingularOnes) {
  struct Case {
    std::vector<std::vector<float>> a;
    std::vector<float> b;
    const char* text;
    uint32_t code;
    const char* why;
  };
  // Each row passes the checks listed before it and fails its own: the two empty rows, for
  // instance, match the two right sides in number and so get as far as the check of the first
  // row's length.
  const Case cases[] = {
      {{}, {}, "Assertion 'a.size() > 0' failed, error code: 0x684ffdf5.", 0x684ffdf5, "no rows"},
      {{{1, 2}},
       {1, 2},
       "Assertion 'a.size() == b.size()' failed, error code: 0x28d749d0.",
       0x28d749d0,
       "more right sides than rows"},
      {{{}, {}},
       {1, 2},
       "Assertion 'a[0].size() > 0' failed, error code: 0x937f0d85.",
       0x937f0d85,
       "an empty first row"},
      {{{1, 2}, {1}},
       {1, 2},
       "Assertion 'a[i].size() == n' failed, error code: 0x5421ab76.",
       0x5421ab76,
       "a ragged row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      solve(c.a, c.b);
      ADD_FAILURE() << "solved";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_STREQ(e.what(), c.text);
    }
  }

  // x constant: the columns 1 and x are one; the least-squares answer
  // still reproduces y = 2 + 0.5 z.
  std::vector<std::vector<float>> a;
  std::vector<float> b;
  for (int k = 0; k < 20; ++k) {
    a.push_back({1.f, 4.f, static_cast<float>(k)});
    b.push_back(2 + 0.5f * k);
  }
  // Only the sum s[0] + 4 * s[1] = 2 is determined: (2, 0, 0.5) and (0, 0.5, 0.5) fit equally
  // well. The loop therefore compares predicted values and not coefficients.
  const std::vector<float> s = solve(a, b);
  ASSERT_EQ(s.size(), 3u);
  for (int k = 0; k < 20; ++k) EXPECT_NEAR(s[0] + 4 * s[1] + k * s[2], b[k], 1e-3) << k;
}

TEST(DepthFaceRegion, EyeDistanceFortyScansABoxOfOneHundredByEightyThree) {
  // Eyes 40 apart, the ellipse's centre 0.3 * 40 below them at (200, 112).
  const FaceEllipse e =
      FaceEllipse::around({180, 100}, {220, 100}, 0.4f, 1.f, 2.5f, false, 640, 480);
  // The sum is 2.5 * 40 = 100, so the half axis down the face is 50 and the rows start at 112 - 50
  // = 62. The foci (200, 84) and (200, 140) lie 28 from the centre, which makes the other half
  // axis sqrt(50 * 50 - 28 * 28), about 41.4: 83 columns from 158.
  EXPECT_EQ(e.s, 100.f);
  EXPECT_EQ(e.row1 - e.row0, 100);
  EXPECT_EQ(e.col1 - e.col0, 83);
  EXPECT_EQ(e.row0, 62);
  EXPECT_EQ(e.col0, 158);
  EXPECT_TRUE(e.holds(200, 112));
  // The box's corner is scanned but lies outside the ellipse: its distances to the foci are about
  // 47 and 89, together more than 100.
  EXPECT_FALSE(e.holds(158, 62));

  // Past the top left corner: clipped to the map.
  const FaceEllipse corner =
      FaceEllipse::around({-10, 5}, {30, 5}, 0.4f, 1.f, 2.5f, false, 640, 480);
  EXPECT_EQ(corner.row0, 0);
  EXPECT_EQ(corner.col0, 0);
  // The centre is now (10, 17), 190 columns further left than before, so the right edge moves from
  // 241 to 51. Clipping the left edge must not shift it.
  EXPECT_EQ(corner.col1, 51);
}

// A board at 1000 mm seen by the astronaut's sample through `offset`.
DepthFrame board(int rows, int cols, cv::Point2f offset) {
  // The generated frame supplies the remaining fields; the map and its offset are replaced. The
  // offset is subtracted from image coordinates: an eye at x = 203 with offset 224 lands at -21.
  DepthFrame frame = engine_testing::astronautDepth({});
  frame.depth = cv::Mat(rows, cols, CV_16UC1, cv::Scalar(1000));
  frame.depth_map_2_image_offset_x = offset.x;
  frame.depth_map_2_image_offset_y = offset.y;
  return frame;
}

TEST_F(DepthTheOne, RegionsPastTheBorderAndMapsOfOneColumn) {
  const RawSample sample = engine_testing::astronautSample();
  // One column offers about a hundred points at most, too few for the file's 200, so the limit is
  // lowered to the least value the configuration accepts.
  const auto estimator = make({"min_face_points"}, {50});

  // Eyes mapped to (-21, 50) and (22, 52): one column of the region is in
  // the map, and every point has the same x.
  const DepthLivenessEstimatorSimple::Fit column = estimator->fit(sample, board(200, 1, {224, 51}));
  EXPECT_EQ(column.verdict, DepthLivenessEstimator::FAKE);
  EXPECT_GT(column.region_pixels, 50);
  EXPECT_LT(column.region_pixels, 120);
  EXPECT_EQ(column.kept_points, column.region_pixels);

  // Eyes near the top: the top row is in the region. Its pixels of 1010
  // between pixels of 1000 differ by 20 from their own row, counted twice
  // since the row above is the row itself, and by 30 from the row below:
  // 70 mm is over the limit of 60. Counted once they would pass.
  const cv::Point2f offset(203 - 300, 101 - 10);
  const DepthFrame flat = board(480, 640, offset);
  DepthFrame ridged = board(480, 640, offset);
  // Odd columns only, so each raised pixel has 1000 on both sides. The pixels around them stay
  // under the limit: one of 1000 in the top row collects 2 * 20 = 40 mm.
  for (int i = 1; i < 640; i += 2) ridged.depth.at<uint16_t>(0, i) = 1010;
  const DepthLivenessEstimatorSimple::Fit before = estimator->fit(sample, flat);
  const DepthLivenessEstimatorSimple::Fit after = estimator->fit(sample, ridged);
  // The region is rebuilt from the mapped eyes to count the raised pixels inside it. Exactly these
  // must be missing from the kept points.
  const FaceEllipse region =
      FaceEllipse::around({300, 10}, {343, 12}, 0.4f, 1.f, 2.5f, false, 640, 480);
  ASSERT_EQ(region.row0, 0);
  int raised = 0;
  for (int i = 1; i < 640; i += 2) raised += region.holds(i, 0);
  // Without raised pixels in the region the comparison of kept points would prove nothing.
  ASSERT_GT(raised, 5);
  EXPECT_EQ(before.region_pixels, after.region_pixels);
  EXPECT_EQ(after.kept_points, before.kept_points - raised);
}

TEST_F(DepthTheOne, NeighbourSumsDoNotWrapAtSixteenBits) {
  // Pixels of 8192 (1024 mm in units of 0.125 mm) each among eight holes:
  // the sum of differences is 8 * 8192 = 65,536, which 16 bits would wrap
  // to 0, a perfectly smooth pixel.
  const RawSample sample = engine_testing::astronautSample();
  DepthFrame frame = board(480, 640, {20, 10});
  frame.depth_unit_in_millimeters = 0.125f;
  frame.depth.setTo(0);
  for (int j = 0; j < 480; j += 2)
    for (int i = 0; i < 640; i += 2) frame.depth.at<uint16_t>(j, i) = 8192;
  const DepthLivenessEstimatorSimple::Fit fit = make()->fit(sample, frame);
  EXPECT_GT(fit.region_pixels, 1000);
  // This is the telling check. Only a quarter of the pixels hold a depth, under the least
  // proportion of 0.5, so the verdict could be the same even if wrapped sums let them through. At
  // 1024 mm they are also within the depth limit of 1500.
  EXPECT_EQ(fit.kept_points, 0);
  EXPECT_EQ(fit.verdict, DepthLivenessEstimator::NOT_ENOUGH_DATA);
}

TEST_F(DepthTheOne, ConfigurationChecksInTheirOrder) {
  // Row k spoils its key and every later one: the first check that fails
  // is row k's.
  struct Case {
    const char* key;
    double bad;
    uint32_t code;
    const char* expression;
  };
  // The bad values sit on or close to their bounds: 0.4 and 1.0 equal limits that must be
  // exceeded, and 49.9 would pass if it were rounded to 50. The order of the rows is the order of
  // the checks.
  const Case cases[] = {
      {"min_face_depth", 0, 0xb56fbeae, "_min_face_depth > 0"},
      {"max_face_depth", 0, 0xc23a14bd, "_max_face_depth > 0"},
      {"max_face_depth_range", -1, 0x365b4b90, "_max_face_depth_range > 0"},
      {"plane_error_threshold", 0, 0xab33c72c, "_plane_error_threshold > 0"},
      {"sqsurf_error_threshold", 0, 0xab6d5be0, "_sqsurf_error_threshold > 0"},
      {"min_face_points", 49.9, 0xdebba16a, "_min_face_points >= 50"},
      {"min_valid_depth_proportion", 0.4, 0xa9e6f3c6, "_min_valid_depth_proportion > 0.4f"},
      {"max_face_threshold_neighbours", 1.0, 0x50af7b08, "_max_face_threshold_neighbours > 1.0f"},
  };
  const size_t n = std::size(cases);
  for (size_t k = 0; k < n; ++k) {
    SCOPED_TRACE(cases[k].key);
    std::vector<const char*> names;
    std::vector<double> values;
    // For k = 5 the first five keys keep the file's good values and the last three are bad. If a
    // later check ran first, its code would be reported and the row would fail.
    for (size_t later = k; later < n; ++later) {
      names.push_back(cases[later].key);
      values.push_back(cases[later].bad);
    }
    try {
      make(names, values);
      ADD_FAILURE() << "made";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, cases[k].code);
      EXPECT_EQ(e.what(), "Assertion '" + std::string(cases[k].expression) +
                              "' failed, error code: " + vud::utils::rassert::codeText(e.code) +
                              ".");
    }
  }
  // 50 is enough.
  EXPECT_NE(make({"min_face_points"}, {50}), nullptr);
}

}  // namespace
}  // namespace deze::facerec::depth_liveness_simple_test
