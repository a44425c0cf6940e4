#include "pipeline/dunc_compiler.h"

#include <iostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vud/data/context_path.h"
#include "vud/data/context_path_serializer.h"
#include "vud/data/zelkit_utils.h"

namespace dunc_compiler_helpers {

using vud::data::context::v2::Context;

// {"pipelines": [], "relations": {}}
Context emptyCompiledList() {
  Context result;
  result["pipelines"] = Context({});
  result["relations"] = Context(Context::Holder::adopt(new Context::MapContextBase()));
  return result;
}

// The list under `key` of a relations map, an empty array when it was
// missing, so that a declared key without sources still stands as a list.
Context& relationList(Context& relations, const std::string& key) {
  Context& list = relations[key];
  if (!list.isArray()) list = Context({});
  return list;
}

// The member `key` of a declaration's entry or gate; a missing one is the
// user's omission, named with `where`, not a bare "map::at".
const Context& requiredMember(const Context& object, const char* key, const std::string& where) {
  const Context* member = object.isObject() ? object.findMember(key) : nullptr;
  if (member == nullptr) throw std::runtime_error(where + ": \"" + key + "\" is missing");
  return *member;
}

// The gates that standing handlers declare in their parts of
// "static_configuration"; an entry without a text "id" is none.
std::set<DUNCCompiler::GateInfo> standingGates(const Context& settings) {
  std::set<DUNCCompiler::GateInfo> gates;
  const Context* statics = settings.findMember("static_configuration");
  if (statics == nullptr || !statics->isObject()) return gates;
  for (const Context& part : *statics) {
    const Context* own = part.findMember("gates");
    if (own == nullptr || !own->isArray()) continue;
    for (const Context& gate : *own) {
      const Context* id = gate.findMember("id");
      const Context* kind = gate.findMember("kind");
      if (id == nullptr || !id->is<std::string>()) continue;
      const bool output =
          kind != nullptr && kind->is<std::string>() && kind->as<std::string>() == "out";
      gates.insert({id->as<std::string>(), output});
    }
  }
  return gates;
}

}  // namespace dunc_compiler_helpers

void DUNCCompiler::refuseUnknownNames(std::function<bool(const std::string&)> isKind) {
  _is_kind = std::move(isKind);
}

std::set<std::string> DUNCCompiler::declarationsOf(const Context& declaration,
                                                   const Context& settings) {
  std::set<std::string> found;
  // Each declaration is walked once, so one that uses itself ends too.
  std::function<void(const Context&)> walk = [&](const Context& level) {
    const Context* entries = level.isObject() ? level.findMember("pipelines") : nullptr;
    if (entries == nullptr || !entries->isArray()) return;
    for (const Context& entry : *entries) {
      if (!entry.isObject()) continue;
      const Context* preset = entry.findMember("is_preset");
      const Context* service = entry.findMember("is_service");
      const bool uses = (preset != nullptr && preset->is<bool>() && preset->get<bool>()) ||
                        (service != nullptr && service->is<bool>() && service->get<bool>());
      const Context* name = entry.findMember("internal_name");
      if (!uses || name == nullptr || !name->is<std::string>()) continue;
      const Context* used =
          settings.isObject() ? settings.findMember(name->as<std::string>()) : nullptr;
      if (used != nullptr && found.insert(name->as<std::string>()).second) walk(*used);
    }
  };
  walk(declaration);
  return found;
}

bool DUNCCompiler::GateInfo::operator<(const GateInfo& other) const {
  if (id != other.id) return id < other.id;
  return !is_output && other.is_output;
}

DUNCCompiler::DUNCCompiler()
    : DUNCCompiler(std::make_unique<DUNCCompilerLogger>([](std::string line) {
        std::cout << line << '\n' << std::flush;
      })) {}

DUNCCompiler::DUNCCompiler(std::unique_ptr<DUNCCompilerLogger> logger)
    : _logger(logger ? std::move(logger) : std::make_unique<DUNCCompilerLogger>()) {}

DUNCCompiler::Context DUNCCompiler::compile(const Context& declaration, const Context& settings) {
  GateTable outer_gates;
  DependencyTable dependencies;
  ServiceTable services;
  const Context no_overrides;
  // The bounds are per compile; the issued identifiers are not.
  _compiled_nodes = 0;
  _preset_instances = 0;
  _bound_reached = false;
  _failed_declaration.clear();
  _standing_gates = dunc_compiler_helpers::standingGates(settings);

  Context result = compileImpl(declaration, settings, outer_gates, dependencies, services,
                               no_overrides, std::string(), false, 0);
  if (!outer_gates.empty()) _logger->warn("Compiled source is probably a preset.");
  return result;
}

