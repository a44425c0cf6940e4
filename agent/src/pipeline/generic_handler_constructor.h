// GenericHandlerConstructor: the description of one pipeline node kind.
//
// A node-kind function builds one, chaining the add operations, and returns
// it by value; nothing runs while it is built. The description is one tree
// whose members name the node, list its links with their content types and
// functors, its system-task handlers, package handlers, periodic work,
// clean-up work and settings-fetch functor. makeHandler() turns it into a
// running node (GenericHandlerBase). Built and read by one thread at a time.
//
//   GenericHandlerConstructor("FrameCropper")
//       .addInputHandler("frame_in", FRAME, onFrame, {})
//       .addOutputHandler("frame_out", FRAME, toTask, false)
//       .addSettingsFetchHandler(onSettings);
#pragma once

#include <boost/log/trivial.hpp>
#include <boost/type_index.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "queue/queue.h"
#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

class ConfigurationPath;
class InternalTaskPackageHandler;
class Logger;
class QueueWorkerBase;

namespace vud::data {
class ContextPath;
}

class GenericHandlerConstructor {
 public:
  using Context = vud::data::context::v2::Context;

  class AccessHelper;
  class PromisedAccessHelper;
  class TaskFiltersCombination;

  // The exact types the functors are stored under; the node reads them back
  // by these types.
  using TaskFilter = std::function<bool(const Queue::Task&)>;
  using InputFunctor = std::function<void(Queue::Task&, AccessHelper&)>;
  using OutputFunctor = std::function<Queue::Task(Context&, AccessHelper&)>;
  using SystemTaskFunctor =
      std::function<void(Queue::Task&, std::shared_ptr<Queue>&, AccessHelper&)>;
  using RegularFunctor = std::function<void(std::shared_ptr<Queue>&, AccessHelper&)>;
  using ProcessingBlockConstructor =
      std::function<std::shared_ptr<vud::modules::ProcessingBlock>(const Context&)>;
  using SettingsFetchFunctor = std::function<void(const Context&, std::shared_ptr<Queue>&,
                                                  AccessHelper&, ProcessingBlockConstructor&)>;

  // "module_name" = "GenericHandler@'<name>'", "module_handler_name" = name.
  explicit GenericHandlerConstructor(std::string name);
  // As above; the node takes its settings from `alternatePath` of the global
  // settings tree instead of from its entry of the compiled pipeline.
  GenericHandlerConstructor(std::string name, vud::data::ContextPath alternatePath);

  GenericHandlerConstructor(const GenericHandlerConstructor&) = default;
  GenericHandlerConstructor(GenericHandlerConstructor&&) = default;
  GenericHandlerConstructor& operator=(const GenericHandlerConstructor&) = default;
  GenericHandlerConstructor& operator=(GenericHandlerConstructor&&) = default;
  virtual ~GenericHandlerConstructor();

  // Every add and set operation returns *this. Array keys grow by one element
  // per call; single-valued keys are overwritten. Nothing is checked.
  virtual GenericHandlerConstructor& addSystemTaskHandler(std::string type,
                                                          SystemTaskFunctor functor,
                                                          TaskFilter filter);
  virtual GenericHandlerConstructor& addInputHandler(std::string link, InputFunctor functor,
                                                     TaskFilter filter);
  virtual GenericHandlerConstructor& addOutputHandler(std::string link,
                                                      QueueBaseTypes::ContentType contentType,
                                                      OutputFunctor functor, bool tracing);
  // Short form: empty input content type, `contentType` as the output one.
  virtual GenericHandlerConstructor& addInputOutputHandler(std::string link,
                                                           QueueBaseTypes::ContentType contentType,
                                                           InputFunctor functor,
                                                           TaskFilter filter, bool tracing);
  virtual GenericHandlerConstructor& addInputHandler(std::string link,
                                                     QueueBaseTypes::ContentType contentType,
                                                     InputFunctor functor, TaskFilter filter);
  virtual GenericHandlerConstructor& addInputOutputHandler(
      std::string link, QueueBaseTypes::ContentType inputContentType,
      QueueBaseTypes::ContentType outputContentType, InputFunctor functor, TaskFilter filter,
      bool tracing);
  virtual GenericHandlerConstructor& addRegularHandler(RegularFunctor functor);
  virtual GenericHandlerConstructor& setRegularHandlersMaxWorkPeriod(uint64_t milliseconds);
  virtual GenericHandlerConstructor& addOnDestroyExecutor(RegularFunctor functor);
  virtual GenericHandlerConstructor& addSettingsFetchHandler(SettingsFetchFunctor functor);
  virtual GenericHandlerConstructor& addSystemTaskPackageHandler(
      std::string type, std::shared_ptr<InternalTaskPackageHandler> handler);
  virtual GenericHandlerConstructor& addTaskPackageHandler(
      std::string link, std::shared_ptr<InternalTaskPackageHandler> handler);
  virtual GenericHandlerConstructor& addBlockInfo(Context&& info);
  virtual GenericHandlerConstructor& __registerPromisedAccessHelper(PromisedAccessHelper&& helper);
  virtual GenericHandlerConstructor& addEmptySettingsFetchFunctor();
  // Builds a node from this description (which it changes: what the node
  // takes over is moved out). The node is neither started nor in the queue.
  virtual std::shared_ptr<QueueWorkerBase> makeHandler(std::weak_ptr<Queue> queue,
                                                       std::shared_ptr<Logger>& logger,
                                                       std::shared_ptr<ConfigurationPath>& paths);

