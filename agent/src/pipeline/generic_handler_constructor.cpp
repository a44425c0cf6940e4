#include "pipeline/generic_handler_constructor.h"

#include "pipeline/generic_handler_base.h"
#include "vud/data/context_path.h"

using Context = vud::data::context::v2::Context;

GenericHandlerConstructor::GenericHandlerConstructor(std::string name) {
  nodeDescription["module_name"] = "GenericHandler@'" + name + "'";
  nodeDescription["module_handler_name"] = std::move(name);
}

GenericHandlerConstructor::GenericHandlerConstructor(std::string name,
                                                     vud::data::ContextPath alternatePath)
    : GenericHandlerConstructor(std::move(name)) {
  nodeDescription["settings_fetch_alternate_path"] = std::move(alternatePath);
}

GenericHandlerConstructor::~GenericHandlerConstructor() = default;

GenericHandlerConstructor& GenericHandlerConstructor::addSystemTaskHandler(
    std::string type, SystemTaskFunctor functor, TaskFilter filter) {
  Context entry;
  entry["type"] = std::move(type);
  entry["functor"] = std::move(functor);
  if (filter) entry["filter"] = std::move(filter);
  entry["task_tracing"] = false;
  nodeDescription["system_task_handlers"].push_back(std::move(entry));
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::addInputHandler(std::string link,
                                                                      InputFunctor functor,
                                                                      TaskFilter filter) {
  return addInputHandler(std::move(link), QueueBaseTypes::ContentType(),
                         std::move(functor), std::move(filter));
}

GenericHandlerConstructor& GenericHandlerConstructor::addInputHandler(
    std::string link, QueueBaseTypes::ContentType contentType, InputFunctor functor,
    TaskFilter filter) {
  Context entry;
  entry["link"] = std::move(link);
  entry["functor"] = std::move(functor);
  if (filter) entry["filter"] = std::move(filter);
  entry["input_content_type"] = std::move(contentType);
  nodeDescription["input_handlers"].push_back(std::move(entry));
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::addOutputHandler(
    std::string link, QueueBaseTypes::ContentType contentType, OutputFunctor functor,
    bool tracing) {
  Context entry;
  entry["link"] = std::move(link);
  entry["functor"] = std::move(functor);
  entry["task_tracing"] = tracing;
  entry["output_content_type"] = std::move(contentType);
  nodeDescription["output_handlers"].push_back(std::move(entry));
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::addPseudoSyncOutput(
    std::string link, QueueBaseTypes::ContentType contentType) {
  Context entry;
  entry["link"] = std::move(link);
  entry["task_tracing"] = false;
  entry["output_content_type"] = std::move(contentType);
  nodeDescription["output_handlers"].push_back(std::move(entry));
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::addInputOutputHandler(
    std::string link, QueueBaseTypes::ContentType contentType, InputFunctor functor,
    TaskFilter filter, bool tracing) {
  return addInputOutputHandler(std::move(link),
                               QueueBaseTypes::ContentType(),
                               std::move(contentType), std::move(functor), std::move(filter),
                               tracing);
}

GenericHandlerConstructor& GenericHandlerConstructor::addInputOutputHandler(
    std::string link, QueueBaseTypes::ContentType inputContentType,
    QueueBaseTypes::ContentType outputContentType, InputFunctor functor, TaskFilter filter,
    bool tracing) {
  Context entry;
  entry["link"] = std::move(link);
  entry["functor"] = std::move(functor);
  entry["task_tracing"] = tracing;
  if (filter) entry["filter"] = std::move(filter);
  entry["input_content_type"] = std::move(inputContentType);
  entry["output_content_type"] = std::move(outputContentType);
  nodeDescription["input_output_handlers"].push_back(std::move(entry));
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::addRegularHandler(RegularFunctor functor) {
  nodeDescription["regular_handlers"].push_back(Context(std::move(functor)));
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::setRegularHandlersMaxWorkPeriod(
    uint64_t milliseconds) {
  nodeDescription["regular_handlers_max_work_period"] = milliseconds;
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::addOnDestroyExecutor(
    RegularFunctor functor) {
  nodeDescription["on_destroy_executors"].push_back(Context(std::move(functor)));
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::addSettingsFetchHandler(
    SettingsFetchFunctor functor) {
  nodeDescription["settings_fetch_functor"] = std::move(functor);
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::addEmptySettingsFetchFunctor() {
  nodeDescription["settings_fetch_functor"] = SettingsFetchFunctor(
      [](const Context&, std::shared_ptr<Queue>&, AccessHelper&, ProcessingBlockConstructor&) {});
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::addSystemTaskPackageHandler(
    std::string type, std::shared_ptr<InternalTaskPackageHandler> handler) {
  Context entry;
  entry["package_handler"] = std::move(handler);
  entry["type"] = std::move(type);
  nodeDescription["updatable_task_handlers"].push_back(std::move(entry));
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::addTaskPackageHandler(
    std::string link, std::shared_ptr<InternalTaskPackageHandler> handler) {
  Context entry;
  entry["package_handler"] = std::move(handler);
  entry["type"] = std::move(link);
  nodeDescription["updatable_io_handlers"].push_back(std::move(entry));
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::setWaitingBound(std::string link,
                                                                     uint64_t maxWaiting) {
  Context entry;
  entry["link"] = std::move(link);
  entry["max_waiting"] = maxWaiting;
  nodeDescription["waiting_bounds"].push_back(std::move(entry));
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::addBlockInfo(Context&& info) {
  nodeDescription["block_info"] = std::move(info);
  return *this;
}

GenericHandlerConstructor& GenericHandlerConstructor::__registerPromisedAccessHelper(
    PromisedAccessHelper&& helper) {
  nodeDescription["promised_access_helper"] = std::move(helper);
  return *this;
}

std::shared_ptr<QueueWorkerBase> GenericHandlerConstructor::makeHandler(
    std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
    std::shared_ptr<ConfigurationPath>& paths) {
  // make_shared points the worker's weak self reference at its owner.
  return std::make_shared<GenericHandlerBase>(*this, std::move(queue), logger, paths);
}

std::string GenericHandlerConstructor::getName() const {
  return nodeDescription.at("module_handler_name").get_as<std::string>();
}

Context GenericHandlerConstructor::getHandlersInfo() const {
  Context result;
  for (const char* key : {"input_handlers", "output_handlers", "input_output_handlers"}) {
    const Context* links = nodeDescription.findMember(key);
    if (links == nullptr) continue;
    Context reported;
    for (const Context& link : *links) {
      Context record;
      record["link"] = link.at("link");
      for (const char* typeKey : {"input_content_type", "output_content_type"}) {
        if (const Context* type = link.findMember(typeKey)) {
          record[typeKey] = type->as<QueueBaseTypes::ContentType>().toString();
        }
      }
      reported.push_back(std::move(record));
    }
    if (!reported.empty()) result[key] = std::move(reported);
  }
  return result;
}

GenericHandlerConstructor::TaskFiltersCombination GenericHandlerConstructor::makeStreamUUIDFilter(
    const std::string& uuid) {
  return TaskFiltersCombination([uuid](const Queue::Task& task) {
    return task.at("stream_uuid").get_as<std::string>() == uuid;
  });
}

GenericHandlerConstructor::TaskFiltersCombination
GenericHandlerConstructor::makeMultiStreamUUIDFilter(std::vector<std::string> uuids) {
  return TaskFiltersCombination([uuids = std::move(uuids)](const Queue::Task& task) {
    const std::string stream = task.at("stream_uuid").get_as<std::string>();
    for (const std::string& uuid : uuids) {
      if (uuid == stream) return true;
    }
    return false;
  });
}

GenericHandlerConstructor::PromisedAccessHelper::PromisedAccessHelper()
    : impl(std::make_shared<_Impl>()) {}

GenericHandlerConstructor::AccessHelper& GenericHandlerConstructor::PromisedAccessHelper::getHelper()
    const {
  if (!impl || impl->accessHelper == nullptr) {
    throw std::runtime_error("PromisedAccessHelper was not satisfied!");
  }
  return *impl->accessHelper;
}

void GenericHandlerConstructor::PromisedAccessHelper::__provideHelper(AccessHelper& helper) {
  if (!impl) impl = std::make_shared<_Impl>();
  impl->accessHelper = &helper;
}

GenericHandlerConstructor::TaskFiltersCombination::TaskFiltersCombination(TaskFilter filter) {
  filterList.push_back(std::move(filter));
}

GenericHandlerConstructor::TaskFiltersCombination&
GenericHandlerConstructor::TaskFiltersCombination::operator|(TaskFilter filter) {
  filterList.push_back(std::move(filter));
  return *this;
}

GenericHandlerConstructor::TaskFiltersCombination::operator TaskFilter() const {
  if (filterList.empty()) return {};
  if (filterList.size() == 1) return filterList.front();
  return [filters = filterList](const Queue::Task& task) {
    for (const TaskFilter& filter : filters) {
      if (!filter(task)) return false;
    }
    return true;
  };
}
