// The ROC table of one recognition method: evenly spaced distance
// thresholds with the FAR, TAR and score complement (score = 1 − usc_v) at
// each, read from the method's configuration file. It turns a distance into
// the three values in constant time and a FAR, TAR or score complement back
// into a distance threshold by a scan.
//
// The owning method sets the score settings (readScoreSettings) and calls
// load once while it is built; after that the curve is only read, from any
// number of threads. The template search hands each task its own copy.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fparser.hh>

#include "recognizer/recognizer.h"
#include "vud/utils/rassert.h"

namespace cv {
class FileNode;
}  // namespace cv

namespace deze::facerec {

class OverriddenConfig;

namespace util {

class ROCCurve {
 public:
  struct roc_point {
    float threshold = 0;
    float far_v = 0;
    float tar_v = 0;
    float usc_v = 0;
    // Slopes over the segment to the next point (0 at the last point) and
    // their inverses (infinite along a flat stretch).
    float d_far_d_threshold = 0;
    float d_tar_d_threshold = 0;
    float d_usc_d_threshold = 0;
    float d_threshold_d_far = 0;
    float d_threshold_d_tar = 0;
    float d_threshold_d_usc = 0;
  };

  ROCCurve() = default;
  // Copies share nothing: the parser's own copy shares its parsed formula
  // under a reference count that is not safe across threads.
  ROCCurve(const ROCCurve& other);
  ROCCurve& operator=(const ROCCurve&) = delete;
  ~ROCCurve() = default;

  // Reads the flat sequence threshold, FAR, TAR, usc_v per point and
  // computes the scores the settings ask for and the slopes. Throws
  // rassert::Error; a failed load may leave the curve partly filled.
  void load(const cv::FileNode& node);

  // FAR, TAR and score complement at `distance`: the first or last point's
  // values outside the thresholds, else linear within the segment. A NaN
  // distance gives NaN for all three. Nothing is clamped.
  inline void get_by_threshold(float distance, float& far, float& tar, float& usc) const;

  // The threshold at which column `C` (inverse slope `CInv`) first reaches
  // `value`, with the columns `S` and `T` there (slopes `SD`, `TD`). Throws
  // rassert::Error 0xbda29e1d when no segment brackets the value (a NaN in
  // the column). Nothing is clamped.
  template <float roc_point::*C, float roc_point::*CInv, float roc_point::*S, float roc_point::*SD,
            float roc_point::*T, float roc_point::*TD>
  void get_by_Xar(float value, float& threshold, float& s, float& t) const;

  float min_threshold = 0;
  float max_threshold = 0;
  float threshold_step = 0;
  float inv_threshold_step = 0;
  std::vector<roc_point> roc;
  // The score settings, set before load.
  std::string custom_score_function;
  bool fit_score = false;
  bool use_custom_score_formula = false;
  FunctionParserBase<double> fparser;
};

// "use_custom_score_formula" (an override wins), "fit_score" only when the
// formula is off, and "score_formula" (file only) into the curve.
void readScoreSettings(const OverriddenConfig& config, ROCCurve& curve);

// v when 0 < v < 1, 1 when v ≥ 1, 0 otherwise (NaN included).
inline float clampRate(float v) {
  if (v >= 1) return 1;
  return v > 0 ? v : 0;
}

// The four point queries of a method. The argument comes back unchanged;
// the other three are read from the curve and clamped (a distance found by
// a reverse lookup is not). Throw rassert::Error for an argument outside
// [0, 1] (NaN fails the lower bound) and pass the lookups' errors on.
ROCCurvePoint rocPointByDistance(const ROCCurve& curve, double distance_threshold);
ROCCurvePoint rocPointByFAR(const ROCCurve& curve, double desired_far);
ROCCurvePoint rocPointByFRR(const ROCCurve& curve, double desired_frr);
ROCCurvePoint rocPointByScore(const ROCCurve& curve, double score_threshold);

inline void ROCCurve::get_by_threshold(float distance, float& far, float& tar, float& usc) const {
  if (std::isnan(distance)) {
    far = tar = usc = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  if (distance <= min_threshold || distance >= max_threshold) {
    const roc_point& end = distance <= min_threshold ? roc.front() : roc.back();
    far = end.far_v;
    tar = end.tar_v;
    usc = end.usc_v;
    return;
  }
  // Rounding can put a distance just below the last threshold one past the
  // last segment; it belongs to that segment. Clamping before the cast also
  // keeps the cast defined.
  const int last_segment = static_cast<int>(roc.size()) - 2;
  const float position = (distance - min_threshold) * inv_threshold_step;
  const int i =
      position < static_cast<float>(last_segment + 1) ? static_cast<int>(position) : last_segment;
  RASSERT(i >= 0, 0x66694a8b);
  if (!(i + 1 < static_cast<int>(roc.size())))
    vud::utils::rassert::failPlain("i + 1 < (int) roc.size()", 0x91631227);
  const roc_point& p = roc[i];
  const float dx = distance - p.threshold;
  far = std::fma(p.d_far_d_threshold, dx, p.far_v);
  tar = std::fma(p.d_tar_d_threshold, dx, p.tar_v);
  usc = std::fma(p.d_usc_d_threshold, dx, p.usc_v);
}

template <float ROCCurve::roc_point::*C, float ROCCurve::roc_point::*CInv,
          float ROCCurve::roc_point::*S, float ROCCurve::roc_point::*SD,
          float ROCCurve::roc_point::*T, float ROCCurve::roc_point::*TD>
void ROCCurve::get_by_Xar(float value, float& threshold, float& s, float& t) const {
  if (value <= roc.front().*C || value >= roc.back().*C) {
    const roc_point& end = value <= roc.front().*C ? roc.front() : roc.back();
    threshold = end.threshold;
    s = end.*S;
    t = end.*T;
    return;
  }
  // The first bracketing segment wins, monotone column or not.
  for (size_t i = 0; i + 1 < roc.size(); ++i) {
    const roc_point& p = roc[i];
    if (p.*C <= value && value <= roc[i + 1].*C) {
      const float dt = (value - p.*C) * (p.*CInv);
      threshold = p.threshold + dt;
      s = std::fma(p.*SD, dt, p.*S);
      t = std::fma(p.*TD, dt, p.*T);
      return;
    }
  }
  RERROR(0xbda29e1d, "");
}

}  // namespace util
}  // namespace deze::facerec
