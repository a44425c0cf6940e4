/*
 * Drives the compiler with roots and settings written as JSON and compares the node list, the
 * relations and the log it produces. fromJson builds the Context trees, makeCompiler ties a
 * compiler to a vector that collects its log lines, and compileWith runs one compile and packs the
 * result with shortened lines. Expected identifiers are spelled as U(...) formulas, which
 * expandIds turns into real UUIDs just before the comparison. Identifiers a compiler has handed
 * out stay taken after the compile, so tests that need predictable names build a fresh compiler,
 * and a few reuse one on purpose.
 */
#include "pipeline/dunc_compiler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "vud/data/zelkit_utils.h"

namespace dunc_compiler_test {

using nlohmann::json;
using vud::data::context::v2::Context;

// --- Tree helpers ------------------------------------------------------------

Context emptyMap() { return Context(Context::Holder::adopt(new Context::MapContextBase())); }

// JSON as the settings hold it: non-negative integers unsigned 64-bit,
// negative ones signed, other numbers double.
Context fromJson(const json& j) {
  // Recurses into containers, so the whole tree is converted. The parser marks an integer without
  // a sign as unsigned, so 3 becomes uint64, -3 int64 and 0.5 double; an integer too large for 64
  // bits arrives as a double.
  switch (j.type()) {
    case json::value_t::object: {
      Context c = emptyMap();
      for (const auto& [key, value] : j.items()) c[key] = fromJson(value);
      return c;
    }
    case json::value_t::array: {
      Context c = Context({});
      for (const json& value : j) c.push_back(fromJson(value));
      return c;
    }
    case json::value_t::string:
      return Context(j.get<std::string>());
    case json::value_t::boolean:
      return Context(j.get<bool>());
    case json::value_t::number_unsigned:
      return Context(j.get<std::uint64_t>());
    case json::value_t::number_integer:
      return Context(j.get<std::int64_t>());
    case json::value_t::number_float:
      return Context(j.get<double>());
    default:
      return Context();
  }
}

// For failure messages only; a leaf of another type shows its type name.
json toJson(const Context& c) {
  if (c.isObject()) {
    json j = json::object();
    for (const auto& [key, value] : c.items()) j[key] = toJson(value);
    return j;
  }
  if (c.isArray()) {
    json j = json::array();
    for (const Context& value : c) j.push_back(toJson(value));
    return j;
  }
  if (c.empty()) return nullptr;
  if (c.is<std::string>()) return c.get<std::string>();
  if (c.is<bool>()) return c.get<bool>();
  if (c.is<std::uint64_t>()) return c.get<std::uint64_t>();
  if (c.is<std::int64_t>()) return c.get<std::int64_t>();
  if (c.is<double>()) return c.get<double>();
  return "<" + c.get_contained_typename() + ">";
}

// Expected identifiers are written as U(text): the deterministic UUID of the
// text, which may itself hold U(...) parts.
std::string expandIds(const std::string& text) {
  // Copies plain characters and replaces each U(...) by the UUID of its expanded content,
  // innermost first. U(U(a)) finds its closing bracket at index 6, expands the inner text U(a) to
  // a UUID, then hashes that UUID's text. Text around a formula is kept, so a log line may hold
  // one between quotes.
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "U(") != 0) {
      out += text[i++];
      continue;
    }
    std::size_t j = i + 2;
    // Counts brackets to find the partner of the first one; stopping at the first closing bracket
    // would cut U(dinU(d1faces)faces) after d1faces. Without a partner, j runs to the end and the
    // rest of the text counts as content.
    for (int open = 1; j < text.size(); ++j) {
      if (text[j] == '(') ++open;
      if (text[j] == ')' && --open == 0) break;
    }
    out += vud::data::deterministicUUID(expandIds(text.substr(i + 2, j - i - 2)));
    i = j + 1;
  }
  return out;
}

json expandIds(const json& j) {
  if (j.is_object()) {
    json out = json::object();
    // Keys are expanded too, since compiled relations are keyed by gate identifiers.
    for (const auto& [key, value] : j.items()) out[expandIds(key)] = expandIds(value);
    return out;
  }
  if (j.is_array()) {
    json out = json::array();
    for (const json& value : j) out.push_back(expandIds(value));
    return out;
  }
  if (j.is_string()) return expandIds(j.get<std::string>());
  return j;
}

// --- Compiling ---------------------------------------------------------------

struct Outcome {
  Context compiled;
  // Whole lines as the sink got them.
  std::vector<std::string> raw;
  // The letter, a blank, then the message.
  std::vector<std::string> lines;
};

// The sink captures raw by reference, so raw must outlive the compiler; the callers declare it
// first, which makes it the later one to be destroyed. The compiler owns the logger.
std::unique_ptr<DUNCCompiler> makeCompiler(std::vector<std::string>& raw) {
  return std::make_unique<DUNCCompiler>(std::make_unique<DUNCCompilerLogger>(
      [&raw](std::string line) { raw.push_back(std::move(line)); }));
}

std::vector<std::string> shortLines(const std::vector<std::string>& raw) {
  std::vector<std::string> lines;
  for (const std::string& line : raw) {
    // Cuts out the timestamp, the one part that changes from run to run, so that lines can be
    // compared with literals. A line shorter than the prefix makes substr throw.
    lines.push_back(line.substr(0, 1) + " " + line.substr(DUNCCompilerLogger::kPrefixLength));
  }
  return lines;
}

// raw must be the vector the compiler's sink writes to. It is cleared first, so a second compile
// on the same compiler reports only its own lines; the copy in the outcome survives the next
// clearing. An exception from compile passes straight through to the caller.
Outcome compileWith(DUNCCompiler& compiler, std::vector<std::string>& raw, const Context& root,
                    const Context& settings) {
  Outcome outcome;
  raw.clear();
  outcome.compiled = compiler.compile(root, settings);
  outcome.raw = raw;
  outcome.lines = shortLines(raw);
  return outcome;
}

// Uses a new compiler for each call, so no identifier is taken beforehand and the same text gives
// the same result every time. Malformed JSON throws in json::parse before the compiler runs.
Outcome compileJson(const std::string& root, const std::string& settings = "{}") {
  std::vector<std::string> raw;
  auto compiler = makeCompiler(raw);
  return compileWith(*compiler, raw, fromJson(json::parse(root)), fromJson(json::parse(settings)));
}

std::vector<std::string> expandLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(expandIds(line));
  return out;
}

std::size_t countLines(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
  return n;
}

// --- Declarations to compiled lists -------------------------------------------

struct Case {
  const char* why;
  const char* root;
  const char* settings;
  const char* expected;
  std::vector<std::string> log;
};

