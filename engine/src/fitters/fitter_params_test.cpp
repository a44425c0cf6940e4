// The parameter records of the FDA and mesh models, as get_fitter_params
// hands them out.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <numeric>
#include <string>
#include <vector>

#include "fitters/cnn_fitter.h"
#include "fitters/fda_params.h"
#include "fitters/mesh_params.h"
#include "vud/testing/test_models.h"

namespace fitter_params_test {

using vud::fitter::CNNFitter;
using vud::fitter::FitterParams;
using vud::fitter::IFitter;
using vud::fitter::MeanPoints;

// T must be the exact type stored under the key. The result is a reference into the record, so
// params has to outlive it; the tests keep each record in a named local for that reason.
template <typename T>
const T& member(const FitterParams& params, const char* key) {
  return params.additional_params.at(key).as<T>();
}

TEST(FitterParams, FdaRecord) {
  const FitterParams fda = CNNFitter::get_fitter_params(IFitter::FITTER_FDA);
  EXPECT_EQ(fda.points_count, 21);
  EXPECT_EQ(fda.cnn_input_size, 96);
  EXPECT_EQ(fda.cnn_input_channels, 1);
  EXPECT_EQ(fda.cnn_output_channels, 70);
  EXPECT_EQ(fda.input_rr_size, 70.0f);
  struct Key {
    const char* name;
    int value;
  };
  // The offsets divide the 70 output channels without gaps: 42 (two per point) come before the
  // directions, 6 lie from 42 to 47, 21 (one per point) from 48 to 68, and the last is channel 69.
  for (const Key& key :
       {Key{"cnn_output_directions_offset", 42}, Key{"cnn_output_points_visiblity_offset", 48},
        Key{"cnn_output_face_visibility_offset", 69}, Key{"means_count", 3}}) {
    SCOPED_TRACE(key.name);
    EXPECT_EQ(member<int>(fda, key.name), key.value);
  }

  const auto& means = member<MeanPoints>(fda, "mean_points");
  // ASSERT rather than EXPECT, because the checks below index the rows and would read out of range
  // in a shorter table.
  ASSERT_EQ(means.size(), 21u);
  for (const auto& point : means) EXPECT_EQ(point.size(), 3u);
  const auto& weights = member<std::vector<float>>(fda, "points_weights");
  ASSERT_EQ(weights.size(), 21u);
  // The start value 0.0 makes the sum run in double. The tolerance covers 1/6 and 1/3 having no
  // exact float form.
  EXPECT_NEAR(std::accumulate(weights.begin(), weights.end(), 0.0), 7.0, 1e-5);

  struct Pair {
    int left, right;
    const char* why;
  };
  // Left and right points of the frontal mean must mirror about x = 47.5. For the first pair,
  // 25.487 + 69.513 = 95. The heights are compared exactly, as both sides hold the same literal.
  const Pair pairs[] = {{0, 5, "brows, outer"}, {1, 4, "brows, top"},   {2, 3, "brows, inner"},
                        {6, 11, "eyes, outer"}, {7, 10, "eye centres"}, {8, 9, "eyes, inner"},
                        {12, 16, "ears"},       {13, 15, "nostrils"},   {17, 19, "mouth corners"}};
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.why);
    const cv::Point2f l = means[p.left][0], r = means[p.right][0];
    EXPECT_NEAR(l.x + r.x, 95.0f, 1e-4f);
    EXPECT_EQ(l.y, r.y);
  }
  // Points without a partner lie on the mirror axis itself, 95 / 2 = 47.5.
  for (int middle : {14, 18, 20}) EXPECT_EQ(means[middle][0].x, 47.5f) << middle;
  EXPECT_EQ(means[14][0], cv::Point2f(47.5f, 49.119f));
  // Pins the order of the turned means: for point 12, means 1 and 2 differ widely (x 7.0238
  // against 41.5566), so swapping them would fail here.
  EXPECT_EQ(means[12][1], cv::Point2f(7.0238f, 49.7386f));
}

