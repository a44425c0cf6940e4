// The video worker's public object: deliveries per second and the time from
// queuing to the subscriber's call, with four producer threads and 1, 4 and
// 10 subscribers, against a bare queue (a mutex-guarded vector swapped by
// one consumer thread that calls the same static entry); and a poll against
// a plain copy of the same record.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "api/struct_storage.h"
#include "video_worker/callback_data.h"
#include "video_worker/video_worker.h"
#include "video_worker_harness.h"

namespace {

using deze::facerec::StructStorage;
using deze::facerec::VideoWorker;
using deze::facerec::vw_testing::FakeWorker;
using F = deze::StructStorageFields;
using Clock = std::chrono::steady_clock;

constexpr int kProducers = 4;
// Tickets run from 0 to kDeliveries − 1 and index the vectors of Run directly, so a ticket outside
// that range must never be queued.
constexpr int kDeliveries = 20000;

// One run's clocks: when each ticket was queued and when its first
// subscriber was called, and how many deliveries have arrived.
struct Run {
  // Both vectors have their full size from the start, so threads can write different tickets'
  // entries without a lock and nothing is reallocated during a run.
  std::vector<Clock::time_point> queued = std::vector<Clock::time_point>(kDeliveries);
  std::vector<Clock::duration> waited = std::vector<Clock::duration>(kDeliveries);
  std::atomic<int> arrived{0};
  std::mutex mutex;
  std::condition_variable done;
};

void subscriber(Run& run, int64_t ticket, bool first) {
  // Only the first subscriber's call is timed and counted, so arrived grows by one per ticket
  // however many subscribers there are.
  if (!first) return;
  run.waited[ticket] = Clock::now() - run.queued[ticket];
  // fetch_add returns the old value, so the call that raises 19999 to 20000 is the one that wakes
  // the waiter.
  if (run.arrived.fetch_add(1) + 1 == kDeliveries) {
    // The count changes outside the mutex, so the lock is needed before notifying. Without it the
    // notification could fall between the waiter's test of the count and its sleep, and be lost.
    const std::lock_guard<std::mutex> lock(run.mutex);
    run.done.notify_all();
  }
}

// The static entry both sides call: the payload's ticket, then every
// subscriber of both lists.
void trackingEntry(void*, void* this_vw, const void* data, int count, void* const*, void* const*,
                   int u_count, void* const*, void* const*) {
  // this_vw carries the Run: the worker side sets it with setThisVW, and the bare queue passes its
  // own reference.
  auto& run = *static_cast<Run*>(this_vw);
  // The pointer became void* as an apiObject*, so it must be cast back to that type before the
  // step down to StructStorage.
  const auto& storage =
      *static_cast<const StructStorage*>(static_cast<const deze::facerec::apiObject*>(data));
  const int64_t ticket = storage.getInt64(F::frame_id);
  // The function lists are ignored and subscriber is called directly, so both sides do the same
  // work per ticket. With no subscribers at all nothing would be counted and waitDone would not
  // return.
  for (int i = 0; i < count + u_count; ++i) subscriber(run, ticket, i == 0);
}

void nothing(void*, void*, const void*, int, void* const*, void* const*, int, void* const*,
             void* const*) {}
void nothingMatch(void*, void*, const void*, int, void* const*, void* const*, int, void* const*,
                  void* const*, int, void* const*, void* const*) {}

void waitDone(Run& run) {
  std::unique_lock<std::mutex> lock(run.mutex);
  // The predicate is tested before sleeping, so this returns at once if the last delivery came
  // before the wait began.
  run.done.wait(lock, [&] { return run.arrived == kDeliveries; });
}

// Four producers queue kDeliveries tickets between them.
template <typename Queue>
void produce(Run& run, Queue&& queue) {
  // The shared counter gives each ticket to exactly one producer. Each producer stops on its first
  // number past the end, so the counter finishes at 20004.
  std::atomic<int> next{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int t = next++; t < kDeliveries; t = next++) {
        // The stamp must be written before the ticket is queued, because the delivery may read it
        // at once. The measured wait therefore includes the queuing call itself.
        run.queued[t] = Clock::now();
        queue(t);
      }
    });
  }
  // Joining keeps the locals that the threads hold by reference alive long enough. It means that
  // all tickets are queued, not that they are delivered.
  for (auto& producer : producers) producer.join();
}

