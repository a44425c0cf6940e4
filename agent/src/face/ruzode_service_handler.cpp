#include "face/ruzode_service_handler.h"

#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "configuration_path.h"
#include "deze/service.h"
#include "pipeline/generic_handler_constructor.h"
#include "queue/queue.h"
#include "queue/queue_base_types.h"
#include "vud/data/context_path.h"
#include "vud/modules/model_keys.h"

namespace ruzode_service {

namespace logging = boost::log::trivial;
using Context = vud::data::context::v2::Context;
using Helper = GenericHandlerConstructor::AccessHelper;
using Answer = std::shared_ptr<Container>;
using Promise = std::shared_ptr<std::promise<Answer>>;

const char* const kNodeName = "RuzodeServiceHandler";

Handle createService(const std::string& dllPath, const std::string& confDir) {
  return deze::RorurudAreravo::createService(dllPath, confDir);
}

namespace {

// What the node's functors share; touched only on the node's thread.
struct NodeState {
  std::string facerecPath;
  Factory factory;
  // The document value last warned about.
  std::string warnedPath;
};

// Whether a service of this process was made after loading a key table: the
// engine's loaders keep the addresses of the table's blocks while engine
// objects live, so the table is never loaded again. Only node threads touch
// it, one creation at a time.
std::mutex keyTableMutex;
bool keyTableInUse = false;

// The configuration folder of the workspace; "" without a workspace.
std::string configurationFolder(Helper& helper) {
  const std::shared_ptr<ConfigurationPath>& paths = helper.getConfigurationPath();
  if (!paths || paths->homeDir.empty()) return std::string();
  return paths->homeDir + "/conf/facerec";
}

// The service in a new container. Throws what stops the creation.
Answer createContainer(NodeState& state, Helper& helper) {
  if (state.facerecPath.empty()) throw std::runtime_error("dll_path.empty()");
  const std::string confDir = configurationFolder(helper);
  if (confDir.empty()) throw std::runtime_error("configDir.empty()");
  std::lock_guard<std::mutex> keyTable(keyTableMutex);
  bool loaded = false;
  const std::string keys = confDir + "/keys.json";
  std::error_code ignored;
  if (!keyTableInUse && std::filesystem::exists(keys, ignored)) {
    vud::modules::model_keys::loadFile(keys);
    helper.log("model keys loaded from " + keys, logging::info);
    loaded = true;
  }
  Handle service = state.factory(state.facerecPath, confDir);
  if (!service) throw std::runtime_error("facerec service creation error");
  keyTableInUse = keyTableInUse || loaded;
  auto container = std::make_shared<Container>();
  container->store(service);
  return container;
}

void answerRequest(NodeState& state, Queue::Task& task, Helper& helper) {
  const Context* slot = task.isObject() ? task.findMember("service_promise") : nullptr;
  if (slot == nullptr) return;
  const Promise promise = slot->as<Promise>();
  Context& data = helper.getNodeContext();
  if (const Context* held = data.findMember("service")) {
    promise->set_value(held->as<Answer>());
    return;
  }
  Answer container;
  try {
    container = createContainer(state, helper);
  } catch (...) {
    // The requester reports it; nothing is kept, so the next request tries
    // again.
    helper.log("service creation failed: " + Queue::describeCurrentException(), logging::error);
    promise->set_exception(std::current_exception());
    return;
  }
  data["service"] = container;
  helper.log("service created over " + configurationFolder(helper), logging::info);
  promise->set_value(std::move(container));
}

void dropService(Helper& helper) {
  const Context* held = helper.getNodeContext().findMember("service");
  if (held == nullptr) return;
  // The member stays: later requests get the dropped container.
  held->as<Answer>()->drop();
  helper.log("service dropped", logging::info);
}

void warnOfDocumentPath(NodeState& state, const Context& settings, Helper& helper) {
  const Context* value = settings.isObject() ? settings.findMember("facerec_path") : nullptr;
  if (value == nullptr || !value->is<std::string>()) return;
  const std::string& named = value->as<std::string>();
  if (named == state.facerecPath || named == state.warnedPath) return;
  state.warnedPath = named;
  helper.log("\"facerec_path\" \"" + named + "\" of the settings is ignored: the engine uses \"" +
                 state.facerecPath + "\", the path given at start-up",
             logging::warning);
}

}  // namespace

}  // namespace ruzode_service

void addRuzodeServiceHandler(const std::weak_ptr<Queue>& queue, std::shared_ptr<Logger> logger,
                             std::shared_ptr<ConfigurationPath> paths,
                             const std::string& facerecPath, ruzode_service::Factory factory) {
  using vud::data::ContextPath;
  namespace types = QueueBaseTypes::SystemTypes;
  using Helper = GenericHandlerConstructor::AccessHelper;
  std::shared_ptr<Queue> locked = queue.lock();
  if (!locked) throw std::runtime_error("addRuzodeServiceHandler: the queue is gone");
  auto state = std::make_shared<ruzode_service::NodeState>();
  state->facerecPath = facerecPath;
  state->factory = std::move(factory);

  GenericHandlerConstructor description(
      ruzode_service::kNodeName, ContextPath() / ContextPath::StringEntry("static_configuration") /
                                     ContextPath::StringEntry("ruzode"));
  description
      .addSettingsFetchHandler([state](const GenericHandlerConstructor::Context& settings,
                                       std::shared_ptr<Queue>&, Helper& helper,
                                       GenericHandlerConstructor::ProcessingBlockConstructor&) {
        ruzode_service::warnOfDocumentPath(*state, settings, helper);
      })
      .addSystemTaskHandler(
          types::RUZODE_SERVICE_REQUEST_EVENT,
          [state](Queue::Task& task, std::shared_ptr<Queue>&, Helper& helper) {
            ruzode_service::answerRequest(*state, task, helper);
          },
          GenericHandlerConstructor::TaskFilter{})
      .addSystemTaskHandler(
          types::DROP_RUZODE_SERVICE_EVENT,
          [](Queue::Task&, std::shared_ptr<Queue>&, Helper& helper) {
            ruzode_service::dropService(helper);
          },
          GenericHandlerConstructor::TaskFilter{});
  locked->addWorker(description.makeHandler(queue, logger, paths));
}
