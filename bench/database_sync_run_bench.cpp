// The face database's synchronisation runs:
// - the start-up load of 100 000 persons (setDatabase with the engine
//   stand-in's recogniser), against reading the same files with a bare loop
//   of std::ifstream and the JSON reader, and the first run of a store
//   without a platform: the load, then the sweep of files no map names
//   (the difference is the sweep's cost, paid once the persons are shared);
// - one run (updateDatabase) applying a batch of 10 000 ADD events from a
//   loopback platform, in events per second, against applying the same
//   events to the store directly and saving the map (the store's own cost);
// - churn by store size (20, 10 000, 100 000 persons): one run of a batch of
//   100 DELETE and ADD pairs interleaved, against one of 100 ADDs;
// Everything runs in fresh folders under $TMPDIR (or /tmp).
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "configuration_path.h"
#include "database/database_vud.h"
#include "database/uuid_mapper.h"
#include "database_bench_store.h"
#include "fake_engine.h"
#include "vud/data/json_serializer.h"

namespace {

using database_bench::addEvent;
using database_bench::kTemplateBytes;
using database_bench::payload;
using Context = vud::data::context::v2::Context;
namespace fs = std::filesystem;

constexpr int kLoadPersons = 100000;
constexpr int kEvents = 10000;
const char* const kTime = "1970-01-01T00:00:00.000000+00:00";


std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A workspace in a fresh folder: paths, the stand-in's service and a store.
// A fresh folder under $TMPDIR.
std::string freshFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/sync-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  return pattern;
}

class Workspace : public database_bench::StoreFolder {
 public:
  explicit Workspace(const std::string& host = "http://127.0.0.1:9")
      : StoreFolder(freshFolder(), host) {}
  ~Workspace() {
    store.reset();
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  DatabaseVUD& makeStore() {
    store.reset();
    mapper = std::make_shared<vud_db_utils::UuidMapper>(paths->vudDatabaseDir);
    auto container = std::make_shared<DatabaseVUD::ServiceContainer>();
    container->store(deze_testing::fakeServiceHandle(new deze_testing::FakeService(nullptr), conf));
    store = std::make_unique<DatabaseVUD>(nullptr, settings, paths,
                                          DatabaseVUD::DesiredRecognitionStats{}, true, mapper,
                                          false, container);
    return *store;
  }

  std::string person(int i) const {
    return paths->vudDatabaseDir + "/" + DatabaseVUD::generateDatabasePath(static_cast<uint64_t>(i)) +
           "/person_" + std::to_string(i);
  }

  std::shared_ptr<vud_db_utils::UuidMapper> mapper;
  std::unique_ptr<DatabaseVUD> store;
};

// n persons written straight into the store's layout of `made`.
void seed(Workspace& made, int n) {
  std::string table = std::to_string(n) + "\n";
  for (int i = 0; i < n; ++i) {
    const std::string who = std::to_string(i);
    const std::string folder = made.person(i);
    fs::create_directories(folder);
    std::ofstream(folder + "/lite_t-" + who + ".template", std::ios::binary)
        << deze_testing::fakeTemplateBytes(payload(i));
    std::ofstream(folder + "/meta_data.json") << R"({"profile_groups":["group-1"]})";
    std::ofstream(folder + "/matched_data.json")
        << R"({"person_id":)" << i << R"(,"person_uuid":"person-)" << who
        << R"(","profile_uuid":"profile-)" << who << R"(","recognition_score":0.0})";
    table += "profile-" + who + " t-" + who + " " + kTime + "\n";
  }
  std::ofstream(made.paths->vudDatabaseDir + "/.mapping_table") << table << "CORRECT\n";
}

// kLoadPersons persons written straight into the store's layout, once.
Workspace& seeded() {
  static const std::unique_ptr<Workspace> workspace = [] {
    auto made = std::make_unique<Workspace>();
    seed(*made, kLoadPersons);
    // One read of everything first, so that neither contender pays for a
    // cold cache.
    size_t bytes = 0;
    for (int i = 0; i < kLoadPersons; ++i) {
      const std::string folder = made->person(i);
      for (const std::string& file : {"/lite_t-" + std::to_string(i) + ".template",
                                      std::string("/meta_data.json"), std::string("/matched_data.json")})
        bytes += readAll(folder + file).size();
    }
    if (bytes == 0) throw std::runtime_error("nothing seeded");
    return made;
  }();
  return *workspace;
}

