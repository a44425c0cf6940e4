/*
 * Delivers typed tasks to the workers subscribed to their type, either on the publisher's thread
 * or through a waiting list served by queue threads. routeTask makes that choice, and both ways
 * end in synchronousTaskPush, which picks the receivers under the shared subscriptionsLock and
 * pushes after releasing it. Where subscriptionsLock is held together with tasksMutex or
 * dropMutex, it is taken first; keep that order, or threads can block each other. Dropped workers
 * are destroyed on a deleter thread. purgeQueueRuntime sets stopping, joins the threads and then
 * empties the tables, after which publishing and subscribing have no effect.
 */
#include "queue/queue.h"

#include "logger.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace queue_internal {

// Just over 100 seconds between rate-limited thread starts.
constexpr std::int64_t kQueueThreadSpawnPeriodNs = 100'000'999'999;
// The deleter thread looks at its list at least this often.
constexpr std::chrono::seconds kDeleterPeriod(1);

// The steady clock does not jump when the system time is changed. Its starting point is arbitrary,
// so only differences between two values mean anything.
std::int64_t steadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A task type as it may be shown in a message: control bytes (the leading
// 0x01 of the system types) as \xNN.
std::string printableTaskType(const std::string& type) {
  std::string out;
  // Read as unsigned char because std::isprint is undefined for negative values, which bytes above
  // 0x7f would be where char is signed.
  for (unsigned char c : type) {
    if (std::isprint(c)) {
      out += static_cast<char>(c);
    } else {
      // Room for a backslash, an x, two hex digits and the terminating zero: the byte 0x01 becomes
      // the four characters \x01.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

Queue::Task makeErrorTask(const std::string& text) {
  Queue::Task error;
  error.type = QueueBaseTypes::SystemTypes::ERROR_EVENT;
  error.contentType = QueueBaseTypes::PredefinedBaseTaskContentTypes::ERROR_MSG;
  error["error"]["msg"] = text;
  return error;
}

}  // namespace queue_internal

// --- Queue::Task ------------------------------------------------------------------

Queue::Task::__TaskTypeCollection::__TaskTypeCollection(std::initializer_list<std::string> list) {
  std::lock_guard<std::mutex> lock(mutex);
  types.insert(list.begin(), list.end());
}

Queue::Task::__TaskTypeCollection::__TaskTypeCollection(__TaskTypeCollection&& other) noexcept
    : types(std::move(other.types)) {
  // A moved-from set is valid but its content is unspecified; clearing it makes the source
  // reliably empty.
  other.types.clear();
}

void Queue::Task::__TaskTypeCollection::add(const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex);
  types.insert(type);
}

void Queue::Task::__TaskTypeCollection::remove(const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex);
  types.erase(type);
}

bool Queue::Task::__TaskTypeCollection::has(const std::string& type) const {
  std::lock_guard<std::mutex> lock(mutex);
  return types.count(type) != 0;
}

void Queue::Task::__TaskTypeCollection::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  types.clear();
}

void Queue::Task::__TaskTypeCollection::swap(__TaskTypeCollection& other) {
  std::lock_guard<std::mutex> lock(mutex);
  types.swap(other.types);
}

// Hands out a copy, so that callers can loop over the types without holding this collection's
// mutex.
std::unordered_set<std::string> Queue::Task::__TaskTypeCollection::__getRawCopy() const {
  std::lock_guard<std::mutex> lock(mutex);
  return types;
}

// A task made from a bare tree has no type yet. It must be set before publishing, as receivers are
// looked up by it.
Queue::Task::Task(Context&& payload) noexcept : Context(std::move(payload)) {}

Queue::Task::Task(const Context& payload) : Context(payload) {}

Queue::Task::Task(const Task& other)
    : Context(static_cast<const Context&>(other)), type(other.type) {}

Queue::Task::Task(Task&& other) noexcept
    : Context(static_cast<Context&&>(other)), type(std::move(other.type)) {
  other.type.clear();
}

Queue::Task& Queue::Task::operator=(const Task& other) {
  if (this == &other) return *this;
  Context::operator=(static_cast<const Context&>(other));
  type = other.type;
  return *this;
}

