// The task inbox: reading order, time-outs, switching off, filters and the
// link converter, package-handler routing, size warnings and the global
// interruption overflow function.
#include "queue/queue_module_task_manager.h"

#include "queue/frame_drop_tally.h"
#include "queue/internal_task_package_handler.h"
#include "logger.h"
#include "queue_test_workers.h"
#include "vud/testing/temp_dir.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace queue_module_task_manager_test {

using vud::data::context::v2::Context;
namespace ST = QueueBaseTypes::SystemTypes;
using Severity = boost::log::trivial::severity_level;

// The number is stored as a long, and the readers below ask for a long, so the two types must
// change together.
Queue::Task taskOf(const std::string& type, long n) {
  Queue::Task task;
  task.type = type;
  task["n"] = n;
  return task;
}

// "type:n" of each task read with a zero time-out until the inbox is empty.
std::vector<std::string> drain(QueueModuleTaskManager& inbox) {
  // Task "a" with n = 2 gives "a:2". Every task in the inbox needs a long "n". A switched-off
  // inbox also ends the loop at once, so an empty result alone does not prove an empty list.
  std::vector<std::string> out;
  Queue::Task task;
  while (inbox.getTaskWithTimeout(task, 0))
    out.push_back(task.type + ":" + std::to_string(task["n"].get<long>()));
  return out;
}

// A package handler that marks what it passes on.
class MarkingHandler : public InternalTaskPackageHandler {
 public:
  // The mark is added to "n", so the number read back tells which handler a task went through:
  // with 100, 1 becomes 101.
  explicit MarkingHandler(long mark) : mark(mark) {}
  // The inbox itself calls pushTaskBackReplacing; the expected numbers below rely on that call
  // ending up here.
  void pushTaskBack(Queue::Task&& task, const PushFunction& push) override {
    task["n"] = task["n"].get<long>() + mark;
    push(std::move(task));
  }

 private:
  long mark;
};

// Three types go in by both push forms, the last of them a system type, which gets no precedence
// over the others.
TEST(InboxTest, ReadsAreFirstInFirstOutWhateverTheTypes) {
  QueueModuleTaskManager inbox(nullptr);
  inbox.pushNewTask(taskOf("b", 1));
  const Queue::Task byReference = taskOf("a", 2);
  // A named constant selects the copying overload; the check below shows that its content is still
  // there after the push.
  inbox.pushNewTask(byReference);
  inbox.pushNewTask(taskOf(ST::ERROR_EVENT, 3));
  EXPECT_EQ(byReference["n"].get<long>(), 2) << "the constant form copies";

  EXPECT_EQ(inbox.getTask().type, "b");
  Queue::Task second = inbox.getTask();
  EXPECT_EQ(second.type, "a");
  EXPECT_EQ(second["n"].get<long>(), 2);
  EXPECT_EQ(drain(inbox), std::vector<std::string>{ST::ERROR_EVENT + ":3"});
}

// Covers the time-out from zero to the largest value, with the inbox empty at the start of each
// read.
TEST(InboxTest, TimedReads) {
  QueueModuleTaskManager inbox(nullptr);
  Queue::Task task = taskOf("untouched", 0);
  EXPECT_FALSE(inbox.getTaskWithTimeout(task, 0)) << "an empty inbox answers at once";
  EXPECT_FALSE(inbox.getTaskWithTimeout(task, 15)) << "and after the time-out";
  // Neither failed read assigned its output, which is written only after a task has been taken.
  EXPECT_EQ(task.type, "untouched");

  // A reader that waits gets a task pushed meanwhile from another thread.
  std::thread pusher([&inbox] { inbox.pushNewTask(taskOf("late", 1)); });
  // The push may come before or after the reader falls asleep, and both must succeed. The 20
  // seconds are only an upper limit, since the read returns as soon as the task is there.
  EXPECT_TRUE(inbox.getTaskWithTimeout(task, 20000));
  EXPECT_EQ(task.type, "late");
  // The thread holds a reference to the inbox, so it has to end before the inbox does.
  pusher.join();

  // A time-out beyond the clock's range waits as long as needed.
  std::thread second([&inbox] { inbox.pushNewTask(taskOf("later", 2)); });
  // The cap in getTaskWithTimeout is what makes this work: uncapped, the value would turn into a
  // negative wait, and the read could fail before the push.
  EXPECT_TRUE(inbox.getTaskWithTimeout(task, UINT64_MAX));
  EXPECT_EQ(task.type, "later");
  second.join();
}

