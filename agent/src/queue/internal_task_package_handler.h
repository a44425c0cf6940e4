// Package handlers: what becomes of the tasks of one inbox key between their
// arrival and their reading.
//
// Instead of appending a task to its ready list, an inbox hands it to the
// key's handler, which may merge it into a task already waiting, buffer it,
// gather it into a batch or wrap it. Whatever should be read later becomes a
// package: a task of type PACKED_TASK whose tree holds an extract function
// ("extract_functor") and a target tree ("target_task"). The inbox opens a
// package when its reader takes it (unpackTask), so the reader gets the
// newest state of what the package stands for.
//
// Ownership: inboxes and node descriptions hold handlers by shared pointer.
// A waiting package keeps alive the handler state it refers to, so a
// handler may be replaced or dropped while its packages still wait.
//
// Threads: the inbox calls pushTaskBack, updateITPHSettings and the extract
// functions under its own lock, from pushing threads and the reading thread;
// stateful handlers take their own mutex inside (lock order: inbox, then
// handler). A handler may serve several inboxes.
#pragma once

#include "queue/queue.h"
#include "vud/data/context.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class InternalTaskPackageHandler {
 public:
  using Context = vud::data::context::v2::Context;
  using PushFunction = std::function<void(Queue::Task&&)>;
  using ExtractFunction = std::function<Queue::Task(vud::data::context::v2::Context&&)>;
  using KeyFunction = std::function<std::string(const Queue::Task&)>;

  InternalTaskPackageHandler() = default;
  virtual ~InternalTaskPackageHandler();
  InternalTaskPackageHandler(const InternalTaskPackageHandler&) = delete;
  InternalTaskPackageHandler& operator=(const InternalTaskPackageHandler&) = delete;

  // Takes a task that arrived for the key and passes on whatever should
  // become ready: nothing, the task or a package. `push` is valid only during
  // the call. This base passes the task on unchanged.
  virtual void pushTaskBack(Queue::Task&& task, const PushFunction& push);
  // As pushTaskBack; a waiting task that this one replaces unread is moved
  // into `replaced` (true returned), for the inbox to count and release
  // after its lock. This base calls pushTaskBack and replaces nothing.
  virtual bool pushTaskBackReplacing(Queue::Task&& task, const PushFunction& push,
                                     Queue::Task& replaced);
  // The owner's settings; this base ignores them.
  virtual void updateITPHSettings(const vud::data::context::v2::Context& settings);
  // The extract function put into this handler's packages. This base's
  // reads a target that holds a Queue::Task and returns a copy of it.
  virtual ExtractFunction getExtractFunctor() const;
  // A fresh handler of the same configuration with nothing pending. This
  // base throws std::runtime_error "The InternalTaskPackageHandler base is
  // not copyable".
  virtual std::shared_ptr<InternalTaskPackageHandler> getFunctionalCopy();

  // A PACKED_TASK task {"extract_functor": extract, "target_task": target}.
  static Queue::Task packTask(ExtractFunction extract, vud::data::context::v2::Context&& target);
  // The task the package stands for: its extract function called with its
  // target. Does not look at the package's type. Missing keys and leaves of
  // other types fail with the tree's errors.
  static Queue::Task unpackTask(Queue::Task&& package);
};

// Only the newest task per key waits: a task whose key already has a
// package waiting replaces that package's task and keeps its place.
class TaskUpdater_ITPH : public InternalTaskPackageHandler {
 public:
  // An empty key function fails with std::bad_function_call on every task.
  explicit TaskUpdater_ITPH(KeyFunction keyFunction);

  // Keyed by the text under "stream_uuid" (a text leaf exactly).
  static std::shared_ptr<TaskUpdater_ITPH> makeDistinctStreamUpdater();

  void pushTaskBack(Queue::Task&& task, const PushFunction& push) override;
  bool pushTaskBackReplacing(Queue::Task&& task, const PushFunction& push,
                             Queue::Task& replaced) override;
  ExtractFunction getExtractFunctor() const override;
  std::shared_ptr<InternalTaskPackageHandler> getFunctionalCopy() override;

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<Queue::Task>> pendingByKey;
  };

  KeyFunction keyFunction;
  std::shared_ptr<State> state;
};

// Up to `limit` + 1 packages wait per key; once that many wait, each further
// task of the key overwrites the newest waiting one, and the older ones are
// delivered untouched, in order. Settings key: `name`, read into `limit`.
class TaskBufferUpdater_ITPH : public InternalTaskPackageHandler {
 public:
  // The count of a key's packages still alive. Shared by the key's entry
  // and every counter reference, and freed by whichever goes last, so that
  // a package outliving its handler stays safe.
  struct CounterBlock {
    std::atomic<std::int64_t> references{1};
  };

