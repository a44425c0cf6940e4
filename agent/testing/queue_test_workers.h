// Test helpers around the task queue: a capture of the program log, a worker
// that records what the queue hands it, and a worker with an inbox and a
// thread of its own that runs handlers per task type.
//
// Waits take a generous time-out only so that a broken test fails instead of
// hanging; the order of events comes from the hand-offs themselves.
#pragma once

#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Logger;

namespace vud::testing {
class TempDir;
}

namespace queue_testing {

// How long a test waits for something that should happen at once: a hang
// guard only, sized for two busy cores under sanitizers, where a node's
// first load of a network alone may take tens of seconds.
constexpr std::chrono::seconds kPatience(120);

// A program log in `dir` (nothing is kept after the folder goes). A test
// that still holds it, in any thread, once it ended fails.
std::shared_ptr<Logger> makeTestLogger(const vud::testing::TempDir& dir);

// Collects every record written to the program log while it lives.
class LogCapture {
 public:
  struct Line {
    int severity;
    std::string message;
  };

  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const;
  std::vector<std::string> messages() const;
  // Lines whose message contains `part`.
  std::vector<Line> matching(const std::string& part) const;
  // Waits until a message contains `part`; false after kPatience.
  bool waitFor(const std::string& part) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared;
  std::shared_ptr<void> sink;
};

// Records the tasks the queue delivers, on the delivering thread. Its
// filter, pushTask and start can be told to fail.
class RecordingWorker : public QueueWorkerBase {
 public:
  RecordingWorker(std::weak_ptr<Queue> queue, std::string name, std::vector<std::string> types);

  void start() override;
  void pushTask(const Queue::Task& task) override;
  void pushTask(Queue::Task&& task) override;
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override;
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task& task) override;

  // Set before the worker is added.
  std::function<bool(const Queue::Task&)> filter;
  // Runs before the task is stored; throwing refuses it.
  std::function<void(const Queue::Task&)> onPush;
  // Runs after the task is stored, with its type: whoever it wakes finds the
  // task in received().
  std::function<void(const std::string&)> onStored;
  std::function<void()> onStart;
  std::function<void()> onDestroy;
  // False: the tasks only pass through onPush and onStored and none is kept,
  // for a run too long to hold every task.
  bool keep = true;
  ~RecordingWorker() override;

  Queue::Task::__TaskTypeCollection& types() { return accepted; }
  std::vector<Queue::Task> received() const;
  std::size_t receivedCount() const;
  int startCount() const { return starts; }
  int filterCalls() const { return filterQueries; }
  // Waits until `count` tasks have arrived; false after kPatience.
  bool waitForCount(std::size_t count) const;

 private:
  Queue::Task::__TaskTypeCollection accepted;
  mutable std::mutex mutex;
  mutable std::condition_variable arrived;
  std::vector<Queue::Task> tasks;
  std::atomic<int> starts{0};
  std::atomic<int> filterQueries{0};
};

// A worker as the handlers of the agent are built: an inbox, one thread, a
// handler per task type. An exception of a handler (of any kind) is logged
// at fatal severity and reported as ERROR_EVENT; the loop goes on.
class InboxWorker : public QueueWorkerBase {
 public:
  using Handler = std::function<void(Queue::Task&)>;

  InboxWorker(std::weak_ptr<Queue> queue, std::string name, std::shared_ptr<Logger> logger);
  // Stops and joins the thread.
  ~InboxWorker() override;

  // Set before the worker is added.
  void handle(const std::string& type, Handler handler);
  // Runs first on the worker's thread.
  std::function<void()> onThreadStart;
  // Runs at the end of the destructor, after the thread has ended.
  std::function<void()> onDestroy;

  void start() override;
  void pushTask(const Queue::Task& task) override;
  void pushTask(Queue::Task&& task) override;
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override;
  void workerThreadFunc() override;
  bool getFilterResult(const Queue::Task& task) override;

  QueueModuleTaskManager& getInbox() { return inbox; }
  std::thread::id threadId() const;
  // Tasks taken from the inbox and handled (or failed) so far.
  std::size_t takenCount() const;
  bool waitForTaken(std::size_t count) const;

 private:
  void runLoop();
  void log(const std::string& message, boost::log::trivial::severity_level severity) const;

  std::shared_ptr<Logger> logger;
  Queue::Task::__TaskTypeCollection accepted;
  std::map<std::string, Handler> handlers;
  QueueModuleTaskManager inbox;
  std::atomic<bool> running{false};
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable progress;
  std::size_t taken = 0;
};

// Publishes a task of `type` with the payload {"n": n}.
void publish(Queue& queue, const std::string& type, long n,
             Queue::DispatchModes modes = Queue::SYNCHRONOUS);

}  // namespace queue_testing
