/*
 * Checks the face grader on a photograph, on single feature rows and on damaged training tables.
 * The image tests share one assessor, trained on first use, and spoil the same grey picture in one
 * way at a time so that the matching grade has to react. The boundary test passes feature rows
 * straight to num_assess. The training tests write variants of the generated table to a temporary
 * folder and compare the exact error text, or "trained" on success.
 */
#include "quality/qual_assess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "engine_test_files.h"
#include "quality/image_measures.h"
#include "quality_test_data.h"
#include "vud/testing/test_models.h"

namespace qual_assess_test {

namespace qd = engine_testing::quality_data;
using vud::QualAssess;

std::string folder() {
  return vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT") + "/" + qd::kAssessor;
}

// The assessor of the generated folder, trained once.
const QualAssess& assessor() {
  // Reused by later calls, as building another object would train again.
  static const QualAssess trained(folder());
  return trained;
}

cv::Mat astronautGrey() {
  return cv::imread(vud::testing::uldModelPath("astronaut.png"), cv::IMREAD_GRAYSCALE);
}

QualAssess::Result assess(const cv::Mat& image, const cv::Rect& rect,
                          const cv::Size& size = {120, 120}) {
  // A refused image fails the test but does not stop it; the caller then compares zeros.
  QualAssess::Result result;
  EXPECT_TRUE(assessor().quality_assessment(image, rect, size, result));
  return result;
}

TEST(QualAssess, GradesSpoiltFaces) {
  ASSERT_FALSE(assessor().empty());
  const cv::Mat grey = astronautGrey();
  const cv::Rect face = qd::astronautFaces()[0];

  const QualAssess::Result plain = assess(grey, face);
  // The bounds are loose because this class comes from trained trees, not from a fixed threshold.
  EXPECT_GE(plain.lighting, 1);
  EXPECT_LE(plain.lighting, 2);
  const QualAssess::Result dark = assess(qd::darkenedLeft(grey, face, qd::kSteps), face);
  EXPECT_GE(dark.lighting, 4);
  EXPECT_LE(dark.overall, 5);

  // Added in float, as noise of mean 0 is often negative; the way back to 8 bits limits the sum to
  // 0 … 255. The fixed seed repeats the same noise in each run.
  cv::Mat noise(grey.size(), CV_32FC1), noisy;
  cv::RNG(30).fill(noise, cv::RNG::NORMAL, 0, 30);
  grey.convertTo(noisy, CV_32F);
  noisy += noise;
  noisy.convertTo(noisy, CV_8U);
  EXPECT_EQ(assess(noisy, face).noise, 5);

  cv::Mat blurred;
  cv::GaussianBlur(grey, blurred, {0, 0}, 4);
  EXPECT_GE(assess(blurred, face).sharpness, 4);

  // The second form grades the same measures.
  cv::Mat crop;
  cv::resize(grey(face), crop, {120, 120}, 0, 0, cv::INTER_LINEAR);
  // The face doubled about its centre: 100 pixels from x = 200 become 200 from x = 150. It must
  // lie inside the picture, as cutting it out does not clip.
  const cv::Rect around(face.x - face.width / 2, face.y - face.height / 2, 2 * face.width,
                        2 * face.height);
  EXPECT_EQ(assessor().quality_assessment(grey(around), crop), plain.overall);
}

TEST(QualAssess, GradeBoundaries) {
  // The lighting features of the unspoilt face, and grade-1 values for the
  // other three unless a row sets one.
  const QualAssess::Result plain = assess(astronautGrey(), qd::astronautFaces()[0]);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    // The column in the feature row; less 3 it is the index into `grades`.
    int factor;  // 3 noise, 4 focus, 5 flare
    float value;
    int grade;
    const char* why;
  };
  // Each bound still belongs to the better grade. Noise gets worse upwards, focus and flare
  // downwards, so their rows step below the bound.
  const Case kCases[] = {
      {3, 8, 1, "noise at the first bound"},     {3, 8.01f, 2, "noise just above it"},
      {3, 27, 4, "noise at the last bound"},     {3, 27.01f, 5, "noise above it"},
      {4, 80, 1, "focus at the first bound"},    {4, 79.99f, 2, "focus just below it"},
      {4, 20, 4, "focus at the last bound"},     {4, 19.99f, 5, "focus below it"},
      {5, 0.91f, 1, "flare at the first bound"}, {5, 0.7f, 4, "flare at the last bound"},
      {5, 0.69f, 5, "flare below it"},           {3, nan, 0, "noise not a number"},
      {4, nan, 0, "focus not a number"},         {5, nan, 0, "flare not a number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Noise 1, focus 100 and flare 1 all earn grade 1, so just the lighting grade and the one
    // replaced value decide the overall grade.
    cv::Mat f = (cv::Mat_<float>(1, 6) << static_cast<float>(plain.lighting_measure),
                 static_cast<float>(plain.mean), static_cast<float>(plain.deviation), 1, 100, 1);
    f.at<float>(0, c.factor) = c.value;
    QualAssess::Result r;
    const int overall = assessor().num_assess(f, &r);
    const int grades[] = {r.noise, r.sharpness, r.flare};
    EXPECT_EQ(grades[c.factor - 3], c.grade);
    EXPECT_EQ(r.lighting, plain.lighting);
    // The 0 of a not-a-number loses to the lighting grade here.
    EXPECT_EQ(overall, std::max(plain.lighting, c.grade)) << "the largest grade";
    EXPECT_EQ(r.overall, overall);
  }
}

TEST(QualAssess, RefusesBadImagesAndRectangles) {
  const cv::Mat grey = astronautGrey();  // 512 × 512
  cv::Mat bgra, wide;
  cv::cvtColor(grey, bgra, cv::COLOR_GRAY2BGRA);
  grey.convertTo(wide, CV_16U);
  struct Case {
    cv::Mat image;
    cv::Rect rect;
    const char* why;
  };
  // Each rectangle breaks one limit: 400 + 113 = 513 passes the 512 columns by one. The `bgra` and
  // `wide` rows have a valid rectangle, so the image type alone must cause the refusal.
  const Case kCases[] = {
      {grey, {400, 100, 113, 100}, "one pixel past the right edge"},
      {grey, {100, 400, 100, 113}, "one pixel past the bottom edge"},
      {grey, {-1, 100, 100, 100}, "negative x"},
      {grey, {100, -1, 100, 100}, "negative y"},
      {grey, {100, 100, 0, 100}, "zero width"},
      {grey, {100, 100, 100, 0}, "zero height"},
      {bgra, {100, 100, 100, 100}, "four channels"},
      {wide, {100, 100, 100, 100}, "16-bit"},
      {cv::Mat(), {0, 0, 1, 1}, "no image"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    QualAssess::Result r;
    // Not zero, so the checks below prove that a refusal clears the result.
    r.overall = r.noise = 9;
    r.focus_measure = 9;
    EXPECT_FALSE(assessor().quality_assessment(c.image, c.rect, {120, 120}, r));
    EXPECT_EQ(r.overall, 0);
    EXPECT_EQ(r.noise, 0);
    EXPECT_EQ(r.focus_measure, 0);
  }

  // A three-channel image is graded as its grey conversion.
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  const cv::Rect face = qd::astronautFaces()[0];
  EXPECT_EQ(assess(bgr, face).flare_measure, assess(grey, face).flare_measure);
}

TEST(QualAssess, EdgesAndTargetSize) {
  const cv::Mat grey = astronautGrey();
  // Touching the bottom right corner: the noise region is clipped to the
  // 180 × 180 square before the corner.
  const QualAssess::Result corner = assess(grey, {392, 392, 120, 120});
  // Unclipped, the region would run from 392 − 60 = 332 to 572.
  EXPECT_EQ(corner.noise_measure,
            vud::fast_noise_variance_estimation(grey(cv::Rect(332, 332, 180, 180))));
  const QualAssess::Result origin = assess(grey, {0, 0, 100, 100});
  EXPECT_EQ(origin.noise_measure,
            vud::fast_noise_variance_estimation(grey(cv::Rect(0, 0, 150, 150))));

  // A zero side keeps the crop's own size.
  const cv::Rect face = qd::astronautFaces()[0];
  // One zero side is enough: the other is then ignored too.
  for (const cv::Size size : {cv::Size(0, 120), cv::Size(120, 0)}) {
    SCOPED_TRACE(size);
    const QualAssess::Result r = assess(grey, face, size);
    EXPECT_EQ(r.lighting_measure, vud::lighting_assessment(grey(face)));
    EXPECT_EQ(r.focus_measure, vud::ImFocus().getFocus(grey(face)));
  }
}

class QualAssessTraining : public engine_testing::TempDirTest {
 protected:
  // The generated table's text.
  static std::string generated() {
    std::ifstream in(folder() + "/Train.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The unnamed stream closes at the end of its statement, so the file is complete before a
  // constructor reads it.
  std::string withTable(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(path(name));
    std::ofstream(path(name) + "/Train.txt") << text;
    return path(name);
  }
  // Gives failures and successes one text form for the table of cases; exceptions of other types
  // pass through and fail the test.
  static std::string errorOf(const std::string& where) {
    try {
      QualAssess trained(where);
      return "trained";
    } catch (const std::logic_error& e) {
      return e.what();
    }
  }
};

TEST_F(QualAssessTraining, ConstructionErrors) {
  const std::string table = generated();
  std::string trailing_space = table;
  trailing_space.insert(trailing_space.find('\n'), " ");
  // Cuts from the last blank on: the final row loses its grade but the line count stays, so one
  // value is missing.
  const std::string missing_last = table.substr(0, table.rfind(' ')) + "\n";
  std::string five_columns;
  std::istringstream lines(table);
  // One more value in each row: complete and readable, but with four features, which training
  // refuses.
  for (std::string line; std::getline(lines, line);) five_columns += line + " 1\n";
  // The last line lacks its newline and a value: not read, so it does not
  // leave the table short.
  const std::string unended = table + "0.5 100";

  std::filesystem::create_directories(path("no_table"));
  const std::string trees = "QualAssess: error training trees, path=";
  struct Case {
    std::string folder;
    std::string text;
    const char* why;
  };
  const Case kCases[] = {
      {path("missing"), "QualAssess: " + path("missing") + " folder not exists", "no folder"},
      {path("no_table"), "QualAssess: " + path("no_table") + "/Train.txt not exists",
       "no Train.txt"},
      {withTable("empty", ""), trees + path("empty"), "empty table"},
      {withTable("short", missing_last), trees + path("short"), "last value missing"},
      {withTable("five", five_columns), trees + path("five"), "four features"},
      {withTable("space", trailing_space), trees + path("space"),
       "a trailing blank on the first line counts a fifth column"},
      {withTable("unended", unended), "trained", "a last line without a newline is not read"},
      {withTable("copy", table), "trained", "the generated table"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(errorOf(c.folder), c.text);
  }
}

TEST_F(QualAssessTraining, ReaderFillsRowsFromTheTokenStream) {
  const std::string where = path("table.txt");
  std::ofstream(where) << "1 2 3\n4 x\n5 6\n";  // 3 rows of 3 columns, 7 tokens
  cv::Mat table;
  EXPECT_FALSE(QualAssess::read_file(where, table)) << "7 of 9 cells";
  // Opening the file again replaces its text. The four cells take the tokens 1, 2, 3 and x; 4, 5
  // and 6 are left over without an error.
  std::ofstream(where) << "1 2\n3 x 4\n5 6";  // 2 rows (two line ends) of 2 columns
  ASSERT_TRUE(QualAssess::read_file(where, table));
  EXPECT_EQ(table.size(), cv::Size(2, 2));
  EXPECT_EQ(table.at<float>(1, 0), 3.f) << "line ends do not restart a row";
  EXPECT_EQ(table.at<float>(1, 1), 0.f) << "a token that does not convert";
}

}  // namespace qual_assess_test
