// What the settings store checks in a settings document before it keeps it,
// and the reading of settings texts from outside.
//
// The members the agent itself reads with a fixed type are listed in one
// table (document, member path, expected kind and range); a document that
// holds a member of another kind, out of range, or a link object
// ({"$ref": ...}, which a posted tree may not hold) is refused whole. The
// refusal names the document, the member's path and what was expected, in
// the user's terms:
//   static_configuration/frontend/http_server_port: expected a whole number
//   0–65535, got "8081x"
// Members the table does not name belong to their readers and pass.
//
// Stateless; callable from any thread.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "vud/data/context.h"

namespace settings_checks {

using Context = vud::data::context::v2::Context;

// A settings document or request that does not fit what the agent reads.
class SettingsRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The first problem of the document `name` (its member name in the settings
// tree), "" when there is none. `pipelineMember` names the pipeline
// document, whose nodes and cameras are checked.
std::string firstProblem(const std::string& name, const Context& document,
                         const std::string& pipelineMember);
// Every problem of the document, in table order (one per member).
std::vector<std::string> allProblems(const std::string& name, const Context& document,
                                     const std::string& pipelineMember);

// The tree of a settings text that came from outside: a document, or a
// request's body. `what` names it in the error. Malformed text throws
// SettingsRefusal naming `what` and the byte offset of the fault, never the
// text around it (which may be a secret).
Context parseSettingsText(const std::string& text, const std::string& what);

}  // namespace settings_checks
