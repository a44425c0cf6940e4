// The publish/subscribe task queue of the agent.
//
// Every handler and pipeline node is a QueueWorkerBase. The queue keeps, per
// task type, the workers subscribed to it and hands each published
// Queue::Task to every subscriber whose filter accepts it: at once on the
// publisher's thread (SYNCHRONOUS, the normal case) or later on one of the
// queue's own threads (QUEUED, used for requests that must not be lost).
// Delivery only files the task into the worker's inbox; the work happens on
// the worker's own thread.
//
// Ownership: the application owns the queue through a QueueLifespanControler
// for the whole run; everybody else holds a std::weak_ptr<Queue>. The queue
// owns the workers added to it until they are signed for drop, and destroys
// dropped workers on its deleter thread.
//
// Threads: every member may be called from any thread. Lock order: the
// subscription lock before the task-list mutex; the queue's locks before a
// worker's inbox lock (filters run under the shared subscription lock).
#pragma once

#include "instances_logger.h"
#include "queue/queue_base_types.h"
#include "vud/data/context.h"

#include <boost/log/trivial.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class Logger;
class QueueWorkerBase;

class Queue {
 public:
  // A message between workers: the payload tree itself, its task type and a
  // content-type label. Copies and moves never carry the content type: a
  // new or copied task starts with an empty one, and assignment leaves the
  // target's as it was.
  class Task : public vud::data::context::v2::Context {
   public:
    // The task types a worker accepts. Each operation locks the
    // collection's own mutex, so it may be read and changed from several
    // threads.
    class __TaskTypeCollection {
     public:
      __TaskTypeCollection(std::initializer_list<std::string> types = {});
      // Takes the other's set (the other is left empty) without locking it.
      __TaskTypeCollection(__TaskTypeCollection&& other) noexcept;
      __TaskTypeCollection(const __TaskTypeCollection&) = delete;
      __TaskTypeCollection& operator=(const __TaskTypeCollection&) = delete;

      void add(const std::string& type);
      void remove(const std::string& type);
      bool has(const std::string& type) const;
      void clear();
      // Locks only this collection: nobody may use `other` meanwhile.
      void swap(__TaskTypeCollection& other);
      std::unordered_set<std::string> __getRawCopy() const;

     private:
      std::unordered_set<std::string> types;
      mutable std::mutex mutex;
    };

    Task() = default;
    Task(vud::data::context::v2::Context&& payload) noexcept;  // NOLINT: a tree is a task
    Task(const vud::data::context::v2::Context& payload);      // NOLINT: a tree is a task
    Task(const Task& other);
    // Leaves the source with an empty payload and an empty type.
    Task(Task&& other) noexcept;
    Task& operator=(const Task& other);
    Task& operator=(Task&& other) noexcept;
    ~Task() = default;

    std::string type;
    QueueBaseTypes::ContentType contentType;
  };

  // Bits a publisher passes with each task; 0 drops the publication.
  enum DispatchModes : std::uint16_t {
    SYNCHRONOUS = 1,      // delivered at once on the publisher's thread
    QUEUED = 2,           // waits until a queue thread delivers it
    SINGLE_DISPATCH = 4,  // only the first receiver to unwrap it gets the payload
    UNSKIPPABLE = 8,      // carried along; addUnskippableTask sets it with QUEUED
  };

  // One publication inside the queue. `requestId` marks a pseudo-synchronous
  // request so that it can be taken back when its caller stops waiting.
  struct TaskData {
    Task task;
    std::uint16_t modes = 0;
    std::uint64_t requestId = 0;
  };

  // The settings record of settings answers and settings-fetch tasks;
  // defined by the settings store.
  struct SettingsData;

  // The take-once cell of a SINGLE_DISPATCH publication: every receiver's
  // copy of the wrapper task holds the same cell, and whoever exchanges the
  // pointer with null first owns the task. The cell deletes a task nobody
  // took.
  using SingleDispatchCell = std::shared_ptr<std::atomic<Task*>>;

  // A pseudo-synchronous request that got no answer in time.
  class RequestTimeout : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  // The wait of makePseudoSynchronousTask that never times out. Only for
  // callers that cannot go on without the answer and whose answerer is
  // certain to exist (a worker's start-up settings).
  static constexpr std::uint32_t WAIT_WITHOUT_LIMIT = std::numeric_limits<std::uint32_t>::max();

  // Starts `threadCount` queue threads and the deleter thread. `logger` may
  // be empty (then nothing is logged).
  Queue(std::shared_ptr<Logger> logger, std::uint64_t threadCount);
  // Purges (if not done yet); tasks still waiting are destroyed.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Subscribes the worker to every type it accepts, keeps it and calls its
  // start() under the exclusive subscription lock (so start() must not
  // publish directly or change workers). When start() throws, the worker is
  // taken out again and the exception passed on. Nothing happens once the
  // queue is stopping.
  void addWorker(std::shared_ptr<QueueWorkerBase> worker);
  // Re-reads the worker's accepted types; the pointer is only read. A worker
  // the queue does not hold (never added, or signed off) is left alone.
  void updateWorkerSubscriptions(std::shared_ptr<QueueWorkerBase>&& worker);
  // Removes every subscription of the worker; the queue still owns it.
  void unsubWorker(std::shared_ptr<QueueWorkerBase>&& worker);
  // Unsubscribes the worker, lets it go and hands the pointer (emptied) to
  // the deleter thread, which destroys the worker when the queue held its
  // last reference. A worker may sign itself off from its own thread. A
  // worker already waiting for deletion stays once and the pointer is left
  // as it was; once the queue is stopping nothing happens.
  void signWorkerForDrop(std::shared_ptr<QueueWorkerBase>&& worker);

  // The agent's start-up, from before its local API answers until its
  // standing workers are added, its node kinds registered and its first
  // nodes spawned. Each beginStartUp() is ended by one endStartUp(): the
  // start-up lasts until the last has ended. A queue is not starting unless
  // beginStartUp() was called. Any thread.
  void beginStartUp() { startUpHolds.fetch_add(1); }
  void endStartUp() {
    int holds = startUpHolds.load();
    while (holds > 0 && !startUpHolds.compare_exchange_weak(holds, holds - 1)) {
    }
  }
  bool startingUp() const { return startUpHolds.load() > 0; }
  // The agent's stop, from its first step (before the recognition service
  // and the streams are let go) on; a purged queue counts as stopped. A
  // worker whose settings come once it has begun makes nothing the stop is
  // taking down. It belongs to the queue, so that one run's stop is no
  // later run's. Any thread.
  void beginStop() { stopBegun.store(true); }
  bool stopHasBegun() const { return stopBegun.load() || stopping.load(); }
  // Whether some worker has subscribed `type` at this moment: a request
  // published now reaches one.
  bool hasSubscriber(const std::string& type) const;
  // Waits until no waiting task has a receiver, so that what was published
  // before the call has been handed out; false when `limit` passed first or
  // the queue is stopping. Any thread but the queue's own.
  bool awaitHandOut(std::chrono::milliseconds limit);

  // Publishes a task; the caller's task is left empty. A direct delivery
  // returns when every receiver's pushTask has returned. A receiver whose
  // filter or pushTask throws is logged and passed over; the others still
  // get the task.
  void addTask(Task&& task, DispatchModes modes);
  // addTask with QUEUED | UNSKIPPABLE: the task waits until its type has a
  // subscriber.
  void addUnskippableTask(Task&& task);

  // Starts one more queue thread; with `rateLimited`, at most one per 100 s.
  void spawnNewQueueThread(bool rateLimited);
  // Starts queue threads until there are `count` of them.
  void reserveQueueWorkerThreads(std::uint64_t count);

  // Stops the queue once: no delivery, no new worker afterwards. Joins the
  // queue threads and the deleter thread, breaks the promises of requests
  // still waiting, and releases every worker (their destructors run on the
  // calling thread, with no queue lock held).
  void purgeQueueRuntime();

  // "*Queue* " + message, when there is a logger.
  void log(const std::string& message, boost::log::trivial::severity_level severity) const;

