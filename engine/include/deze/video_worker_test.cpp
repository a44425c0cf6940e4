// The video worker's factory and its static callbacks over the fake engine.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "deze/service.h"
#include "fake_engine.h"

namespace deze_testing {
namespace {

using deze::light_shared_ptr;
using deze::VideoWorker;
using Overrides = std::vector<std::pair<std::string, double>>;

class WrapperVideoWorkerTest : public testing::Test {
 protected:
  void SetUp() override {
    fakeGlobals().destructions = &destructions;
    fakeGlobals().version = "3.22.02";
    service = deze::RorurudAreravo::createServiceWithTable(fakeEngineTable(), "lib.so", "d/");
    engine = fakeGlobals().lastService;
  }
  void TearDown() override {
    service = {};
    fakeGlobals().destructions = nullptr;
  }

  static VideoWorker::Params params() {
    VideoWorker::Params p;
    p.video_worker_config = deze::Config("vw.xml").overrideParameter("own", 7);
    p.recognizer_config = deze::Config("rec.xml").overrideParameter("r", 1);
    p.streams_count = 2;
    p.processing_threads_count = 3;
    p.matching_threads_count = 4;
    p.age_gender_estimation_threads_count = 5;
    p.emotions_estimation_threads_count = 6;
    p.short_time_identification_enabled = true;
    p.short_time_identification_distance_threshold = 0.5f;
    p.short_time_identification_outdate_time_seconds = 9.5f;
    return p;
  }

  Destructions destructions;
  light_shared_ptr<deze::RorurudAreravo> service;
  FakeService* engine = nullptr;
};

TEST_F(WrapperVideoWorkerTest, CreationPassesEverythingAndRegistersTheBlock) {
  auto p = params();
  p.active_liveness_checks_order = {deze::ActiveLiveness::BLINK, deze::ActiveLiveness::SMILE};
  const auto worker = service->createVideoWorker(p);
  const FakeVideoWorker& w = *engine->lastVideoWorker;
  EXPECT_EQ(w.workerPath, "d/vw.xml");
  EXPECT_EQ(w.workerOverrides, (Overrides{{"own", 7},
                                          {"active_liveness.check_blink", -1},
                                          {"active_liveness.check_smile", -2}}));
  EXPECT_EQ(w.recognizerPath, "d/rec.xml");
  EXPECT_EQ(w.recognizerOverrides, (Overrides{{"r", 1}}));
  EXPECT_EQ(w.counts, (std::array<int, 5>{2, 3, 4, 5, 6}));
  EXPECT_EQ(std::make_tuple(w.stiEnabled, w.stiThreshold, w.stiOutdate),
            std::make_tuple(1u, 0.5f, 9.5f));
  EXPECT_EQ(w.thisVW, static_cast<void*>(worker.get()));
  EXPECT_EQ(w.callbacks[0], reinterpret_cast<void*>(&VideoWorker::STrackingCallback));
  EXPECT_EQ(w.callbacks[4], reinterpret_cast<void*>(&VideoWorker::SStiPersonOutdatedCallback));

  // Only the file name: that file, no overrides; no checks: nothing added.
  p = VideoWorker::Params();
  p.video_worker_config = deze::Config("vw.xml");
  p.recognizer_ini_file = "only.xml";
  const auto second = service->createVideoWorker(p);
  EXPECT_EQ(engine->lastVideoWorker->recognizerPath, "d/only.xml");
  EXPECT_TRUE(engine->lastVideoWorker->recognizerNullArrays);
  EXPECT_TRUE(engine->lastVideoWorker->workerNullArrays);
}

TEST_F(WrapperVideoWorkerTest, RefusalsComeBeforeTheEngine) {
  auto repeated = params();
  repeated.active_liveness_checks_order = {deze::ActiveLiveness::BLINK, deze::ActiveLiveness::SMILE,
                                           deze::ActiveLiveness::BLINK};
  auto both = params();
  both.recognizer_ini_file = "other.xml";
  const std::pair<VideoWorker::Params, uint32_t> cases[] = {{repeated, 0x3302330e},
                                                            {both, 0xed877a99}};
  for (const auto& [p, code] : cases) {
    try {
      service->createVideoWorker(p);
      ADD_FAILURE() << "nothing thrown";
    } catch (const deze::Error& e) {
      EXPECT_EQ(e.code, code);
    }
  }
  EXPECT_EQ(engine->entryCalls, 0);
}

TEST_F(WrapperVideoWorkerTest, FailingRegistrationReleasesTheEngineWorkerOnce) {
  // The fake worker is made inside the entry: fail its registration through
  // a table whose setThisVW always refuses.
  auto table = fakeEngineTable();
  table->VideoWorker_setThisVW = +[](void*, void*, void** out) {
    *out = new FakeError(fakeGlobals().destructions, 0x99, "no registration");
  };
  const auto s =
      light_shared_ptr<deze::RorurudAreravo>::make(table, new FakeService(&destructions), "d/");
  try {
    s->createVideoWorker(params());
    ADD_FAILURE() << "nothing thrown";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x99u);
  }
  EXPECT_EQ(destructions.objects, 1);
  EXPECT_EQ(destructions.errors, 1);
}

// What the user callbacks saw, by user data.
struct Seen {
  std::vector<std::string> calls;
  VideoWorker::TrackingCallbackData tracking;
  VideoWorker::TrackingLostCallbackData lost;
  VideoWorker::MatchFoundCallbackData match;
  VideoWorker::TemplateCreatedCallbackData created;
  VideoWorker::StiPersonOutdatedCallbackData outdated;
  std::vector<double> reals;
  std::vector<uint64_t> ids;
};
Seen& seen(void* user) { return *static_cast<Seen*>(user); }

class WrapperCallbackTest : public WrapperVideoWorkerTest {
 protected:
  void SetUp() override {
    WrapperVideoWorkerTest::SetUp();
    worker = service->createVideoWorker(params());
    fake = engine->lastVideoWorker;
    record.destructions = &destructions;
  }
  void TearDown() override {
    worker = {};
    WrapperVideoWorkerTest::TearDown();
  }

