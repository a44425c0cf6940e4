#include "secret_masking.h"

#include "vud/utils/ascii_case.h"

#include <string_view>
#include <utility>

namespace secret_masking {

using Context = vud::data::context::v2::Context;

const char* const kMaskedSecret = "***";

namespace {

constexpr std::size_t kNone = std::string::npos;

// Locale-proof: a Turkish std::tolower would leave "APIKEY" unmasked.
std::string lowered(std::string text) { return vud::utils::asciiLowered(std::move(text)); }

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// `name` itself or a "_" or "-" compound ending in it.
bool namedAs(const std::string& name, const char* word) {
  const std::string w = word;
  return name == w || endsWith(name, "_" + w) || endsWith(name, "-" + w);
}

bool isUnset(const Context& value) {
  return value.empty() || (value.is<std::string>() && value.as<std::string>().empty());
}

bool isMask(const Context& value) {
  return value.is<std::string>() && value.as<std::string>() == kMaskedSecret;
}

// ASCII classes, whatever the locale says of other bytes.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isSchemeChar(char c) { return isAlnum(c) || c == '+' || c == '.' || c == '-'; }

bool isHostChar(char c) {
  return isAlnum(c) || c == '.' || c == '-' || c == '_' || c == '~' || c == '%' || c == '[' ||
         c == ']' || c == ':';
}

bool isPropertyNameChar(char c) { return isAlnum(c) || c == '-' || c == '_'; }

struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The first `what` inside the span, kNone when there is none.
std::size_t findIn(const std::string& text, Span span, std::string_view what) {
  const std::size_t at =
      std::string_view(text).substr(span.begin, span.end - span.begin).find(what);
  return at == kNone ? kNone : span.begin + at;
}

// Past the quote that closes the one at `open`; a backslash escapes.
std::size_t pastClosingQuote(const std::string& text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i + 1;
    }
  }
  return text.size();
}

// Words split at blanks; a quoted property value (user-pw="a b") stays in
// its word.
std::vector<Span> wordsOf(const std::string& text) {
  std::vector<Span> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i == text.size()) break;
    const std::size_t begin = i;
    while (i < text.size() && !isBlank(text[i])) {
      const bool quotedValue =
          text[i] == '=' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\'');
      i = quotedValue ? pastClosingQuote(text, i + 1) : i + 1;
    }
    words.push_back({begin, i});
  }
  return words;
}

// A URL in a word. Its user part ends at the word's last "@": a password
// may hold "/", "?", "#" and "@" unencoded (the readers send it as
// written), and masking a little more of a text costs less than showing a
// password.
struct Url {
  std::size_t schemeBegin = 0;
  std::size_t userBegin = 0;
  std::size_t colon = kNone;  // before the password
  std::size_t at = kNone;     // after it
  std::size_t hostEnd = 0;
  std::size_t end = 0;  // of the word, or of the words a blank password spans

  bool hasPassword() const { return colon != kNone; }
};

// Without a scheme ("user:pass@host:port") only when `schemeless` is set:
// elsewhere such a text is no address.
bool findUrl(const std::string& text, Span word, bool schemeless, Url& url) {
  const std::size_t separator = findIn(text, word, "://");
  if (separator != kNone) {
    url.userBegin = separator + 3;
    url.schemeBegin = separator;
    while (url.schemeBegin > word.begin && isSchemeChar(text[url.schemeBegin - 1])) {
      --url.schemeBegin;
    }
  } else if (schemeless) {
    url.schemeBegin = url.userBegin = word.begin;
  } else {
    return false;
  }
  url.colon = url.at = kNone;
  const std::size_t firstColon = findIn(text, {url.userBegin, word.end}, ":");
  if (firstColon != kNone && findIn(text, {url.userBegin, word.end}, "@") == kNone) {
    // "user:pass word@host": a password with a blank runs on to the next
    // "@", unless what follows the colon reads as a port.
    std::size_t digits = firstColon + 1;
    while (digits < word.end && isDigit(text[digits])) ++digits;
    const bool port = digits > firstColon + 1 && (digits == word.end || text[digits] == '/' ||
                                                  text[digits] == '?' || text[digits] == '#');
    const std::size_t at = port ? kNone : text.find('@', word.end);
    if (at != kNone) {
      word.end = at;
      while (word.end < text.size() && !isBlank(text[word.end])) ++word.end;
    }
  }
  url.end = word.end;
  if (word.end > url.userBegin) {
    const std::size_t at = text.rfind('@', word.end - 1);
    if (at != kNone && at >= url.userBegin) {
      url.at = at;
      const std::size_t colon = findIn(text, {url.userBegin, at}, ":");
      if (colon != kNone) url.colon = colon;
    }
  }
  std::size_t host = url.at != kNone ? url.at + 1 : url.userBegin;
  while (host < word.end && isHostChar(text[host])) ++host;
  url.hostEnd = host;
  return true;
}

