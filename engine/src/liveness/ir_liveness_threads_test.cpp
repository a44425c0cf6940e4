// One infrared estimator shared by eight threads, as the video worker shares
// its estimator between its streams: its calls take turns, so every verdict
// is the one the frame gets alone.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ir_liveness_test_root.h"
#include "liveness/ir_liveness.h"
#include "threads_together.h"

namespace deze::facerec::ir_liveness_threads_test {
namespace {

class IRLivenessThreads : public engine_testing::IRLivenessTest {};

TEST_F(IRLivenessThreads, ASharedEstimatorGivesTheOneThreadVerdicts) {
  constexpr int kThreads = 8, kCallsEach = 100;
  // The mean network: the equalised face's mean value decides.
  const std::string path = write("ir.xml",
                                 "<ir_liveness_impl_name>cnn</ir_liveness_impl_name>\n"
                                 "<model_path>share/ir_liveness/mean.bin</model_path>\n"
                                 "<ir_liveness_impl>ir_liveness_model</ir_liveness_impl>\n"
                                 "<fda_file>share/fitters/fda.model</fda_file>\n"
                                 "<avg_kps_dist_threshold>0.02</avg_kps_dist_threshold>\n"
                                 "<max_kps_dist_threshold>0.05</max_kps_dist_threshold>\n"
                                 "<class_threshold>0.6</class_threshold>\n");
  const auto estimator =
      IRLivenessEstimator::createIRLivenessEstimator(path.c_str(), 0, nullptr, nullptr);
  ASSERT_NE(estimator, nullptr);

  // Frames of different faces, each with the sample of its own landmarks,
  // and a sample whose landmarks do not agree with its frame's.
  const cv::Mat ir = engine_testing::irPicture();
  std::vector<cv::Mat> frames(4, ir);
  ir.convertTo(frames[1], CV_8U, 0.4, 0);
  ir.convertTo(frames[2], CV_16U, 300, 0);  // saturated: almost white
  cv::Mat saturated;
  frames[2].convertTo(saturated, CV_8U);
  const std::vector<cv::Point2f> own = irLandmarks(ir);
  const std::vector<RawSample> samples = {
      engine_testing::sampleWith(own), engine_testing::sampleWith(irLandmarks(frames[1])),
      engine_testing::sampleWith(irLandmarks(saturated)),
      engine_testing::sampleWith(engine_testing::scaledAboutMean(own, 1.2f))};

  std::vector<IRLivenessEstimator::Verdict> alone;
  for (size_t f = 0; f < frames.size(); ++f)
    alone.push_back(estimator->estimate(samples[f], frameOf(frames[f])));
  EXPECT_EQ(alone[0], IRLivenessEstimator::REAL);
  EXPECT_EQ(alone[1], IRLivenessEstimator::REAL);
  EXPECT_EQ(alone[2], IRLivenessEstimator::FAKE);
  EXPECT_EQ(alone[3], IRLivenessEstimator::NOT_ENOUGH_DATA);

  const std::vector<int> mismatches = engine_testing::runTogether(kThreads, [&](int t) {
    int wrong = 0;
    for (int i = 0; i < kCallsEach; ++i) {
      const size_t f = static_cast<size_t>(t + i) % frames.size();
      wrong += estimator->estimate(samples[f], frameOf(frames[f])) != alone[f];
    }
    return wrong;
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace deze::facerec::ir_liveness_threads_test
