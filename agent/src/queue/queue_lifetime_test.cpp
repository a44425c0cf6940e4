// Workers leaving the queue, the queue's end, and pseudo-synchronous
// requests.
#include "queue/queue.h"

#include "logger.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace queue_lifetime_test {

using queue_testing::InboxWorker;
using queue_testing::LogCapture;
using queue_testing::publish;
using queue_testing::RecordingWorker;
using vud::data::context::v2::Context;
namespace ST = QueueBaseTypes::SystemTypes;

using AnswerPromise = std::promise<Context>;
using Fill = std::function<std::shared_ptr<AnswerPromise>(Queue::Task&)>;

// A request of `type` carrying its promise under "settings_promise".
Fill requestOf(const std::string& type) {
  // `type` is captured by value because the returned function outlives the parameter. Each call
  // makes a new promise, so one Fill can serve several requests.
  return [type](Queue::Task& task) {
    task.type = type;
    auto promise = std::make_shared<AnswerPromise>();
    // The task and the caller share one promise through this pointer. The promise breaks only when
    // the last of these pointers goes without an answer having been set.
    task["settings_promise"] = promise;
    return promise;
  };
}

std::shared_ptr<AnswerPromise> promiseOf(Queue::Task& task) {
  return task["settings_promise"].as<std::shared_ptr<AnswerPromise>>();
}

// The members depend on their order: the logger is made from the directory and the queue from the
// logger. Destruction runs backwards, so the queue ends first, while the logger, the capture and
// the directory still exist.
class QueueLifetimeTest : public ::testing::Test {
 protected:
  // The caller gets a second owner of the worker besides the queue. A test that waits for the
  // worker's destruction has to let go of this pointer first.
  std::shared_ptr<RecordingWorker> addRecorder(const std::string& name,
                                               std::vector<std::string> types) {
    auto worker = std::make_shared<RecordingWorker>(queue, name, std::move(types));
    queue->addWorker(worker);
    return worker;
  }

  // A worker that answers `type` on its own thread with `answer`.
  std::shared_ptr<InboxWorker> addAnswerer(const std::string& type,
                                           std::function<void(AnswerPromise&)> answer) {
    auto worker = std::make_shared<InboxWorker>(queue, "answerer", logger);
    // `answer` is copied into the handler, which is called after this function has returned.
    worker->handle(type, [answer](Queue::Task& task) { answer(*promiseOf(task)); });
    queue->addWorker(worker);
    return worker;
  }

  std::vector<std::string> queueMessages() const {
    std::vector<std::string> out;
    for (const std::string& message : capture.messages()) {
      // Searching backwards from position 0 can match only at the very start, so this is a prefix
      // test. The prefix has 8 characters, hence "*Queue* Queue end" becomes "Queue end".
      if (message.rfind("*Queue* ", 0) == 0) out.push_back(message.substr(8));
    }
    return out;
  }

  vud::testing::TempDir dir;
  std::shared_ptr<Logger> logger = queue_testing::makeTestLogger(dir);
  LogCapture capture;
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(logger, 1);
};

// --- Dropping workers ----------------------------------------------------------

TEST_F(QueueLifetimeTest, ADroppedWorkerIsDestroyedOnTheDeleterThread) {
  std::promise<std::thread::id> destroyedOn;
  auto worker = addRecorder("leaving", {"t"});
  worker->onDestroy = [&destroyedOn] { destroyedOn.set_value(std::this_thread::get_id()); };
  // The counter is shared with the callback, so it lives as long as either of them needs it.
  auto pushes = std::make_shared<std::atomic<int>>(0);
  worker->onPush = [pushes](const Queue::Task&) { ++*pushes; };

  std::shared_ptr<QueueWorkerBase> handle = worker;
  // Leaves `handle` as the test's only pointer. A remaining copy here would keep the worker alive
  // after the deleter had let go of it.
  worker.reset();
  queue->signWorkerForDrop(std::move(handle));
  EXPECT_EQ(handle, nullptr) << "the caller's pointer is handed over";
  publish(*queue, "t", 1);
  EXPECT_EQ(*pushes, 0) << "no task after the drop";

  auto destroyed = destroyedOn.get_future();
  // The bounded wait turns a missing destruction into a failure instead of a hang, and ASSERT
  // stops before get(), which would block.
  ASSERT_EQ(destroyed.wait_for(queue_testing::kPatience), std::future_status::ready);
  EXPECT_NE(destroyed.get(), std::this_thread::get_id());
  ASSERT_TRUE(capture.waitFor("DeleterThreadFunc: deleting"));
  EXPECT_EQ(capture.matching("DeleterThreadFunc: deleting")[0].message,
            "*Queue* DeleterThreadFunc: deleting 1 queue workers.");
}

