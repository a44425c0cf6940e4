// The matcher node's functors on the bench's thread (no queue hop), over a
// gallery of N persons with random features:
// - ShareToIndexInUse/N: a database share handled (entries copied, index
//   rebuilt, swapped in) and the first promised request answered from the
//   new index, against CreateIndex/N: Recognizer::createIndex over the same
//   templates alone, with the same thread count;
// - PromisedMatch/N: one promised request (request built, the slot
//   unwrapped, searched, the candidate written, the future fulfilled),
//   against BareSearch/N: Recognizer::search with k = 1 on an index of the
//   same gallery.
// - StoreBytesPerPerson/N (10 000, 100 000): the bytes a person costs, part
//   by part, with the face database loaded from disk as at a restart (the
//   method's template files of random features, 36-character UUIDs): the
//   identifier map, the store's entries and templates, and the matcher's
//   share of them (its copy of the entries, and the index alone), from the
//   allocator's count of bytes in use.
// The matching-only recogniser needs no network: a workspace laid out by
// the agent's test helper (without keys or the test engine root) serves.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "configuration_path.h"
#include "database/database_vud.h"
#include "database/ruzode_service_request.h"
#include "database/uuid_mapper.h"
#include "deze/service.h"
#include "direct_node.h"
#include "face/concurrent_attribute_split_helpers.h"
#include "face/generic_matcher_handler.h"
#include "face_engine_workspace.h"
#include "process_memory.h"
#include "vud/data/context_path.h"

namespace face_matching_bench {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using TemplateHandle = deze::light_shared_ptr<deze::Template>;
using TemplateList = std::vector<TemplateHandle>;
using vud::data::ContextPath;

const char* const kRecognizerFile = "method9v300_recognizer.xml";

// The engine service over a temporary configuration folder, a reader of the
// method's records and one gallery per size.
struct Rig {
  Rig() {
    std::string pattern = (fs::temp_directory_path() / "face_matching_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    folder = pattern;
    ::setenv("VUD_SOURCE_DIR", VUD_BENCH_SOURCE_DIR, 0);
    face_engine_workspace::Options files;
    files.keys = false;
    files.share = false;
    const std::string confDir = face_engine_workspace::layOut(folder.string(), files);
    engine = deze::RorurudAreravo::createService((folder / "lib" / "rozurezrec.so").string(),
                                                 confDir);
    service->store(engine);
    reader = engine->createRecognizer(deze::Config(kRecognizerFile), false, true, false);
  }
  ~Rig() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }

  TemplateHandle randomTemplate(std::mt19937& random) const {
    // The 32 short elements too: the accelerated search ranks by them first.
    std::vector<int> values(512 + 32);
    std::uniform_int_distribution<int> code(-7, 7);
    for (int& v : values) v = code(random);
    std::istringstream record(
        face_engine_workspace::templateRecordOf(face_engine_workspace::featuresOf(values)));
    return reader->loadTemplate(record);
  }

  // The gallery of `persons` as the synchronisation node shares it.
  const std::shared_ptr<Context>& database(int persons) {
    std::shared_ptr<Context>& made = databases[persons];
    if (made) return made;
    std::mt19937 random(static_cast<unsigned>(persons));
    TemplateList raw;
    made = std::make_shared<Context>();
    Context& data = (*made)["data"];
    data.reserve(static_cast<std::size_t>(persons));
    for (int i = 0; i < persons; ++i) {
      raw.push_back(randomTemplate(random));
      Context entry;
      entry["person_id"] = static_cast<uint64_t>(i);
      entry["person_matched_data"]["profile_uuid"] = "p-" + std::to_string(i);
      entry["person_meta_data"]["profile_groups"] = Context({});
      data.push_back(std::move(entry));
    }
    (*made)["raw"] = raw;
    (*made)["template_version"] = std::string("template9v300");
    (*made)["mutex"] = std::make_shared<std::mutex>();
    return made;
  }
  const TemplateList& templates(int persons) {
    return database(persons)->at("raw").as<TemplateList>();
  }

  // A matcher node with its block as the settings fetch makes it.
  std::unique_ptr<node_testing::DirectNode> node() const {
    auto made = std::make_unique<node_testing::DirectNode>(getMatcherHandler().description);
    Context settings;
    settings["facerec_service"] = service;
    settings["VUD_method_version"]["last_template_version"] = "template9v300";
    settings["recognizer_override_parameters"] = Context();
    settings["processing_scale_factor"] = 1.0f;
    settings["ref_count"] = uint64_t{0};
    settings["search_k"] = int64_t{1};
    settings["desired_score"] = 0.0f;
    settings["desired_far"] = 0.01f;
    settings["desired_frr"] = 0.0f;
    made->block = std::make_shared<RuzodeMatchingProcessingBlock>(settings);
    return made;
  }