  template <typename T>
  const void* array(std::vector<T> values) {
    keep.emplace_back(std::make_shared<std::vector<T>>(std::move(values)));
    return static_cast<std::vector<T>*>(keep.back().get())->data();
  }

  // Two samples whose emotion counts are 2 and 1.
  void twoSamples() {
    auto* a = new FakeSample(&destructions);
    auto* b = new FakeSample(&destructions);
    a->id = 31;
    b->id = 32;
    record.ints[0] = 3;
    record.ints[1] = 17;
    record.ints[2] = 2;
    record.pointers[3] = array<void*>({a, b});
    record.pointers[4] = array<int32_t>({0, 5});
    record.pointers[5] = array<float>({0.5f, 0.75f});
    record.pointers[21] = array<int32_t>({0, 1});
    record.pointers[22] = array<int32_t>({7, -3});
    record.pointers[25] = array<int32_t>({1, 0});
    record.pointers[23] = array<int32_t>({2, 0});
    record.pointers[24] = array<int32_t>({1, 2});
    record.pointers[37] = array<int32_t>({2, 3});
    record.pointers[28] = array<int32_t>({1, 0});
    record.pointers[29] = array<int32_t>({1, 0});
    record.pointers[30] = array<int32_t>({2, 3});
    record.pointers[31] = array<float>({33.5f, 70.f});
    record.pointers[32] = array<int32_t>({0, 1});
    record.pointers[33] = array<int32_t>({2, 1});
    record.pointers[34] = array<float>({0.1f, 0.2f, 0.3f});
    record.pointers[35] = array<int32_t>({1, 4, 6});
    record.pointers[38] = array<int32_t>({2, 1});
    record.pointers[39] = array<int32_t>({0, 1});
    record.pointers[40] = array<float>({0.25f, 1.f});
  }

