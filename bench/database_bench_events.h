// The platform's events as the face database benchmarks send them: an ADD
// of a person whose template (the engine stand-in's) is made of i.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "fake_engine.h"
#include "vud/utils/base64.h"

namespace database_bench {

constexpr size_t kTemplateBytes = 360;

inline std::string payload(int i) {
  std::string bytes(kTemplateBytes, '\0');
  for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<char>((k * 31 + i) & 0xff);
  return bytes;
}

// An ADD of person `who` with the template of payload(i).
inline nlohmann::json addEvent(const std::string& who, int i) {
  const std::string bytes = deze_testing::fakeTemplateBytes(payload(i));
  return {{"type", "ADD"},
          {"profileId", "profile-" + who},
          {"personId", "person-" + who},
          {"profileGroups", {"group-1"}},
          {"template",
           {{"id", "t-" + who},
            {"type", "face"},
            {"binaryData",
             vud::utils::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                       bytes.size(), false)}}}};
}

}  // namespace database_bench