void BM_StartUpLoad(benchmark::State& state) {
  Workspace& workspace = seeded();
  uint64_t loaded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DatabaseVUD& store = workspace.makeStore();
    state.ResumeTiming();
    store.setDatabase(store.getDatabaseDirectory());
    state.PauseTiming();
    auto database = store.getDatabaseVector();
    loaded = (*database)["raw"].as<DatabaseVUD::TemplateList>().size();
    workspace.store.reset();
    state.ResumeTiming();
  }
  if (loaded != kLoadPersons) state.SkipWithError("persons missing");
  state.SetItemsProcessed(state.iterations() * kLoadPersons);
}
BENCHMARK(BM_StartUpLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FirstRunWithoutPlatform(benchmark::State& state) {
  Workspace& workspace = seeded();
  const Context host = workspace.settings["host"];
  workspace.settings["host"] = std::string();
  uint64_t loaded = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DatabaseVUD& store = workspace.makeStore();
    state.ResumeTiming();
    if (store.updateDatabase("", "") != DatabaseVUD::kSuccessUpdated) {
      state.SkipWithError("the run failed");
    }
    state.PauseTiming();
    auto database = store.getDatabaseVector();
    loaded = (*database)["raw"].as<DatabaseVUD::TemplateList>().size();
    workspace.store.reset();
    state.ResumeTiming();
  }
  workspace.settings["host"] = host;
  if (loaded != kLoadPersons) state.SkipWithError("persons missing");
  state.SetItemsProcessed(state.iterations() * kLoadPersons);
}
BENCHMARK(BM_FirstRunWithoutPlatform)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The baseline: the same three files per person, read and the documents
// parsed, nothing else.
void BM_BareReadLoop(benchmark::State& state) {
  Workspace& workspace = seeded();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<std::string> templates;
    std::vector<Context> documents;
    templates.reserve(kLoadPersons);
    documents.reserve(2 * static_cast<size_t>(kLoadPersons));
    for (int i = 0; i < kLoadPersons; ++i) {
      const std::string folder = workspace.person(i);
      templates.push_back(readAll(folder + "/lite_t-" + std::to_string(i) + ".template"));
      documents.push_back(vud::data::JSONSerializer::deserialize(readAll(folder + "/meta_data.json")));
      documents.push_back(
          vud::data::JSONSerializer::deserialize(readAll(folder + "/matched_data.json")));
    }
    bytes = templates.back().size();
  }
  if (bytes != kTemplateBytes + 8) state.SkipWithError("template missing");
  state.SetItemsProcessed(state.iterations() * kLoadPersons);
}
BENCHMARK(BM_BareReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The batch of kEvents ADD events, as the platform sends it.
const std::string& batchBody() {
  static const std::string body = [] {
    nlohmann::json events = nlohmann::json::array();
    for (int i = 0; i < kEvents; ++i) events.push_back(addEvent(std::to_string(i), i));
    return nlohmann::json{{"state", "s1"}, {"events", events}}.dump();
  }();
  return body;
}

// The platform: by default the batch for a request without state, nothing
// new after it; or what `answer` gives for the state sent (null as "").
struct Platform {
  using Answer = std::function<std::string(const std::string& state)>;
  explicit Platform(Answer answer = {}) : answer(std::move(answer)) {
    server.Post("/agent/sync", [this](const httplib::Request& request,
                                      httplib::Response& response) {
      const auto sent = nlohmann::json::parse(request.body, nullptr, false);
      const bool none = !sent.is_discarded() && sent.contains("state") && sent["state"].is_null();
      if (this->answer) {
        const std::string state =
            none || sent.is_discarded() ? std::string() : sent.value("state", std::string());
        response.set_content(this->answer(state), "application/json");
      } else if (none) {
        response.set_content(batchBody(), "application/json");
      } else {
        response.set_content(R"({"state": "s1"})", "application/json");
      }
    });
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Platform() {
    server.stop();
    thread.join();
  }
  std::string host() const { return "http://127.0.0.1:" + std::to_string(port); }

  Answer answer;
  httplib::Server server;
  std::thread thread;
  int port = 0;
};

void BM_SyncRunOfAdds(benchmark::State& state) {
  Platform platform;
  uint64_t persons = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto workspace = std::make_unique<Workspace>(platform.host());
    DatabaseVUD& store = workspace->makeStore();
    state.ResumeTiming();
    if (store.updateDatabase("", "") != DatabaseVUD::kSuccessUpdated) {
      state.SkipWithError("the run failed");
      return;
    }
    state.PauseTiming();
    persons = store.notFreeCount();
    workspace.reset();
    state.ResumeTiming();
  }
  if (persons != kEvents) state.SkipWithError("persons missing");
  state.counters["events"] = benchmark::Counter(static_cast<double>(state.iterations() * kEvents),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SyncRunOfAdds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The baseline: the same events, parsed once beforehand, applied to the
// store directly, and the map saved as the run saves it.
void BM_DirectAdds(benchmark::State& state) {
  Context batch = vud::data::JSONSerializer::deserialize(batchBody());
  uint64_t persons = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto workspace = std::make_unique<Workspace>();
    DatabaseVUD& store = workspace->makeStore();
    Context events = batch["events"];
    state.ResumeTiming();
    for (Context& event : events) {
      if (!store.addPerson(event["profileId"].get<std::string>(), event)) {
        state.SkipWithError("an ADD failed");
        return;
      }
    }
    if (!workspace->mapper->saveMapping()) state.SkipWithError("map not saved");
    state.PauseTiming();
    persons = store.notFreeCount();
    workspace.reset();
    state.ResumeTiming();
  }
  if (persons != kEvents) state.SkipWithError("persons missing");
  state.counters["events"] = benchmark::Counter(static_cast<double>(state.iterations() * kEvents),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DirectAdds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One run of a batch of 100 DELETE and ADD pairs interleaved (range 1 = 1),
// each DELETE taking the oldest person, or of 100 ADDs, on a store of
// range 0 persons; per iteration the run, with its one save of the map.
void BM_ChurnRun(benchmark::State& state) {
  constexpr int kPairs = 100;
  const int stored = static_cast<int>(state.range(0));
  const bool pairs = state.range(1) != 0;
  std::mutex mutex;
  std::map<std::string, std::string> batches;
  Platform platform([&](const std::string& sent) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto batch = batches.find(sent);
    if (batch != batches.end()) return batch->second;
    return nlohmann::json{{"state", sent.empty() ? "c0" : sent}}.dump();
  });
  Workspace workspace(platform.host());
  seed(workspace, stored);
  DatabaseVUD& store = workspace.makeStore();
  if (store.updateDatabase("", "") != DatabaseVUD::kSuccessUpdated) {
    state.SkipWithError("the load failed");
    return;
  }
  std::vector<std::string> oldest;
  for (int i = 0; i < stored; ++i) oldest.push_back(std::to_string(i));
  size_t first = 0;
  int fresh = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    nlohmann::json events = nlohmann::json::array();
    for (int k = 0; k < kPairs; ++k) {
      if (pairs) {
        events.push_back({{"type", "DELETE"}, {"profileId", "profile-" + oldest[first++]}});
      }
      const std::string who = "n" + std::to_string(fresh++);
      events.push_back(addEvent(who, fresh));
      oldest.push_back(who);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      batches["c" + std::to_string(run)] =
          nlohmann::json{{"state", "c" + std::to_string(run + 1)}, {"events", events}}.dump();
    }
    ++run;
    state.ResumeTiming();
    if (store.updateDatabase("", "") != DatabaseVUD::kSuccessUpdated) {
      state.SkipWithError("the run failed");
      return;
    }
  }
  const uint64_t expected = static_cast<uint64_t>(stored) + (pairs ? 0 : kPairs * run);
  if (store.notFreeCount() != expected) state.SkipWithError("persons missing");
  state.counters["ms_per_event_pair"] = benchmark::Counter(
      static_cast<double>(kPairs * state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChurnRun)
    ->ArgsProduct({{20, 10000, 100000}, {1, 0}})
    ->ArgNames({"stored", "pairs"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
