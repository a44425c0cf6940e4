/*
 * Tags each node of the compiled pipeline with the camera streams that reach it and writes the
 * workspace directories into the settings tree. The stream check works in four phases over tables
 * local to one run: it collects nodes, gates and cameras, turns the relations round, spreads the
 * streams with sillyPropagation and writes the outcome back into the nodes. Each phase needs the
 * tables of the ones before it. A failure is wrapped with a heading for its phase, and check()
 * turns that chain into one text.
 */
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
    // The nested causes are flattened into one message here, because a caller that reads just
    // what() would otherwise see the outermost heading alone.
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
    // This runs while a rejection is being built inside a catch block, so an exception leaving
    // here would replace the node's real problem; a placeholder text is returned instead.
    return "%INVALID%";
  }
}

// The reads of the compiled list, which comes from a document: a member of
// another kind is named in the user's terms ("system"/"relations": expected
// an object) rather than by the tree's own texts.
const Context& member(const Context& map, const std::string& key, const std::string& where,
                      bool (Context::*fits)() const, const char* expected) {
  // A map that is no object counts as one without the member, so both cases end in ", missing"; a
  // member of the wrong kind gets the text without that ending. The reference returned points into
  // the map and lives no longer than it.
  const Context* value = map.isObject() ? map.findMember(key) : nullptr;
  if (value == nullptr || !(value->*fits)()) {
    throw std::runtime_error(where + "/" + key + ": expected " + expected +
                             (value == nullptr ? ", missing" : ""));
  }
  return *value;
}

std::string text(const Context& value, const std::string& where) {
  if (!value.is<std::string>()) throw std::runtime_error(where + ": expected a text");
  return value.as<std::string>();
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

  using stream_uuid_check::member;
  using stream_uuid_check::text;
  // Phase 1: nodes.
  Context& pipelines = (*system)["pipelines"];
  for (Context& node : pipelines) {
    try {
      if (!node.isObject()) {
        if (node.empty()) continue;
        throw std::runtime_error("expected an object");
      }
      // A node without an id is left out of the tables, and its gates with it, so a relation that
      // names one of them finds no owner.
      if (!node.contains("id")) continue;
      const std::string id = text(node.at("id"), "id");
      if (const Context* service = node.findMember("preset_source_is_service")) {
        if (!service->is<bool>()) {
          throw std::runtime_error("preset_source_is_service: expected true or false");
        }
        if (service->get<bool>()) services.insert(id);
      }
      std::set<std::string>& own = gates[id];
      if (node.contains("gates")) {
        long index = 0;
        for (const Context& gate : node.at("gates")) {
          const std::string where = "gates/" + std::to_string(index++);
          const std::string gateId =
              text(member(gate, "id", where, &Context::isScalar, "a text"), where + "/id");
          // If two nodes declare the same gate id, the later node owns it.
          owners[gateId] = id;
          own.insert(gateId);
        }
      }
      // Before the propagation, only nodes with a camera have an entry in streams, and those
      // entries are its starting points. A service node's own camera is entered here too.
      if (const Context* camera = node.findMember("color_camera")) {
        streams[id].insert(text(member(*camera, "id", "color_camera", &Context::isScalar,
                                       "a text"),
                                "color_camera/id"));
      }
    } catch (const std::exception&) {
      std::throw_with_nested(
          std::runtime_error("Node format error.\n" + stream_uuid_check::describeNode(node)));
    }
  }

  // Input gates of the standing handlers (the preview's frames) are read
  // from their own part of "static_configuration": known, but no node's.
  if (const Context* statics = settings.findMember("static_configuration")) {
    if (statics->isObject()) {
      for (auto it = statics->kvcbegin(); it != statics->kvcend(); ++it) {
        const auto& [member, part] = *it;
        const Context* own = part.isObject() ? part.findMember("gates") : nullptr;
        if (own == nullptr || !own->isArray()) continue;
        for (const Context& gate : *own) {
          const Context* gateId = gate.isObject() ? gate.findMember("id") : nullptr;
          if (gateId != nullptr && gateId->is<std::string>()) {
            // emplace keeps an owner that is already there, so a pipeline node wins over a
            // standing handler with the same gate id. The owner's name is a path here, for example
            // "static_configuration/preview"; it makes the gate known, while the result phase
            // looks streams up by node id.
            owners.emplace(gateId->as<std::string>(), "static_configuration/" + member);
          }
        }
      }
    }
  }

  // Phase 2: relations, reversed into consumers of each output gate.
  try {
    const Context& relations =
        member(*system, "relations", "system", &Context::isObject, "an object");
    for (auto it = relations.kvcbegin(); it != relations.kvcend(); ++it) {
      const auto& [input, outputs] = *it;
      const std::string where = "system/relations/" + input;
      if (!outputs.isArray()) throw std::runtime_error(where + ": expected an array of gates");
      for (const Context& output : outputs) {
        // The relations list the sources of each input, but the propagation needs the opposite
        // direction: {"ti": ["do"]} becomes consumers["do"] = ["ti"], and an output read by
        // several inputs collects them all.
        consumers[text(output, where + "/*")].push_back(input);
      }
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
      // An entry may exist and still be empty: the propagation creates one for each target it
      // looks at, service nodes among them. Such a node must fall through to the stream it names
      // itself.
      if (found != streams.end() && !found->second.empty()) {
        first = *found->second.begin();
        for (const std::string& stream : found->second) set.push_back(Context(stream));
      } else if (const Context* own = node.findMember("stream_uuid");
                 own != nullptr && own->is<std::string>() && !own->as<std::string>().empty()) {
        // No camera reaches it: the stream it names itself stays (a trace
        // node's, which gets its steps by broadcast, not through links).
        first = own->as<std::string>();
        set.push_back(Context(first));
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
    // A node can be queued several times before its turn; once it has passed on its present set,
    // the further entries are dropped.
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
          // True as soon as the source has one stream the target lacks. Without this test a cycle
          // of ordinary nodes would queue its members again for ever; with it they stop once their
          // sets are equal.
          for (const std::string& stream : source) grows = grows || held.count(stream) == 0;
          if (!grows) continue;
          // A service node gets nothing added but is queued all the same, and then passes on just
          // the set it already has.
          if (services.count(target) == 0) held.insert(source.begin(), source.end());
          work.push_back(target);
          // The target may have had its turn with a smaller set; forgetting that visit lets it
          // pass on the new streams too.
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
  // Missing levels are created on the way, and the neighbours of "paths" stay as they are. The
  // configuration object must be set, since it is read without a test.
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
