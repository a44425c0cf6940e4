/*
 * Completes a settings tree with defaults, computes the difference of two trees, and makes
 * name-based UUIDs and byte leaves. The merge and the difference are recursive, build new trees
 * and leave their arguments alone. The difference recursion reads an empty result as "equal", so a
 * level must return an empty Context when nothing below it changed; the array and the map branch
 * both build on that.
 */
#include "vud/data/zelkit_utils.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <openssl/evp.h>

namespace vud::data {

namespace zelkit_utils_details {

using context::v2::Context;

// Holds nothing at all (not an empty map or array).
bool holdsNothing(const Context& c) { return !c.isScalar() && !c.isObject() && !c.isArray(); }

// Sets both keys even when one side holds nothing, so the result never counts as empty: 1 to null
// gives {"+": null, "-": 1}.
Context replaced(const Context& before, const Context& after) {
  Context d;
  d["+"] = after;
  d["-"] = before;
  return d;
}

Context single(const char* sign, const Context& value) {
  Context d;
  d[sign] = value;
  return d;
}

}  // namespace zelkit_utils_details

context::v2::Context mergeSettingsContext(const context::v2::Context& settings,
                                          const context::v2::Context& defaults) {
  using context::v2::Context;
  Context result(settings);
  // Lets null or [] pass as defaults, so that kvcbegin() is reached only by defaults with content.
  if (defaults.empty()) return result;
  for (auto it = defaults.kvcbegin(), end = defaults.kvcend(); it != end; ++it) {
    const std::string& key = it->first;
    const Context& fallback = it->second;
    const Context* own = settings.isObject() ? settings.findMember(key) : nullptr;
    // A key present with null is not lacking: it matches neither branch and stays null.
    if (own == nullptr) {
      result[key] = fallback;
    } else if (own->isObject() && fallback.isObject()) {
      result[key] = mergeSettingsContext(*own, fallback);
    }
  }
  return result;
}

context::v2::Context getDifference(const context::v2::Context& before,
                                   const context::v2::Context& after) {
  using context::v2::Context;
  namespace d = zelkit_utils_details;

  if (before.isScalar() && after.isScalar()) {
    if (before.compare(after)) return Context();
    return d::replaced(before, after);
  }

  if (before.isArray() && after.isArray()) {
    const std::size_t oldSize = before.size();
    const std::size_t newSize = after.size();
    const std::size_t common = oldSize < newSize ? oldSize : newSize;
    Context result;
    bool anyChange = false;
    for (std::size_t i = 0; i < common; ++i) {
      Context element = getDifference(before.at(static_cast<long>(i)), after.at(static_cast<long>(i)));
      if (!element.empty()) anyChange = true;
      // Equal elements are pushed too, to keep each difference at its element's index.
      result.push_back(std::move(element));
    }
    // An array of empty differences would itself look like a change to the caller, so equality
    // returns an empty Context instead.
    if (oldSize == newSize && !anyChange) return Context();
    for (std::size_t k = common; k < oldSize; ++k) {
      result.push_back(d::single("-", before.at(static_cast<long>(k))));
    }
    for (std::size_t j = common; j < newSize; ++j) {
      result.push_back(d::single("+", after.at(static_cast<long>(j))));
    }
    return result;
  }

  if (before.isObject() && after.isObject()) {
    Context result;
    auto o = before.kvcbegin();
    const auto oEnd = before.kvcend();
    auto n = after.kvcbegin();
    const auto nEnd = after.kvcend();
    // Walks both maps in step, which relies on ascending key order. From {"z": 1} to {"a": 1, "m":
    // 2}, the last inner loop takes a and m, and the next round takes z.
    while (o != oEnd || n != nEnd) {
      if (o != oEnd && n != nEnd && o->first == n->first) {
        Context member = getDifference(o->second, n->second);
        if (!member.empty()) result[o->first] = std::move(member);
        ++o;
        ++n;
      }
      while (o != oEnd && (n == nEnd || o->first < n->first)) {
        result[o->first] = d::single("-", o->second);
        ++o;
      }
      while (n != nEnd && (o == oEnd || o->first > n->first)) {
        result[n->first] = d::single("+", n->second);
        ++n;
      }
    }
    return result;
  }

  if (d::holdsNothing(before) && d::holdsNothing(after)) return Context();
  return d::replaced(before, after);
}

std::string deterministicUUID(const std::string& name) {
  static const boost::uuids::uuid kNamespace =
      boost::uuids::string_generator()("a37ac10b-58cc-4372-a467-0102b2cfd470");

  std::string input(reinterpret_cast<const char*>(kNamespace.data), kNamespace.size());
  input += name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  // SHA-1 gives 20 bytes, of which the first 16 become the UUID; the length check keeps the copy
  // within what was written.
  if (EVP_Digest(input.data(), input.size(), digest, &digestLength, EVP_sha1(), nullptr) != 1 ||
      digestLength < 16) {
    throw std::runtime_error("deterministicUUID: SHA-1 failed");
  }
  boost::uuids::uuid id;
  std::memcpy(id.data, digest, 16);
  // Only the high four bits change: 0xC3 becomes 0x53.
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x50);  // version 5
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return boost::uuids::to_string(id);
}

context::v2::Context makeBLOB(const std::string& bytes) {
  auto blob = std::make_shared<std::vector<unsigned char>>(bytes.size());
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(blob->data(), bytes.data(), bytes.size());
  return context::v2::Context(std::move(blob));
}

}  // namespace vud::data
