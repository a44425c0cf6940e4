// Test helpers for pipeline nodes: a stand-in for the settings store that
// answers settings requests, the payload of settings broadcasts, an event
// counter to wait on, and a recorder added to a queue in one call.
//
// Waits are bounded by queue_testing::kPatience only so that a broken test
// fails instead of hanging; the order of events comes from the hand-offs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "queue/queue.h"
#include "queue_test_workers.h"
#include "queue/settings_data.h"
#include "vud/data/context.h"

namespace node_testing {

using Context = vud::data::context::v2::Context;

// An array of the given values. (Context{x} with one Context x is not
// portable: clang copies x, g++ makes a one-element array.)
Context arrayOf(std::vector<Context> items);

// A settings record over `global` (its linked form is a copy).
Queue::SettingsData settingsData(std::shared_ptr<const Context> global);

// A SETTINGS_FETCH_EVENT payload: "last_update", "settings" and, when given,
// "diff".
Context settingsFetchPayload(std::shared_ptr<const Context> global,
                             std::chrono::steady_clock::time_point lastUpdate,
                             std::shared_ptr<const Context> diff = nullptr);

// A SETTINGS_FETCH_EVENT broadcast as the settings store publishes it.
void broadcastSettings(Queue& queue, std::shared_ptr<const Context> global,
                       std::chrono::steady_clock::time_point lastUpdate,
                       std::shared_ptr<const Context> diff = nullptr);

// Answers SETTINGS_REQUEST_EVENT requests with the payload it holds, on the
// delivering thread (a queue thread: the requests are unskippable).
class SettingsAnsweringWorker : public QueueWorkerBase {
 public:
  SettingsAnsweringWorker(std::weak_ptr<Queue> queue, Context answer);

  void setAnswer(Context answer);
  std::size_t requestCount() const;

  void start() override {}
  void pushTask(const Queue::Task& task) override;
  void pushTask(Queue::Task&& task) override;
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override;
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }

 private:
  Queue::Task::__TaskTypeCollection accepted;
  mutable std::mutex mutex;
  Context answer;
  std::size_t requests = 0;
};

// Creates a settings answerer and adds it to the queue.
std::shared_ptr<SettingsAnsweringWorker> addSettingsAnswerer(const std::shared_ptr<Queue>& queue,
                                                             Context answer);
// Creates a recorder of `types` and adds it to the queue.
std::shared_ptr<queue_testing::RecordingWorker> addRecorder(const std::shared_ptr<Queue>& queue,
                                                            std::vector<std::string> types);

// Counts events signalled from any thread; a test thread waits for a count.
class EventCounter {
 public:
  void signal();
  std::size_t count() const;
  // False when the count was not reached within queue_testing::kPatience.
  bool waitFor(std::size_t count) const;

 private:
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t events = 0;
};

}  // namespace node_testing
