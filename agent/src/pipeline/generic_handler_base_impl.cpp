#include "pipeline/generic_handler_base_impl.h"

#include <utility>

#include "queue/frame_drop_tally.h"
#include "queue/internal_task_package_handler.h"
#include "logger.h"
#include "pipeline/module_registry.h"
#include "vud/data/context_path.h"

namespace logging = boost::log::trivial;

namespace generic_handler_base_impl {

using Context = vud::data::context::v2::Context;

// The member's `T`, or an empty T when the member is missing or holds
// another type.
template <typename T>
T optionalLeaf(const Context& description, const std::string& key) {
  const Context* member = description.findMember(key);
  if (member == nullptr || !member->is<T>()) return T();
  return member->get<T>();
}

bool optionalFlag(const Context& element, const std::string& key) {
  const Context* member = element.findMember(key);
  return member != nullptr && member->as<bool>();
}

}  // namespace generic_handler_base_impl

GenericHandlerBaseImpl::GenericHandlerBaseImpl(GenericHandlerConstructor& description,
                                               std::shared_ptr<Logger>& logger,
                                               std::shared_ptr<ConfigurationPath>& paths,
                                               std::weak_ptr<Queue> queue)
    : logger(logger),
      configurationPath(paths),
      inbox([this](std::string message, logging::severity_level severity) {
        log(message, severity);
      }),
      queue(std::move(queue)) {
  using generic_handler_base_impl::optionalLeaf;
  Context& node = description.nodeDescription;

  moduleHandlerName = node.at("module_handler_name").get_as<std::string>();
  if (const Context* id = node.findMember("node_identifier")) {
    nodeIdentifier = id->get_as<std::string>();
  }
  const vud::data::ContextPath alternatePath =
      optionalLeaf<vud::data::ContextPath>(node, "settings_fetch_alternate_path");
  Context defaults = ModuleRegistry::getInstance().getDefaultSettings(description.getName());
  if (!nodeIdentifier.empty()) {
    if (defaults.empty()) {
      settingsSlicer.emplace(nodeIdentifier);
    } else {
      settingsSlicer.emplace(nodeIdentifier, defaults);
    }
  } else if (alternatePath.size() > 0) {
    if (defaults.empty()) {
      settingsSlicer.emplace(alternatePath);
    } else {
      settingsSlicer.emplace(alternatePath, defaults);
    }
  } else {
    log("Undesired state of node's underlying handler: static (or no) settings linkage",
        logging::warning);
  }

  for (Context& element : node["updatable_task_handlers"]) {
    inbox.addTaskPackageHandler(
        element.at("type").as<std::string>(),
        std::move(element.at("package_handler").as<std::shared_ptr<InternalTaskPackageHandler>>()));
  }
  for (Context& element : node["updatable_io_handlers"]) {
    inbox.addTaskPackageHandler(
        element.at("type").as<std::string>(),
        element.at("package_handler").as<std::shared_ptr<InternalTaskPackageHandler>>()
            ->getFunctionalCopy());
  }

  for (const Context& element : node["waiting_bounds"]) {
    inbox.setWaitingBound(element.at("link").as<std::string>(),
                          element.at("max_waiting").get_as<uint64_t>());
  }
  countFrameDrops(inbox, moduleHandlerName, this->queue,
                  [this](const std::string& message, logging::severity_level severity) {
                    log(message, severity);
                  });

  unwrapTaskHandlers(description);

  for (Context& element : node["regular_handlers"]) {
    regularHandlers.push_back(std::move(element.as<RegularFunctor>()));
  }
  if (const Context* period = node.findMember("regular_handlers_max_work_period")) {
    regularHandlersMaxWorkPeriod = period->get_as<uint64_t>();
  }

  ProcessingBlockConstructor factory =
      optionalLeaf<ProcessingBlockConstructor>(node, "processing_block_constructor");
  SettingsFetchFunctor fetch = optionalLeaf<SettingsFetchFunctor>(node, "settings_fetch_functor");
  wrapProcessingBlockFunctor(factory, node);
  if (!fetch && processingBlockFactory) {
    // A block and no settings functor: every settings update that reaches
    // the node re-creates the block.
    fetch = [](const Context& settings, std::shared_ptr<Queue>&, AccessHelper&,
               ProcessingBlockConstructor& makeBlock) { makeBlock(settings); };
  }
  if (fetch) {
    const std::string& type = QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT;
    acceptedTaskTypes.add(type);
    taskHandlers[type] = wrapSettingsFetchFunctor(fetch, processingBlockFactory);
  }

  if (const Context* info = node.findMember("block_info")) blockInfo = *info;
  if (Context* promised = node.findMember("promised_access_helper")) {
    promised->as<GenericHandlerConstructor::PromisedAccessHelper>().__provideHelper(accessHelper);
  }
  nodeContext["__custom_constructors_data__"] = node["custom_constructors_data"];
  for (Context& element : node["on_destroy_executors"]) {
    onDestroyExecutors.push_back(std::move(element.as<RegularFunctor>()));
  }
  bindAccessHelper();
}

