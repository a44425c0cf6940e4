// Subscriptions, the callbacker's deliveries, dropping a stream's queued
// deliveries and polling, seen through the harness's static entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service_entries_test.h"
#include "video_worker/video_worker.h"
#include "video_worker_harness.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::video_worker_delivery_test {
namespace {

using engine_testing::takeError;
using vw_testing::CountedTemplate;
using vw_testing::Delivery;
using vw_testing::faceOf;
using vw_testing::FakeWorker;
using vw_testing::Harness;
using vw_testing::Kind;
using vw_testing::Latch;
using vw_testing::sampleOf;
using F = deze::StructStorageFields;

std::string ending(uint32_t wrap_code) {
  return " wrap code: " + vud::utils::rassert::codeText(wrap_code) + ". sdk version: 3.22.2.";
}

class VideoWorkerDeliveries : public ::testing::Test {
 protected:
  void SetUp() override {
    vw = std::make_unique<FakeWorker>(harness.params());
    vw->setThisVW(&harness, &e);
    vw->addStiPersonOutdatedCallback(vw_testing::subscriber(&vw_testing::countingSubscriber),
                                     &marks, &e);
    ASSERT_EQ(take().second, "");
  }
  void TearDown() override {
    vw.reset();
    EXPECT_EQ(CountedTemplate::live, 0);
  }
  std::pair<uint32_t, std::string> take() {
    auto out = takeError(e);
    e = nullptr;
    return out;
  }
  std::pair<uint32_t, std::string> nextWorkerError() {
    vw->checkExceptions(&e);
    return take();
  }
  // A subscriber that runs `function` on every delivery of its kind.
  int onTracking(std::function<void(const Delivery&)>& function) {
    return vw->addTrackingCallback(vw_testing::subscriber(&vw_testing::functionSubscriber),
                                   &function, &e);
  }
  // Everything queued before has been delivered, and its batch released,
  // once this returns: the second mark is queued after the first ran, so
  // it runs in a later batch.
  void drain() {
    for (int mark = 0; mark < 2; ++mark) {
      const size_t seen = harness.deliveries(Kind::sti_person_outdated).size();
      vw->callStiPersonOutdatedCallback(0, 0, -1);
      ASSERT_TRUE(harness.waitFor(Kind::sti_person_outdated, seen + 1));
    }
  }
  Delivery poll(int timeout) {
    const void* record = vw->poolTrackResults(timeout, &e);
    EXPECT_NE(record, nullptr);
    return vw_testing::readPayload(Kind::sti_person_outdated, record);
  }

