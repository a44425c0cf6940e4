// Settings fetch, processing block and relinking of a generic node. All of
// it runs on the node's worker thread.
#include <exception>
#include <utility>

#include "pipeline/camera_handler_locker.h"
#include "pipeline/functors_linkage_handler.h"
#include "pipeline/generic_handler_base_impl.h"
#include "queue/settings_request.h"
#include "vud/data/zelkit_utils.h"
#include "vud/utils/uuid.h"

#ifndef LANTRIX_BUILD_VERSION
#define LANTRIX_BUILD_VERSION "agent-v0"
#endif

namespace logging = boost::log::trivial;

namespace generic_handler_settings {

using Context = vud::data::context::v2::Context;

// log_params / traces / enabled; off when any level is missing, so that a
// settings tree without trace parameters still configures the node.
bool tracesEnabledIn(const Context& global) {
  const Context* logParams = global.findMember("log_params");
  if (logParams == nullptr) return false;
  const Context* traces = logParams->findMember("traces");
  if (traces == nullptr) return false;
  return traces->get<bool>("enabled", false);
}

// A "system" map with a "relations" map.
bool hasPipeline(const Context& global) {
  const Context* system = global.findMember("system");
  if (system == nullptr || !system->isObject()) return false;
  const Context* relations = system->findMember("relations");
  return relations != nullptr && relations->isObject();
}

}  // namespace generic_handler_settings

void GenericHandlerBaseImpl::initialSetupProcedure() {
  // Each request waits a bounded time, so that a node whose store does not
  // answer can still be stopped; it asks again while it runs and no
  // broadcast has brought settings meanwhile.
  while (running.load() && !settingsArrived.load()) {
    std::shared_ptr<Queue> lockedQueue = queue.lock();
    if (!lockedQueue) return;
    try {
      Queue::Task task(SettingsStoreRequests::getSettings(lockedQueue, kSettingsRequestWaitMs));
      task.type = QueueBaseTypes::SystemTypes::SETTINGS_FETCH_EVENT;
      inbox.pushNewTask(std::move(task));
      return;
    } catch (const Queue::RequestTimeout& e) {
      log(std::string("prep task execution error: ") + e.what(), logging::debug);
    } catch (const std::exception& e) {
      log(std::string("prep task execution error: ") + e.what(), logging::debug);
      return;
    }
  }
}

GenericHandlerBaseImpl::TaskHandler GenericHandlerBaseImpl::wrapSettingsFetchFunctor(
    SettingsFetchFunctor& fetch, ProcessingBlockConstructor& factory) {
  (void)factory;  // the handler hands on the node's own wrapped factory
  return [this, fetch](Queue::Task& task, std::shared_ptr<Queue>& lockedQueue,
                       AccessHelper& helper) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point taskTime = task.at("last_update").as<Clock::time_point>();
    if (!(lastUpdate < taskTime)) return;
    const bool first = lastUpdate == Clock::time_point::min();
    lastUpdate = taskTime;

    settingsData = task.at("settings").as<Queue::SettingsData>();
    // No compiled pipeline (a workspace without a pipeline document): an
    // empty one, so that the node spawner runs no nodes and says why.
    Context withPipeline;
    const Context* globalTree = &globalSettingsOf(settingsData);
    if (!generic_handler_settings::hasPipeline(*globalTree)) {
      withPipeline = *globalTree;
      if (!withPipeline.isObject()) withPipeline = Context();
      Context& system = withPipeline["system"];
      if (!system.isObject()) system = Context();
      if (!system.contains("relations") || !system.at("relations").isObject()) {
        system["relations"] = Context(Context::Holder::adopt(new Context::MapContextBase()));
      }
      globalTree = &withPipeline;
    }
    const Context& global = *globalTree;
    tracesEnabled = generic_handler_settings::tracesEnabledIn(global);
    const Context& system = global.at("system");
    lockStreamsOnNodesCreation = system.get<bool>("lock_streams_on_nodes_creation", true);
    const Context& relations = system.at("relations");

    if (!settingsSlicer) {
      if (first) task["__cannot_skip_configuration"] = true;
      fetch(task, lockedQueue, helper, processingBlockFactory);
      return;
    }
    const Context& slice = settingsSlicer->sliceSettings(global);
    if (slice.empty()) {
      if (nodeIdentifier.empty()) {
        // A standing node reading a fixed place of the tree: without that
        // member it runs on its defaults, it does not leave.
        if (first) {
          fetch(Context(settingsSlicer->getDefaultSettings()), lockedQueue, helper,
                processingBlockFactory);
        }
        return;
      }
      // The node is no longer part of the pipeline.
      helper.dropSelf();
      return;
    }
    bool fullPath = first;
    if (!first) {
      const Context* diff = task.findMember("diff");
      if (diff == nullptr) return;
      const auto& diffTree = diff->as<std::shared_ptr<const Context>>();
      if (settingsSlicer->sliceSettings(*diffTree, true).empty()) {
        // Our own settings did not change; the links may have.
        if (relinkNodeIOs(slice, relations)) {
          fetch(slice, lockedQueue, helper, processingBlockFactory);
        }
        return;
      }
      fullPath = true;
    }
    if (fullPath) {
      Context merged =
          vud::data::mergeSettingsContext(slice, Context(settingsSlicer->getDefaultSettings()));
      relinkNodeIOs(merged, relations);
      fetch(merged, lockedQueue, helper, processingBlockFactory);
    }
  };
}

