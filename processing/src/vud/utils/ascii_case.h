// Case folds for protocol words and key names: ASCII letters only, whatever
// the user's locale (std::tolower and strcasecmp leave the 'I' of "APIKEY"
// as it is in a Turkish one). Any thread.
#pragma once

#include <string>
#include <string_view>

namespace vud::utils {

inline char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string asciiLowered(std::string text) {
  for (char& c : text) c = asciiLower(c);
  return text;
}

inline bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace vud::utils