GenericHandlerBaseImpl::~GenericHandlerBaseImpl() {
  std::shared_ptr<Queue> lockedQueue = queue.lock();
  if (!lockedQueue) return;
  for (RegularFunctor& executor : onDestroyExecutors) {
    try {
      executor(lockedQueue, accessHelper);
    } catch (const std::exception& e) {
      log(std::string("on destroy executor exception: ") + e.what(), logging::error);
    }
  }
}

void GenericHandlerBaseImpl::unwrapTaskHandlers(GenericHandlerConstructor& description) {
  using generic_handler_base_impl::optionalFlag;
  using TaskFilter = GenericHandlerConstructor::TaskFilter;
  using InputFunctor = GenericHandlerConstructor::InputFunctor;
  using OutputFunctor = GenericHandlerConstructor::OutputFunctor;
  Context& node = description.nodeDescription;

  for (Context& element : node["system_task_handlers"]) {
    const std::string type = element.at("type").as<std::string>();
    acceptedTaskTypes.add(type);
    taskHandlers[type] = element.at("functor").as<TaskHandler>();
    if (Context* filter = element.findMember("filter")) {
      inbox.addTaskFilter(type, std::move(filter->as<TaskFilter>()));
    }
    if (optionalFlag(element, "task_tracing")) tracedTaskTypes.insert(type);
  }

  for (Context& element : node["input_handlers"]) {
    const std::string link = element.at("link").as<std::string>();
    SingleInputFunctorData& input = inputs[link];
    if (input.functor) log("Non empty functor *" + link + "* overriden", logging::warning);
    input.functor = std::move(element.at("functor").as<InputFunctor>());
    input.contentType = element.at("input_content_type").as<QueueBaseTypes::ContentType>();
    if (Context* filter = element.findMember("filter")) {
      input.filter = std::move(filter->as<TaskFilter>());
    }
  }

  for (Context& element : node["output_handlers"]) {
    const std::string link = element.at("link").as<std::string>();
    SingleOutputFunctorData& output = outputs[link];
    if (Context* functor = element.findMember("functor")) {
      if (output.functor) log("Non empty functor *" + link + "* overriden", logging::warning);
      output.functor = std::move(functor->as<OutputFunctor>());
    }
    output.contentType = element.at("output_content_type").as<QueueBaseTypes::ContentType>();
    output.taskTracing = optionalFlag(element, "task_tracing");
  }

  for (Context& element : node["input_output_handlers"]) {
    const std::string link = element.at("link").as<std::string>();
    SingleInputFunctorData& input = inputs[link];
    SingleOutputFunctorData& output = outputs[link];
    InputFunctor process = element.at("functor").as<InputFunctor>();
    const bool tracing = optionalFlag(element, "task_tracing");
    // The result leaves through the output link of the same name, carrying
    // the incoming task's payload as the functor left it.
    output.functor = [](Context& data, AccessHelper&) -> Queue::Task {
      return std::move(data.at("task").as<Queue::Task>());
    };
    input.functor = [link, process](Queue::Task& task, AccessHelper& helper) {
      process(task, helper);
      Context data;
      data["task"] = std::move(task);
      helper.callOutputFunctor(link, data);
    };
    output.contentType = element.at("output_content_type").as<QueueBaseTypes::ContentType>();
    input.contentType = element.at("input_content_type").as<QueueBaseTypes::ContentType>();
    if (Context* filter = element.findMember("filter")) {
      input.filter = std::move(filter->as<TaskFilter>());
    }
    output.taskTracing = tracing;
  }
}

void GenericHandlerBaseImpl::log(const std::string& message,
                                 logging::severity_level severity) const {
  if (logger) logger->log("*" + moduleHandlerName + "* " + message, severity);
}

void GenericHandlerBaseImpl::bindAccessHelper() {
  accessHelper.updatePackageHandlers = [this](const Context& settings) {
    inbox.updatePackageHandlers(settings);
  };
  accessHelper.getProcessingBlock =
      [this]() -> std::shared_ptr<vud::modules::ProcessingBlock>& { return processingBlock; };
  accessHelper.getNodeContext = [this]() -> Context& { return nodeContext; };
  accessHelper.dropSelf = [this]() { dropRequested.store(true); };
  accessHelper.getConfigurationPath = [this]() -> std::shared_ptr<ConfigurationPath>& {
    return configurationPath;
  };
  accessHelper.log = [this](std::string message, logging::severity_level severity) {
    log(message, severity);
  };
  accessHelper.callOutputFunctor = [this](std::string link, Context& data) {
    callOutputFunctor(link, data, Queue::DispatchModes::SYNCHRONOUS);
  };
  accessHelper.callOutputFunctorWithMode = [this](std::string link, Context& data,
                                                  Queue::DispatchModes modes) {
    callOutputFunctor(link, data, modes);
  };
  accessHelper.getCustomConstructorData = [this](unsigned long index) -> Context& {
    return nodeContext["__custom_constructors_data__"][static_cast<long>(index)];
  };
  accessHelper.resendTaskWithMode = [this](Queue::Task&& task, Queue::DispatchModes modes) {
    taskResender(std::move(task), modes);
  };
  accessHelper.resendTask = [resend = accessHelper.resendTaskWithMode](Queue::Task&& task) {
    resend(std::move(task), Queue::DispatchModes::SYNCHRONOUS);
  };
  accessHelper.getTypeByLink = [this](std::string link) -> std::string& {
    return getTypeByLink(link);
  };
}
