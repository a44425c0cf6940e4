#include "pipeline/generic_handlers_array_constructor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "queue/internal_task_package_handler.h"
#include "pipeline/module_registry.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "vud/testing/expect_throw.h"

namespace generic_handlers_array_constructor_test {

using Context = vud::data::context::v2::Context;
using ArrayData = GenericHandlersArrayConstructor::ArrayHandlersData;
using node_testing::compiledSettings;
using node_testing::PipelineRig;

// What the members reported: "ready <index> size=<n>" at each settings
// fetch, "gone <index>" when destroyed; and the array's shared record.
class MemberLedger {
 public:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  void keepArray(std::shared_ptr<ArrayData> data) {
    std::lock_guard<std::mutex> lock(mutex);
    array = std::move(data);
  }
  std::shared_ptr<ArrayData> arrayData() const {
    std::lock_guard<std::mutex> lock(mutex);
    return array;
  }
  std::size_t count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
  }
  // Waits until `event` has happened `times` times; false after the patience.
  bool waitFor(const std::string& event, std::size_t times = 1) const {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, queue_testing::kPatience, [&] {
      return static_cast<std::size_t>(std::count(events.begin(), events.end(), event)) >= times;
    });
  }

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> events;
  std::shared_ptr<ArrayData> array;
};

// A package handler whose copies can be refused, to make a member's
// construction fail.
class RefusingCopyHandler : public InternalTaskPackageHandler {
 public:
  explicit RefusingCopyHandler(std::shared_ptr<std::atomic<bool>> refuse)
      : refuse(std::move(refuse)) {}
  std::shared_ptr<InternalTaskPackageHandler> getFunctionalCopy() override {
    if (refuse->load()) throw std::runtime_error("package handler copy refused");
    return std::make_shared<RefusingCopyHandler>(refuse);
  }

 private:
  std::shared_ptr<std::atomic<bool>> refuse;
};

// A member kind that sizes its array from its settings ("size") and reports
// what it sees; "greeting" is echoed when the settings carry one.
GenericHandlerConstructor memberKind(const std::string& name,
                                     const std::shared_ptr<MemberLedger>& ledger) {
  GenericHandlerConstructor description(name);
  description.addSettingsFetchHandler(
      [ledger](const Context& settings, std::shared_ptr<Queue>&,
               GenericHandlerConstructor::AccessHelper& helper,
               GenericHandlerConstructor::ProcessingBlockConstructor&) {
        const std::uint64_t index = GenericHandlersArrayConstructor::getCurrentHandlerIndex(helper);
        const std::uint64_t size = settings.get_as<std::uint64_t>("size", 1);
        ledger->keepArray(helper.getCustomConstructorData(1).as<std::shared_ptr<ArrayData>>());
        helper.log("member ready", boost::log::trivial::info);
        if (const Context* greeting = settings.findMember("greeting")) {
          ledger->add("greeting " + std::to_string(index) + " " + greeting->as<std::string>());
        }
        ledger->add("ready " + std::to_string(index) + " size=" + std::to_string(size));
        GenericHandlersArrayConstructor::setArraySize(helper, size);
      });
  description.addOnDestroyExecutor(
      [ledger](std::shared_ptr<Queue>&, GenericHandlerConstructor::AccessHelper& helper) {
        ledger->add("gone " +
                    std::to_string(GenericHandlersArrayConstructor::getCurrentHandlerIndex(helper)));
      });
  return description;
}

Context arrayEntry(const std::string& kind, std::uint64_t size) {
  return Context{{"id", "arr-1"}, {"internal_name", kind}, {"size", size}};
}

// Starts the array the way the spawner does: member 0, added to the queue.
void startArray(PipelineRig& rig, GenericHandlersArrayConstructor array) {
  std::shared_ptr<QueueWorkerBase> first =
      array.createAndAddToQueue(rig.queue, rig.logger, rig.paths, "arr-1");
  rig.queue->addWorker(first);
}

