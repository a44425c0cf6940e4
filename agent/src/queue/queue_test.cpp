// Delivery through the queue: subscriptions, filters, direct and queued
// publication, single dispatch, broken receivers and worker changes.
#include "queue/queue.h"

#include "instances_logger.h"
#include "logger.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace queue_test {

using queue_testing::InboxWorker;
using queue_testing::LogCapture;
using queue_testing::publish;
using queue_testing::RecordingWorker;
using vud::data::context::v2::Context;
namespace ST = QueueBaseTypes::SystemTypes;

// Counts how often it was copied: the published value shows generation 0,
// a copy of it generation 1.
struct CopyProbe {
  // Declaring the copy operations suppresses the implicit moves, so storing a temporary counts as
  // a copy too. That is why the delivery test measures the published generation first and compares
  // differences instead of absolute values.
  CopyProbe() = default;
  CopyProbe(const CopyProbe& other) : generation(other.generation + 1) {}
  CopyProbe& operator=(const CopyProbe& other) {
    generation = other.generation + 1;
    return *this;
  }
  int generation = 0;
};

// The members depend on each other in the order of declaration: the logger is built on the
// directory and the queue on the logger. Destruction runs backwards, so the fixture lets go of the
// queue while the log capture, the logger and the directory still exist. Keep the queue last.
class QueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingWorker> addRecorder(const std::string& name,
                                               std::vector<std::string> types) {
    // addWorker also starts the worker. Callbacks for filter and push may still be set on the
    // returned recorder as long as nothing of its type has been published; a test that needs
    // onStart builds its worker by hand.
    auto worker = std::make_shared<RecordingWorker>(queue, name, std::move(types));
    queue->addWorker(worker);
    return worker;
  }

  // Holds the single queue thread inside a delivery until the promise is
  // kept.
  std::promise<void> holdTheQueueThread() {
    // The callback stays with the blocker in the queue after this function returns, so it must own
    // what it uses: the entered promise through a shared_ptr, the release through its own copy of
    // the shared_future.
    auto entered = std::make_shared<std::promise<void>>();
    std::future<void> inside = entered->get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto blocker =
        std::make_shared<RecordingWorker>(queue, "blocker", std::vector<std::string>{"block"});
    blocker->onPush = [entered, released](const Queue::Task&) {
      entered->set_value();
      released.wait();
    };
    queue->addWorker(blocker);
    publish(*queue, "block", 0, Queue::QUEUED);
    // On return the only queue thread is inside onPush, so whatever is published as QUEUED from
    // now on piles up. A test that leaves early does not hang that thread: destroying the returned
    // promise unfulfilled also makes the shared_future ready.
    inside.wait();
    return release;
  }

  // The messages the queue itself logged.
  std::vector<std::string> queueMessages() const {
    std::vector<std::string> out;
    for (const std::string& message : capture.messages()) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test; a message that quotes the prefix further in is left out.
      if (message.rfind("*Queue* ", 0) == 0) out.push_back(message);
    }
    return out;
  }

  vud::testing::TempDir dir;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(dir);
  LogCapture capture;
  // The count of one queue thread is a precondition of holdTheQueueThread: a second thread would
  // go on serving tasks while the first is held.
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(logger, 1);
};

