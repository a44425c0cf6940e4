#include "vud/modules/recognition/roc_curve.h"

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vud/modules/recognition/face_recognizer_module.h"
#include "vud/modules/recognition/template_extractor_info.h"
#include "vud/testing/test_models.h"

namespace vud::utils::recognizer_utils {
namespace {

using vud::testing::rassertOf;

struct Row {
  int row;
  float threshold, far, tar;
};

TEST(ROCCurve, DistancesOfTheFourTables) {
  // Distance 0 and anything at or below the first threshold: row 0.
  const auto first = scoresAt(ROCCurve(0), 0.f);
  EXPECT_EQ(first.far, 0.0);
  EXPECT_EQ(first.frr, static_cast<double>(1.f - 0.0174188f));
  EXPECT_EQ(first.score, 1.0);
  for (int row = 0; row < 4; ++row) {
    SCOPED_TRACE(row);
    const ROCCurve curve(row);
    ASSERT_EQ(curve.roc.size(), 64u);
    for (float d : {curve.last_threshold, curve.last_threshold + 1.f, 115200.f}) {
      const auto s = scoresAt(curve, d);
      EXPECT_EQ(s.far, 1.0);
      EXPECT_EQ(s.frr, 0.0);
      EXPECT_EQ(s.score, 0.0);
    }
    // Never outside [0, 1], rising far and falling frr along the curve.
    double lastFar = 0, lastFrr = 1;
    for (float d = 0; d < curve.last_threshold + 100; d += 37.5f) {
      const auto s = scoresAt(curve, d);
      for (double v : {s.far, s.frr, s.score}) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
      }
      EXPECT_GE(s.far, lastFar);
      EXPECT_LE(s.frr, lastFrr + 1e-6);
      lastFar = s.far;
      lastFrr = s.frr;
    }
  }
  // The telling rows of "1000_1", at their thresholds.
  const Row telling[] = {{1, 244.525f, 0, 0.0369213f},        {16, 3889.71f, 0, 0.782365f},
                         {21, 5104.77f, 5.995e-09f, 0.944028f}, {24, 5833.81f, 9.453e-09f, 0.976274f},
                         {32, 7777.91f, 1.61132e-05f, 0.994442f}, {40, 9722.01f, 0.0153612f, 0.996944f},
                         {44, 10694.1f, 0.222135f, 0.998053f},  {48, 11666.1f, 0.781674f, 0.999659f},
                         {52, 12638.2f, 0.990831f, 0.999998f},  {56, 13610.2f, 0.999957f, 1.f}};
  const ROCCurve curve(0);
  for (const Row& r : telling) {
    SCOPED_TRACE(r.row);
    float far = 0, tar = 0, usc = 0;
    curve.get_by_threshold(r.threshold, far, tar, usc);
    EXPECT_FLOAT_EQ(far, r.far);
    EXPECT_FLOAT_EQ(tar, r.tar);
    EXPECT_FLOAT_EQ(curve.roc[r.row].threshold, r.threshold);
  }
  // Between rows 20 (FAR 0) and 21 (FAR 6e-9) the complement is negative:
  // the score is limited to 1.
  float far = 0, tar = 0, usc = 0;
  const float between = (curve.roc[20].threshold + curve.roc[21].threshold) / 2;
  curve.get_by_threshold(between, far, tar, usc);
  EXPECT_LT(usc, 0.f);
  EXPECT_EQ(scoresAt(curve, between).score, 1.0);
  EXPECT_GT(scoresAt(curve, between).far, 0.0);
}

TEST(ROCCurve, PrepareRefusesUnevenAndEqualThresholds) {
  ROCCurve uneven(0);
  uneven.roc[30].threshold *= 1.f + 2e-5f;
  uneven.roc[30].d_far_d_threshold = 12345.f;
  const auto [code, text] = rassertOf([&] { uneven.prepare(); });
  EXPECT_EQ(code, 0xa67072e8u);
  EXPECT_EQ(text, "Assertion failed (check if conf/facerec directory is updated), error code: 0xa67072e8.");
  EXPECT_EQ(uneven.roc[30].d_far_d_threshold, 12345.f) << "no slope before the check";

  ROCCurve equal;
  equal.roc.assign(5, {});
  for (auto& p : equal.roc) p.threshold = 100.f;
  equal.first_threshold = equal.last_threshold = 100.f;
  EXPECT_EQ(rassertOf([&] { equal.prepare(); }),
            std::make_pair(0xbd82a6b5u,
                           std::string("Assertion 'roc[i + 1].threshold > roc[i].threshold' failed, error code: 0xbd82a6b5.")));

  ROCCurve one;
  one.roc.assign(1, {});
  one.roc[0] = {7.f, 0.25f, 0.5f, 0, 9, 9, 9, 9, 9, 9};
  one.first_threshold = one.last_threshold = 7.f;
  one.prepare();
  EXPECT_EQ(one.roc[0].d_far_d_threshold, 0.f);
  EXPECT_EQ(one.roc[0].d_threshold_d_usc, 0.f);
  for (float d : {0.f, 7.f, 1e6f}) {
    float far = 0, tar = 0, usc = 0;
    one.get_by_threshold(d, far, tar, usc);
    EXPECT_EQ(far, 0.25f);
    EXPECT_EQ(tar, 0.5f);
  }
}

TEST(TemplateExtractorInfo, RowsAndDefault) {
  const auto& info = template_extractor_info;
  const std::pair<std::string, int> names[] = {{"1000_1", 0}, {"100_1", 1}, {"50_1", 2}, {"30_1", 3},
                                               {"1000_12", 0}, {"", 0}};
  for (const auto& [name, row] : names) EXPECT_EQ(info.rowOf(name), row) << name;
  EXPECT_EQ(info.templateLength(0), 296);
  EXPECT_EQ(info.templateLength(1), 280);
  EXPECT_EQ(info.templateLength(2), 288);
  EXPECT_EQ(info.templateLength(3), 280);
  EXPECT_EQ(templateKey("1000_12"), "face_template_extractor_1000_12");
}

}  // namespace
}  // namespace vud::utils::recognizer_utils