  // Asks a question through the queue and blocks until the answer.
  //
  // `fill` sets the task's type and payload, puts a promise into the payload
  // and returns the same promise; after publication the task holds the only
  // reference to it. With `unskippable` the request is queued until a
  // subscriber exists, else delivered at once on this thread. The receiver
  // sets a value or an exception; a request that reaches nobody ends in
  // std::future_error (broken promise).
  //
  // `waitMs` bounds the wait: after it, a request still waiting in the queue
  // is taken back and Queue::RequestTimeout is thrown (an answer that came in
  // meanwhile is returned instead). WAIT_WITHOUT_LIMIT waits for ever.
  // `name` names the request in the time-out message (may be null).
  //
  // Must not be called on the thread of the answering worker, nor on a queue
  // thread for an unskippable request.
  template <typename T>
  static T makePseudoSynchronousTask(
      Queue& queue, const std::function<std::shared_ptr<std::promise<T>>(Task&)>& fill,
      std::uint32_t waitMs, bool unskippable, const char* name);
  template <typename T>
  static T makePseudoSynchronousTask(
      const std::shared_ptr<Queue>& queue,
      const std::function<std::shared_ptr<std::promise<T>>(Task&)>& fill, std::uint32_t waitMs,
      bool unskippable, const char* name);

  // For worker loops: the text of the exception being handled (what() of a
  // std::exception, else "unknown exception"). Call only inside a catch.
  static std::string describeCurrentException();
  // Publishes ERROR_EVENT {"error": {"msg": text}} (content type ERROR_MSG)
  // to the error sink, directly, when the queue still exists.
  static void publishErrorEvent(const std::weak_ptr<Queue>& queue, const std::string& text);
  // Sets the status document's "last_error" to `text` (empty clears it),
  // directly, when the queue still exists.
  static void publishStatusMessage(const std::weak_ptr<Queue>& queue, const std::string& text);
  // Clears the status document's "last_error" when it still is `text` (what
  // the caller published): its cause is gone, and a failure another part
  // published since stays shown.
  static void withdrawStatusMessage(const std::weak_ptr<Queue>& queue, const std::string& text);
  // Whether a GLOBAL_INTERRUPTION_EVENT is the agent's stop ("agent_stop"
  // true) rather than a reset.
  static bool isAgentStop(const Task& interruption);

 private:
  using WorkerPtr = std::shared_ptr<QueueWorkerBase>;
  using WorkerSet = std::set<WorkerPtr>;

  void routeTask(TaskData&& data);
  static Task packSingleDispatchTask(Task&& task);
  // Direct delivery; `receivers` is scratch space the caller may reuse.
  void synchronousTaskPush(Task&& task, std::vector<WorkerPtr>& receivers);
  void releaseReceivers(std::vector<WorkerPtr>& receivers);
  // Under the exclusive subscription lock.
  void removeSubscriptionsLocked(const WorkerPtr& worker);
  void wakeQueueThreads();

  void QueueThreadFunc(std::uint64_t number);
  void DeleterThreadFunc();
  // For exceptions outside the standard family: logged as fatal and sent to
  // the error sink.
  void reportThreadFailure(const std::string& text);
  bool getNextTask(TaskData& out);
  // Under tasksMutex and the shared subscription lock.
  bool selectTaskLocked(TaskData& out);

  // Request support of makePseudoSynchronousTask.
  std::uint64_t publishRequest(Task&& task, bool unskippable);
  bool dropWaitingRequest(std::uint64_t requestId);
  [[noreturn]] static void throwRequestTimeout(const std::string& type, const char* name,
                                               std::uint32_t waitMs);

  std::shared_ptr<Logger> logger;

  std::unordered_map<std::string, WorkerSet> subscriptions;
  WorkerSet workers;
  // Guards subscriptions and workers. std::shared_mutex lets a reader in
  // while a writer waits, which an inbox's overflow function relies on: it
  // publishes while holding its inbox lock, which filters take under the
  // shared lock.
  mutable std::shared_mutex subscriptionsLock;

  WorkerSet droppedWorkers;
  std::mutex dropMutex;
  std::condition_variable dropSignal;

  // Newest first.
  std::list<TaskData> unskippableTasks;
  std::mutex tasksMutex;
  std::condition_variable tasksAvailable;

  std::atomic<bool> stopping{false};
  std::atomic<bool> purgeStarted{false};
  std::atomic<bool> stopBegun{false};
  std::atomic<int> startUpHolds{0};
  std::atomic<std::uint64_t> lastRequestId{0};

