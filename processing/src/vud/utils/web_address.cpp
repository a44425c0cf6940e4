#include "vud/utils/web_address.h"

#include <curl/curl.h>

#include <cstddef>
#include <memory>

#include "vud/utils/ascii_case.h"

namespace vud::utils {

namespace {

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// What a path or a query may hold as it is: RFC 3986's unreserved and
// sub-delimiter characters, ":", "@", "/" and "?".
bool keptAsItIs(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (const char allowed : std::string("-._~!$&'()*+,;=:@/?")) {
    if (c == allowed) return true;
  }
  return false;
}

std::string encodedPath(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool escape =
        c == '%' && i + 2 < path.size() && isHexDigit(path[i + 1]) && isHexDigit(path[i + 2]);
    if (escape || keptAsItIs(c)) {
      out += c;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

std::string urlHost(const std::string& host) {
  std::size_t colons = 0;
  for (const char c : host) colons += c == ':' ? 1 : 0;
  if (colons < 2 || host.front() == '[') return host;
  // A zone ("fe80::1%eth0") is written with its "%" encoded.
  std::string bracketed = "[";
  for (std::size_t i = 0; i < host.size(); ++i) {
    bracketed += host[i];
    if (host[i] == '%' && host.compare(i + 1, 2, "25") != 0) bracketed += "25";
  }
  return bracketed + "]";
}

}  // namespace

std::string httpUrl(bool secure, const std::string& host, const std::string& port,
                    const std::string& path) {
  const std::string rooted = path.empty() || path.front() != '/' ? "/" + path : path;
  return (secure ? "https://" : "http://") + urlHost(host) + ":" + port + encodedPath(rooted);
}

std::string urlProblem(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return "no memory to read the URL";
  // The flags libcurl reads a transfer's URL with.
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                                      CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return curl_url_strerror(code);
  char* scheme = nullptr;
  std::string problem;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    problem = "no scheme";
  } else {
    const std::string name = asciiLowered(scheme);
    if (name != "http" && name != "https") {
      problem = "the scheme \"" + std::string(scheme) + "\" is not spoken (http or https)";
    }
  }
  curl_free(scheme);
  return problem;
}

}  // namespace vud::utils