// Uses two inboxes: `idle` has a reader and no task, while `inbox` has a queued task when it is
// switched off.
TEST(InboxTest, SwitchedOffForGood) {
  QueueModuleTaskManager inbox(nullptr);
  int filterCalls = 0;
  inbox.addTaskFilter("t", [&filterCalls](const Queue::Task&) {
    ++filterCalls;
    return true;
  });
  // This task is left unread on purpose, so the reads after the switch-off can show that a queued
  // task stays undelivered.
  inbox.pushNewTask(taskOf("t", 1));
  EXPECT_EQ(filterCalls, 1);

  // A reader blocked in getTask is woken by the switch-off.
  QueueModuleTaskManager idle(nullptr);
  std::thread reader([&idle] {
    Queue::Task task = idle.getTask();
    EXPECT_EQ(task.type, ST::NULL_EVENT);
    EXPECT_TRUE(task.empty());
  });
  // The reader may not have reached getTask yet; its wait condition tests the flag first, so
  // either order ends the wait.
  idle.setDisabledState();
  // If the wake-up were lost, the test would hang here instead of failing a check.
  reader.join();

  inbox.setDisabledState();
  inbox.pushNewTask(taskOf("t", 2));
  EXPECT_EQ(filterCalls, 1) << "a push to a switched-off inbox runs no filter";
  Queue::Task task = inbox.getTask();
  EXPECT_EQ(task.type, ST::NULL_EVENT) << "even with a task queued";
  EXPECT_TRUE(task.empty());
  // Returns false without using up the 1000 ms, because the flag is tested before the first wait.
  EXPECT_FALSE(inbox.getTaskWithTimeout(task, 1000));
}

