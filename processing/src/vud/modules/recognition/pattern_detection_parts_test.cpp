// The median image, the colour signal and its spectral check, and the
// movement detector of the pattern liveness check.
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/modules/recognition/pattern_detection_module.h"

namespace vud::modules {
namespace pattern_parts_test {

TEST(PatternMedianImage, TakesTheUpperMiddleAndChannelZeroOneAboveForOddRuns) {
  struct Case {
    int frames;
    int rank0;   // 1-based rank of the value channel 0 takes
    int rank12;  // and channels 1 and 2
  };
  for (const Case& c : {Case{20, 11, 11}, Case{21, 12, 11}, Case{1, 0, 1}}) {
    SCOPED_TRACE(c.frames);
    // Values in a scrambled order per frame, 10 * rank, so the rank shows.
    std::vector<cv::Mat> frames;
    for (int i = 0; i < c.frames; ++i) {
      const int rank = (i * 11) % c.frames + 1;
      frames.emplace_back(2, 3, CV_8UC3, cv::Scalar(10 * rank, 10 * rank, 10 * rank));
    }
    const cv::Mat median = medianImage(frames);
    ASSERT_EQ(median.size(), cv::Size(3, 2));
    const cv::Vec3b v = median.at<cv::Vec3b>(1, 2);
    EXPECT_EQ(v[0], 10 * c.rank0);
    EXPECT_EQ(v[1], 10 * c.rank12);
    EXPECT_EQ(v[2], 10 * c.rank12);
  }
  cv::Mat frame(4, 5, CV_8UC3);
  cv::randu(frame, 0, 256);
  const std::vector<cv::Mat> same(20, frame);
  EXPECT_EQ(cv::norm(medianImage(same), frame, cv::NORM_INF), 0.0);
  EXPECT_TRUE(medianImage({}).empty());
}

TEST(PatternSignal, WindowSmoothingNarrowsAtTheEnds) {
  const std::vector<double> out = windowSmoothing(std::vector<double>{1, 2, 3, 4, 5}, 1);
  const std::vector<double> expected = {1.5, 2, 3, 4, 4.5};
  ASSERT_EQ(out.size(), expected.size());
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], expected[i], 1e-12);
  const std::vector<cv::Point2f> points =
      windowSmoothing(std::vector<cv::Point2f>{{0, 3}, {3, 0}, {6, 9}}, 1);
  EXPECT_FLOAT_EQ(points[0].x, 1.5f);
  EXPECT_FLOAT_EQ(points[1].y, 4.0f);
  EXPECT_FLOAT_EQ(points[2].x, 4.5f);
  EXPECT_TRUE(windowSmoothing(std::vector<double>{}, 3).empty());
}

using PD = PatternDetectionModule;

