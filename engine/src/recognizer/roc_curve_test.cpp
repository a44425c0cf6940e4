/*
 * Checks loading, the choice of score column, lookups in both directions and copying across
 * threads, on curves built from XML held in memory. loadCurve takes a body, usually with a table
 * written by roc or rocAt, and goes through the same two steps as a real method: score settings
 * first, then load. expectCheck pins both the code and the full text of a failed check, so
 * rewording a condition in the curve code can break these tests. Where a test is a table of cases,
 * each case carries a label that SCOPED_TRACE prints on failure.
 */
#include "recognizer/roc_curve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core/persistence.hpp>

#include "util/overridden_config.h"
#include "vud/testing/gate.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::roc_curve_test {

using util::ROCCurve;
using Overrides = std::vector<std::pair<std::string, double>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The curve a method would load from a configuration file of `body`, with
// the given API overrides.
ROCCurve loadCurve(const std::string& body, const Overrides& overrides = {}) {
  // With the MEMORY flag the first argument is the document itself, not a file name.
  const cv::FileStorage file(
      "<?xml version=\"1.0\"?>\n<opencv_storage>\n" + body + "\n</opencv_storage>\n",
      cv::FileStorage::READ | cv::FileStorage::MEMORY);
  // These pointers refer to the strings inside overrides, which outlive config. The loop below
  // must therefore bind by reference; pointers into a copied pair would dangle.
  std::vector<const char*> names;
  std::vector<double> values;
  for (const auto& [name, value] : overrides) {
    names.push_back(name.c_str());
    values.push_back(value);
  }
  const OverriddenConfig config(file, static_cast<int>(names.size()), names.data(), values.data());
  ROCCurve curve;
  // This has to precede load, which reads the settings to choose the score column.
  util::readScoreSettings(config, curve);
  curve.load(config.getNode("roc"));
  // The class declares a copy constructor and so has no implicit move: a return that is not elided
  // makes a deep copy.
  return curve;
}

// "<roc>…</roc>" of points (threshold, FAR, TAR, usc_v).
std::string roc(const std::vector<std::vector<std::string>>& points) {
  // Values stay text, so a case can pass .nan or an exact decimal such as 1e-12.
  std::string text = "<roc>";
  for (const auto& point : points)
    for (const auto& value : point) text += value + " ";
  return text + "</roc>";
}

// Points at the thresholds with rates rising from 0 to 1.
std::string rocAt(const std::vector<std::string>& thresholds) {
  std::vector<std::vector<std::string>> points;
  for (size_t i = 0; i < thresholds.size(); ++i) {
    // Three thresholds give the rates 0, 0.5 and 1. At least two are needed, as a single one would
    // divide 0 by 0.
    const std::string rate = std::to_string(static_cast<double>(i) / (thresholds.size() - 1));
    points.push_back({thresholds[i], rate, rate, rate});
  }
  return roc(points);
}

// Passes only when the action throws rassert::Error with this code and this exact text. An
// exception of another type is not caught here.
void expectCheck(const std::function<void()>& action, uint32_t code, const std::string& text) {
  try {
    action();
    // Reached only when the action returned normally.
    ADD_FAILURE() << "nothing thrown, expected " << text;
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, code) << e.what();
    EXPECT_EQ(std::string(e.what()), text);
  }
}

std::vector<float> column(const ROCCurve& curve, float ROCCurve::roc_point::*field) {
  std::vector<float> values;
  for (const auto& point : curve.roc) values.push_back(point.*field);
  return values;
}

// The message given to RASSERT_MSG appears here in place of the condition.
const std::string kSpacing =
    "Assertion failed (check if conf/facerec directory is updated), error code: 0x5100ffa9.";
// load passes this condition to failPlain as a literal, so the two strings must be changed
// together.
const std::string kOrder =
    "Assertion 'roc[i + 1].threshold > roc[i].threshold' failed, error code: 0x7b08304a.";