// Scheme, user, host and port: what a password belongs to.
std::string addressOf(const std::string& text, const Url& url) {
  const std::size_t hostBegin = url.at != kNone ? url.at + 1 : url.userBegin;
  std::string address = lowered(text.substr(url.schemeBegin, url.userBegin - url.schemeBegin));
  if (url.at != kNone) {
    const std::size_t userEnd = url.hasPassword() ? url.colon : url.at;
    address += text.substr(url.userBegin, userEnd - url.userBegin) + "@";
  }
  return address + lowered(text.substr(hostBegin, url.hostEnd - hostBegin));
}

// A text's words with every URL cut to its address; other words as written.
std::string addressFormOf(const std::string& text, bool schemeless) {
  std::string form;
  for (const Span& word : wordsOf(text)) {
    if (!form.empty()) form += ' ';
    Url url;
    form += findUrl(text, word, schemeless, url) ? addressOf(text, url)
                                                 : text.substr(word.begin, word.end - word.begin);
  }
  return form;
}

// A word "name=value" whose name is a credential (a pipeline's
// "user-pw=..."): the value, inside its quotes if it has them.
bool findCredentialProperty(const std::string& text, Span word, Span& value, std::string& name) {
  std::size_t equals = word.begin;
  while (equals < word.end && isPropertyNameChar(text[equals])) ++equals;
  if (equals == word.begin || equals == word.end || text[equals] != '=') return false;
  name = text.substr(word.begin, equals - word.begin);
  if (!isSecretKey(name)) return false;
  value = {equals + 1, word.end};
  if (value.begin < value.end && (text[value.begin] == '"' || text[value.begin] == '\'')) {
    const char quote = text[value.begin];
    ++value.begin;
    if (value.end > value.begin && text[value.end - 1] == quote) --value.end;
  }
  return true;
}

// A secret inside a text, with what it belongs to: a URL's address, or for
// a property its element's kind and the addresses and user names the
// element names.
struct Slot {
  Span value;
  std::string binding;
  bool url = true;
};

std::vector<Slot> slotsOf(const std::string& text, bool schemeless) {
  std::vector<Slot> spots;
  const std::vector<Span> words = wordsOf(text);
  std::size_t covered = 0;
  std::size_t first = 0;
  while (first < words.size()) {
    // One element of a pipeline: the words up to the next "!".
    std::size_t last = first;
    while (last < words.size() &&
           text.compare(words[last].begin, words[last].end - words[last].begin, "!") != 0) {
      ++last;
    }
    std::string element;
    bool elementKnown = false;
    for (std::size_t i = first; i < last; ++i) {
      const Span word = words[i];
      if (word.begin < covered) continue;
      Span value;
      std::string name;
      if (findCredentialProperty(text, word, value, name)) {
        if (!elementKnown) {
          element = text.substr(words[first].begin, words[first].end - words[first].begin);
          for (std::size_t j = first; j < last; ++j) {
            const std::size_t equals = findIn(text, words[j], "=");
            if (equals == kNone) continue;
            const std::string key = text.substr(words[j].begin, equals - words[j].begin);
            if (!isAddressKey(key)) continue;
            element +=
                " " + key + "=" +
                addressFormOf(text.substr(equals + 1, words[j].end - equals - 1), isProxyKey(key));
          }
          elementKnown = true;
        }
        spots.push_back({value, name + " of " + element, false});
        continue;
      }
      Url url;
      if (findUrl(text, word, schemeless, url) && url.hasPassword()) {
        spots.push_back({{url.colon + 1, url.at}, addressOf(text, url), true});
        covered = url.end;  // the words a blank password spans are its own
      }
    }
    first = last + 1;
  }
  return spots;
}

std::string maskText(const std::string& text, bool schemeless) {
  // Most texts hold no user part or property: no work for them.
  if (text.find('@') == kNone && text.find('=') == kNone) return text;
  const std::vector<Slot> spots = slotsOf(text, schemeless);
  std::string masked = text;
  for (auto slot = spots.rbegin(); slot != spots.rend(); ++slot) {
    if (slot->value.end == slot->value.begin) continue;  // an empty one stays empty
    masked.replace(slot->value.begin, slot->value.end - slot->value.begin, kMaskedSecret);
  }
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
    std::string masked = maskText(text, inProxy);
    if (masked != text) tree = std::move(masked);
  }
}