  // The inline leaf a package carries under "counter": making or copying
  // one adds a package to the count, destroying one takes it away.
  class __TrivialCounterByReference {
   public:
    explicit __TrivialCounterByReference(CounterBlock* block) noexcept;
    __TrivialCounterByReference(const __TrivialCounterByReference& other) noexcept;
    __TrivialCounterByReference& operator=(const __TrivialCounterByReference& other) noexcept;
    ~__TrivialCounterByReference();

   private:
    CounterBlock* block;
  };

  // One key's entry: its newest waiting task and its package count.
  class __TypedTaskData {
   public:
    __TypedTaskData();
    ~__TypedTaskData();
    __TypedTaskData(const __TypedTaskData&) = delete;
    __TypedTaskData& operator=(const __TypedTaskData&) = delete;

    std::uint64_t packageCount() const;

    std::weak_ptr<Queue::Task> newest;
    CounterBlock* counter;
  };

  // An empty key function puts every task under one key.
  TaskBufferUpdater_ITPH(std::uint64_t limit, KeyFunction keyFunction, std::string name);

  void pushTaskBack(Queue::Task&& task, const PushFunction& push) override;
  void updateITPHSettings(const vud::data::context::v2::Context& settings) override;
  ExtractFunction getExtractFunctor() const override;
  std::shared_ptr<InternalTaskPackageHandler> getFunctionalCopy() override;

  std::uint64_t getLimit() const;
  // Packages of the key still alive (0 for a key never seen).
  std::uint64_t packageCount(const std::string& key) const;

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, __TypedTaskData> bufferByKey;
    std::uint64_t limit = 0;
  };

  std::string keyOf(const Queue::Task& task) const;

  KeyFunction keyFunction;
  std::string name;
  std::shared_ptr<State> state;
};

// Gathers the tree of the newest task of each of the first `batchSize`
// distinct keys, in the order of their first arrival, into one batch task
// (an array, typed like its first task) that is sent when its last place
// fills. Until the sent batch is read, tasks of its keys still replace their
// elements and tasks of other keys are dropped; a batch that never fills is
// never sent. Settings key: `name`, read into `batchSize`.
class TaskBatchUpdater_ITPH : public InternalTaskPackageHandler {
 public:
  struct IDWrapper {
    std::int64_t index = -1;  // -1: no place in the current batch
  };

  TaskBatchUpdater_ITPH(std::uint64_t batchSize, KeyFunction keyFunction, std::string name);

  void pushTaskBack(Queue::Task&& task, const PushFunction& push) override;
  void updateITPHSettings(const vud::data::context::v2::Context& settings) override;
  ExtractFunction getExtractFunctor() const override;
  // Same batch size, key function and name; nothing pending.
  std::shared_ptr<InternalTaskPackageHandler> getFunctionalCopy() override;

  std::uint64_t getBatchSize() const;

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, IDWrapper> indexByKey;
    std::uint64_t batchSize = 0;
    std::weak_ptr<Queue::Task> currentBatch;
    std::shared_ptr<Queue::Task> unsentBatch;
  };

  KeyFunction keyFunction;
  std::string name;
  std::shared_ptr<State> state;
};

// Opens tasks published with SINGLE_DISPATCH: of all inboxes that received
// a copy, the first reader to open its package gets the task; the others
// get an empty task of type NULL_EVENT.
class SingleDispatchUnwrapper_ITPH : public InternalTaskPackageHandler {
 public:
  SingleDispatchUnwrapper_ITPH() = default;

  void pushTaskBack(Queue::Task&& task, const PushFunction& push) override;
  ExtractFunction getExtractFunctor() const override;
  std::shared_ptr<InternalTaskPackageHandler> getFunctionalCopy() override;
};

// A chain: each member's output is the next member's input; a member that
// merges or drops the task ends the chain with nothing pushed. The package
// of the whole chain opens the members' packages last member first.
class SeriesOfPackageHandlers_ITPH : public InternalTaskPackageHandler {
 public:
  // At least one member, first member first.
  explicit SeriesOfPackageHandlers_ITPH(
      std::vector<std::shared_ptr<InternalTaskPackageHandler>> members);

  void pushTaskBack(Queue::Task&& task, const PushFunction& push) override;
  void updateITPHSettings(const vud::data::context::v2::Context& settings) override;
  ExtractFunction getExtractFunctor() const override;
  std::shared_ptr<InternalTaskPackageHandler> getFunctionalCopy() override;

 private:
  std::mutex mutex;
  std::vector<std::shared_ptr<InternalTaskPackageHandler>> members;
};