// The vector is taken by value because it is sorted here, and it must not be empty. For one
// iteration of 20000 waits the median is entry 10000 and the 99th percentile entry 19800.
void report(benchmark::State& state, std::vector<Clock::duration> waited) {
  std::sort(waited.begin(), waited.end());
  const auto us = [](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
  };
  state.counters["median_us"] = us(waited[waited.size() / 2]);
  state.counters["p99_us"] = us(waited[waited.size() * 99 / 100]);
  state.SetItemsProcessed(state.iterations() * kDeliveries);
}

void BM_WorkerDeliveries(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  VideoWorker::Params params;
  params.tracking_callback = &trackingEntry;
  params.template_created_callback = &nothing;
  params.match_found_callback = &nothingMatch;
  params.tracking_lost_callback = &nothing;
  FakeWorker vw(params);
  deze::facerec::apiException* e = nullptr;
  auto run = std::make_unique<Run>();
  vw.setThisVW(run.get(), &e);
  for (int i = 0; i < subscribers; ++i)
    vw.addTrackingCallback(reinterpret_cast<void*>(&nothing), nullptr, &e);
  // The sample list stays empty, so the deliveries measure the queue and the calls rather than the
  // copying of faces.
  const std::vector<VideoWorker::TrackingCallbackSampleData> none;
  std::vector<Clock::duration> waited;
  for (auto _ : state) {
    // The reset must come before the first ticket. A count left at 20000 would let waitDone return
    // immediately, and the new deliveries would count past the target.
    run->arrived = 0;
    // The ticket travels as the frame id, which trackingEntry reads back from the record.
    produce(*run, [&](int t) { vw.callTrackingCallback(0, t, none); });
    waitDone(*run);
    waited.insert(waited.end(), run->waited.begin(), run->waited.end());
  }
  report(state, std::move(waited));
}
BENCHMARK(BM_WorkerDeliveries)
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The baseline: the queue alone, with the same idle wait.
class BareQueue {
 public:
  explicit BareQueue(Run& run, int subscribers) : run_(run), subscribers_(subscribers) {
    // The thread starts in the constructor's body, when all members it uses are already
    // initialised.
    consumer_ = std::thread([this] { consume(); });
  }
  ~BareQueue() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      // The flag is set under the mutex so that the consumer cannot miss it between its test and
      // its wait. The join then ends the thread before the members are destroyed.
      stop_ = true;
    }
    queued_.notify_all();
    consumer_.join();
  }
  void push(int ticket) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(ticket);
    }
    // Notifying after the lock is released spares the woken consumer a wait for the mutex.
    queued_.notify_one();
  }

 private:
  void consume() {
    std::vector<int> batch;
    std::vector<void*> functions(subscribers_, reinterpret_cast<void*>(&nothing));
    std::vector<void*> users(subscribers_, nullptr);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        // The wait is skipped when tickets are already there. After 10 ms without any, the loop
        // goes round with an empty batch.
        if (queue_.empty())
          queued_.wait_for(lock, std::chrono::milliseconds(10),
                           [&] { return stop_ || !queue_.empty(); });
        // Stopping comes before the swap, so tickets still queued at that moment are dropped. The
        // benchmark waits for all deliveries before it destroys the queue.
        if (stop_) return;
        // Swapping keeps the lock short: the batch is delivered without it, while producers go on
        // filling the other vector.
        batch.swap(queue_);
      }
      for (const int ticket : batch) {
        StructStorage::Slots slots{};
        slots[F::frame_id].integer = ticket;
        const StructStorage payload(slots);
        trackingEntry(nullptr, &run_, static_cast<const deze::facerec::apiObject*>(&payload),
                      subscribers_, functions.data(), users.data(), 0, nullptr, nullptr);
      }
      // The batch must be empty before the next swap, or delivered tickets would return to the
      // queue. Clearing keeps the capacity, so the two vectors soon stop allocating.
      batch.clear();
    }
  }

  Run& run_;
  const int subscribers_;
  std::mutex mutex_;
  std::condition_variable queued_;
  std::vector<int> queue_;
  bool stop_ = false;
  std::thread consumer_;
};

