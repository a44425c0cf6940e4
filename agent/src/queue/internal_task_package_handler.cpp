/*
 * Merges, buffers, batches or wraps tasks on their way into an inbox and recovers them when the
 * resulting package is opened. The merging handlers give the package a shared pointer to the task
 * and keep a weak one, so a later push can rewrite a task that still waits, and an expired pointer
 * tells that it is gone. Pushing and extracting lock the same shared State, which the extract
 * function captures and so keeps alive. Packages can nest: a chain wraps its members' packages and
 * opens them from the outside in.
 */
#include "queue/internal_task_package_handler.h"

#include <stdexcept>
#include <utility>

namespace package_handler_internal {

const std::string kExtractFunctorKey = "extract_functor";
const std::string kTargetTaskKey = "target_task";
const std::string kCounterKey = "counter";
const std::string kSourceKey = "source";
// The key of a buffer updater without key function.
const std::string kSingleBufferKey(1, '\x08');

std::uint64_t readSettingsCount(const vud::data::context::v2::Context& settings,
                                const std::string& name) {
  return settings.at(name).retype_as<std::uint64_t>();
}

}  // namespace package_handler_internal

// --- Base ------------------------------------------------------------------------

InternalTaskPackageHandler::~InternalTaskPackageHandler() = default;

void InternalTaskPackageHandler::pushTaskBack(Queue::Task&& task, const PushFunction& push) {
  push(std::move(task));
}

// Of the handlers here only TaskUpdater_ITPH overrides this. For the others, false says nothing
// about merging: a TaskBufferUpdater_ITPH may overwrite a waiting task inside pushTaskBack and the
// caller still gets false.
bool InternalTaskPackageHandler::pushTaskBackReplacing(Queue::Task&& task,
                                                       const PushFunction& push, Queue::Task&) {
  pushTaskBack(std::move(task), push);
  return false;
}

void InternalTaskPackageHandler::updateITPHSettings(const Context&) {}

InternalTaskPackageHandler::ExtractFunction InternalTaskPackageHandler::getExtractFunctor() const {
  return [](Context&& target) { return Queue::Task(target.as<Queue::Task>()); };
}

std::shared_ptr<InternalTaskPackageHandler> InternalTaskPackageHandler::getFunctionalCopy() {
  throw std::runtime_error("The InternalTaskPackageHandler base is not copyable");
}

Queue::Task InternalTaskPackageHandler::packTask(ExtractFunction extract, Context&& target) {
  Queue::Task package;
  package.type = QueueBaseTypes::SystemTypes::PACKED_TASK;
  package[package_handler_internal::kExtractFunctorKey] = std::move(extract);
  package[package_handler_internal::kTargetTaskKey] = std::move(target);
  return package;
}

Queue::Task InternalTaskPackageHandler::unpackTask(Queue::Task&& package) {
  // Owned here, so the extract function outlives its own call whatever it
  // does with the target.
  Queue::Task owned(std::move(package));
  const ExtractFunction& extract =
      owned.at(package_handler_internal::kExtractFunctorKey).as<ExtractFunction>();
  // The target is passed by reference and stays in `owned` unless the extract function moves it
  // out, so a counter reference inside it still counts as a package until this function returns.
  return extract(std::move(owned.at(package_handler_internal::kTargetTaskKey)));
}

// --- TaskUpdater_ITPH ---------------------------------------------------------------

TaskUpdater_ITPH::TaskUpdater_ITPH(KeyFunction keyFunction)
    : keyFunction(std::move(keyFunction)), state(std::make_shared<State>()) {}

std::shared_ptr<TaskUpdater_ITPH> TaskUpdater_ITPH::makeDistinctStreamUpdater() {
  return std::make_shared<TaskUpdater_ITPH>(
      [](const Queue::Task& task) { return task.at("stream_uuid").as<std::string>(); });
}

void TaskUpdater_ITPH::pushTaskBack(Queue::Task&& task, const PushFunction& push) {
  // A replaced task is destroyed on return from here; a caller that wants to count it or release
  // it later uses pushTaskBackReplacing.
  Queue::Task replaced;
  pushTaskBackReplacing(std::move(task), push, replaced);
}

