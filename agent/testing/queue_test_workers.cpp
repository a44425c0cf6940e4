/*
 * Gives queue tests program logs that are tracked until closed, a capture of log lines, a worker
 * that records tasks and a worker that runs handlers on its own thread. Log lines and tasks arrive
 * on other threads, so they are stored under a mutex and announced on a condition variable. The
 * wait functions check a predicate under that mutex for at most kPatience, so what arrived before
 * the call counts as well. A test listener, installed before main runs, uses the same pattern to
 * hold the end of a test until its logs are closed.
 */
#include "queue_test_workers.h"

#include "logger.h"
#include "vud/testing/temp_dir.h"

#include <boost/log/core/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>
#include <boost/smart_ptr/make_shared_object.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

namespace queue_test_workers_internal {

// The program logs makeTestLogger made during the running test, each by
// whether it has closed: its destructor has returned, so its sink and the
// sink's file collector are gone, not only its last reference.
struct TestLoggers {
  // Guards the list and the flags it points to; a flag is set on whichever thread drops the log's
  // last reference.
  std::mutex mutex;
  std::condition_variable closed;
  // Each flag is shared with its log's deleter, so a deleter that runs after the list was cleared
  // still writes to live memory.
  std::vector<std::shared_ptr<bool>> made;
};

TestLoggers& testLoggers() {
  // Never deleted, so a log released while the process shuts down still finds its mutex.
  static TestLoggers* loggers = new TestLoggers();
  return *loggers;
}

// A program log that outlives its test keeps its sink, and the sink's file
// collector of a folder the test deleted makes every later program log of
// the process fail to open. So each test ends only when its logs are
// closed: a worker thread that outlived its node (it released the node's
// last reference itself) may hold one a moment longer, and may be inside
// its destructor once the reference count is already zero. One that stays
// fails the test, and its sinks are taken out for the tests after it.
class TestLoggersGone : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    TestLoggers& loggers = testLoggers();
    std::unique_lock<std::mutex> lock(loggers.mutex);
    // With no logs made the predicate holds at once, so tests without a log do not wait.
    const bool allClosed = loggers.closed.wait_for(lock, queue_testing::kPatience, [&loggers] {
      for (const auto& closed : loggers.made)
        if (!*closed) return false;
      return true;
    });
    // Cleared in either case, so a log that stays open fails this test and is not waited for again
    // in the next.
    loggers.made.clear();
    // A late deleter needs this mutex, so it is released before the failure is reported and the
    // sinks are removed.
    lock.unlock();
    if (!allClosed) {
      ADD_FAILURE() << "a program log made by this test is still held after it ended";
      boost::log::core::get()->remove_all_sinks();
    }
  }
};

// The constructor of the object below runs during static initialisation, so no test has to install
// the listener. The listener list takes ownership of what is appended.
struct TestLoggersGoneInstaller {
  TestLoggersGoneInstaller() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestLoggersGone());
  }
} testLoggersGoneInstaller;

}  // namespace queue_test_workers_internal

namespace queue_testing {

std::shared_ptr<Logger> makeTestLogger(const vud::testing::TempDir& dir) {
  const std::string params = dir.file("log_params.json");
  // The temporary stream closes here, so the file is complete before its path goes to the Logger.
  std::ofstream(params) << R"({"sev_level": "TRACE", "auto_flush": "yes"})";
  auto closed = std::make_shared<bool>(false);
  // The flag is set after delete returns, because it has to mean that the destructor is finished.
  // The delete runs outside the lock, so a slow one does not hold up other logs.
  std::shared_ptr<Logger> logger(new Logger(params, dir.path()), [closed](Logger* logger) {
    delete logger;
    auto& loggers = queue_test_workers_internal::testLoggers();
    std::lock_guard<std::mutex> lock(loggers.mutex);
    *closed = true;
    loggers.closed.notify_all();
  });
  // Registered only once the Logger exists: if its constructor throws, the listener has no flag
  // that would never be set.
  auto& loggers = queue_test_workers_internal::testLoggers();
  std::lock_guard<std::mutex> lock(loggers.mutex);
  loggers.made.push_back(std::move(closed));
  return logger;
}

// --- LogCapture -----------------------------------------------------------------

struct LogCapture::Shared {
  // Owned by the capture and by its sink's backend together, so a record still being consumed
  // while the capture goes away has a place to land.
  mutable std::mutex mutex;
  mutable std::condition_variable added;
  std::vector<Line> lines;
};

namespace queue_test_workers_internal {

// Marked as concurrent_feeding because consume does its own locking, which it needs anyway against
// the test's thread reading the lines.
class CaptureBackend
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
 public:
  explicit CaptureBackend(std::shared_ptr<LogCapture::Shared> shared) : shared(std::move(shared)) {}

