#include "settings/reconfiguration_sanity_checker.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "agent_helpers.h"
#include "configuration_path.h"
#include "logger.h"
#include "secret_masking.h"
#include "vud/data/json_serializer.h"

namespace logging = boost::log::trivial;
using Context = vud::data::context::v2::Context;

ReconfigurationSanityChecker::~ReconfigurationSanityChecker() = default;

void ReconfigurationSanityChecker::check(Context& settings) { (void)settings; }

void ReconfigurationSanityChecker::setLogger(std::shared_ptr<Logger> newLogger) {
  logger = std::move(newLogger);
}

// --- Stream identifiers ----------------------------------------------------------

StreamUuidSanityCheck::~StreamUuidSanityCheck() = default;

void StreamUuidSanityCheck::check(Context& settings) {
  try {
    checkImpl(settings);
  } catch (const std::exception& e) {
    throw std::runtime_error("\n" + formatException(e, 0));
  }
}

namespace stream_uuid_check {

// The node as it appears in a rejection; secrets stay hidden, since the
// rejection ends up in the log.
std::string describeNode(const Context& node) {
  try {
    return vud::data::JSONSerializer::serialize(secret_masking::maskedCopy(node), 1, '\t', false);
  } catch (const std::exception&) {
    return "%INVALID%";
  }
}

}  // namespace stream_uuid_check

void StreamUuidSanityCheck::checkImpl(Context& settings) {
  // Nothing compiled yet (a fresh workspace): nothing to give identifiers.
  Context* system = settings.findMember("system");
  if (system == nullptr) return;

  ServiceSet services;
  GateTable gates;
  OwnerTable owners;
  StreamTable streams;
  ConsumerTable consumers;

  // Phase 1: nodes.
  Context& pipelines = (*system)["pipelines"];
  for (Context& node : pipelines) {
    try {
      if (!node.contains("id")) continue;
      const std::string id = node.at("id").as<std::string>();
      if (node.contains("preset_source_is_service") &&
          node.at("preset_source_is_service").as<bool>()) {
        services.insert(id);
      }
      std::set<std::string>& own = gates[id];
      if (node.contains("gates")) {
        for (const Context& gate : node.at("gates")) {
          const std::string gateId = gate.at("id").as<std::string>();
          owners[gateId] = id;
          own.insert(gateId);
        }
      }
      if (node.contains("color_camera")) {
        streams[id].insert(node.at("color_camera").at("id").as<std::string>());
      }
    } catch (const std::exception&) {
      std::throw_with_nested(
          std::runtime_error("Node format error.\n" + stream_uuid_check::describeNode(node)));
    }
  }

  // Phase 2: relations, reversed into consumers of each output gate.
  try {
    const Context& relations = system->at("relations");
    for (auto it = relations.kvcbegin(); it != relations.kvcend(); ++it) {
      const auto& [input, outputs] = *it;
      for (const Context& output : outputs) consumers[output.as<std::string>()].push_back(input);
    }
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("Relations formatting error"));
  }

  // Phase 3: propagation.
  try {
    sillyPropagation(consumers, streams, gates, owners, logger, services);
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("UUID propagation error"));
  }

  // Phase 4: result.
  try {
    for (Context& node : pipelines) {
      if (!node.contains("id")) continue;
      const std::string id = node.at("id").as<std::string>();
      Context set({});
      std::string first;
      auto found = streams.find(id);
      if (found != streams.end() && !found->second.empty()) {
        first = *found->second.begin();
        for (const std::string& stream : found->second) set.push_back(Context(stream));
      }
      node["stream_uuid"] = first;
      node["streams_set"] = std::move(set);
    }
  } catch (const std::exception&) {
    std::throw_with_nested(std::runtime_error("Error during formation of result"));
  }
}

void sillyPropagation(const StreamUuidSanityCheck::ConsumerTable& consumers,
                      StreamUuidSanityCheck::StreamTable& streams,
                      const StreamUuidSanityCheck::GateTable& gates,
                      const StreamUuidSanityCheck::OwnerTable& owners,
                      const std::shared_ptr<Logger>& logger,
                      const StreamUuidSanityCheck::ServiceSet& services) {
  std::vector<std::string> work;
  for (const auto& entry : streams) work.push_back(entry.first);
  std::unordered_set<std::string> visited;

  while (!work.empty()) {
    const std::string current = std::move(work.back());
    work.pop_back();
    if (visited.count(current) != 0) continue;
    // Copied: the stream table may grow (and rehash) below.
    const std::set<std::string> source = streams[current];
    auto ownGates = gates.find(current);
    if (ownGates != gates.end()) {
      for (const std::string& gate : ownGates->second) {
        auto readers = consumers.find(gate);
        if (readers == consumers.end()) continue;
        for (const std::string& input : readers->second) {
          auto owner = owners.find(input);
          if (owner == owners.end()) {
            if (logger) {
              logger->log("StreamUuidSanityCheck::propagation - cannot find gate '" + input +
                              "' in set of linked nodes.",
                          logging::error);
            }
            continue;
          }
          const std::string& target = owner->second;
          std::set<std::string>& held = streams[target];
          bool grows = false;
          for (const std::string& stream : source) grows = grows || held.count(stream) == 0;
          if (!grows) continue;
          if (services.count(target) == 0) held.insert(source.begin(), source.end());
          work.push_back(target);
          visited.erase(target);
        }
      }
    }
    visited.insert(current);
  }
}

// --- Paths -----------------------------------------------------------------------

PathSanityCheck::PathSanityCheck(std::shared_ptr<ConfigurationPath> paths)
    : paths(std::move(paths)) {}

PathSanityCheck::~PathSanityCheck() = default;

void PathSanityCheck::check(Context& settings) {
  Context& out = settings["static_configuration"]["paths"];
  out["lantrix_home_dir"] = paths->homeDir;
  out["config_dir_lantrix"] = paths->configDir;
  out["database_dir_lantrix"] = paths->databaseDir;
  out["html_request_dir"] = paths->htmlRequestDir;
  out["modelzoo_dir"] = paths->modelzooDir;
  out["default_modules_settings_dir"] = paths->modulesSettingsDir;
  out["trash_path"] = paths->trashDir;
  out["defaults_config_dir"] = paths->defaultConfigDir;
  out["uad_templates_dir"] = paths->uadTemplatesDir;
}

ModelZooSanityCheck::~ModelZooSanityCheck() = default;

void ModelZooSanityCheck::check(Context& settings) { (void)settings; }
