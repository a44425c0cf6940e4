// Handing one value to another thread and one back: a pair of spoilable
// promises reused for every value, against a fresh std::promise/std::future
// pair per value (the next pair's future travels with the value).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "vud/utils/spoilable_future.h"

namespace {

void BM_SpoilableRoundTrip(benchmark::State& state) {
  vud::spoilable_future::promise<int64_t> ping;
  vud::spoilable_future::promise<int64_t> pong;
  auto pings = ping.get_future();
  auto pongs = pong.get_future();
  std::thread echo([&] {
    for (;;) {
      const int64_t value = pings.get();
      if (value < 0) return;
      pong.set_value(value + 1);
    }
  });
  int64_t sent = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    ping.set_value(int64_t{sent});
    sum += pongs.get();
    ++sent;
  }
  ping.set_value(-1);
  echo.join();
  if (sum != sent * (sent + 1) / 2) state.SkipWithError("values lost");
  state.SetItemsProcessed(state.iterations());
}

struct Ping {
  int64_t value = 0;
  std::promise<int64_t> reply;
  // The future of the next value (a future cannot hold its own type).
  std::unique_ptr<std::future<Ping>> next;
};

void BM_StdPromisePerValueRoundTrip(benchmark::State& state) {
  std::promise<Ping> current;
  std::thread echo([pings = current.get_future()]() mutable {
    for (;;) {
      Ping ping = pings.get();
      if (ping.value < 0) return;
      ping.reply.set_value(ping.value + 1);
      pings = std::move(*ping.next);
    }
  });
  int64_t sent = 0;
  int64_t sum = 0;
  for (auto _ : state) {
    std::promise<int64_t> reply;
    std::future<int64_t> replies = reply.get_future();
    std::promise<Ping> next;
    current.set_value(
        Ping{sent, std::move(reply), std::make_unique<std::future<Ping>>(next.get_future())});
    sum += replies.get();
    current = std::move(next);
    ++sent;
  }
  current.set_value(Ping{-1, {}, {}});
  echo.join();
  if (sum != sent * (sent + 1) / 2) state.SkipWithError("values lost");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SpoilableRoundTrip)->UseRealTime();
BENCHMARK(BM_StdPromisePerValueRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
