// Answers every settings request with one fixed tree, as the settings store
// answers a node's start-up request. For benchmarks, which are built
// without the test helpers.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <utility>

#include "queue/queue.h"
#include "queue/settings_data.h"
#include "vud/data/context.h"
#include "vud/data/linked_context_wrapper.h"

namespace bench_support {

// Has neither thread nor inbox: a request is answered inside pushTask, on the pushing thread. The
// answer is built once in the constructor, so last_update is the construction time in each reply.
class SettingsAnswerer : public QueueWorkerBase {
 public:
  using Context = vud::data::context::v2::Context;

  SettingsAnswerer(std::weak_ptr<Queue> queue, const Context& global)
      : QueueWorkerBase(std::move(queue), "SettingsAnswerer"),
        accepted{QueueBaseTypes::SystemTypes::SETTINGS_REQUEST_EVENT} {
    Queue::SettingsData data;
    data.linked = vud::data::LinkedContextWrapper(std::make_shared<Context>(global));
    data.rendered = std::make_shared<const Context>(global);
    answer["last_update"] = std::chrono::steady_clock::now();
    answer["settings"] = std::move(data);
  }

  void start() override {}
  // The explicit copy selects the rvalue overload; passing task itself would recurse. The copied
  // task still shares the promise through its shared_ptr.
  void pushTask(const Queue::Task& task) override { pushTask(Queue::Task(task)); }
  // The task must carry "settings_promise" as exactly this shared_ptr type, not yet fulfilled,
  // since a second set_value throws.
  void pushTask(Queue::Task&& task) override {
    task.at("settings_promise").as<std::shared_ptr<std::promise<Context>>>()->set_value(answer);
  }
  const Queue::Task::__TaskTypeCollection& getAcceptedTaskTypes() const override {
    return accepted;
  }
  void workerThreadFunc() override {}
  bool getFilterResult(const Queue::Task&) override { return true; }

 private:
  Queue::Task::__TaskTypeCollection accepted;
  Context answer;
};

}  // namespace bench_support
