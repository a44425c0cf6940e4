/*
 * Builds settings payloads and the small workers that node tests put on a real queue. The same
 * payload serves two routes: broadcastSettings sends it as a task, while a settings answerer holds
 * one ready and gives a copy to the promise inside each request. The answerer and the event
 * counter guard their state with a mutex, because the queue's threads and the test's thread both
 * touch it.
 */
#include "node_test_workers.h"

#include <future>
#include <utility>

namespace node_testing {

Context arrayOf(std::vector<Context> items) {
  Context array;
  array.reserve(items.size());
  for (Context& item : items) array.push_back(std::move(item));
  return array;
}

Queue::SettingsData settingsData(std::shared_ptr<const Context> global) {
  Queue::SettingsData data;
  // The copy has to be made before the next line moves `global` away.
  data.linked = vud::data::LinkedContextWrapper(std::make_shared<Context>(*global));
  data.rendered = std::move(global);
  return data;
}

Context settingsFetchPayload(std::shared_ptr<const Context> global,
                             std::chrono::steady_clock::time_point lastUpdate,
                             std::shared_ptr<const Context> diff) {
  Context payload;
  payload["last_update"] = lastUpdate;
  payload["settings"] = settingsData(std::move(global));
  // Without a diff the key is left out, not stored as a null pointer.
  if (diff) payload["diff"] = std::move(diff);
  return payload;
}

void broadcastSettings(Queue& queue, std::shared_ptr<const Context> global,
                       std::chrono::steady_clock::time_point lastUpdate,
                       std::shared_ptr<const Context> diff) {
  Queue::Task task(settingsFetchPayload(std::move(global), lastUpdate, std::move(diff)));
  task.type = QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT;
  queue.addTask(std::move(task), Queue::SYNCHRONOUS);
}

SettingsAnsweringWorker::SettingsAnsweringWorker(std::weak_ptr<Queue> queue, Context answer)
    : QueueWorkerBase(std::move(queue), "SettingsAnsweringWorker"),
      accepted{QueueBaseTypes::SystemTypes::SETTINGS_REQUEST_EVENT},
      answer(std::move(answer)) {}

void SettingsAnsweringWorker::setAnswer(Context newAnswer) {
  std::lock_guard<std::mutex> lock(mutex);
  answer = std::move(newAnswer);
}

std::size_t SettingsAnsweringWorker::requestCount() const {
  std::lock_guard<std::mutex> lock(mutex);
  return requests;
}

void SettingsAnsweringWorker::pushTask(const Queue::Task& task) { pushTask(Queue::Task(task)); }

void SettingsAnsweringWorker::pushTask(Queue::Task&& task) {
  // The request must carry its promise under this key. A promise takes one value: answering the
  // same one again throws std::future_error.
  auto promise = task.at("settings_promise").as<std::shared_ptr<std::promise<Context>>>();
  Context copy;
  {
    // The count rises before the promise is fulfilled, so a test that holds its answer already
    // sees the request counted. The promise is fulfilled outside the lock, so the woken thread can
    // call setAnswer at once.
    std::lock_guard<std::mutex> lock(mutex);
    ++requests;
    copy = answer;
  }
  promise->set_value(std::move(copy));
}

const Queue::Task::__TaskTypeCollection& SettingsAnsweringWorker::getAcceptedTaskTypes() const {
  return accepted;
}

std::shared_ptr<SettingsAnsweringWorker> addSettingsAnswerer(const std::shared_ptr<Queue>& queue,
                                                             Context answer) {
  auto worker = std::make_shared<SettingsAnsweringWorker>(queue, std::move(answer));
  queue->addWorker(worker);
  return worker;
}

std::shared_ptr<queue_testing::RecordingWorker> addRecorder(const std::shared_ptr<Queue>& queue,
                                                            std::vector<std::string> types) {
  auto recorder =
      std::make_shared<queue_testing::RecordingWorker>(queue, "recorder", std::move(types));
  queue->addWorker(recorder);
  return recorder;
}

void EventCounter::signal() {
  std::lock_guard<std::mutex> lock(mutex);
  ++events;
  changed.notify_all();
}

std::size_t EventCounter::count() const {
  std::lock_guard<std::mutex> lock(mutex);
  return events;
}

bool EventCounter::waitFor(std::size_t count) const {
  // Signals that came before the call count too: after three of them, waitFor(2) returns true
  // without sleeping.
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, queue_testing::kPatience, [&] { return events >= count; });
}

}  // namespace node_testing
