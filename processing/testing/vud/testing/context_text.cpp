/*
 * Two recursive walks do the work: one turns a parsed JSON value into a Context, the other turns a
 * Context into one line of text. Both test the kind of the node first and recurse only for maps
 * and arrays. Text that is not valid JSON makes the parser throw, and that exception reaches the
 * caller.
 */
#include "vud/testing/context_text.h"

#include <nlohmann/json.hpp>

namespace vud::testing {

using vud::data::context::v2::Context;

namespace {

Context fromJson(const nlohmann::json& j) {
  if (j.is_null()) return Context();
  if (j.is_boolean()) return Context(j.get<bool>());
  // Must stand before the is_number test, which also accepts integers: 3 becomes a long, 3.0 a
  // double.
  if (j.is_number_integer()) return Context(j.get<long>());
  if (j.is_number()) return Context(j.get<double>());
  if (j.is_string()) return Context(j.get<std::string>());
  if (j.is_array()) {
    Context out = Context({});
    for (const auto& e : j) out.push_back(fromJson(e));
    return out;
  }
  Context out;
  out["."];  // makes a map, also for {}
  out.erase(".");
  for (const auto& [k, v] : j.items()) out[k] = fromJson(v);
  return out;
}

}  // namespace

// Unlike the agent's JSON reader, null becomes an empty Context: tests of
// differences and paths write "null" for "nothing here".
Context tree(const std::string& json) { return fromJson(nlohmann::json::parse(json)); }

std::string show(const Context& c) {
  if (c.isObject()) {
    std::string s = "{";
    // The separator also follows the last entry: {"a":1} gives {"a": 1, }.
    for (const auto& [k, v] : c.items()) s += "\"" + k + "\": " + show(v) + ", ";
    return s + "}";
  }
  if (c.isArray()) {
    std::string s = "[";
    for (const Context& v : c) s += show(v) + ", ";
    return s + "]";
  }
  if (c.is<long>()) return std::to_string(c.get<long>());
  if (c.is<int>()) return std::to_string(c.get<int>()) + "i";
  if (c.is<std::string>()) return "\"" + c.get<std::string>() + "\"";
  if (c.is<bool>()) return c.get<bool>() ? "true" : "false";
  if (c.isScalar()) return "<" + c.get_contained_typename() + ">";
  return "null";
}

}  // namespace vud::testing
