#include "pipeline/node_spawner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "pipeline/module_registry.h"
#include "node_test_workers.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "vud/testing/expect_throw.h"

namespace node_spawner_test {

using Context = vud::data::context::v2::Context;
using node_testing::compiledSettings;
using node_testing::PipelineRig;

// What the probe nodes saw, in order: "new <kind> <id>" when one is built
// (on the spawner's thread) and "gone <kind> <id>" when one is destroyed.
class Ledger {
 public:
  static Ledger& get() {
    static Ledger ledger;
    return ledger;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
  }
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
  // False when the event did not happen within the patience.
  bool waitFor(const std::string& event) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, queue_testing::kPatience, [&] {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  }

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> events;
};

// A hand-written node kind that only reports its life.
class SpawnerProbe : public QueueWorkerBase {
 public:
  SpawnerProbe(std::weak_ptr<Queue> queue, const std::string& id, std::string kind)
      : QueueWorkerBase(std::move(queue), kind + "@" + id), id(id), kind(std::move(kind)) {
    Ledger::get().add("new " + this->kind + " " + id);
  }
  ~SpawnerProbe() override { Ledger::get().add("gone " + kind + " " + id); }

  void start() override {}
  void pushTask(const Queue::Task&) override {}
  void pushTask(Queue::Task&&) override {}
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }

 private:
  Queue::Task::__TaskTypeCollection accepted;
  std::string id;
  std::string kind;
};

class ProbeKindA : public SpawnerProbe {
 public:
  ProbeKindA(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>&,
             std::shared_ptr<ConfigurationPath>&, const std::string& id)
      : SpawnerProbe(std::move(queue), id, "ProbeKindA") {}
};

class ProbeKindB : public SpawnerProbe {
 public:
  ProbeKindB(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>&,
             std::shared_ptr<ConfigurationPath>&, const std::string& id)
      : SpawnerProbe(std::move(queue), id, "ProbeKindB") {}
};

// Registered only by the test that needs a kind to appear late.
class ProbeKindLate : public SpawnerProbe {
 public:
  ProbeKindLate(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>&,
                std::shared_ptr<ConfigurationPath>&, const std::string& id)
      : SpawnerProbe(std::move(queue), id, "ProbeKindLate") {}
};

// Notes whether the agent was still starting when it was built.
class ProbeKindStartUp : public SpawnerProbe {
 public:
  ProbeKindStartUp(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>&,
                   std::shared_ptr<ConfigurationPath>&, const std::string& id)
      : SpawnerProbe(queue, id, "ProbeKindStartUp") {
    const std::shared_ptr<Queue> live = queue.lock();
    Ledger::get().add(std::string("starting ") + (live && live->startingUp() ? "yes" : "no"));
  }
};

// Refuses to be built while `refuse` is set.
std::atomic<bool> refuse{true};

class ProbeKindFailing : public SpawnerProbe {
 public:
  ProbeKindFailing(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>&,
                   std::shared_ptr<ConfigurationPath>&, const std::string& id)
      : SpawnerProbe(std::move(queue), id, "ProbeKindFailing") {
    if (refuse.load()) throw std::runtime_error("probe refused to start");
  }
};

Context entry(const std::string& id, const std::string& kind) {
  return Context{{"id", id}, {"internal_name", kind}};
}

// The last entry of every version: once it is built, the pass has gone
// through all the entries before it.
Context sentinel(int version) { return entry("sentinel-" + std::to_string(version), "ProbeKindA"); }
std::string sentinelBuilt(int version) {
  return "new ProbeKindA sentinel-" + std::to_string(version);
}

class NodeSpawnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test starts from the kinds it names, whatever ran before it.
    ModuleRegistry& registry = ModuleRegistry::getInstance();
    registry.clear();
    registry.registerClassicModule<ProbeKindA>("");
    registry.registerClassicModule<ProbeKindB>("");
    registry.registerClassicModule<ProbeKindFailing>("");
    registry.registerClassicModule<ProbeKindStartUp>("");
    Ledger::get().clear();
    refuse.store(true);
  }
};

