// ModuleRegistry: the process-wide table of node kinds.
//
// For every kind name (the "internal_name" of a module entry of the pipeline
// declaration) it keeps the kind's default settings, read once from
// "<modules-settings folder>/<kind>.json", the function that creates one node
// of the kind, and the kind's gates description. Filled once at start-up on
// the main thread; read afterwards by the node spawner, by every node being
// built (its defaults) and by the local HTTP API (the modules-information
// document). Every member function but the static file reader holds the
// registry's mutex; every result is a copy.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "pipeline/generic_handler_constructor.h"
#include "queue/queue.h"
#include "pipeline/static_gate_meta_registry.h"
#include "vud/data/context.h"

class ConfigurationPath;
class Logger;
class Queue;
class QueueWorkerBase;

// A generic node kind as the registry takes it: a description by value.
class GenericPipelineNodeConstructor {
 public:
  GenericPipelineNodeConstructor(GenericHandlerConstructor description)  // NOLINT: implicit
      : description(std::move(description)) {}

  // Writes the node identifier into this copy's description and builds a
  // node from it (neither started nor in the queue).
  std::shared_ptr<QueueWorkerBase> makeHandler(std::weak_ptr<Queue> queue,
                                               std::shared_ptr<Logger> logger,
                                               std::shared_ptr<ConfigurationPath> paths,
                                               const std::string& nodeIdentifier);

  GenericHandlerConstructor description;
};

class ModuleRegistry {
 public:
  using Context = vud::data::context::v2::Context;
  // (queue, logger, paths, node identifier) -> a new worker, not started.
  using CreateFunction = std::function<std::shared_ptr<QueueWorkerBase>(
      std::weak_ptr<Queue>, std::shared_ptr<Logger>&, std::shared_ptr<ConfigurationPath>&,
      const std::string&)>;

  struct ModuleInfo {
    Context defaultSettings;
    CreateFunction createFunction;
    Context gatesMeta;
  };

  static ModuleRegistry& getInstance();

  // Registers (or replaces) a generic kind under the description's name,
  // "GenericPipelineNodeConstructor" when that is empty.
  template <typename T>
  void registerModule(T description, const std::string& defaultsDirectory) {
    static_assert(std::is_convertible_v<T, GenericPipelineNodeConstructor>,
                  "registerModule takes a generic node description");
    registerGenericModule(GenericPipelineNodeConstructor(std::move(description)),
                          defaultsDirectory);
  }

  // Registers (or replaces) an array kind (a GenericHandlersArrayConstructor)
  // under its template's name, "GenericHandlersArrayConstructor" when that
  // is empty. Every node made of it starts a separate array.
  template <typename T>
  void registerModuleAsArray(T description, const std::string& defaultsDirectory) {
    std::string name = description.getName();
    if (name.empty()) name = "GenericHandlersArrayConstructor";
    Context gatesMeta = description.description.getHandlersInfo();
    CreateFunction create = [kind = std::move(description)](
                                std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                                std::shared_ptr<ConfigurationPath>& paths,
                                const std::string& nodeIdentifier) {
      T copy = kind;
      return copy.createAndAddToQueue(std::move(queue), logger, paths, nodeIdentifier);
    };
    storeModule(name, defaultsDirectory, std::move(create), std::move(gatesMeta));
  }

  // Registers (or replaces) a hand-written handler class under its type name
  // without namespace, with the gates of StaticGateMetaRegistry<T> as they
  // are now. Its nodes are T(queue, logger, paths, node identifier).
  template <typename T>
  void registerClassicModule(const std::string& defaultsDirectory) {
    static_assert(std::is_base_of_v<QueueWorkerBase, T>,
                  "a hand-written node kind is a QueueWorkerBase");
    static_assert(std::is_constructible_v<T, std::weak_ptr<Queue>, std::shared_ptr<Logger>&,
                                          std::shared_ptr<ConfigurationPath>&, const std::string&>,
                  "a hand-written node kind is made from (queue, logger, paths, node id)");
    CreateFunction create = [](std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                               std::shared_ptr<ConfigurationPath>& paths,
                               const std::string& nodeIdentifier) -> std::shared_ptr<QueueWorkerBase> {
      return std::make_shared<T>(std::move(queue), logger, paths, nodeIdentifier);
    };
    storeModule(GenericHandlerConstructor::shortTypeName<T>(), defaultsDirectory,
                std::move(create), StaticGateMetaRegistry<T>::get().retrieveGatesMeta());
  }

  // The kind's defaults file "<directory>/<name>.json" as a tree. A missing
  // or unreadable file gives the empty tree silently; malformed JSON gives
  // the empty tree and one line on std::clog. Names that could leave the
  // directory ("/", "\", "." and ".." components, NUL) and an empty directory
  // read nothing. Takes no lock.
  static Context getDefaultConfigByModuleName(const std::string& directory,
                                              const std::string& name);

  // A copy of the kind's defaults; the empty tree for an unknown kind.
  Context getDefaultSettings(const std::string& name);
  // A copy of the kind's create function; empty for an unknown kind.
  CreateFunction getCreateFunction(const std::string& name);
  // One member per kind: its gate groups, "default_settings" and a ready
  // module entry "default_node_json". Secrets are masked
  // (secret_masking.h).
  Context getHandlersInfo();

  // Forgets every kind. The registry lives as long as the process, so tests
  // call this to start from a known set of kinds.
  void clear();

 private:
  ModuleRegistry() = default;

  void registerGenericModule(GenericPipelineNodeConstructor description,
                             const std::string& defaultsDirectory);
  void storeModule(const std::string& name, const std::string& defaultsDirectory,
                   CreateFunction createFunction, Context gatesMeta);

  std::mutex registryMutex;
  std::unordered_map<std::string, ModuleInfo> modules;
};
