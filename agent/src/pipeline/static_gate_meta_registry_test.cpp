/*
 * Checks the per-class gate table on its own, through the module registry and through a real send.
 * Each probe class stands for one situation and has its own table, so gates added for one do not
 * show up in another. The tables and the registry live as long as the process, so what a test adds
 * stays there after it ends.
 */
#include "pipeline/static_gate_meta_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/functors_linkage_handler.h"
#include "pipeline/module_registry.h"
#include "node_test_workers.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"

namespace static_gate_meta_registry_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
namespace content = QueueBaseTypes::PredefinedBaseTaskContentTypes;

// A hand-written kind that keeps what its constructor was given.
class GateProbeBase : public QueueWorkerBase {
 public:
  GateProbeBase(std::weak_ptr<Queue> queue, const std::string& id)
      : QueueWorkerBase(std::move(queue), "GateProbe@" + id), nodeId(id) {}

  // Only counts, so that a test can tell whether creating a node also started it.
  void start() override { ++starts; }
  void pushTask(const Queue::Task&) override {}
  void pushTask(Queue::Task&&) override {}
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }

  std::string nodeId;
  int starts = 0;

 private:
  Queue::Task::__TaskTypeCollection accepted;
};

namespace inner {

// Sits in a namespace so that the registered kind name can be checked to leave out the `inner::`
// part.
class NamespacedGateProbe : public GateProbeBase {
 public:
  NamespacedGateProbe(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>&,
                      std::shared_ptr<ConfigurationPath>&, const std::string& id)
      : GateProbeBase(std::move(queue), id) {}
};

}  // namespace inner

class GatelessProbe : public GateProbeBase {
 public:
  GatelessProbe(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>&,
                std::shared_ptr<ConfigurationPath>&, const std::string& id)
      : GateProbeBase(std::move(queue), id) {}
};

// Has no gates when it is registered; its test adds one afterwards.
class LateGateProbe : public GateProbeBase {
 public:
  LateGateProbe(std::weak_ptr<Queue> queue, std::shared_ptr<Logger>&,
                std::shared_ptr<ConfigurationPath>&, const std::string& id)
      : GateProbeBase(std::move(queue), id) {}
};

// Used only as a template argument, to get a table that starts without declarations; no object of
// it is made.
class SendingProbe : public GateProbeBase {
 public:
  using GateProbeBase::GateProbeBase;
};

// Declared at start-up, as a handler's source file does.
const StaticGateMetaRegistry<inner::NamespacedGateProbe>& kNamespacedProbeGates =
    StaticGateMetaRegistry<inner::NamespacedGateProbe>::get()
        .registerGate("frames", "input", content::DETECTION)
        .registerGate("frames", "input", content::FRAME)  // the last declaration stands
        .registerGate("events", "output", content::EVENT)
        .registerGate("alerts", "in", content::EVENT);  // only "input" is an input

// `typeKey` is "input_content_type" or "output_content_type", depending on the group the entry
// belongs to.
Context link(const std::string& name, const char* typeKey, const std::string& type) {
  return Context{{"link", name}, {typeKey, type}};
}

TEST(StaticGateMetaRegistryTest, DescribesInputAndOutputGatesInTableOrder) {
  // The table is sorted by gate name, then direction, so "alerts" comes before "events" although
  // it was declared last. "frames" appears once, as FRAME: the second declaration has the same key
  // and replaces DETECTION.
  EXPECT_EQ(kNamespacedProbeGates.retrieveGatesMeta(),
            (Context{{"input_handlers", arrayOf({link("frames", "input_content_type", "FRAME")})},
                     {"output_handlers",
                      arrayOf({link("alerts", "output_content_type", "EVENT"),
                               link("events", "output_content_type", "EVENT")})}}));
  EXPECT_EQ(StaticGateMetaRegistry<GatelessProbe>::get().retrieveGatesMeta(),
            (Context{{"input_handlers", arrayOf({})}, {"output_handlers", arrayOf({})}}))
      << "a class without gates has both groups, empty";
}

