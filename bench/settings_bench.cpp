// The settings store's update round trip and its settings request.
//
// Update: one member of one document changed through updateSettings, the
// answer received, for 10 and 100 documents of about 2 KiB; once with a
// change of an ordinary document and once with a change of the 50-node
// pipeline document, which the store compiles again. Beside it the floor of
// the store's disk work with plain nlohmann::json: the same documents
// written (all of them, or only the changed one) and all read back and
// parsed.
//
// Checks: what the checks of a posted update cost alone, on 100 changed
// documents.
//
// Writing: all documents of an update of 10 and 100 documents written the
// way the store writes them (a temporary in the same folder, flushed to the
// disk, renamed over the document) against the in-place write it replaced
// (truncate and write), the baseline.
//
// Request: getSettings against a bare pseudo-synchronous request to an echo
// worker (an inbox and a thread, as the store has), both unskippable.
//
// Each checks its result after the loop.
#include "configuration_path.h"
#include "filesystem_utils.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "queue/settings_data.h"
#include "settings/reconfiguration_handler.h"
#include "settings/settings_checks.h"
#include "vud/data/json_serializer.h"

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace settings_bench {

namespace fs = boost::filesystem;
using Context = vud::data::context::v2::Context;

constexpr int kPipelineNodes = 50;

// A folder of its own, removed at the end.
class Workspace {
 public:
  Workspace()
      : path((fs::temp_directory_path() / fs::unique_path("settings-bench-%%%%%%%%")).string()) {
    fs::create_directories(path + "/config");
  }
  ~Workspace() {
    boost::system::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string path;
};

// About 2 KiB of settings in tab-indented JSON.
nlohmann::json document(int index) {
  nlohmann::json doc = nlohmann::json::object();
  doc["enabled"] = true;
  doc["name"] = "document-" + std::to_string(index);
  for (int i = 0; i < 24; ++i) {
    doc["entries"].push_back(
        {{"id", "entry-" + std::to_string(i)}, {"weight", 0.25 * i}, {"limit", i * 10}});
  }
  return doc;
}

// A chain of kPipelineNodes nodes, the first a camera.
nlohmann::json pipeline(const std::string& tag) {
  nlohmann::json doc;
  doc["relations"] = nlohmann::json::object();
  for (int i = 0; i < kPipelineNodes; ++i) {
    const std::string id = "n" + std::to_string(i);
    nlohmann::json node = {{"internal_name", "Kind"}, {"id", id}, {"tag", tag}};
    node["gates"] = {{{"id", id + "-in"}, {"kind", "in"}}, {{"id", id + "-out"}, {"kind", "out"}}};
    if (i == 0) node["color_camera"] = {{"id", "stream"}};
    doc["pipelines"].push_back(node);
    if (i > 0) doc["relations"][id + "-in"] = {"n" + std::to_string(i - 1) + "-out"};
  }
  return doc;
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeDocuments(const Workspace& workspace, int count) {
  for (int i = 0; i < count; ++i) {
    writeText(workspace.path + "/config/doc" + std::to_string(i) + ".json",
              document(i).dump(1, '\t'));
  }
  writeText(workspace.path + "/config/zazad_system.json", pipeline("0").dump(1, '\t'));
}

// --- The store -----------------------------------------------------------------

struct StoreRig {
  explicit StoreRig(int documents) {
    writeDocuments(workspace, documents);
    paths = std::make_shared<ConfigurationPath>(workspace.path);
    queue = std::make_shared<Queue>(nullptr, 1);
    SettingsFetchRhythm quiet;
    quiet.unit = std::chrono::hours(1);
    store = std::make_shared<ReconfigurationHandler>(queue, logger, paths, Context(), quiet);
    queue->addWorker(store);
  }
  ~StoreRig() {
    store.reset();
    queue->purgeQueueRuntime();
  }
  Workspace workspace;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ReconfigurationHandler> store;
};

void BM_UpdateRoundTrip(benchmark::State& state) {
  const int documents = static_cast<int>(state.range(0));
  const bool recompile = state.range(1) != 0;
  StoreRig rig(documents);
  long round = 0;
  unsigned long changed = 0;
  for (auto _ : state) {
    ++round;
    ReconfigurationHandler::updateSettings(
        rig.queue,
        [&](Context& settings) {
          if (recompile) {
            settings["zazad_system"]["pipelines"][0L]["tag"] = std::to_string(round);
          } else {
            settings["doc0"]["entries"][0L]["limit"] = round;
          }
        },
        [&](Context& answer) { changed += answer.at("files_changed").as<unsigned long>(); });
  }
  // A recompile changes the pipeline document and "system".
  const unsigned long perRound = recompile ? 2 : 1;
  if (changed != perRound * static_cast<unsigned long>(round)) {
    state.SkipWithError("an update changed nothing");
  }
  state.counters["documents"] = documents;
}
BENCHMARK(BM_UpdateRoundTrip)
    ->ArgsProduct({{10, 100}, {0, 1}})
    ->ArgNames({"docs", "recompile"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The checks a posted update adds, alone: each document of the settings
// compared with its current content and, when it differs, checked against
// the table of fixed-type members. Here every document differs (the worst
// case: an update normally changes one), the pipeline document among them.
void BM_PostedDocumentChecks(benchmark::State& state) {
  const int documents = static_cast<int>(state.range(0));
  std::vector<std::pair<std::string, Context>> current;
  std::vector<Context> posted;
  for (int i = 0; i < documents; ++i) {
    nlohmann::json doc = document(i);
    current.emplace_back("doc" + std::to_string(i),
                         vud::data::JSONSerializer::deserialize(doc.dump()));
    doc["entries"][0]["limit"] = -1;
    posted.push_back(vud::data::JSONSerializer::deserialize(doc.dump()));
  }
  current.emplace_back("zazad_system", vud::data::JSONSerializer::deserialize(pipeline("0").dump()));
  posted.push_back(vud::data::JSONSerializer::deserialize(pipeline("1").dump()));
  std::size_t checked = 0;
  std::size_t refused = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < current.size(); ++i) {
      if (current[i].second == posted[i]) continue;
      ++checked;
      refused += settings_checks::firstProblem(current[i].first, posted[i], "zazad_system").empty()
                     ? 0
                     : 1;
    }
  }
  if (refused != 0 || checked != state.iterations() * current.size()) {
    state.SkipWithError("a fitting document was refused or not checked");
  }
  state.counters["documents"] = static_cast<double>(current.size());
}
BENCHMARK(BM_PostedDocumentChecks)
    ->Arg(100)
    ->ArgNames({"docs"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// --- The floor: plain nlohmann::json -----------------------------------------------

void BM_PlainJsonWriteAndReadBack(benchmark::State& state) {
  const int documents = static_cast<int>(state.range(0));
  const bool writeAll = state.range(1) != 0;
  Workspace workspace;
  writeDocuments(workspace, documents);
  std::vector<nlohmann::json> docs;
  for (int i = 0; i < documents; ++i) docs.push_back(document(i));
  long round = 0;
  std::size_t parsed = 0;
  for (auto _ : state) {
    ++round;
    docs[0]["entries"][0]["limit"] = round;
    for (int i = 0; i < (writeAll ? documents : 1); ++i) {
      writeText(workspace.path + "/config/doc" + std::to_string(i) + ".json",
                docs[i].dump(1, '\t'));
    }
    for (int i = 0; i < documents; ++i) {
      nlohmann::json back = nlohmann::json::parse(
          readText(workspace.path + "/config/doc" + std::to_string(i) + ".json"));
      parsed += back.size();
    }
  }
  nlohmann::json last = nlohmann::json::parse(readText(workspace.path + "/config/doc0.json"));
  if (last["entries"][0]["limit"] != round || parsed == 0) state.SkipWithError("not written");
}
BENCHMARK(BM_PlainJsonWriteAndReadBack)
    ->ArgsProduct({{10, 100}, {0, 1}})
    ->ArgNames({"docs", "write_all"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- Writing: safe against in place -----------------------------------------------

void BM_WriteDocuments(benchmark::State& state) {
  const int documents = static_cast<int>(state.range(0));
  const bool safe = state.range(1) != 0;
  Workspace workspace;
  writeDocuments(workspace, documents);
  std::vector<std::string> texts;
  std::vector<std::string> files;
  for (int i = 0; i < documents; ++i) {
    texts.push_back(document(i).dump(1, '\t'));
    files.push_back(workspace.path + "/config/doc" + std::to_string(i) + ".json");
  }
  for (auto _ : state) {
    for (int i = 0; i < documents; ++i) {
      if (safe) {
        utils::filesystem::replaceFileContents(files[i], texts[i]);
      } else {
        writeText(files[i], texts[i]);
      }
    }
  }
  for (int i = 0; i < documents; ++i) {
    if (readText(files[i]) != texts[i]) state.SkipWithError("not written");
  }
  state.counters["documents"] = documents;
}
BENCHMARK(BM_WriteDocuments)
    ->ArgsProduct({{10, 100}, {0, 1}})
    ->ArgNames({"docs", "safe"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- Requests --------------------------------------------------------------------

void BM_GetSettings(benchmark::State& state) {
  StoreRig rig(10);
  std::size_t members = 0;
  for (auto _ : state) {
    Context answer = ReconfigurationHandler::getSettings(rig.queue, -1);
    members += answer.at("settings").as<Queue::SettingsData>().rendered->size();
  }
  if (members == 0) state.SkipWithError("empty settings");
}
BENCHMARK(BM_GetSettings)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Answers every request of its type with a small tree, on its own thread.
class EchoWorker : public QueueWorkerBase {
 public:
  explicit EchoWorker(std::weak_ptr<Queue> queue)
      : QueueWorkerBase(std::move(queue), "echo"), accepted({"echo-request"}), inbox(nullptr) {}
  ~EchoWorker() override {
    running = false;
    inbox.setDisabledState();
    if (thread.joinable()) thread.join();
  }
  void start() override {
    running = true;
    thread = std::thread([this] { workerThreadFunc(); });
  }
  void pushTask(const Queue::Task& task) override { inbox.pushNewTask(task); }
  void pushTask(Queue::Task&& task) override { inbox.pushNewTask(std::move(task)); }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  bool getFilterResult(const Queue::Task& task) override { return inbox.getFilterResult(task); }
  void workerThreadFunc() override {
    while (running) {
      Queue::Task task = inbox.getTask();
      if (!running) break;
      Context answer;
      answer["echo"] = true;
      task.at("settings_promise").as<std::shared_ptr<std::promise<Context>>>()->set_value(answer);
    }
  }

 private:
  Queue::Task::__TaskTypeCollection accepted;
  QueueModuleTaskManager inbox;
  std::atomic<bool> running{false};
  std::thread thread;
};

void BM_EchoRequest(benchmark::State& state) {
  auto queue = std::make_shared<Queue>(nullptr, 1);
  queue->addWorker(std::make_shared<EchoWorker>(queue));
  long answered = 0;
  for (auto _ : state) {
    Context answer = Queue::makePseudoSynchronousTask<Context>(
        queue,
        [](Queue::Task& task) {
          auto promise = std::make_shared<std::promise<Context>>();
          task.type = "echo-request";
          task["settings_promise"] = promise;
          return promise;
        },
        Queue::WAIT_WITHOUT_LIMIT, true, nullptr);
    answered += answer.get<bool>("echo", false) ? 1 : 0;
  }
  queue->purgeQueueRuntime();
  if (answered != static_cast<long>(state.iterations())) state.SkipWithError("unanswered");
}
BENCHMARK(BM_EchoRequest)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace settings_bench

BENCHMARK_MAIN();