// Receivers share the published task's nodes, so delivery copies nothing;
// a receiver that changes its task takes its own copy of what it changes,
// and no other receiver sees the change.
TEST_F(QueueTest, DirectDeliveryGivesEachReceiverItsOwnTaskWithoutCopying) {
  std::map<const QueueWorkerBase*, int> generations;
  std::mutex mutex;
  std::vector<std::shared_ptr<RecordingWorker>> workers;
  for (const char* name : {"a", "b", "c"}) {
    auto worker = std::make_shared<RecordingWorker>(queue, name, std::vector<std::string>{"frame"});
    const QueueWorkerBase* key = worker.get();
    // The key is captured by value because it is a local of the loop body, while the callback runs
    // after the loop. Everything else is captured by reference and outlives the publication below.
    worker->onPush = [&, key](const Queue::Task& task) {
      EXPECT_TRUE(task.contentType.empty()) << "content types never travel";
      EXPECT_EQ(task.type, "frame");
      std::lock_guard<std::mutex> lock(mutex);
      generations[key] = task["probe"].as<CopyProbe>().generation;
    };
    queue->addWorker(worker);
    workers.push_back(worker);
  }

  Queue::Task task;
  task.type = "frame";
  task["probe"] = CopyProbe();
  task.contentType = QueueBaseTypes::PredefinedBaseTaskContentTypes::FRAME;
  // Read after the probe has been stored, since storing it already raised the generation. This is
  // the baseline for every comparison below.
  const int published = task["probe"].as<CopyProbe>().generation;
  queue->addTask(std::move(task), Queue::SYNCHRONOUS);

  EXPECT_TRUE(task.empty() && task.type.empty()) << "the caller's task is taken";  // NOLINT
  ASSERT_EQ(generations.size(), 3u) << "delivered before addTask returned";
  std::vector<int> inOrder;
  for (const auto& entry : generations) inOrder.push_back(entry.second - published);
  EXPECT_EQ(inOrder, (std::vector<int>{0, 0, 0}));

  std::vector<Queue::Task> changed;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    // The copy still shares its nodes with the recorder's task. The non-const access on the next
    // line is what separates them, which costs exactly one copy of the probe, hence the difference
    // of 1.
    Queue::Task mine = workers[i]->received().at(0);
    CopyProbe& probe = mine["probe"].as<CopyProbe>();
    EXPECT_EQ(probe.generation - published, 1) << "the writer's own copy";
    probe.generation = 100 + static_cast<int>(i);
    mine["by"] = static_cast<long>(i);
    changed.push_back(std::move(mine));
  }
  // A second loop, so that all three writers have made their changes before the first check; a
  // change that leaked into another receiver's task in either direction would show.
  for (std::size_t i = 0; i < workers.size(); ++i) {
    // The const matters: it selects the reading access. A writable lookup would take its own copy
    // of the shared node and raise the very generation that is compared here.
    const std::vector<Queue::Task> kept = workers[i]->received();
    EXPECT_EQ(kept.at(0)["probe"].as<CopyProbe>().generation, published);
    EXPECT_FALSE(kept.at(0).contains("by"));
    EXPECT_EQ(changed[i]["probe"].as<CopyProbe>().generation, 100 + static_cast<int>(i));
  }
}

// Receivers on their own threads change the tasks of one publication at
// the same time; none sees another's change (the ThreadSanitizer build
// checks the shared nodes).
TEST_F(QueueTest, ReceiversChangeTheirTasksOnTheirOwnThreads) {
  constexpr int kReceivers = 4;
  constexpr int kTasks = 40;
  std::atomic<int> foreign{0};
  std::vector<std::shared_ptr<InboxWorker>> workers;
  for (int r = 0; r < kReceivers; ++r) {
    auto worker = std::make_shared<InboxWorker>(queue, "writer " + std::to_string(r), logger);
    // Receiver r writes only to object r, which exists because each task carries kReceivers
    // objects. On entry no object may have a "by" yet, so any value other than the default -1 came
    // from another receiver.
    worker->handle("frame", [r, &foreign](Queue::Task& task) {
      const Queue::Task& view = task;
      for (const Context& object : view.at("objects")) {
        if (object.get<long>("by", -1) != -1) ++foreign;
      }
      task["objects"][r]["by"] = static_cast<long>(r);
      task["objects"][r]["tags"].push_back(std::string("seen"));
      task["by"] = static_cast<long>(r);
      // The same rule one level down: a copy made inside the handler shares nodes with the task,
      // and setting its first score to 0.0 must leave the 0.5 in the task untouched.
      Queue::Task passedOn = task;
      passedOn["objects"][0]["score"] = 0.0;
      if (view.at("objects").at(0).at("score").get<double>() != 0.5) ++foreign;
    });
    queue->addWorker(worker);
    workers.push_back(worker);
  }
  for (int n = 0; n < kTasks; ++n) {
    Queue::Task task;
    task.type = "frame";
    Context& objects = task["objects"];
    for (int i = 0; i < kReceivers; ++i) objects.push_back(Context{{"score", 0.5}, {"tags", Context({})}});
    queue->addTask(std::move(task), Queue::SYNCHRONOUS);
  }
  // The handlers run on the workers' own threads, so addTask returning does not mean that they are
  // done; the counter is read only after each worker has taken all 40 tasks.
  for (const auto& worker : workers) ASSERT_TRUE(worker->waitForTaken(kTasks));
  EXPECT_EQ(foreign.load(), 0);
}

