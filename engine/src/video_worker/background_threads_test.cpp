// The background blocks' threads together: estimator and processing
// threads on eight streams while a thread plays frame finishing and
// another runs the active-liveness stage (a ThreadSanitizer run shows the
// sample copies and the emotions copy at work), a template-created
// subscription removed while templates are made, and a worker destroyed
// while its threads have work in hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "background_rig.h"
#include "engine_root_test.h"
#include "video_worker/estimator_block.h"
#include "video_worker/liveness_stages.h"
#include "video_worker/processing.h"
#include "video_worker/tracking_block.h"
#include "video_worker/tracking_state.h"
#include "video_worker_harness.h"
#include "worker_rig.h"

namespace deze::facerec::vardovideoworker {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif
#else
constexpr bool kUnderTsan = false;
#endif

using engine_testing::ErrorList;
using engine_testing::eventually;
using engine_testing::TrackLists;
using vw_testing::CountingRecognizer;

// Estimators that read the sample they are given and may take a while.
class ReadingAgeGender : public AgeGenderEstimator {
 public:
  using AgeGenderEstimator::estimateAgeGender;
  AgeGender estimateAgeGender(const RawSample& sample) const override {
    ++calls;
    if (pause_microseconds) std::this_thread::sleep_for(std::chrono::microseconds(pause_microseconds));
    const auto points = sample.getKeypoints().getAllCvPoints();
    return {1, static_cast<float>(points[0].x), sample.getID()};
  }
  mutable std::atomic<int> calls{0};
  int pause_microseconds = 0;
};
class ReadingEmotions : public EmotionsEstimator {
 public:
  using EmotionsEstimator::estimateEmotions;
  Emotions estimateEmotions(const RawSample& sample) const override {
    ++calls;
    if (pause_microseconds) std::this_thread::sleep_for(std::chrono::microseconds(pause_microseconds));
    Emotions emotions;
    emotions.count = 2;
    emotions.codes[0] = 1;
    emotions.confidences[0] = sample.getRRect().center.x / 1000;
    emotions.codes[1] = 0;
    return emotions;
  }
  mutable std::atomic<int> calls{0};
  int pause_microseconds = 0;
};

// A session that only answers.
class AnsweringSession : public ActiveLivenessEstimator {
 public:
  using ActiveLivenessEstimator::ActiveLivenessEstimator;
  void operator()(vud::data::context::v2::Context& data) override {
    ++steps;
    ActiveLivenessResult result;
    result.progress = data.contains("happy") ? data["happy"].get<float>() : 0.f;
    data["active_liveness_result"] = result;
  }
  std::atomic<int> steps{0};
};

class VardoBackgroundThreads : public engine_testing::EngineRootTest {};

TEST_F(VardoBackgroundThreads, EstimatorsProcessingAndLivenessBesideFrameFinishing) {
  constexpr int kStreams = 8;
  const auto duration = std::chrono::seconds(kUnderTsan ? 10 : 2);
  TrackLists lists(kStreams);
  StreamGates gates(kStreams);
  vw_testing::Harness harness;
  vw_testing::FakeWorker fake(harness.params());
  ErrorList errors;

  ProcessingBlock processing(kStreams, 4);
  for (int i = 0; i < 4; ++i)
    processing.recognizers4processing[i] = std::make_shared<CountingRecognizer>();
  processing.consecutive_match_count_for_match_found_callback = 3;
  processing.matching_threads_count = 1;
  processing.processing_queue_size_limit = 40;
  ProcessingHost host;
  host.tracking_block = &lists.block;
  host.stream_gates = &gates;
  host.worker = &fake;
  host.report = errors.sink();
  // Matching finishes at once.
  host.to_matching = [](FaceTemplate4Matching&& t) { --t.tracked_face->templates_in_matching; };
  AgeGenderBlock age_gender(kStreams, 4);
  const auto age_gender_estimator = std::make_shared<ReadingAgeGender>();
  age_gender.estimator = age_gender_estimator;
  EmotionsBlock emotions(kStreams, 4);
  const auto emotions_estimator = std::make_shared<ReadingEmotions>();
  emotions.estimator = emotions_estimator;

  ActiveLivenessSetup setup;
  setup.enable_active_liveness = true;
  setup.config = ActiveLivenessEstimator::configure_config(
      root_ + "/conf/facerec/active_liveness.xml", 0, nullptr, nullptr);
  setup.config["sdk_path"] = root_;
  setup.config["base_angle"] = 0;
  setup.emotions_threads_count = kStreams;
  setup.streams_count = kStreams;
  const auto session = std::make_shared<AnsweringSession>(setup.config);
  ASSERT_TRUE(session->is_check_enabled(LivenessChecks::SMILE));
  setup.make_estimator = [session](const vud::data::context::v2::Context&) { return session; };

  std::vector<TrackedFacePtr> every_track;
  std::map<int, RawSample> samples;
  const auto sampleOf = [&](int id) -> const RawSample& {
    auto found = samples.find(id);
    if (found == samples.end()) found = samples.emplace(id, engine_testing::trackedAstronaut(id)).first;
    return found->second;
  };
  int next_id[kStreams];
  for (int s = 0; s < kStreams; ++s) {
    next_id[s] = 1000 * s;
    for (int k = 0; k < 3; ++k) every_track.push_back(lists.add(s, next_id[s]++));
  }

  processing.start(host);
  age_gender.start(lists.block, errors.sink());
  emotions.start(lists.block, errors.sink());

  std::atomic<bool> done{false};
  // The active-liveness stage of every stream in turn, adopting what it made.
  std::thread liveness([&] {
    ActiveLivenessEstimators estimators[kStreams];
    while (!done) {
      for (int s = 0; s < kStreams && !done; ++s) {
        std::vector<int> ids;
        lists.locked(s, [&] {
          for (const auto& face : lists.block.tracked_face_lists[s]) ids.push_back(face->track_id);
        });
        auto state = TrackingStateFDATracker::make(s, 0);
        state->track_res_size = ids.size();
        // Samples of the tracks' own ids: the stage finds each track by it.
        for (const int id : ids) {
          state->track_occluded.push_back(false);
          state->track_sample.push_back(engine_testing::trackedAstronaut(id));
        }
        state->track_occluded_set = state->track_sample_set = true;
        state->track_detector_confirmed_set = true;
        activeLivenessCheckWork(*state, setup, lists.block, estimators[s], nullptr);
        for (auto& [id, made] : state->new_active_liveness_estimators) estimators[s].emplace(id, made);
      }
    }
  });

  // Frame finishing: new samples, rising counts, tasks and ended tracks.
  int frame_id[kStreams] = {};
  std::vector<RawSample> track_samples;
  const auto until = std::chrono::steady_clock::now() + duration;
  // On a starved machine it goes on until every thread has had work in hand.
  const auto at_most = until + std::chrono::seconds(60);
  const auto going = [&] {
    const auto now = std::chrono::steady_clock::now();
    const bool all_worked =
        session->steps > 0 && age_gender_estimator->calls > 0 && emotions_estimator->calls > 0;
    return now < until || (!all_worked && now < at_most);
  };
  for (int round = 0; going(); ++round) {
    for (int s = 0; s < kStreams; ++s) {
      const int frame = frame_id[s]++;
      std::shared_lock<std::shared_mutex> work;
      {
        const std::lock_guard<std::mutex> gate(gates.stream_gate_mutex[s]);
        work = std::shared_lock<std::shared_mutex>(gates.stream_work_mutex[s]);
      }
      std::vector<Face4Processing> tasks;
      std::vector<int> dead;
      TrackedFacePtr fresh;
      if (round % 10 == 9) fresh = lists.add(s, next_id[s]++), every_track.push_back(fresh);
      lists.locked(s, [&] {
        auto& list = lists.block.tracked_face_lists[s];
        if (round % 10 == 9 && list.size() > 3) {
          dead.push_back(list.front()->track_id);
          list.erase(list.begin());
        }
        for (const TrackedFacePtr& face : list) {
          // A new object each time, as finishing copies the frame's sample.
          face->best_quality_sample = RawSample(sampleOf(face->track_id));
          face->last_good_sample = RawSample(sampleOf(face->track_id));
          face->best_quality += 0.001f;
          face->best_quality_frame_id = frame;
          ++face->good_sample_count;
          if ((round + face->track_id) % 3 != 0) continue;
          ++face->in_template_processing;
          Face4Processing task;
          task.stream_id = s;
          task.frame_id = frame;
          task.quality = face->best_quality;
          task.sample = face->best_quality_sample;
          task.need_more_matches = true;
          task.this_is_best_quality = true;
          task.enough_samples = round % 2 == 0;
          task.tracked_face = face;
          tasks.push_back(task);
        }
      });
      processing.addNewAndRemoveDeadProcessingTasks(s, tasks, dead);
    }
  }
  done = true;
  liveness.join();
  age_gender.stop();
  emotions.stop();
  processing.stop();

  for (const auto& e : errors.errors()) ADD_FAILURE() << e.message;
  EXPECT_GT(age_gender_estimator->calls, 0);
  EXPECT_GT(emotions_estimator->calls, 0);
  EXPECT_GT(session->steps, 0);
  // Every track's count is what it has in the queue.
  std::map<const TrackedFace*, int> queued;
  for (const auto& task : processing.tasks()) ++queued[task.tracked_face.get()];
  int made = 0;
  for (const TrackedFacePtr& face : every_track) {
    EXPECT_EQ(face->in_template_processing, queued[face.get()]) << face->track_id;
    EXPECT_EQ(face->templates_in_matching, 0);
    made += face->sti_template != nullptr;
  }
  EXPECT_GT(made, 0);
}

TEST_F(VardoBackgroundThreads, ARemovedTemplateSubscriptionIsNeverCalledAfterTheRemoval) {
  TrackLists lists(2);
  StreamGates gates(2);
  vw_testing::Harness harness;
  vw_testing::FakeWorker fake(harness.params());
  apiException* e = nullptr;
  fake.setThisVW(&harness, &e);
  std::atomic<bool> removed{false};
  std::atomic<int> calls{0}, late{0};
  std::function<void(const vw_testing::Delivery&)> check = [&](const vw_testing::Delivery&) {
    ++calls;
    if (removed) ++late;
  };
  const int id = fake.addTemplateCreatedCallback(
      vw_testing::subscriber(&vw_testing::functionSubscriber), &check, &e);
  ASSERT_EQ(e, nullptr);

  ProcessingBlock processing(2, 4);
  for (int i = 0; i < 4; ++i)
    processing.recognizers4processing[i] = std::make_shared<CountingRecognizer>();
  processing.consecutive_match_count_for_match_found_callback = 3;
  ProcessingHost host;
  host.tracking_block = &lists.block;
  host.stream_gates = &gates;
  host.worker = &fake;
  ErrorList errors;
  host.report = errors.sink();
  processing.start(host);

  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (int k = 0; !stop; ++k) {
      const int s = k % 2;
      const TrackedFacePtr face = lists.add(s, k);
      ++face->in_template_processing;
      Face4Processing task;
      task.stream_id = s;
      task.frame_id = k;
      task.quality = 0.9f;
      task.sample = face->best_quality_sample;
      task.this_is_best_quality = true;
      task.tracked_face = face;
      processing.addNewAndRemoveDeadProcessingTasks(s, {task}, {});
      if (processing.tasks().size() > 50) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_TRUE(eventually([&] { return calls > 20; }));
  fake.removeTemplateCreatedCallback(id, &e);
  removed = true;
  ASSERT_EQ(e, nullptr);
  // Templates go on being made and queued for delivery.
  const auto made = [&] {
    int n = 0;
    for (int i = 0; i < 4; ++i)
      n += static_cast<const CountingRecognizer&>(*processing.recognizers4processing[i]).made;
    return n;
  };
  const int made_at_removal = made();
  ASSERT_TRUE(eventually([&] { return made() > made_at_removal + 50; }));
  stop = true;
  feeder.join();
  processing.stop();
  EXPECT_EQ(late, 0);
  EXPECT_TRUE(errors.errors().empty());
}

TEST_F(VardoBackgroundThreads, AWorkerDestroyedWithWorkInHandJoinsItsThreadsAndLeavesTheCounts) {
  const int live_before = vw_testing::CountedTemplate::live;
  constexpr int kTasksPerTrack = 30;
  std::vector<std::shared_ptr<CountingRecognizer>> recognizers;
  for (int i = 0; i < 4; ++i) {
    recognizers.push_back(std::make_shared<CountingRecognizer>());
    recognizers.back()->pause_microseconds = 5000;
  }
  const auto age_gender = std::make_shared<ReadingAgeGender>();
  const auto emotions = std::make_shared<ReadingEmotions>();
  age_gender->pause_microseconds = emotions->pause_microseconds = 3000;
  vw_testing::WorkerRigOptions options;
  options.streams = 2;
  options.processing_threads = 4;
  options.free_recognizer = std::make_shared<CountingRecognizer>();
  options.adjust_settings = [&](VardoSettings& settings) {
    for (int i = 0; i < 4; ++i) settings.objects.recognizers4processing[i] = recognizers[static_cast<size_t>(i)];
    settings.matching.consecutive_match_count_for_match_found_callback = 100;
    settings.worker.age_gender_threads_count = 4;
    settings.worker.emotions_threads_count = 4;
    settings.objects.age_gender_estimator = age_gender;
    settings.objects.emotions_estimator = emotions;
  };
  std::vector<TrackedFacePtr> tracks;
  std::map<int, int> handed;
  {
    vw_testing::WorkerRig rig(options);
    apiException* e = nullptr;
    std::atomic<int> delivered{0};
    rig.worker->addTemplateCreatedCallback(vw_testing::subscriber(&vw_testing::countingSubscriber),
                                           &delivered, &e);
    TrackingBlock& block = rig.worker->trackingBlock();
    for (int s = 0; s < 2; ++s)
      for (int k = 0; k < 5; ++k) {
        auto face = std::make_shared<TrackedFace>();
        face->track_id = 100 * s + k;
        face->best_quality_init = face->last_good_sample_set = true;
        face->best_quality = 0.9f;
        face->best_quality_sample = face->last_good_sample =
            engine_testing::trackedAstronaut(face->track_id);
        {
          const std::lock_guard<std::mutex> lock(block.tracked_face_lists_mutex[s]);
          block.tracked_face_lists[s].push_back(face);
        }
        std::vector<Face4Processing> tasks;
        for (int n = 0; n < kTasksPerTrack; ++n) {
          ++face->in_template_processing;
          Face4Processing task;
          task.stream_id = s;
          task.frame_id = n;
          task.quality = 0.9f - 0.001f * static_cast<float>(n);
          task.sample = face->best_quality_sample;
          task.need_more_matches = true;
          task.this_is_best_quality = n == 0;
          task.enough_samples = true;
          task.tracked_face = face;
          tasks.push_back(task);
        }
        rig.worker->processingBlock().addNewAndRemoveDeadProcessingTasks(s, tasks, {});
        handed[face->track_id] = kTasksPerTrack;
        tracks.push_back(face);
      }
    rig.worker->startBackgroundThreads();
    int made = 0;
    ASSERT_TRUE(eventually([&] {
      made = 0;
      for (const auto& r : recognizers) made += r->made;
      return made >= 8 && age_gender->calls >= 2 && emotions->calls >= 2;
    }));
    rig.destroyWorker();
    const int age_gender_calls = age_gender->calls;
    const int emotions_calls = emotions->calls;
    const size_t seen = rig.harness.seen(vw_testing::Kind::template_created);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    made = 0;
    for (const auto& r : recognizers) made += r->made;
    EXPECT_LT(made, 10 * kTasksPerTrack);  // queued tasks were left
    EXPECT_EQ(age_gender->calls, age_gender_calls);
    EXPECT_EQ(emotions->calls, emotions_calls);
    EXPECT_EQ(rig.harness.seen(vw_testing::Kind::template_created), seen);
  }
  for (const TrackedFacePtr& face : tracks) {
    int for_track = 0;
    for (const auto& r : recognizers) for_track += r->madeFor(face->track_id);
    EXPECT_EQ(face->in_template_processing, handed[face->track_id] - for_track) << face->track_id;
    EXPECT_EQ(face.use_count(), 1) << face->track_id;
  }
  tracks.clear();
  EXPECT_EQ(vw_testing::CountedTemplate::live, live_before);
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker
