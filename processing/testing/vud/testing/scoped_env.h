// Environment variables set for one test, the old values put back when the
// object goes. Made before, and gone after, the threads that read them.
//
//   const vud::testing::ScopedEnv env({{"TMPDIR", dir.path()}, {"http_proxy", std::nullopt}});
#pragma once

#include <map>
#include <optional>
#include <string>

namespace vud::testing {

class ScopedEnv {
 public:
  // A value of std::nullopt unsets the variable.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vud::testing
