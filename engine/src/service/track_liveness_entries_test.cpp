// The track liveness estimator as a user of the engine reaches it: made by
// the service with no configuration, fed and asked through the filled entry
// table.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/api_object.h"
#include "deze/dll_handle.h"
#include "judge_sequences.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "service_entries_test.h"
#include "track_samples.h"

namespace deze::facerec::track_liveness_entries_test {
namespace {

using engine_testing::takeError;

const std::string kAddEnding = " wrap code: 0x9964e6fc. sdk version: 3.22.2.";
const std::string kEstimateEnding = " wrap code: 0xf5294100. sdk version: 3.22.2.";

class TrackLivenessEntries : public engine_testing::ServiceEntriesTest {
 protected:
  void* make() {
    void* e = nullptr;
    void* estimator = t_->RorurudAreravo_createLivenessEstimator(service_, &e);
    EXPECT_EQ(takeError(e).second, "");
    if (estimator) made_.push_back(estimator);
    return estimator;
  }
  std::pair<uint32_t, std::string> add(void* estimator, const RawSampleImpl& sample) {
    void* e = nullptr;
    t_->LivenessEstimator_addSample(estimator, static_cast<const apiObject*>(&sample), &e);
    return takeError(e);
  }
  // The verdict, and the error's code and text.
  std::pair<int, std::pair<uint32_t, std::string>> estimate(void* estimator) {
    void* e = nullptr;
    const int verdict = t_->LivenessEstimator_estimateLiveness(estimator, &e);
    return {verdict, takeError(e)};
  }
};

std::vector<engine_testing::HeadPose> sweep() { return engine_testing::yawSweep(-15, 15, 10, 30); }

TEST_F(TrackLivenessEntries, TheDepthSweepIsRealAndThePhotoFake) {
  const auto face = engine_testing::face3d21();
  struct Case {
    const char* what;
    std::vector<cv::Point3d> shape;
    int verdict;
  } const cases[] = {{"3-D head", face, 1}, {"photo", engine_testing::flatPhoto(face), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* estimator = make();
    ASSERT_NE(estimator, nullptr);
    EXPECT_EQ(estimate(estimator).first, 0);
    for (const RawSample& s : engine_testing::turningTrack(c.shape, sweep())) {
      ASSERT_EQ(add(estimator, s).second, "");
    }
    const auto [verdict, error] = estimate(estimator);
    EXPECT_EQ(verdict, c.verdict) << error.second;
    EXPECT_EQ(error.first, 0u);
  }
}

TEST_F(TrackLivenessEntries, FailuresComeBackWithTheFormsWrapCodes) {
  void* estimator = make();
  ASSERT_NE(estimator, nullptr);
  std::vector<RawSample> track = engine_testing::turningTrack(engine_testing::face3d21(), sweep());

  RawSample profile = track[0];
  RawSampleTestAccess::type(profile) = RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE;
  EXPECT_EQ(add(estimator, profile),
            std::make_pair(0x2ab8410bu,
                           "Assertion 'sample.getType() == RawSampleImpl::SAMPLE_TYPE_FRONTAL' "
                           "failed (error in liveness estimation: only frontal faces can be "
                           "used. ), error code: 0x2ab8410b." +
                               kAddEnding));
  const ForeignSample foreign;
  EXPECT_EQ(add(estimator, foreign),
            std::make_pair(
                0x6001ae69u,
                "Assertion 'ptr2' failed (wrong sample ), error code: 0x6001ae69." + kAddEnding));

  // The first frame (the smallest yaw, which the depth judge keeps) with a
  // point more than the others: the depth fit refuses the views when asked.
  RawSampleTestAccess::keypoints(track[0]).points.push_back({-1, 330, 250, 0, -1});
  for (const RawSample& s : track) ASSERT_EQ(add(estimator, s).second, "");
  const auto [verdict, error] = estimate(estimator);
  EXPECT_EQ(verdict, -1);
  EXPECT_EQ(error.second,
            "Assertion 'data[i].size() == data[0].size()' failed, error code: 0x00000000." +
                kEstimateEnding);
}

}  // namespace
}  // namespace deze::facerec::track_liveness_entries_test
