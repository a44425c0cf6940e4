#include "pipeline/preset_activation_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/generic_handler_constructor.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "pipeline_rig.h"
#include "pipeline/preset_activation_manager.h"
#include "queue_test_workers.h"
#include "pipeline/static_gate_meta_registry.h"

namespace preset_activation_handler_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using node_testing::compiledSettings;
using node_testing::PipelineRig;
namespace types = QueueBaseTypes::SystemTypes;

// The data the sink node received: (task type, "n").
class Arrivals {
 public:
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    seen.clear();
  }
  void add(std::string type, long n) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(std::move(type), n);
    changed.notify_all();
  }
  bool has(const std::string& type, long n) const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::find(seen.begin(), seen.end(), std::make_pair(type, n)) != seen.end();
  }
  bool waitFor(const std::string& type, long n) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, queue_testing::kPatience, [&] {
      return std::find(seen.begin(), seen.end(), std::make_pair(type, n)) != seen.end();
    });
  }
  // Waits briefly for a task of `type` numbered `upTo` or lower; used
  // while links settle.
  bool waitBrieflyForAny(const std::string& type, long upTo) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(50), [&] {
      return std::any_of(seen.begin(), seen.end(), [&](const auto& p) {
        return p.first == type && p.second <= upTo;
      });
    });
  }

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::pair<std::string, long>> seen;
};

Arrivals& arrivals() {
  static Arrivals* shared = new Arrivals();
  return *shared;
}

// A generic node kind that records what reaches its input "in".
GenericHandlerConstructor sinkKind() {
  GenericHandlerConstructor description("PresetSinkProbe");
  description.addInputHandler(
      "in", QueueBaseTypes::PredefinedBaseTaskContentTypes::FRAME,
      [](Queue::Task& task, GenericHandlerConstructor::AccessHelper&) {
        arrivals().add(task.type, task.at("n").get_as<long>());
      },
      GenericHandlerConstructor::TaskFilter());
  description.addEmptySettingsFetchFunctor();
  return description;
}

Context gateEntry(const std::string& id, const std::string& group) {
  Context entry{{"id", id}, {"internal_name", "PresetActivationHandler"}};
  if (!group.empty()) entry["activation_group_id"] = group;
  entry["gates"] = arrayOf({
      Context{{"internal_link", "data_in"}, {"id", id + ".in"}, {"kind", "in"}},
      Context{{"internal_link", "data_out"}, {"id", id + ".out"}, {"kind", "out"}},
  });
  return entry;
}

Context sinkEntry() {
  return Context{{"id", "sink-1"},
                 {"internal_name", "PresetSinkProbe"},
                 {"gates", arrayOf({Context{{"internal_link", "in"},
                                            {"id", "sink-1.in"},
                                            {"kind", "in"}}})}};
}

// Every gate reads the test's source "src.out"; the sink reads every gate.
Context pipeline(std::vector<Context> gates) {
  Context relations;
  std::vector<Context> sinkSources;
  std::vector<Context> entries;
  for (Context& gate : gates) {
    const std::string id = gate.at("id").as<std::string>();
    relations[id + ".in"] = arrayOf({Context("src.out")});
    sinkSources.emplace_back(id + ".out");
    entries.push_back(std::move(gate));
  }
  relations["sink-1.in"] = arrayOf(std::move(sinkSources));
  entries.push_back(sinkEntry());
  return compiledSettings(std::move(entries), std::move(relations));
}

// The whole pipeline on a real queue: the manager, the spawner, the gates
// and the sink it creates.
class GateRig {
 public:
  explicit GateRig(const Context& settings, bool withManager = true) : rig(settings) {
    arrivals().clear();
    ModuleRegistry& registry = ModuleRegistry::getInstance();
    registry.registerClassicModule<PresetActivationHandler>("");
    registry.registerModule(sinkKind(), "");
    if (withManager) {
      rig.queue->addWorker(
          std::make_shared<PresetActivationManager>(rig.queue, rig.logger, rig.paths));
    }
    addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);
  }

  void send(long n) {
    Queue::Task task(Context{{"n", n}});
    task.type = "src.out";
    rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }

  // Sends probes (negative numbers) until one came through each gate: then
  // every gate has its links and its first answer from the manager.
  bool waitUntilPassing(const std::vector<std::string>& gates) {
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    std::vector<std::string> waiting = gates;
    const long firstProbe = probe - 1;
    while (!waiting.empty() && std::chrono::steady_clock::now() < deadline) {
      send(--probe);
      waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                   [firstProbe](const std::string& gate) {
                                     return arrivals().waitBrieflyForAny(gate + ".out",
                                                                         firstProbe);
                                   }),
                    waiting.end());
    }
    return waiting.empty();
  }

  void switchGroup(const std::string& group, bool enable) {
    Queue::Task task(Context{{"activation_group_id", group}, {"enable", enable}});
    task.type = types::PRESET_ACTIVATION_EVENT;
    rig.queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }

  // The manager's table. Since the manager handles its tasks in order, the
  // answer also means every switch sent before has reached the gates.
  Context table() {
    return *Queue::makePseudoSynchronousTask<std::shared_ptr<Context>>(
               rig.queue,
               [](Queue::Task& task) {
                 auto promise = std::make_shared<std::promise<std::shared_ptr<Context>>>();
                 task.type = types::PRESET_ACTIVATION_STATE_REQUEST_EVENT;
                 task["state_promise"] = promise;
                 return promise;
               },
               Queue::WAIT_WITHOUT_LIMIT, false, "table");
  }

  // Asks for the table until it is `expected` (gates leave on their own
  // threads); false after the patience.
  bool waitForTable(const Context& expected) {
    const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (table() == expected) return true;
      std::this_thread::yield();
    }
    return false;
  }

  PipelineRig rig;

 private:
  long probe = 0;
};

