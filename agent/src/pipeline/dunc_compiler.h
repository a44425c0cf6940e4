// The pipeline compiler: flattens the declarative pipeline of the settings
// (presets, services, gates, relations, dependencies, override parameters)
// into the compiled node list that the settings store keeps under "system".
//
// A declaration:
//   {"pipelines": [
//      {"internal_name": "Reader", "id": "cam", "gates": [
//         {"id": "frames", "kind": "out", "internal_link": "output"}]},
//      {"internal_name": "face_preset", "is_preset": true, "id": "faces",
//       "threshold": 0.7,
//       "gates": [{"id": "in", "kind": "in", "internal_link": "frames_in"}]}],
//    "relations": {"in": ["frames"]}}
// compiles to {"pipelines": [...], "relations": {...}} in which every node,
// gate and preset instance has an identifier unique in the whole list. Root
// identifiers stay as written while free; every other one is a name-based
// UUID, so the same declaration always compiles to the same identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "pipeline/dunc_compiler_logger.h"
#include "vud/data/context.h"

// One compiler serves one compile: the identifiers it has issued stay taken,
// so a second compile by the same object gives all-new identifiers. Not
// synchronised; the compile runs on the caller's thread.
//
// Only malformed structure that the tree itself rejects ends a compile, with
// the tree's exception (std::out_of_range "map::at: no member ...", std::runtime_error
// "Context type mismatch: ...") or, for an override path that does not
// parse, the path reader's ("ContextPath::buildPath: ..."); everything else
// is reported through the logger and the compile goes on.
class DUNCCompiler {
 public:
  using Context = vud::data::context::v2::Context;

  // A gate as written at one level (key of a gate table) or as it stands in
  // the compiled list (value).
  struct GateInfo {
    std::string id;
    bool is_output = false;

    bool operator<(const GateInfo& other) const;
  };
  using GateTable = std::map<GateInfo, GateInfo>;

  // Who needs a service: the preset named by the first dependency record on
  // it, and how many records name it.
  struct DependenciesInfo {
    std::string preset_name;
    std::uint64_t count = 0;
  };
  // By the "node_name" of the dependency records.
  using DependencyTable = std::map<std::string, DependenciesInfo>;
  // Compiled service declarations by instance name; merged at the end.
  using ServiceTable = std::map<std::string, Context>;

  // The root is depth 0, so presets nest at most this deep.
  static constexpr std::uint64_t kMaxDepth = 6;
  // Derivations of one identifier after which the generator warns.
  static constexpr int kDerivationWarning = 100;
  // A preset used several times at each level fans out exponentially (every
  // node is a thread later, every preset instance a compile level): past
  // these bounds the compile reports an error once and adds nothing more.
  static constexpr std::size_t kMaxCompiledNodes = 1000;
  static constexpr std::size_t kMaxPresetInstances = 1000;

  // Lines go to standard output.
  DUNCCompiler();
  // Takes over `logger`; a null one drops the lines.
  explicit DUNCCompiler(std::unique_ptr<DUNCCompilerLogger> logger);

  // The compiled node list of `declaration`; presets and services are looked
  // up by name among the members of `settings`. Relations may name the gates
  // that standing handlers declare in their parts of "static_configuration"
  // (the preview's "gates"): those are used as written, without a warning.
  Context compile(const Context& declaration, const Context& settings);

  // From now on an entry that names nothing known ends the compile: a module
  // entry whose "internal_name" `isKind` does not know, a preset or service
  // entry whose declaration is not among the settings. Without it such an
  // entry is reported and left out, as while the kinds are not registered
  // yet.
  void refuseUnknownNames(std::function<bool(const std::string&)> isKind);
  // After a compile that threw: the member name of the preset or service
  // declaration being compiled when it failed, "" for the root declaration.
  const std::string& failedDeclaration() const { return _failed_declaration; }
  // The members of `settings` that a compile of `declaration` reads as
  // preset or service declarations, at any depth. Override values are not
  // applied: an entry that only an override would point at another
  // declaration is read as written.
  static std::set<std::string> declarationsOf(const Context& declaration, const Context& settings);

  // The steps of compile, one per stage of a level.

  // One level: `source` is this level's own copy of its declaration.
  Context compileImpl(Context source, const Context& settings, GateTable& outer_gates,
                      DependencyTable& dependencies, ServiceTable& services,
                      const Context& override_values, const std::string& instance_name,
                      bool is_service, std::uint64_t depth);
  void modulesAndPresetsProcessing(Context& source_pipelines, Context& result_pipelines,
                                   const Context& settings, Context& result, std::uint64_t depth,
                                   const std::string& instance_name, bool is_service,
                                   GateTable& local_gates, DependencyTable& dependencies,
                                   ServiceTable& services);
  void processDependencies(Context& source, GateTable& local_gates, DependencyTable& dependencies);
  void processOverrideParams(Context& source, const Context& override_values) const;
  void processGates(Context& source, GateTable& outer_gates, GateTable& local_gates) const;
  void processRelations(Context& source, Context& result_relations, GateTable& local_gates) const;
  // Appends the source's nodes and relation lists to the destination's; the
  // source's elements are moved out (left empty), as every caller drops it.
  static void mergePipelineDeclarations(Context& destination, Context& source);
  void checkDependenciesAreFullfilled(const DependencyTable& dependencies,
                                      const ServiceTable& services);
  void insertCompiledServices(Context& result, const DependencyTable& dependencies,
                              const ServiceTable& services, GateTable& local_gates);
  // `base` while it is free and `scope` is empty; otherwise the first free
  // identifier of the chain UUID(base + salt + scope), UUID(that + salt +
  // scope), ...; the result is taken.
  std::string generateNewID(std::string base, const std::string& scope, const std::string& salt);

 private:
  // False once a bound has been reached: the report is made then, and from
  // there on no entry is compiled.
  bool admitNode();
  bool admitPresetInstance();

  std::unique_ptr<DUNCCompilerLogger> _logger;
  std::set<std::string> _issued_ids;
  std::map<std::string, GateTable> _service_gates;
  std::size_t _compiled_nodes = 0;
  std::size_t _preset_instances = 0;
  bool _bound_reached = false;
  // The standing handlers' gates of the compile's settings.
  std::set<GateInfo> _standing_gates;
  std::function<bool(const std::string&)> _is_kind;
  std::string _failed_declaration;
};
