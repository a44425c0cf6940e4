// GenericHandlerBaseImpl: the private state of one generic pipeline node.
//
// Built once from the node's description by GenericHandlerBase (its only
// owner) on the creating thread, before the node joins the queue. After the
// node starts, its worker thread is the only one that runs the functors,
// relinks and touches the tables; other threads only push into the inbox,
// read the accepted types (they carry their own mutex) and set the atomic
// flags. Unpacking lives in generic_handler_base_impl.cpp, settings and
// relinking in generic_handler_settings.cpp, sending and traces in
// generic_handler_output.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "pipeline/generic_handler_constructor.h"
#include "pipeline/node_settings_slicer.h"
#include "queue/queue.h"
#include "queue/queue_module_task_manager.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;
class QueueWorkerBase;

class GenericHandlerBaseImpl {
 public:
  using Context = vud::data::context::v2::Context;
  using AccessHelper = GenericHandlerConstructor::AccessHelper;
  using TaskHandler = GenericHandlerConstructor::SystemTaskFunctor;
  using RegularFunctor = GenericHandlerConstructor::RegularFunctor;
  using ProcessingBlockConstructor = GenericHandlerConstructor::ProcessingBlockConstructor;
  using SettingsFetchFunctor = GenericHandlerConstructor::SettingsFetchFunctor;

  struct SingleInputFunctorData {
    GenericHandlerConstructor::InputFunctor functor;
    // Stored for the gate reports; tasks of linked types reach the functor
    // unfiltered.
    GenericHandlerConstructor::TaskFilter filter;
    QueueBaseTypes::ContentType contentType;
  };
  struct SingleOutputFunctorData {
    GenericHandlerConstructor::OutputFunctor functor;
    QueueBaseTypes::ContentType contentType;
    // The gate identifier relinking bound; never cleared once set.
    std::string taskType;
    bool taskTracing = false;
  };

  // Unpacks `description`, moving out what the node takes over. Throws the
  // tree's errors for a malformed description.
  GenericHandlerBaseImpl(GenericHandlerConstructor& description, std::shared_ptr<Logger>& logger,
                         std::shared_ptr<ConfigurationPath>& paths, std::weak_ptr<Queue> queue);
  // Runs the on-destroy executors while the queue lives.
  ~GenericHandlerBaseImpl();

  GenericHandlerBaseImpl(const GenericHandlerBaseImpl&) = delete;
  GenericHandlerBaseImpl& operator=(const GenericHandlerBaseImpl&) = delete;

  void unwrapTaskHandlers(GenericHandlerConstructor& description);
  // "*<module_handler_name>* " + message, when there is a logger.
  void log(const std::string& message, boost::log::trivial::severity_level severity) const;

  // How long one start-up settings request waits for the store.
  static constexpr int kSettingsRequestWaitMs = 1000;

  // Asks the settings store for the current settings and files them into
  // the inbox as a SETTINGS_FETCH_EVENT task. Worker thread, before its loop.
  void initialSetupProcedure();
  // The SETTINGS_FETCH_EVENT handler around the node's settings functor.
  TaskHandler wrapSettingsFetchFunctor(SettingsFetchFunctor& fetch,
                                       ProcessingBlockConstructor& factory);
  // Wraps the block constructor so that every block is made under the camera
  // pause lock and described in blockInfo; without one, fills the default
  // blockInfo.
  void wrapProcessingBlockFunctor(ProcessingBlockConstructor& factory, Context& description);
  // Rebinds links from the node's "gates" and the global "relations"; true
  // when the set of linked names changed.
  bool relinkNodeIOs(const Context& nodeSettings, const Context& relations);

  // Sends `data` out through an output link. Throws std::runtime_error for a
  // link that is not an output or has no functor.
  void callOutputFunctor(const std::string& link, Context& data, Queue::DispatchModes modes);
  // Publishes the task unchanged; while tracing, follows it with a
  // processing-trace task.
  void taskResender(Queue::Task&& task, Queue::DispatchModes modes) const;
  std::string& getTypeByLink(const std::string& link);

  // Declaration order is destruction order in reverse: the inbox goes before
  // the block, the block before the functor tables.
  Queue::Task::__TaskTypeCollection acceptedTaskTypes;
  std::shared_ptr<Logger> logger;
  std::shared_ptr<ConfigurationPath> configurationPath;
  std::set<std::string> linkedNames;
  // Task types whose taskHandlers entry relinking installed (and may remove).
  std::set<std::string> linkedHandlerTypes;
  std::set<std::string> tracedTaskTypes;
  std::map<std::string, std::string> typeToLink;
  std::map<std::string, SingleInputFunctorData> inputs;
  std::map<std::string, SingleOutputFunctorData> outputs;
  std::list<RegularFunctor> regularHandlers;
  uint64_t regularHandlersMaxWorkPeriod = 100;
  std::map<std::string, TaskHandler> taskHandlers;
  std::list<RegularFunctor> onDestroyExecutors;
  ProcessingBlockConstructor processingBlockFactory;
  AccessHelper accessHelper;
  std::shared_ptr<vud::modules::ProcessingBlock> processingBlock;
  bool tracingCurrentTask = false;
  bool tracesEnabled = false;
  bool lockStreamsOnNodesCreation = false;
  // System clock, nanoseconds since the epoch: when the handler run in
  // progress (or the last one) began; 0 before the first.
  int64_t handlerRunStart = 0;
  std::atomic<bool> dropRequested{false};
  // Set when a SETTINGS_FETCH_EVENT task reached the inbox; ends the start-up
  // settings requests.
  std::atomic<bool> settingsArrived{false};
  std::optional<NodeSettingsSlicer> settingsSlicer;
  Context nodeContext;
  std::atomic<bool> running{false};
  std::thread workerThread;
  QueueModuleTaskManager inbox;
  std::weak_ptr<QueueWorkerBase> self;
  std::weak_ptr<Queue> queue;
  Queue::SettingsData settingsData;
  std::chrono::steady_clock::time_point lastUpdate = std::chrono::steady_clock::time_point::min();
  std::string moduleHandlerName;
  std::string nodeIdentifier;
  Context blockInfo;

 private:
  void bindAccessHelper();
  // The finishing step of relinking: converter, accepted types, subscriptions.
  void publishLinks();
};
