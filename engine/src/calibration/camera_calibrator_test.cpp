/*
 * Checks a camera calibrator from pattern search to undistortion, using prepared views whose true
 * points and camera are known. Searched points are cached per pattern and fed to engines, which
 * accept or refuse each view by its pose, suggest further poses as tips and finally solve for the
 * camera. Expected values come from hand-worked numbers, from the known camera, or from a second
 * computation written here that the engine has to match. Some of those matches are exact, so the
 * order of random draws and the order of the chosen views matter as much as the results.
 */
#include "calibration/camera_calibrator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "calibration_views.h"
#include "vud/utils/rassert.h"

namespace vud::calibration {

// Opens the engine's private state to the tests. The targets and the covered flags come back as
// references, so a test can change them inside a live engine; the pose bounds are copies.
struct CameraCalibratorTestAccess {
  static std::vector<CameraCalibrator::PatternPose>& targets(CameraCalibrator& c) {
    return c._target_poses;
  }
  static std::vector<bool>& covered(CameraCalibrator& c) { return c._target_covered; }
  static CameraCalibrator::PatternPose minPose(const CameraCalibrator& c) { return c._min_pose; }
  static CameraCalibrator::PatternPose maxPose(const CameraCalibrator& c) { return c._max_pose; }
};

}  // namespace vud::calibration

namespace calibration_test {

using vud::calibration::CalibrationSettings;
using vud::calibration::CameraCalibrator;
using vud::calibration::CameraCalibratorTestAccess;
using vud::calibration::CameraParameters;
using Access = CameraCalibratorTestAccess;
namespace views = engine_testing::calibration;

// Runs `f` and requires an Error with exactly this code and message. Any other exception type is
// not caught here and reaches the test framework. Because `text` is a std::string, the message is
// compared by content and not by pointer.
template <class F>
void expectError(F&& f, uint32_t code, const std::string& text) {
  try {
    f();
    ADD_FAILURE() << "nothing thrown";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, code);
    EXPECT_EQ(e.what(), text);
  }
}

// Builds the message of a failed check that carries no hint. The code is passed as text, so its
// spelling, such as 0x04714993 with the leading zero, is part of what is compared.
std::string plain(const std::string& expression, const char* code) {
  return "Assertion '" + expression + "' failed, error code: " + code + ".";
}

// Sets just the image size and the pattern; the solver options keep their defaults, so a test that
// turns one on sees the effect of that option alone.
CalibrationSettings settingsOf(views::Pattern pattern) {
  CalibrationSettings settings;
  settings.image_size = views::kImageSize;
  settings.pattern_type =
      static_cast<CalibrationSettings::PatternType>(views::patternType(pattern));
  settings.pattern_size = views::patternSize(pattern);
  return settings;
}

CalibrationSettings chessboard() { return settingsOf(views::Pattern::kChessboard); }

// The largest distance between found and true points; a finder may start
// at the far corner, which is the same board turned half round, so the
// reversed order counts too.
float deviation(const CameraCalibrator::Points& found, const std::vector<cv::Point2f>& truth) {
  // A missing or partial find gets a distance far beyond any pixel tolerance, and the indexing
  // below can rely on equal sizes.
  if (found.size() != truth.size()) return 1e9f;
  float forward = 0, backward = 0;
  for (size_t k = 0; k < found.size(); ++k) {
    forward = std::max(forward, static_cast<float>(cv::norm(found[k] - truth[k])));
    // With 54 points, found[0] is held against truth[53], found[1] against truth[52], and so on.
    // One order has to fit as a whole: the minimum is taken after the loop, not point by point.
    backward =
        std::max(backward, static_cast<float>(cv::norm(found[k] - truth[truth.size() - 1 - k])));
  }
  return std::min(forward, backward);
}

// Both ends of each range count as inside, for all four components of the pose.
bool inBounds(const CameraCalibrator& engine, const CameraCalibrator::PatternPose& p) {
  const auto low = Access::minPose(engine), high = Access::maxPose(engine);
  return p.x >= low.x && p.x <= high.x && p.y >= low.y && p.y <= high.y && p.size >= low.size &&
         p.size <= high.size && p.tilt >= low.tilt && p.tilt <= high.tilt;
}

