// generateUUID (kernel entropy on every call) against the obvious alternative,
// a process-wide Mersenne Twister behind a mutex.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "vud/utils/uuid.h"

namespace uuid_bench {

std::string twisterUUID() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  uint64_t halves[2];
  {
    // The engine is shared by all calling threads and mt19937_64 is not thread-safe, so both draws
    // happen under the lock; formatting works on locals and stays outside it.
    std::lock_guard<std::mutex> lock(mutex);
    halves[0] = engine();
    halves[1] = engine();
  }
  unsigned char bytes[16];
  // Low byte first: byte 10 is halves[1] >> 16, whatever the machine's byte order.
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(halves[i / 8] >> (8 * (i % 8)));
  // Version 4 and the variant bits: 0xff becomes 0x4f here and 0xbf in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (int i = 0; i < 16; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0x0f];
    // Groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens fill the reserved 36.
    if (i == 3 || i == 5 || i == 7 || i == 9) text += '-';
  }
  return text;
}

template <std::string (*Make)()>
void BM_Uuid(benchmark::State& state) {
  size_t length = 0;
  for (auto _ : state) {
    std::string id = Make();
    benchmark::DoNotOptimize(id);
    length += id.size();
  }
  // Both counts are this thread's own.
  if (length != 36 * static_cast<size_t>(state.iterations())) state.SkipWithError("bad length");
}

// Runs with 1, 2 and 4 threads.
BENCHMARK_TEMPLATE(BM_Uuid, vud::utils::generateUUID)->ThreadRange(1, 4);
BENCHMARK_TEMPLATE(BM_Uuid, twisterUUID)->ThreadRange(1, 4);

}  // namespace uuid_bench

BENCHMARK_MAIN();
