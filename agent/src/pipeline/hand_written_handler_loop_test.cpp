#include "pipeline/hand_written_handler_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "node_test_workers.h"
#include "pipeline_rig.h"

namespace hand_written_handler_loop_test {

using node_testing::Context;
using node_testing::EventCounter;

const std::string kRelease = "hand_written_test.release";

// The smallest Impl the front accepts, with one task handler.
struct ProbeImpl : HandWrittenHandlerCore {
  ProbeImpl(std::weak_ptr<Queue> queue, std::shared_ptr<Logger> logger,
            std::shared_ptr<EventCounter> gone)
      : HandWrittenHandlerCore("ProbeImpl", Queue::Task::__TaskTypeCollection{kRelease},
                               std::move(logger), nullptr, std::move(queue),
                               NodeSettingsSlicer(std::string("probe"))),
        gone(std::move(gone)) {}

  ~ProbeImpl() override { gone->signal(); }

  void log(const std::string& message, boost::log::trivial::severity_level) const override {
    if (onLog) onLog(message);
  }

  std::shared_ptr<EventCounter> gone;
  std::function<void(const std::string&)> onLog;
};

// A front whose destructor may forget to stop the worker first.
class Probe : public HandWrittenHandlerFront<ProbeImpl> {
 public:
  Probe(const std::shared_ptr<Queue>& queue, std::shared_ptr<Logger> logger,
        std::shared_ptr<EventCounter> gone, bool stopsFirst)
      : HandWrittenHandlerFront(queue, "Probe", "Probe", logger,
                                std::make_shared<ProbeImpl>(queue, logger, std::move(gone))),
        stopsFirst(stopsFirst) {}
  ~Probe() override {
    if (stopsFirst) stopWorker();
  }

  ProbeImpl& state() { return *impl; }
  void setOptions(HandWrittenLoopOptions options) { loopOptions = std::move(options); }

 private:
  const bool stopsFirst;
};

TEST(HandWrittenHandlerFront, WorkerEndsWithItsFrontWhereverTheFrontIsDestroyed) {
  // The front is destroyed while its worker runs a task: by the test's
  // thread, or by the worker itself releasing the last reference; by a front
  // that stops the worker itself, or by one that leaves that to the base.
  // Each time the worker ends and lets go of the Impl.
  for (const bool onWorker : {false, true}) {
    for (const bool stopsFirst : {true, false}) {
      SCOPED_TRACE(std::string(onWorker ? "on the worker" : "on the test's thread") +
                   (stopsFirst ? ", stops first" : ", left to the base"));
      node_testing::PipelineRig rig(node_testing::compiledSettings({}));
      auto gone = std::make_shared<EventCounter>();
      auto probe = std::make_shared<Probe>(rig.queue, rig.logger, gone, stopsFirst);
      auto holder = std::make_shared<std::shared_ptr<Probe>>();
      auto letGo = std::make_shared<EventCounter>();
      probe->state().taskHandlers[kRelease] = [holder, letGo](std::shared_ptr<Queue>&,
                                                              Queue::Task&) {
        ASSERT_TRUE(letGo->waitFor(1));
        holder->reset();
      };
      probe->start();
      Queue::Task release;
      release.type = kRelease;
      probe->pushTask(std::move(release));
      if (onWorker) *holder = std::move(probe);
      letGo->signal();
      probe.reset();
      EXPECT_TRUE(gone->waitFor(1));
    }
  }
}

// What the worker did, in order, from its own thread.
class Journal {
 public:
  void add(std::string entry) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      entries.push_back(std::move(entry));
    }
    added.signal();
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> lock(mutex);
    return entries;
  }
  EventCounter added;

 private:
  mutable std::mutex mutex;
  std::vector<std::string> entries;
};

TEST(HandWrittenHandlerFront, DispatchOrderAndTheHookAfterEachTask) {
  using Order = HandWrittenLoopOptions::DispatchOrder;
  struct Case {
    Order order;
    bool withHook;
    std::vector<std::string> expected;
    const char* why;
  };
  const Case kCases[] = {
      {Order::LinksFirst, false,
       {"link:probe.both", "log:Unknown task type 'probe.unknown'", "handler:probe.fail",
        "handler:probe.drop"},
       "the landed order: a link wins, no hook"},
      {Order::TaskTypesFirst, true,
       {"handler:probe.both", "after:probe.both",
        "log:internal link was not found for task of type 'probe.unknown'", "after:probe.unknown",
        "handler:probe.fail", "handler:probe.drop", "after:probe.drop"},
       "task handlers first; the hook after each task but a failed one, before the drop"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    node_testing::PipelineRig rig(node_testing::compiledSettings({}));
    auto probe = std::make_shared<Probe>(rig.queue, rig.logger, std::make_shared<EventCounter>(),
                                         true);
    auto journal = std::make_shared<Journal>();
    ProbeImpl& impl = probe->state();
    impl.onLog = [journal](const std::string& message) { journal->add("log:" + message); };
    impl.linkage.addInternallyLinkedInputFunctor(
        "in",
        [journal](Queue::Task& task, std::shared_ptr<Queue>&) {
          journal->add("link:" + task.type);
        },
        QueueBaseTypes::ContentType());
    bool changed = false;
    impl.linkage.updateLinks(
        Context{{"gates", node_testing::arrayOf({Context{
                              {"internal_link", "in"}, {"id", "probe.in"}, {"kind", "in"}}})}},
        Context{{"probe.in", node_testing::arrayOf({Context("probe.both")})}}, changed);
    for (const std::string type : {"probe.both", "probe.fail", "probe.drop"}) {
      impl.taskHandlers[type] = [journal, &impl](std::shared_ptr<Queue>&, Queue::Task& task) {
        journal->add("handler:" + task.type);
        if (task.type == "probe.fail") throw std::runtime_error("failed");
        if (task.type == "probe.drop") impl.dropRequested.store(true);
      };
    }
    HandWrittenLoopOptions options;
    options.order = c.order;
    if (c.withHook) {
      options.afterTask = [journal](std::shared_ptr<Queue>&, const Queue::Task& task) {
        journal->add("after:" + task.type);
      };
    }
    probe->setOptions(options);
    for (const std::string type :
         {"probe.both", "probe.unknown", "probe.fail", "probe.drop", "probe.late"}) {
      Queue::Task task;
      task.type = type;
      probe->pushTask(std::move(task));
    }
    probe->start();
    ASSERT_TRUE(journal->added.waitFor(c.expected.size()));
    probe.reset();
    EXPECT_EQ(journal->all(), c.expected);
  }
}

}  // namespace hand_written_handler_loop_test