void BM_BareQueueDeliveries(benchmark::State& state) {
  auto run = std::make_unique<Run>();
  // The queue is declared after the Run it refers to, so it is destroyed first and its thread has
  // ended before the Run goes away.
  BareQueue queue(*run, static_cast<int>(state.range(0)));
  std::vector<Clock::duration> waited;
  for (auto _ : state) {
    run->arrived = 0;
    produce(*run, [&](int t) { queue.push(t); });
    waitDone(*run);
    waited.insert(waited.end(), run->waited.begin(), run->waited.end());
  }
  report(state, std::move(waited));
}
BENCHMARK(BM_BareQueueDeliveries)
    ->Arg(1)
    ->Arg(4)
    ->Arg(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A tracking result of five faces, stored for polling.
std::vector<VideoWorker::TrackingCallbackSampleData> fiveFaces() {
  std::vector<VideoWorker::TrackingCallbackSampleData> faces;
  for (int i = 0; i < 5; ++i) {
    auto face = deze::facerec::vw_testing::faceOf(i, 1);
    face.emotions_count = 3;
    faces.push_back(face);
  }
  return faces;
}

void freeSamples(const StructStorage& record) {
  // The record holds an array of pointers to samples. This deletes the samples, not the array or
  // the record, so it may run only once per polled record.
  const auto* samples =
      static_cast<const deze::facerec::RawSampleImpl* const*>(record.getPointer(F::samples));
  for (int64_t i = 0; i < record.getInt64(F::samples_count); ++i) delete samples[i];
}

const StructStorage* storageOf(const void* handle) {
  return static_cast<const StructStorage*>(static_cast<const deze::facerec::apiObject*>(handle));
}

// The polled tracking record of a poll.
const StructStorage* pollRecord(const void* poll) {
  return storageOf(storageOf(poll)->getPointer(F::poll_tracking));
}

void BM_Poll(benchmark::State& state) {
  deze::facerec::vw_testing::Harness harness;
  harness.keep = false;
  FakeWorker vw(harness.params());
  deze::facerec::apiException* e = nullptr;
  vw.setThisVW(&harness, &e);
  // Polling only: the result is stored, and the first poll waits for it.
  vw.poolTrackResults(0, &e);
  vw.callTrackingCallback(0, 1, fiveFaces());
  // The result of this first poll is freed here, outside the timing.
  freeSamples(*pollRecord(vw.poolTrackResults(-1, &e)));
  for (auto _ : state) {
    const StructStorage* tracking = pollRecord(vw.poolTrackResults(0, &e));
    benchmark::DoNotOptimize(tracking->getInt64(F::samples_count));
    // The samples of each poll are deleted inside the loop, so their destruction is part of the
    // measured time, as destroyObjects is in the plain copy.
    freeSamples(*tracking);
  }
  if (e) state.SkipWithError("poll failed");
}
BENCHMARK(BM_Poll);

void BM_PlainRecordCopy(benchmark::State& state) {
  deze::facerec::TrackingCallbackDataNative source;
  const auto faces = fiveFaces();
  source.resize(5);
  for (int i = 0; i < 5; ++i) {
    source.samples[i] = faces[i].sample;
    source.sample_pointers[i] = new deze::facerec::RawSample(faces[i].sample);
  }
  source.convert2StructStorage(0, 1);
  for (auto _ : state) {
    auto copy = source.copy();
    const StructStorage storage = copy.convert2StructStorage(copy.stream_id, copy.frame_id);
    benchmark::DoNotOptimize(storage.getInt64(F::samples_count));
    // The copy's objects are destroyed only after the record made from it has been read.
    copy.destroyObjects();
  }
  source.destroyObjects();
}
BENCHMARK(BM_PlainRecordCopy);

}  // namespace

BENCHMARK_MAIN();