TEST(FitterParams, MeshRecord) {
  const FitterParams mesh = CNNFitter::get_fitter_params(IFitter::FITTER_MESH);
  EXPECT_EQ(mesh.points_count, 470);
  EXPECT_EQ(mesh.cnn_input_size, 192);
  EXPECT_EQ(mesh.cnn_input_channels, 3);
  // 1405 is 3 × 468 + 1, with the score in the last channel, 1404. That leaves no channels of
  // their own for the last two of the 470 points.
  EXPECT_EQ(mesh.cnn_output_channels, 1405);
  EXPECT_EQ(mesh.input_rr_size, 192.0f);
  // A default-constructed record already has this size, whereas FDAParams gets its own only in
  // fill_params.
  EXPECT_EQ(vud::fitter::MeshParams().input_rr_size, 192.0f);
  EXPECT_EQ(member<int>(mesh, "cnn_output_score_offset"), 1404);
  EXPECT_EQ(member<int>(mesh, "means_count"), 3);

  struct Indexes {
    const char* key;
    std::vector<int> values;
  };
  for (const Indexes& list :
       {Indexes{"right_eye_indexes", {385, 387, 380, 373}},
        Indexes{"left_eye_indexes", {160, 158, 144, 153}},
        Indexes{"mouth_indexes", {61, 146, 91, 181, 84, 17, 314, 405, 321, 375, 291}}}) {
    SCOPED_TRACE(list.key);
    const auto& values = member<std::vector<int>>(mesh, list.key);
    EXPECT_EQ(values, list.values);
    // Rows 468 and 469 repeat other points, so the index lists must stay below them.
    for (int index : values) EXPECT_LT(index, 468);
  }

  const auto& weights = member<std::vector<float>>(mesh, "points_weights");
  EXPECT_EQ(weights, std::vector<float>(470, 0.33333334f));
  const auto& means = member<MeanPoints>(mesh, "mean_points");
  ASSERT_EQ(means.size(), 470u);
  for (const auto& row : means) {
    ASSERT_EQ(row.size(), 3u);
    for (const cv::Point2f& p : row) {
      EXPECT_TRUE(p.x >= 12.0865f && p.x <= 181.033f && p.y >= 12.0865f && p.y <= 181.033f) << p;
    }
  }

  struct Given {
    int row;
    cv::Point2f positions[3];
  };
  // Full rows from the start, the middle and the end of the table, which a shifted or reordered
  // table would not match.
  const Given given[] = {
      {0, {{95.5f, 146.656f}, {95.5f, 108.653f}, {106.427f, 96.3528f}}},
      {7, {{57.6357f, 92.8138f}, {61.1222f, 63.7553f}, {66.4385f, 52.8731f}}},
      {249, {{133.364f, 92.8138f}, {129.878f, 63.7553f}, {143.084f, 53.1446f}}},
      {469, {{95.5f, 89.298f}, {95.5f, 61.6561f}, {108.442f, 50.646f}}},
  };
  for (const Given& g : given) {
    for (int k = 0; k < 3; ++k) EXPECT_EQ(means[g.row][k], g.positions[k]) << g.row << " " << k;
  }
  // The two extra rows are equal to rows 158 and 387 in all three positions.
  EXPECT_EQ(means[468], means[158]);
  EXPECT_EQ(means[469], means[387]);

  // These 14 pairs name 28 different rows; the count at the end of the test depends on none being
  // repeated.
  const int pairs[][2] = {{7, 249},   {33, 263},  {46, 276},  {52, 282},  {53, 283},
                          {55, 300},  {65, 295},  {133, 362}, {144, 373}, {145, 374},
                          {153, 380}, {154, 381}, {155, 382}, {163, 390}};
  std::vector<bool> paired(470, false);
  for (const auto& pair : pairs) {
    paired[pair[0]] = paired[pair[1]] = true;
    // Only positions 0 and 1 mirror within the pair. For 7 and 249, position 0 gives 57.6357 +
    // 133.364 = 190.9997, within the tolerance of 191, but position 2 gives about 209.5.
    for (int k = 0; k < 2; ++k) {
      SCOPED_TRACE(::testing::Message() << pair[0] << ", " << pair[1] << " position " << k);
      EXPECT_NEAR(means[pair[0]][k].x + means[pair[1]][k].x, 191.0f, 1e-3f);
      EXPECT_LT(means[pair[0]][k].x, 95.5f);
      EXPECT_EQ(means[pair[0]][k].y, means[pair[1]][k].y);
    }
  }
  int centred = 0;
  for (int row = 0; row < 470; ++row) {
    if (paired[row]) continue;
    // Adds 1 when the row lies on the axis x = 95.5 in both positions, otherwise 0.
    centred += means[row][0].x == 95.5f && means[row][1].x == 95.5f;
  }
  // 470 rows less the 28 paired ones leaves 442, so every unpaired row has to be centred.
  EXPECT_EQ(centred, 442);
}