  fs::path folder;
  ruzode_service::Handle engine;
  std::shared_ptr<ruzode_service::Container> service =
      std::make_shared<ruzode_service::Container>();
  deze::light_shared_ptr<deze::Recognizer> reader;
  std::map<int, std::shared_ptr<Context>> databases;
};

Rig& rig() {
  static Rig instance;
  return instance;
}

// A request with one promised match for `query`; its future in `future`.
Context promised(const TemplateHandle& query, cash::ContextFuture* future) {
  cash::ContextPromise promise;
  *future = promise.get_future();
  Context object;
  object["template"] = query;
  object["match_result"]["future"] = promise.get_future();
  object["match_result"]["promise"] = std::move(promise);
  Context request;
  request["objects"].push_back(std::move(object));
  request["face_match_result_paths"].push_back(
      ContextPath() / ContextPath::StringEntry("objects") / ContextPath::IntegerEntry(0) /
      ContextPath::StringEntry("match_result"));
  return request;
}

// Fails the run unless the request found person `expected`.
void check(benchmark::State& state, const cash::ContextFuture& future, int expected) {
  if (future.status() != vud::spoilable_future::future_status::ready) {
    state.SkipWithError("the promised match was not fulfilled");
    return;
  }
  const Context result = future.get();
  if (result.at("candidates").empty() ||
      result.at("candidates")[0].at("person_id").get<uint64_t>() !=
          static_cast<uint64_t>(expected)) {
    state.SkipWithError("the promised match named another person");
  }
}

void BM_ShareToIndexInUse(benchmark::State& state) {
  const int persons = static_cast<int>(state.range(0));
  Rig& r = rig();
  const std::shared_ptr<Context>& database = r.database(persons);
  const TemplateHandle query = r.templates(persons)[persons / 2];
  const auto node = r.node();
  for (auto _ : state) {
    Context share;
    share["database"] = database;
    node->push("share_database", std::move(share));
    cash::ContextFuture future;
    node->push("face_matching_request", promised(query, &future));
    check(state, future, persons / 2);
  }
}

void BM_CreateIndex(benchmark::State& state) {
  const int persons = static_cast<int>(state.range(0));
  Rig& r = rig();
  const TemplateList& templates = r.templates(persons);
  const auto threads =
      static_cast<int32_t>(generic_matcher::searchThreadCount(1.0f, 0));
  for (auto _ : state) benchmark::DoNotOptimize(r.reader->createIndex(templates, threads, 0));
}

void BM_PromisedMatch(benchmark::State& state) {
  const int persons = static_cast<int>(state.range(0));
  Rig& r = rig();
  const TemplateHandle query = r.templates(persons)[persons / 3];
  const auto node = r.node();
  Context share;
  share["database"] = r.database(persons);
  node->push("share_database", std::move(share));
  for (auto _ : state) {
    cash::ContextFuture future;
    node->push("face_matching_request", promised(query, &future));
    check(state, future, persons / 3);
  }
}

void BM_BareSearch(benchmark::State& state) {
  const int persons = static_cast<int>(state.range(0));
  Rig& r = rig();
  const TemplateList& templates = r.templates(persons);
  const auto index = r.reader->createIndex(templates, 1, 0);
  const TemplateHandle query = templates[static_cast<std::size_t>(persons / 3)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        r.reader->search(deze::Recognizer::SEARCH_ACCELERATION_1, {query}, *index, 1));
  }
}

BENCHMARK(BM_ShareToIndexInUse)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateIndex)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromisedMatch)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSearch)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A UUID-shaped text of `kind` (one letter) and i.
std::string uuidOf(char kind, int i) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%c000-4000-8000-%012d", static_cast<unsigned>(i) * 2654435761u,
                kind, i);
  return text;
}