DUNCCompiler::Context DUNCCompiler::compileImpl(
    Context source, const Context& settings, GateTable& outer_gates, DependencyTable& dependencies,
    ServiceTable& services, const Context& override_values, const std::string& instance_name,
    bool is_service, std::uint64_t depth) {
  if (depth == 0) {
    _logger->log("Processing root source...");
  } else {
    _logger->log("Processing preset '" + instance_name + "'");
    if (depth > kMaxDepth) {
      _logger->error("Presets nesting too deep");
      return Context();
    }
  }

  Context result = dunc_compiler_helpers::emptyCompiledList();
  GateTable local_gates;

  processDependencies(source, local_gates, dependencies);
  processOverrideParams(source, override_values);

  Context no_pipelines;
  Context* source_pipelines = source.findMember("pipelines");
  modulesAndPresetsProcessing(source_pipelines ? *source_pipelines : no_pipelines,
                              result["pipelines"], settings, result, depth, instance_name,
                              is_service, local_gates, dependencies, services);

  processGates(source, outer_gates, local_gates);
  processRelations(source, result["relations"], local_gates);

  if (depth == 0) {
    checkDependenciesAreFullfilled(dependencies, services);
    insertCompiledServices(result, dependencies, services, local_gates);
    _logger->log("Finished processing of root source.");
  } else {
    _logger->log("Finished processing of preset '" + instance_name + "'");
  }
  return result;
}

void DUNCCompiler::modulesAndPresetsProcessing(
    Context& source_pipelines, Context& result_pipelines, const Context& settings, Context& result,
    std::uint64_t depth, const std::string& instance_name, bool is_service, GateTable& local_gates,
    DependencyTable& dependencies, ServiceTable& services) {
  // Services first, so that the presets of this level that depend on them
  // find their gates.
  const std::size_t count = source_pipelines.size();
  std::vector<long> order;
  order.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (source_pipelines[static_cast<long>(i)].get<bool>("is_service", false)) {
      order.push_back(static_cast<long>(i));
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!source_pipelines[static_cast<long>(i)].get<bool>("is_service", false)) {
      order.push_back(static_cast<long>(i));
    }
  }

  const std::string depth_text = std::to_string(depth);
  for (const long index : order) {
    if (_bound_reached) return;
    Context& entry = source_pipelines[index];

    const Context* internal_name = entry.findMember("internal_name");
    if (internal_name == nullptr) {
      _logger->warn("No internal name specified in module at index " + std::to_string(index) +
                    ". Interpreting it as a standalone data block.");
      continue;
    }
    const bool entry_is_service = entry.get<bool>("is_service", false);
    const bool entry_is_preset = entry.get<bool>("is_preset", false);

    if (!entry_is_service && !entry_is_preset) {
      // --- Module entry: copied whole, identifiers replaced.
      if (!admitNode()) return;
      Context node = entry;
      const std::string declared_id = node["id"].as<std::string>();
      if (_is_kind && !_is_kind(internal_name->as<std::string>())) {
        throw std::runtime_error("entry \"" + declared_id + "\": \"" +
                                 internal_name->as<std::string>() +
                                 "\" is not a registered node kind");
      }
      std::string node_id;
      if (instance_name.empty()) {
        node_id = generateNewID(declared_id, std::string(), std::string());
      } else {
        node["preset_source"] = instance_name;
        if (is_service) node["preset_source_is_service"] = true;
        node_id = generateNewID(declared_id, instance_name, depth_text);
      }

      Context* gates = node.findMember("gates");
      if (gates == nullptr) {
        node["gates"] = Context({});
      } else {
        const std::size_t gate_count = gates->size();
        for (std::size_t g = 0; g < gate_count; ++g) {
          Context& gate = (*gates)[static_cast<long>(g)];
          const std::string gate_id = gate["id"].as<std::string>();
          const bool is_output =
              dunc_compiler_helpers::requiredMember(gate, "kind", "gate \"" + gate_id + "\"")
                  .as<std::string>() == "out";
          const std::string new_gate_id = generateNewID(gate_id, instance_name, node_id);
          local_gates[GateInfo{gate_id, is_output}] = GateInfo{new_gate_id, is_output};
          gate["id"] = new_gate_id;
        }
      }
      node["id"] = node_id;
      result_pipelines.push_back(std::move(node));
      continue;
    }

    // --- Preset or service entry: compiled as a level of its own.
    const std::string preset_name = internal_name->as<std::string>();
    const Context* declaration = settings.findMember(preset_name);
    if (declaration == nullptr) {
      if (_is_kind) {
        const Context* id = entry.findMember("id");
        throw std::runtime_error(
            "entry \"" + (id != nullptr && id->is<std::string>() ? id->as<std::string>() : "?") +
            "\": \"" + preset_name + "\" is not a settings document");
      }
      _logger->error("Trying to use nonexistent preset '" + preset_name + "'");
      continue;
    }
    if (!admitPresetInstance()) return;
    const std::string entry_id =
        dunc_compiler_helpers::requiredMember(entry, "id", "entry of \"" + preset_name + "\"")
            .as<std::string>();
    const std::string instance =
        generateNewID(entry_id, instance_name, preset_name + "@" + depth_text);

    GateTable preset_gates;
    Context compiled;
    try {
      compiled = compileImpl(*declaration, settings, preset_gates, dependencies, services, entry,
                             instance, entry_is_service, depth + 1);
    } catch (...) {
      // The innermost declaration is the one at fault.
      if (_failed_declaration.empty()) _failed_declaration = preset_name;
      throw;
    }

    const std::string where = "entry \"" + entry_id + "\" of \"" + preset_name + "\"";
    const Context& entry_gates = dunc_compiler_helpers::requiredMember(entry, "gates", where);
    const std::size_t gate_count = entry_gates.size();
    for (std::size_t g = 0; g < gate_count; ++g) {
      const Context& gate = entry_gates[static_cast<long>(g)];
      const std::string gate_where = where + ", gate " + std::to_string(g);
      const std::string kind =
          dunc_compiler_helpers::requiredMember(gate, "kind", gate_where).as<std::string>();
      const std::string gate_id =
          dunc_compiler_helpers::requiredMember(gate, "id", gate_where).as<std::string>();
      const std::string link =
          dunc_compiler_helpers::requiredMember(gate, "internal_link", gate_where)
              .as<std::string>();
      const bool is_output = kind == "out";
      const auto found = preset_gates.find(GateInfo{link, is_output});
      if (found == preset_gates.end()) {
        _logger->error("Unidentified internal link info:\n\t(" + link + ", " + gate_id + ", " +
                       kind + ")");
      } else {
        local_gates[GateInfo{gate_id, is_output}] = found->second;
      }
    }

    if (!entry_is_service) {
      mergePipelineDeclarations(result, compiled);
    } else {
      // Its entries wait for the end of the compile; the presets that depend
      // on it see this level's gates as they stand now.
      _service_gates[entry_id] = local_gates;
      services[instance] = std::move(compiled);
    }
  }
}

