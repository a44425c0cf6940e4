// One estimator of each depth kind shared by eight threads, as the video
// worker shares its estimator between its tracking threads.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "astronaut_sample.h"
#include "depth_frames.h"
#include "engine_root_test.h"
#include "liveness/depth_liveness.h"
#include "threads_together.h"

namespace deze::facerec::depth_liveness_threads_test {
namespace {

using engine_testing::DepthScene;
using Shape = DepthScene::Shape;

// Checks that estimators shared without outside locking give the same verdicts as when used alone.
// The surface fit and the network each judge six depth scenes on one thread first; eight threads
// then repeat the calls on the same objects, and each counts the verdicts that differ.
class DepthLivenessThreads : public engine_testing::EngineRootTest {};

TEST_F(DepthLivenessThreads, SharedEstimatorsGiveTheOneThreadVerdicts) {
  constexpr int kThreads = 8, kFramesEach = 200;
  std::vector<std::unique_ptr<DepthLivenessEstimator>> estimators;
  for (const char* file : {"depth_liveness_the_one.xml", "depth_liveness_cnn.xml"})
    estimators.push_back(DepthLivenessEstimator::createDepthLivenessEstimator(
        (root_ + "/conf/facerec/" + file).c_str(), 0, nullptr, nullptr));

  std::vector<DepthScene> scenes(6);
  scenes[1].shape = Shape::kBoard;
  scenes[2].shape = Shape::kBent;
  scenes[3].shape = Shape::kZeros;
  scenes[4].holes = 0.6f;
  scenes[5].noise_mm = 1;
  std::vector<DepthFrame> frames;
  for (const DepthScene& scene : scenes) frames.push_back(engine_testing::astronautDepth(scene));
  const RawSample sample = engine_testing::astronautSample();

  // Indexed by estimator, then by frame. The table is complete before the threads start and is
  // only read by them, so it needs no lock.
  std::vector<std::vector<DepthLivenessEstimator::Verdict>> alone(estimators.size());
  for (size_t e = 0; e < estimators.size(); ++e)
    for (const DepthFrame& frame : frames)
      alone[e].push_back(estimators[e]->estimate(sample, frame));
  // Both verdicts of the surface fit and the network's two appear.
  EXPECT_EQ(alone[0][0], DepthLivenessEstimator::REAL);
  EXPECT_EQ(alone[0][1], DepthLivenessEstimator::FAKE);
  EXPECT_EQ(alone[1][0], DepthLivenessEstimator::REAL);
  EXPECT_EQ(alone[1][3], DepthLivenessEstimator::NOT_ENOUGH_DATA);

  const std::vector<int> mismatches = engine_testing::runTogether(kThreads, [&](int t) {
    int wrong = 0;
    // Two successive calls share a frame and switch the estimator: thread 0 takes frame 0 with
    // both, then frame 1 with both. Thread 1 starts one frame further on, so different frames meet
    // in one object.
    for (int i = 0; i < kFramesEach; ++i) {
      // Every thread meets every frame with both kinds.
      const size_t f = static_cast<size_t>(t + i / 2) % frames.size();
      const size_t e = static_cast<size_t>(t + i) % estimators.size();
      // A differing verdict adds one; the counts are judged after the run, under their thread's
      // number.
      wrong += estimators[e]->estimate(sample, frames[f]) != alone[e][f];
    }
    return wrong;
  });
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace deze::facerec::depth_liveness_threads_test