// Declarations shared by several rows.
const char* const kDetectorPreset = R"json({
  "det": {
    "pipelines": [{"internal_name": "Detector", "id": "d", "gates": [
      {"id": "din", "kind": "in", "internal_link": "image"},
      {"id": "dout", "kind": "out", "internal_link": "objects"}]}],
    "gates": [{"id": "din", "kind": "in", "internal_link": "frames"},
              {"id": "dout", "kind": "out", "internal_link": "faces"}],
    "relations": {}}})json";

// Declarations for the service rows. Each instance of user carries a dependency on storage and a
// relation that feeds wo into st, a gate it does not declare itself; the relation resolves through
// the dependency to the service's dbin. No declaration depends on lonely. wrap holds the service
// inside a preset, where its instance name is derived and a dependency on storage no longer finds
// it.
const char* const kServices = R"json({
  "svc": {
    "pipelines": [{"internal_name": "Db", "id": "db", "gates": [
      {"id": "dbin", "kind": "in", "internal_link": "x"}]}],
    "gates": [{"id": "dbin", "kind": "in", "internal_link": "store"}],
    "relations": {}},
  "user": {
    "dependencies": [{"preset_name": "user", "node_name": "storage"}],
    "pipelines": [{"internal_name": "W", "id": "w", "gates": [
      {"id": "wo", "kind": "out", "internal_link": "o"}]}],
    "relations": {"st": ["wo"]}},
  "lonely": {"pipelines": [{"internal_name": "L", "id": "l"}], "relations": {}},
  "wrap": {
    "pipelines": [{"internal_name": "svc", "is_service": true, "id": "storage", "gates": []}],
    "relations": {}}})json";

// Uses user twice, before and after the service entry, yet both reach storage because services are
// compiled first. Three dependency records name storage, one from the root and one from each user
// instance, hence ref_count 3. The svc entry maps its public gate st to the published link store,
// which leads to dbin.
const char* const kServiceRoot = R"json({
  "pipelines": [
    {"internal_name": "user", "is_preset": true, "id": "u1", "gates": []},
    {"internal_name": "svc", "is_service": true, "id": "storage",
     "gates": [{"id": "st", "kind": "in", "internal_link": "store"}]},
    {"internal_name": "user", "is_preset": true, "id": "u2", "gates": []},
    {"internal_name": "lonely", "is_service": true, "id": "alone", "gates": []}],
  "dependencies": [{"preset_name": "root", "node_name": "storage"}],
  "relations": {}})json";

// In ovr the parameters apply in key order: threshold sets both thresholds to 0.9 through *, then
// zlast sets the second to 0.5. bad has no raw_link and number is no object, so both are reported;
// ghost points nowhere and unused gets no value from the entry, so both stay quiet. mid and leaf
// chain one size: 7 given to mid replaces the 2 in its leaf entry, which then replaces the 1 in M.
// selfedit overwrites its own parameters, and whole overwrites the entire document.
const char* const kOverridePresets = R"json({
  "ovr": {
    "pipelines": [
      {"internal_name": "M", "id": "m", "threshold": 0.1, "label": "none", "gates": []},
      {"internal_name": "M", "id": "n", "threshold": 0.1, "label": "none", "gates": []}],
    "relations": {},
    "override_params": {
      "bad": {"default_value": 1},
      "ghost": {"raw_link": "#/nothing/here", "default_value": 1},
      "name": {"raw_link": "#/pipelines/0/label", "default_value": {"$ref": "#/x"}},
      "notstring": {"raw_link": 7, "default_value": 1},
      "number": 5,
      "threshold": {"raw_link": "#/pipelines/*/threshold", "default_value": 0.1},
      "unused": {"raw_link": "#/pipelines/1/label", "default_value": "x"},
      "zlast": {"raw_link": "#/pipelines/1/threshold", "default_value": 0}}},
  "leaf": {
    "pipelines": [{"internal_name": "M", "id": "m", "size": 1, "gates": []}],
    "relations": {},
    "override_params": {"size": {"raw_link": "#/pipelines/0/size", "default_value": 1}}},
  "mid": {
    "pipelines": [{"internal_name": "leaf", "is_preset": true, "id": "l", "size": 2, "gates": []}],
    "relations": {},
    "override_params": {"size": {"raw_link": "#/pipelines/0/size", "default_value": 2}}},
  "selfedit": {
    "pipelines": [{"internal_name": "M", "id": "m", "v": 0, "gates": []}],
    "relations": {},
    "override_params": {
      "a": {"raw_link": "#/override_params", "default_value": 1},
      "b": {"raw_link": "#/pipelines/0/v", "default_value": 0}}},
  "whole": {
    "relations": {},
    "override_params": {"all": {"raw_link": "#", "default_value": {}}}}})json";

const std::vector<std::string> kRootOnly = {"L Processing root source...",
                                            "L Finished processing of root source."};