// If A1, B1 and A2 arrive before a read, the reader gets A2 and then B1, and the third call hands
// back A1 in `replaced`. The mutex stays held while `push` runs, so `push` must not call back into
// this handler.
bool TaskUpdater_ITPH::pushTaskBackReplacing(Queue::Task&& task, const PushFunction& push,
                                             Queue::Task& replaced) {
  std::lock_guard<std::mutex> lock(state->mutex);
  // Runs before the map is touched: a key function that throws leaves the waiting packages as they
  // were.
  const std::string key = keyFunction(task);
  std::weak_ptr<Queue::Task>& pending = state->pendingByKey[key];
  if (std::shared_ptr<Queue::Task> waiting = pending.lock()) {
    // The waiting package now delivers this task, from its own place.
    replaced = std::move(*waiting);
    *waiting = std::move(task);
    return true;
  }
  auto fresh = std::make_shared<Queue::Task>(std::move(task));
  // Must come before `fresh` is moved into the package. A weak pointer taken from the emptied
  // pointer would look expired, and the key's next task would queue a second package instead of
  // replacing this one.
  pending = fresh;
  push(packTask(getExtractFunctor(), Context(std::move(fresh))));
  return false;
}

InternalTaskPackageHandler::ExtractFunction TaskUpdater_ITPH::getExtractFunctor() const {
  return [state = state](Context&& target) {
    // The same mutex guards the replacement in pushTaskBackReplacing, so a task is not overwritten
    // while it is being moved out.
    std::lock_guard<std::mutex> lock(state->mutex);
    return Queue::Task(std::move(*target.as<std::shared_ptr<Queue::Task>>()));
  };
}

// The copy gets a State of its own, so tasks pushed through it do not replace those waiting from
// the original.
std::shared_ptr<InternalTaskPackageHandler> TaskUpdater_ITPH::getFunctionalCopy() {
  return std::make_shared<TaskUpdater_ITPH>(keyFunction);
}

// --- TaskBufferUpdater_ITPH ----------------------------------------------------------

TaskBufferUpdater_ITPH::__TrivialCounterByReference::__TrivialCounterByReference(
    CounterBlock* block) noexcept
    : block(block) {
  // Relaxed order is enough to add a reference: the caller already holds one, so the block cannot
  // be freed meanwhile.
  block->references.fetch_add(1, std::memory_order_relaxed);
}

TaskBufferUpdater_ITPH::__TrivialCounterByReference::__TrivialCounterByReference(
    const __TrivialCounterByReference& other) noexcept
    : block(other.block) {
  block->references.fetch_add(1, std::memory_order_relaxed);
}

TaskBufferUpdater_ITPH::__TrivialCounterByReference&
TaskBufferUpdater_ITPH::__TrivialCounterByReference::operator=(
    const __TrivialCounterByReference& other) noexcept {
  if (block == other.block) return *this;
  other.block->references.fetch_add(1, std::memory_order_relaxed);
  // Whoever takes the count from 1 to 0 frees the block. Acquire-release order makes the other
  // owners' earlier use of it happen before the delete.
  if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
  block = other.block;
  return *this;
}

TaskBufferUpdater_ITPH::__TrivialCounterByReference::~__TrivialCounterByReference() {
  if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
}

// The block starts at 1 for the entry itself: with two packages alive it holds 3, and packageCount
// gives 2.
TaskBufferUpdater_ITPH::__TypedTaskData::__TypedTaskData() : counter(new CounterBlock) {}