Queue::Task& Queue::Task::operator=(Task&& other) noexcept {
  // Without this check a self-move would reach the clear() below and wipe the task's own type.
  if (this == &other) return *this;
  Context::operator=(static_cast<Context&&>(other));
  type = std::move(other.type);
  other.type.clear();
  return *this;
}

// --- Construction and destruction ---------------------------------------------------

Queue::Queue(std::shared_ptr<Logger> logger, std::uint64_t threadCount)
    : logger(std::move(logger)) {
  log("Queue begin", boost::log::trivial::trace);
  // Not rate-limited, as otherwise the first start would hold back the others.
  for (std::uint64_t i = 0; i < threadCount; ++i) spawnNewQueueThread(false);
  {
    // The deleter shares the list with the queue threads, so that the purge joins it as well. Code
    // that counts queue threads has to allow for this one extra entry.
    std::lock_guard<std::mutex> lock(threadsMutex);
    threads.emplace_back(&Queue::DeleterThreadFunc, this);
  }
  log("Queue end", boost::log::trivial::trace);
}

Queue::~Queue() {
  log("~Queue begin", boost::log::trivial::trace);
  // Returns at once if the queue has been purged before.
  purgeQueueRuntime();
  log("~Queue end", boost::log::trivial::trace);
}

void Queue::log(const std::string& message, boost::log::trivial::severity_level severity) const {
  if (logger) logger->log("*Queue* " + message, severity);
}

// --- Workers ----------------------------------------------------------------------

void Queue::addWorker(std::shared_ptr<QueueWorkerBase> worker) {
  if (stopping || !worker) return;
  std::unique_lock<std::shared_mutex> lock(subscriptionsLock);
  // Asked again because the purge may have begun while this thread waited for the lock. The purge
  // sets stopping before it takes the tables, so a worker entered after this check is still found
  // and released by it.
  if (stopping) return;
  for (const std::string& type : worker->getAcceptedTaskTypes().__getRawCopy()) {
    subscriptions[type].insert(worker);
  }
  workers.insert(worker);
  try {
    // Runs under the exclusive lock, so no task is delivered before the worker has started. In
    // return, start() must not publish synchronously or change subscriptions on this thread: both
    // take the same lock, which is not recursive.
    worker->start();
  } catch (...) {
    // A worker that did not start would only collect tasks nobody reads.
    removeSubscriptionsLocked(worker);
    workers.erase(worker);
    throw;
  }
  // Tasks waiting for a subscriber may have one now.
  wakeQueueThreads();
}

// The answer holds for the moment of the call; subscriptions may change as soon as the lock is
// released.
bool Queue::hasSubscriber(const std::string& type) const {
  std::shared_lock<std::shared_mutex> lock(subscriptionsLock);
  const auto found = subscriptions.find(type);
  return found != subscriptions.end() && !found->second.empty();
}

// Waits until no listed task has a subscriber. Tasks without one do not count, since they may wait
// indefinitely. True means taken from the list, not delivered: a queue thread may still be pushing
// the last one.
bool Queue::awaitHandOut(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    {
      std::shared_lock<std::shared_mutex> subscriptionsGuard(subscriptionsLock);
      std::lock_guard<std::mutex> tasksGuard(tasksMutex);
      if (stopping) return false;
      const bool waiting = std::any_of(
          unskippableTasks.begin(), unskippableTasks.end(),
          [this](const TaskData& data) { return subscriptions.count(data.task.type) != 0; });
      if (!waiting) return true;
    }
    // Tested after the look at the list, so that a limit of 0 still looks once. Both locks are
    // released by now, which lets queue threads work during the sleep.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Queue::updateWorkerSubscriptions(std::shared_ptr<QueueWorkerBase>&& worker) {
  if (stopping || !worker) return;
  std::unique_lock<std::shared_mutex> lock(subscriptionsLock);
  if (stopping) return;
  // A worker signed off meanwhile (by another thread) stays off: subscribing
  // it again would keep it alive, and fed, until the queue ends.
  if (workers.count(worker) == 0) return;
  // Old subscriptions go and new ones come under one exclusive lock, so no delivery falls between
  // the two and misses the worker.
  removeSubscriptionsLocked(worker);
  for (const std::string& type : worker->getAcceptedTaskTypes().__getRawCopy()) {
    subscriptions[type].insert(worker);
  }
  // A type added just now may match tasks that have been waiting without a subscriber.
  wakeQueueThreads();
}

void Queue::unsubWorker(std::shared_ptr<QueueWorkerBase>&& worker) {
  if (stopping || !worker) return;
  std::unique_lock<std::shared_mutex> lock(subscriptionsLock);
  if (stopping) return;
  // The worker stays in workers, so it is kept alive and can subscribe again through
  // updateWorkerSubscriptions.
  removeSubscriptionsLocked(worker);
}

void Queue::signWorkerForDrop(std::shared_ptr<QueueWorkerBase>&& worker) {
  if (stopping || !worker) return;
  {
    // Released before dropMutex is taken. In between, the caller's pointer keeps the worker alive,
    // so its destructor cannot run under the lock.
    std::unique_lock<std::shared_mutex> lock(subscriptionsLock);
    if (stopping) return;
    removeSubscriptionsLocked(worker);
    workers.erase(worker);
  }
  std::lock_guard<std::mutex> lock(dropMutex);
  if (stopping) return;
  // Left to the deleter thread because the caller may be the worker's own thread, which could not
  // wait for itself to end.
  if (droppedWorkers.count(worker) == 0) droppedWorkers.insert(std::move(worker));
  dropSignal.notify_one();
}

// The caller must hold subscriptionsLock exclusively. All types are searched, not just those the
// worker accepts now, because its accepted types may have changed since it subscribed.
void Queue::removeSubscriptionsLocked(const WorkerPtr& worker) {
  for (auto entry = subscriptions.begin(); entry != subscriptions.end();) {
    entry->second.erase(worker);
    // An empty set must not stay behind: selectTaskLocked and awaitHandOut take the mere presence
    // of a type as proof of a subscriber, and a waiting task would be handed out to nobody and
    // lost.
    if (entry->second.empty()) {
      entry = subscriptions.erase(entry);
    } else {
      ++entry;
    }
  }
}

void Queue::wakeQueueThreads() {
  // Under tasksMutex, so that a queue thread between its selection and its
  // wait cannot miss the wake-up.
  std::lock_guard<std::mutex> lock(tasksMutex);
  tasksAvailable.notify_all();
}

// --- Publishing --------------------------------------------------------------------

void Queue::addTask(Task&& task, DispatchModes modes) {
  TaskData data;
  data.task = Task(std::move(task));
  data.modes = static_cast<std::uint16_t>(modes);
  routeTask(std::move(data));
}

// The task waits in the list until a worker subscribes to its type or the queue is stopped.
void Queue::addUnskippableTask(Task&& task) { addTask(std::move(task), QUEUED | UNSKIPPABLE); }

void Queue::routeTask(TaskData&& data) {
  if (stopping || data.modes == 0) return;
  // Wrapped before the ways part, so queued and synchronous deliveries carry the same kind of
  // cell.
  if (data.modes & SINGLE_DISPATCH) data.task = packSingleDispatchTask(std::move(data.task));

  if (data.modes & QUEUED) {
    std::lock_guard<std::mutex> lock(tasksMutex);
    // stopping is set under this mutex, so a task listed after this check is still found by the
    // purge.
    if (stopping) return;
    // selectTaskLocked searches from the front, so of several waiting tasks with subscribers the
    // latest is handed out first: t1, t2, t3 leave as t3, t2, t1.
    unskippableTasks.push_front(std::move(data));
    tasksAvailable.notify_one();
    return;
  }
  // On this way nothing is kept: without a receiver the task is gone when the call returns.
  std::vector<WorkerPtr> receivers;
  synchronousTaskPush(std::move(data.task), receivers);
}

// Puts the task behind one atomic pointer that the copies for all receivers share. Whoever
// exchanges the pointer for null first has the task; later readers find null.
Queue::Task Queue::packSingleDispatchTask(Task&& task) {
  auto wrapped = std::make_unique<Task>(std::move(task));
  std::string type = wrapped->type;
  auto cell = std::make_unique<std::atomic<Task*>>(wrapped.get());
  // Runs when the last copy of the wrapper goes. A task nobody took is destroyed here; if it was
  // taken, the exchange yields null and the delete does nothing.
  SingleDispatchCell shared(cell.get(), [](std::atomic<Task*>* c) {
    delete c->exchange(nullptr);
    delete c;
  });
  cell.release();
  wrapped.release();
  Task wrapper(vud::data::context::v2::Context(std::move(shared)));
  // Receivers are looked up by the wrapper's type, so it must equal that of the wrapped task.
  // Filters see the wrapper too, that is the type and the cell but not the original members.
  wrapper.type = std::move(type);
  return wrapper;
}

void Queue::synchronousTaskPush(Task&& task, std::vector<WorkerPtr>& receivers) {
  receivers.clear();
  {
    // Held only while the receivers are collected. Pushing happens without it, so a worker may
    // subscribe or drop workers from within pushTask; the pointers in receivers keep the workers
    // alive meanwhile.
    std::shared_lock<std::shared_mutex> lock(subscriptionsLock);
    if (stopping) return;
    auto entry = subscriptions.find(task.type);
    if (entry == subscriptions.end()) return;
    for (const WorkerPtr& worker : entry->second) {
      bool accepted = false;
      try {
        // Called under the shared lock, so a filter must not change subscriptions, which needs the
        // lock exclusively.
        accepted = worker->getFilterResult(task);
      } catch (...) {
        // One broken filter must not cost the other receivers their task.
        log("synchronousTaskPush: getFilterResult of '" + worker->getWorkerName() +
                "' failed: " + describeCurrentException(),
            boost::log::trivial::error);
      }
      if (accepted) receivers.push_back(worker);
    }
  }
  // Also needed for the subtraction below, which would wrap around for a size of 0.
  if (receivers.empty()) return;

  const std::size_t last = receivers.size() - 1;
  // The queue owns the task now: the receivers' copies may share its nodes,
  // and each receiver copies only what it changes.
  if (last > 0) task.allowSharing();
  for (std::size_t i = 0; i <= last; ++i) {
    try {
      // The last receiver gets the original and the others get copies, so three receivers cost two
      // copies and one move. Moving earlier would leave an empty task for the rest.
      if (i == last) {
        receivers[i]->pushTask(std::move(task));
      } else {
        receivers[i]->pushTask(Task(task));
      }
    } catch (...) {
      log("synchronousTaskPush: pushTask of '" + receivers[i]->getWorkerName() +
              "' failed: " + describeCurrentException(),
          boost::log::trivial::error);
    }
  }
  releaseReceivers(receivers);
}

void Queue::releaseReceivers(std::vector<WorkerPtr>& receivers) {
  for (WorkerPtr& receiver : receivers) {
    // A worker dropped during the delivery would otherwise be destroyed
    // here, and the publisher (a camera thread, or the worker's own thread)
    // would wait in its destructor for its thread to end.
    if (receiver.use_count() == 1 && !stopping) {
      std::lock_guard<std::mutex> lock(dropMutex);
      if (!stopping) {
        droppedWorkers.insert(std::move(receiver));
        dropSignal.notify_one();
      }
    }
  }
  receivers.clear();
}

// --- Queue threads ------------------------------------------------------------------

void Queue::spawnNewQueueThread(bool rateLimited) {
  const std::int64_t now = queue_internal::steadyNowNs();
  // Left unlocked at first, so that rate-limited callers who come too early can leave without
  // taking the mutex.
  std::unique_lock<std::mutex> spawnLock(spawnMutex, std::defer_lock);
  if (rateLimited) {
    if (now - lastSpawnTime <= queue_internal::kQueueThreadSpawnPeriodNs) return;
    spawnLock.lock();
    // Checked again under the mutex, as another caller may have started a thread since the first
    // look. A call 100 seconds after the last start still does nothing; one after 101 seconds goes
    // through.
    if (now - lastSpawnTime <= queue_internal::kQueueThreadSpawnPeriodNs) return;
  } else {
    spawnLock.lock();
  }
  // Set by starts without rate limit too, so these also postpone the next rate-limited one.
  lastSpawnTime = now;
  std::lock_guard<std::mutex> lock(threadsMutex);
  // A thread started after the purge's join would never be joined.
  if (stopping) return;
  log("Adding queue worker thread", boost::log::trivial::debug);
  // The index in the list, with the deleter counted: in a queue built with 2 threads these are
  // numbers 0 and 1, the deleter sits at 2, and the next queue thread becomes number 3.
  const std::uint64_t number = threads.size();
  threads.emplace_back(&Queue::QueueThreadFunc, this, number);
}

void Queue::reserveQueueWorkerThreads(std::uint64_t count) {
  while (true) {
    {
      std::lock_guard<std::mutex> lock(threadsMutex);
      // One more than count because the deleter is in the list: a count of 4 needs 5 entries. The
      // test for stopping also ends the loop, since spawnNewQueueThread adds nothing from then on.
      if (stopping || threads.size() >= count + 1) return;
    }
    // Called with threadsMutex released, because it takes that mutex itself.
    spawnNewQueueThread(false);
  }
}

void Queue::QueueThreadFunc(std::uint64_t number) {
  auto instance = makeInstanceData("Queue::QueueThreadFunc#" + std::to_string(number));
  std::vector<WorkerPtr> receivers;
  while (true) {
    try {
      TaskData data;
      bool selected = false;
      {
        // Marks the thread as sleeping while it waits for a task; the marker ends with this block,
        // before the delivery begins.
        [[maybe_unused]] auto sleeping = makeSleepingMarker(instance);
        selected = getNextTask(data);
      }
      // getNextTask reports false only when the queue is stopping, so this is the regular end of
      // the thread.
      if (!selected) return;
      synchronousTaskPush(std::move(data.task), receivers);
    } catch (const std::exception& e) {
      log(std::string("QueueThreadFunc: error occurred: ") + e.what(), boost::log::trivial::error);
    } catch (...) {
      // Not a reason to end the process: report it and serve the next task.
      reportThreadFailure("QueueThreadFunc: error occurred: " + describeCurrentException());
    }
  }
}

// Blocks until a task with a subscriber can be taken, or returns false once the queue stops.
bool Queue::getNextTask(TaskData& out) {
  if (stopping) return false;
  bool selected = false;
  while (true) {
    std::shared_lock<std::shared_mutex> subscriptionsGuard(subscriptionsLock);
    std::unique_lock<std::mutex> tasksGuard(tasksMutex);
    selected = selectTaskLocked(out);
    // Released before the wait, since a sleeping thread holding it would keep workers from
    // subscribing. tasksMutex stays locked from the selection to the wait, so a task added in
    // between cannot go unnoticed.
    subscriptionsGuard.unlock();
    if (!selected) {
      if (stopping) return false;
      // Needs no condition of its own: after a wake-up, spurious or not, the loop selects again.
      // tasksMutex is given up first, so that both locks are taken anew in their fixed order.
      tasksAvailable.wait(tasksGuard);
    }
    tasksGuard.unlock();
    if (stopping || selected) break;
  }
  if (stopping) {
    // A task selected just as the queue stops is destroyed here and not delivered.
    out = TaskData();
    return false;
  }
  return true;
}

// The caller must hold subscriptionsLock, at least shared, and tasksMutex. Tasks without a
// subscriber are passed over and keep their place, so they do not hold up those behind them.
bool Queue::selectTaskLocked(TaskData& out) {
  for (auto it = unskippableTasks.begin(); it != unskippableTasks.end(); ++it) {
    if (subscriptions.count(it->task.type) != 0) {
      out = std::move(*it);
      unskippableTasks.erase(it);
      return true;
    }
  }
  return false;
}

void Queue::DeleterThreadFunc() {
  while (true) {
    try {
      std::unique_lock<std::mutex> lock(dropMutex);
      dropSignal.wait_for(lock, queue_internal::kDeleterPeriod,
                          [this] { return stopping || !droppedWorkers.empty(); });
      // Workers still listed are left to the purge.
      if (stopping) return;
      if (droppedWorkers.empty()) continue;
      WorkerSet batch;
      // Swapped out so that the workers are destroyed after dropMutex is released. Their
      // destructors may wait for threads that are themselves about to sign off a worker and need
      // this mutex.
      batch.swap(droppedWorkers);
      lock.unlock();
      log("DeleterThreadFunc: deleting " + std::to_string(batch.size()) + " queue workers.",
          boost::log::trivial::trace);
      batch.clear();
    } catch (const std::exception& e) {
      log(std::string("DeleterThreadFunc: error occurred: ") + e.what(),
          boost::log::trivial::error);
    } catch (...) {
      reportThreadFailure("DeleterThreadFunc: error occurred: " + describeCurrentException());
    }
  }
}

// Called from the catch blocks of the thread functions. An exception leaving it would leave the
// thread as well and end the process, hence the second try around the publishing.
void Queue::reportThreadFailure(const std::string& text) {
  log(text, boost::log::trivial::fatal);
  try {
    addTask(queue_internal::makeErrorTask(text), SYNCHRONOUS);
  } catch (...) {
    log("the error could not be reported", boost::log::trivial::fatal);
  }
}

// --- Stop -------------------------------------------------------------------------------

void Queue::purgeQueueRuntime() {
  // The exchange lets exactly one caller through. A second caller returns at once, possibly while
  // the first is still purging.
  if (stopping || purgeStarted.exchange(true)) return;
  log("purgeQueueRuntime begin", boost::log::trivial::trace);
  {
    // Set under tasksMutex so that a queue thread is either before its check of stopping or
    // already waiting, and so cannot sleep through the notification.
    std::lock_guard<std::mutex> lock(tasksMutex);
    stopping = true;
    tasksAvailable.notify_all();
  }
  {
    // Taking the mutex, if only for the notification, keeps the deleter from missing it between
    // testing its condition and falling asleep.
    std::lock_guard<std::mutex> lock(dropMutex);
    dropSignal.notify_all();
  }

  log("join queue threads", boost::log::trivial::trace);
  {
    std::lock_guard<std::mutex> lock(threadsMutex);
    for (std::thread& thread : threads) {
      if (!thread.joinable()) continue;
      // The last owner may let go of the queue on one of its own threads.
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
  }

  // Each table is taken out under the exclusive lock and destroyed after it
  // is released: worker destructors join worker threads, which may be about
  // to take the shared lock.
  log("clear tasks", boost::log::trivial::trace);
  std::list<TaskData> waitingTasks;
  {
    std::unique_lock<std::shared_mutex> lock(subscriptionsLock);
    std::lock_guard<std::mutex> tasksGuard(tasksMutex);
    // Nobody will deliver them any more: their callers get a broken promise
    // now rather than wait for the queue object to go.
    waitingTasks.swap(unskippableTasks);
  }
  waitingTasks.clear();

  log("clear workers subscriptions", boost::log::trivial::trace);
  std::unordered_map<std::string, WorkerSet> oldSubscriptions;
  {
    std::unique_lock<std::shared_mutex> lock(subscriptionsLock);
    oldSubscriptions.swap(subscriptions);
  }
  oldSubscriptions.clear();

  log("clear deleted workers", boost::log::trivial::trace);
  // Workers that were signed off but not yet fetched by the deleter, which has ended by now.
  WorkerSet oldDropped;
  {
    std::unique_lock<std::shared_mutex> lock(subscriptionsLock);
    std::lock_guard<std::mutex> dropGuard(dropMutex);
    oldDropped.swap(droppedWorkers);
  }
  oldDropped.clear();

  log("clear workers", boost::log::trivial::trace);
  // Cleared last: until here this table kept the subscribed workers alive, so emptying the
  // subscriptions above destroyed none of them.
  WorkerSet oldWorkers;
  {
    std::unique_lock<std::shared_mutex> lock(subscriptionsLock);
    oldWorkers.swap(workers);
  }
  oldWorkers.clear();
  log("purgeQueueRuntime end", boost::log::trivial::trace);
}

// --- Pseudo-synchronous requests ------------------------------------------------------

std::uint64_t Queue::publishRequest(Task&& task, bool unskippable) {
  TaskData data;
  data.task = Task(std::move(task));
  if (unskippable) {
    data.modes = QUEUED | UNSKIPPABLE;
    // Only a request that goes into the list gets a number, for only there can dropWaitingRequest
    // find it. A synchronous one has been pushed or discarded when routeTask returns.
    data.requestId = ++lastRequestId;
  } else {
    data.modes = SYNCHRONOUS;
  }
  // Read before data is moved away.
  const std::uint64_t id = data.requestId;
  routeTask(std::move(data));
  return id;
}

// Returns true if the request was still waiting, and false if a queue thread had already taken it
// or it was not listed. The id 0 stands for a request that cannot be withdrawn.
bool Queue::dropWaitingRequest(std::uint64_t requestId) {
  if (requestId == 0) return false;
  std::list<TaskData> dropped;
  {
    std::lock_guard<std::mutex> lock(tasksMutex);
    for (auto it = unskippableTasks.begin(); it != unskippableTasks.end(); ++it) {
      if (it->requestId == requestId) {
        // Moves the list node itself, so nothing is copied or destroyed under the lock. The
        // iterator belongs to the other list afterwards, so the loop has to stop here.
        dropped.splice(dropped.begin(), unskippableTasks, it);
        break;
      }
    }
  }
  // Destroyed here, outside the lock; that breaks the promise nobody waits
  // for any more.
  return !dropped.empty();
}

void Queue::throwRequestTimeout(const std::string& type, const char* name, std::uint32_t waitMs) {
  const std::string what =
      name != nullptr ? std::string(name) : queue_internal::printableTaskType(type);
  throw RequestTimeout("Queue: no answer to the request '" + what + "' within " +
                       std::to_string(waitMs) + " ms");
}

// --- Worker loop helpers --------------------------------------------------------------

std::string Queue::describeCurrentException() {
  try {
    // Rethrows the exception being handled to find out its type. It must therefore be called from
    // within a catch block; without an active exception, a bare throw ends the process.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void Queue::publishErrorEvent(const std::weak_ptr<Queue>& queue, const std::string& text) {
  // Callers hold the queue weakly, so it may be gone already; the error is then dropped. The lock
  // keeps it alive until the delivery is done.
  std::shared_ptr<Queue> locked = queue.lock();
  if (locked) locked->addTask(queue_internal::makeErrorTask(text), SYNCHRONOUS);
}

// True only for an object whose agent_stop member is a boolean and set; a number 1 or a text does
// not count.
bool Queue::isAgentStop(const Task& interruption) {
  const auto* stop = interruption.isObject() ? interruption.findMember("agent_stop") : nullptr;
  return stop != nullptr && stop->is<bool>() && stop->as<bool>();
}

namespace {

// Messages and withdrawals share one task type, and receivers tell them apart by the name of the
// member that holds the text.
void publishStatusChange(const std::weak_ptr<Queue>& queue, const char* member,
                         const std::string& text) {
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) return;
  Queue::Task status;
  status.type = QueueBaseTypes::SystemTypes::FRONTEND_STATUS_UPDATE_EVENT;
  status[member] = text;
  locked->addTask(std::move(status), Queue::SYNCHRONOUS);
}

}  // namespace

void Queue::publishStatusMessage(const std::weak_ptr<Queue>& queue, const std::string& text) {
  publishStatusChange(queue, "status_msg", text);
}

void Queue::withdrawStatusMessage(const std::weak_ptr<Queue>& queue, const std::string& text) {
  publishStatusChange(queue, "status_msg_withdrawn", text);
}

// --- QueueWorkerBase and QueueLifespanControler ----------------------------------------

QueueWorkerBase::QueueWorkerBase(std::weak_ptr<Queue> queue, std::string name)
    : queue(std::move(queue)),
      name(std::move(name)),
      instanceData(InstancesLogger::getInstance()->makeInstanceData(this->name)) {}

QueueWorkerBase::~QueueWorkerBase() = default;

QueueLifespanControler::QueueLifespanControler(std::shared_ptr<Queue>&& queue) : queue(queue) {}

// Stops the queue even if others still hold shared pointers to it, so its threads and workers end
// with this object and not with the last reference.
QueueLifespanControler::~QueueLifespanControler() {
  if (queue) queue->purgeQueueRuntime();
}

std::weak_ptr<Queue> QueueLifespanControler::getWeakQueuePtr() const { return queue; }

// Gives access to the member itself. If a caller empties or replaces the pointer, the destructor
// purges whatever it then finds, or nothing.
std::shared_ptr<Queue>& QueueLifespanControler::getQueueReference() { return queue; }