TEST(FitterParams, OtherIdsHaveNoRecord) {
  // The iris id lies within the network id range and the LBF id is negative, yet both end in the
  // same assertion.
  for (const auto id : {IFitter::FITTER_IRIS, IFitter::FITTER_LBF}) {
    const auto [code, text] = vud::testing::rassertOf([&] { CNNFitter::get_fitter_params(id); });
    EXPECT_EQ(code, 0x35377c0eu) << id;
    EXPECT_EQ(text, "Assertion 'false' failed, error code: 0x35377c0e.");
  }
}

TEST(FitterParams, RecordsAreBuiltOncePerProcess) {
  const FitterParams first = CNNFitter::get_fitter_params(IFitter::FITTER_MESH);
  const FitterParams fda = CNNFitter::get_fitter_params(IFitter::FITTER_FDA);
  // Read only after both records were fetched, since those calls may build them. The counter
  // covers the whole process and depends on the tests run before, so the test compares it with
  // itself, not with a fixed number.
  const int64_t built = FitterParams::built_tables();
  const FitterParams second = CNNFitter::get_fitter_params(IFitter::FITTER_MESH);
  EXPECT_EQ(second.additional_params, first.additional_params);
  EXPECT_EQ(second.input_rr_size, first.input_rr_size);
  EXPECT_EQ(second.cnn_output_channels, first.cnn_output_channels);
  // Copies of one record share its tables.
  EXPECT_EQ(&member<MeanPoints>(second, "mean_points"), &member<MeanPoints>(first, "mean_points"));

  const cv::RotatedRect rect(cv::Point2f(50, 50), cv::Size2f(40, 40), 0);
  // Building shapes must not build tables either. The point and visibility counts match each
  // model, 470 and 21, so the constructor's size checks pass.
  for (int i = 0; i < 3; ++i) {
    CNNFitter::Shape mesh_shape(rect, std::vector<cv::Point3f>(470), {},
                                std::vector<float>(470, 1.0f), 1.0f, {}, {}, IFitter::FITTER_MESH);
    CNNFitter::Shape fda_shape(rect, std::vector<cv::Point2f>(21), {}, std::vector<float>(21, 1.0f),
                               1.0f, {}, {}, IFitter::FITTER_FDA);
  }
  EXPECT_EQ(FitterParams::built_tables(), built);
}

TEST(FitterParams, ShapeCountsFollowTheFitterId) {
  const cv::RotatedRect rect(cv::Point2f(50, 50), cv::Size2f(40, 40), 0);
  struct Case {
    IFitter::FITTER_ID id;
    size_t points, visibilities;
    uint32_t code;
    const char* text;
    const char* why;
  };
  // Each case breaks one rule, except the third, where both counts are wrong for the mesh: 21
  // points and 20 visibilities. It must report the code of the points check, which fixes the order
  // of the two.
  const Case cases[] = {
      {IFitter::FITTER_FDA, 20, 21, 0x732db8d7,
       "Assertion 'points.size() == fitter_params.points_count' failed, error code: 0x732db8d7.",
       "an FDA shape of 20 points"},
      {IFitter::FITTER_MESH, 470, 468, 0x1b789e5a,
       "Assertion 'points_visibility.size() == fitter_params.points_count' failed, error code: "
       "0x1b789e5a.",
       "a mesh shape without the eye centres' visibilities"},
      {IFitter::FITTER_MESH, 21, 20, 0x732db8d7,
       "Assertion 'points.size() == fitter_params.points_count' failed, error code: 0x732db8d7.",
       "points are checked first"},
      {IFitter::FITTER_IRIS, 40, 40, 0x35377c0e,
       "Assertion 'false' failed, error code: 0x35377c0e.", "no counts for the iris id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto [code, text] = vud::testing::rassertOf([&] {
      // All cases pass 3D points, the FDA one included, so only the counts and the id decide the
      // outcome. The shape is a discarded temporary, as the assertion is expected from its
      // constructor.
      CNNFitter::Shape(rect, std::vector<cv::Point3f>(c.points), {},
                       std::vector<float>(c.visibilities), 1.0f, {}, {}, c.id);
    });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace fitter_params_test