TaskBufferUpdater_ITPH::__TypedTaskData::~__TypedTaskData() {
  if (counter->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete counter;
}

std::uint64_t TaskBufferUpdater_ITPH::__TypedTaskData::packageCount() const {
  // The entry's own reference is not a package.
  return static_cast<std::uint64_t>(counter->references.load(std::memory_order_acquire) - 1);
}

TaskBufferUpdater_ITPH::TaskBufferUpdater_ITPH(std::uint64_t limit, KeyFunction keyFunction,
                                               std::string name)
    : keyFunction(std::move(keyFunction)), name(std::move(name)), state(std::make_shared<State>()) {
  state->limit = limit;
}

std::string TaskBufferUpdater_ITPH::keyOf(const Queue::Task& task) const {
  return keyFunction ? keyFunction(task) : package_handler_internal::kSingleBufferKey;
}

// With a limit of 2, tasks T1, T2 and T3 see counts of 0, 1 and 2 and each gets a package. T4 sees
// 3, which is over the limit, and overwrites T3, so the reader gets T1, T2 and T4.
void TaskBufferUpdater_ITPH::pushTaskBack(Queue::Task&& task, const PushFunction& push) {
  std::lock_guard<std::mutex> lock(state->mutex);
  const std::string key = keyOf(task);
  __TypedTaskData& entry = state->bufferByKey[key];
  const std::uint64_t count = entry.packageCount();
  if (std::shared_ptr<Queue::Task> newest = entry.newest.lock()) {
    if (count > state->limit) {
      *newest = std::move(task);
      return;
    }
  } else if (count > state->limit) {
    // Packages are still counted but none holds the newest task any more, so there is nothing to
    // overwrite.
    throw std::runtime_error("Unidentified overflow of the absent buffer");
  }

  auto fresh = std::make_shared<Queue::Task>(std::move(task));
  entry.newest = fresh;
  Context target;
  // The package carries its own share of the count. Destroying it, read or unread, lowers the
  // number without a call to the handler.
  target[package_handler_internal::kCounterKey] = __TrivialCounterByReference(entry.counter);
  target[package_handler_internal::kSourceKey] = std::move(fresh);
  push(packTask(getExtractFunctor(), std::move(target)));
}

void TaskBufferUpdater_ITPH::updateITPHSettings(const Context& settings) {
  // Read before the lock and the assignment, so a read that throws leaves the old limit in force.
  // A lower limit removes nothing that waits: going from 3 to 1 with four packages waiting, new
  // tasks overwrite the newest until only one package is left.
  const std::uint64_t limit = package_handler_internal::readSettingsCount(settings, name);
  std::lock_guard<std::mutex> lock(state->mutex);
  state->limit = limit;
}

InternalTaskPackageHandler::ExtractFunction TaskBufferUpdater_ITPH::getExtractFunctor() const {
  return [state = state](Context&& target) {
    std::lock_guard<std::mutex> lock(state->mutex);
    auto& source =
        target.at(package_handler_internal::kSourceKey).as<std::shared_ptr<Queue::Task>>();
    return Queue::Task(std::move(*source));
  };
}

std::shared_ptr<InternalTaskPackageHandler> TaskBufferUpdater_ITPH::getFunctionalCopy() {
  return std::make_shared<TaskBufferUpdater_ITPH>(getLimit(), keyFunction, name);
}

std::uint64_t TaskBufferUpdater_ITPH::getLimit() const {
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->limit;
}

std::uint64_t TaskBufferUpdater_ITPH::packageCount(const std::string& key) const {
  std::lock_guard<std::mutex> lock(state->mutex);
  auto entry = state->bufferByKey.find(key);
  return entry == state->bufferByKey.end() ? 0 : entry->second.packageCount();
}

// --- TaskBatchUpdater_ITPH -----------------------------------------------------------

TaskBatchUpdater_ITPH::TaskBatchUpdater_ITPH(std::uint64_t batchSize, KeyFunction keyFunction,
                                             std::string name)
    : keyFunction(std::move(keyFunction)), name(std::move(name)), state(std::make_shared<State>()) {
  state->batchSize = batchSize;
}

// With a batch size of 2, A1 opens a batch, A2 takes A1's place, and B1 fills it, so [A2, B1] is
// pushed. Until that is read, A3 still replaces A2 and C1 is dropped; the first task after the
// read opens a new batch.
void TaskBatchUpdater_ITPH::pushTaskBack(Queue::Task&& task, const PushFunction& push) {
  std::lock_guard<std::mutex> lock(state->mutex);
  std::shared_ptr<Queue::Task> batch = state->currentBatch.lock();
  if (!batch) {
    batch = std::make_shared<Queue::Task>();
    batch->type = task.type;
    batch->reserve(0);  // an empty array
    // Until the batch is full no package owns it, and this is its only lasting owner. With the
    // weak pointer alone it would vanish at the end of this call.
    state->unsentBatch = batch;
    state->currentBatch = batch;
    // The indexes point into the previous batch's array; kept, they would send a known key to a
    // place the new array does not have yet.
    state->indexByKey.clear();
  }

  IDWrapper& place = state->indexByKey[keyFunction(task)];
  if (place.index < 0) {
    // The key's index stays -1 here, so a dropped key is not taken for one that has a place.
    if (batch->size() >= state->batchSize) return;  // full: dropped
    place.index = static_cast<std::int64_t>(batch->size());
    batch->push_back(Context(static_cast<Context&&>(task)));
  } else {
    (*batch)[place.index] = Context(static_cast<Context&&>(task));
  }

  // Replacing an element in a full batch that was already pushed also gets here with equal sizes;
  // the empty `unsentBatch` is what stops a second push of the same batch.
  if (batch->size() == state->batchSize && state->unsentBatch) {
    state->unsentBatch.reset();
    push(packTask(getExtractFunctor(), Context(std::move(batch))));
  }
}

void TaskBatchUpdater_ITPH::updateITPHSettings(const Context& settings) {
  const std::uint64_t batchSize = package_handler_internal::readSettingsCount(settings, name);
  std::lock_guard<std::mutex> lock(state->mutex);
  // Applies to a batch still being gathered as well: raised from 3 to 5 with two places taken, it
  // now waits for five keys.
  state->batchSize = batchSize;
}

InternalTaskPackageHandler::ExtractFunction TaskBatchUpdater_ITPH::getExtractFunctor() const {
  return [state = state](Context&& target) {
    std::lock_guard<std::mutex> lock(state->mutex);
    return Queue::Task(std::move(*target.as<std::shared_ptr<Queue::Task>>()));
  };
}

std::shared_ptr<InternalTaskPackageHandler> TaskBatchUpdater_ITPH::getFunctionalCopy() {
  return std::make_shared<TaskBatchUpdater_ITPH>(getBatchSize(), keyFunction, name);
}

std::uint64_t TaskBatchUpdater_ITPH::getBatchSize() const {
  std::lock_guard<std::mutex> lock(state->mutex);
  return state->batchSize;
}

// --- SingleDispatchUnwrapper_ITPH ------------------------------------------------------

void SingleDispatchUnwrapper_ITPH::pushTaskBack(Queue::Task&& task, const PushFunction& push) {
  push(packTask(getExtractFunctor(), static_cast<Context&&>(task)));
}

InternalTaskPackageHandler::ExtractFunction SingleDispatchUnwrapper_ITPH::getExtractFunctor()
    const {
  return [](Context&& target) {
    // The exchange is atomic, so just one reader receives the pointer and with it the duty to
    // delete the task; later readers find null.
    Queue::Task* taken = target.as<Queue::SingleDispatchCell>()->exchange(nullptr);
    if (taken == nullptr) return Queue::Task();
    std::unique_ptr<Queue::Task> owned(taken);
    return Queue::Task(std::move(*owned));
  };
}

std::shared_ptr<InternalTaskPackageHandler> SingleDispatchUnwrapper_ITPH::getFunctionalCopy() {
  return std::make_shared<SingleDispatchUnwrapper_ITPH>();
}

// --- SeriesOfPackageHandlers_ITPH -------------------------------------------------------

SeriesOfPackageHandlers_ITPH::SeriesOfPackageHandlers_ITPH(
    std::vector<std::shared_ptr<InternalTaskPackageHandler>> members)
    : members(std::move(members)) {
  // `this->` matters: the plain name means the parameter, which has already been moved from.
  if (this->members.empty())
    throw std::invalid_argument("SeriesOfPackageHandlers_ITPH: no members");
  // Empty members are refused here because the loops below call through each pointer without a
  // check.
  for (const auto& member : this->members) {
    if (!member) throw std::invalid_argument("SeriesOfPackageHandlers_ITPH: empty member");
  }
}

void SeriesOfPackageHandlers_ITPH::pushTaskBack(Queue::Task&& task, const PushFunction& push) {
  Queue::Task current(std::move(task));
  for (const auto& member : members) {
    Queue::Task collected;
    bool passedOn = false;
    // The function refers to locals of this loop pass, so a member may call it only during its
    // pushTaskBack. It keeps one output, the last one passed.
    member->pushTaskBack(std::move(current), [&collected, &passedOn](Queue::Task&& out) {
      collected = std::move(out);
      passedOn = true;
    });
    // Merged or dropped by this member: the chain ends here.
    if (!passedOn) return;
    current = std::move(collected);
  }
  // Only the tree part of `current` goes into the outer package. That works because unpackTask
  // finds the extract function and target by key and does not look at the type.
  push(packTask(getExtractFunctor(), static_cast<Context&&>(current)));
}

void SeriesOfPackageHandlers_ITPH::updateITPHSettings(const Context& settings) {
  std::lock_guard<std::mutex> lock(mutex);
  // The members all get the same settings tree, and those that read it pick their value by their
  // own name. If one throws, the members after it are not updated.
  for (const auto& member : members) member->updateITPHSettings(settings);
}

InternalTaskPackageHandler::ExtractFunction SeriesOfPackageHandlers_ITPH::getExtractFunctor()
    const {
  // Captures nothing, since each inner package brings its own extract function. With members A and
  // B, the chain's package holds B's package, which holds A's; the loop opens B's, then A's, and
  // stops at the first task that is not a PACKED_TASK.
  return [](Context&& target) {
    // The last member's package first, down to the first member's.
    Queue::Task opened(std::move(target));
    do {
      opened = unpackTask(std::move(opened));
    } while (opened.type == QueueBaseTypes::SystemTypes::PACKED_TASK);
    return opened;
  };
}

std::shared_ptr<InternalTaskPackageHandler> SeriesOfPackageHandlers_ITPH::getFunctionalCopy() {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::shared_ptr<InternalTaskPackageHandler>> copies;
  copies.reserve(members.size());
  // Each member is copied in turn, so the new chain shares no pending tasks with this one. A
  // member that cannot be copied makes the whole copy fail with its exception.
  for (const auto& member : members) copies.push_back(member->getFunctionalCopy());
  return std::make_shared<SeriesOfPackageHandlers_ITPH>(std::move(copies));
}
