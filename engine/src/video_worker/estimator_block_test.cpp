// The estimator blocks over hand-made tracks: when a track is estimated
// and again, the streams served in turn on a counting clock, streams
// switched off, failures of the estimator, and the real estimators and the
// file stand-in on the astronaut face.
#include "video_worker/estimator_block.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "background_rig.h"
#include "estimators/age_gender_estimator.h"
#include "engine_root_test.h"
#include "standins/standins.h"
#include "vud/testing/test_models.h"

namespace deze::facerec::vardovideoworker {
namespace {

using engine_testing::CountingClock;
using engine_testing::ErrorList;
using engine_testing::eventually;
using engine_testing::TrackLists;

// What a scripted estimator does on the track of id `fail_id`.
enum class Fault { none, check, standard, other };

// Notes the track id of every sample it is given; its result carries the
// id and the number of the call.
class Calls {
 public:
  // The id is noted before the throw, so failed calls count as well. The method is const because
  // the estimators' methods are, which is why the list and its mutex are mutable.
  void note(int id) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    ids_.push_back(id);
    if (id == fail_id) {
      // The three throws reach the three kinds of failure that the block reports under separate
      // codes; the int stands for anything that is not a std::exception.
      if (fault == Fault::check) throw vud::utils::rassert::Error(0, "scripted check");
      if (fault == Fault::standard) throw std::runtime_error("scripted std");
      if (fault == Fault::other) throw 7;
    }
  }
  std::vector<int> ids() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  // Works on one copy of the list, so the block's threads may go on noting ids while it counts.
  int count(int id) const {
    int n = 0;
    for (const int seen : ids()) n += seen == id;
    return n;
  }

  // Both are written without the lock and must be set before the block starts. The default of -1
  // matches none of the track ids used here.
  int fail_id = -1;
  Fault fault = Fault::none;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<int> ids_;
};

class ScriptedAgeGender : public AgeGenderEstimator, public Calls {
 public:
  using AgeGenderEstimator::estimateAgeGender;
  // The track's id is returned as the age in years, so a test can tell from a stored result which
  // track's sample it came from.
  AgeGender estimateAgeGender(const RawSample& sample) const override {
    note(sample.getID());
    return {1, static_cast<float>(sample.getID()), 0};
  }
};

class ScriptedEmotions : public EmotionsEstimator, public Calls {
 public:
  using EmotionsEstimator::estimateEmotions;
  Emotions estimateEmotions(const RawSample& sample) const override {
    note(sample.getID());
    Emotions emotions;
    emotions.count = 1;
    emotions.codes[0] = 1;
    // The id serves as the confidence of the single emotion, the same marker as the age in the
    // other scripted estimator.
    emotions.confidences[0] = static_cast<float>(sample.getID());
    return emotions;
  }
};

// Copies the storage under the stream's list lock, the lock the block stores under, so a test does
// not see a half-written result.
template <typename Block>
typename Block::ResultStorage storageOf(TrackLists& lists, int stream,
                                        const TrackedFacePtr& face) {
  typename Block::ResultStorage copy;
  lists.locked(stream, [&] { copy = face->template estimation_result<Block>(); });
  return copy;
}

// Gives the code of the failed check, or 0 when the call went through. Other exceptions are not
// caught and fail the test.
template <typename F>
uint32_t startCodeOf(F&& f) {
  try {
    f();
  } catch (const vud::utils::rassert::Error& e) {
    return e.code;
  }
  return 0;
}

TEST(VardoEstimatorBlock, StartChecksAndABlockWithoutThreads) {
  TrackLists lists(1);
  const TrackedFacePtr face = lists.add(0, 3);
  {
    // With no threads the block needs no estimator: the start passes its checks and the track
    // stays without a result.
    AgeGenderBlock idle(1, 0);
    EXPECT_EQ(startCodeOf([&] { idle.start(lists.block, nullptr); }), 0u);
    EXPECT_FALSE(storageOf<AgeGenderBlock>(lists, 0, face).result_set);
  }
  {
    EmotionsBlock without_estimator(1, 2);
    // The estimator check comes before the first thread is made, so this block has nothing to join
    // when it is destroyed.
    EXPECT_EQ(startCodeOf([&] { without_estimator.start(lists.block, nullptr); }), 0x183f46dbu);
  }
  AgeGenderBlock twice(1, 1);
  // An estimator is set so that the first start succeeds and the second can fail on the started
  // flag alone.
  twice.estimator = std::make_shared<ScriptedAgeGender>();
  twice.start(lists.block, nullptr);
  try {
    twice.start(lists.block, nullptr);
    FAIL() << "a second start";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x82974d1eu);
    EXPECT_EQ(e.message, "Assertion failed, error code: 0x82974d1e.");
  }
}