TEST(StaticGateMetaRegistryTest, ClassicKindIsNamedWithoutNamespaceAndBuildsUnstartedNodes) {
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  registry.registerClassicModule<inner::NamespacedGateProbe>("");
  ModuleRegistry::CreateFunction create = registry.getCreateFunction("NamespacedGateProbe");
  ASSERT_TRUE(create);

  // Both stay null, which the probe allows because its constructor does not use them.
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> paths;
  std::shared_ptr<QueueWorkerBase> node = create(std::weak_ptr<Queue>(), logger, paths, "n-17");
  auto* probe = dynamic_cast<inner::NamespacedGateProbe*>(node.get());
  // Fatal on failure, because the following checks dereference the pointer.
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->nodeId, "n-17");
  EXPECT_EQ(probe->starts, 0) << "neither started nor in a queue";
  // A count of one means that the caller is the only owner: the registry kept no reference to the
  // node it built.
  EXPECT_EQ(node.use_count(), 1);

  const Context info = registry.getHandlersInfo().at("NamespacedGateProbe");
  EXPECT_EQ(info.at("input_handlers"), kNamespacedProbeGates.retrieveGatesMeta().at("input_handlers"));
}

TEST(StaticGateMetaRegistryTest, RegistryKeepsTheGatesDeclaredAtRegistration) {
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  registry.registerClassicModule<LateGateProbe>("");
  // Held by value, as the state to compare with after the table has changed.
  const Context before = registry.getHandlersInfo().at("LateGateProbe").at("output_handlers");
  // The table outlives the test, so when the test is repeated in one process a fixed name would
  // already be listed and `before` could contain it. The counter gives "late-1", then "late-2", so
  // each run adds a gate that is really new.
  static int runs = 0;
  const std::string late = "late-" + std::to_string(++runs);
  StaticGateMetaRegistry<LateGateProbe>::get().registerGate(late, "output", content::FRAME);
  // Registration took the description as it was then. A gate declared later reaches the class's
  // table but not the registry's entry, which is why handlers declare their gates at start-up.
  EXPECT_EQ(registry.getHandlersInfo().at("LateGateProbe").at("output_handlers"), before);
  EXPECT_NE(StaticGateMetaRegistry<LateGateProbe>::get().retrieveGatesMeta().at("output_handlers"),
            before)
      << "the class's own table has it";
}

TEST(StaticGateMetaRegistryTest, UndeclaredGateSendsWithAnEmptyContentTypeAndStaysListed) {
  vud::testing::TempDir dir;
  auto queue = std::make_shared<Queue>(queue_testing::makeTestLogger(dir), 1);
  // "probe.out" is the id of the link below; the recorder accepts it as a task type and so
  // receives what is sent through that link.
  auto receiver = node_testing::addRecorder(queue, {"probe.out"});

  FunctorsLinkageHandler linkage([](std::string&&, boost::log::trivial::severity_level) {});
  bool changed = false;
  // Links the output gate "undeclared" to "probe.out". The linkage knows the gate while the table
  // of SendingProbe does not, which is the mismatch under test.
  linkage.updateLinks(
      Context{{"gates", arrayOf({Context{{"internal_link", "undeclared"},
                                         {"id", "probe.out"},
                                         {"kind", "out"}}})}},
      Context(), changed);

  auto& table = StaticGateMetaRegistry<SendingProbe>::get();
  Queue::Task task(Context{{"n", 1}});
  // contentTypeOf finds no ("undeclared", "output") pair, adds one with an empty content type and
  // sends with that, so the task still goes out through the link.
  table.callGate(&linkage, "undeclared", "output", std::move(task), queue);
  ASSERT_TRUE(receiver->waitForCount(1));
  EXPECT_EQ(receiver->received().front().at("n").get_as<int>(), 1);

  const auto& gates = table.declaredGates();
  // Looks through the const map, where find cannot insert, so a hit proves that callGate added the
  // pair.
  auto found = gates.find({"undeclared", "output"});
  ASSERT_NE(found, gates.end());
  EXPECT_TRUE(found->second.contentType.empty());
  queue->purgeQueueRuntime();
  // The pair now shows in the class's description, as any declared one.
  EXPECT_EQ(table.retrieveGatesMeta().at("output_handlers"),
            arrayOf({link("undeclared", "output_content_type", "")}));
}

}  // namespace static_gate_meta_registry_test
