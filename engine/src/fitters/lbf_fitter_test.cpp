// The LBF landmark fitter and its regression model, on the models that
// engine/testing/make_lbf_models.py generates with known answers: the
// split and leaf mechanics, the regression, the pose, the model file and its
// refusals, the older loading paths and fits from one fitter on several
// threads.
#include "fitters/lbf_fitter.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <thread>

#include "engine_test_files.h"
#include "image/image_t.h"
#include "lbf_test_files.h"
#include "vud/utils/rassert.h"

namespace lbf_fitter_test {

using engine_testing::Bytes;
using engine_testing::lbfFixture;
using vud::fitter::IFitter;
using vud::fitter::IShape;
using vud::fitter::LbfFitter;
using vud::fitter::LbfFitterImpl;
using vud::lbftypes::bbox_t;
using Shape = std::vector<cv::Point2f>;

constexpr double kDegree = CV_PI / 180;

// The model block of a model file, after its start label.
LbfFitterImpl loadImpl(const std::string& name) {
  std::ifstream in(lbfFixture(name), std::ios::binary);
  in.ignore(4);
  LbfFitterImpl impl;
  impl.load(in);
  return impl;
}

IFitter::ImagePtr image(const cv::Mat& mat) {
  return imaget::ImageT::makeFromMat(mat, false, false);
}

// A grey picture of random bytes from a fixed seed.
cv::Mat noise(int rows, int cols, int type, unsigned seed) {
  cv::Mat m(rows, cols, type);
  cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

Shape turned(Shape shape, double angle, cv::Point2f c) {
  const auto s = static_cast<float>(std::sin(angle));
  const auto k = static_cast<float>(std::cos(angle));
  for (cv::Point2f& p : shape) {
    const cv::Point2f d = p - c;
    p = cv::Point2f(k * d.x + s * d.y + c.x, -s * d.x + k * d.y + c.y);
  }
  return shape;
}

void expectNear(const Shape& a, const Shape& b, double tolerance) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_NEAR(a[i].x, b[i].x, tolerance) << i;
    EXPECT_NEAR(a[i].y, b[i].y, tolerance) << i;
  }
}

// Landmark 0, tree 0's feature after one stage with `forests`.
unsigned firstFeature(const LbfFitterImpl& impl, const LbfFitterImpl::Forests& forests,
                      const cv::Mat& picture, const Shape& shape, bool bgr, bool rgb) {
  const vud::lbftypes::Params p = impl.getParams();
  std::vector<unsigned> binfeat(static_cast<size_t>(p.num_points * p.max_numtrees));
  impl.derive_binaryfeat_fit(0, picture, binfeat, forests, shape, {0, 0, 10, 10},
                             cv::Mat(cv::Matx23d(1, 0, 0, 0, 1, 0)), bgr, rgb);
  return binfeat[0];
}