  // At most `maxWaiting` tasks of the input link wait in the node's inbox;
  // one more drops the oldest (QueueModuleTaskManager::setWaitingBound).
  // Written as {"link", "max_waiting"} into "waiting_bounds".
  GenericHandlerConstructor& setWaitingBound(std::string link, uint64_t maxWaiting);

  // An output link without a functor: node code publishes on it with
  // AccessHelper::makePseudoSynchronousTask.
  GenericHandlerConstructor& addPseudoSyncOutput(std::string link,
                                                 QueueBaseTypes::ContentType contentType);

  // "module_handler_name" as text.
  std::string getName() const;
  // The node's links for the module registry: "input_handlers",
  // "output_handlers", "input_output_handlers" (each only when not empty),
  // each element {"link", "input_content_type"?, "output_content_type"?}.
  Context getHandlersInfo() const;

  // A node kind that runs one T made from the node's settings; its one
  // input-output link "operator()" calls the block on each task. The kind is
  // named after T (without namespace), with "@'<name>'" when `name` is given.
  template <typename T>
  static GenericHandlerConstructor make(std::string name,
                                        QueueBaseTypes::ContentType inputContentType,
                                        QueueBaseTypes::ContentType outputContentType,
                                        bool tracing);

  // Filters that pass a task whose "stream_uuid" text is the given one (one
  // of the given ones). A task without "stream_uuid" makes them throw.
  static TaskFiltersCombination makeStreamUUIDFilter(const std::string& uuid);
  static TaskFiltersCombination makeMultiStreamUUIDFilter(std::vector<std::string> uuids);

  // The type name of T without its namespaces.
  template <typename T>
  static std::string shortTypeName();

  Context nodeDescription;
};

// The object through which a node's functors reach their node. The running
// node binds the functions (empty ones throw std::bad_function_call) and
// passes its one AccessHelper by reference to every functor; a functor must
// not keep it beyond the node's life.
class GenericHandlerConstructor::AccessHelper {
 public:
  // Passes settings to every package handler of the node's inbox.
  std::function<void(const Context&)> updatePackageHandlers;
  // The node's current block; empty until the settings fetch made one.
  std::function<std::shared_ptr<vud::modules::ProcessingBlock>&()> getProcessingBlock;
  std::function<Context&()> getNodeContext;
  // Asks for the node to leave after its current turn; any thread.
  std::function<void()> dropSelf;
  std::function<std::shared_ptr<ConfigurationPath>&()> getConfigurationPath;
  // Writes under the node's name.
  std::function<void(std::string, boost::log::trivial::severity_level)> log;
  // Sends `data` out through the named output link (SYNCHRONOUS).
  std::function<void(std::string, Context&)> callOutputFunctor;
  std::function<void(std::string, Context&, Queue::DispatchModes)> callOutputFunctorWithMode;
  std::function<Context&(unsigned long)> getCustomConstructorData;
  // Publishes a task the node built itself (SYNCHRONOUS).
  std::function<void(Queue::Task&&)> resendTask;
  std::function<void(Queue::Task&&, Queue::DispatchModes)> resendTaskWithMode;
  // The task type (gate identifier) bound to an output link.
  std::function<std::string&(std::string)> getTypeByLink;

