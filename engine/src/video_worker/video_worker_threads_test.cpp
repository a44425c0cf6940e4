// The public object under concurrent use: producers queuing from several
// threads, a client changing subscriptions meanwhile, and teardown while
// results flow. Run alone, repeated and under ThreadSanitizer through the
// "VideoWorkerThreads" ctest entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "service_entries_test.h"
#include "video_worker/video_worker.h"
#include "video_worker_harness.h"

namespace deze::facerec::video_worker_threads_test {
namespace {

using vw_testing::CountedTemplate;
using vw_testing::Delivery;
using vw_testing::faceOf;
using vw_testing::FakeWorker;
using vw_testing::Harness;
using vw_testing::Kind;
using vw_testing::Latch;
using vw_testing::sampleOf;
using F = deze::StructStorageFields;

// Each test builds a harness first and a worker on it second, so the worker is destroyed while the
// harness still exists. Threads queue results through the worker's call methods, and the tests
// judge what subscribers counted and what the harness saw. Waiting is done on conditions with a
// time limit, so lost deliveries show as a failure rather than a hang. Producers holds the queuing
// threads for the tests on removal and teardown.
constexpr int kProducers = 4;

// Waits, yielding, until `done` holds; false after a minute.
bool spinUntil(const std::function<bool()>& done) {
  // The condition is asked before the clock, so one that already holds succeeds even when the
  // deadline has passed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::unique_ptr<FakeWorker> workerFor(Harness& harness) {
  auto vw = std::make_unique<FakeWorker>(harness.params());
  apiException* e = nullptr;
  vw->setThisVW(&harness, &e);
  EXPECT_EQ(engine_testing::takeError(e).second, "");
  return vw;
}

// The ticket a delivery was queued with.
int64_t ticketOf(const Delivery& d) {
  // The test stores its ticket in a different field for each kind: the frame id, a lost track's
  // first frame, or the outdated person's id.
  switch (d.kind) {
    case Kind::tracking:
    case Kind::template_created:
    case Kind::match_found:
      return d.slots[F::frame_id];
    case Kind::tracking_lost:
      return d.slots[F::first_frame_id];
    case Kind::sti_person_outdated:
      return d.slots[F::sti_person_id];
  }
  // Tickets start at 0, so -1 can never equal a position and an unexpected kind fails the order
  // check.
  return -1;
}

TEST(VideoWorkerThreads, DeliveriesFromFourProducersArriveInQueueOrder) {
  Harness harness;
  auto vw = workerFor(harness);
  std::atomic<int> calls{0};
  void* counting = vw_testing::subscriber(&vw_testing::countingSubscriber);
  apiException* e = nullptr;
  vw->addTrackingCallbackU(counting, &calls, &e);
  vw->addTemplateCreatedCallback(counting, &calls, &e);
  vw->addMatchFoundCallbackExt(counting, &calls, &e);
  vw->addTrackingLostCallback(counting, &calls, &e);
  vw->addStiPersonOutdatedCallback(counting, &calls, &e);
  const auto templ = std::make_shared<CountedTemplate>(1);
  // Tickets are drawn where the queue order is decided.
  std::mutex queuing;
  // A plain int is enough, as it is touched only under `queuing`. The lock also covers the call
  // that queues: otherwise a thread could draw 5 and queue it behind another thread's 6.
  int next_ticket = 0;
  constexpr int kEach = 200;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        const std::lock_guard<std::mutex> lock(queuing);
        const int t = next_ticket++;
        // Mixes the kinds across threads and tickets: ticket 7 drawn by producer 2 gives 9 % 5 =
        // 4, an outdated person.
        switch ((t + p) % 5) {
          case 0:
            vw->callTrackingCallback(p, t, {faceOf(p, t)});
            break;
          case 1:
            vw->callTemplateCreatedCallback(p, t, sampleOf(p, t), 1, templ);
            break;
          case 2:
            vw->callMatchFoundCallback(p, t, sampleOf(p, t), 1, templ, {{}});
            break;
          case 3: {
            VideoWorker::TrackingCallbackLostSampleData lost;
            lost.first_frame_id = t;
            vw->callTrackingLostCallback(p, t, lost);
            break;
          }
          default:
            vw->callStiPersonOutdatedCallback(p, t, t);
        }
      }
    });
  }
  for (auto& producer : producers) producer.join();
  // A delivery is recorded once its subscribers have run, so after the count.
  ASSERT_TRUE(spinUntil([&] {
    // One subscriber per kind makes one call per result, 4 * 200 = 800 in all. Both conditions are
    // needed, since the last call is counted before its delivery is recorded.
    return calls == kProducers * kEach && harness.deliveries().size() == size_t{kProducers * kEach};
  }));
  const auto seen = harness.deliveries();
  ASSERT_EQ(seen.size(), size_t{kProducers * kEach});
  // Tickets were drawn in queue order, so the delivery at index i must carry ticket i, whichever
  // thread or kind it came from.
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(ticketOf(seen[i]), int64_t(i)) << i;
  vw->checkExceptions(&e);
  EXPECT_EQ(engine_testing::takeError(e).second, "");
}