TEST(VardoEstimatorBlock, AgeAndGenderAgainOnlyWhenTheBestQualityRose) {
  TrackLists lists(1);
  const TrackedFacePtr face = lists.add(0, 3, 0.8f);
  const auto estimator = std::make_shared<ScriptedAgeGender>();
  CountingClock clock;
  // Two threads on one track: the single call counted below also shows that they do not both
  // estimate it.
  AgeGenderBlock block(1, 2, clock.clock());
  block.estimator = estimator;
  block.start(lists.block, nullptr);
  ASSERT_TRUE(eventually([&] { return storageOf<AgeGenderBlock>(lists, 0, face).result_set; }));
  // A pass reads the clock once, so further readings mean that passes went by. Without this wait,
  // a count of 1 could just mean that the threads had not looked again yet.
  ASSERT_TRUE(clock.waitReadings(10));
  EXPECT_EQ(estimator->count(3), 1);
  const auto first = storageOf<AgeGenderBlock>(lists, 0, face);
  EXPECT_EQ(first.estimated_key, 0.8f);
  EXPECT_FALSE(first.in_estimation);
  EXPECT_EQ(first.result.age_years, 3.f);

  // The same quality written again is no rise.
  lists.locked(0, [&] { face->best_quality = 0.8f; });
  ASSERT_TRUE(clock.waitReadings(10));
  EXPECT_EQ(estimator->count(3), 1);

  // 0.85 is above the stored key 0.8, so one more estimate is due; afterwards the key is 0.85 and
  // the track is up to date again.
  lists.locked(0, [&] { face->best_quality = 0.85f; });
  ASSERT_TRUE(eventually([&] { return estimator->count(3) == 2; }));
  ASSERT_TRUE(clock.waitReadings(10));
  EXPECT_EQ(estimator->count(3), 2);
  EXPECT_EQ(storageOf<AgeGenderBlock>(lists, 0, face).estimated_key, 0.85f);
}

TEST(VardoEstimatorBlock, EmotionsAgainWheneverTheGoodSampleCountChanged) {
  TrackLists lists(1);
  const TrackedFacePtr face = lists.add(0, 4);
  const auto estimator = std::make_shared<ScriptedEmotions>();
  CountingClock clock;
  EmotionsBlock block(1, 1, clock.clock());
  block.estimator = estimator;
  block.start(lists.block, nullptr);
  ASSERT_TRUE(eventually([&] { return estimator->count(4) == 1; }));
  // A count that falls is a change too.
  for (const int count : {2, 5, 3}) {
    // Each change waits for its own estimate before the next is made, since two quick changes
    // could be served by one estimate. The step from 5 to 3 is the falling one.
    lists.locked(0, [&] { face->good_sample_count = count; });
    ASSERT_TRUE(eventually([&] {
      return storageOf<EmotionsBlock>(lists, 0, face).estimated_key == count;
    })) << count;
  }
  ASSERT_TRUE(clock.waitReadings(10));
  // One estimate on the track's first count and one for each of the three changes: 1 + 3 = 4.
  EXPECT_EQ(estimator->count(4), 4);
  // A track without a good sample is never chosen.
  const TrackedFacePtr fresh = lists.add(0, 5);
  lists.locked(0, [&] { fresh->last_good_sample_set = false; });
  ASSERT_TRUE(clock.waitReadings(10));
  EXPECT_EQ(estimator->count(5), 0);
}