  // A request on a pseudo-synchronous output link: `fillerMaker` gets the
  // link's task type and returns the function that fills the request task
  // and returns the promise the answering node will keep. Blocks until the
  // answer comes (see Queue::makePseudoSynchronousTask for the wait).
  template <typename R>
  R makePseudoSynchronousTask(
      const std::string& link, const std::shared_ptr<Queue>& queue,
      std::function<std::function<std::shared_ptr<std::promise<R>>(Queue::Task&)>(std::string)>
          fillerMaker,
      uint32_t wait, bool unskippable, const char* text);
};

// A promise of a node's AccessHelper, for code outside the node. Copies share
// one record; the node provides its helper while it is being built. The
// pointer dangles once the node is gone: holders must not outlive it.
class GenericHandlerConstructor::PromisedAccessHelper {
 public:
  struct _Impl {
    AccessHelper* accessHelper = nullptr;
  };

  PromisedAccessHelper();
  PromisedAccessHelper(const PromisedAccessHelper&) = default;
  PromisedAccessHelper(PromisedAccessHelper&&) noexcept = default;
  PromisedAccessHelper& operator=(const PromisedAccessHelper&) = default;
  PromisedAccessHelper& operator=(PromisedAccessHelper&&) noexcept = default;

  // Throws std::runtime_error "PromisedAccessHelper was not satisfied!" until
  // a node provided its helper.
  AccessHelper& getHelper() const;
  void __provideHelper(AccessHelper& helper);

 private:
  std::shared_ptr<_Impl> impl;
};

// Filters combined by logical and, called left to right; the first refusal
// ends the call.
class GenericHandlerConstructor::TaskFiltersCombination {
 public:
  TaskFiltersCombination(TaskFilter filter);  // NOLINT: implicit by design
  TaskFiltersCombination& operator|(TaskFilter filter);
  operator TaskFilter() const;  // NOLINT: implicit by design

 private:
  std::vector<TaskFilter> filterList;
};

template <typename T>
std::string GenericHandlerConstructor::shortTypeName() {
  std::string name = boost::typeindex::type_id<T>().pretty_name();
  const auto cut = name.rfind("::");
  return cut == std::string::npos ? name : name.substr(cut + 2);
}

template <typename T>
GenericHandlerConstructor GenericHandlerConstructor::make(
    std::string name, QueueBaseTypes::ContentType inputContentType,
    QueueBaseTypes::ContentType outputContentType, bool tracing) {
  std::string kind = shortTypeName<T>();
  if (!name.empty()) kind += "@'" + name + "'";
  GenericHandlerConstructor description(std::move(kind));
  description.addInputOutputHandler(
      "operator()", std::move(inputContentType), std::move(outputContentType),
      [](Queue::Task& task, AccessHelper& helper) {
        auto& block = helper.getProcessingBlock();
        if (block) (*block)(task);
      },
      TaskFilter{}, tracing);
  description.nodeDescription["processing_block_constructor"] = ProcessingBlockConstructor(
      [](const Context& settings) -> std::shared_ptr<vud::modules::ProcessingBlock> {
        return std::make_shared<T>(settings);
      });
  return description;
}

template <typename R>
R GenericHandlerConstructor::AccessHelper::makePseudoSynchronousTask(
    const std::string& link, const std::shared_ptr<Queue>& queue,
    std::function<std::function<std::shared_ptr<std::promise<R>>(Queue::Task&)>(std::string)>
        fillerMaker,
    uint32_t wait, bool unskippable, const char* text) {
  if (!getTypeByLink) throw std::runtime_error("AccessHelper::getTypeByLink not bound");
  std::string type = getTypeByLink(link);
  std::function<std::shared_ptr<std::promise<R>>(Queue::Task&)> filler = fillerMaker(type);
  return Queue::makePseudoSynchronousTask<R>(queue, filler, wait, unskippable, text);
}
