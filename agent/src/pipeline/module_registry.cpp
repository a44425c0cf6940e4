#include "pipeline/module_registry.h"

#include <exception>
#include <iostream>

#include "pipeline/node_settings_slicer.h"
#include "qjson_functions.h"
#include "queue/queue.h"
#include "secret_masking.h"
#include "vud/data/json_serializer.h"
#include "vud/utils/uuid.h"

using Context = vud::data::context::v2::Context;

namespace module_registry {

// A kind name becomes a file name inside the modules-settings folder; names
// that could point elsewhere are refused.
bool isSafeFileStem(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace module_registry

std::shared_ptr<QueueWorkerBase> GenericPipelineNodeConstructor::makeHandler(
    std::weak_ptr<Queue> queue, std::shared_ptr<Logger> logger,
    std::shared_ptr<ConfigurationPath> paths, const std::string& nodeIdentifier) {
  description.nodeDescription["node_identifier"] = nodeIdentifier;
  return description.makeHandler(std::move(queue), logger, paths);
}

ModuleRegistry& ModuleRegistry::getInstance() {
  static ModuleRegistry registry;
  return registry;
}

void ModuleRegistry::clear() {
  std::lock_guard<std::mutex> lock(registryMutex);
  modules.clear();
}

Context ModuleRegistry::getDefaultConfigByModuleName(const std::string& directory,
                                                     const std::string& name) {
  if (directory.empty()) return Context();
  if (!module_registry::isSafeFileStem(name)) {
    std::clog << "*ModuleRegistry* Refused defaults file name for module: " << name << std::endl;
    return Context();
  }
  try {
    const std::string text = QJsonFunctions::getFileContents(directory + "/" + name + ".json");
    return vud::data::JSONSerializer::deserialize(text);
  } catch (const std::exception& e) {
    std::clog << "*ModuleRegistry* Could not open config file for module: " << name << e.what()
              << std::endl;
    return Context();
  }
}

void ModuleRegistry::storeModule(const std::string& name, const std::string& defaultsDirectory,
                                 CreateFunction createFunction, Context gatesMeta) {
  std::lock_guard<std::mutex> lock(registryMutex);
  ModuleInfo& info = modules[name];
  info.defaultSettings = getDefaultConfigByModuleName(defaultsDirectory, name);
  info.createFunction = std::move(createFunction);
  info.gatesMeta = std::move(gatesMeta);
}

void ModuleRegistry::registerGenericModule(GenericPipelineNodeConstructor description,
                                           const std::string& defaultsDirectory) {
  std::string name = description.description.getName();
  if (name.empty()) name = "GenericPipelineNodeConstructor";
  Context gatesMeta = description.description.getHandlersInfo();
  CreateFunction create = [kind = std::move(description)](
                              std::weak_ptr<Queue> queue, std::shared_ptr<Logger>& logger,
                              std::shared_ptr<ConfigurationPath>& paths,
                              const std::string& nodeIdentifier) {
    // Building a node moves its functors and package handlers out of the
    // description, and copies share package handler objects: every node
    // gets its own copy with fresh package handlers.
    GenericPipelineNodeConstructor copy = kind;
    performBufferUpdatersCopy(copy.description.nodeDescription);
    return copy.makeHandler(std::move(queue), logger, paths, nodeIdentifier);
  };
  storeModule(name, defaultsDirectory, std::move(create), std::move(gatesMeta));
}

Context ModuleRegistry::getDefaultSettings(const std::string& name) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto found = modules.find(name);
  return found == modules.end() ? Context() : found->second.defaultSettings;
}

ModuleRegistry::CreateFunction ModuleRegistry::getCreateFunction(const std::string& name) {
  std::lock_guard<std::mutex> lock(registryMutex);
  auto found = modules.find(name);
  return found == modules.end() ? CreateFunction() : found->second.createFunction;
}

Context ModuleRegistry::getHandlersInfo() {
  std::lock_guard<std::mutex> lock(registryMutex);
  Context document;
  for (const auto& [name, info] : modules) {
    Context defaults = info.defaultSettings;
    secret_masking::maskSecrets(defaults);
    Context gates;
    gates.reserve(0);  // an empty array even for a kind without links
    Context& member = document[name];
    if (!info.gatesMeta.empty()) {
      member = info.gatesMeta;
      const std::pair<const char*, const char*> groups[] = {
          {"input_handlers", "in"},
          {"output_handlers", "out"},
          {"input_output_handlers", "in"},
          {"input_output_handlers", "out"},
      };
      for (const auto& [group, kind] : groups) {
        const Context* links = info.gatesMeta.findMember(group);
        if (links == nullptr) continue;
        for (const Context& link : *links) {
          const std::string linkName = link.at("link").as<std::string>();
          gates.push_back(Context{{"internal_link", linkName},
                                  {"id", name + "." + linkName + "." + kind},
                                  {"kind", std::string(kind)}});
        }
      }
    }
    member["default_settings"] = defaults;
    defaults["gates"] = std::move(gates);
    defaults["id"] = vud::utils::generateUUID();
    defaults["internal_name"] = name;
    member["default_node_json"] = std::move(defaults);
  }
  return document;
}