// Each row gets a fresh inbox and compares the query with the push. The two differ when a
// converter is set and the type's filter refuses: the query needs both filters, the push follows
// the link's.
TEST(InboxTest, FiltersWithAndWithoutLinkConverter) {
  // The converter returns references to these strings, so they are declared outside the loop and
  // outlive each inbox.
  const std::string noLink;
  const std::string linkIn = "in";
  struct Case {
    bool converter;
    // With -1 no filter is installed at all, which is a different path from a filter that accepts.
    int typeFilter;  // -1 none, 0 refuses, 1 accepts
    int linkFilter;
    bool pushed;
    bool query;
    const char* why;
  };
  const Case cases[] = {
      {false, -1, -1, true, true, "no filters"},
      {false, 0, -1, false, false, "the type's filter decides without converter"},
      {false, 1, 0, true, true, "a link filter is not consulted without converter"},
      {true, 0, 1, true, false, "the link accepts: pushed, although the query says no"},
      {true, 0, -1, true, false, "a link without filter accepts as well"},
      {true, 1, 0, false, false, "the link refuses"},
      {true, 1, 1, true, true, "both accept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    QueueModuleTaskManager inbox(nullptr);
    if (c.converter) {
      // The return type must be spelled out. Without it the lambda would return a copy, and the
      // reference the inbox receives would refer to a destroyed string.
      inbox.provideTypeToLinkConverter([&](const std::string& type) -> const std::string& {
        return type == "gate-1" ? linkIn : noLink;
      });
    }
    if (c.typeFilter >= 0)
      inbox.addTaskFilter("gate-1", [&c](const Queue::Task&) { return c.typeFilter == 1; });
    if (c.linkFilter >= 0)
      inbox.addTaskFilter("in", [&c](const Queue::Task&) { return c.linkFilter == 1; });

    const Queue::Task task = taskOf("gate-1", 1);
    // The query comes first and adds map entries for the type and link; the push must still work
    // on the same entries.
    EXPECT_EQ(inbox.getFilterResult(task), c.query);
    inbox.pushNewTask(task);
    EXPECT_EQ(drain(inbox).size(), c.pushed ? 1u : 0u);
  }
}

// gate-1 has no handler of its own and takes the link's, so 1 becomes 101; gate-2 has one, so 2
// becomes 22; gate-3 belongs to a link with nothing attached and stays 3.
TEST(InboxTest, PackageHandlerRouting) {
  const std::string noLink;
  const std::string linkIn = "in";
  QueueModuleTaskManager inbox(nullptr);
  inbox.provideTypeToLinkConverter([&](const std::string& type) -> const std::string& {
    return type == "gate-1" || type == "gate-2" ? linkIn : noLink;
  });
  inbox.addTaskPackageHandler("in", std::make_shared<MarkingHandler>(100));
  inbox.addTaskPackageHandler("gate-2", std::make_shared<MarkingHandler>(20));
  inbox.addTaskFilter("in", [](const Queue::Task& task) { return task["n"].get<long>() != 9; });

  inbox.pushNewTask(taskOf("gate-1", 1));
  inbox.pushNewTask(taskOf("gate-2", 2));
  inbox.pushNewTask(taskOf("gate-3", 3));
  // The filter sees the number before a handler marks it, so the 9 is refused on both gates, even
  // on gate-2 with its own handler.
  inbox.pushNewTask(taskOf("gate-1", 9));
  inbox.pushNewTask(taskOf("gate-2", 9));
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"gate-1:101", "gate-2:22", "gate-3:3"}))
      << "the type's handler wins over the link's; both gates share the link's filter";
}

// "zeta" is installed before "alpha", so the expected order can come only from the keys. "beta"
// has an entry with just a filter, which the update must skip.
TEST(InboxTest, SettingsReachEveryPackageHandlerInKeyOrder) {
  QueueModuleTaskManager inbox(nullptr);
  std::vector<std::string> order;
  struct Recording : MarkingHandler {
    Recording(std::vector<std::string>& order, std::string key)
        : MarkingHandler(0), order(order), key(std::move(key)) {}
    void updateITPHSettings(const Context& s) override {
      // The default of -1 would show up in the result if the setting did not arrive.
      order.push_back(key + "=" + std::to_string(s.get<long>("v", -1)));
    }
    std::vector<std::string>& order;
    std::string key;
  };
  inbox.addTaskPackageHandler("zeta", std::make_shared<Recording>(order, "zeta"));
  inbox.addTaskPackageHandler("alpha", std::make_shared<Recording>(order, "alpha"));
  inbox.addTaskFilter("beta", [](const Queue::Task&) { return true; });
  inbox.updatePackageHandlers(Context{{"v", 3L}});
  EXPECT_EQ(order, (std::vector<std::string>{"alpha=3", "zeta=3"}));
}

// One failure comes while pushing and one while reading; after each, the inbox must still work,
// which also shows that the mutex was released.
TEST(InboxTest, FailuresReachTheCaller) {
  QueueModuleTaskManager inbox(nullptr);
  inbox.addTaskFilter("bad",
                      [](const Queue::Task&) -> bool { throw std::runtime_error("filter broke"); });
  try {
    inbox.pushNewTask(taskOf("bad", 1));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "filter broke");
  }
  // A lock still held after the exception would block this push.
  inbox.pushNewTask(taskOf("good", 2));
  EXPECT_EQ(drain(inbox), std::vector<std::string>{"good:2"}) << "the failed task is lost";

  // A malformed package is lost when opened.
  Queue::Task broken;
  // A package with no content, so opening it throws. It is queued like any other task, and the
  // failure comes with the read.
  broken.type = ST::PACKED_TASK;
  inbox.pushNewTask(std::move(broken));
  inbox.pushNewTask(taskOf("after", 3));
  try {
    inbox.getTask();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Context has no item extract_functor");
  }
  // The broken package left the list before it was opened, so the next read gets the task behind
  // it.
  EXPECT_EQ(drain(inbox), std::vector<std::string>{"after:3"});
}

