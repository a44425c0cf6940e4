/*
 * Checks two-point alignment, the landmark layouts, the texture descriptor and its file record.
 * Alignment is measured by drawing bright dots at known points and finding their centres in the
 * crop. The descriptor tests rebuild lengths, order and positions from the layout numbers, using a
 * synthetic face with FDA points. Failures are compared by their full message text, so rewording a
 * checked condition in the engine breaks these tests.
 */
#include "preprocessing/preprocessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "engine_test_files.h"
#include "image/image_t.h"
#include "preprocessing/lbph_preprocessor.h"
#include "vud/utils/rassert.h"

namespace preprocessor_test {

using KP = vud::fitter::VudKeyPoints;
using vud::preprocessors::PreprocessorLandmarkBased;
using vud::preprocessors::PreprocessorLBPH;
using vud::preprocessors::PreprocessorSimple;

// Returns the exception text, or a fixed phrase when nothing is thrown, so a call that wrongly
// succeeds shows up as a readable mismatch. Only exceptions derived from std::exception are
// caught.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The expression must match the engine's source character for character, since the message quotes
// it. The code is fixed at zero; failures with another code are written out in the tests.
std::string assertion(const std::string& expression) {
  return "Assertion '" + expression + "' failed, error code: 0x00000000.";
}

// Two soft bright dots on a dark picture.
cv::Mat twoDots(cv::Point2d a, cv::Point2d b) {
  cv::Mat m(240, 320, CV_32FC1);
  for (int y = 0; y < m.rows; ++y) {
    for (int x = 0; x < m.cols; ++x) {
      const double da = (x - a.x) * (x - a.x) + (y - a.y) * (y - a.y);
      const double db = (x - b.x) * (x - b.x) + (y - b.y) * (y - b.y);
      // Each dot is a Gaussian with a sigma of 3 pixels, as 2 × 3 × 3 = 18. It peaks near 250 and
      // falls to about 34 at 6 pixels, so dots far apart stay within a byte.
      m.at<float>(y, x) = static_cast<float>(250 * (std::exp(-da / 18) + std::exp(-db / 18)));
    }
  }
  cv::Mat grey, colour;
  m.convertTo(grey, CV_8UC1);
  cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
  return colour;
}

// The brightness-weighted mean over a 13 × 13 window around the expected place gives a position
// finer than a pixel. The window must lie inside the picture. An all-black window gives 0 / 0, and
// the resulting NaN fails the comparisons that use it.
cv::Point2d centroid(const cv::Mat& picture, cv::Point2d around) {
  cv::Mat grey = picture;
  if (picture.channels() == 3) cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  double sx = 0, sy = 0, sw = 0;
  for (int y = static_cast<int>(around.y) - 6; y <= static_cast<int>(around.y) + 6; ++y) {
    for (int x = static_cast<int>(around.x) - 6; x <= static_cast<int>(around.x) + 6; ++x) {
      const double w = grey.at<uint8_t>(y, x);
      sx += w * x;
      sy += w * y;
      sw += w;
    }
  }
  return {sx / sw, sy / sw};
}

TEST(PreprocessorSimple, PutsTheTwoPointsOnTheirTargets) {
  // The points are about 82.2 pixels apart and on a slope, the targets 40 apart and level. The
  // warp therefore has to rotate, shrink to about 0.49 and shift by fractions of a pixel.
  const cv::Point2d a(101.3, 120.6), b(181.8, 104.2), ta(30, 40), tb(70, 40);
  const auto image = imaget::ImageT::makeFromMat(twoDots(a, b), false, true);
  const cv::Size size(100, 80);

  // The object path with antialiasing on; the static call below covers grey output with it off.
  const cv::Mat colour = PreprocessorSimple(true, size, ta, tb).preprocess(image, a, b);
  ASSERT_EQ(colour.type(), CV_8UC3);
  ASSERT_EQ(colour.size(), size);
  const cv::Mat grey =
      PreprocessorSimple::preprocess_static(image, a, b, size, ta, tb, true, false);
  ASSERT_EQ(grey.type(), CV_8UC1);
  for (const cv::Mat& picture : {colour, grey}) {
    // The norm is the distance between the found and the wanted centre, so half a pixel is the
    // limit.
    EXPECT_LT(cv::norm(centroid(picture, ta) - ta), 0.5);
    EXPECT_LT(cv::norm(centroid(picture, tb) - tb), 0.5);
  }

  // By key points: the left and right eye features.
  const KP eyes = vud::fitter::constructEyesKeyPoints(cv::Point2f(a), cv::Point2f(b));
  // The same two points, now taken from the set, must end on the same targets.
  const cv::Mat by_eyes = PreprocessorSimple(false, size, ta, tb).preprocess(image, eyes);
  EXPECT_LT(cv::norm(centroid(by_eyes, ta) - ta), 0.5);
  KP no_left_eye = eyes;
  auto points = no_left_eye.points;
  // Once point 0 has lost its feature the eye look-up fails, and the expected message comes from
  // the key-point set, not from the preprocessor.
  points[0].feature = -1;
  no_left_eye.setPoints(points);
  EXPECT_EQ(
      errorOf([&] { PreprocessorSimple(false, size, ta, tb).preprocess(image, no_left_eye); }),
      "Assertion 'index >= 0' failed, error code: 0xf8e44365.");
  EXPECT_EQ(errorOf([&] {
              PreprocessorSimple::preprocess_static(nullptr, a, b, size, ta, tb, true, false);
            }),
            assertion("source"));
}

// Layouts are chosen by count alone, so the points need only plausible, differing places. Point 17
// is at (151, 81.5) and point 19 at (157, 82.5), which makes the line between them slope.
KP setOf(size_t count) {
  KP kp;
  kp.points.resize(count);
  for (size_t i = 0; i < count; ++i) {
    kp.points[i].x = 100 + 3.0 * static_cast<double>(i % 40);
    kp.points[i].y = 80 + 2.0 * static_cast<double>(i / 40) + 0.5 * static_cast<double>(i % 7);
  }
  return kp;
}

TEST(PreprocessorLandmarkBased, LayoutsByPointCount) {
  struct Case {
    size_t points;
    int base_points;
  };
  // One case per known layout, with the number of rows in its base point table.
  for (const auto& c : {Case{47, 24}, Case{21, 18}, Case{31, 22}, Case{470, 18}}) {
    SCOPED_TRACE(c.points);
    const KP kp = setOf(c.points);
    EXPECT_EQ(PreprocessorLandmarkBased::getAreaCount(kp), 4);
    EXPECT_EQ(PreprocessorLandmarkBased::getAllBasePointsCount(kp), c.base_points);
    size_t on_areas = 0;
    // If the areas together return as many points as the total, no base point carries an area
    // index outside 0 to 3.
    for (int area = 0; area < 4; ++area)
      on_areas += PreprocessorLandmarkBased::getBasePointsOnSrc(kp, area).size();
    EXPECT_EQ(on_areas, static_cast<size_t>(c.base_points));
  }
  // Two sizes that match no layout.
  for (const size_t count : {70, 29}) {
    EXPECT_EQ(errorOf([&] { PreprocessorLandmarkBased::getAreaCount(setOf(count)); }),
              "Assertion 'areas_count > 0' failed, error code: 0xcd304289.");
  }
  const KP fda = setOf(21);
  // The three methods share the condition but not the code, so the code shows which of them
  // refused. Area 4 is the first index past the end.
  const std::string outside =
      "Assertion 'area_index >= 0 && area_index < ld.areas_count' failed, error code: ";
  EXPECT_EQ(errorOf([&] { PreprocessorLandmarkBased::getAreaBaseSize(fda, 4); }),
            outside + "0xc4864e2d.");
  EXPECT_EQ(errorOf([&] { PreprocessorLandmarkBased::getSrc2DstTransform(fda, 4, 1.f); }),
            outside + "0xa14983d6.");
  EXPECT_EQ(errorOf([&] { PreprocessorLandmarkBased::getBasePointsOnSrc(fda, 4); }),
            outside + "0x0dc061b7.");

  // The mouth area of the FDA layout (points 17 and 19, 50 pixels) at
  // scale 0.8: its points at (-20, 0) and (20, 0).
  EXPECT_EQ(PreprocessorLandmarkBased::getAreaBaseSize(fda, 3), 50.f);
  const auto m = PreprocessorLandmarkBased::getSrc2DstTransform(fda, 3, 0.8f);
  // Applies the matrix by hand: half of 50 × 0.8 is 20, and both points must come out at y = 0.
  for (const auto& [index, x] : {std::pair{17, -20.f}, std::pair{19, 20.f}}) {
    const auto& p = fda.points[static_cast<size_t>(index)];
    const float px = static_cast<float>(p.x), py = static_cast<float>(p.y);
    EXPECT_NEAR(m(0, 0) * px + m(0, 1) * py + m(0, 2), x, 1e-3);
    EXPECT_NEAR(m(1, 0) * px + m(1, 1) * py + m(1, 2), 0, 1e-3);
  }
}

// A textured picture with an FDA face: eyes level, 60 pixels apart.
struct Face {
  // The image is shared, so copies of this struct refer to the same picture.
  std::shared_ptr<imaget::ImageT> image;
  KP kp;
};

// A flat picture makes all pixels equal, which forces one pattern to collect a whole cell; the
// textured one spreads the counts.
Face face(bool flat = false) {
  cv::Mat picture(400, 400, CV_8UC3, cv::Scalar(90, 90, 90));
  if (!flat) {
    cv::RNG(11).fill(picture, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(picture, picture, cv::Size(5, 5), 1.2);
  }
  // The point pairs of the four FDA areas are level, so no area's frame is rotated. Points 17 and
  // 19 are 50 apart, equal to their base size, so that area has no scaling at level 0.
  std::vector<cv::Point2f> points = {
      {140, 150}, {160, 145}, {180, 150}, {220, 150}, {240, 145}, {260, 150}, {150, 170},
      {170, 170}, {185, 170}, {215, 170}, {230, 170}, {250, 170}, {120, 230}, {185, 220},
      {200, 225}, {215, 220}, {280, 230}, {175, 260}, {200, 262}, {225, 260}, {200, 300}};
  return {imaget::ImageT::makeFromMat(picture, false, true),
          vud::fitter::constructFdaKeyPoints(points, std::vector<float>(21, 0.9f))};
}

TEST(PreprocessorLBPH, DescriptorLengthsPartsAndLevels) {
  const Face f = face();
  for (const bool uniform : {true, false}) {
    SCOPED_TRACE(uniform);
    const int bins = uniform ? 59 : 256;
    // Starts with three stale entries: the size check below shows that they are replaced and not
    // appended to.
    std::vector<PreprocessorLBPH::DescriptorPart> parts(3);
    const cv::Mat d = PreprocessorLBPH(uniform, true).preprocess(f.image, f.kp, &parts);
    ASSERT_EQ(d.type(), CV_32FC1);
    // 18 base points × 5 levels × 16 cells make 1440 cells, and 1440 × 59 = 84960 or 1440 × 256 =
    // 368640 columns.
    ASSERT_EQ(d.cols, uniform ? 84960 : 368640);
    ASSERT_EQ(parts.size(), 1440u);
    for (size_t i = 0; i < parts.size(); ++i) {
      // Cell i must start at column i × bins, which rules out gaps, overlaps and a different
      // order.
      ASSERT_EQ(parts[i].rect, cv::Rect(static_cast<int>(i) * bins, 0, bins, 1)) << i;
      // Each cell of 10 x 10 pixels counts 100: the squares sum to 100.
      double counted = 0;
      for (int c = parts[i].rect.x; c < parts[i].rect.x + bins; ++c)
        counted += d.at<float>(c) * d.at<float>(c);
      ASSERT_NEAR(counted, 100, 1e-3) << i;
    }
    // Order: area, then level, then base point, then cell; area 2 level 0
    // between area 1 level 4 and area 2 level 1.
    auto first = [&](int area, int level) {
      // Finds the first cell of an area and level. When there is none it returns the size, which
      // no valid index equals.
      for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].area_index == area && parts[i].scale_index == level) return i;
      }
      return parts.size();
    };
    // Areas 0 and 1 have 6 base points each, so a level takes 96 cells. Area 1 level 4 starts at
    // 480 + 4 × 96 = 864, and area 2 at 960.
    EXPECT_EQ(first(2, 0), first(1, 4) + 6 * 16);
    // Area 2 has only 3 base points, so its level 1 starts 48 cells later, at 1008.
    EXPECT_EQ(first(2, 1), first(2, 0) + 3 * 16);
    // The first base point of area 0 is the area's own first point, at
    // (-15 E, 0): the cell at grid (0, 0) is centred 5 pixels below, so its
    // position's y is 5 / (30 E).
    const float scales[5] = {1.0f, 0.8f, 0.64f, 0.512f, 0.4096f};
    for (int level = 0; level < 5; ++level) {
      // The grid starts at -2, so the cell at (0, 0) comes after two rows of four and two more
      // columns: index 10 of its base point.
      const auto& cell = parts[first(0, level) + 2 * 4 + 2];
      // Solves the position for the scale. At level 1 the y value is 5 / 24, and 5 / (30 × 5 / 24)
      // gives back 0.8.
      EXPECT_NEAR(5.f / (30.f * cell.position.y), scales[level], 1e-4) << level;
      // Multiplying by the unit restores pixels: at level 1 the base point is at -12 and the cell
      // centre at -7.
      EXPECT_NEAR(cell.position.x * 30.f * scales[level], -15.f * scales[level] + 5.f, 1e-3)
          << level;
    }
  }

  // Byte output: the counts themselves; the same object without parts.
  const PreprocessorLBPH bytes(true, false);
  const cv::Mat counts = bytes.preprocess(f.image, f.kp);
  ASSERT_EQ(counts.type(), CV_8UC1);
  ASSERT_EQ(counts.cols, 84960);
  // The first 59 columns are one cell's histogram, and its 100 pixels are each counted once.
  EXPECT_EQ(cv::sum(counts.colRange(0, 59))[0], 100);
  const cv::Mat roots = PreprocessorLBPH(true, true).preprocess(f.image, f.kp);
  cv::Mat squared;
  cv::multiply(roots, roots, squared);
  cv::Mat counts_f;
  counts.convertTo(counts_f, CV_32F);
  // Squared roots must give back the byte counts, which ties the two output formats together. The
  // tolerance covers float rounding.
  EXPECT_LT(cv::norm(squared, counts_f, cv::NORM_INF), 1e-3);
}