namespace vud::modules {
namespace {

TEST(Int4Quantisation, CasesOddCountAndEveryScale) {
  struct Case {
    float value;
    int code;
  };
  const Case cases[] = {{0.05f, 4}, {0.09f, 7}, {-0.0125f, 0}, {-0.03f, -2}, {-0.1f, -7}};
  for (const Case& c : cases) {
    const float values[2] = {c.value, 0.f};
    unsigned char out = 0xff;
    int4_template_type::convert_from_floats(values, &out, 2, 88);
    EXPECT_EQ(((out & 0x0f) ^ 8) - 8, c.code) << c.value;
  }
  const float pair[2] = {0.05f, -0.05f};
  unsigned char out = 0;
  int4_template_type::convert_from_floats(pair, &out, 2, 88);
  EXPECT_EQ(out, 0xd4);

  const float three[3] = {0, 0, 0};
  unsigned char bytes[2] = {};
  EXPECT_EQ(vud::testing::rassertOf([&] { int4_template_type::convert_from_floats(three, bytes, 3, 88); }),
            std::make_pair(0u, std::string("Assertion 'count % 2 == 0' failed (Error: 0xa0d220da ), error code: 0x00000000.")));

  // The fused rule against a reference: value * scale + 0.5 is exact in
  // double for these operands, then rounded to float once.
  std::mt19937 rng(68);
  std::uniform_real_distribution<float> spread(-0.15f, 0.15f);
  std::vector<float> values(100000);
  for (float& v : values) v = spread(rng);
  std::vector<unsigned char> packed(values.size() / 2);
  for (int scale : {88, 10, 30, 120, 27, 84, 13}) {
    SCOPED_TRACE(scale);
    int4_template_type::convert_from_floats(values.data(), packed.data(), values.size(), scale);
    int wrong = 0;
    for (std::size_t k = 0; k < values.size(); ++k) {
      const auto fused = static_cast<float>(static_cast<double>(values[k]) * scale + 0.5);
      const int code = std::max(-7, std::min(7, static_cast<int>(fused)));
      const unsigned char byte = packed[k / 2];
      const int got = (((k % 2 == 0 ? byte : byte >> 4) & 0x0f) ^ 8) - 8;
      wrong += got != code;
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace vud::modules