TEST(LbfFitterModel, PixelDifferencesAndSplits) {
  const LbfFitterImpl known = loadImpl("lbf68_known.model");
  EXPECT_EQ(known.pixelDiff(0, 0), 0.0f);
  EXPECT_EQ(known.pixelDiff(255, 0), 1.0f);
  EXPECT_EQ(known.pixelDiff(0, 255), -1.0f);
  EXPECT_EQ(known.pixelDiff(10, 30), -0.5f);

  // Landmark 0 at (1, 1) of a 5 × 4 picture; node 1 compares the pixels
  // (−100, 0) and (0, 100) box widths away: the left and the bottom border.
  // Depth 2: the left leaf gives feature 0, the right one 2.
  const Shape shape(68, cv::Point2f(1, 1));
  LbfFitterImpl::Forests forests = known.randfs;
  forests[0].node_offsets[0][1] = cv::Vec4f(-100, 0, 0, 100);
  cv::Mat grey(4, 5, CV_8UC1, cv::Scalar(99));
  grey.col(0).setTo(10);
  grey.row(3).setTo(30);
  cv::Mat bgr(4, 5, CV_8UC3, cv::Scalar(99, 99, 99));
  bgr.col(0).setTo(cv::Scalar(10, 20, 30));  // grey (140 + 1500 + 1140) >> 7 = 21
  bgr.row(3).setTo(cv::Scalar(22, 22, 22));  // grey 127 × 22 >> 7 = 21
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  struct Row {
    const char* why;
    const cv::Mat* picture;
    bool bgr, rgb;
    float threshold;
    unsigned feature;
  };
  const Row rows[] = {
      {"a difference equal to the threshold goes right", &grey, false, false, -0.5f, 2},
      {"a difference below it goes left", &grey, false, false, -0.49f, 0},
      {"BGR grey 21 against 21: 0 goes right of -0.001", &bgr, true, false, -1e-3f, 2},
      {"BGR grey 21 against 21: 0 goes left of 0.001", &bgr, true, false, 1e-3f, 0},
      {"RGB order: the same", &rgb, false, true, -1e-3f, 2},
      {"RGB order: the same, left", &rgb, false, true, 1e-3f, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    forests[0].node_thresholds[0][1] = row.threshold;
    EXPECT_EQ(firstFeature(known, forests, *row.picture, shape, row.bgr, row.rgb), row.feature);
  }
}

TEST(LbfFitterModel, LeafFeaturesOfDepthFiveTrees) {
  const LbfFitterImpl bench = loadImpl("lbf68_bench.model");
  const cv::Mat picture = noise(120, 160, CV_8UC1, 3);
  const Shape shape = vud::lbfutils::resetshape({30, 20, 100, 80}, bench.getParams().meanshape);
  LbfFitterImpl::Forests forests = bench.randfs;
  // No difference reaches 2, every one reaches -2.
  for (const auto& [threshold, feature] : {std::pair{2.0f, 0u}, std::pair{-2.0f, 30u}}) {
    for (auto& row : forests[0].node_thresholds) std::fill(row.begin(), row.end(), threshold);
    EXPECT_EQ(firstFeature(bench, forests, picture, shape, false, false), feature) << threshold;
  }
  // The model's own trees: every feature even, within its tree's leaves.
  std::vector<unsigned> binfeat(680);
  bench.derive_binaryfeat_fit(0, picture, binfeat, bench.randfs, shape, {30, 20, 100, 80},
                              cv::Mat(cv::Matx23d(1, 0, 0, 0, 1, 0)), false, false);
  for (size_t k = 0; k < binfeat.size(); ++k) {
    EXPECT_EQ(binfeat[k] % 2, 0u) << k;
    EXPECT_GE(binfeat[k], 32 * k) << k;
    EXPECT_LE(binfeat[k], 32 * k + 30) << k;
  }
}

TEST(LbfFitterModel, ZeroWeightsGiveTheTurnedMeanShape) {
  const LbfFitterImpl zero = loadImpl("lbf68_zero.model");
  const cv::Mat picture = noise(200, 240, CV_8UC1, 5);
  const bbox_t box{40, 30, 120, 110};
  const cv::Point2f c(95, 90);
  const Shape placed = vud::lbfutils::resetshape(box, zero.getParams().meanshape);
  EXPECT_EQ(zero.fit(picture, box, 1e-6f, c, false, false), placed) << "at most 1e-6: unturned";
  const Shape barely = zero.fit(picture, box, 1e-5f, c, false, false);
  EXPECT_NE(barely, placed);
  expectNear(barely, turned(placed, 1e-5, c), 1e-4);
  expectNear(zero.fit(picture, box, 0.3f, c, false, false), turned(placed, 0.3, c), 1e-3);
}

TEST(LbfFitterModel, KnownModelMovesByTheScriptsDisplacement) {
  std::ifstream about(lbfFixture("lbf68_known.txt"));
  int width = 0, height = 0, split = 0, bright = 0, dark = 0;
  float cx = 0, cy = 0, w = 0, h = 0;
  double dx = 0, dy = 0;
  about >> width >> height >> split >> bright >> dark >> cx >> cy >> w >> h >> dx >> dy;
  ASSERT_TRUE(about);
  cv::Mat picture(height, width, CV_8UC1, cv::Scalar(dark));
  picture.colRange(0, split).setTo(bright);
  const LbfFitter fitter(lbfFixture("lbf68_known.model"));
  const cv::RotatedRect rect(cv::Point2f(cx, cy), cv::Size2f(w, h), 0);
  const Shape start = vud::lbfutils::resetshape({cx - w / 2, cy - h / 2, w, h},
                                                fitter.model().getParams().meanshape);
  Shape expected = start;
  for (cv::Point2f& p : expected) p += cv::Point2f(static_cast<float>(dx), static_cast<float>(dy));
  expectNear(fitter.fit(image(picture), 1, rect)->getPoints(), expected, 1e-4);
}

TEST(LbfFitterModel, ColourOrdersGiveTheSamePoints) {
  const LbfFitterImpl bench = loadImpl("lbf68_bench.model");
  const cv::Mat bgr = noise(240, 320, CV_8UC3, 9);
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  const bbox_t box{100, 60, 120, 120};
  const Shape a = bench.fit(bgr, box, 0.1f, {160, 120}, true, false);
  EXPECT_EQ(bench.fit(rgb, box, 0.1f, {160, 120}, false, true), a);
  EXPECT_NE(bench.fit(bgr, box, 0.1f, {160, 120}, false, true), a) << "the order matters";
}

// Eight head points, of which the test writes 16 triples (the first two and
// the last six are dropped).
const cv::Point3f kHead[8] = {{-40, 30, -8}, {-15, 30, 0},  {15, 30, 0},  {40, 30, -8},
                              {0, 25, 10},   {-12, -5, 12}, {12, -5, 12}, {0, -10, 20}};
// The pose's landmarks in the 29-point layout, 0-based.
const int kPoseRows[8] = {11, 14, 17, 20, 6, 8, 10, 9};

class LbfPose : public engine_testing::TempDirTest {
 protected:
  void SetUp() override {
    engine_testing::TempDirTest::SetUp();
    std::ofstream out(path("head.txt"));
    for (int i = 0; i < 16; ++i) {
      const cv::Point3f p = i >= 2 && i < 10 ? kHead[i - 2] : cv::Point3f(1000.f + i, 7, 7);
      out << p.x << ' ' << p.y << ' ' << p.z << '\n';
    }
    out.close();
    impl_.initPOSIT(path("head.txt"));
  }
  // The head's image: (x, −y) × sigma turned by `angle` in image axes,
  // placed at (320, 240); the other 21 points anywhere.
  Shape imageOf(float sigma, double angle) const {
    Shape points(29, cv::Point2f(5, 5));
    for (int i = 0; i < 8; ++i) {
      const cv::Point2f p(kHead[i].x * sigma, -kHead[i].y * sigma);
      points[kPoseRows[i]] = turned({p}, -angle, cv::Point2f(0, 0))[0] + cv::Point2f(320, 240);
    }
    return points;
  }
  LbfFitterImpl impl_;
};

TEST_F(LbfPose, FrontalAndTurnedHeads) {
  ASSERT_EQ(impl_.getModelPoints(), std::vector<cv::Point3f>(std::begin(kHead), std::end(kHead)))
      << "triples 3 to 10";
  const float sigma = 2.5f;
  const Shape frontal = imageOf(sigma, 0);
  cv::Point2f mean(0, 0);
  for (int row : kPoseRows) mean += frontal[row] / 8;
  cv::Mat R, t;
  impl_.runPOSIT(frontal, R, t);
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(R.at<float>(i, j), i == j ? 1 : 0, 1e-5) << i << j;
  }
  EXPECT_NEAR(t.at<float>(0), mean.x / sigma, 1e-3);
  EXPECT_NEAR(t.at<float>(1), mean.y / sigma, 1e-3);
  EXPECT_NEAR(t.at<float>(2), 2000 / sigma, 1e-2);

  impl_.runPOSIT(imageOf(sigma, 20 * kDegree), R, t);
  const double roll = -std::atan2(R.at<float>(0, 1), R.at<float>(0, 0));
  EXPECT_NEAR(roll / kDegree, 20, 0.5);

  // The fitter's head is fitted to the mean shape: in a square box the
  // mean shape has no pose.
  const LbfFitter fitter(lbfFixture("lbf68_zero.model"));
  const IShape::Pose pose =
      fitter.fit(image(noise(300, 300, CV_8UC1, 1)), 1, cv::RotatedRect({150, 150}, {120, 120}, 0))
          ->getPose();
  EXPECT_NEAR(pose.roll, 0, 1e-4);
  EXPECT_NEAR(pose.yaw, 0, 1e-4);
  EXPECT_NEAR(pose.pitch, 0, 1e-4);
}