// --- Size warnings and waiting bounds --------------------------------------------

struct WarningLog {
  // Tests may also write their own entries here, which puts warnings and other calls into one
  // sequence.
  std::vector<std::string> events;
  QueueModuleTaskManager::LogFunction function() {
    // Captures `this`, so the log must stay in place and outlive the inbox. The tests declare it
    // first for that reason.
    return [this](const std::string& message, Severity severity) {
      events.push_back((severity == boost::log::trivial::warning ? "warning " : "other ") +
                       message);
    };
  }
};

// Overflow calls and warnings go into the same list, so their order is checked as well as their
// sizes.
TEST(InboxTest, SizeWarningsAtTheThresholds) {
  WarningLog log;
  QueueModuleTaskManager inbox(log.function());
  std::vector<unsigned long> overflowCalls;
  inbox.addOverflowHandler([&](unsigned long size) {
    overflowCalls.push_back(size);
    log.events.push_back("overflow " + std::to_string(size));
  });

  // Push i finds i tasks waiting, from 0 to 329. The first report comes at 251, and each later one
  // needs more than the last size plus 25: 277, 303 and 329, which is the final push.
  for (long i = 0; i < 330; ++i) inbox.pushNewTask(taskOf(ST::ERROR_EVENT, i));
  const std::string tt = ": tt~" + ST::ERROR_EVENT;
  EXPECT_EQ(
      log.events,
      (std::vector<std::string>{
          "overflow 251", "warning Task data queue potential overflow! Queue size: 251" + tt,
          "overflow 277", "warning Task data queue potential overflow! Queue size: 277" + tt,
          "overflow 303", "warning Task data queue potential overflow! Queue size: 303" + tt,
          "overflow 329", "warning Task data queue potential overflow! Queue size: 329" + tt}))
      << "from 251 waiting tasks on, every 26 more; the overflow function first";

  drain(inbox);
  // The mark stays at 329 after the drain, so a report would need more than 354 waiting. These
  // pushes find at most 289.
  for (long i = 0; i < 290; ++i) inbox.pushNewTask(taskOf("t", i));
  EXPECT_EQ(overflowCalls.size(), 4u) << "the last reported size is never lowered";
}

// A bounded key keeps its newest tasks, in order, among the others; what it
// drops is counted in one warning until the report period has passed.
TEST(InboxTest, WaitingBoundsDropTheOldestOfTheirKey) {
  WarningLog log;
  QueueModuleTaskManager inbox(log.function());
  // "b" gets no bound and shows that other tasks keep their places when an "a" is taken from
  // between them.
  inbox.setWaitingBound("a", 2);
  for (long i = 1; i <= 3; ++i) {
    inbox.pushNewTask(taskOf("a", i));
    inbox.pushNewTask(taskOf("b", i));
  }
  // a:3 has already pushed out a:1; this one pushes out a:2 and leaves b:1, b:2, a:3, b:3, a:4.
  inbox.pushNewTask(taskOf("a", 4));
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"b:1", "b:2", "a:3", "b:3", "a:4"}));
  EXPECT_EQ(inbox.droppedTasks("a"), 2u);
  EXPECT_EQ(inbox.droppedTasks("b"), 0u);
  // Two tasks were dropped but one warning came: the second drop falls within the 60-second report
  // period.
  EXPECT_EQ(log.events,
            std::vector<std::string>{"warning 1 task of 'a' dropped, the oldest waiting first: "
                                     "they come faster than they are handled (1 in all; at most "
                                     "2 wait)"});

  // Reads make room again.
  inbox.pushNewTask(taskOf("a", 5));
  // The drain brought the count back to 0, so both tasks fit under the bound of 2 and the total of
  // drops stays at 2.
  inbox.pushNewTask(taskOf("a", 6));
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"a:5", "a:6"}));
  EXPECT_EQ(inbox.droppedTasks("a"), 2u);

  // A dropped task lets what it holds go at once.
  const cv::Mat frame(8, 8, CV_8UC1);
  for (long i = 0; i < 3; ++i) {
    Queue::Task task = taskOf("a", i);
    task["frame"] = frame;
    // Moved in, so no reference to the frame stays behind in the loop.
    inbox.pushNewTask(std::move(task));
  }
  // Copies of a cv::Mat share one counted buffer. Three tasks went in and one was dropped, so two
  // references remain beside `frame` itself.
  EXPECT_EQ(frame.u->refcount, 3) << "two tasks wait beside the test's own";
  drain(inbox);
}

