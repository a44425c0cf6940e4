// QueueModuleTaskManager: a worker's task inbox.
//
// The queue asks the inbox whether the worker wants a task
// (getFilterResult) and then hands it over (pushNewTask), on the publisher's
// thread or a queue thread. In between, the inbox applies per-key filters,
// routes tasks of selected keys through a package handler, keeps all ready
// tasks in one first-in first-out list and warns when that list grows
// large. The worker's own thread takes tasks out with getTask or
// getTaskWithTimeout.
//
// Keys are task types, or names of node links: a generic node installs a
// converter from task type to link name, so that filters, package handlers
// and waiting bounds attached to a link follow the link when the pipeline is
// re-linked.
//
// Ownership: one inbox per worker, owned by it; destroyed only when no
// thread can still be inside it. Threads: pushes, filter queries and the
// setters from any thread; the two reads from the owner's thread only.
// Filters, the converter, the log and overflow functions and package
// handlers run under the inbox lock and must not use the same inbox.
#pragma once

#include "queue/queue.h"
#include "queue/type_erased_function_container.h"
#include "vud/data/context.h"

#include <boost/log/trivial.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class InternalTaskPackageHandler;
class QueueModuleTaskManagerImpl;

class QueueModuleTaskManager {
 public:
  using LogFunction = std::function<void(const std::string&, boost::log::trivial::severity_level)>;
  using TaskFilter = std::function<bool(const Queue::Task&)>;
  using TypeToLinkConverter = std::function<const std::string&(const std::string&)>;
  // Told each task that a waiting bound drops or a package handler replaces
  // unread, with the key of that bound or handler; called on the pushing
  // thread after the inbox's lock, so it may publish.
  using DropObserver = std::function<void(const std::string& key, const Queue::Task& dropped)>;
  // Called with the ready-list size when the list overflows.
  using OverflowHandler = kavlo::type_erased_function_container<void(unsigned long)>;

  // Ready lists above this size are reported, each time they have grown by
  // more than kOverflowReportStep since the last report.
  static constexpr std::uint64_t kOverflowReportSize = 250;
  static constexpr std::uint64_t kOverflowReportStep = 25;
  // Drops of a bounded key are logged the first time at once, then at most
  // once per this.
  static constexpr std::chrono::seconds kDropReportPeriod{60};

  // `logFunction` may be empty: then the inbox never warns and never calls
  // its overflow function.
  explicit QueueModuleTaskManager(LogFunction logFunction);
  virtual ~QueueModuleTaskManager();
  QueueModuleTaskManager(const QueueModuleTaskManager&) = delete;
  QueueModuleTaskManager& operator=(const QueueModuleTaskManager&) = delete;

  // Whether the filters let the task in: the type's filter and, with a
  // converter, the link's filter must both accept.
  virtual bool getFilterResult(const Queue::Task& task);
  // Offers a task; a refused task, or any task once disabled, is dropped
  // silently. With a converter the link's filter alone decides here (it
  // overrides a refusal by the type's filter). Exceptions of filters,
  // converter, log or overflow functions and package handlers reach the
  // caller; the task is then lost.
  virtual void pushNewTask(const Queue::Task& task);
  virtual void pushNewTask(Queue::Task&& task);
  // The next task, waiting as long as needed; packages come out opened. A
  // disabled inbox returns a default task (type NULL_EVENT, empty tree).
  virtual Queue::Task getTask();
  // As getTask, waiting at most `timeoutMs` milliseconds; false (and `task`
  // untouched) when the time ran out or the inbox is disabled.
  virtual bool getTaskWithTimeout(Queue::Task& task, std::uint64_t timeoutMs);

  // Switches the inbox off for good and wakes the reader; queued tasks are
  // never delivered.
  void setDisabledState();
  // The tasks still waiting, packages opened, taken out in their order: for
  // an owner that keeps what it took in once its worker has stopped.
  std::vector<Queue::Task> takeWaiting();

  void addTaskFilter(const std::string& key, TaskFilter filter);
  // Replace a handler only while none of its packages waits if the old
  // handler's pending state matters; the packages themselves stay valid.
  void addTaskPackageHandler(const std::string& key,
                             std::shared_ptr<InternalTaskPackageHandler> handler);
  // At most `maxWaiting` tasks of `key` wait at once: one more drops the
  // oldest of them, counted in a WARNING through the log function. The
  // type's bound wins over the link's; tasks routed through a package
  // handler are that handler's. 0 lifts the bound.
  void setWaitingBound(const std::string& key, std::uint64_t maxWaiting);
  // The tasks of `key` dropped so far.
  std::uint64_t droppedTasks(const std::string& key);
  // Set before the first push; replaces any earlier observer.
  void setDropObserver(DropObserver observer);
  void provideTypeToLinkConverter(TypeToLinkConverter converter);
  void addOverflowHandler(OverflowHandler handler);
  // Passes the settings to every package handler, in key order.
  void updatePackageHandlers(const vud::data::context::v2::Context& settings);

 private:
  std::shared_ptr<QueueModuleTaskManagerImpl> impl;
};

// An overflow function that publishes a GLOBAL_INTERRUPTION_EVENT task
// {"terminate_all": true} directly, at most once per `holdOffMs`
// milliseconds, while the queue exists. It publishes under the overflowing
// inbox's lock, so its owner must not accept GLOBAL_INTERRUPTION_EVENT.
QueueModuleTaskManager::OverflowHandler makeGlobalInterruptionOverflowHandler(
    const std::weak_ptr<Queue>& queue, std::uint64_t holdOffMs);