  light_shared_ptr<VideoWorker> worker;
  FakeVideoWorker* fake = nullptr;
  FakeRecord record;
  Seen user;
  std::vector<std::shared_ptr<void>> keep;
};

TEST_F(WrapperCallbackTest, TrackingRecordFollowsTheSlots) {
  twoSamples();
  fake->trackingU.add(
      reinterpret_cast<void*>(+[](const VideoWorker::TrackingCallbackData& d, void* u) {
        seen(u).calls.push_back("U");
        seen(u).tracking = d;
      }),
      &user);
  fake->trackingPlain.add(
      reinterpret_cast<void*>(+[](int32_t stream, int32_t frame, const VideoWorker::Samples& s,
                                  const std::vector<bool>& weak, const std::vector<float>& q,
                                  void* u) {
        seen(u).calls.push_back("plain " + std::to_string(stream) + " " + std::to_string(frame) +
                                " " + std::to_string(s.size()) + " " + std::to_string(weak[1]) +
                                " " + std::to_string(q[1]));
      }),
      &user);
  EXPECT_EQ(fake->fire(FakeEvent::Tracking, record), "");
  EXPECT_EQ(user.calls, (std::vector<std::string>{"U", "plain 3 17 2 1 0.750000"}));
  EXPECT_EQ(record.reads, (std::vector<int>{0,  1,  2,  3,  4,  5,  21, 22, 25, 23, 24, 37,
                                            28, 29, 30, 31, 32, 33, 34, 35, 38, 39, 40}));

  const auto& t = user.tracking;
  EXPECT_EQ(std::make_tuple(t.stream_id, t.frame_id, t.samples.size()), std::make_tuple(3, 17, 2u));
  EXPECT_EQ(t.samples_track_id, (std::vector<int32_t>{31, 32}));
  EXPECT_EQ(t.samples_weak, (std::vector<bool>{false, true}));
  EXPECT_EQ(t.samples_quality, (std::vector<float>{0.5f, 0.75f}));
  using V = deze::SampleCheckStatus::Verdict;
  EXPECT_EQ(t.samples_good_light_and_blur, (std::vector<V>{V(0), V(1)}));
  EXPECT_EQ(t.samples_good_angles, (std::vector<V>{V(7), V(-3)}));
  EXPECT_EQ(t.samples_good_face_size, (std::vector<V>{V(1), V(0)}));
  EXPECT_EQ(t.samples_detector_confirmed, (std::vector<V>{V(2), V(0)}));
  EXPECT_EQ(t.samples_depth_liveness_confirmed[1], deze::DepthLivenessEstimator::FAKE);
  EXPECT_EQ(t.samples_ir_liveness_confirmed[1], deze::IRLivenessEstimator::NOT_COMPUTED);
  EXPECT_EQ(t.samples_track_age_gender_set, (std::vector<bool>{true, false}));
  EXPECT_EQ(t.samples_track_age_gender[1].age, deze::AgeGenderEstimator::SENIOR);
  EXPECT_EQ(t.samples_track_age_gender[0].gender, deze::AgeGenderEstimator::MALE);
  EXPECT_EQ(t.samples_track_age_gender[0].age_years, 33.5f);
  EXPECT_EQ(t.samples_track_emotions_set, (std::vector<bool>{false, true}));
  ASSERT_EQ(t.samples_track_emotions[0].size(), 2u);
  ASSERT_EQ(t.samples_track_emotions[1].size(), 1u);
  EXPECT_EQ(t.samples_track_emotions[0][1].emotion, deze::EmotionsEstimator::DISGUSTED);
  EXPECT_EQ(t.samples_track_emotions[0][1].confidence, 0.2f);
  EXPECT_EQ(t.samples_track_emotions[1][0].emotion, deze::EmotionsEstimator::SAD);
  EXPECT_EQ(t.samples_track_emotions[1][0].confidence, 0.3f);
  const auto& status = t.samples_active_liveness_status[0];
  EXPECT_EQ(std::make_tuple(status.verdict, status.check_type, status.progress_level),
            std::make_tuple(0, 2, 0.25f));

  // The copy keeps the samples; dropping it releases each once.
  EXPECT_EQ(destructions.objects, 0);
  user.tracking = {};
  EXPECT_EQ(destructions.objects, 2);
}

TEST_F(WrapperCallbackTest, LostTemplateOutdatedRecords) {
  record.ints[0] = 4;
  record.ints[14] = 10;
  record.ints[15] = 20;
  record.doubles[16] = 0.625;
  record.ints[17] = 15;
  record.ints[20] = 77;
  record.ints[26] = 88;
  record.ints[27] = 1;
  fake->lostU.add(reinterpret_cast<void*>(+[](const VideoWorker::TrackingLostCallbackData& d,
                                              void* u) { seen(u).lost = d; }),
                  &user);
  EXPECT_EQ(fake->fire(FakeEvent::TrackingLost, record), "");
  const auto& l = user.lost;
  EXPECT_FALSE(l.best_quality_sample);
  EXPECT_FALSE(l.best_quality_template);
  EXPECT_EQ(
      std::make_tuple(l.stream_id, l.first_frame_id, l.last_frame_id, l.best_quality,
                      l.best_quality_frame_id, l.track_id, l.sti_person_id_set, l.sti_person_id),
      std::make_tuple(4, 10, 20, 0.625, 15, 77, true, 88));

  record.ints[1] = 19;
  record.doubles[6] = 0.375;
  record.pointers[3] = new FakeSample(&destructions);
  record.pointers[7] = new FakeTemplate(&destructions);
  fake->templateU.add(reinterpret_cast<void*>(+[](const VideoWorker::TemplateCreatedCallbackData& d,
                                                  void* u) { seen(u).created = d; }),
                      &user);
  fake->templatePlain.add(
      reinterpret_cast<void*>(+[](int32_t, int32_t frame, const light_shared_ptr<deze::RawSample>&,
                                  float quality, const light_shared_ptr<deze::Template>& templ,
                                  void* u) {
        seen(u).reals.push_back(quality);
        seen(u).ids.push_back(static_cast<uint64_t>(frame) + (templ ? 1000 : 0));
      }),
      &user);
  EXPECT_EQ(fake->fire(FakeEvent::TemplateCreated, record), "");
  EXPECT_EQ(std::make_tuple(user.created.stream_id, user.created.frame_id, user.created.quality,
                            user.created.sample.get()->impl, user.created.templ.get()->impl),
            std::make_tuple(4, 19, 0.375, const_cast<void*>(record.pointers[3]),
                            const_cast<void*>(record.pointers[7])));
  EXPECT_EQ(user.reals, (std::vector<double>{0.375}));
  EXPECT_EQ(user.ids, (std::vector<uint64_t>{1019}));

  fake->outdatedU.add(
      reinterpret_cast<void*>(+[](const VideoWorker::StiPersonOutdatedCallbackData& d, void* u) {
        seen(u).outdated = d;
      }),
      &user);
  EXPECT_EQ(fake->fire(FakeEvent::StiPersonOutdated, record), "");
  EXPECT_EQ(std::make_tuple(user.outdated.stream_id, user.outdated.sti_person_id),
            std::make_tuple(4, 88));
}

TEST_F(WrapperCallbackTest, MatchFoundFormsInOrderAndNoPlainFormWithoutResults) {
  fake->matchU.add(
      reinterpret_cast<void*>(+[](const VideoWorker::MatchFoundCallbackData& d, void* u) {
        seen(u).calls.push_back("U " + std::to_string(d.search_results.size()));
      }),
      &user);
  fake->matchExt.add(
      reinterpret_cast<void*>(+[](int32_t, int32_t, const light_shared_ptr<deze::RawSample>&, float,
                                  const light_shared_ptr<deze::Template>&,
                                  const std::vector<VideoWorker::SearchResult>& results, void* u) {
        seen(u).calls.push_back("ext " + std::to_string(results.size()));
      }),
      &user);
  fake->matchPlain.add(
      reinterpret_cast<void*>(+[](int32_t stream, int32_t frame, uint64_t person, uint64_t element,
                                  const light_shared_ptr<deze::RawSample>&, float quality,
                                  double distance, double far, double frr, double score,
                                  const light_shared_ptr<deze::Template>&, void* u) {
        seen(u).calls.push_back("plain");
        seen(u).ids = {static_cast<uint64_t>(stream), static_cast<uint64_t>(frame), person,
                       element};
        seen(u).reals = {quality, distance, far, frr, score};
      }),
      &user);
  record.ints[0] = 1;
  record.ints[1] = 2;
  record.doubles[6] = 0.5;
  EXPECT_EQ(fake->fire(FakeEvent::MatchFound, record), "");
  EXPECT_EQ(user.calls, (std::vector<std::string>{"U 0", "ext 0"}));

  user.calls.clear();
  record.ints[8] = 2;
  record.pointers[9] = array<uint64_t>({100, 200});
  record.pointers[10] = array<uint64_t>({101, 201});
  record.pointers[11] = array<float>({0.25f, 0.5f});
  record.pointers[12] = array<float>({0.125f, 1});
  record.pointers[13] = array<float>({0.0625f, 1});
  record.pointers[36] = array<float>({0.75f, 1});
  EXPECT_EQ(fake->fire(FakeEvent::MatchFound, record), "");
  EXPECT_EQ(user.calls, (std::vector<std::string>{"U 2", "ext 2", "plain"}));
  EXPECT_EQ(user.ids, (std::vector<uint64_t>{1, 2, 100, 101}));
  EXPECT_EQ(user.reals, (std::vector<double>{0.5, 0.25, 0.125, 0.0625, 0.75}));
}

TEST_F(WrapperCallbackTest, FailuresReachTheErrorStream) {
  fake->trackingU.add(reinterpret_cast<void*>(+[](const VideoWorker::TrackingCallbackData&, void*) {
                        throw std::runtime_error("boom");
                      }),
                      nullptr);
  fake->trackingU.add(
      reinterpret_cast<void*>(+[](const VideoWorker::TrackingCallbackData&, void*) { throw 5; }),
      nullptr);
  fake->trackingU.add(reinterpret_cast<void*>(+[](const VideoWorker::TrackingCallbackData&,
                                                  void* u) { seen(u).calls.push_back("ran"); }),
                      &user);
  EXPECT_EQ(fake->fire(FakeEvent::Tracking, record),
            "VideoWorker TrackingCallbackU catch std::excetion: 'boom'."
            "VideoWorker TrackingCallbackU catch '...'.");
  EXPECT_EQ(user.calls, (std::vector<std::string>{"ran"}));

  // A failing read ends the callback before any user callback; the samples
  // already handed over are released.
  twoSamples();
  record.failSlot = 22;
  user.calls.clear();
  EXPECT_EQ(fake->fire(FakeEvent::Tracking, record),
            "VideoWorker TrackingCallback_ catch std::excetion: 'Fake engine: slot read failed'.");
  EXPECT_TRUE(user.calls.empty());
  EXPECT_EQ(destructions.errors, 1);
  EXPECT_EQ(destructions.objects, 2);
}

TEST_F(WrapperCallbackTest, HandlesDroppedOnAnotherThreadAreReleasedOnce) {
  twoSamples();
  fake->trackingU.add(reinterpret_cast<void*>(+[](const VideoWorker::TrackingCallbackData& d,
                                                  void* u) { seen(u).tracking = d; }),
                      &user);
  fake->fire(FakeEvent::Tracking, record);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([copy = user.tracking.samples]() mutable {
      for (int k = 0; k < 1000; ++k) {
        auto again = copy;
        again.clear();
      }
      copy.clear();
    });
  }
  user.tracking = {};
  for (auto& t : threads) t.join();
  EXPECT_EQ(destructions.objects, 2);
}

}  // namespace
}  // namespace deze_testing