// Three kinds of task are interleaved: gate-1 counts against the link's bound of 2, gate-2 against
// its own bound of 1, and "packed" goes through a handler.
TEST(InboxTest, WaitingBoundsOfLinksAndPackages) {
  const std::string noLink;
  const std::string linkIn = "in";
  QueueModuleTaskManager inbox(nullptr);
  inbox.provideTypeToLinkConverter([&](const std::string& type) -> const std::string& {
    return type == "gate-1" || type == "gate-2" ? linkIn : noLink;
  });
  inbox.setWaitingBound("in", 2);
  inbox.setWaitingBound("gate-2", 1);
  // Without effect by design: the handler's branch is taken before any bound is looked at, so all
  // three packed tasks remain.
  inbox.setWaitingBound("packed", 1);
  inbox.addTaskPackageHandler("packed", std::make_shared<MarkingHandler>(0));
  for (long i = 1; i <= 3; ++i) {
    inbox.pushNewTask(taskOf("gate-1", i));
    inbox.pushNewTask(taskOf("gate-2", i));
    inbox.pushNewTask(taskOf("packed", i));
  }
  EXPECT_EQ(drain(inbox), (std::vector<std::string>{"packed:1", "gate-1:2", "packed:2", "gate-1:3",
                                                    "gate-2:3", "packed:3"}))
      << "a link's bound counts every type it carries but one with its own; a package "
         "handler's tasks are its own";
  // gate-1:3 found two waiting and dropped gate-1:1. The gate-2 tasks did not add to this count;
  // each of the later two dropped the one before it.
  EXPECT_EQ(inbox.droppedTasks("in"), 1u);
  EXPECT_EQ(inbox.droppedTasks("gate-2"), 2u);
  EXPECT_EQ(inbox.droppedTasks("packed"), 0u);
}

// The observer hears of every task a bound drops or an updater replaces,
// with the key that dropped it, after the lock: it may push into the inbox.
TEST(InboxTest, TheDropObserverHearsOfBoundAndReplacedTasks) {
  const std::string noLink;
  const std::string linkIn = "in";
  QueueModuleTaskManager inbox(nullptr);
  inbox.provideTypeToLinkConverter([&](const std::string& type) -> const std::string& {
    return type == "gate" ? linkIn : noLink;
  });
  inbox.setWaitingBound("bounded", 1);
  inbox.addTaskPackageHandler("in", TaskUpdater_ITPH::makeDistinctStreamUpdater());
  std::vector<std::string> heard;
  inbox.setDropObserver([&](const std::string& key, const Queue::Task& task) {
    heard.push_back(key + " " + task.type + ":" + std::to_string(task.at("n").get<long>()));
    // This push would deadlock if the observer ran under the lock. "note" has no bound, so it
    // causes no further drop and the calls do not recurse.
    if (task.type == "bounded") inbox.pushNewTask(taskOf("note", 0));
  });
  const cv::Mat frame(8, 8, CV_8UC1);
  for (long i = 1; i <= 3; ++i) {
    Queue::Task task = taskOf("gate", i);
    // The updater works per stream: the second task replaces the first, both being cam1, while the
    // third, from cam2, waits beside it.
    task["stream_uuid"] = std::string(i == 3 ? "cam2" : "cam1");
    task["frame"] = frame;
    inbox.pushNewTask(std::move(task));
    inbox.pushNewTask(taskOf("bounded", i));
  }
  // The key is "in" for the replaced task because the handler is attached to the link, while the
  // task itself still carries its type.
  EXPECT_EQ(heard,
            (std::vector<std::string>{"in gate:1", "bounded bounded:1", "bounded bounded:2"}))
      << "a newer frame of cam1 replaced the waiting one; cam2's is no drop";
  // One reference is the test's own and two belong to gate:2 and gate:3.
  EXPECT_EQ(frame.u->refcount, 3) << "the replaced frame is let go";
  // gate:2 stands where gate:1 waited, ahead of the first note. Each note follows the bounded task
  // whose arrival caused the drop, because the observer runs after the append.
  EXPECT_EQ(drain(inbox),
            (std::vector<std::string>{"gate:2", "note:0", "gate:3", "bounded:3", "note:0"}));
}

