#include "vud/utils/head_directions.h"

#include <cmath>

#include "vud/utils/jet.h"

namespace vud::utils {

namespace {

using HeadJet = miniceres::Jet<float, 3>;

constexpr float kHeadSearchStep = 0.1f;
constexpr int kHeadSearchBudget = 100;
constexpr int kHeadSearchPatience = 10;
constexpr float kHeadSearchDegrees = 57.29578f;

std::array<float, 3> normalisedAndTurnedBack(const std::array<float, 3>& d, float c, float s) {
  const double squares = static_cast<double>(d[0]) * d[0] + static_cast<double>(d[1]) * d[1] +
                         static_cast<double>(d[2]) * d[2];
  const float inv = 1.0f / static_cast<float>(std::sqrt(squares));
  const float x = d[0] * inv, y = d[1] * inv, z = d[2] * inv;
  return {c * x + s * z, y, c * z - s * x};
}

}  // namespace

HeadAngles searchHeadAngles(const std::array<float, 3>& top, const std::array<float, 3>& front,
                            float cosCrop, float sinCrop) {
  const std::array<float, 3> d = normalisedAndTurnedBack(top, cosCrop, sinCrop);
  const std::array<float, 3> e = normalisedAndTurnedBack(front, cosCrop, sinCrop);
  float p[3] = {0.0f, 0.0f, std::atan2(d[0], d[2])};
  float best = -1e9f;
  float bestP[3] = {0.0f, 0.0f, 0.0f};
  HeadAngles result;
  for (int j = 0;;) {
    HeadJet sn[3], cs[3];
    for (std::size_t i = 0; i < 3; ++i) {
      sn[i] = HeadJet(std::sin(p[i]), i, std::cos(p[i]));
      cs[i] = HeadJet(std::cos(p[i]), i, -std::sin(p[i]));
    }
    const HeadJet a[3] = {cs[1] * sn[2], sn[1], cs[1] * cs[2]};
    const HeadJet b[3] = {sn[0] * cs[2] + cs[0] * sn[1] * sn[2], -(cs[0] * cs[1]),
                          cs[0] * sn[1] * cs[2] - sn[0] * sn[2]};
    HeadJet f;
    for (std::size_t i = 0; i < 3; ++i) f = f + d[i] * a[i] + e[i] * b[i];
    ++result.evaluations;
    for (std::size_t i = 0; i < 3; ++i) {
      result.a[i] = a[i].a;
      result.b[i] = b[i].a;
    }
    if (j == 0 || f.a > best) {  // a NaN score never improves
      best = f.a;
      for (int i = 0; i < 3; ++i) bestP[i] = p[i];
    } else if (j > kHeadSearchPatience) {
      break;
    }
    for (int i = 0; i < 3; ++i) p[i] += kHeadSearchStep * f.v[i];
    if (++j >= kHeadSearchBudget) break;
  }
  result.yaw = bestP[0];
  result.pitch = bestP[1];
  result.roll = bestP[2];
  return result;
}

HeadAngles directionsToAngles(const std::array<float, 3>& top, const std::array<float, 3>& front,
                              float cosCrop, float sinCrop) {
  HeadAngles result = searchHeadAngles(top, front, cosCrop, sinCrop);
  result.yaw *= kHeadSearchDegrees;
  result.pitch *= kHeadSearchDegrees;
  result.roll *= kHeadSearchDegrees;
  return result;
}

}  // namespace vud::utils