// `persons` persons of random templates in the store's layout under `db`,
// with their identifier map.
void seedStore(Rig& r, const std::string& db, int persons) {
  std::mt19937 random(static_cast<unsigned>(persons));
  std::ofstream table(db + "/.mapping_table");
  table << persons << "\n";
  for (int i = 0; i < persons; ++i) {
    const std::string folder =
        db + "/" + DatabaseVUD::generateDatabasePath(static_cast<uint64_t>(i)) + "/person_" +
        std::to_string(i);
    fs::create_directories(folder);
    const std::string templateId = uuidOf('t', i);
    std::ofstream out(folder + "/lite_" + templateId + ".template", std::ios::binary);
    r.randomTemplate(random)->save(out);
    std::ofstream(folder + "/meta_data.json") << R"({"profile_groups":[")" << uuidOf('g', i % 10)
                                              << R"("]})";
    std::ofstream(folder + "/matched_data.json")
        << R"({"person_id":)" << i << R"(,"person_uuid":")" << uuidOf('e', i)
        << R"(","profile_uuid":")" << uuidOf('p', i) << R"(","recognition_score":0.0})";
    table << uuidOf('p', i) << " " << templateId << " " << DatabaseVUD::kPersonTime << "\n";
  }
  table << "CORRECT\n";
}

void BM_StoreBytesPerPerson(benchmark::State& state) {
  const int persons = static_cast<int>(state.range(0));
  Rig& r = rig();
  const fs::path root = r.folder / ("store-" + std::to_string(persons));
  fs::create_directories(root);
  auto paths = std::make_shared<ConfigurationPath>(root.string());
  fs::create_directories(paths->vudDatabaseDir);
  seedStore(r, paths->vudDatabaseDir, persons);
  Context settings;
  settings["sync_database_timeout"] = int64_t{30};
  settings["try_sync_database_timeout"] = int64_t{5};
  settings["token"] = std::string("bench-token");
  settings["VUD_dictionary"]["template_lite"] = std::string("lite");
  settings["VUD_method_version"]["last_template_version"] = std::string("template9v300");
  auto container = std::make_shared<DatabaseVUD::ServiceContainer>();
  container->store(r.engine);
  const auto perPerson = [persons](size_t from, size_t to) {
    return (static_cast<double>(to) - static_cast<double>(from)) / persons;
  };
  for (auto _ : state) {
    const size_t start = bench_memory::heapInUse();
    auto mapper = std::make_shared<vud_db_utils::UuidMapper>(paths->vudDatabaseDir);
    const size_t mapped = bench_memory::heapInUse();
    DatabaseVUD store(nullptr, settings, paths, {}, true, mapper, false, container);
    // The store's recogniser is made once, whatever the store holds.
    const size_t made = bench_memory::heapInUse();
    store.setDatabase(store.getDatabaseDirectory());
    const size_t loaded = bench_memory::heapInUse();
    auto database = store.getDatabaseVector();
    if ((*database)["raw"].as<TemplateList>().size() != static_cast<size_t>(persons)) {
      state.SkipWithError("persons missing");
      return;
    }
    size_t indexed = 0;
    size_t blockMade = 0;
    size_t shared = 0;
    {
      const auto index =
          r.reader->createIndex((*database)["raw"].as<TemplateList>(), 1, 0);
      indexed = bench_memory::heapInUse();
    }
    {
      const auto node = r.node();
      blockMade = bench_memory::heapInUse();
      if (generic_matcher::updateDatabase(node->block.get(), *database, [](auto, auto) {}) !=
          static_cast<uint64_t>(persons)) {
        state.SkipWithError("the matcher took fewer persons");
      }
      shared = bench_memory::heapInUse();
    }
    const size_t matcherGone = bench_memory::heapInUse();
    {
      std::lock_guard<std::mutex> lock(*accessDatabaseMutex(*database));
      (*database)["data"] = Context();
    }
    const double entries = perPerson(bench_memory::heapInUse(), matcherGone);
    state.counters["map_B"] = perPerson(start, mapped);
    state.counters["store_B"] = perPerson(made, loaded);
    state.counters["entries_B"] = entries;
    state.counters["templates_B"] = perPerson(made, loaded) - entries;
    state.counters["index_B"] = perPerson(loaded, indexed);
    state.counters["matcher_share_B"] = perPerson(blockMade, shared);
    state.counters["total_B"] =
        perPerson(start, mapped) + perPerson(made, loaded) + perPerson(blockMade, shared);
    state.counters["recogniser_MB"] = (static_cast<double>(made) - mapped) / 1e6;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
BENCHMARK(BM_StoreBytesPerPerson)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace face_matching_bench

BENCHMARK_MAIN();