  void consume(const boost::log::record_view& record) {
    auto message = record[boost::log::expressions::smessage];
    auto severity = record[boost::log::trivial::severity];
    // A record without a severity is kept with -1, and one without a message with empty text, so
    // neither is lost. The line is built before the lock is taken.
    LogCapture::Line line{severity ? static_cast<int>(*severity) : -1,
                          message ? std::string(*message) : std::string()};
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->lines.push_back(std::move(line));
    shared->added.notify_all();
  }

 private:
  std::shared_ptr<LogCapture::Shared> shared;
};

using CaptureSink = boost::log::sinks::synchronous_sink<CaptureBackend>;

}  // namespace queue_test_workers_internal

LogCapture::LogCapture() : shared(std::make_shared<Shared>()) {
  using queue_test_workers_internal::CaptureBackend;
  using queue_test_workers_internal::CaptureSink;
  auto captureSink = boost::make_shared<CaptureSink>(boost::make_shared<CaptureBackend>(shared));
  boost::log::core::get()->add_sink(captureSink);
  // The pointer is null but still has a deleter, which shared_ptr runs even then. Dropping `sink`
  // therefore removes the sink from the logging core, and the defaulted destructor is enough.
  sink = std::shared_ptr<void>(
      nullptr, [captureSink](void*) { boost::log::core::get()->remove_sink(captureSink); });
}

LogCapture::~LogCapture() = default;

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(shared->mutex);
  return shared->lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  // lines() returns a copy and has released the lock by the time the loop runs, so logging threads
  // are not held up.
  for (const Line& line : lines()) out.push_back(line.message);
  return out;
}