// What the engine finds in each view of the pattern, searched once per
// process: the search is the slow part of these tests.
const std::vector<CameraCalibrator::Points>& found(views::Pattern pattern) {
  static std::map<views::Pattern, std::vector<CameraCalibrator::Points>> cache;
  auto& list = cache[pattern];
  // An empty list means the pattern has not been searched yet. One entry is stored per view, even
  // an empty one when nothing was found, so index i here matches index i in views::views(pattern).
  // The returned reference stays good when other patterns are added, since std::map does not move
  // its elements.
  if (list.empty()) {
    const CameraCalibrator engine(settingsOf(pattern));
    for (const auto& view : views::views(pattern)) list.push_back(engine.searchPattern(view.bgr));
  }
  return list;
}

TEST(CalibrationEngine, RefusesSettingsSizeFirst) {
  const std::string type_check =
      "Assertion 'settings.pattern_type == CalibrationSettings::PATTERN_CHESSBOARD || "
      "settings.pattern_type == CalibrationSettings::PATTERN_CIRCLES_GRID || "
      "settings.pattern_type == CalibrationSettings::PATTERN_ASYMMETRIC_CIRCLES_GRID' failed "
      "(CameraCalibrator::initCalibration error: unrecognized pattern type ), error code: "
      "0x299c44aa.";
  // Each row spoils one setting, except the last, which spoils two to show which check runs first.
  // Both pattern sides must exceed 2, so 2 is the largest refused value.
  const struct {
    cv::Size image;
    cv::Size pattern;
    int type;
    uint32_t code;
    std::string text;
    const char* why;
  } cases[] = {
      {{1280, 720},
       {2, 5},
       0,
       0x04714993,
       plain("pattern_size.width > 2", "0x04714993"),
       "two points a row"},
      {{1280, 720},
       {5, 2},
       0,
       0xb65f05af,
       plain("pattern_size.height > 2", "0xb65f05af"),
       "two rows"},
      {{0, 720}, {9, 6}, 0, 0x30ca43d6, plain("image_size.width > 0", "0x30ca43d6"), "no width"},
      {{1280, 0}, {9, 6}, 0, 0x7ffa50c0, plain("image_size.height > 0", "0x7ffa50c0"), "no height"},
      {{1280, 720}, {9, 6}, 3, 0x299c44aa, type_check, "type past the last"},
      {{1280, 720}, {9, 6}, -1, 0x299c44aa, type_check, "negative type"},
      {{1280, 720},
       {2, 5},
       7,
       0x04714993,
       plain("pattern_size.width > 2", "0x04714993"),
       "the sizes are checked before the type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    CalibrationSettings settings;
    settings.image_size = c.image;
    settings.pattern_size = c.pattern;
    settings.pattern_type = static_cast<CalibrationSettings::PatternType>(c.type);
    expectError([&] { CameraCalibrator engine(settings); }, c.code, c.text);
  }
}

TEST(CalibrationEngine, ModelPointsDistancesAndTargetGrid) {
  CameraCalibrator engine(chessboard());
  EXPECT_EQ(CameraCalibrator::patternElementSize({1280, 720}, {9, 6}), 80.f);
  // Points run row by row, offset by half the count: x = (column - 4.5) * 80 and y = (row - 3) *
  // 80. Column 0 of row 0 gives (-360, -240), and column 8 of row 5 gives (280, 160). The origin
  // is therefore half an element away from the middle of the points.
  const auto board = CameraCalibrator::makeBasePattern(80.f, {9, 6}, 0);
  ASSERT_EQ(board.size(), 54u);
  EXPECT_EQ(board[0], cv::Point2f(-360, -240));
  EXPECT_EQ(board[53], cv::Point2f(280, 160));

  // Odd rows of the asymmetric grid sit one element to the right; columns
  // are two elements apart.
  const float e = 10.f;
  const auto asymmetric = CameraCalibrator::makeBasePattern(e, {4, 11}, 2);
  ASSERT_EQ(asymmetric.size(), 44u);
  for (int i = 0; i < 11; ++i) {
    for (int j = 0; j < 4; ++j) {
      SCOPED_TRACE(testing::Message() << "row " << i << " column " << j);
      // For row 1, column 0 this is (2 * (0 - 2) + 1) * 10 = -30, with y = (1 - 5.5) * 10 = -45.
      EXPECT_FLOAT_EQ(asymmetric[i * 4 + j].x, (2 * (j - 2.f) + i % 2) * e);
      EXPECT_FLOAT_EQ(asymmetric[i * 4 + j].y, (i - 5.5f) * e);
    }
  }

  // Right 8 x 6, lower right and lower left 8 x 5 each, lower 9 x 5.
  EXPECT_EQ(engine.makePatternDistances(board).size(), 48u + 40u + 45u + 40u);
  const auto& seen = found(views::Pattern::kChessboard)[0];
  ASSERT_EQ(seen.size(), 54u);
  // The number of neighbour pairs depends on the grid alone, 173 for 9 x 6, so a perspective view
  // and the flat model give lists of equal length.
  EXPECT_EQ(engine.makePatternDistances(seen).size(), engine.makePatternDistances(board).size());

  // The targets exist as soon as the engine is built, before any view, and none of them counts as
  // covered yet.
  EXPECT_EQ(Access::targets(engine).size(), 972u);
  EXPECT_EQ(engine.getPatternSpaceCoverProgress(), 0.f);
  EXPECT_EQ(engine.acceptedCount(), 0u);
}

TEST(CalibrationEngine, FindsEveryPatternNearItsTruePoints) {
  for (const auto pattern : {views::Pattern::kChessboard, views::Pattern::kCirclesGrid,
                             views::Pattern::kAsymmetricCircles}) {
    SCOPED_TRACE(views::patternType(pattern));
    const CameraCalibrator engine(settingsOf(pattern));
    const auto& all = views::views(pattern);
    const auto& points = found(pattern);
    for (size_t i = 0; i < all.size(); ++i) {
      SCOPED_TRACE(i);
      // The limit is 1.5 pixels for the worst point of a view, not for the average.
      EXPECT_LE(deviation(points[i], all[i].points), 1.5f);
    }
    // The grey image must give the same points with no tolerance at all, so one view per pattern
    // is enough to show a difference in how the two inputs are handled.
    EXPECT_EQ(engine.searchPattern(views::toGray(all[3].bgr)), points[3]) << "grey finds the same";
  }
}

TEST(CalibrationEngine, SearchFindsNothingWithoutThePatternAndRefusesOtherImages) {
  CameraCalibrator engine(chessboard());
  const cv::Mat blank(views::kImageSize, CV_8UC3, cv::Scalar(170, 170, 170));
  EXPECT_TRUE(engine.searchPattern(blank).empty());
  // Another pattern is no chessboard.
  EXPECT_TRUE(engine.searchPattern(views::views(views::Pattern::kCirclesGrid)[0].bgr).empty());
  // One column short of the expected 1280 is already refused; images are not rescaled to fit.
  expectError([&] { engine.searchPattern(cv::Mat(720, 1279, CV_8UC3, cv::Scalar::all(0))); },
              0x9dbecbb4, plain("src.size() == _settings.image_size", "0x9dbecbb4"));
  // An empty image also has the wrong size, so getting this code shows that emptiness is checked
  // before size.
  expectError([&] { engine.searchPattern(cv::Mat()); }, 0x8c7652f8,
              "Assertion '!src.empty()' failed (CameraCalibrator::addImage error: image is empty "
              "), error code: 0x8c7652f8.");
}

TEST(CalibrationEngine, AcceptsAPoseOnceAndCoverageOnlyRises) {
  CameraCalibrator engine(chessboard());
  const auto& all = found(views::Pattern::kChessboard);
  const auto& first = all[0];
  // The rest of the test builds on this view being accepted: it sets the starting progress and the
  // first count.
  ASSERT_TRUE(engine.addPattern(first));
  const float progress = engine.getPatternSpaceCoverProgress();
  EXPECT_GT(progress, 0.f);
  // The same points have the same pose as a view already held, so they are refused, and neither
  // the progress nor the count may move.
  EXPECT_FALSE(engine.addPattern(first));
  EXPECT_EQ(engine.getPatternSpaceCoverProgress(), progress);
  EXPECT_EQ(engine.acceptedCount(), 1u);

  expectError(
      [&] {
        // The list is one point short, 53 instead of 54. The two methods check the length
        // separately and report different codes for the same expression.
        engine.addPattern({first.begin(), first.end() - 1});
      },
      0x96e96dac, plain("pattern.size() == _base_pattern.size()", "0x96e96dac"));
  expectError(
      [&] {
        engine.patternPose({first.begin(), first.end() - 1});
      },
      0x4e3a32d4, plain("pattern.size() == _base_pattern.size()", "0x4e3a32d4"));

  float last = progress;
  // Starts at 1 because view 0 was accepted above; the loop adds the others from index 1 on.
  int accepted = 1;
  for (size_t i = 1; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    accepted += engine.addPattern(all[i]) ? 1 : 0;
    const float now = engine.getPatternSpaceCoverProgress();
    // A refused view leaves the progress equal, so the step may be zero but never negative.
    EXPECT_GE(now, last);
    last = now;
  }
  EXPECT_GT(last, progress);
  EXPECT_LT(last, 1.f);
  EXPECT_EQ(accepted, 25) << "the views' poses are distinct";

  auto& covered = Access::covered(engine);
  // The views leave part of the pose space uncovered, so the flags are set by hand to reach the
  // finished state. Progress must then be exactly 1, and with no target left there is nothing to
  // suggest.
  std::fill(covered.begin(), covered.end(), true);
  EXPECT_EQ(engine.getPatternSpaceCoverProgress(), 1.f);
  EXPECT_TRUE(engine.getTip().empty());
}

TEST(CalibrationEngine, PoseMetricWeighsPlacementTwiceAsMuch) {
  const CameraCalibrator::PatternPose a{0.1f, 0.2f, 0.3f, 0.8f};
  const CameraCalibrator::PatternPose b{0.4f, 0.6f, 0.4f, 0.9f};
  // The placement differs by (0.3, 0.4), a distance of 0.5, which weighs 4; size and tilt each
  // differ by 0.1 and weigh 2. The sum is 2 + 0.2 + 0.2 = 2.4.
  EXPECT_FLOAT_EQ(CameraCalibrator::poseMetric(a, b), 4 * 0.5f + 2 * 0.1f + 2 * 0.1f);
  EXPECT_EQ(CameraCalibrator::poseMetric(a, a), 0.f);
}

// The first of the next kTipCandidates candidates of `generator` that lies
// inside the image, within the pose bounds and near a target: drawn here as
// a fresh engine draws them, which the tips of a fresh engine must follow.
CameraCalibrator::Points firstQualifying(std::mt19937& generator, CameraCalibrator& engine) {
  // Keeps the low 31 bits, so the cast to int cannot turn negative, then reduces them to 0..9999.
  const auto draw = [&] { return static_cast<int>(generator() & 0x7fffffffu) % 10000; };
  const auto base = CameraCalibrator::makeBasePattern(80.f, {9, 6}, 0);
  std::vector<cv::Point3f> object;
  for (const auto& p : base) object.emplace_back(p.x, p.y, 0.f);
  // The focal lengths equal half the image, 640 and 360, and the centre is (640, 360). A point at
  // x = -z therefore lands on column 0 and one at x = z on column 1280, which is why the shifts
  // below are drawn from -z up to just under z.
  const cv::Matx33f camera(640, 0, 640, 0, 360, 360, 0, 0, 1);
  CameraCalibrator::Points first;
  for (int j = 0; j < CameraCalibrator::kTipCandidates; ++j) {
    cv::Vec3f r;
    // Each component of the rotation vector runs from -50 to 49.99 radians, in steps of 0.01.
    for (int k = 0; k < 3; ++k) r[k] = static_cast<float>((draw() - 5000) * 0.01);
    // Depth goes from 0 to 19998 in the units of the board points. It has to be drawn before the
    // shifts, which scale with it.
    const float z = static_cast<float>(draw()) * 0.0001f * 2000.f * 10.f;
    const float tx = (static_cast<float>(draw()) * 0.0001f - 0.5f) * z * 2.f;
    const float ty = (static_cast<float>(draw()) * 0.0001f - 0.5f) * z * 2.f;
    // Skips the work but not the draws. Each candidate uses six numbers, in the order rotation,
    // depth, x, y; leaving the loop early would put the generator out of step with the engine on
    // the next call.
    if (!first.empty()) continue;
    CameraCalibrator::Points points;
    cv::projectPoints(object, r, cv::Vec3f(tx, ty, z), camera, cv::noArray(), points);
    // One point outside the frame rules the candidate out; points exactly on the border still
    // count as inside.
    if (!std::all_of(points.begin(), points.end(), [](const cv::Point2f& p) {
          return p.x >= 0 && p.x <= 1280 && p.y >= 0 && p.y <= 720;
        }))
      continue;
    const auto pose = engine.patternPose(points);
    if (!inBounds(engine, pose)) continue;
    float nearest = 1e9f;
    for (const auto& t : Access::targets(engine))
      nearest = std::min(nearest, CameraCalibrator::poseMetric(pose, t));
    // Being within the cover radius of a single target is enough, and a distance equal to the
    // radius qualifies.
    if (nearest <= CameraCalibrator::kCoverRadius) first = points;
  }
  return first;
}

TEST(CalibrationEngine, BeforeAnyViewTheTipIsTheFirstQualifyingCandidate) {
  // Every qualifying candidate scores alike then. Calls that find none
  // leave no tip to re-examine, so each draws a full set.
  CameraCalibrator engine(chessboard());
  // 5489 is the default seed of std::mt19937. The generator is created once and runs on through
  // all calls, so the engine too must continue its sequence from one getTip to the next instead of
  // starting over.
  std::mt19937 generator(5489u);
  bool seen = false;
  for (int call = 0; call < 10 && !seen; ++call) {
    SCOPED_TRACE(call);
    const auto expected = firstQualifying(generator, engine);
    const auto tip = engine.getTip();
    // Both lists may be empty; the point loop then does nothing and the next call is tried.
    ASSERT_EQ(tip.size(), expected.size());
    // Within rounding: this file may be compiled with fused multiply-adds.
    for (size_t k = 0; k < tip.size(); ++k) ASSERT_LT(cv::norm(tip[k] - expected[k]), 1e-3) << k;
    // The comparison ends with the first tip, because from then on the engine has an earlier tip
    // to look at again and its draws no longer match a fresh set.
    seen = !expected.empty();
  }
  EXPECT_TRUE(seen) << "no tip in ten calls";
}

TEST(CalibrationEngine, TipsRepeatForFreshEnginesAndStayInBounds) {
  CameraCalibrator one(chessboard()), two(chessboard());
  const auto& points = found(views::Pattern::kChessboard);
  int tips = 0;
  // Takes every third view, so that tips are asked for at several stages of coverage.
  for (size_t i = 0; i < points.size(); i += 3) {
    SCOPED_TRACE(i);
    one.addPattern(points[i]);
    two.addPattern(points[i]);
    const auto tip = one.getTip();
    // Two engines with the same history must give identical tips, point for point. Both are asked
    // once per round, even when the result is empty, which keeps their random sequences aligned.
    EXPECT_EQ(two.getTip(), tip);
    if (tip.empty()) continue;
    ++tips;
    ASSERT_EQ(tip.size(), 54u);
    for (const auto& p : tip) {
      EXPECT_TRUE(p.x >= 0 && p.x <= 1280 && p.y >= 0 && p.y <= 720) << p;
    }
    // The pose is measured again from the returned points, so the tip as the caller receives it is
    // what must lie within the bounds.
    EXPECT_TRUE(inBounds(one, one.patternPose(tip)));
  }
  // Empty tips are skipped above; without this lower limit the test could pass having checked
  // nothing.
  EXPECT_GE(tips, 5);
}

// An engine that accepted the first `count` chessboard views it was shown.
CameraCalibrator fed(CalibrationSettings settings, size_t count = views::kViewCount) {
  CameraCalibrator engine(settings);
  for (const auto& points : found(views::Pattern::kChessboard)) {
    // Counts accepted views, not shown ones, and looks before adding, so a refused view is passed
    // over and the engine stops at exactly `count`. If fewer are accepted, it returns with what it
    // has.
    if (engine.acceptedCount() == count) break;
    engine.addPattern(points);
  }
  return engine;
}

const CameraParameters& recovered() {
  // Solved on first use and then shared by the tests that need a finished calibration. The largest
  // count asks for all accepted views.
  static const CameraParameters parameters = fed(chessboard()).calibrate(UINT64_MAX);
  return parameters;
}

TEST(CalibrationEngineCalibrate, RecoversTheCameraFromTheViews) {
  const CameraParameters& p = recovered();
  ASSERT_FALSE(p.empty);
  const cv::Matx33d truth = views::trueCameraMatrix();
  // The two focal lengths and the two centre coordinates, each within one percent of its true
  // value.
  for (const auto& [row, column] : {std::pair{0, 0}, {1, 1}, {0, 2}, {1, 2}}) {
    SCOPED_TRACE(testing::Message() << row << ", " << column);
    EXPECT_NEAR(p.camera_matrix(row, column), truth(row, column), 0.01 * truth(row, column));
  }
  // Eight coefficients are stored even without the rational model; the unused ones are zeros
  // rather than left out.
  ASSERT_EQ(p.distortion_coeffs.size(), 8u);
  EXPECT_NEAR(p.distortion_coeffs[0], -0.2, 0.02);
  EXPECT_LT(p.reprojection_error, 1.f);
  // A real solve leaves some error, so this also rules out the -1 that stands for no result.
  EXPECT_GT(p.reprojection_error, 0.f);
  EXPECT_EQ(p.calibration_image_size, views::kImageSize);
  // Without the rational model k4, k5 and k6 stay out of it.
  EXPECT_EQ(p.distortion_coeffs[5], 0.f);
  EXPECT_EQ(p.distortion_coeffs[6], 0.f);
  EXPECT_EQ(p.distortion_coeffs[7], 0.f);
}

TEST(CalibrationEngineCalibrate, OptionsReachTheSolver) {
  CalibrationSettings rational = chessboard();
  rational.rational_model = true;
  const auto with_rational = fed(rational).calibrate(UINT64_MAX);
  ASSERT_FALSE(with_rational.empty);
  // Any one of the three being non-zero shows that the option took effect; their values are not
  // pinned.
  EXPECT_TRUE(with_rational.distortion_coeffs[5] != 0.f ||
              with_rational.distortion_coeffs[6] != 0.f ||
              with_rational.distortion_coeffs[7] != 0.f);

  // The views come through a camera with square pixels: held at fx = fy, the
  // ratio comes out 1 and the focal length the true one, whatever the
  // image's aspect (1280 / 720).
  CalibrationSettings aspect = chessboard();
  aspect.fix_aspect_ratio = true;
  const auto with_aspect = fed(aspect).calibrate(UINT64_MAX);
  ASSERT_FALSE(with_aspect.empty);
  const cv::Matx33d truth = views::trueCameraMatrix();
  EXPECT_NEAR(
      static_cast<double>(with_aspect.camera_matrix(0, 0)) / with_aspect.camera_matrix(1, 1),
      truth(0, 0) / truth(1, 1), 0.01);
  EXPECT_NEAR(with_aspect.camera_matrix(0, 0), truth(0, 0), 0.01 * truth(0, 0));
  EXPECT_NEAR(with_aspect.camera_matrix(1, 1), truth(1, 1), 0.01 * truth(1, 1));

  CalibrationSettings tangent = chessboard();
  tangent.zero_tangent_dist = true;
  const auto without_tangent = fed(tangent).calibrate(UINT64_MAX);
  // Indices 2 and 3 hold p1 and p2. They must be exactly zero, not just small, because the option
  // holds them there.
  EXPECT_EQ(without_tangent.distortion_coeffs[2], 0.f);
  EXPECT_EQ(without_tangent.distortion_coeffs[3], 0.f);
}

TEST(CalibrationEngineCalibrate, TooFewViewsGiveEmptyParameters) {
  const auto engine = fed(chessboard(), 10);
  ASSERT_EQ(engine.acceptedCount(), 10u);
  // Asks later for five views while holding a single one, so the number of views available limits
  // the solve as well as the requested count.
  const auto one = fed(chessboard(), 1);
  const struct {
    const CameraCalibrator* engine;
    uint64_t count;
    const char* why;
  } cases[] = {
      {&engine, 0, "count 0"},
      {&engine, 1, "count 1"},
      {&one, 5, "one view"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto p = c.engine->calibrate(c.count);
    // The result must look like default-constructed parameters in each field, with nothing left
    // from a partial solve.
    EXPECT_TRUE(p.empty);
    EXPECT_EQ(p.reprojection_error, -1.f);
    EXPECT_EQ(p.calibration_image_size, cv::Size(0, 0));
    EXPECT_EQ(p.camera_matrix, cv::Matx33f::zeros());
    EXPECT_TRUE(p.distortion_coeffs.empty());
  }
  // The interface's -1 arrives as the largest count: all views.
  const auto all = engine.calibrate(static_cast<uint64_t>(int64_t{-1}));
  const auto ten = engine.calibrate(10);
  // Asking for more than there is and asking for exactly all ten must end in the same numbers,
  // compared without tolerance.
  EXPECT_EQ(all.camera_matrix, ten.camera_matrix);
  EXPECT_EQ(all.distortion_coeffs, ten.distortion_coeffs);
}

// OpenCV's calibration of the given views, as the engine runs it.
cv::Matx33d calibrateDirectly(const std::vector<std::vector<cv::Point2f>>& image_points) {
  const auto base = CameraCalibrator::makeBasePattern(80.f, {9, 6}, 0);
  std::vector<cv::Point3f> object;
  for (const auto& p : base) object.emplace_back(p.x, p.y, 0.f);
  // The same flat board, with z = 0, is repeated once per view, since calibrateCamera pairs object
  // and image lists by index.
  const std::vector<std::vector<cv::Point3f>> object_points(image_points.size(), object);
  // With flags 0 OpenCV finds its own starting camera, so the identity only provides a matrix of
  // doubles for the output.
  cv::Mat camera = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat distortion = cv::Mat::zeros(8, 1, CV_64F);
  cv::calibrateCamera(
      object_points, image_points, views::kImageSize, camera, distortion, cv::noArray(),
      cv::noArray(), 0,
      cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, DBL_EPSILON));
  return camera;
}

TEST(CalibrationEngineCalibrate, ChoosesTheFarthestViews) {
  CameraCalibrator engine(chessboard());
  std::vector<CameraCalibrator::Points> kept;
  for (const auto& points : found(views::Pattern::kChessboard)) {
    // Stores only what the engine accepted, so kept[i] is the engine's view i. A refused view in
    // this list would shift all later indices.
    if (engine.addPattern(points)) kept.push_back(points);
    if (kept.size() == 10) break;
  }
  ASSERT_EQ(kept.size(), 10u);
  // The view farthest from view 5, then the one farthest from that one.
  const auto metric = [&](size_t a, size_t b) {
    return CameraCalibrator::poseMetric(engine.patternPose(kept[a]), engine.patternPose(kept[b]));
  };
  // Both searches start at index 0 and replace it only for a strictly larger distance, so a tie
  // goes to the lower index.
  size_t first = 0, second = 0;
  for (size_t i = 0; i < 10; ++i)
    if (metric(i, 5) > metric(first, 5)) first = i;
  for (size_t i = 0; i < 10; ++i)
    if (metric(i, first) > metric(second, first)) second = i;
  // If the two were the same, the direct calibration below would see one view twice.
  ASSERT_NE(first, second);

  const auto p = engine.calibrate(2);
  ASSERT_FALSE(p.empty);
  // The order, first and then second, follows the order of choice. The engine stores floats, so
  // the doubles of the direct solve are rounded to float before the exact comparison.
  const cv::Matx33d expected = calibrateDirectly({kept[first], kept[second]});
  for (int k = 0; k < 9; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(p.camera_matrix.val[k], static_cast<float>(expected.val[k]));
  }
}

// The largest distance of the found corners from the straight line through
// each row and each column.
double bending(const std::vector<cv::Point2f>& corners, cv::Size size) {
  double worst = 0;
  const auto check = [&](const std::vector<cv::Point2f>& line) {
    cv::Vec4f fit;
    cv::fitLine(line, fit, cv::DIST_L2, 0, 0.01, 0.01);
    for (const auto& p : line) {
      // fitLine returns a unit direction in fit[0..1] and a point on the line in fit[2..3], so
      // this cross product is the perpendicular distance. With direction (1, 0) through (0, 5),
      // the point (3, 7) gives |3 * 0 - 2 * 1| = 2.
      const double distance = std::fabs((p.x - fit[2]) * fit[1] - (p.y - fit[3]) * fit[0]);
      worst = std::max(worst, distance);
    }
  };
  // Corners are stored row by row, so a row is one contiguous range: with 9 columns, row 1 covers
  // corners 9 to 17.
  for (int r = 0; r < size.height; ++r)
    check({corners.begin() + r * size.width, corners.begin() + (r + 1) * size.width});
  for (int c = 0; c < size.width; ++c) {
    std::vector<cv::Point2f> column;
    // A column has to be gathered with a stride of the row width: for column 2 of 9 that is
    // corners 2, 11, 20 and so on.
    for (int r = 0; r < size.height; ++r) column.push_back(corners[r * size.width + c]);
    check(column);
  }
  return worst;
}

TEST(CalibrationEngineCalibrate, UndistortionStraightensTheBoard) {
  const CameraParameters& p = recovered();
  ASSERT_FALSE(p.empty);
  // A view with the board reaching towards a corner, where it bends most.
  const auto& view = views::views(views::Pattern::kChessboard)[0];
  std::vector<cv::Point2f> bent, straight;
  ASSERT_TRUE(cv::findChessboardCorners(view.bgr, {9, 6}, bent));
  const cv::Mat corrected = CameraCalibrator::undistortImg(view.bgr, p, 0.f);
  ASSERT_EQ(corrected.size(), view.bgr.size());
  ASSERT_EQ(corrected.type(), view.bgr.type());
  ASSERT_TRUE(cv::findChessboardCorners(corrected, {9, 6}, straight));
  EXPECT_LT(bending(straight, {9, 6}), 1.0);
  // The limit above would also hold for a view that was hardly bent; this comparison shows that
  // the correction improved it.
  EXPECT_GT(bending(bent, {9, 6}), bending(straight, {9, 6}));

  // Every source pixel kept: the corrected frame bulges out at its corners,
  // so the middles of the edges fall outside the source and stay black.
  const cv::Mat whole = CameraCalibrator::undistortImg(view.bgr, p, 1.f);
  for (const auto& middle :
       {cv::Point(640, 0), cv::Point(0, 360), cv::Point(1279, 360), cv::Point(640, 719)}) {
    EXPECT_EQ(whole.at<cv::Vec3b>(middle), cv::Vec3b(0, 0, 0)) << middle;
  }
}

TEST(CalibrationEngineCalibrate, UndistortionScalesToTheImageAndTakesShortCoefficients) {
  const CameraParameters& p = recovered();
  ASSERT_FALSE(p.empty);
  const cv::Mat& view = views::views(views::Pattern::kChessboard)[7].bgr;
  const cv::Mat small = CameraCalibrator::undistortImg(view, p, 0.f);
  cv::Mat big;
  // The parameters were found at 1280 x 720. At twice that size the correction has to scale the
  // camera with the image, or the result would not match the small one.
  cv::resize(view, big, {}, 2, 2, cv::INTER_LINEAR);
  cv::Mat big_result = CameraCalibrator::undistortImg(big, p, 0.f);
  ASSERT_EQ(big_result.size(), cv::Size(2560, 1440));
  cv::Mat back;
  cv::resize(big_result, back, view.size(), 0, 0, cv::INTER_AREA);
  // NORM_L1 adds up the absolute differences over all pixels and channels; dividing by the pixel
  // count and by 3 gives the mean per channel, which must stay below 4 of 255 levels.
  EXPECT_LT(cv::norm(back, small, cv::NORM_L1) / back.total() / 3, 4.0)
      << "the same correction at twice the size";

  for (const size_t count : {0u, 4u, 5u}) {
    SCOPED_TRACE(count);
    CameraParameters shorter = p;
    // Cuts the list from the end: 5 keeps k1, k2, p1, p2 and k3, 4 also drops k3, and 0 leaves no
    // distortion at all.
    shorter.distortion_coeffs.resize(count);
    // The output already has the right size and type, so it can be filled in place. The grey value
    // 7 differs from both reference images, so an output left untouched would not pass for a
    // result.
    cv::Mat out(view.size(), view.type(), cv::Scalar::all(7));
    const uchar* buffer = out.data;
    CameraCalibrator::undistortImg(out, view, shorter, 0.f);
    EXPECT_EQ(out.data, buffer) << "written into the given buffer";
    const double to_source = cv::norm(out, view, cv::NORM_L1);
    const double to_corrected = cv::norm(out, small, cv::NORM_L1);
    // Both distances are plain sums over images of the same size, so only their ratio matters: the
    // output must be at least four times closer to one image than to the other.
    if (count == 0) {
      EXPECT_LT(to_source, to_corrected / 4) << "nothing to correct";
    } else {
      EXPECT_LT(to_corrected, to_source / 4) << "k1 and k2 do most of it";
    }
  }
}

TEST(CalibrationEngineCalibrate, UndistortionRefusesEmptyInput) {
  const CameraParameters& p = recovered();
  try {
    // The parameters are valid here, so the empty image is the only cause for refusal; the second
    // call turns this round, with a good image and default parameters, which are marked empty.
    CameraCalibrator::undistortImg(cv::Mat(), p, 0.f);
    ADD_FAILURE() << "nothing thrown";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x81164319u);
    EXPECT_STREQ(e.what(),
                 "Assertion '!src.empty()' failed (CameraCalibrator::undistort error: image is "
                 "empty ), error code: 0x81164319.");
  }
  try {
    CameraCalibrator::undistortImg(views::views(views::Pattern::kChessboard)[0].bgr,
                                   CameraParameters(), 0.f);
    ADD_FAILURE() << "nothing thrown";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0xdfbc99c2u);
    EXPECT_STREQ(e.what(), "Assertion '!camera_parameters.empty' failed, error code: 0xdfbc99c2.");
  }
}

}  // namespace calibration_test