TEST_F(NodeSpawnerTest, CreatesMissingNodesInListOrderKeepsKnownOnesAndForgetsVanishedOnes) {
  PipelineRig rig(compiledSettings({
      entry("a", "ProbeKindA"),
      Context{{"internal_name", "ProbeKindA"}},  // no id: passed over
      entry("b", "ProbeKindA"),
      Context{{"id", "lonely"}},  // no kind: passed over
      entry("c", "ProbeKindB"),
      entry("a", "ProbeKindA"),  // the same node listed twice is one node
      sentinel(1),
  }));
  addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(1)));
  EXPECT_EQ(Ledger::get().all(), (std::vector<std::string>{"new ProbeKindA a", "new ProbeKindA b",
                                                           "new ProbeKindB c",
                                                           sentinelBuilt(1)}));

  // The same list again creates nothing.
  rig.feed.publish(compiledSettings({entry("a", "ProbeKindA"), entry("b", "ProbeKindA"),
                                     entry("c", "ProbeKindB"), sentinel(1), sentinel(2)}));
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(2)));
  EXPECT_EQ(Ledger::get().all().size(), 5u);

  // "b" vanishes: forgotten, not touched (it leaves by itself)...
  rig.feed.publish(compiledSettings({entry("a", "ProbeKindA"), entry("c", "ProbeKindB"),
                                     sentinel(3)}));
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(3)));
  EXPECT_EQ(Ledger::get().count("gone ProbeKindA b"), 0u);
  // ...so when it comes back, it is created anew.
  rig.feed.publish(compiledSettings({entry("a", "ProbeKindA"), entry("b", "ProbeKindA"),
                                     entry("c", "ProbeKindB"), sentinel(4)}));
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(4)));
  EXPECT_EQ(Ledger::get().count("new ProbeKindA b"), 2u);
  EXPECT_EQ(Ledger::get().count("new ProbeKindA a"), 1u);
  EXPECT_TRUE(rig.errorTexts().empty());
}

TEST_F(NodeSpawnerTest, UnregisteredKindIsReportedAndPassedOverUntilItIsRegistered) {
  queue_testing::LogCapture log;
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  PipelineRig rig(compiledSettings({entry("late", "ProbeKindLate"), sentinel(1)}));
  auto status = node_testing::addRecorder(
      rig.queue, {QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT});
  addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(1)));
  EXPECT_EQ(Ledger::get().all(), std::vector<std::string>{sentinelBuilt(1)});
  // Said where the user looks: the log at ERROR and the agent's last error.
  const std::string unknown =
      "Node 'late' is of kind 'ProbeKindLate', which is not registered: it does not run";
  const auto lines = log.matching("*NodeSpawner* " + unknown);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].severity, boost::log::trivial::error);
  EXPECT_EQ(rig.errorTexts(), std::vector<std::string>{unknown});
  ASSERT_EQ(status->receivedCount(), 1u);
  EXPECT_EQ(status->received()[0].at("status_msg").get<std::string>(), unknown);

  registry.registerClassicModule<ProbeKindLate>("");
  rig.feed.publish(compiledSettings({entry("late", "ProbeKindLate"), sentinel(2)}));
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(2)));
  EXPECT_EQ(Ledger::get().count("new ProbeKindLate late"), 1u);
  EXPECT_EQ(rig.errorTexts().size(), 1u);
  // The node runs: the last error it showed goes.
  ASSERT_TRUE(status->waitForCount(2));
  EXPECT_EQ(status->received()[1].at("status_msg_withdrawn").get<std::string>(), unknown);
}

TEST_F(NodeSpawnerTest, KindChangeUnderTheSameIdReplacesTheFormerNode) {
  queue_testing::LogCapture log;
  PipelineRig rig(compiledSettings({entry("k", "ProbeKindA"), sentinel(1)}));
  addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(1)));

  rig.feed.publish(compiledSettings({entry("k", "ProbeKindB"), sentinel(2)}));
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(2)));
  // The former node still finds its entry by id: it is signed off, and the
  // queue's deleter destroys it.
  EXPECT_TRUE(Ledger::get().waitFor("gone ProbeKindA k"));
  EXPECT_EQ(Ledger::get().count("new ProbeKindB k"), 1u);
  EXPECT_EQ(log.matching("*NodeSpawner* Node 'k' changed its kind from 'ProbeKindA' to "
                         "'ProbeKindB': the former node is signed off")
                .size(),
            1u);

  // Back to the first kind: again one new node, the second one goes.
  rig.feed.publish(compiledSettings({entry("k", "ProbeKindA"), sentinel(3)}));
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(3)));
  EXPECT_TRUE(Ledger::get().waitFor("gone ProbeKindB k"));
  EXPECT_EQ(Ledger::get().count("new ProbeKindA k"), 2u);
}

TEST_F(NodeSpawnerTest, OneIdListedUnderTwoKindsRunsBothWithoutChurn) {
  // Not what the compiler writes, but no reason to replace nodes on every pass.
  PipelineRig rig(compiledSettings({entry("d", "ProbeKindA"), entry("d", "ProbeKindB"),
                                    sentinel(1)}));
  addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(1)));
  rig.feed.publish(compiledSettings({entry("d", "ProbeKindA"), entry("d", "ProbeKindB"),
                                     sentinel(2)}));
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(2)));
  EXPECT_EQ(Ledger::get().all(),
            (std::vector<std::string>{"new ProbeKindA d", "new ProbeKindB d", sentinelBuilt(1),
                                      sentinelBuilt(2)}));
}

