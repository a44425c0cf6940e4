#include "estimators/track_liveness_estimator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "astronaut_sample.h"
#include "face_liveness/move_judge.h"
#include "judge_sequences.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "track_samples.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

struct TrackLivenessTestAccess {
  static bool firstSample(const TrackLivenessEstimator& e) { return e._first_sample; }
  static int32_t trackId(const TrackLivenessEstimator& e) { return e._track_id; }
  static int32_t verdict(const TrackLivenessEstimator& e) { return e._verdict; }
  static int32_t depthQuestions(const TrackLivenessEstimator& e) { return e._depth_questions; }
  static int32_t movedFrames(const TrackLivenessEstimator& e) {
    return e._move_judge.judge().frames_count;
  }
  static size_t depthFrames(const TrackLivenessEstimator& e) {
    return e._depth_judge.frames().size();
  }
};

namespace {

using Access = TrackLivenessTestAccess;
using engine_testing::HeadPose;
using engine_testing::turningTrack;
using engine_testing::yawSweep;

// The check error's code and text, {0, ""} without one.
struct Failure {
  uint32_t code = 0;
  std::string text;
};

Failure failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const vud::utils::rassert::Error& e) {
    return {e.code, e.what()};
  }
  return {};
}

// What a rejected sample must leave as it was.
struct Fields {
  bool first_sample;
  int32_t track_id, verdict, moved_frames;
  size_t depth_frames;
  bool operator==(const Fields& o) const {
    return first_sample == o.first_sample && (first_sample || track_id == o.track_id) &&
           verdict == o.verdict && moved_frames == o.moved_frames && depth_frames == o.depth_frames;
  }
};
Fields fieldsOf(const TrackLivenessEstimator& e) {
  return {Access::firstSample(e), Access::trackId(e), Access::verdict(e), Access::movedFrames(e),
          Access::depthFrames(e)};
}

RawSample withId(RawSample sample, int id,
                 RawSampleImpl::SampleType type = RawSampleImpl::SAMPLE_TYPE_FRONTAL) {
  RawSampleTestAccess::id(sample) = id;
  RawSampleTestAccess::type(sample) = type;
  return sample;
}

const std::string kOtherTrack =
    "Assertion '_track_id == sample.getID()' failed (error in liveness estimation: faces "
    "identifiers do not match.  one LivenessEstimator can handle only one face. ), error code: "
    "0x97eeaf63.";
const std::string kNotFrontal =
    "Assertion 'sample.getType() == RawSampleImpl::SAMPLE_TYPE_FRONTAL' failed (error in "
    "liveness estimation: only frontal faces can be used. ), error code: 0x2ab8410b.";
const std::string kUntracked =
    "Assertion 'sample.getID() >= 0' failed (error in liveness estimation: only tracked faces "
    "can be used. ), error code: 0xc6c05598.";

// The 3-D head turned from yaw -15 to 15 with pitch swinging by 10; 30
// frames are all the depth judge keeps.
std::vector<HeadPose> fullSweep(int frames = 30) { return yawSweep(-15, 15, 10, frames); }