// The tally counts only dropped camera frames, by camera: a WARNING at once,
// then none within the period, and every new total published.
TEST(InboxTest, TheFrameDropTallyCountsFramesByCamera) {
  auto queue = std::make_shared<Queue>(nullptr, 1);
  auto recorder = std::make_shared<queue_testing::RecordingWorker>(
      queue, "status", std::vector<std::string>{ST::FRAMES_DROPPED_EVENT});
  queue->addWorker(recorder);
  WarningLog log;
  FrameDropTally tally("cropper", queue, log.function());
  // Builds a task with both a camera and an image; the tally needs both to count it.
  auto frameOf = [](const char* camera) {
    Queue::Task task = taskOf("f", 0);
    task["stream_uuid"] = std::string(camera);
    task["image"] = cv::Mat(2, 2, CV_8UC1);
    return task;
  };
  // Has a camera but no image, so it must change neither the total of cam1 nor the published list.
  Queue::Task noFrame = taskOf("f", 0);
  noFrame["stream_uuid"] = std::string("cam1");
  // The order matters: the published totals are compared as a sequence, with the task that has no
  // frame between those of cam1 and cam2.
  for (const Queue::Task& task : {frameOf("cam1"), frameOf("cam1"), noFrame, frameOf("cam2")}) {
    tally.dropped("frame_in", task);
  }
  EXPECT_EQ(tally.droppedFrames("cam1"), 2u);
  EXPECT_EQ(tally.droppedFrames("cam2"), 1u);
  // The second drop of cam1 falls within the report period, so its warning still says 1 in all.
  // cam2 has a period of its own and is reported at once.
  EXPECT_EQ(log.events,
            (std::vector<std::string>{
                "warning 1 frame of camera 'cam1' dropped on 'frame_in': the node does not keep "
                "up with the camera and works on its newest frames (1 in all)",
                "warning 1 frame of camera 'cam2' dropped on 'frame_in': the node does not keep "
                "up with the camera and works on its newest frames (1 in all)"}));
  std::vector<std::string> published;
  // Read without waiting, so the test relies on the events having reached the recorder when
  // dropped() returns.
  for (const Queue::Task& task : recorder->received()) {
    published.push_back(task.at("stream_uuid").get<std::string>() + " " +
                        task.at("node").get<std::string>() + " " +
                        std::to_string(task.at("frames_dropped").get<uint64_t>()));
  }
  EXPECT_EQ(published,
            (std::vector<std::string>{"cam1 cropper 1", "cam1 cropper 2", "cam2 cropper 1"}));
  queue->purgeQueueRuntime();
}