TEST_F(LbfPose, ModelPointFiles) {
  std::ofstream(path("seven.txt")) << "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21\n";
  LbfFitterImpl fresh;
  const auto [code, text] = vud::testing::rassertOf([&] { fresh.initPOSIT(path("seven.txt")); });
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(text, "Assertion 'modelPoints.size() >= 8' failed, error code: 0x00000000.");
  const std::string missing = path("missing.txt");
  EXPECT_EQ(vud::testing::rassertOf([&] { fresh.initPOSIT(missing); }).first, 0x689e6456u);
  // A model without its eight points has no pose.
  cv::Mat R, t;
  EXPECT_EQ(vud::testing::rassertOf([&] { fresh.runPOSIT(Shape(29), R, t); }).second,
            "Assertion 'modelPoints.size() == 8' failed, error code: 0x00000000.");
}

// Doubles of a forest file, little-endian.
void f64(Bytes& bytes, double value) {
  unsigned char raw[8];
  std::memcpy(raw, &value, 8);
  bytes.insert(bytes.end(), raw, raw + 8);
}

class LbfOlderPaths : public engine_testing::TempDirTest {};

TEST_F(LbfOlderPaths, SeparateForestAndWeightFiles) {
  // Two landmarks of one depth-2 tree: 6 nodes.
  engine_testing::ByteWriter forest;
  forest.i32(2).i32(1).i32(2).i32(1);
  for (int i = 0; i < 24; ++i) f64(forest.bytes, 0.125 * i);
  forest.f32s(std::vector<float>(6, 0.5f));
  const std::string forest_file = writeFile("forest.bin", forest.bytes);
  const std::string no_matrix =
      writeFile("none.bin", engine_testing::ByteWriter().i32(5).i32(0).i32(0).bytes);
  const std::string wrong_rows = writeFile(
      "rows.bin",
      engine_testing::ByteWriter().i32(5).i32(1).i32(1).f32s(std::vector<float>(5, 0)).bytes);
  const std::string long_rows =
      writeFile("long.bin", engine_testing::ByteWriter().i32(2).i32(1 << 30).i32(1).bytes);
  const std::string no_landmarks =
      writeFile("nothing.bin", engine_testing::ByteWriter().i32(0).i32(1).i32(2).i32(0).bytes);
  const std::string empty_matrices =
      writeFile("empty.bin", engine_testing::ByteWriter().i32(0).i32(0).i32(1 << 30).bytes);
  const std::string missing = path("missing.bin");

  LbfFitterImpl impl;
  impl.load_data(forest_file, no_matrix);
  ASSERT_EQ(impl.randfs.size(), 1u);
  EXPECT_EQ(impl.randfs[0].node_offsets[1][3], cv::Vec4f(2.5f, 2.625f, 2.75f, 2.875f));
  EXPECT_EQ(impl.randfs[0].node_thresholds[1][3], 0.5f);
  EXPECT_TRUE(impl.ws.empty()) << "no matrix, no rows check";

  struct Row {
    const char* why;
    std::string forest, weights;
    uint32_t code;
    std::string text;
  };
  const std::string opening = "' failed (An error occurred while opening the file: ";
  const std::string reason =
      std::string(". System error description: ") + std::strerror(ENOENT) + ". \"\") Error code: ";
  const Row rows[] = {
      {"the forest file is opened first", missing, missing, 0x5bd993d9,
       "Assertion 'ifs_rf.is_open() && ifs_rf.good()" + opening + missing + reason + "0x5bd993d9."},
      {"then the weights file", forest_file, missing, 0xf02e79ef,
       "Assertion 'ifs_w.is_open() && ifs_w.good()" + opening + missing + reason + "0xf02e79ef."},
      {"rows other than the landmarks", forest_file, wrong_rows, 0,
       "Assertion 'num_points == dim_y' failed, error code: 0x00000000."},
      {"rows longer than the file", forest_file, long_rows, 0,
       "Assertion 'count >= 0 && count * 4 <= remaining' failed, error code: 0x00000000."},
      {"matrices of nothing, without bound", no_landmarks, empty_matrices, 0,
       "Assertion 'count >= 0 && count * 4 <= remaining' failed, error code: 0x00000000."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto [code, text] =
        vud::testing::rassertOf([&] { impl.load_data(row.forest, row.weights); });
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(text, row.text);
  }
}

TEST_F(LbfOlderPaths, ParameterBlocksFromAFolder) {
  std::ofstream(path("params_main.txt")) << "num_points 68\nmax_numtrees 2\n";
  std::ofstream(path("params_29.txt")) << "num_points 29\n";
  std::filesystem::copy_file(lbfFixture("initial_shape_68.txt"), path("initial_shape_68.txt"));
  LbfFitterImpl impl;
  impl.load_params(dir_.string(), "main");
  const vud::lbftypes::Params main = impl.getParams();
  EXPECT_EQ(main.max_numtrees, 2);
  EXPECT_EQ(main.meanshape.size(), 68u);
  EXPECT_EQ(impl.params29Block().facial_points_indexes.size(), 29u);
  EXPECT_TRUE(std::is_sorted(impl.params29Block().facial_points_indexes.begin(),
                             impl.params29Block().facial_points_indexes.end()));
}

// The evaluation path: no similarity transform, 1-based clamped samples.
TEST(LbfOlderPathsEvaluation, StagesWithoutTheTransform) {
  const LbfFitterImpl known = loadImpl("lbf68_known.model");
  cv::Mat picture(200, 200, CV_8UC1, cv::Scalar(50));
  picture.colRange(0, 100).setTo(200);
  const bbox_t box{50, 50, 100, 100};
  const Shape start = vud::lbfutils::resetshape(box, known.getParams().meanshape);
  // Bright left of dark: every tree goes right, +0.02 box widths per tree.
  Shape expected = start;
  for (cv::Point2f& p : expected) p.x += 100 * 68 * 0.02f;
  Shape shape;
  known.estimateShape(picture, box, shape, 0, -1);
  expectNear(shape, expected, 1e-3);
  Shape staged = start;
  known.estimateShapeByStage(picture, box, staged, 0);
  expectNear(staged, expected, 1e-3);

  // Zero weights: the start shape turned about the box centre.
  const LbfFitterImpl zero = loadImpl("lbf68_zero.model");
  const Shape placed = vud::lbfutils::resetshape(box, zero.getParams().meanshape);
  zero.estimateShape(picture, box, shape, 0.3f, 7);
  expectNear(shape, turned(placed, 0.3, {100, 100}), 1e-3);
}

TEST(LbfOlderPathsAngles, PreparedCopiesAreTurned) {
  LbfFitterImpl impl = loadImpl("lbf68_zero.model");
  impl.ws[0].data[3][6] = 1;  // landmark 3, leaf 3: (1, 0)
  impl.prepareAngles(-30, 30, 15);
  ASSERT_EQ(impl.randfs_by_angle.size(), 5u);
  ASSERT_EQ(impl.ws_by_angle.size(), 5u);
  EXPECT_EQ(impl.randfs_by_angle[2][0].node_offsets, impl.randfs[0].node_offsets) << "0 unturned";
  const float s = static_cast<float>(std::sin(15 * kDegree));
  const float k = static_cast<float>(std::cos(15 * kDegree));
  const cv::Vec4f o = impl.randfs[1].node_offsets[5][1];  // a split node
  const cv::Vec4f r = impl.randfs_by_angle[3][1].node_offsets[5][1];
  EXPECT_FLOAT_EQ(r[0], k * o[0] + s * o[1]);
  EXPECT_FLOAT_EQ(r[1], -s * o[0] + k * o[1]);
  EXPECT_FLOAT_EQ(r[2], k * o[2] + s * o[3]);
  EXPECT_FLOAT_EQ(r[3], -s * o[2] + k * o[3]);
  // Leaves keep their slots as they are.
  const int leaf = 4;
  EXPECT_EQ(impl.randfs_by_angle[3][1].node_offsets[5][leaf], impl.randfs[1].node_offsets[5][leaf]);
  EXPECT_FLOAT_EQ(impl.ws_by_angle[3][0].data[3][6], k);
  EXPECT_FLOAT_EQ(impl.ws_by_angle[3][0].data[3][7], -s);
  impl.prepareAngles(-30, 30, 15);
  EXPECT_EQ(impl.randfs_by_angle.size(), 10u);
}

class LbfModelFile : public engine_testing::TempDirTest {};

TEST_F(LbfModelFile, SavesByteIdentical) {
  const LbfFitter fitter(lbfFixture("lbf68_zero.model"));
  {
    std::ofstream out(path("saved.model"), std::ios::binary);
    fitter.save(out);
  }
  EXPECT_EQ(readFile(path("saved.model")), readFile(lbfFixture("lbf68_zero.model")));
}

TEST(LbfModelFileRefusals, BrokenFiles) {
  struct Row {
    const char* file;
    const char* expression;
  };
  const Row rows[] = {
      {"bad_start.model", "start_label == fitter_start_label"},
      {"bad_tracker_count.model",
       "(int) meanShapeForTracker.size() == lbffitter.getParams().num_points"},
      {"bad_num_points.model", "num_points == lbffitter.getParams().num_points"},
      {"bad_box_3x4.model", "rows == 4 && cols == 4"},
      {"bad_end.model", "end_label == fitter_end_label"},
      {"bad_rows.model", "num_points == dim_y"},
      // Counts screened before anything is allocated.
      {"bad_depth_0.model", "D >= 1 && D <= kMaxDepth"},
      {"bad_depth_21.model", "D >= 1 && D <= kMaxDepth"},
      {"bad_depth_40.model", "D >= 1 && D <= kMaxDepth"},
      {"bad_trees_negative.model", "count >= 0 && count * 36 <= remaining"},
      {"bad_stages_of_nothing.model", "count >= 0 && count * 36 <= remaining"},
      {"bad_matrices_huge.model", "count >= 0 && count * 4 <= remaining"},
      {"bad_points_0.model", "P == 8"},
      {"bad_points_9.model", "P == 8"},
      // The model's invariants, after reading.
      {"bad_landmarks_67.model",
       "forest.num_landmarks == p.num_points && forest.num_trees == p.max_numtrees && "
       "forest.depth == p.max_depth"},
      {"bad_row_short.model", "length >= row_length"},
      {"bad_one_stage.model", "forests >= p.max_numstage && matrices >= p.max_numstage"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    const auto [code, text] =
        vud::testing::rassertOf([&] { LbfFitter fitter(lbfFixture(row.file)); });
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text,
              std::string("Assertion '") + row.expression + "' failed, error code: 0x00000000.");
  }
}

// Mean shapes that no face box of two eyes can place are refused at load,
// by name; loaded, every fit from two eyes made its box from NaN or 1e37.
TEST(LbfModelFileRefusals, MeanShapesByName) {
  struct Row {
    const char* file;
    const char* message;
    const char* why;
  };
  const Row rows[] = {
      {"bad_meanshape_equal.model", "meanshape width = 0 is below 0.01",
       "all points equal: no extent to stretch into the unit box"},
      {"bad_meanshape_far.model", "meanshape[0].x = 1e+37 is not in -4 to 4",
       "one x at 1e37 squeezes the others together"},
      {"bad_meanshape_eyes.model", "meanshape eye distance = 0 is below 0.01",
       "equal eye centres give the face box no scale"},
      {"bad_tracker_far.model", "meanShapeForTracker[0].x = 1e+37 is not in -4 to 4",
       "the tracker's mean shape is screened too"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto [code, text] =
        vud::testing::rassertOf([&] { LbfFitter fitter(lbfFixture(row.file)); });
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text, std::string("Assertion failed (") + row.message + "), error code: 0x00000000.");
  }
}

TEST_F(LbfModelFile, EveryPrefixIsRefused) {
  const Bytes whole = readFile(lbfFixture("lbf29_zero.model"));
  const std::string cut = path("prefix.model");
  int refused = 0;
  for (size_t n = 0; n < whole.size(); n += 4) {
    {
      std::ofstream out(cut, std::ios::binary);
      out.write(reinterpret_cast<const char*>(whole.data()), static_cast<std::streamsize>(n));
    }
    std::unique_ptr<LbfFitter> fitter;
    try {
      fitter = std::make_unique<LbfFitter>(cut);
    } catch (const vud::utils::rassert::Error&) {
      ++refused;
    }
    EXPECT_EQ(fitter, nullptr) << n;
  }
  EXPECT_EQ(refused, static_cast<int>((whole.size() + 3) / 4));
  EXPECT_NO_THROW(LbfFitter(lbfFixture("lbf29_zero.model")));
}

class LbfFits : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    zero68_ = new LbfFitter(lbfFixture("lbf68_zero.model"));
    zero29_ = new LbfFitter(lbfFixture("lbf29_zero.model"));
    box68_ = new LbfFitter(lbfFixture("lbf68_box.model"));
  }
  static void TearDownTestSuite() {
    delete zero68_;
    delete zero29_;
    delete box68_;
  }
  // The extent of a shape as (x, y, w, h).
  static cv::Vec4d extent(const Shape& shape) {
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    vud::lbfutils::getShapeMinMax(shape, x0, x1, y0, y1);
    return {x0, y0, x1 - x0, y1 - y0};
  }
  const IFitter::ImagePtr picture_ = image(noise(480, 640, CV_8UC3, 4));
  static LbfFitter* zero68_;
  static LbfFitter* zero29_;
  static LbfFitter* box68_;
};
LbfFitter* LbfFits::zero68_ = nullptr;
LbfFitter* LbfFits::zero29_ = nullptr;
LbfFitter* LbfFits::box68_ = nullptr;