bool addressesDiffer(const Context& incoming, const Context& stored, bool inProxy);

// A list of addresses is no address beside a secret: its members are
// matched one by one.
bool sameAddress(const Context& a, const Context& b, bool schemeless) {
  if (a.isArray() || b.isArray()) return true;
  if (a.isObject() && b.isObject()) return !addressesDiffer(a, b, schemeless);
  if (a.is<std::string>() && b.is<std::string>()) {
    return addressFormOf(a.as<std::string>(), schemeless) ==
           addressFormOf(b.as<std::string>(), schemeless);
  }
  return a == b;
}

// Whether a member's addresses or user names differ from the stored ones
// (one added or removed counts).
bool addressesDiffer(const Context& incoming, const Context& stored, bool inProxy) {
  for (const auto& [key, value] : incoming.items()) {
    if (!isAddressKey(key)) continue;
    const Context* old = stored.findMember(key);
    if (old == nullptr ? !value.isArray() : !sameAddress(value, *old, inProxy || isProxyKey(key))) {
      return true;
    }
  }
  for (const auto& [key, value] : stored.items()) {
    if (isAddressKey(key) && !value.isArray() && incoming.findMember(key) == nullptr) return true;
  }
  return false;
}

// What identifies a member of a list; a list is edited by removing,
// adding and moving members, so their places say nothing.
const char* const kIdentityKeys[] = {"id", "uuid", "name"};

const Context* identityOf(const Context& member, const char*& key) {
  if (!member.isObject()) return nullptr;
  for (const char* name : kIdentityKeys) {
    const Context* value = member.findMember(name);
    if (value != nullptr && value->isScalar() && !isUnset(*value)) {
      key = name;
      return value;
    }
  }
  return nullptr;
}

std::string shown(const Context& scalar) {
  if (scalar.is<std::string>()) return scalar.as<std::string>();
  try {
    return scalar.get_as<std::string>();
  } catch (const std::exception&) {
    return "?";
  }
}

class Restorer {
 public:
  std::vector<std::string> refusals;

  void any(Context& incoming, const Context* stored, const std::string& path, bool inProxy,
           bool moved) {
    if (incoming.isObject()) {
      object(incoming, stored != nullptr && stored->isObject() ? stored : nullptr, path, inProxy,
             moved);
    } else if (incoming.isArray()) {
      list(incoming, stored != nullptr && stored->isArray() ? stored : nullptr, path, inProxy,
           moved);
    } else if (incoming.is<std::string>()) {
      text(incoming, stored != nullptr && stored->is<std::string>() ? stored : nullptr, path,
           inProxy);
    }
  }

 private:
  void refuse(const std::string& path, const std::string& why) {
    refusals.push_back((path.empty() ? std::string("the settings") : path) + ": \"" +
                       kMaskedSecret + "\" stands for a stored secret, but " + why +
                       "; give the secret again");
  }

  void object(Context& incoming, const Context* stored, const std::string& path, bool inProxy,
              bool moved) {
    const bool movedHere =
        moved || stored == nullptr || addressesDiffer(incoming, *stored, inProxy);
    for (auto&& [key, value] : incoming.items()) {
      const Context* old = stored != nullptr ? stored->findMember(key) : nullptr;
      const std::string at = path.empty() ? key : path + "/" + key;
      if (!isSecretKey(key)) {
        any(value, old, at, inProxy || isProxyKey(key), movedHere);
      } else if (!isMask(value) || (old != nullptr && *old == value)) {
        // A new secret, or a mask stored as it is: nothing to take back.
      } else if (old == nullptr || isUnset(*old)) {
        refuse(at, "none is stored there");
      } else if (movedHere) {
        refuse(at, "an address or user name beside it changed");
      } else {
        value = *old;
      }
    }
  }

