#include "secret_masking.h"

#include "vud/utils/ascii_case.h"

#include <algorithm>
#include <utility>

namespace secret_masking {

using Context = vud::data::context::v2::Context;

const char* const kMaskedSecret = "***";

namespace {

// Locale-proof: a Turkish std::tolower would leave "APIKEY" unmasked.
std::string lowered(std::string text) { return vud::utils::asciiLowered(std::move(text)); }

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool isUnset(const Context& value) {
  return value.empty() || (value.is<std::string>() && value.as<std::string>().empty());
}

bool isMask(const Context& value) {
  return value.is<std::string>() && value.as<std::string>() == kMaskedSecret;
}

// Where the password of a URL's user part lies: [begin, end); begin == end
// when it has none. Without a scheme ("user:pass@host:port") only when
// `schemeless` is set: elsewhere such a text is no address.
struct PasswordSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

PasswordSpan findPassword(const std::string& text, bool schemeless) {
  const std::size_t scheme = text.find("://");
  if (scheme == std::string::npos && !schemeless) return {};
  const std::size_t userStart = scheme == std::string::npos ? 0 : scheme + 3;
  // The user part ends at the last "@" before the query. A "/" does not end
  // the search: a password written unencoded may hold one, and masking a
  // little more of a text costs less than showing a password.
  std::size_t authorityEnd = text.find_first_of("?#", userStart);
  if (authorityEnd == std::string::npos) authorityEnd = text.size();
  if (authorityEnd == userStart) return {};
  const std::size_t at = text.rfind('@', authorityEnd - 1);
  if (at == std::string::npos || at < userStart) return {};
  const std::size_t colon = text.find(':', userStart);
  if (colon == std::string::npos || colon > at) return {};
  return {colon + 1, at};
}

std::string maskPassword(const std::string& text, bool schemeless) {
  const PasswordSpan span = findPassword(text, schemeless);
  if (span.begin == span.end) return text;
  std::string masked = text;
  masked.replace(span.begin, span.end - span.begin, kMaskedSecret);
  return masked;
}

void mask(Context& tree, bool inProxy) {
  if (tree.isObject()) {
    for (auto&& [key, value] : tree.items()) {
      if (isSecretKey(key)) {
        if (!isUnset(value)) value = kMaskedSecret;
      } else {
        mask(value, inProxy || isProxyKey(key));
      }
    }
  } else if (tree.isArray()) {
    for (Context& element : tree) mask(element, inProxy);
  } else if (tree.is<std::string>()) {
    const std::string& text = tree.as<std::string>();
    // Most texts hold no user part: no copy for them.
    if (text.find('@') == std::string::npos) return;
    std::string masked = maskPassword(text, inProxy);
    if (masked != text) tree = std::move(masked);
  }
}

void restorePassword(Context& incoming, const Context& stored, bool inProxy) {
  if (!incoming.is<std::string>() || !stored.is<std::string>()) return;
  std::string text = incoming.as<std::string>();
  const PasswordSpan masked = findPassword(text, inProxy);
  if (masked.begin == masked.end ||
      text.compare(masked.begin, masked.end - masked.begin, kMaskedSecret) != 0) {
    return;
  }
  const std::string& old = stored.as<std::string>();
  const PasswordSpan kept = findPassword(old, inProxy);
  if (kept.begin == kept.end) return;
  text.replace(masked.begin, masked.end - masked.begin,
               old.substr(kept.begin, kept.end - kept.begin));
  incoming = std::move(text);
}

void restore(Context& incoming, const Context& stored, bool inProxy) {
  if (incoming.isObject() && stored.isObject()) {
    for (auto&& [key, value] : incoming.items()) {
      const Context* old = stored.findMember(key);
      if (old == nullptr) continue;
      if (isSecretKey(key) && isMask(value)) {
        value = *old;
      } else {
        restore(value, *old, inProxy || isProxyKey(key));
      }
    }
  } else if (incoming.isArray() && stored.isArray()) {
    const long common = static_cast<long>(std::min(incoming.size(), stored.size()));
    for (long i = 0; i < common; ++i) restore(incoming[i], stored[i], inProxy);
  } else {
    restorePassword(incoming, stored, inProxy);
  }
}

}  // namespace

bool isSecretKey(const std::string& key) {
  const std::string name = lowered(key);
  for (const char* word : {"password", "passwd", "secret", "token", "credential"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  return name == "key" || endsWith(name, "_key") || endsWith(name, "-key") ||
         endsWith(name, "apikey") || endsWith(name, "accesskey") || endsWith(name, "privatekey");
}

bool isProxyKey(const std::string& key) { return lowered(key).find("proxy") != std::string::npos; }

std::string maskProxyPassword(const std::string& proxy) { return maskPassword(proxy, true); }

std::string maskUrlPassword(const std::string& text) { return maskPassword(text, false); }

void maskSecrets(Context& tree) { mask(tree, false); }

Context maskedCopy(const Context& tree) {
  Context copy = tree;
  maskSecrets(copy);
  return copy;
}

void restoreMaskedSecrets(Context& incoming, const Context& stored) {
  restore(incoming, stored, false);
}

}  // namespace secret_masking