TEST(PreprocessorLBPH, Refusals) {
  // Needed for the first case: only equal pixels are sure to put all 256 counts into one bin.
  const Face flat = face(true);
  EXPECT_EQ(errorOf([&] {
              PreprocessorLBPH(true, true, 1.f, 0.8f, 5, 16, -2, 2).preprocess(flat.image, flat.kp);
            }),
            assertion("value >= 0 && value < 256"))
      << "a flat 16 x 16 cell counts 256 of one pattern";
  EXPECT_EQ(errorOf([&] { PreprocessorLBPH(true, true).preprocess(nullptr, flat.kp); }),
            assertion("source"));
  // The set is refused for its size alone, whatever the picture holds.
  EXPECT_EQ(errorOf([&] { PreprocessorLBPH(true, true).preprocess(flat.image, setOf(70)); }),
            "Assertion 'areas_count > 0' failed, error code: 0xcd304289.");
  const PreprocessorLBPH lbph(true, true);
  // The descriptor class has no two-point form, so the call through the interface reaches the
  // throwing default.
  const vud::preprocessors::IPreprocessor& as_interface = lbph;
  EXPECT_EQ(errorOf([&] {
              as_interface.preprocess(flat.image, {1, 2}, {3, 4});
            }),
            "preprocess(ImageT, point, point) not implemented.");
  PreprocessorSimple simple(false, {8, 8}, {1, 1}, {6, 1});
  // The streams are never opened; the defaults throw without using them.
  std::ofstream out;
  std::ifstream in;
  EXPECT_EQ(errorOf([&] { simple.save(out); }), "IPreprocessor::save not implemented.");
  EXPECT_EQ(errorOf([&] { simple.load(in); }), "IPreprocessor::load not implemented.");
}

