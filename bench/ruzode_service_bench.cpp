// The recognition service and the local matcher, over the engine linked in:
// - Request: a service request through the queue to the recognition-service
//   node, which already holds the service, against a bare
//   RestrictedAccessContainer::access on the container it hands out (the
//   lock alone);
// - StoreUnmatched/N: LocalMatcher::searchAndUpdate of a template that
//   matches nothing, on a full gallery of N (capacity N, so every call
//   evicts one entry and rebuilds the index), against Search/N:
//   Recognizer::search of the same template on a prebuilt index of N. The
//   difference is what a new face costs beyond the lookup.
// Templates are four-bit method9v300 records with random features; random
// templates lie far beyond the matcher's threshold from each other.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "database/ruzode_service_request.h"
#include "face/local_matcher.h"
#include "queue/queue.h"
#include "recognition_service_rig.h"

namespace ruzode_service_bench {

using Context = vud::data::context::v2::Context;

using bench_support::RecognitionServiceRig;
const char* const kRecognizerFile = RecognitionServiceRig::kRecognizerFile;

// The shared rig, with templates of random features.
struct Rig : RecognitionServiceRig {
  Rig() : RecognitionServiceRig("ruzode_service_bench") {}

  // `count` templates of random features, the same for every caller.
  std::vector<LocalMatcher::TemplatePtr> templates(std::size_t count) const {
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> nibble(-7, 7);
    std::vector<LocalMatcher::TemplatePtr> made;
    made.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::string features(featureBytes(), '\0');
      for (char& byte : features) {
        byte = static_cast<char>((nibble(random) & 0xf) | ((nibble(random) & 0xf) << 4));
      }
      made.push_back(templateOf(features));
    }
    return made;
  }
};

Rig& rig() {
  static Rig made;
  return made;
}

void BM_Request(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    std::shared_ptr<ruzode_service::Container> got = ruzode_service::request(r.queue);
    benchmark::DoNotOptimize(got.get());
    if (got != r.service) {
      state.SkipWithError("the node answered another container");
      break;
    }
  }
}

void BM_ContainerAccess(benchmark::State& state) {
  Rig& r = rig();
  for (auto _ : state) {
    r.service->access(
        [](const ruzode_service::Handle& engine) { benchmark::DoNotOptimize(engine.get()); });
  }
}

void BM_StoreUnmatched(benchmark::State& state) {
  Rig& r = rig();
  const auto gallery = static_cast<std::size_t>(state.range(0));
  // Twice the gallery and one: a template comes back only after it has been
  // evicted.
  const std::vector<LocalMatcher::TemplatePtr> faces = r.templates(2 * gallery + 1);
  LocalMatcher matcher(deze::Config(kRecognizerFile), r.service, gallery);
  std::size_t next = 0;
  for (; next < gallery; ++next) matcher.searchAndUpdate(faces[next], "");
  for (auto _ : state) {
    benchmark::DoNotOptimize(matcher.searchAndUpdate(faces[next % faces.size()], ""));
    ++next;
  }
  if (matcher.size() != gallery) state.SkipWithError("the gallery left its capacity");
}

void BM_Search(benchmark::State& state) {
  Rig& r = rig();
  const auto gallery = static_cast<std::size_t>(state.range(0));
  const std::vector<LocalMatcher::TemplatePtr> faces = r.templates(gallery + 1);
  const std::vector<LocalMatcher::TemplatePtr> members(faces.begin(), faces.end() - 1);
  const auto index = r.reader->createIndex(members, 1, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.reader->search(deze::Recognizer::SEARCH_ACCELERATION_1,
                                              {faces.back()}, *index, LocalMatcher::kSearchDepth));
  }
}

BENCHMARK(BM_Request)->UseRealTime();
BENCHMARK(BM_ContainerAccess);
BENCHMARK(BM_StoreUnmatched)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Search)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace ruzode_service_bench

BENCHMARK_MAIN();