void GenericHandlerBaseImpl::wrapProcessingBlockFunctor(ProcessingBlockConstructor& factory,
                                                        Context& description) {
  if (!factory) {
    blockInfo = Context();
    blockInfo["id"] = vud::utils::generateUUID();
    blockInfo["modification"] = "TALO Agent";
    blockInfo["type"] = description.at("module_handler_name").get_as<std::string>();
    blockInfo["version"] = LANTRIX_BUILD_VERSION;
    blockInfo["config"] = Context();
    return;
  }
  processingBlockFactory = [this, construct = factory](const Context& settings) {
    // Cameras pause while the block is made; the locker lets them go on
    // when it leaves this scope, also by an exception.
    CameraLocker::PseudoLocker cameraPause = CameraLocker::PseudoLocker::make(queue);
    processingBlock.reset();  // the old block goes before the new one is made
    std::shared_ptr<vud::modules::ProcessingBlock> block = construct(settings);
    if (!block) {
      throw std::runtime_error("Processing block constructor of '" + moduleHandlerName +
                               "' returned no block");
    }
    processingBlock = block;
    blockInfo = processingBlock->getBlockInfo();
    return block;
  };
}

bool GenericHandlerBaseImpl::relinkNodeIOs(const Context& nodeSettings,
                                           const Context& relations) {
  struct FinishLinks {
    GenericHandlerBaseImpl& node;
    ~FinishLinks() {
      try {
        node.publishLinks();
      } catch (const std::exception& e) {
        node.log(std::string("relinking: ") + e.what(), logging::error);
      }
    }
  } finish{*this};

  for (const std::string& type : linkedHandlerTypes) taskHandlers.erase(type);
  linkedHandlerTypes.clear();
  std::set<std::string> previous = std::move(linkedNames);
  linkedNames.clear();
  typeToLink.clear();
  std::set<std::string> added;
  auto note = [&previous, &added](const std::string& name) {
    if (previous.erase(name) == 0) added.insert(name);
  };

  const Context* gates = nodeSettings.findMember("gates");
  if (gates == nullptr) return !previous.empty();

  for (const Context& gate : *gates) {
    const std::string kind = gate.at("kind").get_as<std::string>();
    const std::string id = gate.at("id").get_as<std::string>();
    const std::string link = gate.at("internal_link").get_as<std::string>();
    if (kind == "in") {
      auto input = inputs.find(link);
      if (input == inputs.end()) {
        log("Unknown internal link: " + describeGate(link, id, kind), logging::error);
        continue;
      }
      const Context* sources = relations.findMember(id);
      if (sources == nullptr) {
        log(describeGate(link, id, kind) + " is not linked", logging::debug);
        continue;
      }
      for (const Context& source : *sources) {
        const std::string type = source.get_as<std::string>();
        if (linkedNames.count(type) == 0) note(type);
        typeToLink[type] = link;
        linkedNames.insert(type);
        // A system-task handler of the same type keeps its place.
        if (taskHandlers.count(type) == 0) {
          taskHandlers[type] = [functor = input->second.functor](
                                   Queue::Task& task, std::shared_ptr<Queue>&,
                                   AccessHelper& helper) { functor(task, helper); };
          linkedHandlerTypes.insert(type);
        }
      }
      if (linkedNames.count(id) == 0) note(id);
      linkedNames.insert(id);
    } else if (kind == "out") {
      auto output = outputs.find(link);
      if (output == outputs.end()) {
        log("Unknown internal link: " + describeGate(link, id, kind), logging::error);
        continue;
      }
      output->second.taskType = id;
      if (linkedNames.count(id) == 0) note(id);
      linkedNames.insert(id);
    } else {
      log("Unknown kind of link: " + describeGate(link, id, kind), logging::error);
    }
  }
  return !previous.empty() || !added.empty();
}

void GenericHandlerBaseImpl::publishLinks() {
  auto bindings = std::make_shared<const std::map<std::string, std::string>>(typeToLink);
  inbox.provideTypeToLinkConverter([bindings](const std::string& type) -> const std::string& {
    static const std::string unbound;
    auto found = bindings->find(type);
    return found == bindings->end() ? unbound : found->second;
  });
  Queue::Task::__TaskTypeCollection fresh{};
  for (const auto& handler : taskHandlers) fresh.add(handler.first);
  acceptedTaskTypes.swap(fresh);
  std::shared_ptr<Queue> lockedQueue = queue.lock();
  std::shared_ptr<QueueWorkerBase> node = self.lock();
  if (lockedQueue && node) lockedQueue->updateWorkerSubscriptions(std::move(node));
}
