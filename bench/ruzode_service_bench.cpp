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
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "configuration_path.h"
#include "database/ruzode_service_request.h"
#include "deze/service.h"
#include "face/local_matcher.h"
#include "face/ruzode_service_handler.h"
#include "logger.h"
#include "queue/queue.h"
#include "recognizer/method_catalogue.h"
#include "settings_answerer.h"

namespace ruzode_service_bench {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;

const char* const kRecognizerFile = "method9v300_recognizer.xml";

std::string word(uint32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(&bytes[0], &value, 4);
  return bytes;
}

// A workspace whose engine configuration folder holds the committed
// recogniser file, the queue with the recognition-service node, and the
// service it made, for the whole program.
struct Rig {
  Rig() {
    std::string pattern = (fs::temp_directory_path() / "ruzode_service_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    const fs::path conf = folder / "ws" / "conf" / "facerec";
    fs::create_directories(conf);
    fs::copy_file(fs::path(VUD_BENCH_FACE_ENGINE_CONF) / kRecognizerFile, conf / kRecognizerFile);
    std::ofstream(folder / "log_params.json") << R"({"sev_level": "ERROR"})";
    logger = std::make_shared<Logger>((folder / "log_params.json").string(),
                                      (folder / "log").string());
    paths = std::make_shared<ConfigurationPath>((folder / "ws").string());
    paths->setPaths();
    queue = std::make_shared<Queue>(logger, 1);
    queue->addWorker(std::make_shared<bench_support::SettingsAnswerer>(
        queue, Context{{"static_configuration", Context{}}}));
    addRuzodeServiceHandler(queue, logger, paths, (folder / "ws" / "lib" / "rozurezrec.so").string());
    service = ruzode_service::request(queue);
    service->access([&](const ruzode_service::Handle& engine) {
      reader = engine->createRecognizer(deze::Config(kRecognizerFile), false, true, false);
    });
  }
  ~Rig() {
    queue->purgeQueueRuntime();
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  // `count` templates of random features, the same for every caller.
  std::vector<LocalMatcher::TemplatePtr> templates(std::size_t count) const {
    using deze::facerec::cnnrimpl::methodRow;
    const auto& row = methodRow(deze::facerec::cnnrimpl::MethodId::METHOD9v300);
    std::mt19937 random(1234);
    std::uniform_int_distribution<int> nibble(-7, 7);
    std::vector<LocalMatcher::TemplatePtr> made;
    made.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::string features((row.feature_size + row.small_feature_size) / 2, '\0');
      for (char& byte : features) {
        byte = static_cast<char>((nibble(random) & 0xf) | ((nibble(random) & 0xf) << 4));
      }
      std::istringstream record(word(row.begin_label) + features + word(row.end_label));
      made.push_back(reader->loadTemplate(record));
    }
    return made;
  }

  fs::path folder;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ruzode_service::Container> service;
  deze::light_shared_ptr<deze::Recognizer> reader;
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
    r.service->access([](const ruzode_service::Handle& engine) {
      benchmark::DoNotOptimize(engine.get());
    });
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
