// The hand-over of the template database by the database synchronisation
// node, against the same hand-over of a task holding a std::shared_ptr<int>:
// - Share: the node's "share_database" publication (its gate table, bound
//   to an output gate, and the real queue) of the template database of
//   100 000 persons to a receiving worker;
// - Request: a "get_database" request through the queue, answered by
//   fulfilling its promise with the template database's pointer.
// The tree has the store's shape ("data": one document per person, "raw")
// and is made once; neither hand-over may copy it, so each pair should cost
// the same.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "database/database_sync_handler.h"
#include "pipeline/static_gate_meta_registry.h"
#include "queue/queue.h"

namespace database_sync_handler_bench {

using Context = vud::data::context::v2::Context;

constexpr int kPersons = 100000;
const std::string kShared = "db_shared";
const std::string kAsk = "db_ask";

const std::shared_ptr<Context>& templateDatabase() {
  static const std::shared_ptr<Context> database = [] {
    auto made = std::make_shared<Context>();
    Context data;
    Context raw;
    data.reserve(kPersons);
    raw.reserve(kPersons);
    for (int i = 0; i < kPersons; ++i) {
      Context person;
      person["person_id"] = static_cast<long>(i);
      person["person_uuid"] = "person-" + std::to_string(i);
      person["profile_uuid"] = "profile-" + std::to_string(i);
      person["recognition_score"] = 0.0;
      data.push_back(std::move(person));
      raw.push_back(std::string(360, static_cast<char>(i & 0x7f)));
    }
    (*made)["data"] = std::move(data);
    (*made)["raw"] = std::move(raw);
    (*made)["is_deactivated"] = false;
    return made;
  }();
  return database;
}

// Keeps what it receives ("database" or "value") and answers requests on
// the publisher's thread, as a matcher and the node's input gate do.
template <typename Payload>
class Receiver : public QueueWorkerBase {
 public:
  Receiver(std::weak_ptr<Queue> queue, Payload answer)
      : QueueWorkerBase(std::move(queue), "receiver"),
        answer(std::move(answer)),
        types{kShared, kAsk} {}
  void start() override {}
  void pushTask(const Queue::Task& task) override { take(task); }
  void pushTask(Queue::Task&& task) override { take(task); }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override { return types; }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }

  Payload last;

 private:
  void take(const Queue::Task& task) {
    if (task.type == kAsk) {
      task.at("promise").as<std::shared_ptr<std::promise<Payload>>>()->set_value(answer);
    } else {
      last = task.at("value").as<Payload>();
    }
  }
  Payload answer;
  Queue::Task::__TaskTypeCollection types;
};

template <typename Payload>
void share(benchmark::State& state, const Payload& payload) {
  auto queue = std::make_shared<Queue>(nullptr, 1);
  auto receiver = std::make_shared<Receiver<Payload>>(queue, payload);
  queue->addWorker(receiver);
  // The node's gate table, bound as the pipeline binds it.
  DatabaseSyncHandlerImpl node(nullptr, nullptr, queue, "db-1", Context());
  Context settings;
  settings["gates"].push_back(
      Context{{"internal_link", "share_database"}, {"id", kShared}, {"kind", "out"}});
  bool changed = false;
  node.linkage.updateLinks(settings, Context(), changed);
  std::shared_ptr<Queue> locked = queue;
  for (auto _ : state) {
    Queue::Task task;
    task["value"] = payload;
    StaticGateMetaRegistry<DatabaseSyncHandler>::get().callGate(&node.linkage, "share_database",
                                                                "output", std::move(task), locked);
  }
  if (receiver->last != payload) state.SkipWithError("the receiver got another pointer");
  receiver.reset();
  queue->purgeQueueRuntime();
}

template <typename Payload>
void request(benchmark::State& state, const Payload& payload) {
  auto queue = std::make_shared<Queue>(nullptr, 1);
  auto receiver = std::make_shared<Receiver<Payload>>(queue, payload);
  queue->addWorker(receiver);
  Payload got;
  for (auto _ : state) {
    auto promise = std::make_shared<std::promise<Payload>>();
    std::future<Payload> answer = promise->get_future();
    Queue::Task task;
    task.type = kAsk;
    task["promise"] = std::move(promise);
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
    got = answer.get();
  }
  if (got != payload) state.SkipWithError("the answer is another pointer");
  receiver.reset();
  queue->purgeQueueRuntime();
}

void BM_ShareTemplateDatabase(benchmark::State& state) { share(state, templateDatabase()); }
void BM_ShareSharedInt(benchmark::State& state) { share(state, std::make_shared<int>(7)); }
void BM_RequestTemplateDatabase(benchmark::State& state) { request(state, templateDatabase()); }
void BM_RequestSharedInt(benchmark::State& state) { request(state, std::make_shared<int>(7)); }

BENCHMARK(BM_ShareTemplateDatabase);
BENCHMARK(BM_ShareSharedInt);
BENCHMARK(BM_RequestTemplateDatabase);
BENCHMARK(BM_RequestSharedInt);

}  // namespace database_sync_handler_bench

BENCHMARK_MAIN();