TEST(DUNCCompilerTest, CompilesDeclarationsToNodeLists) {
  // How to read the formulas: a free root name stays; a taken one becomes U(name), then
  // U(U(name)); a taken root gate adds its node id, as in U(gn2). Inside a preset, id, depth and
  // instance are run together, so node d of instance faces at depth 1 is U(d1faces), and its gate
  // din is U(dinU(d1faces)faces). A nested instance q of inner below p is U(qinner@1p), and its
  // nodes use depth 2. Changing one part of such a text changes the UUID and the names built on
  // it.
  const std::vector<Case> cases = {
      {"an empty root with empty relations gives an empty list and only the root lines",
       R"json({"relations": {}})json", "{}", R"json({"pipelines": [], "relations": {}})json",
       kRootOnly},

      {"root identifiers: a free one stays, taken ones derive again and again; a gate "
       "named like a node is renamed; no gates gives an empty list; unknown keys are "
       "carried; an entry without internal name is left out",
       R"json({"pipelines": [
          {"internal_name": "K", "id": "a", "threshold": 0.5,
           "gates": [{"id": "a", "kind": "out", "internal_link": "o", "note": "kept"}]},
          {"internal_name": "K", "id": "a"},
          {"internal_name": "K", "id": "a"},
          {"id": "loose"}],
         "relations": {}})json",
       "{}",
       R"json({"pipelines": [
          {"internal_name": "K", "id": "a", "threshold": 0.5,
           "gates": [{"id": "U(aa)", "kind": "out", "internal_link": "o", "note": "kept"}]},
          {"internal_name": "K", "id": "U(a)", "gates": []},
          {"internal_name": "K", "id": "U(U(a))", "gates": []}],
         "relations": {}})json",
       {"L Processing root source...",
        "W No internal name specified in module at index 3. Interpreting it as a standalone "
        "data block.",
        "L Finished processing of root source."}},

      {"relations may name the gates that standing handlers declare in the static "
       "configuration: used as written, quietly (in the right direction only)",
       R"json({"pipelines": [
          {"internal_name": "Reader", "id": "cam",
           "gates": [{"id": "frames", "kind": "out", "internal_link": "output"}]}],
         "relations": {"preview_frames": ["frames", "status_out"],
                       "status_out": ["preview_frames"]}})json",
       R"json({"static_configuration": {
          "preview": {"draw_flag": "yes",
            "gates": [{"kind": "in", "id": "preview_frames",
                       "internal_link": "camera_frame_update_event"},
                      {"kind": "out", "id": "status_out", "internal_link": "status"},
                      {"kind": "in", "id": 7}, "not a gate"]},
          "frontend": {"gates": "not a list"}, "width": 960}})json",
       R"json({"pipelines": [
          {"internal_name": "Reader", "id": "cam",
           "gates": [{"id": "frames", "kind": "out", "internal_link": "output"}]}],
         "relations": {"preview_frames": ["frames", "status_out"],
                       "status_out": ["preview_frames"]}})json",
       {"L Processing root source...", "W Unknown remapped input identifier: status_out",
        "W Unknown remapped output identifier: preview_frames",
        "L Finished processing of root source."}},

      {"the same gate id on two root nodes: the second derives with its node id as salt",
       R"json({"pipelines": [
          {"internal_name": "K", "id": "n1", "gates": [{"id": "g", "kind": "out"}]},
          {"internal_name": "K", "id": "n2", "gates": [{"id": "g", "kind": "in"}]}],
         "relations": {}})json",
       "{}",
       R"json({"pipelines": [
          {"internal_name": "K", "id": "n1", "gates": [{"id": "g", "kind": "out"}]},
          {"internal_name": "K", "id": "n2", "gates": [{"id": "U(gn2)", "kind": "in"}]}],
         "relations": {}})json",
       kRootOnly},

      {"a preset expands in place; its public gates stand for the inner ones in the "
       "root's relations",
       R"json({"pipelines": [
          {"internal_name": "Reader", "id": "cam",
           "gates": [{"id": "frames", "kind": "out", "internal_link": "output"}]},
          {"internal_name": "det", "is_preset": true, "id": "faces",
           "gates": [{"id": "fin", "kind": "in", "internal_link": "frames"},
                     {"id": "fout", "kind": "out", "internal_link": "faces"}]},
          {"internal_name": "Sink", "id": "sink",
           "gates": [{"id": "sin", "kind": "in", "internal_link": "input"}]}],
         "relations": {"fin": ["frames"], "sin": ["fout"]}})json",
       kDetectorPreset,
       R"json({"pipelines": [
          {"internal_name": "Reader", "id": "cam",
           "gates": [{"id": "frames", "kind": "out", "internal_link": "output"}]},
          {"internal_name": "Detector", "id": "U(d1faces)", "preset_source": "faces",
           "gates": [{"id": "U(dinU(d1faces)faces)", "kind": "in", "internal_link": "image"},
                     {"id": "U(doutU(d1faces)faces)", "kind": "out",
                      "internal_link": "objects"}]},
          {"internal_name": "Sink", "id": "sink",
           "gates": [{"id": "sin", "kind": "in", "internal_link": "input"}]}],
         "relations": {"U(dinU(d1faces)faces)": ["frames"],
                       "sin": ["U(doutU(d1faces)faces)"]}})json",
       {"L Processing root source...", "L Processing preset 'faces'",
        "L Finished processing of preset 'faces'", "L Finished processing of root source."}},

      {"nested presets: identifiers derive from each level's instance; relation lists "
       "under one key concatenate, the preset's first; a key that is an output gate and "
       "an element that is an input gate are used as written",
       R"json({"pipelines": [
          {"internal_name": "outer", "is_preset": true, "id": "p",
           "gates": [{"id": "pi", "kind": "in", "internal_link": "in"},
                     {"id": "po", "kind": "out", "internal_link": "out"}]},
          {"internal_name": "Src", "id": "src",
           "gates": [{"id": "s", "kind": "out", "internal_link": "o"},
                     {"id": "back", "kind": "in", "internal_link": "i"}]}],
         "relations": {"pi": ["s"], "shared": ["s"], "po": ["pi"], "back": ["po"]}})json",
       R"json({
         "inner": {
           "pipelines": [{"internal_name": "M", "id": "m",
             "gates": [{"id": "mi", "kind": "in", "internal_link": "x"},
                       {"id": "mo", "kind": "out", "internal_link": "y"}]}],
           "gates": [{"id": "mi", "kind": "in", "internal_link": "in"},
                     {"id": "mo", "kind": "out", "internal_link": "out"}],
           "relations": {"shared": ["mo"]}},
         "outer": {
           "pipelines": [{"internal_name": "inner", "is_preset": true, "id": "q",
             "gates": [{"id": "qi", "kind": "in", "internal_link": "in"},
                       {"id": "qo", "kind": "out", "internal_link": "out"}]}],
           "gates": [{"id": "qi", "kind": "in", "internal_link": "in"},
                     {"id": "qo", "kind": "out", "internal_link": "out"}],
           "relations": {}}})json",
       R"json({"pipelines": [
          {"internal_name": "M", "id": "U(m2U(qinner@1p))", "preset_source": "U(qinner@1p)",
           "gates": [
             {"id": "U(miU(m2U(qinner@1p))U(qinner@1p))", "kind": "in", "internal_link": "x"},
             {"id": "U(moU(m2U(qinner@1p))U(qinner@1p))", "kind": "out",
              "internal_link": "y"}]},
          {"internal_name": "Src", "id": "src",
           "gates": [{"id": "s", "kind": "out", "internal_link": "o"},
                     {"id": "back", "kind": "in", "internal_link": "i"}]}],
         "relations": {
           "shared": ["U(moU(m2U(qinner@1p))U(qinner@1p))", "s"],
           "U(miU(m2U(qinner@1p))U(qinner@1p))": ["s"],
           "po": ["pi"],
           "back": ["U(moU(m2U(qinner@1p))U(qinner@1p))"]}})json",
       {"L Processing root source...", "L Processing preset 'p'",
        "L Processing preset 'U(qinner@1p)'", "W Unknown remapped input identifier: shared",
        "L Finished processing of preset 'U(qinner@1p)'", "L Finished processing of preset 'p'",
        "W Unknown remapped input identifier: po", "W Unknown remapped output identifier: pi",
        "W Unknown remapped input identifier: shared", "L Finished processing of root source."}},

      {"services: compiled first, appended last in instance-name order; ref_count counts "
       "every dependency record on the instance; a dependency reaches the service's "
       "gates; a service nobody names has no ref_count",
       kServiceRoot,
       kServices,
       R"json({"pipelines": [
          {"internal_name": "W", "id": "U(w1u1)", "preset_source": "u1",
           "gates": [{"id": "U(woU(w1u1)u1)", "kind": "out", "internal_link": "o"}]},
          {"internal_name": "W", "id": "U(w1u2)", "preset_source": "u2",
           "gates": [{"id": "U(woU(w1u2)u2)", "kind": "out", "internal_link": "o"}]},
          {"internal_name": "L", "id": "U(l1alone)", "preset_source": "alone",
           "preset_source_is_service": true, "gates": []},
          {"internal_name": "Db", "id": "U(db1storage)", "preset_source": "storage",
           "preset_source_is_service": true, "ref_count": 3,
           "gates": [{"id": "U(dbinU(db1storage)storage)", "kind": "in", "internal_link": "x"}]}],
         "relations": {"U(dbinU(db1storage)storage)": ["U(woU(w1u1)u1)", "U(woU(w1u2)u2)"]}})json",
       {"L Processing root source...", "L Processing preset 'storage'",
        "L Finished processing of preset 'storage'", "L Processing preset 'alone'",
        "L Finished processing of preset 'alone'", "L Processing preset 'u1'",
        "L Finished processing of preset 'u1'", "L Processing preset 'u2'",
        "L Finished processing of preset 'u2'",
        "W Service node 'alone' has no presets dependent on it",
        "L Finished processing of root source."}},

      {"a service inside a preset gets a generated instance name: a dependency on its id "
       "is missing, while its entries still come last without ref_count",
       R"json({"pipelines": [{"internal_name": "wrap", "is_preset": true, "id": "w", "gates": []}],
         "dependencies": [{"preset_name": "root", "node_name": "storage"}],
         "relations": {}})json",
       kServices,
       R"json({"pipelines": [
          {"internal_name": "Db", "id": "U(db2U(storagesvc@1w))",
           "preset_source": "U(storagesvc@1w)", "preset_source_is_service": true,
           "gates": [{"id": "U(dbinU(db2U(storagesvc@1w))U(storagesvc@1w))", "kind": "in",
                      "internal_link": "x"}]}],
         "relations": {}})json",
       {"L Processing root source...", "L Processing preset 'w'",
        "L Processing preset 'U(storagesvc@1w)'",
        "L Finished processing of preset 'U(storagesvc@1w)'", "L Finished processing of preset 'w'",
        "E Missing service node 'storage' required by preset 'root'",
        "W Service node 'U(storagesvc@1w)' has no presets dependent on it",
        "L Finished processing of root source."}},

      {"override parameters: a path with * sets every match, a later key wins where paths "
       "meet, a $ref default warns but still applies, no override or no match changes "
       "nothing, malformed parameters are reported and skipped, extra entry keys are "
       "ignored",
       R"json({"pipelines": [{"internal_name": "ovr", "is_preset": true, "id": "o", "gates": [],
           "threshold": 0.9, "name": "first", "ghost": 3, "bad": 1, "number": 1,
           "notstring": 1, "zlast": 0.5, "stray": true}],
         "relations": {}})json",
       kOverridePresets,
       R"json({"pipelines": [
          {"internal_name": "M", "id": "U(m1o)", "preset_source": "o", "threshold": 0.9,
           "label": "first", "gates": []},
          {"internal_name": "M", "id": "U(n1o)", "preset_source": "o", "threshold": 0.5,
           "label": "none", "gates": []}],
         "relations": {}})json",
       {"L Processing root source...", "L Processing preset 'o'",
        "E Non-compliant path of override parameter: 'bad'",
        "W Default value of override parameter not found: 'name'",
        "E Raw link is not a string in a parameter: 'notstring'",
        "E Non-compliant path of override parameter: 'number'",
        "L Finished processing of preset 'o'", "L Finished processing of root source."}},

      {"an override reaches a nested preset entry's key, and through it the nested preset",
       R"json({"pipelines": [{"internal_name": "mid", "is_preset": true, "id": "x", "size": 7,
           "gates": []}],
         "relations": {}})json",
       kOverridePresets,
       R"json({"pipelines": [
          {"internal_name": "M", "id": "U(m2U(lleaf@1x))", "preset_source": "U(lleaf@1x)",
           "size": 7, "gates": []}],
         "relations": {}})json",
       {"L Processing root source...", "L Processing preset 'x'",
        "L Processing preset 'U(lleaf@1x)'", "L Finished processing of preset 'U(lleaf@1x)'",
        "L Finished processing of preset 'x'", "L Finished processing of root source."}},

      {"an override may replace the parameters themselves; the remaining ones still apply",
       R"json({"pipelines": [{"internal_name": "selfedit", "is_preset": true, "id": "s",
           "gates": [], "a": 5, "b": 9}],
         "relations": {}})json",
       kOverridePresets,
       R"json({"pipelines": [
          {"internal_name": "M", "id": "U(m1s)", "preset_source": "s", "v": 9, "gates": []}],
         "relations": {}})json",
       {"L Processing root source...", "L Processing preset 's'",
        "L Finished processing of preset 's'", "L Finished processing of root source."}},

      {"an override of the root path replaces the whole declaration",
       R"json({"pipelines": [{"internal_name": "whole", "is_preset": true, "id": "w",
           "gates": [],
           "all": {"pipelines": [{"internal_name": "M", "id": "m"}], "relations": {}}}],
         "relations": {}})json",
       kOverridePresets,
       R"json({"pipelines": [
          {"internal_name": "M", "id": "U(m1w)", "preset_source": "w", "gates": []}],
         "relations": {}})json",
       {"L Processing root source...", "L Processing preset 'w'",
        "L Finished processing of preset 'w'", "L Finished processing of root source."}},

      {"a missing preset is left out; a preset gate without publication and a publication "
       "without inner gate are reported; a root that publishes gates is probably a preset",
       R"json({"pipelines": [
          {"internal_name": "nope", "is_preset": true, "id": "x"},
          {"internal_name": "pub", "is_preset": true, "id": "p",
           "gates": [{"id": "a", "kind": "in", "internal_link": "missing"},
                     {"id": "b", "kind": "out", "internal_link": "out"}]},
          {"internal_name": "K", "id": "k",
           "gates": [{"id": "ko", "kind": "out", "internal_link": "o"}]}],
         "gates": [{"id": "ko", "kind": "out", "internal_link": "public"},
                   {"id": "zz", "kind": "in", "internal_link": "nothing"}],
         "relations": {"sink": ["b"]}})json",
       R"json({"pub": {
          "pipelines": [{"internal_name": "M", "id": "m",
            "gates": [{"id": "mo", "kind": "out", "internal_link": "x"}]}],
          "gates": [{"id": "mo", "kind": "out", "internal_link": "out"},
                    {"id": "mo", "kind": "in", "internal_link": "wrongdir"}],
          "relations": {}}})json",
       R"json({"pipelines": [
          {"internal_name": "M", "id": "U(m1p)", "preset_source": "p",
           "gates": [{"id": "U(moU(m1p)p)", "kind": "out", "internal_link": "x"}]},
          {"internal_name": "K", "id": "k",
           "gates": [{"id": "ko", "kind": "out", "internal_link": "o"}]}],
         "relations": {"sink": ["U(moU(m1p)p)"]}})json",
       {"L Processing root source...", "E Trying to use nonexistent preset 'nope'",
        "L Processing preset 'p'", "E Internal link 'wrongdir' (in, 'mo') was not remapped.",
        "L Finished processing of preset 'p'",
        "E Unidentified internal link info:\n\t(missing, a, in)",
        "E Internal link 'nothing' (in, 'zz') was not remapped.",
        "W Unknown remapped input identifier: sink", "L Finished processing of root source.",
        "W Compiled source is probably a preset."}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Outcome outcome = compileJson(c.root, c.settings);
    // Both sides go through fromJson, so a number gets the same Context type in the declaration
    // and in the expected tree. Formulas are expanded on the JSON, before the conversion.
    const Context expected = fromJson(expandIds(json::parse(c.expected)));
    EXPECT_TRUE(outcome.compiled == expected) << "got      " << toJson(outcome.compiled).dump()
                                              << "\nexpected " << toJson(expected).dump();
    EXPECT_EQ(outcome.lines, expandLines(c.log));
  }
}