TEST_F(QueueLifetimeTest, SigningTwiceBeforeTheDeleterRunsKeepsOneEntry) {
  // Keep the deleter busy destroying a first worker.
  std::promise<void> inDestructor;
  std::promise<void> release;
  auto blocker = addRecorder("blocker", {});
  // The destructor of this worker runs on the deleter thread and stays in there until `release` is
  // set, so nothing else can be deleted meanwhile.
  blocker->onDestroy = [&] {
    inDestructor.set_value();
    release.get_future().wait();
  };
  queue->signWorkerForDrop(std::move(blocker));
  // Only once the deleter is known to be inside the destructor is it certain that both signings
  // below happen before its next round.
  inDestructor.get_future().wait();

  std::promise<void> destroyed;
  std::shared_ptr<QueueWorkerBase> first;
  std::shared_ptr<QueueWorkerBase> second;
  {
    // The local pointer ends with this block, so `first` and `second` are the test's only
    // references to the worker.
    auto worker = addRecorder("twice", {"t"});
    worker->onDestroy = [&destroyed] { destroyed.set_value(); };
    first = worker;
    second = worker;
  }
  queue->signWorkerForDrop(std::move(first));
  queue->signWorkerForDrop(std::move(second));
  EXPECT_EQ(first, nullptr);
  EXPECT_NE(second, nullptr) << "already waiting: the second pointer stays";

  // Must come before the release and the wait: while `second` still owned the worker, the deleter
  // could not destroy it and the wait below would run out.
  second.reset();
  release.set_value();
  ASSERT_EQ(destroyed.get_future().wait_for(queue_testing::kPatience), std::future_status::ready);
  // Two rounds of one worker each. Had the second signing added an entry, the second round would
  // have announced 2 workers and only one line would match.
  EXPECT_EQ(capture.matching("DeleterThreadFunc: deleting 1 queue workers.").size(), 2u)
      << "the blocker, then the twice-signed worker once";
}

TEST_F(QueueLifetimeTest, AWorkerMaySignItselfOffFromItsOwnThread) {
  std::promise<std::thread::id> destroyedOn;
  std::thread::id ownThread;
  {
    auto worker = std::make_shared<InboxWorker>(queue, "self-dropper", logger);
    // The handler is stored in the worker itself. A shared pointer captured there would make the
    // worker own itself and it would never be destroyed, so the handler uses a raw pointer and
    // asks for a shared one only when it runs.
    InboxWorker* raw = worker.get();
    worker->handle(
        "bye", [this, raw](Queue::Task&) { queue->signWorkerForDrop(raw->shared_from_this()); });
    worker->onDestroy = [&destroyedOn] { destroyedOn.set_value(std::this_thread::get_id()); };
    queue->addWorker(worker);
    // Read now because the test gives up its pointer at the end of this block, before the worker
    // is told to leave.
    ownThread = worker->threadId();
  }
  publish(*queue, "bye", 0);
  auto destroyed = destroyedOn.get_future();
  ASSERT_EQ(destroyed.wait_for(queue_testing::kPatience), std::future_status::ready);
  const std::thread::id thread = destroyed.get();
  // Destruction on the worker's own thread would have that thread end itself from within its
  // handler, so a third thread has to do it.
  EXPECT_NE(thread, ownThread);
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_TRUE(capture.waitFor("DeleterThreadFunc: deleting 1 queue workers."));
}