TEST_F(LbfFits, ShapesKeyPointsAndRectangles) {
  const cv::RotatedRect rect({320, 240}, {150, 150}, 0);
  const IFitter::ShapePtr s68 = zero68_->fit(picture_, 1, rect);
  EXPECT_EQ(zero68_->getID(), IFitter::FITTER_LBF);
  EXPECT_EQ(s68->getPoints().size(), 68u);
  const vud::fitter::VudKeyPoints k68 = s68->getKeyPoints();
  ASSERT_EQ(k68.points.size(), 70u);
  EXPECT_EQ(k68.points_source, vud::fitter::VudKeyPoints::PS_LBF68);
  cv::Point2f left, right;
  s68->getEyes(left, right);
  EXPECT_NEAR(k68.points[68].x, left.x, 1e-4);
  EXPECT_NEAR(k68.points[69].y, right.y, 1e-4);
  const Shape points = s68->getPoints();
  cv::Point2f mean_left(0, 0);
  for (int i = 36; i < 42; ++i) mean_left += points[i] / 6;
  EXPECT_NEAR(left.x, mean_left.x, 1e-3);
  EXPECT_EQ(s68->getRRect().center, rect.center);
  EXPECT_EQ(s68->getRRect().size, rect.size);

  const IFitter::ShapePtr s29 = zero29_->fit(picture_, 1, rect);
  EXPECT_EQ(s29->getPoints().size(), 29u);
  EXPECT_EQ(s29->getKeyPoints().points.size(), 31u);
  EXPECT_EQ(s29->getKeyPoints().points_source, vud::fitter::VudKeyPoints::PS_LBF29);

  // The eye fit's rectangle is the one the eyes imply.
  const cv::RotatedRect eyes_rect = vud::lbfutils::getRotatedRectFromEyes(
      zero68_->model().getParams(), {300, 220}, {345, 226}, 640, 480);
  const cv::RotatedRect from_eyes = zero68_->fit(picture_, 1, {300, 220}, {345, 226})->getRRect();
  EXPECT_EQ(from_eyes.center, eyes_rect.center);
  EXPECT_EQ(from_eyes.size, eyes_rect.size);
  EXPECT_EQ(from_eyes.angle, eyes_rect.angle);

  const IFitter::ShapePtr mean = zero68_->getMeanShape();
  EXPECT_EQ(mean->getRRect().center, cv::Point2f(0.5f, 0.5f));
  EXPECT_EQ(mean->getRRect().size, cv::Size2f(1, 1));
  EXPECT_EQ(mean->getRRect().angle, 0);
  EXPECT_EQ(mean->getPose().roll, 0);
  EXPECT_EQ(extent(mean->getPoints()), cv::Vec4d(0, 0, 1, 1));
}