// Covers two defaults: a compiler built without a logger prints to standard output, and an empty
// Context is accepted as settings.
TEST(DUNCCompilerTest, DefaultCompilerWritesLinesToStandardOutput) {
  testing::internal::CaptureStdout();
  DUNCCompiler compiler;
  compiler.compile(fromJson(json::parse(R"json({"relations": {}})json")), Context());
  const std::string out = testing::internal::GetCapturedStdout();

  // The 32 characters between the brackets are the timestamp, which differs from run to run.
  // regex_match must cover the whole output, so a third line or a missing final newline fails.
  const std::regex two_lines(
      R"(^L\[[^\]]{32}\]: Processing root source\.\.\.\nL\[[^\]]{32}\]: Finished processing of root source\.\n$)");
  EXPECT_TRUE(std::regex_match(out, two_lines)) << out;
}

// A chain c1 -> c2 -> ... -> c7 of presets, each passing one output gate up.
Context presetChain(int length) {
  json settings = json::object();
  // One gate object serves two roles at each level. In the entry, link o asks for what the next
  // preset publishes as o; in the document's own gates, id g names that entry gate and publishes
  // it again as o. The output thus climbs one level per preset.
  const json gate = {{"id", "g"}, {"kind", "out"}, {"internal_link", "o"}};
  for (int k = 1; k <= length; ++k) {
    json pipelines = json::array();
    if (k < length) {
      pipelines.push_back({{"internal_name", "c" + std::to_string(k + 1)},
                           {"is_preset", true},
                           {"id", "e"},
                           {"gates", {gate}}});
    } else {
      // End of the chain: a plain module whose gate g has link x. The document publishes g as o,
      // so the presets above need no special case. The extra braces make gates a list that holds
      // one object.
      pipelines.push_back({{"internal_name", "M"},
                           {"id", "m"},
                           {"gates", {{{"id", "g"}, {"kind", "out"}, {"internal_link", "x"}}}}});
    }
    settings["c" + std::to_string(k)] = {
        {"pipelines", pipelines}, {"gates", {gate}}, {"relations", json::object()}};
  }
  return fromJson(settings);
}