std::vector<LogCapture::Line> LogCapture::matching(const std::string& part) const {
  std::vector<Line> out;
  for (const Line& line : lines()) {
    if (line.message.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

bool LogCapture::waitFor(const std::string& part) const {
  std::unique_lock<std::mutex> lock(shared->mutex);
  return shared->added.wait_for(lock, kPatience, [&] {
    // Reads the shared lines directly: lines() would lock the mutex this thread already holds.
    for (const Line& line : shared->lines) {
      if (line.message.find(part) != std::string::npos) return true;
    }
    return false;
  });
}

// --- RecordingWorker ----------------------------------------------------------------

RecordingWorker::RecordingWorker(std::weak_ptr<Queue> queue, std::string name,
                                 std::vector<std::string> typeList)
    : QueueWorkerBase(std::move(queue), std::move(name)) {
  // The accepted types are settled here, before the worker can be added to a queue.
  for (const std::string& type : typeList) accepted.add(type);
}

RecordingWorker::~RecordingWorker() {
  if (onDestroy) onDestroy();
}

void RecordingWorker::start() {
  ++starts;
  if (onStart) onStart();
}

void RecordingWorker::pushTask(const Queue::Task& task) { pushTask(Queue::Task(task)); }

// onPush sees the whole task before it is stored; onStored gets only its type, afterwards.
void RecordingWorker::pushTask(Queue::Task&& task) {
  if (onPush) onPush(task);
  // Copied now because the task may be moved away below, and only when a hook will use it.
  const std::string type = onStored ? task.type : std::string();
  // With `keep` off the task is not stored, so received() and waitForCount() never see it, yet
  // both hooks still run.
  if (keep) {
    std::lock_guard<std::mutex> lock(mutex);
    tasks.push_back(std::move(task));
    arrived.notify_all();
  }
  // Called with the lock released, so the hook may itself call received() or receivedCount().
  if (onStored) onStored(type);
}

const Queue::Task::__TaskTypeCollection& RecordingWorker::getAcceptedTaskTypes() const {
  return accepted;
}

bool RecordingWorker::getFilterResult(const Queue::Task& task) {
  ++filterQueries;
  // Without a filter every task is accepted; the query is counted either way.
  return !filter || filter(task);
}

std::vector<Queue::Task> RecordingWorker::received() const {
  std::lock_guard<std::mutex> lock(mutex);
  return tasks;
}

std::size_t RecordingWorker::receivedCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return tasks.size();
}

bool RecordingWorker::waitForCount(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex);
  return arrived.wait_for(lock, kPatience, [&] { return tasks.size() >= count; });
}

// --- InboxWorker ----------------------------------------------------------------------

InboxWorker::InboxWorker(std::weak_ptr<Queue> queue, std::string name, std::shared_ptr<Logger> log)
    : QueueWorkerBase(std::move(queue), std::move(name)),
      logger(std::move(log)),
      inbox([this](const std::string& message, boost::log::trivial::severity_level severity) {
        // The this-> is needed: in the constructor a bare `log` means the parameter, which has
        // been moved from.
        this->log(message, severity);
      }) {}

InboxWorker::~InboxWorker() {
  // Cleared before the inbox is disabled, so a loop that comes back from getTask sees it and
  // leaves without handling the task. The join then keeps handlers from using members that are
  // being destroyed, and onDestroy runs after the last of them. A worker that was never started
  // has no thread to join.
  running = false;
  inbox.setDisabledState();
  if (thread.joinable()) thread.join();
  if (onDestroy) onDestroy();
}

// Call this before start(): the loop looks up handlers without a lock. Registering a type again
// replaces its handler.
void InboxWorker::handle(const std::string& type, Handler handler) {
  accepted.add(type);
  handlers[type] = std::move(handler);
}

void InboxWorker::start() {
  // Set before the thread exists, or the loop could find it false and end at once.
  running = true;
  // The loop, not the virtual entry: the thread may start only after the
  // destructor has begun.
  thread = std::thread([this] { runLoop(); });
}

void InboxWorker::pushTask(const Queue::Task& task) { inbox.pushNewTask(task); }

void InboxWorker::pushTask(Queue::Task&& task) { inbox.pushNewTask(std::move(task)); }

const Queue::Task::__TaskTypeCollection& InboxWorker::getAcceptedTaskTypes() const {
  return accepted;
}

bool InboxWorker::getFilterResult(const Queue::Task& task) { return inbox.getFilterResult(task); }

void InboxWorker::log(const std::string& message,
                      boost::log::trivial::severity_level severity) const {
  // Worker "a" logging "b" writes "*a* b"; without a logger the message is dropped.
  if (logger) logger->log("*" + name + "* " + message, severity);
}

void InboxWorker::workerThreadFunc() { runLoop(); }

void InboxWorker::runLoop() {
  if (onThreadStart) {
    // An exception from the hook is logged and the loop still starts.
    try {
      onThreadStart();
    } catch (...) {
      log("prep task execution error: " + Queue::describeCurrentException(),
          boost::log::trivial::debug);
    }
  }
  while (running) {
    // Tells a task that was taken from a getTask that threw or returned during shutdown. A task
    // whose handler throws still counts as taken.
    bool took = false;
    try {
      Queue::Task task = inbox.getTask();
      if (!running) break;
      took = true;
      auto handler = handlers.find(task.type);
      // A task without a handler is dropped, but counted below.
      if (handler != handlers.end()) handler->second(task);
    } catch (...) {
      const std::string text = Queue::describeCurrentException();
      log("workerThreadFunc exception: " + text, boost::log::trivial::fatal);
      // The loop goes on after an error. The event is published before the count rises, so once
      // waitForTaken sees the task counted, its error event has been handed over.
      Queue::publishErrorEvent(queue, text);
    }
    if (took) {
      std::lock_guard<std::mutex> lock(mutex);
      ++taken;
      progress.notify_all();
    }
  }
  inbox.setDisabledState();
}

// Before start() this is the default id, which belongs to no thread.
std::thread::id InboxWorker::threadId() const { return thread.get_id(); }

std::size_t InboxWorker::takenCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return taken;
}

bool InboxWorker::waitForTaken(std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex);
  return progress.wait_for(lock, kPatience, [&] { return taken >= count; });
}

void publish(Queue& queue, const std::string& type, long n, Queue::DispatchModes modes) {
  Queue::Task task;
  task.type = type;
  // The number lets a test tell tasks of the same type apart, for example to check that 1, 2, 3
  // arrive in order.
  task["n"] = n;
  queue.addTask(std::move(task), modes);
}

}  // namespace queue_testing
