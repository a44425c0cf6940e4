/*
 * Tests the tracker helpers mostly with tables: each row holds the input, the expected result and
 * a reason that SCOPED_TRACE prints on failure. Image results are compared by the largest sample
 * difference, while data pointers and the pixels around views show whether existing storage was
 * used. The log is shared by the whole process, so tests that compare its content displace older
 * lines or run in a process of their own. Expected failures are caught by type and compared by
 * their text.
 */
#include "vardotracker/utility.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vud/utils/rassert.h"

namespace vardotracker {
namespace {

TEST(VarDoTrackerHelpers, IntegerRectangles) {
  struct Case {
    cv::Rect result;
    cv::Rect expected;
    const char* why;
  };
  // The results are computed while the table is built. For touching boxes the width is 10 − 10 =
  // 0, and the height of 5 is dropped with it. Growing a side of 5 by 2 at both ends gives 9, and
  // the corner moves from 10 to 8.
  const Case kCases[] = {
      {cropRect({0, 0, 10, 10}, {5, 5, 10, 10}), {5, 5, 5, 5}, "overlapping corners"},
      {cropRect({0, 0, 10, 10}, {20, 20, 5, 5}), {20, 20, 0, 0}, "apart: the corner stays"},
      {cropRect({0, 0, 10, 10}, {10, 0, 5, 5}), {10, 0, 0, 0}, "touching edges have no area"},
      {cropRect({0, 0, 10, 10}, {2, 3, 4, 5}), {2, 3, 4, 5}, "one inside the other"},
      {boundingRect({0, 0, 10, 10}, {20, 20, 5, 5}), {0, 0, 25, 25}, "apart"},
      {boundingRect({5, 5, 10, 10}, {0, 8, 3, 3}), {0, 5, 15, 10}, "overlapping in y"},
      {expandRect({10, 10, 5, 5}, 2), {8, 8, 9, 9}, "grown"},
      {expandRect({10, 10, 5, 5}, -1), {11, 11, 3, 3}, "shrunk"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.result, c.expected);
  }
}

TEST(VarDoTrackerHelpers, AffineToHomography) {
  const cv::Mat_<float> affine = (cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6);
  const cv::Mat h = affineToHomography(affine);
  ASSERT_EQ(h.type(), CV_32FC1);
  const cv::Mat_<float> expected = (cv::Mat_<float>(3, 3) << 1, 2, 3, 4, 5, 6, 0, 0, 1);
  EXPECT_EQ(cv::norm(h, expected, cv::NORM_INF), 0.0);
}

TEST(VarDoTrackerHelpers, MakeGraySharesOrCopiesIntoABorderedBuffer) {
  cv::Mat_<unsigned char> grey(3, 4);
  // The samples lie in 1 to 254, so a zero can only come from the frame.
  cv::randu(grey, 1, 255);

  const cv::Mat_<unsigned char> shared = makeGray(grey, false, {1, 2});
  EXPECT_EQ(shared.data, grey.data);

  cv::Mat_<unsigned char> forced = makeGray(grey, true, {1, 2});
  ASSERT_EQ(forced.size(), grey.size());
  EXPECT_NE(forced.data, grey.data);
  EXPECT_EQ(cv::norm(forced, grey, cv::NORM_INF), 0.0);
  cv::Size whole;
  cv::Point offset;
  forced.locateROI(whole, offset);
  // The buffer has 4 + 2 · 1 columns and 3 + 2 · 2 rows; the view starts one column and two rows
  // in.
  EXPECT_EQ(whole, cv::Size(6, 7));
  EXPECT_EQ(offset, cv::Point(1, 2));
  forced.adjustROI(2, 2, 1, 1);
  ASSERT_EQ(forced.size(), cv::Size(6, 7));
  // The frame is zero and the image was never zero.
  EXPECT_EQ(cv::countNonZero(forced), 12);
  // The same 12 = 3 × 4 pixels inside as in the whole buffer means the frame holds nothing else.
  EXPECT_EQ(cv::countNonZero(forced(cv::Rect(1, 2, 4, 3))), 12);

  // A colour image goes through the fixed-point conversion.
  const cv::Mat colour(2, 2, CV_8UC3, cv::Scalar(0, 255, 0));
  const cv::Mat_<unsigned char> converted = makeGray(colour, false, {0, 0});
  // Green alone gives 151 · 255 = 38505, and 38505 >> 8 is 150.
  EXPECT_EQ(cv::norm(converted, cv::Mat_<unsigned char>(2, 2, 150), cv::NORM_INF), 0.0);
}

TEST(VarDoTrackerHelpers, CopyGrayWeighsTheChannels) {
  cv::Mat_<cv::Vec3b> image(1, 4);
  image(0, 0) = {255, 255, 255};
  image(0, 1) = {255, 0, 0};
  image(0, 2) = {0, 255, 0};
  image(0, 3) = {0, 0, 255};
  cv::Mat_<unsigned char> grey(1, 4, static_cast<unsigned char>(1));
  copyGray(image, grey);
  EXPECT_EQ(grey(0, 0), 255);
  // Blue comes first: 28 · 255 = 7140 gives 27 after the shift, and red with 77 · 255 = 19635
  // gives 76.
  EXPECT_EQ(grey(0, 1), 27);
  EXPECT_EQ(grey(0, 2), 150);
  EXPECT_EQ(grey(0, 3), 76);

  cv::Mat_<unsigned char> wrong(2, 4);
  try {
    copyGray(image, wrong);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "gray.size() != image.size() in copyGray in utility");
  }
}

TEST(VarDoTrackerHelpers, NormalizeByTheLocalMean) {
  struct Case {
    cv::Mat image;
    int radius;
    int offset;
    int expected;
    const char* why;
  };
  // In the last row the offset doubles the sum, so a full window has the factor 9 · 65536 / 1800 =
  // 327, and 32700 >> 8 = 127. Clipped windows give the same factor, since sum and area shrink
  // together.
  const Case kCases[] = {
      {cv::Mat(5, 7, CV_8UC1, cv::Scalar(37)), 2, 0, 255, "equal to the mean, clipped windows"},
      {cv::Mat(4, 4, CV_8UC3, cv::Scalar(9, 9, 9)), 1, 0, 255, "all channels summed"},
      {cv::Mat(4, 4, CV_8UC1, cv::Scalar(0)), 1, 0, 0, "black: the total is 0"},
      {cv::Mat(4, 4, CV_8UC1, cv::Scalar(100)), 1, 100, 127, "the offset darkens: 100·327 >> 8"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const cv::Mat result = normalize(c.image, c.radius, c.offset);
    ASSERT_EQ(result.type(), c.image.type());
    ASSERT_EQ(result.size(), c.image.size());
    const cv::Mat expected(c.image.size(), c.image.type(), cv::Scalar::all(c.expected));
    EXPECT_EQ(cv::norm(result, expected, cv::NORM_INF), 0.0);
  }
  // A corner below its window's mean of 12.5: 10·(4·65536 / 50) >> 8.
  cv::Mat_<unsigned char> spot(3, 3, static_cast<unsigned char>(10));
  spot(1, 1) = 20;
  EXPECT_EQ(normalize(spot, 1, 0).at<unsigned char>(0, 0), 204);
}

TEST(VarDoTrackerHelpers, ExperimentalCopyMatWritesTheExistingStorage) {
  cv::Mat source(4, 5, CV_16UC2);
  cv::randu(source, 0, 60000);
  cv::Mat continuous(4, 5, CV_16UC2, cv::Scalar::all(0));
  const unsigned char* storage = continuous.data;
  experimentalCopyMat(source, continuous);
  EXPECT_EQ(continuous.data, storage);
  EXPECT_EQ(cv::norm(continuous, source, cv::NORM_INF), 0.0);

  // Views into larger buffers, row by row on both sides.
  cv::Mat big(10, 10, CV_16UC2, cv::Scalar::all(7));
  // The view covers columns 2 to 6, so columns 1 and 7 of row 3, checked below, are the nearest
  // neighbours that a row copy of the wrong length would hit.
  cv::Mat view = big(cv::Rect(2, 3, 5, 4));
  experimentalCopyMat(source, view);
  EXPECT_EQ(cv::norm(view, source, cv::NORM_INF), 0.0);
  EXPECT_EQ(big.at<cv::Vec2w>(3, 1), cv::Vec2w(7, 7));
  EXPECT_EQ(big.at<cv::Vec2w>(3, 7), cv::Vec2w(7, 7));
  cv::Mat back(4, 5, CV_16UC2);
  experimentalCopyMat(view, back);
  EXPECT_EQ(cv::norm(back, source, cv::NORM_INF), 0.0);

  struct Case {
    cv::Mat destination;
    const char* why;
  };
  const Case kCases[] = {{cv::Mat(4, 6, CV_16UC2), "other width"},
                         {cv::Mat(5, 5, CV_16UC2), "other height"},
                         {cv::Mat(4, 5, CV_16UC1), "other type"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    cv::Mat destination = c.destination;
    try {
      experimentalCopyMat(source, destination);
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "copyMat got dst.size != src.size");
    }
  }
}

TEST(VarDoTrackerHelpers, Convert32FTo8UStoresTheLowByteOfTheTruncatedValue) {
  // 300.7 is cut to 300, and 300 − 256 = 44; 256 leaves a low byte of 0, and 3e9 lies above the
  // range where the low byte is computed.
  const cv::Mat_<float> from = (cv::Mat_<float>(1, 6) << 0.9f, -5.f, 255.5f, 256.f, 300.7f, 3e9f);
  cv::Mat to(1, 6, CV_8UC1, cv::Scalar(99));
  const unsigned char* storage = to.data;
  convert_32F_2_8U(from, to);
  EXPECT_EQ(to.data, storage) << "a fitting destination is reused";
  const cv::Mat_<unsigned char> expected = (cv::Mat_<unsigned char>(1, 6) << 0, 0, 255, 0, 44, 0);
  EXPECT_EQ(cv::norm(to, expected, cv::NORM_INF), 0.0);

  // Channels and a source view that is not continuous.
  cv::Mat big(4, 4, CV_32FC2, cv::Scalar(1.5f, 257.f));
  cv::Mat wrongType(2, 2, CV_8UC1);
  // The destination has the wrong channel count, so it is allocated anew, unlike above; 1.5 and
  // 257 both store 1.
  convert_32F_2_8U(big(cv::Rect(1, 1, 2, 2)), wrongType);
  ASSERT_EQ(wrongType.type(), CV_8UC2);
  ASSERT_EQ(wrongType.size(), cv::Size(2, 2));
  EXPECT_EQ(wrongType.at<cv::Vec2b>(1, 1), cv::Vec2b(1, 1));

  struct Case {
    cv::Mat from;
    const char* why;
  };
  const Case kCases[] = {{cv::Mat(), "empty"}, {cv::Mat(2, 2, CV_64FC1), "double"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    try {
      convert_32F_2_8U(c.from, to);
      ADD_FAILURE() << "no error";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, 0u);
      EXPECT_STREQ(e.what(),
                   "Assertion '!from.empty() && from.depth() == 5' failed, error code: "
                   "0x00000000.");
    }
  }
}

TEST(VarDoTrackerHelpers, ChoosePointsTakesTheFarthestFirst) {
  struct Case {
    std::vector<cv::Point2f> candidates;
    std::vector<cv::Point2f> chosen;
    int maxCount;
    std::vector<cv::Point2f> expected;
    const char* why;
  };
  // In the fourth row the distances from (4, 0) are 4, 1 and 3.8, so (0, 0) goes first. Then (3,
  // 0) is 1 away and (0.2, 0) only 0.2, which still exceeds 0.105 and is taken last.
  const Case kCases[] = {
      {{{0, 0}, {1, 0}, {0.05f, 0}}, {}, 25, {{0, 0}, {1, 0}}, "the third is too near the first"},
      {{{0, 0}, {1, 0}, {0.5f, 0}}, {}, 2, {{0, 0}, {1, 0}}, "stops at maxCount"},
      {{{0, 0}, {1, 0}}, {{5, 5}}, 1, {{5, 5}}, "already full"},
      {{{0, 0}, {3, 0}, {0.2f, 0}},
       {{4, 0}},
       25,
       {{4, 0}, {0, 0}, {3, 0}, {0.2f, 0}},
       "distances from the chosen points count"},
      {{{0, 0}, {0.105f, 0}}, {}, 25, {{0, 0}, {0.105f, 0}}, "exactly minDistance is taken"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    std::vector<cv::Point2f> chosen = c.chosen;
    choosePoints(c.candidates, c.maxCount, 0.105f, &chosen);
    EXPECT_EQ(chosen, c.expected);
  }
}

TEST(VarDoTrackerHelpers, GetMainValueAveragesTheValuesNearTheMean) {
  struct Case {
    std::vector<float> values;
    float share;
    float expected;
    const char* why;
  };
  // The deviations from 26.5 are 25.5, 24.5, 23.5 and 73.5. Three kept values average to 2; with a
  // share of 0.1 the count truncates to 0, is raised to 1, and leaves 3.
  const Case kCases[] = {
      {{1, 2, 3, 100}, 0.75f, 2.f, "mean 26.5: 3, 2 and 1 are nearest"},
      {{1, 2, 3, 100}, 0.1f, 3.f, "at least one value"},
      {{1, 2, 3, 100}, 1.f, 26.5f, "all values"},
      {{1, 2, 3, 100}, 3.f, 26.5f, "no further than the list"},
      {{4}, 0.75f, 4.f, "one value"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_FLOAT_EQ(getMainValue(c.values, c.share), c.expected);
  }
  try {
    getMainValue({}, 0.75f);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "getMainValue got empty vector");
  }
}

TEST(VarDoTrackerHelpers, OptimaizerDoublesAndTurnsBack) {
  struct Step {
    int direction;
    float step;
    float value;
    const char* why;
  };
  // Each row starts from the value and step the row before left, so their order matters. After the
  // step reaches its limit of 4, direction −1 gives 4 · −0.3 = −1.2 and the value falls from 10 to
  // 8.8.
  const Step kSteps[] = {
      {1, 2.f, 2.f, "doubled"},
      {1, 4.f, 6.f, "doubled again"},
      {1, 4.f, 10.f, "8 limited to maxStep"},
      {-1, -1.2f, 8.8f, "reversed and shrunk"},
      {0, -1.2f, 8.8f, "no direction changes nothing"},
      {-1, -2.4f, 6.4f, "doubled the other way"},
  };
  float value = 0.f;
  float step = 1.f;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.why);
    optimaizer(s.direction, 0.1f, 4.f, -10.f, 10.f, &value, &step);
    EXPECT_FLOAT_EQ(step, s.step);
    EXPECT_FLOAT_EQ(value, s.value);
  }
  // A tiny step is raised to minStep and the value held at minValue.
  value = -9.99f;
  step = -0.001f;
  // −0.001 doubles to −0.002, its size is raised to 0.1, and −9.99 − 0.1 = −10.09 is held at −10.
  optimaizer(-1, 0.1f, 4.f, -10.f, 10.f, &value, &step);
  EXPECT_FLOAT_EQ(step, -0.1f);
  EXPECT_FLOAT_EQ(value, -10.f);
}

TEST(VarDoTrackerHelpers, DrawHistogramBars) {
  // The range is 9 − 0 + 1 = 10, so the relative heights are 0, 0.9 and 0.4, and the tops 9, 0.9
  // and 5.4 before truncation.
  const cv::Mat picture = drawHistogram({0, 9, 4}, 10);
  ASSERT_EQ(picture.type(), CV_8UC3);
  ASSERT_EQ(picture.size(), cv::Size(3, 30));
  const cv::Vec3b red(0, 0, 255);
  // Bars end at row 9 and rise to (1 − (v − min)/(max − min + 1))·9.
  const int kTops[] = {9, 0, 5};
  for (int x = 0; x < 3; ++x) {
    SCOPED_TRACE(x);
    for (int y = 0; y < picture.rows; ++y) {
      // Rows 10 to 29 belong to no bar, so the 20 extra rows must stay black.
      const bool inBar = y >= kTops[x] && y <= 9;
      EXPECT_EQ(picture.at<cv::Vec3b>(y, x), inBar ? red : cv::Vec3b(0, 0, 0)) << "row " << y;
    }
  }
}

// The log keeps only its last eight lines: eight sentinels pushed first leave
// exactly the lines of the next push behind the survivors.
std::vector<std::string> linesOfPush(const std::string& text) {
  setTmpLog("s0\ns1\ns2\ns3\ns4\ns5\ns6\ns7");
  pushTmpToAllLog();
  setTmpLog(text);
  pushTmpToAllLog();
  std::vector<std::string> lines;
  // Sentinels are recognised as two characters starting with "s", so a case must not expect a line
  // of that form.
  for (const auto& line : getAllLog())
    if (line.size() != 2 || line[0] != 's') lines.push_back(line);
  return lines;
}

TEST(VarDoTrackerLog, EmptyWhenNothingWritesTheBuffer) {
  // A fresh process: other tests of this binary fill the log.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child pushes the untouched, zeroed buffer; exit code 0 reports that this added no line.
  EXPECT_EXIT(
      {
        pushTmpToAllLog();
        std::exit(getAllLog().empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(VarDoTrackerLog, LinesAreTidied) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    const char* why;
  };
  // "a b" has 3 characters when the tab comes, so it grows to 6; "abc" is at a multiple of three
  // already and still gets three blanks. Of 1200 characters 999 remain, because the last place is
  // the terminator's.
  const Case kCases[] = {
      {"a  b\tc\n\nd", {"a b   c", "d"}, "blanks merged, tab pads to six, empty line dropped"},
      {"   x", {" x"}, "a line may begin with one blank"},
      {"abc\tz", {"abc   z"}, "a tab adds at least one blank"},
      {"r\r\n", {"r\r"}, "a carriage return is kept"},
      {"", {}, "nothing"},
      {std::string(1200, 'q'), {std::string(999, 'q')}, "the buffer holds 999 characters"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(linesOfPush(c.text), c.lines);
  }
}

TEST(VarDoTrackerLog, KeepsTheLastEightLines) {
  for (int i = 0; i < 10; ++i) {
    setTmpLog("line " + std::to_string(i));
    pushTmpToAllLog();
  }
  const std::vector<std::string> expected = {"line 2", "line 3", "line 4", "line 5",
                                             "line 6", "line 7", "line 8", "line 9"};
  EXPECT_EQ(getAllLog(), expected);
}

TEST(VarDoTrackerLog, ConcurrentPushesAndReads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10000;
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the main thread reads after the joins, so the
  // counters need no lock.
  std::vector<int> bad(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      const std::string own = "thread " + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        setTmpLog(own);
        pushTmpToAllLog();
        const std::vector<std::string> log = getAllLog();
        // The threads share the staging text, so the last line may come from another thread and
        // only the common prefix can be checked. A thread that has pushed cannot see an empty log.
        if (log.size() > 8 || log.empty() || log.back().rfind("thread ", 0) != 0) ++bad[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vardotracker