// Seven presets are one level too many. The seventh is announced but not expanded, so it publishes
// nothing, and the loss travels up: each preset level reports its entry gate and its own
// publication as unresolved, and the node list ends up empty. The same compiler then handles a
// chain of six without error, which shows that the depth count does not carry over.
TEST(DUNCCompilerTest, NestingDeeperThanSixLevelsStopsThere) {
  const Context root = fromJson(json::parse(R"json({
      "pipelines": [{"internal_name": "c1", "is_preset": true, "id": "e",
                     "gates": [{"id": "g", "kind": "out", "internal_link": "o"}]}],
      "relations": {}})json"));
  std::vector<std::string> raw;
  auto compiler = makeCompiler(raw);
  const Outcome outcome = compileWith(*compiler, raw, root, presetChain(7));

  // Instance names: "e" at the root, then U(e + "c<k>@<k-1>" + the one above).
  std::vector<std::string> instances = {"e"};
  // Instance 2 is U(ec2@1e), made of the entry id e, the preset name, the parent's depth and the
  // parent instance; instance 3 puts instance 2 in the last place. back() must still be the parent
  // when the next name is built, so the names have to be made in this order.
  for (int k = 2; k <= 7; ++k) {
    instances.push_back(vud::data::deterministicUUID("ec" + std::to_string(k) + "@" +
                                                     std::to_string(k - 1) + instances.back()));
  }
  std::vector<std::string> expected = {"L Processing root source..."};
  for (const std::string& instance : instances) {
    expected.push_back("L Processing preset '" + instance + "'");
  }
  expected.push_back("E Presets nesting too deep");
  // Unwinds from the sixth preset to the first; instances is zero-based, so k = 6 reads the sixth
  // name at index 5. The seventh has no finishing line. At each level gate g finds nothing
  // published as o, which leaves the level's own publication o without a target as well.
  for (int k = 6; k >= 1; --k) {
    expected.push_back("E Unidentified internal link info:\n\t(o, g, out)");
    expected.push_back("E Internal link 'o' (out, 'g') was not remapped.");
    expected.push_back("L Finished processing of preset '" + instances[k - 1] + "'");
  }
  // The root reports the entry gate only, as it publishes no gates itself.
  expected.push_back("E Unidentified internal link info:\n\t(o, g, out)");
  expected.push_back("L Finished processing of root source.");

  EXPECT_EQ(outcome.lines, expected);
  EXPECT_EQ(outcome.compiled.at("pipelines").size(), 0u);

  // Six levels compile in full.
  const Outcome six = compileWith(*compiler, raw, root, presetChain(6));
  EXPECT_EQ(six.compiled.at("pipelines").size(), 1u);
  EXPECT_EQ(countLines(six.lines, "E "), 0u);
}

