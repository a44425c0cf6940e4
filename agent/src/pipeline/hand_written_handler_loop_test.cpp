#include "pipeline/hand_written_handler_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "node_test_workers.h"
#include "pipeline_rig.h"

namespace hand_written_handler_loop_test {

using node_testing::EventCounter;

const std::string kRelease = "hand_written_test.release";

// The smallest Impl the front accepts, with one task handler.
struct ProbeImpl {
  using TaskHandler = std::function<void(std::shared_ptr<Queue>&, Queue::Task&)>;

  ProbeImpl(std::weak_ptr<Queue> queue, std::shared_ptr<Logger> logger,
            std::shared_ptr<EventCounter> gone)
      : gone(std::move(gone)),
        logger(std::move(logger)),
        inbox([](const std::string&, boost::log::trivial::severity_level) {}),
        queue(std::move(queue)),
        linkage([](std::string&&, boost::log::trivial::severity_level) {}) {}

  ~ProbeImpl() { gone->signal(); }

  void log(const std::string&, boost::log::trivial::severity_level) const {}

  std::shared_ptr<EventCounter> gone;
  Queue::Task::__TaskTypeCollection acceptedTaskTypes{kRelease};
  std::atomic<bool> running{false};
  std::atomic<bool> dropRequested{false};
  std::atomic<bool> subscriptionsOutdated{false};
  std::shared_ptr<Logger> logger;
  std::thread workerThread;
  QueueModuleTaskManager inbox;
  std::weak_ptr<Queue> queue;
  FunctorsLinkageHandler linkage;
  std::map<std::string, TaskHandler> taskHandlers;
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

}  // namespace hand_written_handler_loop_test
