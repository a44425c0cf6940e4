#include "secret_masking.h"

#include <algorithm>
#include <cctype>

namespace secret_masking {

using Context = vud::data::context::v2::Context;

const char* const kMaskedSecret = "***";

namespace {

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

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

// Where the password of a proxy text lies: [begin, end); begin == end when
// it has none.
struct PasswordSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

PasswordSpan findPassword(const std::string& proxy) {
  const std::size_t scheme = proxy.find("://");
  const std::size_t userStart = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t at = proxy.rfind('@');
  if (at == std::string::npos || at < userStart) return {};
  const std::size_t colon = proxy.find(':', userStart);
  if (colon == std::string::npos || colon > at) return {};
  return {colon + 1, at};
}

void maskProxyTexts(Context& tree) {
  if (tree.is<std::string>()) {
    tree = maskProxyPassword(tree.as<std::string>());
  } else if (tree.isObject()) {
    for (auto&& [key, value] : tree.items()) {
      (void)key;
      maskProxyTexts(value);
    }
  } else if (tree.isArray()) {
    for (Context& element : tree) maskProxyTexts(element);
  }
}

void restoreProxyPassword(Context& incoming, const Context& stored) {
  if (!incoming.is<std::string>() || !stored.is<std::string>()) return;
  std::string text = incoming.as<std::string>();
  const PasswordSpan masked = findPassword(text);
  if (masked.begin == masked.end ||
      text.compare(masked.begin, masked.end - masked.begin, kMaskedSecret) != 0) {
    return;
  }
  const std::string& old = stored.as<std::string>();
  const PasswordSpan kept = findPassword(old);
  if (kept.begin == kept.end) return;
  text.replace(masked.begin, masked.end - masked.begin,
               old.substr(kept.begin, kept.end - kept.begin));
  incoming = std::move(text);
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

std::string maskProxyPassword(const std::string& proxy) {
  const PasswordSpan span = findPassword(proxy);
  if (span.begin == span.end) return proxy;
  std::string masked = proxy;
  masked.replace(span.begin, span.end - span.begin, kMaskedSecret);
  return masked;
}

void maskSecrets(Context& tree) {
  if (tree.isObject()) {
    for (auto&& [key, value] : tree.items()) {
      if (isSecretKey(key)) {
        if (!isUnset(value)) value = kMaskedSecret;
      } else if (isProxyKey(key)) {
        maskProxyTexts(value);
      } else {
        maskSecrets(value);
      }
    }
  } else if (tree.isArray()) {
    for (Context& element : tree) maskSecrets(element);
  }
}

Context maskedCopy(const Context& tree) {
  Context copy = tree;
  maskSecrets(copy);
  return copy;
}

void restoreMaskedSecrets(Context& incoming, const Context& stored) {
  if (incoming.isObject() && stored.isObject()) {
    for (auto&& [key, value] : incoming.items()) {
      const Context* old = stored.findMember(key);
      if (old == nullptr) continue;
      if (isSecretKey(key) && isMask(value)) {
        value = *old;
      } else if (isProxyKey(key) && value.is<std::string>()) {
        restoreProxyPassword(value, *old);
      } else {
        restoreMaskedSecrets(value, *old);
      }
    }
  } else if (incoming.isArray() && stored.isArray()) {
    const long common = static_cast<long>(std::min(incoming.size(), stored.size()));
    for (long i = 0; i < common; ++i) restoreMaskedSecrets(incoming[i], stored[i]);
  }
}

}  // namespace secret_masking