// Preset self holds one module and itself, so each expanded level adds one node. Levels 1 to 6
// give six nodes; the seventh is announced, then refused with the one depth error, so there is one
// announcement more than there are nodes. Without the limit the recursion would not end.
TEST(DUNCCompilerTest, PresetUsingItselfStopsAtTheDepthLimit) {
  const Outcome outcome = compileJson(
      R"json({"pipelines": [{"internal_name": "self", "is_preset": true, "id": "s", "gates": []}],
              "relations": {}})json",
      R"json({"self": {"pipelines": [
                {"internal_name": "M", "id": "m", "gates": []},
                {"internal_name": "self", "is_preset": true, "id": "s", "gates": []}],
              "relations": {}}})json");
  EXPECT_EQ(outcome.compiled.at("pipelines").size(), DUNCCompiler::kMaxDepth);
  EXPECT_EQ(countLines(outcome.lines, "E Presets nesting too deep"), 1u);
  EXPECT_EQ(countLines(outcome.lines, "L Processing preset"), DUNCCompiler::kMaxDepth + 1);
}

// `levels` presets f1..f<levels>, each using the next `fanout` times; the
// last holds `modules` module entries. The root uses f1 `fanout` times.
std::pair<Context, Context> fanOut(int levels, int fanout, int modules) {
  // The ids u0, u1 and so on repeat in every document; below the root they become distinct because
  // each is derived from the instance above it. The empty gate list is spelled out, as a preset
  // entry without gates ends the compile.
  auto uses = [fanout](const std::string& name) {
    json pipelines = json::array();
    for (int i = 0; i < fanout; ++i) {
      pipelines.push_back({{"internal_name", name},
                           {"is_preset", true},
                           {"id", "u" + std::to_string(i)},
                           {"gates", json::array()}});
    }
    return pipelines;
  };
  json settings = json::object();
  for (int k = 1; k <= levels; ++k) {
    json pipelines = json::array();
    if (k < levels) {
      pipelines = uses("f" + std::to_string(k + 1));
    } else {
      for (int i = 0; i < modules; ++i) {
        // Modules may leave gates out; the compiler adds an empty list.
        pipelines.push_back({{"internal_name", "M"}, {"id", "m" + std::to_string(i)}});
      }
    }
    settings["f" + std::to_string(k)] = {{"pipelines", pipelines}, {"relations", json::object()}};
  }
  const json root = {{"pipelines", uses("f1")}, {"relations", json::object()}};
  return {fromJson(root), fromJson(settings)};
}

// Depth alone does not bound the work, as uses multiply: ten uses at each of six levels would make
// 1111110 instances. Compiled nodes and preset instances therefore have a limit of 1000 each, and
// exceeding one keeps what is already compiled and adds a single report.
TEST(DUNCCompilerTest, FanOutIsBounded) {
  const std::string node_bound =
      "E Too many compiled nodes (limit 1000): the remaining "
      "entries are left out";
  const std::string instance_bound =
      "E Too many preset instances (limit 1000): the "
      "remaining entries are left out";
  struct FanCase {
    const char* why;
    int levels, fanout, modules;
    std::size_t nodes;
    std::size_t instances;
    const std::string* bound;
  };
  // Row 1: 5 + 25 + 125 = 155 instances, and 125 leaves of 8 modules give 1000 nodes. Row 2: 50
  // leaves of 20 fill the limit; leaf 51 is announced before its first node is refused, and it
  // sits in the 13th f2 and the 4th f1, so 51 + 13 + 4 = 68. Row 4 would need 5460 instances;
  // expansion goes depth first, so the first 1000 contain 749 leaves with one node each.
  const FanCase cases[] = {
      {"exactly at the node bound: no report", 3, 5, 8, 1000, 155, nullptr},
      {"64 leaves of 20 nodes: the 1001st node is refused", 3, 4, 20, 1000, 68, &node_bound},
      {"ten uses at each of six levels without nodes: instances are bounded", 6, 10, 0, 0, 1000,
       &instance_bound},
      {"four uses at each of six levels, one node per leaf: instances are bounded first", 6, 4, 1,
       749, 1000, &instance_bound},
  };
  for (const FanCase& c : cases) {
    SCOPED_TRACE(c.why);
    const auto [root, settings] = fanOut(c.levels, c.fanout, c.modules);
    std::vector<std::string> raw;
    auto compiler = makeCompiler(raw);
    const Outcome outcome = compileWith(*compiler, raw, root, settings);

    EXPECT_EQ(outcome.compiled.at("pipelines").size(), c.nodes);
    EXPECT_EQ(countLines(outcome.lines, "L Processing preset"), c.instances);
    // One error in total: entries left out after the limit are not reported one by one, and the
    // levels above finish without further errors.
    EXPECT_EQ(countLines(outcome.lines, "E "), c.bound ? 1u : 0u);
    if (c.bound) {
      EXPECT_EQ(countLines(outcome.lines, *c.bound), 1u);
    }
    EXPECT_EQ(outcome.lines.back(), "L Finished processing of root source.");
  }
}

// Every identifier the compiled list hands out: nodes, gates, instances.
std::set<std::string> issuedIds(const Context& compiled) {
  // An instance name sits on every node that came from it and is meant to collapse to one element;
  // a clash between other identifiers would also show as a smaller set. Nodes declared directly in
  // the root have no preset_source, which findMember reports as a null pointer.
  std::set<std::string> ids;
  for (const Context& node : compiled.at("pipelines")) {
    ids.insert(node.at("id").get<std::string>());
    if (const Context* source = node.findMember("preset_source")) {
      ids.insert(source->get<std::string>());
    }
    for (const Context& gate : node.at("gates")) ids.insert(gate.at("id").get<std::string>());
  }
  return ids;
}

// Two fresh compilers must agree on every identifier, while a second run on one compiler must
// share none with its first. Deterministic derivation gives the first property, the record of
// taken names the second.
TEST(DUNCCompilerTest, IdentifiersAreDeterministicAndUniquePerCompiler) {
  const Context root = fromJson(json::parse(kServiceRoot));
  const Context settings = fromJson(json::parse(kServices));

  std::vector<std::string> raw_a, raw_b;
  auto a = makeCompiler(raw_a);
  auto b = makeCompiler(raw_b);
  const Outcome first = compileWith(*a, raw_a, root, settings);
  const Outcome other = compileWith(*b, raw_b, root, settings);
  EXPECT_TRUE(first.compiled == other.compiled) << toJson(first.compiled).dump() << "\n"
                                                << toJson(other.compiled).dump();

  // One compiler keeps every identifier it handed out taken.
  const Outcome second = compileWith(*a, raw_a, root, settings);
  const std::set<std::string> before = issuedIds(first.compiled);
  const std::set<std::string> after = issuedIds(second.compiled);
  // W twice, L and Db are the nodes; wo twice and dbin the gates; u1, u2, alone and storage the
  // instances.
  EXPECT_EQ(before.size(), 11u) << "4 nodes, 3 gates, 4 instances";
  EXPECT_EQ(after.size(), before.size());
  // Even names that the root spells out, such as storage, are replaced in the second run, because
  // the first run took them.
  for (const std::string& id : after) EXPECT_EQ(before.count(id), 0u) << id;
}