void DUNCCompiler::processDependencies(Context& source, GateTable& local_gates,
                                       DependencyTable& dependencies) {
  Context* records = source.findMember("dependencies");
  if (records == nullptr || records->size() == 0) return;
  const std::size_t count = records->size();
  for (std::size_t i = 0; i < count; ++i) {
    const Context& record = (*records)[static_cast<long>(i)];
    const std::string preset_name = record.at("preset_name").as<std::string>();
    const std::string node_name = record.at("node_name").as<std::string>();

    DependenciesInfo& info = dependencies[node_name];
    if (info.count == 0) info.preset_name = preset_name;
    ++info.count;

    const auto service = _service_gates.find(node_name);
    if (service == _service_gates.end()) continue;
    // Mappings already present win.
    local_gates.insert(service->second.begin(), service->second.end());
  }
}

void DUNCCompiler::processOverrideParams(Context& source, const Context& override_values) const {
  const Context* declared = source.findMember("override_params");
  if (declared == nullptr || declared->empty()) return;
  // A path may reach the parameters themselves (or the whole declaration):
  // walk a copy so that replacing them cannot pull the map from under us.
  const Context params = *declared;
  // The matches below are found by constant reads and written through, so
  // `source` must not share nodes with any copy (`params` included).
  source.makeExclusive();

  for (const auto& [name, param] : params.items()) {
    const Context* raw_link = param.findMember("raw_link");
    const Context* default_value = param.findMember("default_value");
    if (raw_link == nullptr || default_value == nullptr) {
      _logger->error("Non-compliant path of override parameter: '" + name + "'");
      continue;
    }
    if (!raw_link->is<std::string>()) {
      _logger->error("Raw link is not a string in a parameter: '" + name + "'");
      continue;
    }
    if (default_value->isObject() && default_value->findMember("$ref") != nullptr) {
      _logger->warn("Default value of override parameter not found: '" + name + "'");
    }

    const Context* value = override_values.findMember(name);
    if (value == nullptr) continue;
    const auto tokens = vud::data::ContextPathSerializer::tokenize(raw_link->as<std::string>());
    const vud::data::ContextPath path =
        vud::data::ContextPathSerializer::buildPath(tokens.begin(), tokens.end(), false, 0);
    // The matches are places of `source`, which this level owns. All lie at
    // the same depth, so no match is inside another one.
    for (const Context* target : path.getAllMatching(source)) {
      *const_cast<Context*>(target) = *value;
    }
  }
}