std::size_t arraySize(const std::shared_ptr<ArrayData>& array) {
  std::lock_guard<std::mutex> lock(array->mutex);
  return array->members.size();
}

TEST(GenericHandlersArrayTest, GrowsAndShrinksAtRunTimeWithIndexedMemberNames) {
  queue_testing::LogCapture log;
  auto ledger = std::make_shared<MemberLedger>();
  PipelineRig rig(compiledSettings({arrayEntry("ArrayGrowProbe", 3)}));
  startArray(rig, GenericHandlersArrayConstructor(memberKind("ArrayGrowProbe", ledger)));

  // Member 0 grows the array; the new members find the size right.
  ASSERT_TRUE(ledger->waitFor("ready 1 size=3"));
  ASSERT_TRUE(ledger->waitFor("ready 2 size=3"));
  EXPECT_EQ(arraySize(ledger->arrayData()), 3u);
  EXPECT_TRUE(log.waitFor("*ArrayGrowProbe#1* member ready"));
  EXPECT_TRUE(log.waitFor("*ArrayGrowProbe#2* member ready"));

  // Shrinking asks the members above the size to leave.
  rig.feed.publish(compiledSettings({arrayEntry("ArrayGrowProbe", 1)}));
  ASSERT_TRUE(ledger->waitFor("gone 1"));
  ASSERT_TRUE(ledger->waitFor("gone 2"));
  EXPECT_EQ(arraySize(ledger->arrayData()), 1u);

  // Growing again gives the freed indices (and names) to new members.
  rig.feed.publish(compiledSettings({arrayEntry("ArrayGrowProbe", 3)}));
  EXPECT_TRUE(ledger->waitFor("ready 1 size=3", 2));
  EXPECT_TRUE(ledger->waitFor("ready 2 size=3", 2));
  EXPECT_EQ(arraySize(ledger->arrayData()), 3u);

  // Size 0 lets every member go, the caller too.
  rig.feed.publish(compiledSettings({arrayEntry("ArrayGrowProbe", 0)}));
  EXPECT_TRUE(ledger->waitFor("gone 0"));
  EXPECT_TRUE(ledger->waitFor("gone 2", 2));
  EXPECT_TRUE(rig.errorTexts().empty());
}

TEST(GenericHandlersArrayTest, MemberGoneForAnotherReasonIsNotCalledThrough) {
  auto ledger = std::make_shared<MemberLedger>();
  PipelineRig rig(compiledSettings({arrayEntry("ArrayGoneProbe", 3)}));
  startArray(rig, GenericHandlersArrayConstructor(memberKind("ArrayGoneProbe", ledger)));
  ASSERT_TRUE(ledger->waitFor("ready 2 size=3"));

  // Member 2 is dropped behind the array's back.
  std::shared_ptr<ArrayData> array = ledger->arrayData();
  std::shared_ptr<QueueWorkerBase> member2;
  {
    std::lock_guard<std::mutex> lock(array->mutex);
    member2 = array->members[2].worker.lock();
  }
  ASSERT_TRUE(member2);
  rig.queue->signWorkerForDrop(std::move(member2));
  ASSERT_TRUE(ledger->waitFor("gone 2"));

  // A shrink over its entry passes it by.
  rig.feed.publish(compiledSettings({arrayEntry("ArrayGoneProbe", 1)}));
  ASSERT_TRUE(ledger->waitFor("gone 1"));
  ASSERT_TRUE(ledger->waitFor("ready 0 size=1"));
  EXPECT_EQ(arraySize(array), 1u);
  EXPECT_TRUE(rig.errorTexts().empty());
}