  std::deque<std::thread> threads;
  std::mutex threadsMutex;
  std::mutex spawnMutex;
  std::atomic<std::int64_t> lastSpawnTime{0};
};

inline Queue::DispatchModes operator|(Queue::DispatchModes a, Queue::DispatchModes b) {
  return static_cast<Queue::DispatchModes>(static_cast<std::uint16_t>(a) |
                                           static_cast<std::uint16_t>(b));
}

// A participant of the queue: a handler or pipeline node. Always owned
// through std::shared_ptr (the queue keeps one). The queue calls start() and
// getAcceptedTaskTypes() under its exclusive subscription lock,
// getFilterResult() under the shared one and pushTask() with no lock held,
// from publishers' threads and queue threads.
//
// A worker with a thread of its own keeps what the thread uses in an object
// the thread co-owns, and starts the thread on that, not on `this`: its last
// reference may be released anywhere, also on that thread in the middle of
// a task (a drop or a subscription refresh refused by a stopping queue).
// Its destructor stops and joins the thread before anything the thread
// uses goes, or detaches it when it runs on that thread.
class QueueWorkerBase : public std::enable_shared_from_this<QueueWorkerBase> {
 public:
  // Registers the worker under `name` in the instance monitor.
  QueueWorkerBase(std::weak_ptr<Queue> queue, std::string name);
  virtual ~QueueWorkerBase();
  QueueWorkerBase(const QueueWorkerBase&) = delete;
  QueueWorkerBase& operator=(const QueueWorkerBase&) = delete;

  virtual void start() = 0;
  virtual void pushTask(const Queue::Task& task) = 0;
  // The form the queue delivers through.
  virtual void pushTask(Queue::Task&& task) = 0;
  virtual const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const = 0;
  virtual void workerThreadFunc() = 0;
  // Asked once per delivery, before the task is copied.
  virtual bool getFilterResult(const Queue::Task& task) = 0;

  const std::string& getWorkerName() const { return name; }

 protected:
  std::weak_ptr<Queue> queue;
  std::string name;
  std::shared_ptr<InstancesLogger::InstanceData> instanceData;
};

// Owns the queue for the application's run; destroying it purges the queue.
// Created and destroyed on the main thread.
class QueueLifespanControler {
 public:
  // Shares the queue (the argument keeps its own reference).
  explicit QueueLifespanControler(std::shared_ptr<Queue>&& queue);
  ~QueueLifespanControler();
  QueueLifespanControler(const QueueLifespanControler&) = delete;
  QueueLifespanControler& operator=(const QueueLifespanControler&) = delete;

  std::weak_ptr<Queue> getWeakQueuePtr() const;
  std::shared_ptr<Queue>& getQueueReference();

 private:
  std::shared_ptr<Queue> queue;
};

// --- Template definitions ------------------------------------------------------

template <typename T>
T Queue::makePseudoSynchronousTask(
    Queue& queue, const std::function<std::shared_ptr<std::promise<T>>(Task&)>& fill,
    std::uint32_t waitMs, bool unskippable, const char* name) {
  Task task;
  std::shared_ptr<std::promise<T>> promise = fill(task);
  if (!promise) throw std::future_error(std::future_errc::no_state);
  std::future<T> future = promise->get_future();
  // From here on only the task keeps the promise: a task that reaches nobody
  // breaks it.
  promise.reset();
  const std::string type = task.type;
  const std::uint64_t requestId = queue.publishRequest(std::move(task), unskippable);

  if (waitMs != WAIT_WITHOUT_LIMIT &&
      future.wait_for(std::chrono::milliseconds(waitMs)) != std::future_status::ready) {
    // Taken back before anybody got it: no answer can come any more.
    if (queue.dropWaitingRequest(requestId)) throwRequestTimeout(type, name, waitMs);
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      throwRequestTimeout(type, name, waitMs);
    }
  }
  return future.get();
}

template <typename T>
T Queue::makePseudoSynchronousTask(
    const std::shared_ptr<Queue>& queue,
    const std::function<std::shared_ptr<std::promise<T>>(Task&)>& fill, std::uint32_t waitMs,
    bool unskippable, const char* name) {
  if (!queue) throw std::invalid_argument("makePseudoSynchronousTask: no queue");
  return makePseudoSynchronousTask<T>(*queue, fill, waitMs, unskippable, name);
}
