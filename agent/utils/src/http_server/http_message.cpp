// Request helpers and header-name comparison: no network code.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http_server/http_server_interface.h"

namespace http_server {

namespace {

// Not std::tolower: in a Turkish locale it leaves 'I' as it is.
unsigned char lowerAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  // Bytes outside A to Z, including those above 127, pass through unchanged.
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Makes a single pass, so "%2541" becomes "%41" and is not decoded again.
std::string percentDecoded(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusIsSpace) {
      // A '%' without two hex digits after it is kept as text: "50%" stays "50%", and "%%41"
      // becomes "%A". For "%2F" the byte is 2 * 16 + 15 = 47, a '/'.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 && hexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits at the literal slashes before decoding, so a slash found inside a decoded step can only
// have come from an escape: "/a%20b" gives "/a b", while "/a%2Fb" gives nullopt.
std::optional<std::string> decodedPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t begin = 0;
  for (;;) {
    const size_t end = std::min(path.find('/', begin), path.size());
    std::string step = percentDecoded(path.substr(begin, end - begin), false);
    if (step.find('/') != std::string::npos) return std::nullopt;
    out += step;
    if (end == path.size()) return out;
    out += '/';
    begin = end + 1;
  }
}

// Two names are equivalent here exactly when caseInsensitiveEqual holds; a name that is a prefix
// of another sorts first.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = lowerAscii(a[i]);
    const unsigned char y = lowerAscii(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool caseInsensitiveEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// An absent field and one with an empty value both give an empty string.
std::string Request::headerValue(std::string_view name) const {
  const auto it = header.find(std::string(name));
  return it == header.end() ? std::string() : it->second;
}

CaseInsensitiveMultimap Request::parseQueryString() const {
  CaseInsensitiveMultimap fields;
  size_t start = 0;
  while (start <= query_string.size()) {
    size_t end = query_string.find('&', start);
    // Without this, end + 1 would wrap to 0 and the loop would never finish.
    if (end == std::string::npos) end = query_string.size();
    const std::string_view part(query_string.data() + start, end - start);
    if (!part.empty()) {
      // Splitting precedes decoding, so "a=b%26c=d" yields the name "a" and the value "b&c=d".
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        fields.emplace(percentDecoded(part, true), std::string());
      } else {
        fields.emplace(percentDecoded(part.substr(0, eq), true), percentDecoded(part.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return fields;
}

}  // namespace http_server