// generateNewID takes a name, a scope and a salt. With a scope it hashes name, salt and scope at
// once; with an empty scope it returns the name itself while that is free. In both cases a taken
// result is hashed again until a free one turns up.
TEST(DUNCCompilerTest, GeneratedIdentifiersDeriveAndWarnWhenOverloaded) {
  std::vector<std::string> raw;
  auto compiler = makeCompiler(raw);
  const std::string u = vud::data::deterministicUUID("n1scope");
  EXPECT_EQ(compiler->generateNewID("n", "scope", "1"), u) << "a scope always derives";
  // The same request again finds u taken, and the next round hashes u followed by the same salt
  // and scope, not n.
  EXPECT_EQ(compiler->generateNewID("n", "scope", "1"), vud::data::deterministicUUID(u + "1scope"));

  // The 101st request for one free-at-first name derives 100 times.
  std::string expected = "x";
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(compiler->generateNewID("x", "", ""), expected);
    expected = vud::data::deterministicUUID(expected);
  }
  // There is no warning up to 99 derivations; the request after this one needs 100 and triggers
  // it, yet still returns the next free identifier. Lines accumulate in raw, so this also covers
  // the two scoped calls at the top.
  EXPECT_TRUE(raw.empty());
  EXPECT_EQ(compiler->generateNewID("x", "", ""), expected);
  EXPECT_EQ(shortLines(raw),
            std::vector<std::string>{"W WARNING, deterministic UUID generation is overloaded!\n"});
}

// The flag is false for an input and true for an output. Ids are compared first, the flag only on
// a tie, so an input and an output of one name are different keys; a value is not less than
// itself, as ordered containers require.
TEST(DUNCCompilerTest, GateInfoOrdersByIdThenInputFirst) {
  using GateInfo = DUNCCompiler::GateInfo;
  EXPECT_TRUE((GateInfo{"a", false} < GateInfo{"a", true}));
  EXPECT_FALSE((GateInfo{"a", true} < GateInfo{"a", false}));
  EXPECT_FALSE((GateInfo{"a", true} < GateInfo{"a", true}));
  EXPECT_TRUE((GateInfo{"a", true} < GateInfo{"b", false}));
  // B is 66 and a is 97, so upper case sorts first, without regard to locale.
  EXPECT_TRUE((GateInfo{"B", true} < GateInfo{"a", false})) << "byte-wise";
}

// A structural error throws out of compile, in contrast to a missing preset or an unresolved link,
// which is logged and passed over. The rows fix both the exact exception type and the text.
TEST(DUNCCompilerTest, MalformedStructureEndsTheCompile) {
  // typeid names differ between compilers, so the text is put together at run time.
  const std::string mismatch =
      std::string("Context type mismatch: ") + typeid(std::string).name() + " was requested";
  struct Bad {
    const char* why;
    const char* root;
    const char* settings;
    bool out_of_range;  // else std::runtime_error
    std::string what;
  };
  // P is complete, so the fault in these rows lies in the root's entry that uses it.
  const char* const preset_without_gates = R"json({"P": {"pipelines": [], "relations": {}}})json";
  // The message depends on where a key is read: absent relations or node_name fail in a map lookup
  // with std::out_of_range; preset entries and the kind of a module gate are checked by name and
  // say which entry or gate is at fault; a module without id or a publication without
  // internal_link fails as a type mismatch, just like a value of the wrong type.
  const Bad cases[] = {
      {"no relations", R"json({"pipelines": []})json", "{}", true,
       "map::at: no member \"relations\""},
      {"a preset without relations",
       R"json({"pipelines": [{"internal_name": "P", "is_preset": true, "id": "p",
               "gates": []}], "relations": {}})json",
       R"json({"P": {"pipelines": []}})json", true, "map::at: no member \"relations\""},
      {"a module without id", R"json({"pipelines": [{"internal_name": "K"}], "relations": {}})json",
       "{}", false, mismatch},
      {"a module gate id that is a number",
       R"json({"pipelines": [{"internal_name": "K", "id": "k", "gates": [{"id": 1, "kind": "in"}]}],
               "relations": {}})json",
       "{}", false, mismatch},
      {"a module gate without kind",
       R"json({"pipelines": [{"internal_name": "K", "id": "k", "gates": [{"id": "g"}]}],
               "relations": {}})json",
       "{}", false, "gate \"g\": \"kind\" is missing"},
      {"a preset entry without gates",
       R"json({"pipelines": [{"internal_name": "P", "is_preset": true, "id": "p"}],
               "relations": {}})json",
       preset_without_gates, false, "entry \"p\" of \"P\": \"gates\" is missing"},
      {"a preset entry without id",
       R"json({"pipelines": [{"internal_name": "P", "is_preset": true, "gates": []}],
               "relations": {}})json",
       preset_without_gates, false, "entry of \"P\": \"id\" is missing"},
      {"a preset gate without internal_link",
       R"json({"pipelines": [{"internal_name": "P", "is_preset": true, "id": "p",
               "gates": [{"id": "g", "kind": "in"}]}], "relations": {}})json",
       preset_without_gates, false,
       "entry \"p\" of \"P\", gate 0: \"internal_link\" is missing"},
      {"a preset internal name that is not a string",
       R"json({"pipelines": [{"internal_name": 5, "is_preset": true, "id": "p", "gates": []}],
               "relations": {}})json",
       "{}", false, mismatch},
      {"a publication without internal_link",
       R"json({"gates": [{"id": "g", "kind": "in"}], "relations": {}})json", "{}", false, mismatch},
      {"a relation element that is not a string", R"json({"relations": {"a": [1]}})json", "{}",
       false, mismatch},
      {"a dependency record that is a number", R"json({"dependencies": [5], "relations": {}})json",
       "{}", false, "Context has no item preset_name"},
      {"a dependency record without node_name",
       R"json({"dependencies": [{"preset_name": "p"}], "relations": {}})json", "{}", true,
       "map::at: no member \"node_name\""},
      {"a dependency value that is not a string",
       R"json({"dependencies": [{"preset_name": "p", "node_name": 2}], "relations": {}})json", "{}",
       false, mismatch},
      {"pipelines that is a number", R"json({"pipelines": 5, "relations": {}})json", "{}", false,
       "size() is not applicable for the scalar Context"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      compileJson(c.root, c.settings);
      ADD_FAILURE() << "compiled";
    } catch (const std::exception& e) {
      // typeid on a caught reference gives the dynamic type, so the exact class is compared.
      // std::out_of_range derives from std::logic_error, so a handler for std::runtime_error would
      // not see the rows that set this flag.
      if (c.out_of_range) {
        EXPECT_EQ(typeid(e), typeid(std::out_of_range));
      } else {
        EXPECT_EQ(typeid(e), typeid(std::runtime_error));
      }
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

// failedDeclaration gives the settings name of the declaration that was being compiled when the
// exception was thrown, not the instance id: P, where the instance is p. An empty string stands
// for the root. It can still be read after the throw.
TEST(DUNCCompilerTest, AFailedCompileNamesTheDeclarationItFailedIn) {
  struct Case {
    const char* why;
    const char* root;
    const char* settings;
    const char* failed;
  };
  const char* const uses_p = R"json({"pipelines": [{"internal_name": "P", "is_preset": true,
      "id": "p", "gates": []}], "relations": {}})json";
  // In the third row P is fine and Q lacks relations, so Q is named; unwinding through P does not
  // put P in its place. In the fourth row Q is complete, but P's entry for it has no gates, so the
  // blame stays with P.
  const Case cases[] = {
      {"the root itself", R"json({"pipelines": []})json", "{}", ""},
      {"a preset without relations", uses_p, R"json({"P": {"pipelines": []}})json", "P"},
      {"the innermost of two levels", uses_p,
       R"json({"P": {"pipelines": [{"internal_name": "Q", "is_preset": true, "id": "q",
                 "gates": []}], "relations": {}}, "Q": {"pipelines": []}})json",
       "Q"},
      {"an entry of P that uses Q is P's fault", uses_p,
       R"json({"P": {"pipelines": [{"internal_name": "Q", "is_preset": true, "id": "q"}],
                 "relations": {}}, "Q": {"relations": {}}})json",
       "P"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> raw;
    auto compiler = makeCompiler(raw);
    EXPECT_ANY_THROW(compiler->compile(fromJson(json::parse(c.root)), fromJson(json::parse(c.settings))));
    EXPECT_EQ(compiler->failedDeclaration(), c.failed);
  }
}