// 600 pushes pass the first threshold of 250 and many steps of 25, yet the overflow function stays
// uncalled: the size check as a whole depends on a log function.
TEST(InboxTest, NoLogFunctionNoWarningsNoOverflowCalls) {
  QueueModuleTaskManager inbox(nullptr);
  int overflowCalls = 0;
  inbox.addOverflowHandler([&overflowCalls](unsigned long) { ++overflowCalls; });
  for (long i = 0; i < 600; ++i) inbox.pushNewTask(taskOf("t", i));
  EXPECT_EQ(overflowCalls, 0);
  EXPECT_EQ(drain(inbox).size(), 600u) << "a full inbox never refuses";
}

// --- Global interruption -------------------------------------------------------------

class GlobalInterruptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder accepts just the interruption event, so its count is the number of
    // interruptions published.
    interruptions = std::make_shared<queue_testing::RecordingWorker>(
        queue, "interrupted", std::vector<std::string>{ST::GLOBAL_INTERRUPTION_EVENT});
    queue->addWorker(interruptions);
  }
  void TearDown() override { queue->purgeQueueRuntime(); }

  // Initialised with the fixture, so it exists before SetUp hands it to the recorder.
  std::shared_ptr<Queue> queue = std::make_shared<Queue>(nullptr, 1);
  std::shared_ptr<queue_testing::RecordingWorker> interruptions;
};

TEST_F(GlobalInterruptionTest, PublishesOncePerHoldOff) {
  // An hour, so the second call falls within the hold-off however slowly the test runs.
  auto handler = makeGlobalInterruptionOverflowHandler(queue, 3'600'000);
  handler(300);
  handler(301);
  ASSERT_EQ(interruptions->receivedCount(), 1u) << "the second call is within the hold-off";
  const Queue::Task task = interruptions->received()[0];
  // The event carries the flag and nothing else; the size given to the handler is not passed on.
  EXPECT_EQ(task.size(), 1u);
  EXPECT_TRUE(task["terminate_all"].get<bool>());

  // Each handler made has its own last time, so the hour of the first one does not hold this one
  // back.
  auto quick = makeGlobalInterruptionOverflowHandler(queue, 1);
  quick(300);
  const auto start = std::chrono::steady_clock::now();
  // Waits on the clock the handler uses. Elapsed time is rounded down to whole milliseconds, so 2
  // ms leaves a margin over the hold-off of 1.
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2))
    std::this_thread::yield();
  quick(300);
  // One from the first handler and two from this one.
  EXPECT_EQ(interruptions->receivedCount(), 3u) << "again once the hold-off has passed";
}

TEST_F(GlobalInterruptionTest, AnOverflowingInboxInterrupts) {
  // The log function does nothing but must not be empty, because without one the inbox would not
  // call the overflow handler.
  QueueModuleTaskManager inbox([](const std::string&, Severity) {});
  inbox.addOverflowHandler(makeGlobalInterruptionOverflowHandler(queue, 500));
  // The pushes find 0 to 319 tasks waiting, so reports come at 251, 277 and 303. The first
  // publishes; the other two are expected within its hold-off.
  for (long i = 0; i < 320; ++i) inbox.pushNewTask(taskOf("t", i));
  EXPECT_EQ(interruptions->receivedCount(), 1u) << "three warnings, one interruption within 500 ms";
}

TEST(GlobalInterruptionGoneTest, NothingOnceTheQueueIsGone) {
  std::weak_ptr<Queue> gone;
  {
    auto queue = std::make_shared<Queue>(nullptr, 1);
    // The weak pointer does not keep the queue alive, so it has expired when the block ends.
    gone = queue;
  }
  // With a hold-off of 0 the time check lets every call through, so it is the expired queue that
  // ends the call.
  auto handler = makeGlobalInterruptionOverflowHandler(gone, 0);
  EXPECT_NO_THROW(handler(300));
  QueueModuleTaskManager::OverflowHandler empty;
  // An empty overflow function throws when called, which is why the inbox tests it first.
  EXPECT_THROW(empty(1), std::bad_function_call);
}

}  // namespace queue_module_task_manager_test