TEST(GenericHandlersArrayTest, MemberWhoseConstructionFailedLeavesNoEntry) {
  auto ledger = std::make_shared<MemberLedger>();
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  GenericHandlerConstructor kind = memberKind("ArrayFailProbe", ledger);
  kind.addSystemTaskPackageHandler("ARRAY_FAIL_PROBE_TYPE",
                                   std::make_shared<RefusingCopyHandler>(refuse));
  PipelineRig rig(compiledSettings({arrayEntry("ArrayFailProbe", 1)}));
  startArray(rig, GenericHandlersArrayConstructor(kind));
  ASSERT_TRUE(ledger->waitFor("ready 0 size=1"));

  refuse->store(true);
  rig.feed.publish(compiledSettings({arrayEntry("ArrayFailProbe", 3)}));
  ASSERT_TRUE(rig.waitForErrors(1));
  EXPECT_EQ(rig.errorTexts().front(), "package handler copy refused");
  std::shared_ptr<ArrayData> array = ledger->arrayData();
  EXPECT_EQ(arraySize(array), 1u) << "the failed member is not listed";

  // Later changes work over the same array.
  refuse->store(false);
  rig.feed.publish(compiledSettings({arrayEntry("ArrayFailProbe", 2)}));
  ASSERT_TRUE(ledger->waitFor("ready 1 size=2"));
  rig.feed.publish(compiledSettings({arrayEntry("ArrayFailProbe", 1)}));
  ASSERT_TRUE(ledger->waitFor("gone 1"));
  ASSERT_TRUE(ledger->waitFor("ready 0 size=1", 2));
  EXPECT_EQ(arraySize(array), 1u);
  EXPECT_EQ(rig.errorTexts().size(), 1u);
}

TEST(GenericHandlersArrayTest, MembersTakeTheArrayKindsDefaults) {
  auto ledger = std::make_shared<MemberLedger>();
  vud::testing::TempDir defaults;
  std::ofstream(defaults.file("ArrayDefaultsProbe.json"))
      << R"({"greeting": "hello", "size": 9})";
  ModuleRegistry::getInstance().registerModuleAsArray(
      GenericHandlersArrayConstructor(memberKind("ArrayDefaultsProbe", ledger)), defaults.path());

  PipelineRig rig(compiledSettings({arrayEntry("ArrayDefaultsProbe", 2)}));
  std::shared_ptr<QueueWorkerBase> first =
      ModuleRegistry::getInstance().getCreateFunction("ArrayDefaultsProbe")(
          rig.queue, rig.logger, rig.paths, "arr-1");
  EXPECT_EQ(first->getWorkerName(), "GenericHandler@'ArrayDefaultsProbe'#0");
  rig.queue->addWorker(first);

  // Every member's settings carry the defaults under the node's own values.
  EXPECT_TRUE(ledger->waitFor("greeting 0 hello"));
  EXPECT_TRUE(ledger->waitFor("greeting 1 hello"));
  EXPECT_TRUE(ledger->waitFor("ready 1 size=2"));
}

TEST(GenericHandlersArrayTest, RegistryNamesAnUnnamedArrayAfterItsClass) {
  ModuleRegistry& registry = ModuleRegistry::getInstance();
  registry.registerModuleAsArray(GenericHandlersArrayConstructor(GenericHandlerConstructor("")),
                                 "");
  EXPECT_TRUE(registry.getCreateFunction("GenericHandlersArrayConstructor"));
}

TEST(GenericHandlersArrayTest, NodesOutsideAnArrayCannotBeSized) {
  Context data;
  GenericHandlerConstructor::AccessHelper helper;
  helper.getCustomConstructorData = [&data](unsigned long) -> Context& { return data; };
  const std::string expected = std::string("Context type mismatch: ") +
                               typeid(std::uint64_t).name() + " was requested";
  vud::testing::expectThrowText<std::runtime_error>(
      [&helper] { GenericHandlersArrayConstructor::setArraySize(helper, 2); }, expected);
  vud::testing::expectThrowText<std::runtime_error>(
      [&helper] { GenericHandlersArrayConstructor::getCurrentHandlerIndex(helper); }, expected);
}

}  // namespace generic_handlers_array_constructor_test
