// The reading of settings texts that come from outside: a settings
// document, or the body of a request that carries settings.
//
// The JSON parser's own messages quote the text it read last, which may be
// a secret; these errors name the text and the byte offset of the fault
// only.
//
// Stateless; callable from any thread.
#pragma once

#include <stdexcept>
#include <string>

#include "vud/data/context.h"

namespace settings_text {

// A settings document or request that does not fit what the agent reads.
class SettingsRefusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The tree of `text`; `what` names it in the error. Malformed text throws
// SettingsRefusal: what + ": not valid JSON (error at byte N)" (or "a NUL
// byte at byte N", or "nested deeper than 256 levels").
vud::data::context::v2::Context parseSettingsText(const std::string& text,
                                                  const std::string& what);

}  // namespace settings_text
