#include "vud/modules/recognition/roc_curve.h"

#include <algorithm>
#include <cmath>

#include "vud/modules/recognition/template_extractor_info.h"
#include "vud/utils/rassert.h"

namespace vud::utils::recognizer_utils {

namespace {
constexpr float kInverse63 = 0.015873017f;
// Slightly below 63, so that the last threshold's offset never indexes past
// the last segment.
constexpr float kSegments = 62.999996f;
constexpr double kSpacingTolerance = 1e-5;
constexpr double kFarFloor = 1e-9;
}  // namespace

ROCCurve::ROCCurve(int row) {
  const auto& table = template_extractor_info.roc_tables.at(row);
  roc.resize(table.size());
  for (std::size_t k = 0; k < table.size(); ++k) {
    roc[k].threshold = table[k][0];
    roc[k].far_v = table[k][1];
    roc[k].tar_v = table[k][2];
    roc[k].usc_v = table[k][3];
  }
  first_threshold = roc.front().threshold;
  last_threshold = roc.back().threshold;
  step = (last_threshold - first_threshold) * kInverse63;
  inverse_step = kSegments / (last_threshold - first_threshold);
  prepare();
}

void ROCCurve::prepare() {
  // Spacing: the lookup picks its segment by one multiplication.
  for (std::size_t i = 0; i < roc.size(); ++i) {
    const float e = std::fabs(std::fma(-static_cast<float>(i), step, roc[i].threshold) - first_threshold);
    const double tolerance = static_cast<double>(std::max(std::fabs(roc[i].threshold), 1.f)) * kSpacingTolerance;
    RASSERT_MSG(e < tolerance, 0xa67072e8, "check if conf/facerec directory is updated");
  }
  // Score complement: 1 - usc is -log10(FAR) / 8 at the points.
  for (auto& point : roc) {
    if (point.far_v == 0.f) {
      point.usc_v = 0.f;
    } else if (point.far_v == 1.f) {
      point.usc_v = 1.f;
    } else {
      point.usc_v = static_cast<float>((std::log10(std::max(static_cast<double>(point.far_v), kFarFloor)) + 8) * 0.125);
    }
  }
  // Slopes towards the next point.
  for (std::size_t i = 0; i + 1 < roc.size(); ++i) {
    RASSERT(roc[i + 1].threshold > roc[i].threshold, 0xbd82a6b5);
    const float dt = roc[i + 1].threshold - roc[i].threshold;
    roc_point& p = roc[i];
    p.d_far_d_threshold = (roc[i + 1].far_v - p.far_v) / dt;
    p.d_tar_d_threshold = (roc[i + 1].tar_v - p.tar_v) / dt;
    p.d_usc_d_threshold = (roc[i + 1].usc_v - p.usc_v) / dt;
    p.d_threshold_d_far = 1.f / p.d_far_d_threshold;
    p.d_threshold_d_tar = 1.f / p.d_tar_d_threshold;
    p.d_threshold_d_usc = 1.f / p.d_usc_d_threshold;
  }
  if (!roc.empty()) {
    roc_point& last = roc.back();
    last.d_far_d_threshold = last.d_tar_d_threshold = last.d_usc_d_threshold = 0.f;
    last.d_threshold_d_far = last.d_threshold_d_tar = last.d_threshold_d_usc = 0.f;
  }
}

void ROCCurve::get_by_threshold(float x, float& far, float& tar, float& usc) const {
  if (x <= first_threshold) {
    far = roc.front().far_v;
    tar = roc.front().tar_v;
    usc = roc.front().usc_v;
    return;
  }
  if (x >= last_threshold) {
    far = roc.back().far_v;
    tar = roc.back().tar_v;
    usc = roc.back().usc_v;
    return;
  }
  const int i = static_cast<int>((x - first_threshold) * inverse_step);
  RASSERT(i >= 0, 0x35426378);
  RASSERT(i + 1 < (int) roc.size(), 0x85bf054a);
  const roc_point& p = roc[static_cast<std::size_t>(i)];
  const float dx = x - p.threshold;
  far = std::fma(p.d_far_d_threshold, dx, p.far_v);
  tar = std::fma(p.d_tar_d_threshold, dx, p.tar_v);
  usc = std::fma(p.d_usc_d_threshold, dx, p.usc_v);
}

RocScores scoresAt(const ROCCurve& curve, float distance) {
  float far = 0;
  float tar = 0;
  float usc = 0;
  curve.get_by_threshold(distance, far, tar, usc);
  RocScores scores;
  scores.far = far > 0.f ? std::min(static_cast<double>(far), 1.0) : 0.0;
  scores.frr = tar < 1.f ? std::min(static_cast<double>(1.f - tar), 1.0) : 0.0;
  scores.score = usc < 1.f ? std::min(static_cast<double>(1.f - usc), 1.0) : 0.0;
  return scores;
}

}  // namespace vud::utils::recognizer_utils