TEST_F(LbfFits, BoxesAnglesAndScale) {
  const cv::RotatedRect rect({300, 200}, {160, 120}, 0);
  // Zero weights: the points fill the model's box.
  const cv::Vec4d identity = extent(zero68_->fit(picture_, 1, rect)->getPoints());
  const cv::Vec4d upright(220, 140, 160, 120);
  const cv::Vec4d shrunk(220 + 16, 140 + 6, 0.8 * 160, 0.9 * 120);
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(identity[i], upright[i], 1e-3) << i;
    EXPECT_NEAR(extent(box68_->fit(picture_, 1, rect)->getPoints())[i], shrunk[i], 1e-3) << i;
  }
  // +90 degrees reach the model as −π/2 about the centre.
  const Shape quarter =
      zero68_->fit(picture_, 1, cv::RotatedRect({300, 200}, {160, 120}, 90))->getPoints();
  const Shape placed =
      vud::lbfutils::resetshape({220, 140, 160, 120}, zero68_->model().getParams().meanshape);
  expectNear(quarter, turned(placed, -CV_PI / 2, {300, 200}), 1e-3);
  EXPECT_EQ(zero68_->fit(picture_, 0.25f, rect)->getPoints(),
            zero68_->fit(picture_, 4, rect)->getPoints());
  EXPECT_EQ(zero68_->fit(picture_, 0.25f, {300, 220}, {345, 226})->getPoints(),
            zero68_->fit(picture_, 4, {300, 220}, {345, 226})->getPoints());
}

