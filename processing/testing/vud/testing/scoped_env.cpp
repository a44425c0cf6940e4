/*
 * Swaps environment variables in the constructor and puts the earlier values back in the
 * destructor, both through one helper.
 */
#include "vud/testing/scoped_env.h"

#include <cstdlib>

namespace vud::testing {
namespace {

void set(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    const char* old = std::getenv(name.c_str());
    // Copied before set() runs, since setenv may invalidate getenv's pointer; nullopt records that
    // the variable was unset.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    set(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) set(name, value);
}

}  // namespace vud::testing