class LbphRecord : public engine_testing::TempDirTest {};

TEST_F(LbphRecord, SaveLoadAndTheEarlierRecord) {
  // Every setting differs from its default, so a field that load skipped or mixed up would be
  // noticed. The two floats are exact in binary and can be compared with equality.
  const PreprocessorLBPH saved(false, false, 1.25f, 0.75f, 3, 8, -1, 3);
  {
    // The inner scope closes the file, so all bytes are written before it is read back.
    std::ofstream out(path("lbph.bin"), std::ios::binary);
    saved.save(out);
  }
  // Ten fields of four bytes spelled out one by one pin the record's order and byte layout
  // independently of load. A round trip alone would miss a change made to both save and load.
  const engine_testing::Bytes expected = engine_testing::ByteWriter()
                                             .u32(0x16ED03E8)  // start label
                                             .i32(0)           // uniform
                                             .i32(0)           // float_output
                                             .f32(1.25f)       // start_scale
                                             .f32(0.75f)       // scale_factor
                                             .i32(3)           // scales_count
                                             .i32(8)           // cell_size
                                             .i32(-1)          // grid_begin
                                             .i32(3)           // grid_end
                                             .u32(0x0E5D4C85)  // end label
                                             .bytes;
  EXPECT_EQ(readFile(path("lbph.bin")), expected);

  // Starts with both flags opposite to the stored ones, so the load has to change them.
  PreprocessorLBPH loaded(true, true);
  {
    std::ifstream in(path("lbph.bin"), std::ios::binary);
    loaded.load(in);
  }
  EXPECT_FALSE(loaded.isUniform());
  EXPECT_FALSE(loaded.isFloatOutput());
  EXPECT_EQ(loaded.getStartScale(), 1.25f);
  EXPECT_EQ(loaded.getScaleFactor(), 0.75f);
  EXPECT_EQ(loaded.getScalesCount(), 3);
  EXPECT_EQ(loaded.getCellSize(), 8);
  EXPECT_EQ(loaded.getGridBegin(), -1);
  EXPECT_EQ(loaded.getGridEnd(), 3);
  // The extractor follows the loaded flag: 256 bins, 18 points, 3 levels, 4 x 4 cells.
  const Face f = face();
  // 221184 columns. An extractor still set to 59 bins would give 50976, so this proves that load
  // replaced it.
  EXPECT_EQ(loaded.preprocess(f.image, f.kp).cols, 256 * 18 * 3 * 16);

  // The earlier record: two flags, any non-zero value true; defaults for the rest.
  const std::string earlier =
      writeFile("earlier.bin",
                engine_testing::ByteWriter().u32(0xE8A98B87).i32(7).i32(0).u32(0x3FF09607).bytes);
  {
    // Loads into the object that still holds the first record's settings, so the defaults checked
    // below must come from load itself.
    std::ifstream in(earlier, std::ios::binary);
    loaded.load(in);
  }
  // The stored flag was 7.
  EXPECT_TRUE(loaded.isUniform());
  EXPECT_FALSE(loaded.isFloatOutput());
  EXPECT_EQ(loaded.getStartScale(), 1.0f);
  EXPECT_EQ(loaded.getScaleFactor(), 0.8f);
  EXPECT_EQ(loaded.getScalesCount(), 5);
  EXPECT_EQ(loaded.getCellSize(), 10);
  EXPECT_EQ(loaded.getGridBegin(), -2);
  EXPECT_EQ(loaded.getGridEnd(), 2);

  // Bytes to load, the exact message expected, and a label for the failure trace.
  struct Case {
    engine_testing::Bytes bytes;
    std::string text;
    const char* why;
  };
  // A valid record except for the end label given, so load reads all the settings before it can
  // refuse.
  const auto current = [](uint32_t end) {
    return engine_testing::ByteWriter()
        .u32(0x16ED03E8)
        .i32(1)
        .i32(1)
        .f32(1)
        .f32(0.8f)
        .i32(5)
        .i32(10)
        .i32(-2)
        .i32(2)
        .u32(end);
  };
  // The second case has an end label one too high. The third closes an earlier record with the
  // current end label, showing that the two formats do not accept each other's ending.
  const Case cases[] = {
      {engine_testing::ByteWriter().u32(0x12345678).bytes, assertion("start_label == 0x16ed03e8"),
       "unknown start"},
      {current(0x0E5D4C86).bytes, assertion("vud::utils::binaryio::loadIntBin(file) == 0x0e5d4c85"),
       "wrong end"},
      {engine_testing::ByteWriter().u32(0xE8A98B87).i32(1).i32(1).u32(0x0E5D4C85).bytes,
       assertion("vud::utils::binaryio::loadIntBin(file) == 0x3ff09607"),
       "earlier record, wrong end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::ifstream in(writeFile("bad.bin", c.bytes), std::ios::binary);
    // A fresh object for each case, so no case depends on what a failed load before it left
    // behind.
    EXPECT_EQ(errorOf([&] { PreprocessorLBPH(true, true).load(in); }), c.text);
  }

  // Opening a file that does not exist leaves the stream closed, and load refuses before reading.
  std::ifstream missing(path("missing.bin"), std::ios::binary);
  EXPECT_EQ(errorOf([&] { loaded.load(missing); }), assertion("file.is_open() && file.good()"));
  // A stream that was never opened still reports good, so save needs the separate is_open check to
  // refuse it.
  std::ofstream closed;
  EXPECT_EQ(errorOf([&] { saved.save(closed); }), assertion("file.is_open() && file.good()"));
}

}  // namespace preprocessor_test
