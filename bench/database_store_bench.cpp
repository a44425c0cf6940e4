// The face database's person store and identifier map:
// - ADD events for 10 000 persons through DatabaseVUD with the engine
//   stand-in's recogniser, then the identifier map's save that makes them
//   durable, against writing the same three files per person with
//   create_directories and std::ofstream (the file work alone);
// - saveMapping and loadMapping of 100 000 slots, against writing and reading
//   the same lines with a plain stream loop.
// Everything runs in a fresh folder under $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "configuration_path.h"
#include "database/curl_request.h"
#include "database/database_vud.h"
#include "database/uuid_mapper.h"
#include "fake_engine.h"

namespace {

using Context = vud::data::context::v2::Context;
namespace fs = std::filesystem;

constexpr int kPersons = 10000;
constexpr int kSlots = 100000;
constexpr size_t kTemplateBytes = 360;
const char* const kTime = "1970-01-01T00:00:00.000000+00:00";

class Folder {
 public:
  Folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/store-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

// A UUID-shaped text per i, spread as random UUIDs are (they differ early).
std::string profile(int i) {
  uint64_t a = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(i + 1);
  uint64_t b = a ^ (a >> 29) ^ 0xbf58476d1ce4e5b9ull;
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-4%03x-8%03x-%012llx",
                static_cast<unsigned>(a >> 32), static_cast<unsigned>(a >> 16) & 0xffffu,
                static_cast<unsigned>(a) & 0xfffu, static_cast<unsigned>(b >> 52) & 0xfffu,
                static_cast<unsigned long long>(b & 0xffffffffffffull));
  return text;
}

std::string payload(int i) {
  std::string bytes(kTemplateBytes, '\0');
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + i) & 0xff);
  return bytes;
}

void BM_AddEvents(benchmark::State& state) {
  // Events made once: the platform's Base64 text of a stand-in template.
  std::vector<Context> events;
  for (int i = 0; i < kPersons; ++i) {
    const std::string bytes = deze_testing::fakeTemplateBytes(payload(i));
    Context event;
    event["personId"] = "person-" + std::to_string(i);
    event["template"]["id"] = "tpl-" + std::to_string(i);
    event["template"]["type"] = std::string("face");
    event["template"]["binaryData"] = http::request::CurlRequest::toBase64(
        reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    events.push_back(event);
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto workspace = std::make_unique<Folder>();
    const std::string conf = workspace->path + "/conf/";
    fs::create_directories(conf);
    std::ofstream(conf + "method9v300_recognizer.xml") << "configuration";
    auto paths = std::make_shared<ConfigurationPath>(workspace->path);
    fs::create_directories(paths->vudDatabaseDir);
    auto mapper = std::make_shared<vud_db_utils::UuidMapper>(paths->vudDatabaseDir);
    auto container = std::make_shared<DatabaseVUD::ServiceContainer>();
    container->store(deze_testing::fakeServiceHandle(new deze_testing::FakeService(nullptr), conf));
    Context settings;
    settings["sync_database_timeout"] = int64_t{30};
    settings["try_sync_database_timeout"] = int64_t{5};
    settings["host"] = std::string("http://127.0.0.1:9");
    settings["VUD_dictionary"]["template_lite"] = std::string("lite");
    settings["VUD_method_version"]["last_template_version"] = std::string("template9v300");
    auto store = std::make_unique<DatabaseVUD>(nullptr, settings, paths,
                                               DatabaseVUD::DesiredRecognitionStats{}, true,
                                               mapper, false, container);
    state.ResumeTiming();

    for (int i = 0; i < kPersons; ++i) {
      if (!store->addPerson(profile(i), events[static_cast<size_t>(i)])) {
        state.SkipWithError("an ADD failed");
        return;
      }
    }

    // The batch ends with the map saved, which brings the person files to disk.
    if (!mapper->saveMapping()) state.SkipWithError("map not saved");

    state.PauseTiming();
    if (store->notFreeCount() != kPersons) state.SkipWithError("persons missing");
    store.reset();
    workspace.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPersons);
}

// The baseline: the same folders and files, written directly.
void BM_AddFilesOnly(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto workspace = std::make_unique<Folder>();
    state.ResumeTiming();
    for (int i = 0; i < kPersons; ++i) {
      const std::string folder = workspace->path + "/" + DatabaseVUD::generateDatabasePath(
                                                             static_cast<uint64_t>(i)) +
                                 "/person_" + std::to_string(i);
      fs::create_directories(folder);
      std::ofstream(folder + "/lite_tpl-" + std::to_string(i) + ".template", std::ios::binary)
          << deze_testing::fakeTemplateBytes(payload(i));
      std::ofstream(folder + "/meta_data.json") << "null";
      std::ofstream(folder + "/matched_data.json")
          << R"({"person_id":)" << i << R"(,"person_uuid":"person-)" << i
          << R"(","profile_uuid":")" << profile(i) << R"(","recognition_score":0.0})";
    }
    state.PauseTiming();
    workspace.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kPersons);
}

