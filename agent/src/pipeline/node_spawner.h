// The node spawner: the standing generic node that keeps the running
// pipeline nodes in step with the compiled node list ("system" /
// "pipelines").
//
// Its only work is its settings fetch: every entry it does not run yet is
// created through the module registry and added to the queue, in list order;
// entries that are gone are forgotten (such a node leaves by itself when its
// own entry vanishes). A node whose entry keeps its "id" but changes its
// "internal_name" would still find its entry, so the spawner signs it off.
//
// Ownership: the queue owns the spawner and every node it creates; the
// spawner keeps weak handles only, in its node context under "nodes_pool".
// Threads: the settings fetch runs on the spawner's own worker thread, so
// passes never overlap.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "queue/queue.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;

// The identity of a running node: its entry's "id" and "internal_name".
struct NodeConfig {
  std::string id;
  std::string internalName;

  bool operator<(const NodeConfig& other) const {
    return id != other.id ? id < other.id : internalName < other.internalName;
  }
  bool operator==(const NodeConfig& other) const {
    return id == other.id && internalName == other.internalName;
  }
};

// The spawner's nodes, by identity.
using NodeSpawnerPool = std::map<NodeConfig, std::weak_ptr<QueueWorkerBase>>;

// Builds the spawner (named "NodeSpawner", settings slice "system") and adds
// it to the queue, which starts it. Call once, after every node kind has
// been registered. Throws std::invalid_argument when the queue is gone.
void addNodeSpawnerHandler(std::weak_ptr<Queue> queue, std::shared_ptr<Logger> logger,
                           std::shared_ptr<ConfigurationPath> paths);

namespace vud::data::context::v2::soo_details {

// Two pool leaves are equal when each pair of handles leads to the same
// worker now (or both to none).
template <>
struct EqualityTrait<std::weak_ptr<QueueWorkerBase>> {
  static constexpr bool comparable = true;
  static bool equal(const std::weak_ptr<QueueWorkerBase>& a,
                    const std::weak_ptr<QueueWorkerBase>& b) {
    return a.lock() == b.lock();
  }
};

}  // namespace vud::data::context::v2::soo_details