TEST(PresetActivationHandlerTest, GatesPassDataOnlyWhileTheirGroupIsOnAndSwitchTogether) {
  GateRig gates(pipeline({gateEntry("gate-1", "g"), gateEntry("gate-2", "g"),
                          gateEntry("gate-3", "")}));
  ASSERT_TRUE(gates.waitUntilPassing({"gate-1", "gate-2", "gate-3"}));

  gates.switchGroup("g", false);
  EXPECT_EQ(gates.table(), (Context{{"g", false}}));
  gates.send(1);
  gates.switchGroup("g", true);
  EXPECT_EQ(gates.table(), (Context{{"g", true}}));
  gates.send(2);

  for (const char* out : {"gate-1.out", "gate-2.out", "gate-3.out"}) {
    SCOPED_TRACE(out);
    EXPECT_TRUE(arrivals().waitFor(out, 2));
  }
  EXPECT_FALSE(arrivals().has("gate-1.out", 1)) << "dropped while the group was off";
  EXPECT_FALSE(arrivals().has("gate-2.out", 1)) << "switched with its group";
  EXPECT_TRUE(arrivals().has("gate-3.out", 1)) << "a gate without a group always passes";
  EXPECT_TRUE(gates.rig.errorTexts().empty());
}

TEST(PresetActivationHandlerTest, AnEmptiedGroupReturnsToItsDefaultState) {
  GateRig gates(pipeline({gateEntry("gate-4", "night"), gateEntry("gate-5", "")}));
  ASSERT_TRUE(gates.waitUntilPassing({"gate-4", "gate-5"}));
  gates.switchGroup("night", false);
  EXPECT_EQ(gates.table(), (Context{{"night", false}}));

  // Its only gate leaves the pipeline, and the group with it...
  gates.rig.feed.publish(pipeline({gateEntry("gate-5", "")}));
  ASSERT_TRUE(gates.waitForTable(Context()));

  // ...so a gate joining later finds it in the default state again.
  gates.rig.feed.publish(pipeline({gateEntry("gate-4", "night"), gateEntry("gate-5", "")}));
  ASSERT_TRUE(gates.waitUntilPassing({"gate-4"}));
  EXPECT_EQ(gates.table(), (Context{{"night", true}}));
}

TEST(PresetActivationHandlerTest, GateReplacedByAnotherKindLeavesItsGroup) {
  GateRig gates(pipeline({gateEntry("gate-6", "day")}));
  ASSERT_TRUE(gates.waitUntilPassing({"gate-6"}));

  // The entry keeps its id and group but names another kind: the spawner
  // signs the gate off, and the gate tells the manager it is gone.
  Context replaced = gateEntry("gate-6", "day");
  replaced["internal_name"] = "PresetSinkProbe";
  gates.rig.feed.publish(pipeline({replaced}));
  EXPECT_TRUE(gates.waitForTable(Context()));
}

TEST(PresetActivationHandlerTest, GateWithoutManagerPassesAndReportsTheUnansweredRequest) {
  GateRig gates(pipeline({gateEntry("gate-7", "g")}), false);
  ASSERT_TRUE(gates.rig.waitForErrors(1));
  EXPECT_EQ(gates.rig.errorTexts().front(),
            std::future_error(std::future_errc::broken_promise).what());
  EXPECT_TRUE(gates.waitUntilPassing({"gate-7"}));
}

TEST(PresetActivationHandlerTest, DeclaresItsGatesForTheRegistry) {
  EXPECT_EQ(StaticGateMetaRegistry<PresetActivationHandler>::get().retrieveGatesMeta(),
            (Context{{"input_handlers",
                      arrayOf({Context{{"link", "data_in"}, {"input_content_type", "FRAME"}}})},
                     {"output_handlers",
                      arrayOf({Context{{"link", "data_out"}, {"output_content_type", "FRAME"}}})}}));
}

}  // namespace preset_activation_handler_test