// Producers that queue empty tracking results as fast as the callbacker
// takes them, at most `ahead` undelivered.
class Producers {
 public:
  Producers(FakeWorker& vw, const Harness& harness, int ahead) {
    for (int p = 0; p < kProducers; ++p) {
      // `p` and `ahead` are copied because they end before the threads do. The worker and the
      // harness are the caller's objects and must outlive the threads.
      threads_.emplace_back([&, p, ahead] {
        while (!stop_) {
          const int next = queued_++;
          // With `ahead` at 1000, number 1500 waits for 500 tracking deliveries, while numbers
          // below 1000 go straight through.
          if (next >= ahead) harness.waitFor(Kind::tracking, size_t(next - ahead));
          vw.callTrackingCallback(p, next, {});
        }
      });
    }
  }
  ~Producers() { stop(); }
  // Once this returns, no producer touches the worker. It can be called again, as the destructor
  // does, because joined threads are skipped.
  void stop() {
    stop_ = true;
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  // Counts numbers drawn, which may lead the finished calls by one for each producer.
  int queued() const { return queued_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> queued_{0};
  std::vector<std::thread> threads_;
};

TEST(VideoWorkerThreads, NoCallAfterTheRemovalReturns) {
  Harness harness;
  harness.keep = false;
  std::atomic<int> delivered{0};
  auto vw = workerFor(harness);
  apiException* e = nullptr;
  void* counting = vw_testing::subscriber(&vw_testing::countingSubscriber);
  // Every result reaches the harness, which paces the producers.
  vw->addTrackingCallbackU(counting, &delivered, &e);
  // Declared after the worker, so a failed assertion that leaves the test early joins the threads
  // before the worker goes.
  Producers producers(*vw, harness, 1000);
  for (int round = 0; round < 1000; ++round) {
    std::atomic<int> removed{0};
    const int id = vw->addTrackingCallback(counting, &removed, &e);
    // Deliveries ran whole before the add returned: the next one has it.
    ASSERT_TRUE(harness.waitFor(Kind::tracking, harness.seen(Kind::tracking) + 1));
    // Without a call before the removal, the check after it would prove nothing.
    ASSERT_GT(removed, 0);
    vw->removeTrackingCallback(id, &e);
    ASSERT_EQ(e, nullptr);
    // Read only after the removal returned; the 100 further deliveries below give a late call the
    // chance to raise the count.
    const int at_removal = removed;
    ASSERT_TRUE(harness.waitFor(Kind::tracking, harness.seen(Kind::tracking) + 100));
    ASSERT_EQ(removed, at_removal) << "round " << round;
  }
  producers.stop();
  vw.reset();
}

TEST(VideoWorkerThreads, TeardownWithDeliveriesQueuedAndProducersRunning) {
  Harness harness;
  harness.keep = false;
  auto vw = workerFor(harness);
  std::atomic<int> delivered{0};
  std::atomic<int> calls{0};
  std::atomic<bool> left{false};
  Latch entered;
  // The callback runs during reset(), when the unique_ptr no longer holds the worker, so it needs
  // its own pointer.
  FakeWorker* const raw = vw.get();
  std::function<void(const Delivery&)> slow = [&](const Delivery&) {
    // Later deliveries would return at once, but they are counted, so the check on `calls` sees
    // them.
    if (++calls > 1) return;
    entered.open();
    // Inside the call while the worker is destroyed.
    EXPECT_TRUE(spinUntil([&] { return raw->callbackerStopping(); }));
    // Gives a destructor that did not wait for the running call time to return while `left` is
    // still false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = true;
  };
  apiException* e = nullptr;
  vw->addTrackingCallback(vw_testing::subscriber(&vw_testing::functionSubscriber), &slow, &e);
  vw->addTrackingCallbackU(vw_testing::subscriber(&vw_testing::countingSubscriber), &delivered, &e);
  vw->callTrackingCallback(0, 0, {faceOf(0, 0)});
  ASSERT_TRUE(entered.wait());
  // Nothing is delivered now, so the producers run free.
  Producers producers(*vw, harness, 1 << 30);
  ASSERT_TRUE(spinUntil([&] { return producers.queued() >= 10000; }));
  // Stopping from the hook, not before reset(), keeps the producers queuing as teardown begins.
  vw->on_teardown = [&] { producers.stop(); };
  vw.reset();
  EXPECT_TRUE(left);
  EXPECT_EQ(calls, 1);
  // Both subscribers get the first result, whose delivery was under way; the thousands queued
  // behind it reach neither.
  EXPECT_EQ(delivered, 1);
}

TEST(VideoWorkerThreadsDeathTest, DestroyedOnItsOwnCallbackerThreadEndsTheProcess) {
  // This style runs the test afresh in a new process instead of continuing from a fork, which
  // matters in a program that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process. release() leaves the delete to the callback alone,
  // and the final wait keeps the main thread there until the callback has run.
  EXPECT_DEATH(
      {
        Harness harness;
        auto* vw = workerFor(harness).release();
        std::function<void(const Delivery&)> destroys = [&](const Delivery&) { delete vw; };
        apiException* e = nullptr;
        vw->addTrackingCallback(vw_testing::subscriber(&vw_testing::functionSubscriber), &destroys,
                                &e);
        vw->callTrackingCallback(0, 0, {});
        harness.waitFor(Kind::tracking, 1);
      },
      "VideoWorker destroyed on its own callbacker thread");
}

}  // namespace
}  // namespace deze::facerec::video_worker_threads_test
