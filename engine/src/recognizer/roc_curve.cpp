/*
 * Turns a method's table of distance thresholds into a curve that can be entered from any of its
 * columns. readScoreSettings has to run before load, because load uses the settings to decide
 * whether the score column is kept, computed from a formula or fitted to the FAR; the slopes
 * follow, since they need the final column. The four rocPointBy functions then look up one value
 * and read the others beside it, converting FRR and score to and from the stored TAR and score
 * complement as 1 minus the value.
 */
#include "recognizer/roc_curve.h"

#include <algorithm>

#include <opencv2/core/persistence.hpp>

#include "util/overridden_config.h"

namespace deze::facerec::util {

namespace {

// Absolute for thresholds of magnitude below 1 and relative from there on: a threshold near 1001
// may lie about 0.01 off.
constexpr double kSpacingTolerance = 1e-5;
// The fit score maps log10(FAR) from [-8, 0] onto the score [1, 0]; FARs
// below this floor all score 1.125.
constexpr double kFitFarFloor = 1e-9;
constexpr double kFitDecades = 8;

using Point = ROCCurve::roc_point;

// The score complement of a formula's value, which is the score clamped to
// [0, 1]; a value that is not a number scores 1.
float formulaScoreComplement(double v) {
  // NaN is tested here because it would fail both comparisons and come out as 1, which is the
  // score 0.
  if (v >= 1 || std::isnan(v)) return 0;
  if (v > 0) return static_cast<float>(1 - v);
  return 1;
}

float fitScoreComplement(float far) {
  // Without this exit a zero FAR would be raised to the floor and give (-9 + 8) / 8 = -0.125. A
  // FAR of 1e-4 gives (-4 + 8) / 8 = 0.5.
  if (far == 0) return 0;
  if (far == 1) return 1;
  // std::max keeps a NaN FAR, and so a NaN score.
  return static_cast<float>((std::log10(std::max<double>(far, kFitFarFloor)) + kFitDecades) /
                            kFitDecades);
}

}  // namespace

// The members are listed by hand, so a field added to the class must be added here too, or copies
// get its default value.
ROCCurve::ROCCurve(const ROCCurve& other)
    : min_threshold(other.min_threshold),
      max_threshold(other.max_threshold),
      threshold_step(other.threshold_step),
      inv_threshold_step(other.inv_threshold_step),
      roc(other.roc),
      custom_score_function(other.custom_score_function),
      fit_score(other.fit_score),
      use_custom_score_formula(other.use_custom_score_formula),
      fparser(other.fparser) {
  // Until this call the new fparser still shares its parsed data with the one in other.
  fparser.ForceDeepCopy();
}

void ROCCurve::load(const cv::FileNode& node) {
  // Points.
  const size_t size = node.size();
  RASSERT(node.size() > 0, 0x3e4d4fe3);
  RASSERT(node.size() % 4 == 0, 0xbf684f22);
  const int count = static_cast<int>(size / 4);
  roc.assign(count, Point{});
  cv::FileNodeIterator element = node.begin();
  for (Point& point : roc) {
    // This list sets the order in which the numbers of a point are read.
    for (float* field : {&point.threshold, &point.far_v, &point.tar_v, &point.usc_v}) {
      *field = static_cast<float>(static_cast<double>(*element));
      ++element;
    }
  }

  // Even spacing; one point gives a NaN step, which fails here.
  min_threshold = roc.front().threshold;
  max_threshold = roc.back().threshold;
  // The step comes from the two ends alone and each point is checked against it below.
  // get_by_threshold depends on that: it computes the segment index from the distance instead of
  // searching.
  threshold_step = (max_threshold - min_threshold) / static_cast<float>(count - 1);
  inv_threshold_step = 1 / threshold_step;
  for (int i = 0; i < count; ++i) {
    const float threshold = roc[i].threshold;
    const float expected = min_threshold + threshold_step * static_cast<float>(i);
    const float deviation = std::abs(threshold - expected);
    const double tolerance =
        std::abs(threshold) < 1 ? kSpacingTolerance : std::abs(threshold) * kSpacingTolerance;
    RASSERT_MSG(deviation < tolerance, 0x5100ffa9, "check if conf/facerec directory is updated");
  }

  // Scores; the formula wins over the fit.
  if (use_custom_score_formula) {
    RASSERT(custom_score_function.length() > 1, 0xf40c8364);
    // Parse returns -1 on success and otherwise the position of the error. The last argument keeps
    // trigonometric functions in radians.
    if (fparser.Parse(custom_score_function, "far,tar,distance", false) >= 0) {
      vud::utils::rassert::failPlain(
          "fparser.Parse(custom_score_function, \"far,tar,distance\") < 0", 0x051d9475);
    }
    // The parser's evaluation error is not consulted: its value is used.
    for (Point& point : roc) {
      // The order must match the variable list given to Parse.
      const double variables[] = {point.far_v, point.tar_v, point.threshold};
      point.usc_v = formulaScoreComplement(fparser.Eval(variables));
    }
  } else if (fit_score) {
    for (Point& point : roc) point.usc_v = fitScoreComplement(point.far_v);
  }

  // Slopes.
  for (int i = 0; i + 1 < count; ++i) {
    Point& p = roc[i];
    const Point& next = roc[i + 1];
    // A table with a zero or negative step passes the spacing check and is refused here, so delta
    // is positive below.
    if (!(next.threshold > p.threshold))
      vud::utils::rassert::failPlain("roc[i + 1].threshold > roc[i].threshold", 0x7b08304a);
    const float delta = next.threshold - p.threshold;
    p.d_far_d_threshold = (next.far_v - p.far_v) / delta;
    p.d_tar_d_threshold = (next.tar_v - p.tar_v) / delta;
    p.d_usc_d_threshold = (next.usc_v - p.usc_v) / delta;
    p.d_threshold_d_far = 1 / p.d_far_d_threshold;
    p.d_threshold_d_tar = 1 / p.d_tar_d_threshold;
    p.d_threshold_d_usc = 1 / p.d_usc_d_threshold;
  }
  Point& last = roc.back();
  last.d_far_d_threshold = last.d_tar_d_threshold = last.d_usc_d_threshold = 0;
  last.d_threshold_d_far = last.d_threshold_d_tar = last.d_threshold_d_usc = 0;
}

void readScoreSettings(const OverriddenConfig& config, ROCCurve& curve) {
  curve.use_custom_score_formula = config.getInt("use_custom_score_formula") != 0;
  curve.fit_score = !curve.use_custom_score_formula && config.getInt("fit_score") != 0;
  curve.custom_score_function = config.getString("score_formula");
}

// There is no range check: a distance beyond the ends takes the end point's rates, and NaN gives
// zero rates through clampRate.
ROCCurvePoint rocPointByDistance(const ROCCurve& curve, double distance_threshold) {
  float far = 0, tar = 0, usc = 0;
  curve.get_by_threshold(static_cast<float>(distance_threshold), far, tar, usc);
  return {distance_threshold, clampRate(far), clampRate(1 - tar), clampRate(1 - usc)};
}

ROCCurvePoint rocPointByFAR(const ROCCurve& curve, double desired_far) {
  RASSERT(desired_far >= 0, 0x1eec854f);
  RASSERT(desired_far <= 1.0, 0xb1fe42d2);
  float threshold = 0, usc = 0, tar = 0;
  // The arguments name the searched column with its inverse slope, then two result columns with
  // their slopes. Those two must stand in the order of the last two output arguments, here usc and
  // tar.
  curve.get_by_Xar<&Point::far_v, &Point::d_threshold_d_far, &Point::usc_v,
                   &Point::d_usc_d_threshold, &Point::tar_v, &Point::d_tar_d_threshold>(
      static_cast<float>(desired_far), threshold, usc, tar);
  return {threshold, desired_far, clampRate(1 - tar), clampRate(1 - usc)};
}

ROCCurvePoint rocPointByFRR(const ROCCurve& curve, double desired_frr) {
  RASSERT(desired_frr >= 0, 0x9cbc883e);
  RASSERT(desired_frr <= 1.0, 0xa2da4e5c);
  float threshold = 0, usc = 0, far = 0;
  // The table holds TAR, so an FRR of 0.1 is looked up as a TAR of 0.9.
  curve.get_by_Xar<&Point::tar_v, &Point::d_threshold_d_tar, &Point::usc_v,
                   &Point::d_usc_d_threshold, &Point::far_v, &Point::d_far_d_threshold>(
      static_cast<float>(1.0 - desired_frr), threshold, usc, far);
  return {threshold, clampRate(far), desired_frr, clampRate(1 - usc)};
}

ROCCurvePoint rocPointByScore(const ROCCurve& curve, double score_threshold) {
  RASSERT(score_threshold >= 0, 0xa5df8880);
  RASSERT(score_threshold <= 1.0, 0x07c74ee2);
  float threshold = 0, tar = 0, far = 0;
  // A score of 0.75 is looked up as a usc_v of 0.25.
  curve.get_by_Xar<&Point::usc_v, &Point::d_threshold_d_usc, &Point::tar_v,
                   &Point::d_tar_d_threshold, &Point::far_v, &Point::d_far_d_threshold>(
      static_cast<float>(1.0 - score_threshold), threshold, tar, far);
  return {threshold, clampRate(far), clampRate(1 - tar), score_threshold};
}

}  // namespace deze::facerec::util
