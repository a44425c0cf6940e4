// What the settings store checks in a settings document before it keeps it.
//
// The members the agent itself reads with a fixed type are listed in one
// table (document, member path, expected kind and range); a document that
// holds a member of another kind, out of range, or a link object
// ({"$ref": ...}, which a posted tree may not hold) is refused whole. The
// refusal names the document, the member's path and what was expected, in
// the user's terms:
//   static_configuration/frontend/http_server_port: expected a whole number
//   0–65535, got "8081x"
// Texts that name files of the engine's configuration folder (the face
// nodes' "video_worker_config" and "VUD_method_version" /
// "last_template_version") must hold no control character.
// A webhook subscriber's address must be a URL a post can go to
// (settings/webhook_address.h).
// Members the table does not name belong to their readers and pass. The
// reading of settings texts (SettingsRefusal, parseSettingsText) is
// settings_text.h's.
//
// Stateless; callable from any thread.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "settings_text.h"
#include "vud/data/context.h"

namespace settings_checks {

using Context = vud::data::context::v2::Context;

using settings_text::parseSettingsText;
using settings_text::SettingsRefusal;

// The first problem of the document `name` (its member name in the settings
// tree), "" when there is none. `pipelineMember` names the pipeline
// document, whose nodes and cameras are checked.
std::string firstProblem(const std::string& name, const Context& document,
                         const std::string& pipelineMember);
// Every problem of the document, in table order (one per member).
std::vector<std::string> allProblems(const std::string& name, const Context& document,
                                     const std::string& pipelineMember);
// As above, where `declarations` names every document the pipeline is
// declared in: the pipeline document and the presets and services it uses,
// which have the same shape.
std::string firstProblem(const std::string& name, const Context& document,
                         const std::set<std::string>& declarations);
std::vector<std::string> allProblems(const std::string& name, const Context& document,
                                     const std::set<std::string>& declarations);

// Whether `value` fits the table's rule for the member `path` (as the table
// writes it, "*" for any element) of `document`; true when the table has no
// such rule. A reader that falls back to its default for a member that does
// not fit agrees with what was warned about at start-up.
bool memberFits(const std::string& document, const std::string& path, const Context& value);

// The member `key` of a section of the static configuration ("platform",
// "mqtt_settings"), or `fallback` when it is missing or does not fit.
template <typename T>
T fittingMember(const Context& section, const std::string& sectionName, const std::string& key,
                T fallback) {
  const Context* value = section.findMember(key);
  if (value == nullptr || !memberFits("static_configuration", sectionName + "/" + key, *value)) {
    return fallback;
  }
  return value->get_as<T>();
}

}  // namespace settings_checks