TEST(VardoEstimatorBlock, OneThreadAlternatesBetweenTwoStreams) {
  TrackLists lists(2);
  for (const int id : {0, 1, 2}) lists.add(0, id);
  for (const int id : {10, 11, 12}) lists.add(1, id);
  const auto estimator = std::make_shared<ScriptedAgeGender>();
  CountingClock clock;
  // A single thread makes the order of calls predictable; with two, the order of the noted ids
  // could vary.
  AgeGenderBlock block(2, 1, clock.clock());
  block.estimator = estimator;
  block.start(lists.block, nullptr);
  ASSERT_TRUE(eventually([&] { return estimator->ids().size() == 6; }));
  // The first pass takes stream 0 and its first track, 0; stream 1 then has the older tick and
  // gives 10. Back on stream 0, track 0 is up to date, so 1 is next, and so on to 12.
  EXPECT_EQ(estimator->ids(), (std::vector<int>{0, 10, 1, 11, 2, 12}));
}

TEST(VardoEstimatorBlock, AStreamSwitchedOffKeepsItsResultsAndResumesWhenOn) {
  TrackLists lists(2);
  const TrackedFacePtr on = lists.add(0, 1);
  const TrackedFacePtr off = lists.add(1, 11);
  const auto estimator = std::make_shared<ScriptedEmotions>();
  CountingClock clock;
  EmotionsBlock block(2, 2, clock.clock());
  block.estimator = estimator;
  block.start(lists.block, nullptr);
  ASSERT_TRUE(eventually([&] { return estimator->count(1) == 1 && estimator->count(11) == 1; }));

  // Switched while the threads run, which the atomic flag allows. Both tracks then get a new
  // count, so the flag is the one thing that holds track 11 back.
  block.estimation_enabled[1] = false;
  lists.locked(0, [&] { on->good_sample_count = 2; });
  lists.locked(1, [&] { off->good_sample_count = 2; });
  ASSERT_TRUE(eventually([&] { return estimator->count(1) == 2; }));
  ASSERT_TRUE(clock.waitReadings(10));
  // Track 1 was estimated again and more passes went by, yet track 11 stays at its first call.
  EXPECT_EQ(estimator->count(11), 1);
  const auto kept = storageOf<EmotionsBlock>(lists, 1, off);
  EXPECT_TRUE(kept.result_set);
  // The key is still the old count 1 while the track's count is 2, so the track remains due.
  EXPECT_EQ(kept.estimated_key, 1);
  EXPECT_EQ(kept.result.confidences[0], 11.f);

  // Nothing else is changed here: the difference between the stored key and the count is enough to
  // have the track estimated once the stream is on.
  block.estimation_enabled[1] = true;
  ASSERT_TRUE(eventually([&] { return estimator->count(11) == 2; }));
}

TEST(VardoEstimatorBlock, AFailingTrackIsReportedAndLeftWhileOthersGoOn) {
  const struct {
    Fault fault;
    uint32_t code;
    std::string text;
  } rows[] = {
      {Fault::check, 0x8ff83604, "Error in VardoVideoWorker::estimatorThreadFunc: scripted check"},
      {Fault::standard, 0x6dbf4322,
       "std::exception in VardoVideoWorker::estimatorThreadFunc: scripted std"},
      {Fault::other, 0xad552540, "Error ... in VardoVideoWorker::estimatorThreadFunc"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    TrackLists lists(1);
    const TrackedFacePtr failing = lists.add(0, 5);
    const TrackedFacePtr good = lists.add(0, 6);
    const auto estimator = std::make_shared<ScriptedAgeGender>();
    // Track 5 is first in the list, so it is chosen and fails before the threads get to track 6.
    estimator->fail_id = 5;
    estimator->fault = row.fault;
    // The error list and the clock are declared before the block, so they are destroyed after its
    // destructor has joined the threads that use them.
    ErrorList errors;
    CountingClock clock;
    AgeGenderBlock block(1, 2, clock.clock());
    block.estimator = estimator;
    block.start(lists.block, errors.sink());
    ASSERT_TRUE(eventually([&] { return estimator->count(6) == 1; }));
    // A rise in quality on the other track shows that the threads outlived the exception and still
    // take work.
    lists.locked(0, [&] { good->best_quality = 0.9f; });
    ASSERT_TRUE(eventually([&] { return estimator->count(6) == 2; }));
    ASSERT_TRUE(clock.waitReadings(10));
    // The failed track keeps its in-estimation mark and has no result, so it is called once and
    // reported once, however many passes follow.
    EXPECT_EQ(estimator->count(5), 1);
    const auto left = storageOf<AgeGenderBlock>(lists, 0, failing);
    EXPECT_TRUE(left.in_estimation);
    EXPECT_FALSE(left.result_set);
    const auto reported = errors.errors();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].code, row.code);
    EXPECT_EQ(reported[0].message, row.text);
  }
}