TEST(PatternSignal, TimeStraighteningResamplesOnTheEvenGrid) {
  const std::vector<double> out = PD::timeStraightening({0, 1, 2, 3}, {0, 10, 20, 30});
  const std::vector<double> expected = {0.7, 1.4, 2.1, 2.8};
  ASSERT_EQ(out.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(out[i], expected[i], 1e-9);
  // Frames on the grid keep their values.
  const std::vector<double> on = PD::timeStraightening({5, 6, 7, 8}, {40, 80, 120, 160});
  EXPECT_EQ(on, (std::vector<double>{5, 6, 7, 8}));
  for (const std::vector<std::int64_t>& times :
       {std::vector<std::int64_t>{}, std::vector<std::int64_t>{0, 10, 20}}) {
    EXPECT_EQ(PD::timeStraightening({4, 1, 3, 2}, times), (std::vector<double>{4, 1, 3, 2}));
  }
}

TEST(PatternSignal, FourierTransformIsTheDirectSumWithTheShortConstant) {
  const std::vector<double> x = {1, -2, 0.5, 3, 0};
  const auto spectrum = PD::fourierTransform(x);
  ASSERT_EQ(spectrum.size(), x.size());
  const long double c = -6.28318530718L / 5;
  for (std::size_t k = 0; k < x.size(); ++k) {
    long double re = 0, im = 0;
    for (std::size_t j = 0; j < x.size(); ++j) {
      re += x[j] * std::cos(j * (k * c));
      im += x[j] * std::sin(j * (k * c));
    }
    EXPECT_NEAR(static_cast<double>(spectrum[k].real()), static_cast<double>(re), 1e-9);
    EXPECT_NEAR(static_cast<double>(spectrum[k].imag()), static_cast<double>(im), 1e-9);
  }
  EXPECT_TRUE(PD::fourierTransform({}).empty());
}

TEST(PatternSignal, CheckFourierCorrelatesMagnitudesOfTheCommonLength) {
  // A shifted, scaled copy has a magnitude spectrum that is a multiple.
  std::vector<double> pattern = {1, 0, 0, 1, 1, 0, 1, 0};
  std::vector<double> signal = {0, 3, 0, 0, 3, 3, 0, 3, 9, 9};  // longer: cut to 8
  EXPECT_NEAR(PD::checkFourier(signal, pattern), 1.0, 1e-9);
  EXPECT_EQ(signal.size(), 8u);
  std::vector<double> short_signal = {1, 2, 0, 1};
  std::vector<double> long_pattern = {1, 2, 0, 1, 5, 5};
  EXPECT_NEAR(PD::checkFourier(short_signal, long_pattern), 1.0, 1e-9);
  EXPECT_EQ(long_pattern.size(), 4u);
  for (auto [s, p] : {std::pair<std::vector<double>, std::vector<double>>{{5}, {1, 2, 3}},
                      {{1, 2, 3}, {7}}, {{}, {1, 2}}, {{1, 2}, {}}}) {
    EXPECT_EQ(PD::checkFourier(s, p), 0.0);
  }
}

TEST(PatternSignal, FrameValueIsTheWeightedMeanOfMaskedPixels) {
  std::vector<cv::Mat> frames;
  for (int i = 0; i < 8; ++i)
    frames.emplace_back(4, 4, CV_8UC3, cv::Scalar(10, 20 + 10 * (i % 2), 30));
  cv::Mat mask = cv::Mat::zeros(4, 4, CV_8UC1);
  mask(cv::Rect(1, 1, 2, 2)).setTo(255);
  std::vector<double> pattern = {0, 1, 0, 1, 0, 1, 0, 1};
  // Green alternates with the pattern: the magnitude spectra agree.
  EXPECT_NEAR(PD::checkVideoByFourier(frames, mask, pattern, {0, 1, 0}, {}), 1.0, 1e-9);
  // Only unmasked pixels change: every value is 0, so nothing correlates.
  std::vector<double> pattern2 = {0, 1, 0, 1, 0, 1, 0, 1};
  EXPECT_EQ(PD::checkVideoByFourier(frames, cv::Mat::zeros(4, 4, CV_8UC1), pattern2, {0.33, 0.33, 0.33},
                                    {}),
            0.0);
}

TEST(MoveDetector, MeasuresTheLargestMeanShiftOfTenEntries) {
  const std::vector<cv::Point2f> face = {{0, 0}, {40, 0}, {20, 20}, {5, 40}, {35, 40}};
  double size = 0;
  for (int a = 0; a < 5; ++a)
    for (int b = a + 1; b < 5; ++b) size += cv::norm(face[a] - face[b]);
  size /= 10;
  struct Case {
    int frames;
    cv::Point2f step;  // per frame, as a share of the face size
    double threshold;
    std::size_t entries;
    double measure;
    bool moved;
  };
  const Case cases[] = {
      {1, {0.02f, 0}, 0.01, 0, 0.0, false},
      {3, {0.02f, 0}, 0.01, 10, 0.0, false},   // the only window ends on the last entry
      {4, {0.02f, 0}, 0.01, 15, 0.02, true},
      {6, {0, 0.005f}, 0.01, 25, 0.005, false},
      {6, {0, 0}, 0.01, 25, 0.0, false},
      {6, {0.03f, 0.04f}, 0.01, 25, 0.05, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    MoveDetector detector(c.threshold);
    std::vector<std::vector<cv::Point2f>> run;
    for (int f = 0; f < c.frames; ++f) {
      std::vector<cv::Point2f> moved;
      for (const cv::Point2f& p : face)
        moved.push_back(p + cv::Point2f(static_cast<float>(c.step.x * size * f),
                                        static_cast<float>(c.step.y * size * f)));
      detector.addFrame(moved);
      run.push_back(moved);
    }
    EXPECT_EQ(detector.shifts().size(), c.entries);
    const bool answer = detector.checkMove();
    EXPECT_NEAR(detector.lastMeasure(), c.measure, 1e-6);
    EXPECT_EQ(answer, c.moved);
    // A measure equal to the threshold is not above it.
    MoveDetector same(detector.lastMeasure());
    for (const auto& landmarks : run) same.addFrame(landmarks);
    EXPECT_FALSE(same.checkMove());
  }
}

}  // namespace pattern_parts_test
}  // namespace vud::modules