TEST(TrackLivenessEstimator, StateMachineChecksTheSampleThenTheTrack) {
  const std::vector<RawSample> track = turningTrack(engine_testing::face3d21(), fullSweep(), 7);
  const RawSample& frontal = track[0];
  TrackLivenessEstimator estimator;
  struct Step {
    const char* what;
    std::function<void()> action;
    uint32_t code;
    std::string text;
    bool changes;
  } const steps[] = {
      {"nothing yet", [&] { EXPECT_EQ(estimator.estimateLiveness(), 0); }, 0, "", false},
      {"untracked first sample", [&] { estimator.addSample(withId(frontal, -1)); }, 0xc6c05598,
       kUntracked, false},
      {"track 7", [&] { estimator.addSample(frontal); }, 0, "", true},
      {"track 8", [&] { estimator.addSample(withId(frontal, 8)); }, 0x97eeaf63, kOtherTrack, false},
      {"a later untracked sample", [&] { estimator.addSample(withId(frontal, -1)); }, 0x97eeaf63,
       kOtherTrack, false},
      {"a left profile of track 7",
       [&] { estimator.addSample(withId(frontal, 7, RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE)); },
       0x2ab8410b, kNotFrontal, false},
      {"a right profile of another track",
       [&] { estimator.addSample(withId(frontal, 9, RawSampleImpl::SAMPLE_TYPE_RIGHT_PROFILE)); },
       0x2ab8410b, kNotFrontal, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const Fields before = fieldsOf(estimator);
    const Failure failure = failureOf(s.action);
    EXPECT_EQ(failure.code, s.code);
    EXPECT_EQ(failure.text, s.text);
    EXPECT_EQ(!(fieldsOf(estimator) == before), s.changes);
  }
  EXPECT_FALSE(Access::firstSample(estimator));
  EXPECT_EQ(Access::trackId(estimator), 7);
  EXPECT_EQ(Access::movedFrames(estimator), 0) << "one frame has nothing to compare with";
  EXPECT_EQ(Access::depthFrames(estimator), 1u);

  // Decided: the checks stay, the samples are not used.
  for (size_t i = 1; i < track.size(); ++i) estimator.addSample(track[i]);
  ASSERT_EQ(estimator.estimateLiveness(), LivenessEstimator::REAL);
  const Fields decided = fieldsOf(estimator);
  EXPECT_EQ(failureOf([&] {
              estimator.addSample(withId(frontal, 7, RawSampleImpl::SAMPLE_TYPE_LEFT_PROFILE));
            }).text,
            kNotFrontal);
  EXPECT_EQ(failureOf([&] { estimator.addSample(withId(frontal, 8)); }).code, 0x97eeaf63u);
  EXPECT_EQ(fieldsOf(estimator), decided);
}

TEST(TrackLivenessEstimator, AFirstSampleThatFailsInTheJudgesHasFixedTheTrack) {
  RawSample broken = turningTrack(engine_testing::face3d21(), fullSweep(1), 5)[0];
  RawSampleTestAccess::image(broken) = nullptr;
  TrackLivenessEstimator estimator;
  const Failure failure = failureOf([&] { estimator.addSample(broken); });
  EXPECT_EQ(failure.code, 0xf0a62746u);
  EXPECT_EQ(failure.text, "Assertion '_image' failed (broken sample ), error code: 0xf0a62746.");
  EXPECT_EQ(Access::trackId(estimator), 5);
  EXPECT_EQ(Access::movedFrames(estimator), 0);
  EXPECT_EQ(Access::depthFrames(estimator), 0u);
  EXPECT_EQ(failureOf([&] { estimator.addSample(withId(broken, 6)); }).text, kOtherTrack);
}

TEST(TrackLivenessEstimator, TheDepthJudgeDecidesOnlyWhenAsked) {
  struct Case {
    const char* what;
    std::vector<cv::Point3d> shape;
    LivenessEstimator::Liveness verdict;
  } const cases[] = {
      {"3-D head", engine_testing::face3d21(), LivenessEstimator::REAL},
      {"photo", engine_testing::flatPhoto(engine_testing::face3d21()), LivenessEstimator::FAKE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackLivenessEstimator estimator;
    const std::vector<RawSample> track = turningTrack(c.shape, fullSweep());
    for (const RawSample& s : track) estimator.addSample(s);
    EXPECT_EQ(Access::verdict(estimator), LivenessEstimator::NOT_ENOUGH_DATA);
    EXPECT_EQ(Access::depthQuestions(estimator), 0);
    EXPECT_EQ(Access::depthFrames(estimator), 30u);

    EXPECT_EQ(estimator.estimateLiveness(), c.verdict);
    EXPECT_EQ(Access::depthQuestions(estimator), 1);
    // Decided: samples pass the checks and are ignored, the verdict is
    // kept without a question.
    const int32_t moved = Access::movedFrames(estimator);
    for (const RawSample& s : turningTrack(engine_testing::face3d21(), fullSweep(5))) {
      estimator.addSample(s);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(estimator.estimateLiveness(), c.verdict);
    EXPECT_EQ(Access::depthQuestions(estimator), 1);
    EXPECT_EQ(Access::movedFrames(estimator), moved);
  }
}

TEST(TrackLivenessEstimator, TooFewViewsWaitForTheMissingOnes) {
  const auto face = engine_testing::face3d21();
  struct Case {
    const char* what;
    std::vector<HeadPose> first, missing;
  } const cases[] = {
      {"29 frames", fullSweep(29), {{0, 0}}},
      {"a sweep to one side", yawSweep(0, 15, 10, 30), yawSweep(-15, -5, 10, 10)},
      {"a sweep never beyond 10", yawSweep(-10, 10, 10, 30), {{-15, 0}, {15, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TrackLivenessEstimator estimator;
    int questions = 0;
    for (const RawSample& s : turningTrack(face, c.first)) {
      estimator.addSample(s);
      EXPECT_EQ(estimator.estimateLiveness(), LivenessEstimator::NOT_ENOUGH_DATA);
      ++questions;
    }
    EXPECT_EQ(estimator.estimateLiveness(), LivenessEstimator::NOT_ENOUGH_DATA);
    EXPECT_EQ(Access::depthQuestions(estimator), questions + 1);
    for (const RawSample& s : turningTrack(face, c.missing, 7, 100)) estimator.addSample(s);
    EXPECT_EQ(estimator.estimateLiveness(), LivenessEstimator::REAL);
  }
}

TEST(TrackLivenessEstimator, MovementInsideTheFaceIsLiveAtOnce) {
  const std::vector<RawSample> track =
      engine_testing::movingAstronautTrack(engine_testing::astronautPicture(), 14, true);
  // The frame on which the move judge, fed alone, counts its first event.
  vud::face_liveness::MoveJudge judge;
  size_t first_move = track.size();
  for (size_t i = 0; i < track.size() && first_move == track.size(); ++i) {
    judge.addFrame(track[i].getImage(), track[i].getKeypoints());
    if (judge.judge().moves_count > 0) first_move = i;
  }
  // The eyelids sink on frames 8 to 10; some frames come after the event.
  ASSERT_LT(first_move + 1, track.size()) << "the blink moves nothing";
  EXPECT_GT(first_move, 0u);

  TrackLivenessEstimator estimator;
  for (size_t i = 0; i < track.size(); ++i) {
    estimator.addSample(track[i]);
    EXPECT_EQ(Access::verdict(estimator),
              i < first_move ? LivenessEstimator::NOT_ENOUGH_DATA : LivenessEstimator::REAL)
        << "frame " << i;
  }
  EXPECT_EQ(Access::depthQuestions(estimator), 0);
  // The deciding frame reaches the move judge only, the later ones neither
  // judge (frame i makes the move judge compare i pairs).
  EXPECT_EQ(Access::depthFrames(estimator), first_move);
  EXPECT_EQ(Access::movedFrames(estimator), static_cast<int32_t>(first_move));
  EXPECT_EQ(estimator.estimateLiveness(), LivenessEstimator::REAL);
  EXPECT_EQ(Access::depthQuestions(estimator), 0);

  // The same picture moved only as a whole.
  TrackLivenessEstimator rigid;
  for (const RawSample& s :
       engine_testing::movingAstronautTrack(engine_testing::astronautPicture(), 14, false))
    rigid.addSample(s);
  EXPECT_EQ(Access::verdict(rigid), LivenessEstimator::NOT_ENOUGH_DATA);
  EXPECT_EQ(Access::movedFrames(rigid), 13);
  EXPECT_EQ(rigid.estimateLiveness(), LivenessEstimator::NOT_ENOUGH_DATA);
}

TEST(TrackLivenessEstimator, ANullOutSlotIsRaisedToTheCaller) {
  const std::unique_ptr<LivenessEstimator> estimator = LivenessEstimator::createLivenessEstimator();
  const RawSample sample = turningTrack(engine_testing::face3d21(), fullSweep(1))[0];
  const std::function<void()> calls[] = {[&] { estimator->addSample(sample, nullptr); },
                                         [&] { estimator->estimateLiveness(nullptr); }};
  for (const auto& call : calls) {
    const Failure failure = failureOf(call);
    EXPECT_EQ(failure.code, 0xf5c088dbu);
    EXPECT_EQ(failure.text, "Assertion 'out_exception' failed, error code: 0xf5c088db.");
  }
  EXPECT_EQ(Access::depthFrames(dynamic_cast<TrackLivenessEstimator&>(*estimator)), 0u);
}

TEST(TrackLivenessEstimator, ObjectsAreIndependent) {
  // Two tracks fed in turn, each to its own object.
  const std::vector<RawSample> head = turningTrack(engine_testing::face3d21(), fullSweep(), 7);
  const std::vector<RawSample> photo =
      turningTrack(engine_testing::flatPhoto(engine_testing::face3d21()), fullSweep(), 8);
  TrackLivenessEstimator first, second;
  for (size_t i = 0; i < head.size(); ++i) {
    first.addSample(head[i]);
    second.addSample(photo[i]);
  }
  EXPECT_EQ(Access::trackId(second), 8);
  EXPECT_EQ(second.estimateLiveness(), LivenessEstimator::FAKE);
  EXPECT_EQ(Access::depthQuestions(first), 0);
  EXPECT_EQ(first.estimateLiveness(), LivenessEstimator::REAL);
  EXPECT_EQ(TrackLivenessEstimator().estimateLiveness(), LivenessEstimator::NOT_ENOUGH_DATA);
}

}  // namespace
}  // namespace deze::facerec