TEST_F(LbfFits, Refusals) {
  struct Row {
    const char* why;
    std::function<void()> fit;
    uint32_t code;
    std::string text;
  };
  const Row rows[] = {
      {"null image, rectangle",
       [] {
         zero68_->fit(nullptr, 1, cv::RotatedRect({9, 9}, {9, 9}, 0));
       },
       0x51769feb, "Assertion 'image' failed, error code: 0x51769feb."},
      {"null image, eyes",
       [] {
         zero68_->fit(nullptr, 1, {1, 1}, {5, 1});
       },
       0x8e9a74f2, "Assertion 'image' failed, error code: 0x8e9a74f2."},
      {"equal eye centres give no box",
       [&] {
         zero68_->fit(picture_, 1, {50, 50}, {50, 50});
       },
       0,
       "Assertion 'std::isfinite(eye_distance) && eye_distance > 0' failed, error code: "
       "0x00000000."},
      {"a box of no finite size",
       [&] {
         zero68_->fit(picture_, 1, cv::RotatedRect({9, 9}, {INFINITY, 9}, 0));
       },
       0, "Assertion 'std::isfinite(box.x)' failed, error code: 0x00000000."},
      {"an angle that is not a number",
       [&] {
         zero68_->fit(picture_, 1, cv::RotatedRect({9, 9}, {9, 9}, NAN));
       },
       0, "Assertion 'std::isfinite(angle)' failed, error code: 0x00000000."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    const auto [code, text] = vud::testing::rassertOf(row.fit);
    EXPECT_EQ(code, row.code);
    EXPECT_EQ(text, row.text);
  }
  // A box of 1e30 is finite: its samples are clamped to the picture.
  EXPECT_EQ(
      zero68_->fit(picture_, 1, cv::RotatedRect({0, 0}, {1e30f, 1e30f}, 0))->getPoints().size(),
      68u);
}

TEST(LbfFitsConcurrently, FourThreadsAsOne) {
  const LbfFitter fitter(lbfFixture("lbf68_bench.model"));
  const IFitter::ImagePtr picture = image(noise(480, 640, CV_8UC1, 8));
  const auto rect = [](int i) {
    return cv::RotatedRect({300.f + i, 220.f + 2 * i}, {150.f + i, 150.f + i}, 3.f * i);
  };
  std::vector<Shape> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(fitter.fit(picture, 1, rect(i))->getPoints());
  std::vector<std::vector<Shape>> got(4);
  std::vector<std::thread> threads;
  for (auto& results : got) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) results.push_back(fitter.fit(picture, 1, rect(i))->getPoints());
    });
  }
  for (std::thread& t : threads) t.join();
  for (const auto& results : got) EXPECT_EQ(results, expected);
}

}  // namespace lbf_fitter_test