class VardoEstimatorBlockFiles : public engine_testing::EngineRootTest {};

TEST_F(VardoEstimatorBlockFiles, TheFileStandInAndTheRealEstimatorsOnTheAstronaut) {
  TrackLists lists(1);
  const TrackedFacePtr face = lists.add(0, 2);
  {
    const auto kinds = standins::installFileKinds();
    EmotionsBlock block(1, 1);
    block.estimator = EmotionsEstimator::createEmotionsEstimator(
        (root_ + "/conf/facerec/standin_emotions.xml").c_str(), true);
    block.start(lists.block, nullptr);
    ASSERT_TRUE(eventually([&] { return storageOf<EmotionsBlock>(lists, 0, face).result_set; }));
    const auto read = storageOf<EmotionsBlock>(lists, 0, face).result;
    ASSERT_EQ(read.count, 2);
    EXPECT_EQ(read.codes[0], 1);
    EXPECT_EQ(read.confidences[0], 0.75f);
    EXPECT_EQ(read.codes[1], 0);
  }

  if (!std::ifstream(vud::testing::modelPath("emotion_human.onnx")).good() ||
      !std::ifstream(vud::testing::modelPath("gender_human.onnx")).good() ||
      !std::ifstream(vud::testing::modelPath("age_human.onnx")).good())
    GTEST_SKIP() << "no face attribute networks: run scripts/setup.sh";
  // The path of the runtime library is set before the first real estimator is created.
  vud::cnn::AdapterONNX::setONNXDllPath(root_ + "/lib/libonnxruntime.so");
  const TrackedFacePtr real = lists.add(0, 3);
  AgeGenderBlock age_gender(1, 1);
  age_gender.estimator = AgeGenderEstimator::createAgeGenderEstimator(
      (root_ + "/conf/facerec/age_gender_estimator_v3.xml").c_str());
  EmotionsBlock emotions(1, 1);
  emotions.estimator = EmotionsEstimator::createEmotionsEstimator(
      (root_ + "/conf/facerec/emotions_estimator_v2.xml").c_str(), true);
  ErrorList errors;
  age_gender.start(lists.block, errors.sink());
  emotions.start(lists.block, errors.sink());
  ASSERT_TRUE(eventually([&] {
    return storageOf<AgeGenderBlock>(lists, 0, real).result_set &&
           storageOf<EmotionsBlock>(lists, 0, real).result_set;
  })) << (errors.errors().empty() ? "" : errors.errors()[0].message);
  const auto ag = storageOf<AgeGenderBlock>(lists, 0, real).result;
  EXPECT_EQ(ag.gender, 0);  // female
  // The public age network's whole years (their value against the original
  // graph is the service entries' test) and the group they fall in.
  EXPECT_GT(ag.age_years, 0.f);
  // The group must agree with the years of the same result, whatever the network says about the
  // face.
  EXPECT_EQ(ag.age, ageGroup(ag.age_years));
  const auto emo = storageOf<EmotionsBlock>(lists, 0, real).result;
  ASSERT_EQ(emo.count, 7);
  // Finds the entry with the highest confidence, the first one on a tie; its code is then looked
  // up at the same index.
  int best = 0;
  for (int i = 1; i < emo.count; ++i)
    if (emo.confidences[i] > emo.confidences[best]) best = i;
  EXPECT_EQ(emo.codes[best], 1);  // she smiles
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker
