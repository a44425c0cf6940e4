/*
 * Keeps a worker's ready tasks in one list under one mutex, with a condition variable for the
 * reader. A push finds the type's entry and, with a converter, the link's entry in one keyed map,
 * then passes filter, size warning and either a package handler or a waiting bound; a read takes
 * the front and opens packages. List elements point at the map entry whose bound counts them, so
 * entries must stay in place and every removal must lower that count. Dropped tasks are released
 * and observed after the mutex is free. The interruption function at the end shares no state with
 * an inbox.
 */
#include "queue/queue_module_task_manager.h"

#include "queue/internal_task_package_handler.h"
#include "vud/utils/paced_report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace task_manager_internal {

// Time-outs beyond this are waits without end; the cap keeps the deadline
// arithmetic inside the clock's range.
constexpr std::chrono::hours kLongestTimeout(24 * 365 * 100);
// Lies below any reading of the monotonic clock, so it can mean "no call yet". It has to be tested
// before the subtraction, since taking it from a time would overflow.
constexpr std::int64_t kNeverInterrupted = std::numeric_limits<std::int64_t>::min();

}  // namespace task_manager_internal

// The inbox's private state; every field but `enabled` is guarded by
// `mutex`.
class QueueModuleTaskManagerImpl {
 public:
  // One entry per key. Types and link names share the map, so one entry may carry a filter, a
  // handler and a bound at once.
  struct SingleTypeData {
    QueueModuleTaskManager::TaskFilter filter;
    std::shared_ptr<InternalTaskPackageHandler> packageHandler;
    // The waiting bound: 0 for none. `name` is the key, for the log.
    std::uint64_t maxWaiting = 0;
    std::string name;
    // Equals the number of elements in `readyTasks` whose `bound` points here; each code path that
    // adds or removes such an element adjusts it.
    std::uint64_t waiting = 0;
    std::uint64_t dropped = 0;
    vud::utils::PacedReport dropReport;
  };
  // A ready task and the entry whose bound counts it.
  struct Ready {
    Queue::Task task;
    // Null for a task that no bound counts, which includes all that a package handler passes on.
    SingleTypeData* bound = nullptr;
  };

  explicit QueueModuleTaskManagerImpl(QueueModuleTaskManager::LogFunction log)
      : logFunction(std::move(log)) {}

  ~QueueModuleTaskManagerImpl() { setDisabledState(); }

  void setDisabledState() {
    // The flag changes under the mutex although it is atomic: otherwise a reader could test it,
    // miss the notification and then sleep on.
    std::lock_guard<std::mutex> lock(mutex);
    enabled = false;
    newTaskCondition.notify_all();
  }

  // Under the lock; the first task taken off, packages opened.
  Queue::Task extractTaskFromQueue() {
    // The list must not be empty. The count is lowered before pop_front, which destroys the
    // element that holds the pointer.
    Queue::Task task(std::move(readyTasks.front().task));
    if (SingleTypeData* bound = readyTasks.front().bound) --bound->waiting;
    readyTasks.pop_front();
    if (task.type == QueueBaseTypes::SystemTypes::PACKED_TASK) {
      // The package has left the list by now, so one that fails to open throws once and does not
      // block the tasks behind it.
      return InternalTaskPackageHandler::unpackTask(std::move(task));
    }
    return task;
  }

  // Under the lock: takes the oldest ready task `bound` counts out of the
  // list and reports the drop when one is due.
  Queue::Task dropOldest(SingleTypeData& bound) {
    Queue::Task task;
    // New tasks join at the back, so the first match from the front is the oldest. The search is
    // linear in the list's length.
    auto oldest = std::find_if(readyTasks.begin(), readyTasks.end(),
                               [&bound](const Ready& ready) { return ready.bound == &bound; });
    if (oldest == readyTasks.end()) return task;
    task = std::move(oldest->task);
    readyTasks.erase(oldest);
    // List and counters are settled before the log function runs, so an exception from it leaves
    // them in agreement.
    --bound.waiting;
    ++bound.dropped;
    const std::uint64_t fresh =
        logFunction ? bound.dropReport.due(bound.dropped, std::chrono::steady_clock::now(),
                                           QueueModuleTaskManager::kDropReportPeriod)
                    : 0;
    if (fresh > 0) {
      logFunction(std::to_string(fresh) + (fresh == 1 ? " task" : " tasks") + " of '" +
                      bound.name +
                      "' dropped, the oldest waiting first: they come faster than they are "
                      "handled (" +
                      std::to_string(bound.dropped) + " in all; at most " +
                      std::to_string(bound.maxWaiting) + " wait)",
                  boost::log::trivial::warning);
    }
    return task;
  }

  // A high-water mark: it is raised with each report and not lowered when the list drains.
  std::uint64_t lastReportedSize = 0;
  QueueModuleTaskManager::OverflowHandler overflowHandler;
  std::shared_ptr<const QueueModuleTaskManager::DropObserver> dropObserver;
  // A std::map because its nodes do not move: `Ready::bound` and the key pointer in pushNewTask
  // outlive later insertions. Erasing an entry would leave them dangling.
  std::map<std::string, SingleTypeData> dataByKey;
  QueueModuleTaskManager::TypeToLinkConverter typeToLinkConverter;
  QueueModuleTaskManager::LogFunction logFunction;
  // Atomic because pushNewTask reads it before taking the mutex.
  std::atomic<bool> enabled{true};
  std::mutex mutex;
  std::condition_variable newTaskCondition;
  std::deque<Ready> readyTasks;
};

QueueModuleTaskManager::QueueModuleTaskManager(LogFunction logFunction)
    : impl(std::make_shared<QueueModuleTaskManagerImpl>(std::move(logFunction))) {}

QueueModuleTaskManager::~QueueModuleTaskManager() = default;

void QueueModuleTaskManager::setDisabledState() { impl->setDisabledState(); }

void QueueModuleTaskManager::pushNewTask(const Queue::Task& task) {
  // The temporary copy selects the rvalue overload, so both forms share one path, and an override
  // of that overload sees both.
  pushNewTask(Queue::Task(task));
}

void QueueModuleTaskManager::pushNewTask(Queue::Task&& incoming) {
  // Declared before the lock, so a refused task is destroyed after the mutex is released.
  Queue::Task task(std::move(incoming));
  // An early exit that spares filters and converter. A push already past this line during the
  // switch-off may still queue its task, which the two reads will not deliver.
  if (!impl->enabled) return;
  // Released after the lock: a dropped task may hold a frame.
  Queue::Task dropped;
  // The key of the bound or handler that dropped it; a map key, stable.
  const std::string* droppedKey = nullptr;
  std::shared_ptr<const DropObserver> observer;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);

    // Filters.
    auto typeEntry = impl->dataByKey.try_emplace(task.type).first;
    const bool typeAccepts = !typeEntry->second.filter || typeEntry->second.filter(task);
    std::map<std::string, QueueModuleTaskManagerImpl::SingleTypeData>::iterator linkEntry;
    const bool linked = static_cast<bool>(impl->typeToLinkConverter);
    if (!linked) {
      if (!typeAccepts) return;
    } else {
      linkEntry = impl->dataByKey.try_emplace(impl->typeToLinkConverter(task.type)).first;
      if (linkEntry->second.filter && !linkEntry->second.filter(task)) return;
    }

    // Size warning.
    if (impl->logFunction) {
      // The size before this task is added, so a report of 251 comes with the 252nd waiting task.
      std::uint64_t size = impl->readyTasks.size();
      // With a mark of 0 the first report comes at 251; the next needs more than 251 + 25 = 276,
      // so it comes at 277.
      if (size > kOverflowReportSize && size > impl->lastReportedSize + kOverflowReportStep) {
        // Raised before the calls below, so an exception from either does not make the next push
        // report the same size.
        impl->lastReportedSize = size;
        if (impl->overflowHandler) {
          impl->overflowHandler(size);
          size = impl->readyTasks.size();
        }
        impl->logFunction("Task data queue potential overflow! Queue size: " +
                              std::to_string(size) + ": tt~" + task.type,
                          boost::log::trivial::warning);
      }
    }

    // Routing.
    auto handlerEntry = typeEntry;
    // The type's own handler wins; the link's is tried when the type has none.
    if (!handlerEntry->second.packageHandler && linked) handlerEntry = linkEntry;
    if (InternalTaskPackageHandler* handler = handlerEntry->second.packageHandler.get()) {
      std::deque<QueueModuleTaskManagerImpl::Ready>& ready = impl->readyTasks;
      // The handler decides what enters the list through the callback. A true result means that
      // `dropped` now holds the waiting task it replaced.
      if (handler->pushTaskBackReplacing(
              std::move(task), [&ready](Queue::Task&& out) { ready.push_back({std::move(out)}); },
              dropped)) {
        droppedKey = &handlerEntry->first;
      }
    } else {
      auto bound = impl->dataByKey.end();
      if (typeEntry->second.maxWaiting != 0) {
        bound = typeEntry;
      } else if (linked && linkEntry->second.maxWaiting != 0) {
        bound = linkEntry;
      }
      QueueModuleTaskManagerImpl::SingleTypeData* counted = nullptr;
      if (bound != impl->dataByKey.end()) {
        counted = &bound->second;
        // Room is made before the append: with a bound of 2 and 2 waiting, the drop leaves 1 and
        // the append restores 2.
        if (counted->waiting >= counted->maxWaiting) {
          dropped = impl->dropOldest(*counted);
          droppedKey = &bound->first;
        }
      }
      impl->readyTasks.push_back({std::move(task), counted});
      // Counted after the append, so a push_back that throws leaves the count right.
      if (counted != nullptr) ++counted->waiting;
    }
    // The shared pointer keeps this observer alive through the call below, even if another thread
    // replaces it meanwhile.
    if (droppedKey != nullptr) observer = impl->dropObserver;
  }
  impl->newTaskCondition.notify_one();
  // Both tests are needed: the pointer is null until an observer is set, and the function it
  // points to may itself be empty.
  if (observer && *observer) (*observer)(*droppedKey, dropped);
}

bool QueueModuleTaskManager::getFilterResult(const Queue::Task& task) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  // operator[] adds an entry for a new type, so even this query changes the map and needs the
  // lock. The reference survives the second insertion below.
  const QueueModuleTaskManagerImpl::SingleTypeData& typeEntry = impl->dataByKey[task.type];
  if (typeEntry.filter && !typeEntry.filter(task)) return false;
  if (!impl->typeToLinkConverter) return true;
  const QueueModuleTaskManagerImpl::SingleTypeData& linkEntry =
      impl->dataByKey[impl->typeToLinkConverter(task.type)];
  return !linkEntry.filter || linkEntry.filter(task);
}

Queue::Task QueueModuleTaskManager::getTask() {
  std::unique_lock<std::mutex> lock(impl->mutex);
  impl->newTaskCondition.wait(lock, [this] { return !impl->enabled || !impl->readyTasks.empty(); });
  // Tested before the list, so a switched-off inbox yields the default task even with tasks
  // queued.
  if (!impl->enabled) return Queue::Task();
  return impl->extractTaskFromQueue();
}

bool QueueModuleTaskManager::getTaskWithTimeout(Queue::Task& task, std::uint64_t timeoutMs) {
  const std::uint64_t longestMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(task_manager_internal::kLongestTimeout)
          .count());
  // Capped while still unsigned: UINT64_MAX converted to a signed count would become -1 and put
  // the deadline in the past.
  const std::chrono::milliseconds timeout(std::min(timeoutMs, longestMs));
  // Monotonic: a wall clock set back while the inbox is idle must not make
  // it sleep through the step.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(impl->mutex);
  while (true) {
    if (!impl->enabled) return false;
    if (!impl->readyTasks.empty()) break;
    // May wake early or for no reason; until the deadline the loop simply tests the state again.
    impl->newTaskCondition.wait_until(lock, deadline);
    if (std::chrono::steady_clock::now() < deadline) continue;
    // One last look, so a task that arrived just as the time ran out is still delivered.
    if (impl->enabled && !impl->readyTasks.empty()) break;
    return false;
  }
  task = impl->extractTaskFromQueue();
  return true;
}

std::vector<Queue::Task> QueueModuleTaskManager::takeWaiting() {
  // `enabled` is not tested, so this also works after the switch-off, when the reads deliver
  // nothing.
  std::lock_guard<std::mutex> lock(impl->mutex);
  std::vector<Queue::Task> waiting;
  waiting.reserve(impl->readyTasks.size());
  while (!impl->readyTasks.empty()) waiting.push_back(impl->extractTaskFromQueue());
  return waiting;
}

void QueueModuleTaskManager::addTaskFilter(const std::string& key, TaskFilter filter) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  // Applies to later pushes; tasks already in the list are not filtered again. An empty function
  // lifts the filter.
  impl->dataByKey[key].filter = std::move(filter);
}

void QueueModuleTaskManager::addTaskPackageHandler(
    const std::string& key, std::shared_ptr<InternalTaskPackageHandler> handler) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  // A null handler ends the routing, and later tasks of the key fall under the waiting bounds.
  impl->dataByKey[key].packageHandler = std::move(handler);
}

void QueueModuleTaskManager::setWaitingBound(const std::string& key, std::uint64_t maxWaiting) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  QueueModuleTaskManagerImpl::SingleTypeData& entry = impl->dataByKey[key];
  entry.maxWaiting = maxWaiting;
  entry.name = key;
}

std::uint64_t QueueModuleTaskManager::droppedTasks(const std::string& key) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  // find, not operator[], so asking about an unknown key adds no entry. Replacements by a package
  // handler are not in this count.
  const auto found = impl->dataByKey.find(key);
  return found == impl->dataByKey.end() ? 0 : found->second.dropped;
}

void QueueModuleTaskManager::setDropObserver(DropObserver observer) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  // A new object each time, so a push that has already copied the old pointer finishes with the
  // old observer.
  impl->dropObserver = std::make_shared<const DropObserver>(std::move(observer));
}

void QueueModuleTaskManager::provideTypeToLinkConverter(TypeToLinkConverter converter) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->typeToLinkConverter = std::move(converter);
}

void QueueModuleTaskManager::addOverflowHandler(OverflowHandler handler) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  impl->overflowHandler = std::move(handler);
}

void QueueModuleTaskManager::updatePackageHandlers(
    const vud::data::context::v2::Context& settings) {
  std::lock_guard<std::mutex> lock(impl->mutex);
  for (auto& entry : impl->dataByKey) {
    // A handler installed under two keys gets the settings twice.
    if (entry.second.packageHandler) entry.second.packageHandler->updateITPHSettings(settings);
  }
}

QueueModuleTaskManager::OverflowHandler makeGlobalInterruptionOverflowHandler(
    const std::weak_ptr<Queue>& queue, std::uint64_t holdOffMs) {
  // The first call always passes, however young the monotonic clock is.
  auto lastInterruptionNs =
      std::make_shared<std::atomic<std::int64_t>>(task_manager_internal::kNeverInterrupted);
  // The weak pointer keeps the function from prolonging the queue's life; the shared time makes
  // copies of the function share one hold-off.
  return [queue, holdOffMs, lastInterruptionNs](unsigned long) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t last = lastInterruptionNs->load();
    if (last != task_manager_internal::kNeverInterrupted) {
      const std::int64_t elapsedMs = (now - last) / 1'000'000;
      // Whole milliseconds, rounded down: 1.9 ms counts as 1 and is still inside a hold-off of 2.
      // A negative value arises when another thread stored a later time, and must be caught before
      // the unsigned cast.
      if (elapsedMs < 0 || static_cast<std::uint64_t>(elapsedMs) < holdOffMs) return;
    }
    std::shared_ptr<Queue> locked = queue.lock();
    if (!locked) return;
    // Stored after the queue is known to exist, so a failed attempt starts no hold-off, and before
    // publishing, so a call made during the publish finds it running.
    lastInterruptionNs->store(now);
    Queue::Task interruption;
    interruption.type = QueueBaseTypes::SystemTypes::GLOBAL_INTERRUPTION_EVENT;
    interruption["terminate_all"] = true;
    locked->addTask(std::move(interruption), Queue::SYNCHRONOUS);
  };
}