TEST_F(NodeSpawnerTest, FailingEntriesDoNotStopThePassAndAreRetriedAlone) {
  queue_testing::LogCapture log;
  const std::string mismatch =
      std::string("Context type mismatch: ") + typeid(std::string).name() + " was requested";
  const std::vector<Context> entries = {
      entry("a", "ProbeKindA"),
      entry("f", "ProbeKindFailing"),
      Context{{"id", 5}, {"internal_name", "ProbeKindA"}},  // malformed id
      entry("b", "ProbeKindA"),
  };
  std::vector<Context> first = entries;
  first.push_back(sentinel(1));
  PipelineRig rig(compiledSettings(first));
  addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);

  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(1)));
  EXPECT_EQ(Ledger::get().count("new ProbeKindA b"), 1u) << "entries after a failure still run";
  // The pass reports its first failure to the error sink once it is through.
  ASSERT_TRUE(rig.waitForErrors(1));
  EXPECT_EQ(rig.errorTexts().front(),
            "Could not create node 'f' of kind 'ProbeKindFailing': probe refused to start");
  EXPECT_EQ(log.matching("*NodeSpawner* Could not create node '?' of kind 'ProbeKindA': " +
                         mismatch)
                .size(),
            1u);

  // The next pass creates only what failed; nothing runs twice.
  refuse.store(false);
  std::vector<Context> second = entries;
  second.push_back(sentinel(2));
  rig.feed.publish(compiledSettings(second));
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(2)));
  EXPECT_EQ(Ledger::get().count("new ProbeKindFailing f"), 2u) << "one refused, one built";
  EXPECT_EQ(Ledger::get().count("new ProbeKindA a"), 1u);
  EXPECT_EQ(Ledger::get().count("new ProbeKindA b"), 1u);
}

TEST_F(NodeSpawnerTest, SettingsWithoutNodeListLeaveTheSpawnerInPlace) {
  // As after a failed compile at start-up: no "system" at all, then one
  // without its node list.
  PipelineRig rig(Context{{"log_params", Context{{"traces", Context{{"enabled", false}}}}}});
  addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);
  Context noList;
  noList["system"]["relations"] = Context();
  rig.feed.publish(noList);

  // Once the pipeline is fixed, the same spawner creates it.
  rig.feed.publish(compiledSettings({entry("a", "ProbeKindA"), sentinel(1)}));
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(1)));
  EXPECT_EQ(Ledger::get().count("new ProbeKindA a"), 1u);
}

// A request meant for a node reaches nobody until the first pass has added
// the nodes: the agent's start-up lasts until then, and no longer.
TEST_F(NodeSpawnerTest, TheAgentsStartUpLastsUntilTheFirstPassHasAddedTheNodes) {
  PipelineRig rig(compiledSettings({entry("s", "ProbeKindStartUp"), sentinel(1)}));
  rig.queue->beginStartUp();
  addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);
  rig.queue->endStartUp();  // the standing workers are all there
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(1)));
  EXPECT_EQ(Ledger::get().count("starting yes"), 1u);
  const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
  while (rig.queue->startingUp() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(rig.queue->startingUp()) << "the first pass ends it";

  rig.feed.publish(compiledSettings(
      {entry("s", "ProbeKindStartUp"), entry("t", "ProbeKindStartUp"), sentinel(2)}));
  ASSERT_TRUE(Ledger::get().waitFor(sentinelBuilt(2)));
  EXPECT_EQ(Ledger::get().count("starting no"), 1u) << "later passes hold nothing";
}

TEST_F(NodeSpawnerTest, AddingNeedsALiveQueue) {
  vud::testing::expectThrowText<std::invalid_argument>(
      [] { addNodeSpawnerHandler(std::weak_ptr<Queue>(), nullptr, nullptr); },
      "addNodeSpawnerHandler: the queue is gone");
}

TEST(NodeSpawnerPoolTest, PoolLeavesCompareByTheWorkersTheirHandlesReach) {
  auto worker = std::make_shared<queue_testing::RecordingWorker>(std::weak_ptr<Queue>(), "w",
                                                                 std::vector<std::string>{});
  NodeSpawnerPool pool{{NodeConfig{"a", "K"}, worker}};
  const Context left(pool);
  const Context right(pool);
  EXPECT_EQ(left, right) << "same keys, handles reach the same worker";

  NodeSpawnerPool otherKind{{NodeConfig{"a", "L"}, worker}};
  EXPECT_NE(left, Context(otherKind)) << "a kind change is another node";

  worker.reset();
  NodeSpawnerPool expired{{NodeConfig{"a", "K"}, std::weak_ptr<QueueWorkerBase>()}};
  EXPECT_EQ(left, Context(expired)) << "both handles reach no worker now";
}

}  // namespace node_spawner_test