  Harness harness;
  std::unique_ptr<FakeWorker> vw;
  apiException* e = nullptr;
  std::atomic<int> counter{0};
  std::atomic<int> marks{0};
};

TEST_F(VideoWorkerDeliveries, OneIdCounterForAllListsAndRemovingTwiceChangesNothing) {
  void* counting = vw_testing::subscriber(&vw_testing::countingSubscriber);
  // The fixture's person-outdated subscription has id 1.
  EXPECT_EQ(vw->addTrackingCallback(counting, &counter, &e), 2);
  EXPECT_EQ(vw->addTrackingLostCallbackU(counting, &counter, &e), 3);
  vw->removeTrackingCallback(2, &e);
  EXPECT_EQ(take().second, "");
  EXPECT_EQ(vw->addTrackingCallbackU(counting, &counter, &e), 4);
  vw->removeTrackingCallback(2, &e);
  EXPECT_EQ(take(), std::make_pair(0x94674f71u,
                                   "Assertion 'found_n >= 0 && found_j >= 0' failed "
                                   "(VideoWorker::removeCallback got wrong callback_id ), error "
                                   "code: 0x94674f71." +
                                       ending(0xdb0807db)));
  vw->callTrackingCallback(0, 1, {faceOf(1, 1)});
  ASSERT_TRUE(harness.waitFor(Kind::tracking, 1));
  const Delivery d = harness.deliveries(Kind::tracking).at(0);
  EXPECT_EQ(d.counts, (std::vector<int>{0, 1}));
  EXPECT_EQ(counter, 1);

  // A null subscriber would crash the client's static entry.
  EXPECT_EQ(vw->addTrackingCallback(nullptr, &counter, &e), -1);
  EXPECT_EQ(take(), std::make_pair(0x3e9c5a10u,
                                   "Assertion 'callback' failed (VideoWorker: subscriber callback "
                                   "must not be null ), error code: 0x3e9c5a10." +
                                       ending(0x9817fc90)));
  EXPECT_EQ(vw->addTrackingLostCallback(counting, &counter, &e), 5);
}

TEST_F(VideoWorkerDeliveries, AMatchReachesTheStaticEntryOnceWithEveryList) {
  void* counting = vw_testing::subscriber(&vw_testing::countingSubscriber);
  vw->addMatchFoundCallback(counting, &counter, &e);
  vw->addMatchFoundCallbackExt(counting, &counter, &e);
  vw->addMatchFoundCallbackU(counting, &counter, &e);
  ASSERT_EQ(e, nullptr);
  vw->callMatchFoundCallback(1, 2, sampleOf(3, 2), 0.5f, std::make_shared<CountedTemplate>(1),
                             {VideoWorker::SearchResult{}});
  drain();
  const auto matches = harness.deliveries(Kind::match_found);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].counts, (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(counter, 3);
}

// Writes its text, but not for the fixture's marks.
void writesUnlessMark(const Delivery& d, void* text, deze::stl_wraps::WrapOStream& errors) {
  if (d.kind == Kind::sti_person_outdated && d.slots[F::sti_person_id] == -1) return;
  vw_testing::writeTextSubscriber(d, text, errors);
}

TEST_F(VideoWorkerDeliveries, AFailureInADeliveryIsQueuedAndTheNextDeliveryRuns) {
  const std::string text = "subscriber broke";
  void* writing = vw_testing::subscriber(&writesUnlessMark);
  void* counting = vw_testing::subscriber(&vw_testing::countingSubscriber);
  vw->addTrackingCallback(writing, const_cast<std::string*>(&text), &e);
  vw->addTemplateCreatedCallbackU(writing, const_cast<std::string*>(&text), &e);
  vw->addMatchFoundCallbackExt(writing, const_cast<std::string*>(&text), &e);
  vw->addTrackingLostCallbackU(writing, const_cast<std::string*>(&text), &e);
  vw->addStiPersonOutdatedCallback(writing, const_cast<std::string*>(&text), &e);
  vw->addTrackingCallbackU(counting, &counter, &e);
  ASSERT_EQ(e, nullptr);

  struct Case {
    const char* why;
    std::function<void()> queue;
    uint32_t code;
    std::string text;
  };
  const auto templ = std::make_shared<CountedTemplate>(1);
  VideoWorker::TrackingCallbackSampleData imageless;
  const Case cases[] = {
      {"tracking", [&] { vw->callTrackingCallback(0, 1, {faceOf(1, 1)}); }, 0xfcbd4026,
       "Error in TrackingCallback: " + text},
      {"template created", [&] { vw->callTemplateCreatedCallback(0, 1, sampleOf(1, 1), 1, templ); },
       0x1e7044f5, "Error in TemplateCreatedCallback: " + text},
      {"match found", [&] { vw->callMatchFoundCallback(0, 1, sampleOf(1, 1), 1, templ, {{}}); },
       0x7d5242c8, "Error in MatchFoundCallback: " + text},
      {"tracking lost", [&] { vw->callTrackingLostCallback(0, 1, {}); }, 0x7a8f44a7,
       "Error in TrackingLostCallback: " + text},
      {"person outdated", [&] { vw->callStiPersonOutdatedCallback(0, 1, 5); }, 0x8f9e326e,
       "Error in StiPersonOutdatedCallback: " + text},
      {"a sample without image: no subscriber sees the frame",
       [&] {
         vw->callTrackingCallback(0, 2, {faceOf(1, 2), imageless});
       },
       0x856ae3ea,
       "Error in TrackingCallback: Assertion '!samples[j].sample.empty()' failed, error code: "
       "0x856ae3ea."},
      {"an empty search result",
       [&] { vw->callMatchFoundCallback(0, 1, sampleOf(1, 1), 1, templ, {}); }, 0xaa0a3800,
       "Error in MatchFoundCallback: Assertion 'search_result.size() > 0' failed, error code: "
       "0xaa0a3800."},
      {"a negative frame id", [&] { vw->callTrackingCallback(0, -3, {faceOf(1, 1)}); }, 0xfbd88c6c,
       "Error in TrackingCallback: Assertion failed, error code: 0xfbd88c6c."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.queue();
    drain();
    EXPECT_EQ(nextWorkerError(), std::make_pair(c.code, c.text + ending(0x2433fe99)));
    EXPECT_EQ(nextWorkerError(), std::make_pair(0u, std::string()));
  }
  // The one good tracking result reached the counting subscriber.
  EXPECT_EQ(counter, 1);
}

TEST(VideoWorkerDeliveryChecks, AMissingHandleOrStaticEntryFailsTheDelivery) {
  Harness harness;
  VideoWorker::Params params = harness.params();
  params.sti_person_outdated_callback = nullptr;
  FakeWorker vw(params);
  apiException* e = nullptr;
  std::atomic<int> counter{0};
  vw.addTrackingCallback(vw_testing::subscriber(&vw_testing::countingSubscriber), &counter, &e);
  vw.callTrackingCallback(0, 1, {faceOf(1, 1)});
  // The handle is set only once that delivery has failed.
  const auto nextError = [&] {
    std::pair<uint32_t, std::string> error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (error.first == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
      vw.checkExceptions(&e);
      error = takeError(e);
    }
    return error;
  };
  EXPECT_EQ(nextError(),
            std::make_pair(0x6917f499u,
                           "Error in TrackingCallback: Assertion '_this_vw' failed, error code: "
                           "0x6917f499." +
                               ending(0x2433fe99)));
  // Polling makes the person-outdated delivery build its record.
  vw.poolTrackResults(0, &e);
  vw.setThisVW(&harness, &e);
  vw.callStiPersonOutdatedCallback(0, 1, 4);
  EXPECT_EQ(nextError(),
            std::make_pair(0x8c2945ecu,
                           "Error in StiPersonOutdatedCallback: Assertion "
                           "'_stiPersonOutdatedCallback' failed, error code: 0x8c2945ec." +
                               ending(0x2433fe99)));
  EXPECT_EQ(counter, 0);
  EXPECT_EQ(vw.addStiPersonOutdatedCallback(vw_testing::subscriber(&vw_testing::countingSubscriber),
                                            &counter, &e),
            -1);
  EXPECT_EQ(takeError(e).first, 0x3118a89au);
}

TEST_F(VideoWorkerDeliveries, ResultsWithoutSubscribersOrPollingStoreNothing) {
  vw->callTrackingCallback(0, 1, {faceOf(1, 1)});
  vw->callTrackingLostCallback(0, 1, {});
  drain();
  const Delivery polled = poll(0);
  EXPECT_EQ(polled.slots[F::poll_tracking], 0);
  EXPECT_EQ(polled.slots[F::poll_tracking_lost], 0);
  EXPECT_TRUE(harness.deliveries(Kind::tracking).empty());
}

TEST_F(VideoWorkerDeliveries, ASubscriberMayChangeItsOwnKindsSubscriptions) {
  void* counting = vw_testing::subscriber(&vw_testing::countingSubscriber);
  std::atomic<int> added{0};
  int own_id = 0;
  std::function<void(const Delivery&)> removes_itself = [&](const Delivery&) {
    apiException* inner = nullptr;
    vw->removeTrackingCallback(own_id, &inner);
    EXPECT_EQ(takeError(inner).second, "");
    vw->addTrackingCallbackU(counting, &added, &inner);
    EXPECT_EQ(takeError(inner).second, "");
  };
  own_id = onTracking(removes_itself);
  vw->callTrackingCallback(0, 1, {faceOf(1, 1)});
  vw->callTrackingCallback(0, 2, {faceOf(1, 2)});
  ASSERT_TRUE(harness.waitFor(Kind::tracking, 2));
  const auto seen = harness.deliveries(Kind::tracking);
  EXPECT_EQ(seen[0].counts, (std::vector<int>{1, 0}));
  EXPECT_EQ(seen[1].counts, (std::vector<int>{0, 1}));
  EXPECT_EQ(added, 1);
}

// (stream, frame) of the tracking deliveries seen, in order.
std::vector<std::pair<int64_t, int64_t>> streamsAndFrames(const Harness& harness) {
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& d : harness.deliveries(Kind::tracking))
    out.emplace_back(d.slots[F::stream_id], d.slots[F::frame_id]);
  return out;
}

TEST_F(VideoWorkerDeliveries, AResetFromASubscriberDropsTheStreamsOlderDeliveriesFromTheQueue) {
  Latch entered, queued;
  vw->reset_threshold = 100;
  std::function<void(const Delivery&)> resets = [&](const Delivery& d) {
    if (d.slots[F::frame_id] != 1) return;
    entered.open();
    queued.wait();
    apiException* inner = nullptr;
    EXPECT_EQ(vw->resetStream(2, &inner), 100);
    EXPECT_EQ(takeError(inner).second, "");
  };
  onTracking(resets);
  vw->callTrackingCallback(5, 1, {});
  ASSERT_TRUE(entered.wait());
  vw->callTrackingCallback(2, 99, {});
  vw->callTrackingCallback(1, 50, {});
  vw->callTrackingCallback(2, 100, {});
  queued.open();
  ASSERT_TRUE(harness.waitFor(Kind::tracking, 3));
  drain();
  EXPECT_EQ(streamsAndFrames(harness),
            (std::vector<std::pair<int64_t, int64_t>>{{5, 1}, {1, 50}, {2, 100}}));
}

TEST_F(VideoWorkerDeliveries, AResetFromASubscriberDropsTheStreamsOlderDeliveriesFromItsBatch) {
  Latch entered, release;
  vw->reset_threshold = 100;
  std::function<void(const Delivery&)> subscriber = [&](const Delivery& d) {
    if (d.slots[F::frame_id] == 1) {
      entered.open();
      release.wait();
    }
    if (d.slots[F::frame_id] == 2) {
      apiException* inner = nullptr;
      vw->resetStream(2, &inner);
      EXPECT_EQ(takeError(inner).second, "");
    }
  };
  onTracking(subscriber);
  vw->callTrackingCallback(5, 1, {});
  ASSERT_TRUE(entered.wait());
  // Queued while the first batch runs: the next batch, whole.
  vw->callTrackingCallback(5, 2, {});
  vw->callTrackingCallback(2, 99, {});
  vw->callTrackingCallback(1, 50, {});
  vw->callTrackingCallback(2, 100, {});
  release.open();
  drain();
  EXPECT_EQ(streamsAndFrames(harness),
            (std::vector<std::pair<int64_t, int64_t>>{{5, 1}, {5, 2}, {1, 50}, {2, 100}}));
}

TEST_F(VideoWorkerDeliveries, PollingWaitsForTheFirstTrackingResultOnly) {
  // Timeout 0 on a worker without results: one pause, nothing polled.
  Delivery polled = poll(0);
  for (int slot = F::poll_tracking; slot <= F::poll_sti_person_outdated; ++slot)
    EXPECT_EQ(polled.slots[slot], 0) << slot;
  // A product above the 32-bit range does not wait (it would, for weeks).
  polled = poll(2147484);
  EXPECT_EQ(polled.slots[F::poll_tracking], 0);
  EXPECT_EQ(take().second, "");

  std::thread waiting([&] {
    apiException* inner = nullptr;
    const void* record = vw->poolTrackResults(-1, &inner);
    const Delivery d = vw_testing::readPayload(Kind::sti_person_outdated, record);
    ASSERT_NE(d.slots[F::poll_tracking], 0);
    vw_testing::destroyObjects(Kind::tracking, vw_testing::recordAt(d, F::poll_tracking));
  });
  vw->callTrackingCallback(3, 4, {faceOf(1, 4)});
  waiting.join();
}

TEST_F(VideoWorkerDeliveries, TwoPollsWithoutANewResultGiveEqualContentsInNewObjects) {
  using vw_testing::readPayload;
  using vw_testing::recordAt;
  poll(0);
  const auto templ = std::make_shared<CountedTemplate>(8);
  vw->callTrackingCallback(3, 4, {faceOf(1, 4), faceOf(2, 4)});
  vw->callMatchFoundCallback(3, 4, sampleOf(1, 4), 0.5f, templ, {{}});
  drain();
  const Delivery first = poll(0);
  const Delivery a = readPayload(Kind::tracking, recordAt(first, F::poll_tracking));
  const Delivery m = readPayload(Kind::match_found, recordAt(first, F::poll_match_found));
  const Delivery second = poll(0);
  const Delivery b = readPayload(Kind::tracking, recordAt(second, F::poll_tracking));
  const Delivery n = readPayload(Kind::match_found, recordAt(second, F::poll_match_found));
  EXPECT_EQ(a.sample_ids, (std::vector<int>{1, 2}));
  EXPECT_EQ(a.sample_ids, b.sample_ids);
  EXPECT_EQ(a.ints, b.ints);
  EXPECT_EQ(a.floats, b.floats);
  EXPECT_EQ(m.template_id, 8);
  EXPECT_EQ(m.template_id, n.template_id);
  EXPECT_EQ(m.ints, n.ints);
  for (const void* object : a.objects)
    EXPECT_EQ(std::count(b.objects.begin(), b.objects.end(), object), 0);
  EXPECT_NE(m.objects, n.objects);
  // The poll record is refilled, the polled records are new.
  EXPECT_NE(first.slots[F::poll_tracking], second.slots[F::poll_tracking]);
  EXPECT_EQ(first.slots[F::poll_template_created], 0);
  EXPECT_EQ(first.slots[F::poll_tracking_lost], 0);
  // The pollers' objects: the original and the stored record's clone stay.
  for (const Delivery* polled : {&a, &m, &b, &n}) vw_testing::destroyObjects(*polled);
  EXPECT_EQ(CountedTemplate::live, 2);
}

TEST(VideoWorkerPolling, AnOutdatedPersonWithoutSubscribersIsPolled) {
  Harness harness;
  FakeWorker vw(harness.params());
  apiException* e = nullptr;
  vw.setThisVW(&harness, &e);
  vw.poolTrackResults(0, &e);
  vw.callStiPersonOutdatedCallback(3, 4, 77);
  vw.callTrackingCallback(3, 5, {});
  // Returns once the tracking result, queued after the person, is stored.
  const Delivery polled =
      vw_testing::readPayload(Kind::sti_person_outdated, vw.poolTrackResults(-1, &e));
  EXPECT_EQ(takeError(e).second, "");
  const Delivery outdated = vw_testing::readPayload(
      Kind::sti_person_outdated, vw_testing::recordAt(polled, F::poll_sti_person_outdated));
  EXPECT_EQ(outdated.slots[F::stream_id], 3);
  EXPECT_EQ(outdated.slots[F::sti_person_id], 77);
  EXPECT_TRUE(harness.deliveries().empty());
}

TEST_F(VideoWorkerDeliveries, AStoredResultFreesItsObjectsWhenReplacedAndPolledOnesStay) {
  using vw_testing::readPayload;
  using vw_testing::recordAt;
  poll(0);
  VideoWorker::TrackingCallbackLostSampleData lost;
  lost.best_quality_sample = sampleOf(1, 1);
  lost.best_quality_template = std::make_shared<CountedTemplate>(1);
  vw->callTrackingLostCallback(0, 1, lost);
  drain();
  const Delivery first = readPayload(Kind::tracking_lost, recordAt(poll(0), F::poll_tracking_lost));
  // The queued original, the stored clone and the polled clone.
  lost.best_quality_template.reset();
  EXPECT_EQ(CountedTemplate::live, 2);

  lost.best_quality_sample = sampleOf(2, 2);
  lost.best_quality_template = std::make_shared<CountedTemplate>(2);
  vw->callTrackingLostCallback(0, 2, lost);
  drain();
  // The first stored clone is gone; the polled one stays the poller's.
  EXPECT_EQ(CountedTemplate::live, 3);
  const Delivery second =
      readPayload(Kind::tracking_lost, recordAt(poll(0), F::poll_tracking_lost));
  EXPECT_EQ(second.template_id, 2);
  ASSERT_EQ(first.objects.size(), 2u);
  const auto& sample =
      *static_cast<const RawSample*>(static_cast<const RawSampleImpl*>(first.objects[0]));
  EXPECT_EQ(sample.getID(), 1);
  EXPECT_EQ(
      static_cast<const CountedTemplate*>(static_cast<const TemplateImpl*>(first.objects[1]))->id,
      1);
  vw_testing::destroyObjects(first);
  vw_testing::destroyObjects(second);
}

TEST_F(VideoWorkerDeliveries, SubscribersAndPollingTogetherFreeEveryObjectOnce) {
  poll(0);
  vw->addTemplateCreatedCallback(vw_testing::subscriber(&vw_testing::countingSubscriber), &counter,
                                 &e);
  vw->addTrackingLostCallbackU(vw_testing::subscriber(&vw_testing::countingSubscriber), &counter,
                               &e);
  std::vector<vw_testing::Delivery> polled;
  for (int round = 0; round < 5; ++round) {
    const auto templ = std::make_shared<CountedTemplate>(round);
    vw->callTemplateCreatedCallback(0, round, sampleOf(round, round), 1, templ);
    VideoWorker::TrackingCallbackLostSampleData lost;
    lost.best_quality_sample = sampleOf(round, round);
    lost.best_quality_template = templ;
    vw->callTrackingLostCallback(0, round, lost);
    drain();
    const Delivery record = poll(0);
    polled.push_back(vw_testing::readPayload(
        Kind::template_created, vw_testing::recordAt(record, F::poll_template_created)));
    polled.push_back(vw_testing::readPayload(Kind::tracking_lost,
                                             vw_testing::recordAt(record, F::poll_tracking_lost)));
  }
  EXPECT_EQ(counter, 10);
  for (const auto& d : polled) vw_testing::destroyObjects(d);
}

}  // namespace
}  // namespace deze::facerec::video_worker_delivery_test