  // The stored member that `member` continues: the one of the same
  // identity; without one, the first unclaimed of the same addresses (and,
  // when it names none, the same shown form).
  static const Context* counterpart(const Context& member, const Context& stored,
                                    std::vector<bool>& claimed, bool inProxy, std::string& label) {
    const char* key = nullptr;
    if (const Context* identity = identityOf(member, key)) {
      label = std::string(key) + "=" + shown(*identity);
      for (long i = 0; i < static_cast<long>(stored.size()); ++i) {
        const Context* other = stored[i].isObject() ? stored[i].findMember(key) : nullptr;
        if (other != nullptr && *other == *identity) return &stored[i];
      }
      return nullptr;
    }
    for (long i = 0; i < static_cast<long>(stored.size()); ++i) {
      const Context& old = stored[i];
      const char* oldKey = nullptr;
      if (claimed[static_cast<std::size_t>(i)] || identityOf(old, oldKey) != nullptr) continue;
      bool same = false;
      if (member.isObject() && old.isObject()) {
        bool namesAddress = false;
        for (const auto& entry : member.items()) namesAddress |= isAddressKey(entry.first);
        same = !addressesDiffer(member, old, inProxy) &&
               (namesAddress || maskedCopy(old) == maskedCopy(member));
      } else if (member.is<std::string>() && old.is<std::string>()) {
        same = addressFormOf(member.as<std::string>(), inProxy) ==
               addressFormOf(old.as<std::string>(), inProxy);
      }
      if (same) {
        claimed[static_cast<std::size_t>(i)] = true;
        return &old;
      }
    }
    return nullptr;
  }

  void list(Context& incoming, const Context* stored, const std::string& path, bool inProxy,
            bool moved) {
    std::vector<bool> claimed(stored != nullptr ? stored->size() : 0, false);
    long index = 0;
    for (Context& member : incoming) {
      std::string label = std::to_string(index++);
      const Context* old =
          stored != nullptr ? counterpart(member, *stored, claimed, inProxy, label) : nullptr;
      any(member, old, path + "[" + label + "]", inProxy, moved);
    }
  }

  void text(Context& incoming, const Context* stored, const std::string& path, bool inProxy) {
    std::string value = incoming.as<std::string>();
    if (value.find(kMaskedSecret) == kNone) return;
    if (stored != nullptr && stored->as<std::string>() == value) return;
    const std::string old = stored != nullptr ? stored->as<std::string>() : std::string();
    const std::vector<Slot> kept = slotsOf(old, inProxy);
    const std::vector<Slot> spots = slotsOf(value, inProxy);
    bool refused = false;
    for (auto slot = spots.rbegin(); slot != spots.rend(); ++slot) {
      const std::size_t length = slot->value.end - slot->value.begin;
      if (value.compare(slot->value.begin, length, kMaskedSecret) != 0) continue;
      const Slot* match = nullptr;
      for (const Slot& candidate : kept) {
        const std::size_t size = candidate.value.end - candidate.value.begin;
        if (candidate.url == slot->url && candidate.binding == slot->binding && size != 0 &&
            old.compare(candidate.value.begin, size, kMaskedSecret) != 0) {
          match = &candidate;
          break;
        }
      }
      if (match == nullptr) {
        refuse(path, slot->url ? "no stored URL there has the scheme, user, host and port of " +
                                     slot->binding
                               : "nothing stored there is the same " + slot->binding);
        refused = true;
        continue;
      }
      value.replace(slot->value.begin, length,
                    old.substr(match->value.begin, match->value.end - match->value.begin));
    }
    if (!refused) incoming = std::move(value);
  }
};

}  // namespace

bool isSecretKey(const std::string& key) {
  const std::string name = lowered(key);
  for (const char* word : {"password", "passwd", "passphrase", "secret", "token", "credential"}) {
    if (name.find(word) != std::string::npos) return true;
  }
  // "user-pw", "proxy-pw": the credential properties of GStreamer sources.
  return namedAs(name, "key") || namedAs(name, "pw") || endsWith(name, "apikey") ||
         endsWith(name, "accesskey") || endsWith(name, "privatekey");
}

bool isProxyKey(const std::string& key) {
  const std::string name = lowered(key);
  return name.find("proxy") != std::string::npos || name.find("proxies") != std::string::npos;
}

bool isAddressKey(const std::string& key) {
  const std::string name = lowered(key);
  if (isSecretKey(name)) return false;
  if (isProxyKey(name)) return true;
  for (const char* word :
       {"host", "hostname", "port", "url", "uri", "address", "server", "location", "endpoint",
        "stream", "user", "username", "login", "user-id", "userid"}) {
    if (namedAs(name, word)) return true;
  }
  return false;
}

std::string maskProxyPassword(const std::string& proxy) { return maskText(proxy, true); }

std::string maskPasswords(const std::string& text) { return maskText(text, false); }

void maskSecrets(Context& tree) { mask(tree, false); }

Context maskedCopy(const Context& tree) {
  Context copy = tree;
  maskSecrets(copy);
  return copy;
}

std::vector<std::string> restoreMaskedSecrets(Context& incoming, const Context& stored) {
  Restorer restorer;
  restorer.any(incoming, &stored, std::string(), false, false);
  return std::move(restorer.refusals);
}

}  // namespace secret_masking