TEST_F(QueueTest, AFilterRefusalSkipsOnlyThatReceiver) {
  auto refusing = addRecorder("refusing", {"t"});
  // The task with n = 1 passes to both receivers; n = 2 is refused here and must still reach the
  // other one, whichever is asked first.
  refusing->filter = [](const Queue::Task& task) { return task["n"].get<long>() != 2; };
  auto taking = addRecorder("taking", {"t"});

  publish(*queue, "t", 1);
  publish(*queue, "t", 2);

  EXPECT_EQ(refusing->receivedCount(), 1u);
  EXPECT_EQ(refusing->filterCalls(), 2) << "asked once per delivery";
  ASSERT_EQ(taking->receivedCount(), 2u);
  EXPECT_EQ(taking->received()[1]["n"].get<long>(), 2);
}

TEST_F(QueueTest, PublicationsThatReachNobody) {
  auto worker = addRecorder("w", {"t"});
  // Counted after the worker was added, so that lines logged while adding it do not disturb the
  // comparison at the end.
  const std::size_t logged = capture.lines().size();

  struct Case {
    std::string type;
    Queue::DispatchModes modes;
    const char* why;
  };
  const Case cases[] = {
      {"t", static_cast<Queue::DispatchModes>(0), "mode 0 drops the publication"},
      {"nobody", Queue::SYNCHRONOUS, "a type without subscribers"},
      {"nobody", Queue::SINGLE_DISPATCH, "any mode without QUEUED is direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    publish(*queue, c.type, 1, c.modes);
    EXPECT_EQ(worker->receivedCount(), 0u);
  }
  EXPECT_EQ(capture.lines().size(), logged) << "dropped without a message";
}

TEST_F(QueueTest, AQueuedTaskWaitsForItsFirstSubscriber) {
  publish(*queue, "late", 7, Queue::QUEUED);

  auto worker =
      std::make_shared<RecordingWorker>(queue, "late-comer", std::vector<std::string>{"late"});
  std::thread::id deliveredOn;
  // Set before addWorker, because the waiting task may be delivered on the queue thread as soon as
  // the subscription exists.
  worker->onPush = [&deliveredOn](const Queue::Task&) { deliveredOn = std::this_thread::get_id(); };
  queue->addWorker(worker);

  ASSERT_TRUE(worker->waitForCount(1));
  EXPECT_EQ(worker->received()[0]["n"].get<long>(), 7);
  EXPECT_NE(deliveredOn, std::this_thread::get_id()) << "delivered by the queue thread";
}

TEST_F(QueueTest, QueuedTasksAreServedNewestFirst) {
  // Without the hold the queue thread could take task 1 before task 2 is published, and the order
  // would depend on timing. With both waiting, 2 comes out before 1.
  std::promise<void> release = holdTheQueueThread();
  auto worker = addRecorder("w", {"t"});
  publish(*queue, "t", 1, Queue::QUEUED);
  publish(*queue, "t", 2, Queue::QUEUED);
  release.set_value();

  ASSERT_TRUE(worker->waitForCount(2));
  EXPECT_EQ(worker->received()[0]["n"].get<long>(), 2);
  EXPECT_EQ(worker->received()[1]["n"].get<long>(), 1);
}

// The agent's end waits for this before it purges the queue.
TEST_F(QueueTest, AwaitHandOutReturnsOnceNoWaitingTaskHasAReceiver) {
  auto worker = addRecorder("w", {"t"});
  EXPECT_TRUE(queue->awaitHandOut(std::chrono::milliseconds(0))) << "nothing waits";
  std::promise<void> release = holdTheQueueThread();
  publish(*queue, "t", 1, Queue::QUEUED);
  publish(*queue, "nobody", 2, Queue::QUEUED);
  // Task 1 has a receiver but no free thread to deliver it, so the wait runs out. After the
  // release it is handed out, and the "nobody" task left behind does not count.
  EXPECT_FALSE(queue->awaitHandOut(std::chrono::milliseconds(20))) << "the thread is held";
  release.set_value();
  EXPECT_TRUE(queue->awaitHandOut(queue_testing::kPatience))
      << "a task nobody subscribed does not hold the wait";
  EXPECT_TRUE(worker->waitForCount(1));
  queue->purgeQueueRuntime();
  // After the purge the answer is false even though no delivery is pending, so true is not to be
  // expected from a stopped queue.
  EXPECT_FALSE(queue->awaitHandOut(std::chrono::milliseconds(0)));
}

TEST_F(QueueTest, SingleDispatchLetsOneReceiverUnwrapTheTask) {
  auto first = addRecorder("first", {"job"});
  auto second = addRecorder("second", {"job"});
  publish(*queue, "job", 5, Queue::SINGLE_DISPATCH);

  // Both receivers got a wrapper around the same cell. The exchange hands the pointer to whoever
  // comes first and leaves null behind, so the second finds nothing.
  std::vector<Queue::Task> wrappers{first->received().at(0), second->received().at(0)};
  int winners = 0;
  for (Queue::Task& wrapper : wrappers) {
    EXPECT_EQ(wrapper.type, "job") << "the wrapper keeps the type";
    Queue::Task* taken = wrapper.as<Queue::SingleDispatchCell>()->exchange(nullptr);
    if (taken == nullptr) continue;
    // Taking the pointer out of the cell takes over its ownership as well; the winner has to free
    // the task.
    std::unique_ptr<Queue::Task> owned(taken);
    ++winners;
    EXPECT_EQ(owned->type, "job");
    EXPECT_EQ((*owned)["n"].get<long>(), 5);
  }
  EXPECT_EQ(winners, 1);
}

TEST_F(QueueTest, SingleDispatchCellFreesATaskNobodyTook) {
  auto worker = addRecorder("w", {"job"});
  auto shared = std::make_shared<int>(1);
  Queue::Task task;
  task.type = "job";
  task["payload"] = shared;
  // The payload pointer moves along with the task, so the count stays at 2: the local variable and
  // the wrapped task.
  queue->addTask(std::move(task), Queue::SINGLE_DISPATCH);
  EXPECT_EQ(shared.use_count(), 2) << "held by the wrapped task";
  // The recorder keeps the wrappers it received, so both its owners must let go: the test here,
  // the queue in the purge. Only then does the cell go away and free the task inside.
  worker.reset();
  queue->purgeQueueRuntime();
  EXPECT_EQ(shared.use_count(), 1) << "freed with the last wrapper";
}

TEST_F(QueueTest, BrokenReceiversDoNotStopTheDelivery) {
  auto badFilter = addRecorder("bad-filter", {"t"});
  badFilter->filter = [](const Queue::Task&) -> bool { throw std::runtime_error("filter broke"); };
  auto badPush = addRecorder("bad-push", {"t"});
  // An int instead of a std::exception, to reach the path that has no what() to log and writes
  // "unknown exception".
  badPush->onPush = [](const Queue::Task&) { throw 7; };
  auto healthy = addRecorder("healthy", {"t"});

  EXPECT_NO_THROW(publish(*queue, "t", 1));
  // The second publication shows that a failing receiver stays subscribed: each of the two logs
  // one line per publication.
  EXPECT_NO_THROW(publish(*queue, "t", 2));

  EXPECT_EQ(healthy->receivedCount(), 2u) << "whatever the order of the receivers";
  EXPECT_EQ(badFilter->receivedCount(), 0u);
  const auto filterLines = capture.matching("getFilterResult of 'bad-filter'");
  ASSERT_EQ(filterLines.size(), 2u);
  EXPECT_EQ(filterLines[0].message,
            "*Queue* synchronousTaskPush: getFilterResult of 'bad-filter' failed: filter broke");
  EXPECT_EQ(filterLines[0].severity, static_cast<int>(boost::log::trivial::error));
  const auto pushLines = capture.matching("pushTask of 'bad-push'");
  ASSERT_EQ(pushLines.size(), 2u);
  EXPECT_EQ(pushLines[0].message,
            "*Queue* synchronousTaskPush: pushTask of 'bad-push' failed: unknown exception");
}

TEST_F(QueueTest, SubscriptionsFollowTheWorkersTypes) {
  auto worker = addRecorder("w", {"old"});
  worker->types().remove("old");
  worker->types().add("new");
  publish(*queue, "new", 1);
  EXPECT_EQ(worker->receivedCount(), 0u) << "the queue reads the types only when asked to";

  // From here on the changed types count: n = 2 goes to "old" and reaches nobody, n = 3 goes to
  // "new" and arrives.
  queue->updateWorkerSubscriptions(worker);
  publish(*queue, "old", 2);
  publish(*queue, "new", 3);
  ASSERT_EQ(worker->receivedCount(), 1u);
  EXPECT_EQ(worker->received()[0]["n"].get<long>(), 3);
  EXPECT_EQ(worker->startCount(), 1) << "resubscribing does not start again";

  // Unsubscribing ends the deliveries but not the ownership. The weak pointer lets the test look
  // at the worker after giving up its own reference.
  std::weak_ptr<RecordingWorker> watch = worker;
  queue->unsubWorker(worker);
  worker.reset();
  publish(*queue, "new", 4);
  ASSERT_FALSE(watch.expired()) << "still owned by the queue";
  EXPECT_EQ(watch.lock()->receivedCount(), 1u);
}

TEST_F(QueueTest, SignedOffWorkerIsNotSubscribedAgainByALateRefresh) {
  auto worker = addRecorder("w", {"t"});
  std::promise<void> destroyed;
  worker->onDestroy = [&destroyed] { destroyed.set_value(); };

  // Signed off from another thread while its own thread still refreshes.
  queue->signWorkerForDrop(std::shared_ptr<QueueWorkerBase>(worker));
  // The refresh would normally subscribe the worker to its types; after the sign-off it must have
  // no effect, or the queue would hold on to the worker again.
  queue->updateWorkerSubscriptions(worker);
  publish(*queue, "t", 1);
  EXPECT_EQ(worker->receivedCount(), 0u);

  worker.reset();
  // The last reference may be dropped on another thread, so the test waits for the destructor,
  // with a limit, instead of checking at once.
  EXPECT_EQ(destroyed.get_future().wait_for(queue_testing::kPatience), std::future_status::ready)
      << "nothing in the queue keeps it";
}

TEST_F(QueueTest, AddingStartsTheWorkerOnceAndTakesBackAFailedStart) {
  auto worker = addRecorder("w", {"t"});
  EXPECT_EQ(worker->startCount(), 1);

  auto failing = std::make_shared<RecordingWorker>(queue, "failing", std::vector<std::string>{"t"});
  failing->onStart = [] { throw std::runtime_error("no thread"); };
  try {
    queue->addWorker(failing);
    ADD_FAILURE() << "the start's exception is passed on";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no thread");
  }
  publish(*queue, "t", 1);
  EXPECT_EQ(failing->receivedCount(), 0u) << "a worker that did not start gets nothing";
  EXPECT_EQ(worker->receivedCount(), 1u);
  // Only the local pointer is left, so the queue has dropped the worker as well as its
  // subscription.
  EXPECT_EQ(failing.use_count(), 1) << "and is not kept";
}

TEST_F(QueueTest, NothingHappensAfterTheStop) {
  auto worker = addRecorder("w", {"t"});
  // The purge is final: later publications are ignored in both modes, and a worker added
  // afterwards is neither started nor kept waiting for a start.
  queue->purgeQueueRuntime();
  publish(*queue, "t", 1);
  publish(*queue, "t", 2, Queue::QUEUED);

  auto late = std::make_shared<RecordingWorker>(queue, "late", std::vector<std::string>{"t"});
  queue->addWorker(late);
  EXPECT_EQ(late->startCount(), 0);
  EXPECT_EQ(worker->receivedCount(), 0u);
  EXPECT_EQ(worker.use_count(), 1) << "released by the purge";
}

TEST_F(QueueTest, ReceiversMayPublishFromPushTask) {
  auto second = addRecorder("second", {"next"});
  auto first = std::make_shared<RecordingWorker>(queue, "first", std::vector<std::string>{"t"});
  // Publishing here enters addTask again on the thread that is still delivering "t", so the queue
  // must not hold a non-recursive lock across pushTask. The 1 arrives at the second worker as 2.
  first->onPush = [this](const Queue::Task& task) {
    publish(*queue, "next", task["n"].get<long>() + 1);
  };
  queue->addWorker(first);

  publish(*queue, "t", 1);
  ASSERT_EQ(second->receivedCount(), 1u);
  EXPECT_EQ(second->received()[0]["n"].get<long>(), 2);
}

TEST_F(QueueTest, QueueThreadsAreNumberedAndRegistered) {
  auto registered = [](const std::string& name) {
    for (const auto& instance : InstancesLogger::getInstance()->getInstances()) {
      if (instance->name == name) return true;
    }
    return false;
  };
  auto worker = addRecorder("registered worker", {"t"});
  EXPECT_TRUE(registered("registered worker"));

  // Threads register themselves when they start; a queued delivery shows
  // that thread 0 runs.
  publish(*queue, "t", 1, Queue::QUEUED);
  ASSERT_TRUE(worker->waitForCount(1));
  EXPECT_TRUE(registered("Queue::QueueThreadFunc#0"));

  // Thread 1 is the deleter; further queue threads follow it.
  queue->reserveQueueWorkerThreads(3);
  queue->spawnNewQueueThread(true);
  EXPECT_EQ(capture.matching("*Queue* Adding queue worker thread").size(), 3u)
      << "0 from the constructor, then 2 and 3; the rate-limited start waits 100 s";
  for (int i = 0; i < 6; ++i) publish(*queue, "t", 2 + i, Queue::QUEUED);
  // One task from before plus the six just published; all must arrive with several threads serving
  // the queue.
  ASSERT_TRUE(worker->waitForCount(7));
}

TEST_F(QueueTest, AWorkerLoopReportsEveryExceptionAndGoesOn) {
  // Subscribed before the looper exists, so that no error report can be published without a
  // receiver.
  auto errors = addRecorder("error sink", {ST::ERROR_EVENT});
  auto worker = std::make_shared<InboxWorker>(queue, "looper", logger);
  worker->handle("t", [](Queue::Task& task) {
    const long n = task["n"].get<long>();
    if (n == 1) throw std::runtime_error("camera gone");
    if (n == 2) throw 42;
  });
  queue->addWorker(worker);

  // Task 1 throws a std::exception, task 2 an int and task 3 nothing; that the third is taken
  // shows that the loop went on.
  for (long n = 1; n <= 3; ++n) publish(*queue, "t", n);
  ASSERT_TRUE(worker->waitForTaken(3)) << "the loop survives both";
  ASSERT_TRUE(errors->waitForCount(2));
  EXPECT_EQ(errors->received()[0]["error"]["msg"].as<std::string>(), "camera gone");
  EXPECT_EQ(errors->received()[1]["error"]["msg"].as<std::string>(), "unknown exception");
  const auto fatal = capture.matching("workerThreadFunc exception: ");
  ASSERT_EQ(fatal.size(), 2u);
  EXPECT_EQ(fatal[1].message, "*looper* workerThreadFunc exception: unknown exception");
  EXPECT_EQ(fatal[1].severity, static_cast<int>(boost::log::trivial::fatal));
}

}  // namespace queue_test