TEST_F(QueueLifetimeTest, AWorkerDroppedDuringItsDeliveryIsNotDestroyedByThePublisher) {
  std::promise<std::thread::id> destroyedOn;
  {
    auto worker = std::make_shared<RecordingWorker>(queue, "dropped in delivery",
                                                    std::vector<std::string>{"t"});
    RecordingWorker* raw = worker.get();
    // Lets the callback count the owners without being one; a shared pointer here would keep the
    // count above 1 for good.
    std::weak_ptr<RecordingWorker> weak = worker;
    worker->onPush = [this, raw, weak](const Queue::Task&) {
      queue->signWorkerForDrop(raw->shared_from_this());
      // Until the deleter has let go: the delivery's reference is the last.
      const auto deadline = std::chrono::steady_clock::now() + queue_testing::kPatience;
      // A count of 1 means that only the running delivery still holds the worker, which is the
      // case under test. The deadline keeps the loop from spinning forever if that state is never
      // reached.
      while (weak.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    };
    worker->onDestroy = [&destroyedOn] { destroyedOn.set_value(std::this_thread::get_id()); };
    queue->addWorker(worker);
  }
  publish(*queue, "t", 1);
  auto destroyed = destroyedOn.get_future();
  ASSERT_EQ(destroyed.wait_for(queue_testing::kPatience), std::future_status::ready);
  // If the publisher simply dropped its last reference after delivery, the destructor would run on
  // this thread and the two ids would be equal.
  EXPECT_NE(destroyed.get(), std::this_thread::get_id()) << "left to the deleter thread";
}

// --- The queue's end ----------------------------------------------------------------

TEST_F(QueueLifetimeTest, PurgeStopsJoinsAndReleasesOnce) {
  // A plain variable is enough, without a promise, because the purge is expected to destroy the
  // worker on this very thread before the controller's block ends.
  std::thread::id destroyedOn;
  auto worker = addRecorder("held", {"t"});
  worker->onDestroy = [&destroyedOn] { destroyedOn = std::this_thread::get_id(); };
  // Leaves the queue as the worker's owner, so that its release by the purge is what destroys it.
  worker.reset();

  {
    // The controller's destructor at the end of this block triggers the purge. The fixture keeps
    // its own pointer despite the std::move, so the purged queue can still be examined below.
    QueueLifespanControler controller(std::move(queue));
    EXPECT_NE(queue, nullptr) << "the argument keeps its reference";
    EXPECT_EQ(controller.getWeakQueuePtr().lock(), queue);
    EXPECT_EQ(controller.getQueueReference(), queue);
  }
  EXPECT_EQ(destroyedOn, std::this_thread::get_id()) << "released by the purge";

  // The sequence is compared as a whole, so order counts too: the threads are joined before tasks,
  // subscriptions and workers are cleared.
  const std::vector<std::string> expected = {
      "purgeQueueRuntime begin",     "join queue threads",    "clear tasks",
      "clear workers subscriptions", "clear deleted workers", "clear workers",
      "purgeQueueRuntime end"};
  std::vector<std::string> purgeLines;
  for (const std::string& message : queueMessages()) {
    // Drops the lines logged while the queue was being built. Everything else is kept, so an
    // unexpected extra message makes the comparison fail.
    if (message != "Queue begin" && message != "Queue end" &&
        message != "Adding queue worker thread") {
      purgeLines.push_back(message);
    }
  }
  EXPECT_EQ(purgeLines, expected);

  // Both calls hit a queue that has already ended: neither a repeated purge nor a publication may
  // add a line.
  queue->purgeQueueRuntime();
  publish(*queue, "t", 1);
  // The 7 purge lines plus the 3 start-up lines filtered out above, 10 in all.
  EXPECT_EQ(queueMessages().size(), expected.size() + 3) << "a second purge logs nothing";

  std::weak_ptr<Queue> weak = queue;
  // The controller is gone, so this is the last owner and the destructor runs here. It logs its
  // own two lines but no second round of purge lines.
  queue.reset();
  EXPECT_TRUE(weak.expired());
  const auto messages = queueMessages();
  EXPECT_EQ(std::vector<std::string>(messages.end() - 2, messages.end()),
            (std::vector<std::string>{"~Queue begin", "~Queue end"}));
}

TEST_F(QueueLifetimeTest, WithoutALoggerNothingIsLogged) {
  // The fixture's own queue has already logged, so the test compares with this count instead of
  // expecting none.
  const std::size_t before = capture.lines().size();
  {
    // The block makes the silent queue go through its whole life, destructor included, before the
    // lines are counted again.
    auto silent = std::make_shared<Queue>(nullptr, 1);
    silent->log("anything", boost::log::trivial::error);
  }
  EXPECT_EQ(capture.lines().size(), before);
}

// --- Pseudo-synchronous requests -------------------------------------------------------

TEST_F(QueueLifetimeTest, RequestAnswers) {
  addAnswerer("value", [](AnswerPromise& p) { p.set_value(Context{{"cameras", 3L}}); });
  addAnswerer("failure", [](AnswerPromise& p) {
    p.set_exception(std::make_exception_ptr(std::runtime_error("no such camera")));
  });

  // Runs both ways of sending against the same two answerers, which stay subscribed for both
  // rounds. The value request passes the queue by pointer and the failing one by reference, so
  // both ways of calling are covered.
  for (bool unskippable : {false, true}) {
    SCOPED_TRACE(unskippable ? "queued" : "direct");
    Context answer = Queue::makePseudoSynchronousTask<Context>(queue, requestOf("value"), 5000,
                                                               unskippable, nullptr);
    EXPECT_EQ(answer["cameras"].get<long>(), 3);
    try {
      Queue::makePseudoSynchronousTask<Context>(*queue, requestOf("failure"), 5000, unskippable,
                                                nullptr);
      // Reached only if the call returns normally; the answerer's exception, set on another
      // thread, has to come out of the call on this one.
      ADD_FAILURE() << "the receiver's exception is rethrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "no such camera");
    }
  }
}

TEST_F(QueueLifetimeTest, RequestsThatReachNobodyBreakTheirPromise) {
  auto refusing = addRecorder("refusing", {"refused"});
  // The worker is subscribed to the type but turns every task down, so the request finds a
  // subscriber and still no receiver.
  refusing->filter = [](const Queue::Task&) { return false; };
  auto dropping = addRecorder("dropping", {"dropped"});
  // The exception is thrown while the task is being handed over. The caller must see a broken
  // promise, not this runtime_error.
  dropping->onPush = [](const Queue::Task&) { throw std::runtime_error("inbox closed"); };

  struct Case {
    std::string type;
    const char* why;
  };
  const Case cases[] = {
      {"nobody", "no subscriber"},
      {"refused", "every filter refuses"},
      {"dropped", "the receiver drops it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      // With no time limit, the call can end only because the last pointer to the promise is gone.
      // So it must not hold one itself while it waits, or the test would hang here.
      Queue::makePseudoSynchronousTask<Context>(queue, requestOf(c.type), Queue::WAIT_WITHOUT_LIMIT,
                                                false, nullptr);
      ADD_FAILURE() << "no answer can come";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
}

TEST_F(QueueLifetimeTest, RequestsWithAFaultyFill) {
  struct Case {
    Fill fill;
    std::future_errc code;
    const char* why;
  };
  auto retrieved = std::make_shared<AnswerPromise>();
  // A promise gives out its future once. Taking it here makes the request's own attempt fail with
  // future_already_retrieved.
  auto future = retrieved->get_future();
  const Case cases[] = {
      {[&retrieved](Queue::Task& task) {
         task.type = "x";
         return retrieved;
       },
       std::future_errc::future_already_retrieved, "its future was taken already"},
      {[](Queue::Task& task) {
         task.type = "x";
         auto promise = std::make_shared<AnswerPromise>();
         // The move carries the shared state away and leaves the pointed-to promise without one,
         // so the pointer is valid but asking for a future gives no_state. A null pointer, in the
         // next row, is reported with the same code.
         AnswerPromise thief(std::move(*promise));
         return promise;
       },
       std::future_errc::no_state, "a promise without state"},
      {[](Queue::Task&) { return std::shared_ptr<AnswerPromise>(); }, std::future_errc::no_state,
       "no promise at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      Queue::makePseudoSynchronousTask<Context>(queue, c.fill, 100, false, nullptr);
      ADD_FAILURE();
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
  // An empty std::function throws bad_function_call when called, and the request lets that through
  // unchanged.
  EXPECT_THROW(Queue::makePseudoSynchronousTask<Context>(queue, Fill(), 100, false, nullptr),
               std::bad_function_call);
}

TEST_F(QueueLifetimeTest, AQueuedRequestTimesOutAndIsTakenBack) {
  try {
    // Nobody subscribes to this type yet, so the task sent in queued mode stays in the queue until
    // the 30 ms have passed.
    Queue::makePseudoSynchronousTask<Context>(queue, requestOf(ST::SETTINGS_REQUEST_EVENT), 30,
                                              true, nullptr);
    ADD_FAILURE() << "nobody answers";
  } catch (const Queue::RequestTimeout& e) {
    // No label was given, so the message names the request by its type. The unprintable byte 0x01
    // is shown as the four characters \x01; the doubled backslash belongs to the C++ literal.
    EXPECT_STREQ(e.what(),
                 "Queue: no answer to the request '\\x01SETTINGS_REQUEST_EVENT' within 30 ms");
  }

  // A subscriber that comes later gets only what is still waiting.
  publish(*queue, ST::SETTINGS_REQUEST_EVENT, 1, Queue::QUEUED);
  auto late = addRecorder("late", {ST::SETTINGS_REQUEST_EVENT});
  ASSERT_TRUE(late->waitForCount(1));
  // The second task shows that delivery goes on normally after the late subscription and gives a
  // leftover request time to show up.
  publish(*queue, ST::SETTINGS_REQUEST_EVENT, 2, Queue::QUEUED);
  ASSERT_TRUE(late->waitForCount(2));
  // The request was sent before both tasks, so if it were still waiting it would be expected in
  // first place, and it has no 1 under "n".
  EXPECT_EQ(late->received()[0]["n"].get<long>(), 1) << "the request was taken back";
}

TEST_F(QueueLifetimeTest, ARequestToAStuckWorkerTimesOut) {
  // Files the request and never answers.
  auto stuck = addRecorder("stuck", {"camera list"});
  try {
    // Here a label is given, and the timeout message uses it instead of the type "camera list".
    Queue::makePseudoSynchronousTask<Context>(queue, requestOf("camera list"), 20, false,
                                              "camera list request");
    ADD_FAILURE();
  } catch (const Queue::RequestTimeout& e) {
    EXPECT_STREQ(e.what(), "Queue: no answer to the request 'camera list request' within 20 ms");
  }
  // A late answer goes nowhere and harms nobody.
  promiseOf(stuck->received().at(0))->set_value(Context());
}

TEST_F(QueueLifetimeTest, StartUpSettingsWaitUntilTheStoreAnswers) {
  // The worker asks for its settings first thing on its thread, before any
  // settings store exists; the request waits in the queue.
  auto worker = std::make_shared<InboxWorker>(queue, "node", logger);
  // Carries the version from the worker's thread to the test; waiting on its future replaces any
  // polling.
  std::promise<long> applied;
  worker->handle(ST::SETTINGS_FETCH_EVENT, [&applied](Queue::Task& task) {
    applied.set_value(task["settings"]["version"].get<long>());
  });
  // The start function is stored in the worker, which the queue holds. Owning the queue from there
  // would close a circle, so it takes a weak pointer and locks it only for the request.
  std::weak_ptr<Queue> weakQueue = queue;
  InboxWorker* raw = worker.get();
  worker->onThreadStart = [weakQueue, raw] {
    std::shared_ptr<Queue> locked = weakQueue.lock();
    // The queue may already be gone when the thread gets here; then there is nobody to ask.
    if (!locked) return;
    // Blocks the worker's own thread until an answer comes. Sending in queued mode matters: a
    // direct request without a subscriber would break its promise at once instead of waiting for
    // the store.
    Queue::Task fetched(Queue::makePseudoSynchronousTask<Context>(
        locked, requestOf(ST::SETTINGS_REQUEST_EVENT), Queue::WAIT_WITHOUT_LIMIT, true, nullptr));
    // A task built from a tree starts with the null type, so without this line the handler for
    // SETTINGS_FETCH_EVENT would not be chosen.
    fetched.type = ST::SETTINGS_FETCH_EVENT;
    // The answer goes through the worker's own inbox, so settings fetched at start-up reach the
    // same handler as any other task of this type.
    raw->getInbox().pushNewTask(std::move(fetched));
  };
  queue->addWorker(worker);

  // Subscribed only after the worker was added, which is the order the test is about. The tree
  // built here becomes the payload of the fetched task, so the handler reads the 4 under
  // "settings" and "version".
  addAnswerer(ST::SETTINGS_REQUEST_EVENT, [](AnswerPromise& p) {
    Context answer;
    answer["last_update"] = std::chrono::steady_clock::now();
    answer["settings"]["version"] = 4L;
    p.set_value(std::move(answer));
  });
  auto version = applied.get_future();
  ASSERT_EQ(version.wait_for(queue_testing::kPatience), std::future_status::ready);
  EXPECT_EQ(version.get(), 4);
}

TEST_F(QueueLifetimeTest, ThePurgeBreaksRequestsStillWaiting) {
  std::promise<std::future_errc> outcome;
  // The request has no time limit and would block the test itself, so it runs on a thread of its
  // own while this one purges the queue.
  std::thread caller([this, &outcome] {
    try {
      Queue::makePseudoSynchronousTask<Context>(queue, requestOf("never subscribed"),
                                                Queue::WAIT_WITHOUT_LIMIT, true, nullptr);
      // Stands for a normal return. Any code other than broken_promise would do, since the check
      // below accepts only that one.
      outcome.set_value(std::future_errc::no_state);
    } catch (const std::future_error& e) {
      outcome.set_value(static_cast<std::future_errc>(e.code().value()));
    }
  });
  // Whether the request is already waiting or comes after the stop, it ends.
  queue->purgeQueueRuntime();
  auto result = outcome.get_future();
  // The outcome is awaited with a limit before joining, because join() has none and would hang if
  // the request never ended.
  ASSERT_EQ(result.wait_for(queue_testing::kPatience), std::future_status::ready);
  EXPECT_EQ(result.get(), std::future_errc::broken_promise);
  caller.join();
}

}  // namespace queue_lifetime_test
