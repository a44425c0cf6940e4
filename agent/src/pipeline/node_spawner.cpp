#include "pipeline/node_spawner.h"

#include <atomic>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "pipeline/generic_handler_constructor.h"
#include "pipeline/module_registry.h"
#include "vud/data/context_path.h"

namespace node_spawner {

using Context = vud::data::context::v2::Context;
using AccessHelper = GenericHandlerConstructor::AccessHelper;
namespace logging = boost::log::trivial;

// For messages: the text a member holds, or "?".
std::string textOf(const Context& value) {
  return value.is<std::string>() ? value.as<std::string>() : std::string("?");
}

// Signs off the nodes of `config.id` that run under another kind: such a
// node still finds its entry by id and would never leave by itself. Nodes
// this pass has met are listed too and stay.
void signOffFormerKinds(NodeSpawnerPool& pool, const NodeSpawnerPool& met,
                        const NodeConfig& config, Queue& queue, AccessHelper& helper) {
  auto former = pool.lower_bound(NodeConfig{config.id, std::string()});
  while (former != pool.end() && former->first.id == config.id) {
    if (former->first.internalName == config.internalName || met.count(former->first) != 0) {
      ++former;
      continue;
    }
    helper.log("Node '" + config.id + "' changed its kind from '" +
                   former->first.internalName + "' to '" + config.internalName +
                   "': the former node is signed off",
               logging::info);
    if (std::shared_ptr<QueueWorkerBase> node = former->second.lock()) {
      queue.signWorkerForDrop(std::move(node));
    }
    former = pool.erase(former);
  }
}

// One pass over the compiled node list.
void spawnPass(const Context& settings, const std::weak_ptr<Queue>& weakQueue,
               std::shared_ptr<Logger> logger, std::shared_ptr<ConfigurationPath> paths,
               AccessHelper& helper) {
  std::shared_ptr<Queue> queue = weakQueue.lock();
  if (!queue) return;
  // No pipeline declared: no nodes, said once until one is declared.
  static const Context kNoNodes;
  const Context* declared = settings.findMember("pipelines");
  Context& warned = helper.getNodeContext()["no_pipeline_warned"];
  if (declared == nullptr || !declared->isArray()) {
    if (!warned.is<bool>()) {
      helper.log("No pipeline is declared (the settings have no \"system\"/\"pipelines\"): "
                 "no nodes run",
                 logging::warning);
      warned = true;
    }
  } else if (warned.is<bool>()) {
    warned.clear();
  }
  const Context& pipelines = declared != nullptr && declared->isArray() ? *declared : kNoNodes;

  Context& poolLeaf = helper.getNodeContext()["nodes_pool"];
  if (poolLeaf.empty()) poolLeaf = NodeSpawnerPool();
  NodeSpawnerPool& pool = poolLeaf.as<NodeSpawnerPool>();

  NodeSpawnerPool fresh;
  std::string firstFailure;
  // The last error an unregistered kind showed: a pass that no longer
  // meets one withdraws it.
  const Context* shownLeaf = helper.getNodeContext().findMember("unregistered_shown");
  const std::string shownBefore =
      shownLeaf != nullptr && shownLeaf->is<std::string>() ? shownLeaf->as<std::string>() : "";
  std::string shown;
  for (const Context& entry : pipelines) {
    const Context* id = entry.findMember("id");
    const Context* kind = entry.findMember("internal_name");
    if (id == nullptr || kind == nullptr) continue;
    // One failing entry must not keep the entries after it from running.
    try {
      NodeConfig config{id->as<std::string>(), kind->as<std::string>()};
      if (fresh.count(config) != 0) continue;  // a repeated entry is one node
      auto known = pool.find(config);
      if (known != pool.end()) {
        fresh.emplace(config, known->second);
        continue;
      }
      signOffFormerKinds(pool, fresh, config, *queue, helper);

      ModuleRegistry::CreateFunction create =
          ModuleRegistry::getInstance().getCreateFunction(config.internalName);
      if (!create) {
        // A stored document (a posted one naming it is refused): said at
        // every pass that meets it, and tried again then.
        const std::string text = "Node '" + config.id + "' is of kind '" + config.internalName +
                                 "', which is not registered: it does not run";
        helper.log(text, logging::error);
        Queue::publishErrorEvent(queue, text);
        // The status document's last error, where the user looks.
        Queue::publishStatusMessage(queue, text);
        shown = text;
        continue;
      }
      std::shared_ptr<QueueWorkerBase> node = create(weakQueue, logger, paths, config.id);
      if (!node) throw std::runtime_error("its create function gave no node");
      queue->addWorker(node);
      // Recorded as soon as it runs, so that no later failure of this pass
      // can make the next pass create it a second time.
      pool.emplace(config, node);
      fresh.emplace(std::move(config), std::move(node));
    } catch (const std::exception& e) {
      std::string text = "Could not create node '" + textOf(*id) + "' of kind '" +
                         textOf(*kind) + "': " + e.what();
      helper.log(text, logging::error);
      if (firstFailure.empty()) firstFailure = std::move(text);
    }
  }
  // Nodes the pass did not meet are forgotten: each leaves by itself once
  // its own entry is gone.
  pool = std::move(fresh);
  if (!shownBefore.empty() && shown.empty()) Queue::withdrawStatusMessage(queue, shownBefore);
  // Set last: a new member may move the others.
  helper.getNodeContext()["unregistered_shown"] = shown;
  if (!firstFailure.empty()) throw std::runtime_error(firstFailure);
}

}  // namespace node_spawner

void addNodeSpawnerHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger> logger,
                           std::shared_ptr<ConfigurationPath> paths) {
  std::shared_ptr<Queue> lockedQueue = queue.lock();
  if (!lockedQueue) throw std::invalid_argument("addNodeSpawnerHandler: the queue is gone");

  // Added during the agent's start-up, the spawner holds it until its first
  // pass has added the nodes: until then a request meant for a node would
  // reach nobody although the local API answered it.
  std::shared_ptr<std::atomic<bool>> holding;
  if (lockedQueue->startingUp()) {
    lockedQueue->beginStartUp();
    holding = std::make_shared<std::atomic<bool>>(true);
  }
  GenericHandlerConstructor description(
      "NodeSpawner",
      vud::data::ContextPath() / vud::data::ContextPath::StringEntry("system"));
  description.addSettingsFetchHandler(
      [queue, logger, paths, holding](const vud::data::context::v2::Context& settings,
                                      std::shared_ptr<Queue>&,
                                      GenericHandlerConstructor::AccessHelper& helper,
                                      GenericHandlerConstructor::ProcessingBlockConstructor&) {
        struct Release {
          const std::shared_ptr<std::atomic<bool>>& holding;
          const std::weak_ptr<Queue>& queue;
          ~Release() {
            if (!holding || !holding->exchange(false)) return;
            if (std::shared_ptr<Queue> live = queue.lock()) live->endStartUp();
          }
        } release{holding, queue};
        node_spawner::spawnPass(settings, queue, logger, paths, helper);
      });
  std::shared_ptr<Logger> nodeLogger = logger;
  std::shared_ptr<ConfigurationPath> nodePaths = paths;
  lockedQueue->addWorker(description.makeHandler(queue, nodeLogger, nodePaths));
}