// refuseUnknownNames makes an unknown module kind or a missing preset document end the compile,
// where the first would otherwise pass and the second only be logged. Presets are looked up in the
// settings, not asked of the predicate: P compiles in the first row although the predicate accepts
// only Known.
TEST(DUNCCompilerTest, WithKnownKindsAnEntryNamingNothingKnownEndsTheCompile) {
  const char* const root = R"json({"pipelines": [
      {"internal_name": "Known", "id": "a", "gates": []},
      {"internal_name": "P", "is_preset": true, "id": "p", "gates": []}], "relations": {}})json";
  struct Case {
    const char* why;
    const char* settings;
    const char* thrown;  // "" when it compiles
    const char* failed;
  };
  // A misspelt kind inside P is charged to P; a missing document for P is charged to the root,
  // because the root's entry names it.
  const Case cases[] = {
      {"every name known", R"json({"P": {"pipelines": [{"internal_name": "Known", "id": "b"}],
          "relations": {}}})json", "", ""},
      {"a misspelt kind inside a preset",
       R"json({"P": {"pipelines": [{"internal_name": "Knwn", "id": "b"}], "relations": {}}})json",
       "entry \"b\": \"Knwn\" is not a registered node kind", "P"},
      {"a preset entry whose document is missing", "{}",
       "entry \"p\": \"P\" is not a settings document", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> raw;
    auto compiler = makeCompiler(raw);
    compiler->refuseUnknownNames([](const std::string& kind) { return kind == "Known"; });
    std::string thrown;
    try {
      compiler->compile(fromJson(json::parse(root)), fromJson(json::parse(c.settings)));
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
    EXPECT_EQ(thrown, c.thrown);
    // An empty name fits both success and a fault in the root, so the thrown text has to tell them
    // apart.
    EXPECT_EQ(compiler->failedDeclaration(), c.failed);
  }
  // Without the kinds (while they are not registered) both are left as they
  // were: the kind for the spawner, the missing preset reported.
  const Outcome outcome = compileJson(root);
  EXPECT_EQ(outcome.compiled.at("pipelines").size(), 1u);
  EXPECT_EQ(countLines(outcome.lines, "E Trying to use nonexistent preset 'P'"), 1u);
}

// Collects the names of settings documents reached through entries flagged as preset or service,
// without compiling them. The walk has to notice documents it has already visited, otherwise A and
// B would lead it round without end.
TEST(DUNCCompilerTest, DeclarationsOfFollowsPresetsAndServicesAtAnyDepth) {
  // B is reached only through A, and S counts through is_service. Kind has a document of its name
  // but its entry carries no flag; Off has the flag set to false and Text holds a string where
  // true is needed; Missing is flagged but has no document; Unused is not referred to. The start
  // document, root, is not part of the result either.
  const json settings = json::parse(R"json({
      "root": {"pipelines": [
          {"internal_name": "A", "is_preset": true, "id": "a"},
          {"internal_name": "S", "is_service": true, "id": "s"},
          {"internal_name": "Kind", "id": "k"},
          {"internal_name": "Missing", "is_preset": true, "id": "m"},
          {"internal_name": "Off", "is_preset": false, "id": "o"},
          {"internal_name": "Text", "is_preset": "yes", "id": "t"}]},
      "A": {"pipelines": [{"internal_name": "B", "is_preset": true, "id": "b"}]},
      "B": {"pipelines": [{"internal_name": "A", "is_preset": true, "id": "again"}]},
      "S": {"relations": {}},
      "Kind": {}, "Off": {}, "Text": {}, "Unused": {}})json");
  const Context tree = fromJson(settings);
  // A and B use each other: the walk still ends.
  EXPECT_EQ(DUNCCompiler::declarationsOf(tree.at("root"), tree),
            (std::set<std::string>{"A", "B", "S"}));
  // Pipelines that are no list count as no entries here, while compile throws for the same value.
  EXPECT_EQ(DUNCCompiler::declarationsOf(fromJson(json::parse(R"json({"pipelines": 5})json")), tree),
            std::set<std::string>{});
}

// The paths in the presets above are # alone or # followed by a slash; #pipelines is neither.
// Unlike a raw_link that is absent or not a string, which is logged and skipped, a malformed path
// ends the compile.
TEST(DUNCCompilerTest, MalformedOverridePathEndsTheCompile) {
  try {
    compileJson(
        R"json({"pipelines": [{"internal_name": "P", "is_preset": true, "id": "p", "gates": [],
                 "k": 1}], "relations": {}})json",
        R"json({"P": {"relations": {}, "override_params": {
                 "k": {"raw_link": "#pipelines", "default_value": 0}}}})json");
    ADD_FAILURE() << "compiled";
  } catch (const std::runtime_error& e) {
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(std::string(e.what()).rfind("ContextPath::buildPath: ", 0), 0u) << e.what();
  }
}

}  // namespace dunc_compiler_test