// A mapper of kSlots slots, every tenth free.
std::shared_ptr<vud_db_utils::UuidMapper> filledMapper(const std::string& folder) {
  auto mapper = std::make_shared<vud_db_utils::UuidMapper>(folder);
  for (int i = 0; i < kSlots; ++i) mapper->setUuid(profile(i), "tpl-" + std::to_string(i), kTime, true);
  for (uint64_t id = 0; id < kSlots; id += 10) mapper->removeId(id);
  return mapper;
}

void BM_SaveMapping(benchmark::State& state) {
  Folder folder;
  auto mapper = filledMapper(folder.path);
  for (auto _ : state) {
    if (!mapper->saveMapping()) state.SkipWithError("not saved");
  }
  state.SetItemsProcessed(state.iterations() * kSlots);
}

void BM_LoadMapping(benchmark::State& state) {
  Folder folder;
  filledMapper(folder.path)->saveMapping();
  vud_db_utils::UuidMapper mapper(folder.path);
  for (auto _ : state) {
    mapper.loadMapping();
    benchmark::DoNotOptimize(mapper.length());
  }
  if (mapper.length() != kSlots) state.SkipWithError("slots missing");
  state.SetItemsProcessed(state.iterations() * kSlots);
}

// The baseline of both: the same lines through a plain stream, each way.
void BM_PlainStreamWrite(benchmark::State& state) {
  Folder folder;
  std::vector<std::string> slots;
  for (int i = 0; i < kSlots; ++i) {
    slots.push_back(i % 10 == 0 ? std::string("-1")
                                : profile(i) + " tpl-" + std::to_string(i) + " " + kTime);
  }
  const std::string path = folder.path + "/.mapping_table";
  for (auto _ : state) {
    std::ofstream out(path, std::ios::trunc);
    out << slots.size() << "\n";
    for (const auto& line : slots) out << line << "\n";
    out << "CORRECT\n";
  }
  state.SetItemsProcessed(state.iterations() * kSlots);
}

void BM_PlainStreamRead(benchmark::State& state) {
  Folder folder;
  filledMapper(folder.path)->saveMapping();
  const std::string path = folder.path + "/.mapping_table";
  for (auto _ : state) {
    std::ifstream in(path);
    size_t count = 0;
    in >> count;
    std::vector<std::string> slots;
    slots.reserve(count);
    std::string word, templateId, time;
    for (size_t i = 0; i < count && in >> word; ++i) {
      if (word != "-1") in >> templateId >> time;
      slots.push_back(word);
    }
    if (slots.size() != kSlots) state.SkipWithError("slots missing");
    benchmark::DoNotOptimize(slots.data());
  }
  state.SetItemsProcessed(state.iterations() * kSlots);
}

BENCHMARK(BM_AddEvents)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AddFilesOnly)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SaveMapping)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainStreamWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadMapping)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainStreamRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