// Here the text is the source of the condition in RASSERT, so renaming the member in load changes
// the message.
const std::string kFormulaLength =
    "Assertion 'custom_score_function.length() > 1' failed, error code: 0xf40c8364.";
// This is again a literal from load. It leaves out the fourth argument of the real Parse call.
const std::string kFormulaParse =
    "Assertion 'fparser.Parse(custom_score_function, \"far,tar,distance\") < 0' failed, error "
    "code: 0x051d9475.";

// The spacing check runs before the order check, so only evenly spaced tables can reach the
// latter. Two equal thresholds do, with step 0 and deviation 0, and so does 0.2, 0.1, 0 with step
// -0.1.
TEST(ROCCurveTest, LoadRefusesTablesWithTheCheckThatFails) {
  struct Case {
    std::string body;
    uint32_t code;  // 0: accepted
    std::string text;
    const char* why;
  };
  // In the table ending at 0.31 the step is 0.31 / 3 = 0.1033, which puts the second point 0.0033
  // off. For 1001.005 the expected value is 1001 and the tolerance 0.01001, so a deviation of
  // 0.005 passes. For 0.500011 the deviation is 1.1e-5 against a tolerance of 1e-5. With .nan in
  // the middle the ends still give a valid step, and it is the comparison with NaN that fails.
  const Case kCases[] = {
      {"<other>1</other>", 0x3e4d4fe3,
       "Assertion 'node.size() > 0' failed, error code: 0x3e4d4fe3.", "no table"},
      {"<roc>0 0 0 0 1 1</roc>", 0xbf684f22,
       "Assertion 'node.size() % 4 == 0' failed, error code: 0xbf684f22.", "half a point over"},
      {"<roc>0.5 0 0 0</roc>", 0x5100ffa9, kSpacing, "one point has no step"},
      {rocAt({"0", "0.1", "0.2", "0.31"}), 0x5100ffa9, kSpacing,
       "the step comes from the ends, 0.1033"},
      {rocAt({"1000", "1001.005", "1002"}), 0, "",
       "at or above 1 the tolerance is relative, about 0.01 here"},
      {rocAt({"0", "0.500011", "1"}), 0x5100ffa9, kSpacing, "below 1 it is 1e-5"},
      {rocAt({"0.5", "0.5"}), 0x7b08304a, kOrder, "equal thresholds pass the spacing"},
      {rocAt({"0.2", "0.1", "0"}), 0x7b08304a, kOrder, "falling thresholds pass the spacing"},
      {rocAt({"0", ".nan", "1"}), 0x5100ffa9, kSpacing, "a NaN deviation fails"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    if (c.code == 0) {
      // The accepted table has three points; an accepted case of another size would need its own
      // count.
      EXPECT_EQ(loadCurve(c.body).roc.size(), 3u);
    } else {
      expectCheck([&] { loadCurve(c.body); }, c.code, c.text);
    }
  }
}

// The inputs are multiples of a quarter and the step is a half, so the float results are exact and
// can be compared with EXPECT_EQ.
TEST(ROCCurveTest, LoadSetsTheStepAndTheSlopes) {
  const ROCCurve curve = loadCurve(
      roc({{"0", "0", "0", "0"}, {"0.5", "0.25", "0.5", "0.5"}, {"1", "0.25", "1", "0.75"}}));
  EXPECT_EQ(curve.min_threshold, 0);
  EXPECT_EQ(curve.max_threshold, 1);
  EXPECT_EQ(curve.threshold_step, 0.5f);
  EXPECT_EQ(curve.inv_threshold_step, 2);
  const auto& first = curve.roc[0];
  // The FAR rises by 0.25 over a step of 0.5, which gives slope 0.5 and, further down, the inverse
  // 2.
  EXPECT_EQ(first.d_far_d_threshold, 0.5f);
  EXPECT_EQ(first.d_tar_d_threshold, 1);
  EXPECT_EQ(first.d_usc_d_threshold, 1);
  EXPECT_EQ(first.d_threshold_d_far, 2);
  // A flat FAR stretch: slope 0, inverse infinite, no error.
  EXPECT_EQ(curve.roc[1].d_far_d_threshold, 0);
  EXPECT_EQ(curve.roc[1].d_threshold_d_far, std::numeric_limits<float>::infinity());
  // The score complement rises from 0.5 to 0.75 over 0.5, so the slope is 0.5 and its inverse 2.
  EXPECT_EQ(curve.roc[1].d_threshold_d_usc, 2);
  // No segment starts at the last point, so load sets its slopes and inverses to 0 instead of
  // computing them.
  const auto& last = curve.roc[2];
  for (float value : {last.d_far_d_threshold, last.d_tar_d_threshold, last.d_usc_d_threshold,
                      last.d_threshold_d_far, last.d_threshold_d_tar, last.d_threshold_d_usc})
    EXPECT_EQ(value, 0);
}

TEST(ROCCurveTest, ScoreSettingsChooseTheScoreColumn) {
  // The file's score column holds 0.3, 0.6 and 0.9, values no formula or fit case expects, so a
  // column left unreplaced shows up.
  const std::string fars =
      roc({{"0", "0", "0", "0.3"}, {"1", "1e-5", "0.5", "0.6"}, {"2", "1", "1", "0.9"}});
  const std::string formula = "<use_custom_score_formula>1</use_custom_score_formula>";
  // Repeats the arithmetic of load step by step: the single-precision FAR is widened, the formula
  // gives about 0.9, and the complement, about 0.1, is narrowed. The grouping matters because the
  // case compares with tolerance 0.
  const float formula_at_1e_5 = static_cast<float>(1 - (1 - static_cast<double>(1e-5f) * 1e4));
  struct Case {
    std::string body;
    Overrides overrides;
    uint32_t code;  // 0: loads
    std::string text;
    std::vector<float> usc;
    // A tolerance of 0 demands exact equality.
    float tolerance;
    const char* why;
  };
  // The formulas are quoted inside the XML so that one like 1.4 is read as a string and not as a
  // number. In the case of 1 - far*1e4, FAR 0 scores 1 and FAR 1 scores -9999, which is clamped to
  // 0, hence the complements 0 and 1 at the ends. In the fit case 1e-12 is raised to the floor
  // 1e-9 and gives (-9 + 8) / 8 = -0.125.
  const Case kCases[] = {
      {formula + fars, {}, 0xf40c8364, kFormulaLength, {}, 0, "no formula"},
      {formula + "<score_formula>\"1\"</score_formula>" + fars,
       {},
       0xf40c8364,
       kFormulaLength,
       {},
       0,
       "a formula of one character"},
      {formula + "<score_formula>\"far*\"</score_formula>" + fars,
       {},
       0x051d9475,
       kFormulaParse,
       {},
       0,
       "a formula cut short"},
      {formula + "<score_formula>\"x+1\"</score_formula>" + fars,
       {},
       0x051d9475,
       kFormulaParse,
       {},
       0,
       "an unknown variable"},
      {formula + "<score_formula>\"1.4\"</score_formula>" + fars,
       {},
       0,
       "",
       {0, 0, 0},
       0,
       "a score above 1 is 1"},
      {formula + "<score_formula>\"-2\"</score_formula>" + fars,
       {},
       0,
       "",
       {1, 1, 1},
       0,
       "a score below 0 is 0"},
      {formula + "<score_formula>\"sqrt(-1)\"</score_formula>" + fars,
       {},
       0,
       "",
       {1, 1, 1},
       0,
       "the evaluation error is ignored and its value 0 used"},
      {formula + "<score_formula>\"1 - far*1e4\"</score_formula>" + fars,
       {},
       0,
       "",
       {0, formula_at_1e_5, 1},
       0,
       "the formula over the widened FAR, stored in single"},
      {formula + "<score_formula>\"sin(distance)\"</score_formula>" +
           roc({{"0", "0", "0", "0"}, {"1.5707963", "1", "1", "0"}}),
       {},
       0,
       "",
       {1, 0},
       1e-6f,
       "radians: in degrees the second would be 0.973"},
      {"<use_custom_score_formula>0</use_custom_score_formula>"
       "<score_formula>\"1 - far\"</score_formula>" +
           fars,
       {{"use_custom_score_formula", 1}},
       0,
       "",
       {0, 1e-5f, 1},
       1e-9f,
       "an override switches it on"},
      {formula + "<fit_score>1</fit_score><score_formula>\"tar\"</score_formula>" + fars,
       {},
       0,
       "",
       {1, 0.5f, 0},
       0,
       "the formula wins over the fit"},
      {"<fit_score>1</fit_score>" + roc({{"0", "0", "0", "7"},
                                         {"1", "1", "0", "7"},
                                         {"2", "1e-4", "0", "7"},
                                         {"3", "1e-8", "0", "7"},
                                         {"4", "1e-12", "0", "7"}}),
       {},
       0,
       "",
       {0, 1, 0.5f, 0, -0.125f},
       1e-6f,
       "the fit over log10 FAR, not clamped"},
      {fars, {}, 0, "", {0.3f, 0.6f, 0.9f}, 0, "neither: the file's column"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    if (c.code != 0) {
      expectCheck([&] { loadCurve(c.body, c.overrides); }, c.code, c.text);
      // A case that must fail has no column to compare.
      continue;
    }
    const auto usc = column(loadCurve(c.body, c.overrides), &ROCCurve::roc_point::usc_v);
    // A wrong size stops the test here, before the loop could index past the expected values.
    ASSERT_EQ(usc.size(), c.usc.size());
    for (size_t i = 0; i < usc.size(); ++i) EXPECT_NEAR(usc[i], c.usc[i], c.tolerance) << i;
  }
}

// The stored complement stays at -0.125, which would mean a score of 1.125. The clamp is applied
// only in the point query, so both values are checked.
TEST(ROCCurveTest, FitScoreBelowTheFloorReportsScoreOne) {
  const ROCCurve curve =
      loadCurve("<fit_score>1</fit_score>" + roc({{"0", "0", "0", "0"}, {"1", "1e-12", "1", "0"}}));
  EXPECT_EQ(curve.roc[1].usc_v, -0.125f);
  EXPECT_EQ(util::rocPointByDistance(curve, 1).score, 1);
}

// Thresholds 0, 0.5, 1 with FAR 0, 1e-4, 1 and TAR 0, 0.9, 1; the fit makes
// the score complements 0, 0.5, 1.
ROCCurve fitCurve() {
  // The 9s in the score column are placeholders that the fit must overwrite; one that survived
  // would upset the scores expected below.
  return loadCurve("<fit_score>1</fit_score>" +
                   roc({{"0", "0", "0", "9"}, {"0.5", "1e-4", "0.9", "9"}, {"1", "1", "1", "9"}}));
}

TEST(ROCCurveTest, PointQueriesReadTheCurveBothWays) {
  const ROCCurve curve = fitCurve();
  // The queries run while the table is being built, before SCOPED_TRACE is set, so an exception
  // from one of them carries no case label.
  struct Case {
    ROCCurvePoint got;
    ROCCurvePoint expected;
    const char* why;
  };
  // At distance 0.25 the TAR slope is 0.9 / 0.5 = 1.8, so TAR is 0.45 and FRR 0.55, while the
  // complement 0.25 gives score 0.75. The query for score 0.75 finds the same point from the other
  // side. FAR 1e-4 equals the middle point's value and is found in the first segment, whose upper
  // end is inclusive.
  const Case kCases[] = {
      {util::rocPointByDistance(curve, 0.25),
       {0.25, 4.99999987e-05f, 0.550000012f, 0.75},
       "inside the first segment"},
      {util::rocPointByDistance(curve, 0.75),
       {0.75, 0.500050008f, 0.0500000119f, 0.25},
       "inside the second segment"},
      {util::rocPointByDistance(curve, 0), {0, 0, 1, 1}, "the first threshold"},
      {util::rocPointByDistance(curve, -3), {-3, 0, 1, 1}, "below the first threshold"},
      {util::rocPointByDistance(curve, 1), {1, 1, 0, 0}, "the last threshold"},
      {util::rocPointByDistance(curve, 7), {7, 1, 0, 0}, "above the last threshold"},
      {util::rocPointByDistance(curve, 0.1),
       {0.1, 2e-5f, 0.82f, 0.9f},
       "the distance stays the caller's double"},
      {util::rocPointByFAR(curve, 1e-4),
       {0.5, 1e-4, 0.100000024f, 0.5},
       "the segment that ends at the point"},
      {util::rocPointByFAR(curve, 0), {0, 0, 1, 1}, "at the first FAR"},
      {util::rocPointByFAR(curve, 1), {1, 1, 0, 0}, "at the last FAR"},
      {util::rocPointByScore(curve, 0.75),
       {0.25, 4.99999987e-05f, 0.550000012f, 0.75},
       "linear in the score complement"},
      {util::rocPointByFRR(curve, 0), {1, 1, 0, 0}, "TAR 1: the last threshold"},
      {util::rocPointByFRR(curve, 1), {0, 0, 1, 1}, "TAR 0: the first threshold"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    // Distance is compared exactly as a double: 0.1 passed through float and back would differ.
    // The rates come from float arithmetic and are compared as floats, within a few units in the
    // last place.
    EXPECT_EQ(c.got.distance, c.expected.distance);
    EXPECT_FLOAT_EQ(static_cast<float>(c.got.far), static_cast<float>(c.expected.far));
    EXPECT_FLOAT_EQ(static_cast<float>(c.got.frr), static_cast<float>(c.expected.frr));
    EXPECT_FLOAT_EQ(static_cast<float>(c.got.score), static_cast<float>(c.expected.score));
  }
  // To the bit where the figures are known.
  const ROCCurvePoint inside = util::rocPointByDistance(curve, 0.25);
  // clampRate returns a float, so the double in the result is a widened float and the expected
  // figure is widened the same way.
  EXPECT_EQ(inside.far, static_cast<double>(4.99999987e-05f));
  EXPECT_EQ(inside.frr, static_cast<double>(0.550000012f));
  EXPECT_EQ(util::rocPointByFAR(curve, 1e-4).frr, static_cast<double>(0.100000024f));
}

// A value can lie in several segments, and the scan must stop at the first.
TEST(ROCCurveTest, ReverseLookupTakesTheFirstSegmentThatReachesTheValue) {
  struct Case {
    std::string far_column;
    double far;
    double threshold;
    const char* why;
  };
  // With thresholds 0 to 3, FAR 0.1 is the end of the first segment and gives 1; starting from the
  // flat segment would multiply 0 by an infinite inverse slope. FAR 0.15 in the second case gives
  // 2 + 0.05 * 10 = 2.5. In the last case the first segment gives 0.15 * 5 = 0.75, although the
  // third would also match, at 2.25.
  const Case kCases[] = {
      {"0 0.1 0.1 0.2", 0.1, 1, "a flat stretch: its first point, not its end or NaN"},
      {"0 0.1 0.1 0.2", 0.15, 2.5, "past the flat stretch"},
      {"0 0.2 0.1 0.3", 0.15, 0.75, "a column that falls back: the first bracket"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::istringstream fars(c.far_column);
    std::vector<std::vector<std::string>> points;
    std::string far;
    // The point's index serves as its threshold, which keeps the table evenly spaced for load.
    for (int i = 0; fars >> far; ++i) points.push_back({std::to_string(i), far, "0", "0"});
    EXPECT_FLOAT_EQ(static_cast<float>(util::rocPointByFAR(loadCurve(roc(points)), c.far).distance),
                    static_cast<float>(c.threshold));
  }
}

// load does not check the rate columns for NaN, so this table loads. The value 0.5 lies strictly
// between the end FARs 0 and 1, so the scan runs, and each of the two segments has a NaN at one
// end that makes its comparison false.
TEST(ROCCurveTest, AColumnWithANaNHasNoBracket) {
  const ROCCurve curve =
      loadCurve(roc({{"0", "0", "0", "0"}, {"0.5", ".nan", "0.5", "0.5"}, {"1", "1", "1", "1"}}));
  expectCheck([&] { util::rocPointByFAR(curve, 0.5); }, 0xbda29e1d,
              "Error '', error code: 0xbda29e1d.");
  // The other columns still answer.
  EXPECT_EQ(util::rocPointByScore(curve, 0.5).distance, 0.5);
}

// The order of the two checks decides which code a caller sees. NaN fails the first comparison and
// so reports the lower bound, while infinity passes it and fails the upper one.
TEST(ROCCurveTest, ArgumentsOutsideZeroToOneFailLowerBoundFirst) {
  const ROCCurve curve = fitCurve();
  using Query = ROCCurvePoint (*)(const ROCCurve&, double);
  struct Case {
    Query query;
    const char* name;
    uint32_t below;
    uint32_t above;
  };
  const Case kCases[] = {
      {util::rocPointByFAR, "desired_far", 0x1eec854f, 0xb1fe42d2},
      {util::rocPointByFRR, "desired_frr", 0x9cbc883e, 0xa2da4e5c},
      {util::rocPointByScore, "score_threshold", 0xa5df8880, 0x07c74ee2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the message from the parameter name, because RASSERT quotes its condition: renaming
    // a parameter such as desired_far means changing the name in the table too.
    const auto text = [&](const char* test, uint32_t code) {
      return "Assertion '" + std::string(c.name) + test +
             "' failed, error code: " + vud::utils::rassert::codeText(code) + ".";
    };
    expectCheck([&] { c.query(curve, -0.1); }, c.below, text(" >= 0", c.below));
    expectCheck([&] { c.query(curve, std::nan("")); }, c.below, text(" >= 0", c.below));
    expectCheck([&] { c.query(curve, 1.5); }, c.above, text(" <= 1.0", c.above));
    expectCheck([&] { c.query(curve, std::numeric_limits<double>::infinity()); }, c.above,
                text(" <= 1.0", c.above));
  }
}

// The raw lookup hands NaN on, and clampRate then turns it into 0 for each rate. The score is
// therefore 0 as well, the lowest match score, and the distance stays NaN.
TEST(ROCCurveTest, NaNDistanceGivesZeroRates) {
  const ROCCurve curve = fitCurve();
  float far = 0, tar = 0, usc = 0;
  curve.get_by_threshold(kNaN, far, tar, usc);
  EXPECT_TRUE(std::isnan(far) && std::isnan(tar) && std::isnan(usc));
  const ROCCurvePoint point = util::rocPointByDistance(curve, std::nan(""));
  EXPECT_TRUE(std::isnan(point.distance));
  EXPECT_EQ(point.far, 0);
  EXPECT_EQ(point.frr, 0);
  EXPECT_EQ(point.score, 0);
}

TEST(ROCCurveTest, DistanceJustBelowTheLastThresholdTakesTheLastSegment) {
  // The step is 0.221 and the last segment has index 1. For x the computed position rounds up to
  // 2, and without the limit in get_by_threshold the index would fail its own range check.
  const ROCCurve curve = loadCurve(
      roc({{"0", "0", "0", "0"}, {"0.221", "0.5", "0.5", "0.5"}, {"0.442", "1", "1", "1"}}));
  // A float just below the last threshold; the two assertions that follow stop the test if it no
  // longer produces the rounding, since the rest would then prove nothing.
  const float x = 0.44199997f;
  ASSERT_LT(x, curve.max_threshold);
  // The rounding this guards against.
  ASSERT_EQ(static_cast<int>((x - curve.min_threshold) * curve.inv_threshold_step), 2);
  float far = 0, tar = 0, usc = 0;
  curve.get_by_threshold(x, far, tar, usc);
  const auto& last_segment = curve.roc[1];
  const float dx = x - last_segment.threshold;
  // Exact equality holds because this repeats the same fma on the same segment.
  EXPECT_EQ(far, std::fma(last_segment.d_far_d_threshold, dx, last_segment.far_v));
  EXPECT_NEAR(far, 1, 1e-6);
  EXPECT_NEAR(tar, 1, 1e-6);
  EXPECT_NEAR(usc, 1, 1e-6);
}

// Copies are made on the main thread and used on others, as the template search does with one copy
// per task. Their points are compared and their formulas evaluated while the source itself is
// being read.
TEST(ROCCurveTest, CopiesShareNothingAcrossThreads) {
  const ROCCurve source = loadCurve(
      "<use_custom_score_formula>1</use_custom_score_formula>"
      "<score_formula>\"1 - far - distance/4\"</score_formula>" +
      roc({{"0", "0", "0", "0"}, {"0.5", "0.1", "0.9", "0"}, {"1", "1", "1", "0"}}));
  constexpr int kThreads = 8;
  constexpr int kCopiesPerThread = 8;
  constexpr int kEvaluations = 256;
  // A batch that grows copies its curves again, as the class has no move, so these are partly
  // copies of copies.
  std::vector<std::vector<ROCCurve>> copies(kThreads);
  for (auto& batch : copies)
    for (int i = 0; i < kCopiesPerThread; ++i) batch.push_back(source);

  vud::testing::Gate start;
  // Each thread writes only its own element, so no lock is needed; the counts are read after the
  // join.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.pass();
      for (auto& copy : copies[t]) {
        // A bytewise comparison works because a point consists of floats alone, without padding,
        // and it would also hold for NaN values.
        const bool same_points = copy.roc.size() == source.roc.size() &&
                                 std::memcmp(copy.roc.data(), source.roc.data(),
                                             source.roc.size() * sizeof(ROCCurve::roc_point)) == 0;
        if (!same_points) ++failures[t];
        // Each copy evaluates its own formula while the others do: shared
        // parsed data would mix their evaluations (the library is not
        // instrumented, so only the values can tell).
        for (int k = 0; k < kEvaluations; ++k) {
          // With distance 1 the formula is 1 - far - 1/4 = 0.75 - far. The array follows the order
          // far, tar, distance used by load.
          const double far = static_cast<double>(k) / kEvaluations;
          const double variables[] = {far, 0, 1};
          if (std::abs(copy.fparser.Eval(variables) - (0.75 - far)) > 1e-12) ++failures[t];
        }
      }
      // The copies are destroyed on this thread while others may still be evaluating, so releasing
      // parsed data is exercised as well.
      copies[t].clear();
    });
  }
  // The gate is opened only after this wait, so that the threads' loops overlap.
  start.waitForWaiting(kThreads);
  start.open();
  float far = 0, tar = 0, usc = 0;
  // Reads the source while the threads compare their points with it, which relies on lookups
  // changing nothing in the curve.
  for (int i = 0; i < 1000; ++i) source.get_by_threshold(0.25f, far, tar, usc);
  for (auto& thread : threads) thread.join();
  // The first segment has slope 0.1 / 0.5 = 0.2, so distance 0.25 gives 0.05.
  EXPECT_EQ(far, 0.05f);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace deze::facerec::roc_curve_test
