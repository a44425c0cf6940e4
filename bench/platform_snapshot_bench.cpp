// The platform snapshot of 100 ongoing persons: the documents of every
// person (contextualize) written as the BSON the platform receives, against
// contextualize alone, the part the projection cannot avoid.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "processes/contextualize_settings.h"
#include "processes/human_process.h"
#include "vud/data/bson_serializer.h"

namespace {

using vud::data::context::v2::Context;
using vud::data::processes::HumanProcess;

constexpr int kPersons = 100;

struct Persons {
  Persons() {
    auto settings = std::make_shared<vud::data::events::details::UniversalContextualizeSettings>();
    for (int i = 0; i < kPersons; ++i) {
      auto person = std::make_shared<HumanProcess>(counter, 1700000000000ull + i, "cam1", "Cam 1");
      person->contextualizeSettings = settings;
      all.push_back(std::move(person));
    }
  }
  Context documents() const {
    Context list;
    for (const auto& person : all) {
      auto lock = person->getLocker();
      Context own = person->contextualize();
      for (std::size_t i = 0; i < own.size(); ++i) list.push_back(own[static_cast<long>(i)]);
    }
    return list;
  }
  std::shared_ptr<unsigned int> counter = std::make_shared<unsigned int>(0);
  std::vector<std::shared_ptr<HumanProcess>> all;
};

void BM_ContextualizeOnly(benchmark::State& state) {
  Persons persons;
  std::size_t count = 0;
  for (auto _ : state) {
    Context list = persons.documents();
    count = list.size();
    benchmark::DoNotOptimize(list);
  }
  if (count != static_cast<std::size_t>(kPersons)) state.SkipWithError("wrong document count");
}
BENCHMARK(BM_ContextualizeOnly)->Unit(benchmark::kMicrosecond);

void BM_ContextualizeAndBson(benchmark::State& state) {
  Persons persons;
  std::size_t bytes = 0;
  for (auto _ : state) {
    Context data;
    data["processes"] = persons.documents();
    std::vector<unsigned char> posted = vud::data::context::v2::BSONSerializer::serialize(
        data, "IMAGE", ".png", "__force_no_compression", "", 100);
    bytes = posted.size();
    benchmark::DoNotOptimize(posted);
  }
  if (bytes < static_cast<std::size_t>(kPersons)) state.SkipWithError("document too small");
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ContextualizeAndBson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
