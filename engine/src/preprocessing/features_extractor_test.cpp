/*
 * Tests the pattern extractor from single pixels up to random pictures, along with the base
 * class's defaults and the dummy extractor. Small hand-made pictures pin down the codes, labels
 * and refusal texts. The last test writes pictures to temporary files, has an outside reference
 * compute the same maps and histograms, and reads its answer strictly in the order of the
 * requests.
 */
#include "preprocessing/features_extractor.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "engine_test_files.h"
#include "preprocessing_reference.h"
#include "vud/utils/rassert.h"

namespace features_extractor_test {

using vud::preprocessors::FeaturesExtractor;
using vud::preprocessors::LBPHExtractor;

// Returns the assertion's text, or "no error" when the call finishes, so success and failure can
// be compared as strings.
std::string errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const vud::utils::rassert::Error& e) {
    return e.what();
  }
  return "no error";
}

// The condition appears in the message as source text, so the expressions passed here must match
// those in the extractor character for character, spaces included.
std::string assertion(const std::string& expression) {
  return "Assertion '" + expression + "' failed, error code: 0x00000000.";
}

TEST(LbphExtractor, CodesAndLabelsOfOnePixel) {
  const LBPHExtractor codes(false), labels(true);
  EXPECT_EQ(codes.getBinsCount(), 256);
  EXPECT_EQ(labels.getBinsCount(), 59);
  struct Case {
    cv::Mat picture;
    int code, label;
    const char* why;
  };
  // A 3 x 3 picture is the smallest accepted and has one inner pixel, so its map is a single
  // value. The table gives that value as a raw code and as a label.
  const Case cases[] = {
      {(cv::Mat_<uint8_t>(3, 3) << 7, 7, 7, 7, 7, 7, 7, 7, 7), 0, 1,
       "all equal: nothing strictly brighter"},
      {(cv::Mat_<uint8_t>(3, 3) << 11, 10, 10, 10, 10, 200, 10, 10, 10), 9, 0,
       "top-left and right brighter: bits 0 and 3, four transitions"},
      {(cv::Mat_<uint8_t>(3, 3) << 0, 0, 0, 0, 5, 0, 0, 0, 0), 0, 1, "all darker"},
      {(cv::Mat_<uint8_t>(3, 3) << 9, 9, 9, 9, 5, 9, 9, 9, 9), 255, 58, "all brighter"},
      {(cv::Mat_<uint8_t>(3, 3) << 0, 6, 0, 0, 5, 0, 0, 0, 0), 2, 3,
       "top only: the third uniform code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const cv::Mat code_map = codes.compute_lbp_mat(c.picture),
                  label_map = labels.compute_lbp_mat(c.picture);
    ASSERT_EQ(code_map.size(), cv::Size(1, 1));
    ASSERT_EQ(code_map.type(), CV_8UC1);
    EXPECT_EQ(code_map.at<uint8_t>(0, 0), c.code);
    EXPECT_EQ(label_map.at<uint8_t>(0, 0), c.label);
    // With one inner pixel the histogram holds a single count, which must be in the label's bin.
    const cv::Mat histogram = labels.extract(c.picture);
    ASSERT_EQ(histogram.size(), cv::Size(59, 1));
    ASSERT_EQ(histogram.type(), CV_32SC1);
    EXPECT_EQ(histogram.at<int32_t>(0, c.label), 1);
  }
}

TEST(LbphExtractor, RectangleHistograms) {
  cv::Mat picture(20, 30, CV_8UC1);
  cv::RNG(3).fill(picture, cv::RNG::UNIFORM, 0, 256);
  const LBPHExtractor extractor(true);
  // The 12 x 12 rectangles lose a one-pixel rim and keep 10 x 10 = 100 pixels. The last one ends
  // exactly at column 30 and row 20, the picture's limits, and must still be accepted.
  const auto histograms =
      extractor.extract(picture, {{2, 3, 12, 12}, {0, 0, 2, 20}, {0, 0, 30, 2}, {18, 8, 12, 12}});
  ASSERT_EQ(histograms.size(), 4u);
  EXPECT_EQ(std::accumulate(histograms[0].begin(), histograms[0].end(), 0), 100);
  EXPECT_EQ(histograms[1], std::vector<int>(59, 0)) << "2 wide: no inner pixel";
  EXPECT_EQ(histograms[2], std::vector<int>(59, 0)) << "2 high: no inner pixel";
  EXPECT_EQ(std::accumulate(histograms[3].begin(), histograms[3].end(), 0), 100)
      << "touching the right edge";
}

TEST(LbphExtractor, RefusesBadPicturesAndRectangles) {
  const LBPHExtractor extractor(false);
  // 10 rows by 12 columns: the rectangle at x = 9 ends at 13, past 12, and the one at y = 7 ends
  // at 11, past 10.
  const cv::Mat picture(10, 12, CV_8UC1, cv::Scalar(4));
  struct Case {
    std::function<void()> call;
    std::string text;
    const char* why;
  };
  // The two-column picture comes with an empty rectangle list, which shows that the picture is
  // checked even when there is nothing to count. Where a valid rectangle precedes a bad one, the
  // call must still throw.
  const Case cases[] = {
      {[&] { extractor.extract(cv::Mat()); }, assertion("!image.empty()"), "empty"},
      {[&] { extractor.extract(cv::Mat(5, 5, CV_8UC3, cv::Scalar(1, 2, 3))); },
       assertion("image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3))"), "three channels"},
      {[&] { extractor.compute_lbp_mat(cv::Mat(2, 5, CV_8UC1)); }, assertion("image.rows >= 3"),
       "two rows"},
      {[&] { extractor.extract(cv::Mat(5, 2, CV_8UC1), {}); }, assertion("image.cols >= 3"),
       "two columns"},
      {[&] {
         extractor.extract(picture, {{0, 0, 4, 4}, {-1, 0, 4, 4}});
       },
       assertion("rect.x >= 0"), "left of it"},
      {[&] {
         extractor.extract(picture, {{0, -1, 4, 4}});
       },
       assertion("rect.y >= 0"), "above it"},
      {[&] {
         extractor.extract(picture, {{0, 0, 4, 4}, {9, 0, 4, 4}});
       },
       assertion("rect.x + rect.width <= image.cols"), "beyond the right edge, after a good one"},
      {[&] {
         extractor.extract(picture, {{0, 7, 4, 4}});
       },
       assertion("rect.y + rect.height <= image.rows"), "below it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(errorOf(c.call), c.text);
  }
}

TEST(FeaturesExtractor, DefaultsAllEqualCheckAndDummy) {
  const auto dummy = vud::preprocessors::createDummyExtractor();
  std::ofstream out;
  std::ifstream in;
  // The dummy overrides nothing but extract, so these four calls reach the base class's throwing
  // defaults.
  EXPECT_EQ(errorOf([&] { dummy->inverseExtract(cv::Mat()); }),
            "Error 'FeaturesExtractor::inverseExtract not implemented.', error code: 0x00000000.");
  EXPECT_EQ(errorOf([&] { dummy->saveToXMLFile("x.xml"); }),
            "Error 'FeaturesExtractor::saveToXMLFile not implemented', error code: 0x00000000.");
  EXPECT_EQ(errorOf([&] { dummy->save(out); }),
            "Error 'FeaturesExtractor::save not implemented', error code: 0x00000000.");
  EXPECT_EQ(errorOf([&] { dummy->load(in); }),
            "Error 'FeaturesExtractor::load not implemented', error code: 0x00000000.");

  const cv::Mat a(4, 4, CV_8UC1, cv::Scalar(1)), b(4, 4, CV_8UC1, cv::Scalar(2));
  EXPECT_TRUE(FeaturesExtractor::allEqualSizeTypeAndNotEmpty({a, b}));
  // Each refused list differs from the accepted one in a single respect: the columns, the type,
  // having no matrices, or holding an empty matrix.
  EXPECT_FALSE(FeaturesExtractor::allEqualSizeTypeAndNotEmpty({a, cv::Mat(4, 5, CV_8UC1)}));
  EXPECT_FALSE(FeaturesExtractor::allEqualSizeTypeAndNotEmpty({a, cv::Mat(4, 4, CV_32FC1)}));
  EXPECT_FALSE(FeaturesExtractor::allEqualSizeTypeAndNotEmpty({}));
  EXPECT_FALSE(FeaturesExtractor::allEqualSizeTypeAndNotEmpty({a, cv::Mat()}));

  cv::Mat colour(2, 3, CV_8UC3);
  // 2 rows x 3 columns x 3 channels give 18 bytes, with values 0 to 51. Filling through `data` in
  // one run works because a freshly allocated matrix has no gaps between rows.
  for (int i = 0; i < 18; ++i) colour.data[i] = static_cast<uint8_t>(i * 3);
  const cv::Mat row = dummy->extract(colour);
  // cv::Size takes the width first: one row of 18 elements.
  ASSERT_EQ(row.size(), cv::Size(18, 1));
  ASSERT_EQ(row.type(), CV_8UC1);
  for (int i = 0; i < 18; ++i) EXPECT_EQ(row.at<uint8_t>(0, i), i * 3) << i;
  EXPECT_NE(row.data, colour.data) << "the row owns its data";
}

class LbphReference : public engine_testing::TempDirTest {};

TEST_F(LbphReference, RandomPicturesMatchTheNumpyReference) {
  // The fixed seed repeats the same pictures and rectangles on every run.
  cv::RNG rng(20261214);
  struct Picture {
    cv::Mat image;
    std::vector<cv::Rect> rects;
  };
  std::vector<Picture> pictures;
  std::vector<std::string> requests;
  for (int n = 0; n < 20; ++n) {
    Picture p;
    // The upper bound is exclusive, so sides run from 3, the smallest the extractor accepts, to
    // 40.
    const int rows = rng.uniform(3, 41), cols = rng.uniform(3, 41);
    p.image.create(rows, cols, CV_8UC1);
    // Every other picture of few grey levels, so that equal neighbours are common.
    rng.fill(p.image, cv::RNG::UNIFORM, 0, n % 2 == 0 ? 256 : 3);
    // The whole picture must be the first rectangle; the check at the end of the test compares it
    // with the single-picture overload.
    p.rects.emplace_back(0, 0, cols, rows);
    for (int r = 0; r < 6; ++r) {
      const int x = rng.uniform(0, cols), y = rng.uniform(0, rows);
      // The size is drawn from what is left beyond (x, y), so the rectangle never leaves the
      // picture. Widths and heights of 0 to 2 can occur and must give empty histograms.
      p.rects.emplace_back(x, y, rng.uniform(0, cols - x + 1), rng.uniform(0, rows - y + 1));
    }
    const std::string file = path("p" + std::to_string(n) + ".pgm");
    // PGM stores 8-bit grey without loss, so the reference sees exactly the pixels tested here.
    ASSERT_TRUE(cv::imwrite(file, p.image));
    // One request is a line with "lbp", the file and then x,y,width,height for each rectangle,
    // separated by spaces.
    std::string request = "lbp " + file;
    for (const auto& r : p.rects) {
      request += " " + std::to_string(r.x) + "," + std::to_string(r.y) + "," +
                 std::to_string(r.width) + "," + std::to_string(r.height);
    }
    requests.push_back(request);
    pictures.push_back(std::move(p));
  }
  const auto answer = engine_testing::runPreprocessingReference(requests, path("request.txt"));
  ASSERT_FALSE(answer.empty()) << "the reference did not run";

  const LBPHExtractor codes(false), labels(true);
  // One cursor runs through the whole answer. For each picture it passes the code map, the label
  // map, one line per rectangle and a closing "end".
  size_t line = 0;
  // A map line holds the kind, the rows, the columns and then the values row by row, hence the
  // offset of 3. A failed ASSERT leaves just this lambda, so the test goes on to the next check.
  auto mapMatches = [&](const cv::Mat& map, const engine_testing::ReferenceLine& words,
                        const char* kind) {
    ASSERT_EQ(words.at(0), kind);
    ASSERT_EQ(std::stoi(words.at(1)), map.rows);
    ASSERT_EQ(std::stoi(words.at(2)), map.cols);
    for (int i = 0; i < map.rows * map.cols; ++i) {
      // The flat index is valid because compute_lbp_mat allocates its map afresh, with no gaps
      // between rows.
      ASSERT_EQ(map.data[i], std::stoi(words.at(3 + static_cast<size_t>(i)))) << kind << " " << i;
    }
  };
  for (size_t n = 0; n < pictures.size(); ++n) {
    SCOPED_TRACE(n);
    const auto& p = pictures[n];
    mapMatches(codes.compute_lbp_mat(p.image), answer.at(line++), "codes");
    mapMatches(labels.compute_lbp_mat(p.image), answer.at(line++), "labels");
    const auto code_histograms = codes.extract(p.image, p.rects);
    const auto label_histograms = labels.extract(p.image, p.rects);
    for (size_t r = 0; r < p.rects.size(); ++r) {
      const auto& words = answer.at(line++);
      // 317 words: words 1 to 256 are the code counts and 258 to 316 the label counts. Words 0 and
      // 257 stand before the two groups and are not compared.
      ASSERT_EQ(words.size(), 1u + 256 + 1 + 59);
      std::vector<int> expected_codes, expected_labels;
      for (size_t i = 1; i <= 256; ++i) expected_codes.push_back(std::stoi(words[i]));
      for (size_t i = 258; i < words.size(); ++i) expected_labels.push_back(std::stoi(words[i]));
      EXPECT_EQ(code_histograms[r], expected_codes) << "rectangle " << r;
      EXPECT_EQ(label_histograms[r], expected_labels) << "rectangle " << r;
    }
    // The whole-picture histogram is the first rectangle's.
    const cv::Mat whole = labels.extract(p.image);
    EXPECT_EQ(std::vector<int>(whole.begin<int32_t>(), whole.end<int32_t>()), label_histograms[0]);
    // Meeting "end" here proves that the cursor is still in step before the next picture's lines
    // are read.
    ASSERT_EQ(answer.at(line++), engine_testing::ReferenceLine{"end"});
  }
}

}  // namespace features_extractor_test
