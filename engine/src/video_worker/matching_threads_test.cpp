// The matching thread among other threads: databases replaced, streams
// reset, search_k changed and subscriptions removed while templates flow,
// and the worker destroyed with templates still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "finishing_rig.h"
#include "service_entries_test.h"

namespace deze::facerec::matching_threads_test {
namespace {

namespace vvw = vardovideoworker;
using vw_testing::CountedTemplate;
using vw_testing::Delivery;
using vw_testing::FinishRig;
using vw_testing::FinishRigOptions;

constexpr int kStreams = 4;

FinishRigOptions options() {
  FinishRigOptions o;
  o.streams = kStreams;
  o.processing_threads = 1;
  o.matching_threads = 1;
  o.tweak = [](vvw::VardoSettings& s) {
    s.matching.consecutive_match_count_for_match_found_callback = 1;
    s.matching.not_found_match_found_callback = true;
    s.matching.matching_queue_size_limit = 50;
  };
  return o;
}

// Feeds templates of new tracks to every stream until `stop`.
void feed(FinishRig& rig, int stream_id, const std::atomic<bool>& stop) {
  for (int frame = 0; !stop; ++frame) {
    auto face = std::make_shared<vvw::TrackedFace>();
    face->track_id = frame;
    face->templates_in_matching.fetch_add(1);
    rig.worker->matchingBlock().enqueue({stream_id, frame, 1.f, vw_testing::sampleOf(frame, frame),
                                         std::make_shared<CountedTemplate>(frame % 3), face,
                                         nullptr});
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

void setDatabase(FinishRig& rig, int size) {
  std::vector<uint64_t> ids;
  std::vector<float> thresholds;
  std::vector<std::unique_ptr<CountedTemplate>> owned;
  std::vector<const TemplateImpl*> templates;
  for (int i = 0; i < size; ++i) {
    ids.push_back(uint64_t(i));
    thresholds.push_back(0.5f);
    owned.push_back(std::make_unique<CountedTemplate>(1000 + i));
    templates.push_back(owned.back().get());
  }
  rig.worker->setDatabase(0, size, ids.data(), ids.data(), templates.data(), thresholds.data());
}

TEST(VardoMatchingThreads, ReplacedDatabasesResetsAndRemovedSubscriptions) {
  FinishRig rig(options());
  rig.recognizer->answer(0, {{0, 0.1f}});
  rig.recognizer->answer(1, {{0, 0.9f}});
  rig.recognizer->answer(2, {{0, 0.5f}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int s = 0; s < kStreams; ++s) threads.emplace_back([&, s] { feed(rig, s, stop); });
  threads.emplace_back([&] {
    for (int round = 0; !stop; ++round) {
      setDatabase(rig, round % 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  threads.emplace_back([&] {
    std::mt19937 random(7);
    while (!stop) {
      rig.worker->resetStream(int(random() % kStreams));
      rig.worker->setParameter("search_k", double(1 + random() % 3));
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });
  // Subscriptions added and removed: none is called after its removal.
  std::atomic<int> late_calls{0};
  std::atomic<int> calls{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    auto removed = std::make_shared<std::atomic<bool>>(false);
    std::function<void(const Delivery&)> watch = [&, removed](const Delivery&) {
      ++calls;
      if (*removed) ++late_calls;
    };
    void* function = vw_testing::subscriber(&vw_testing::functionSubscriber);
    const int id = rig.worker->addMatchFoundCallback(function, &watch, &rig.error);
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    rig.worker->removeMatchFoundCallback(id, &rig.error);
    *removed = true;
    ASSERT_EQ(rig.error, nullptr);
  }
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_GT(calls.load(), 0);
  apiException* e = nullptr;
  rig.worker->checkExceptions(&e);
  EXPECT_EQ(engine_testing::takeError(e).second, "");
}

TEST(VardoMatchingThreads, DestroyedWhileTemplatesAreQueued) {
  auto rig = std::make_unique<FinishRig>(options());
  setDatabase(*rig, 1);
  rig->recognizer->answer(0, {{0, 0.1f}});
  std::atomic<bool> destroyed{false};
  std::atomic<int> late_calls{0};
  std::function<void(const Delivery&)> watch = [&](const Delivery&) {
    if (destroyed) ++late_calls;
  };
  rig->worker->addMatchFoundCallback(vw_testing::subscriber(&vw_testing::functionSubscriber),
                                     &watch, &rig->error);
  std::atomic<bool> stop{false};
  std::vector<std::thread> feeders;
  for (int s = 0; s < kStreams; ++s)
    feeders.emplace_back([&, s] {
      // Stops feeding before the worker goes.
      feed(*rig, s, stop);
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& thread : feeders) thread.join();
  rig->destroyWorker();
  destroyed = true;
  rig.reset();
  EXPECT_EQ(late_calls.load(), 0);
  EXPECT_EQ(CountedTemplate::live.load(), 0);
}

}  // namespace
}  // namespace deze::facerec::matching_threads_test