void DUNCCompiler::processGates(Context& source, GateTable& outer_gates,
                                GateTable& local_gates) const {
  Context* publications = source.findMember("gates");
  if (publications == nullptr) return;
  const std::size_t count = publications->size();
  for (std::size_t i = 0; i < count; ++i) {
    Context& publication = (*publications)[static_cast<long>(i)];
    const std::string id = publication["id"].as<std::string>();
    const std::string kind = publication["kind"].as<std::string>();
    const std::string link = publication["internal_link"].as<std::string>();
    const bool is_output = kind == "out";

    const auto found = local_gates.find(GateInfo{id, is_output});
    if (found == local_gates.end()) {
      _logger->error("Internal link '" + link + "' (" + kind + ", '" + id + "') was not remapped.");
      continue;
    }
    outer_gates[GateInfo{link, is_output}] = found->second;
  }
}

void DUNCCompiler::processRelations(Context& source, Context& result_relations,
                                    GateTable& local_gates) const {
  Context& relations = source.at("relations");
  if (relations.empty()) return;
  for (auto& [key, sources] : relations.items()) {
    std::string new_key = key;
    const auto input = local_gates.find(GateInfo{key, false});
    if (input == local_gates.end()) {
      if (_standing_gates.count(GateInfo{key, false}) == 0) {
        _logger->warn("Unknown remapped input identifier: " + key);
      }
    } else {
      new_key = input->second.id;
    }

    Context& list = dunc_compiler_helpers::relationList(result_relations, new_key);
    const std::size_t count = sources.size();
    for (std::size_t i = 0; i < count; ++i) {
      const std::string output_id = sources[static_cast<long>(i)].as<std::string>();
      const auto output = local_gates.find(GateInfo{output_id, true});
      if (output == local_gates.end()) {
        if (_standing_gates.count(GateInfo{output_id, true}) == 0) {
          _logger->warn("Unknown remapped output identifier: " + output_id);
        }
        list.push_back(output_id);
      } else {
        list.push_back(output->second.id);
      }
    }
  }
}

void DUNCCompiler::mergePipelineDeclarations(Context& destination, Context& source) {
  if (Context* pipelines = source.findMember("pipelines")) {
    Context& target = destination["pipelines"];
    if (!target.isArray()) target = Context({});
    target.reserve(target.size() + pipelines->size());
    for (Context& node : *pipelines) target.push_back(std::move(node));
  }
  Context* relations = source.findMember("relations");
  if (relations == nullptr || relations->empty()) return;
  Context& target = destination["relations"];
  for (auto& [key, sources] : relations->items()) {
    Context& list = dunc_compiler_helpers::relationList(target, key);
    for (Context& output : sources) list.push_back(std::move(output));
  }
}

void DUNCCompiler::checkDependenciesAreFullfilled(const DependencyTable& dependencies,
                                                  const ServiceTable& services) {
  for (const auto& [name, info] : dependencies) {
    if (info.count == 0 || services.count(name) != 0) continue;
    _logger->error("Missing service node '" + name + "' required by preset '" + info.preset_name +
                   "'");
  }
}

void DUNCCompiler::insertCompiledServices(Context& result, const DependencyTable& dependencies,
                                          const ServiceTable& services,
                                          GateTable& /*local_gates*/) {
  for (const auto& [name, compiled] : services) {
    Context service = compiled;
    const auto users = dependencies.find(name);
    if (users == dependencies.end()) {
      _logger->warn("Service node '" + name + "' has no presets dependent on it");
    } else if (Context* pipelines = service.findMember("pipelines")) {
      for (Context& node : *pipelines) node["ref_count"] = users->second.count;
    }
    mergePipelineDeclarations(result, service);
  }
}

std::string DUNCCompiler::generateNewID(std::string base, const std::string& scope,
                                        const std::string& salt) {
  int derivations = 0;
  if (!scope.empty()) {
    derivations = 1;
    base = vud::data::deterministicUUID(base + salt + scope);
  }
  while (_issued_ids.count(base) != 0) {
    ++derivations;
    base = vud::data::deterministicUUID(base + salt + scope);
    if (derivations == kDerivationWarning) {
      _logger->warn("WARNING, deterministic UUID generation is overloaded!\n");
    }
  }
  _issued_ids.insert(base);
  return base;
}

bool DUNCCompiler::admitNode() {
  if (_bound_reached) return false;
  if (_compiled_nodes == kMaxCompiledNodes) {
    _bound_reached = true;
    _logger->error("Too many compiled nodes (limit " + std::to_string(kMaxCompiledNodes) +
                   "): the remaining entries are left out");
    return false;
  }
  ++_compiled_nodes;
  return true;
}

bool DUNCCompiler::admitPresetInstance() {
  if (_bound_reached) return false;
  if (_preset_instances == kMaxPresetInstances) {
    _bound_reached = true;
    _logger->error("Too many preset instances (limit " + std::to_string(kMaxPresetInstances) +
                   "): the remaining entries are left out");
    return false;
  }
  ++_preset_instances;
  return true;
}
