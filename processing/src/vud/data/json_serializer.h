// The JSON text form of a Context tree, written and read.
//
// Writing maps a tree onto JSON values:
//   empty                     null at the top, {} as a member or element
//   map / array               object (keys in byte order) / array
//   double, float             number (float widened to double); NaN and
//                             infinities print null
//   long, long long, short,   integer
//   int
//   unsigned long, unsigned long long, unsigned short, unsigned int,
//   unsigned char, char       unsigned integer (a char is its byte value)
//   std::string               string (must be valid UTF-8)
//   bool                      true / false
//   nullptr                   null
//   nlohmann::json leaf       that value
// Members and elements of any other type (matrices, pointers, signed char,
// the byte leaves of blobs, ...) are left out, so a blob prints as its
// metadata. The text is exactly what nlohmann::json's dump prints for the
// same values.
//
// Reading maps JSON back: objects to maps, arrays to arrays, numbers to
// inline long (unsigned values above LONG_MAX wrap) or double, strings to
// std::string leaves, booleans to bool; null is an empty Context as a
// member or as the whole text, and a nullptr element inside arrays.
//
// Both directions refuse nesting deeper than kMaxDepth objects and arrays,
// which keeps every recursive walk of the tree (copy, compare, destroy,
// write) within a small stack.
//
// Stateless and reentrant; a tree must not change while it is written.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vud/data/context.h"

namespace vud::data {

class JSONSerializer {
 public:
  // Deepest nesting of objects and arrays either direction accepts.
  static constexpr int kMaxDepth = 256;

  // `indent` below 0 gives the compact form; 0 or more puts every member
  // and element on its own line, indented by `indent` times `indentChar`
  // per level. `ensureAscii` escapes every non-ASCII character as \uXXXX.
  // Throws nlohmann::json::type_error (316) for a string that is not valid
  // UTF-8, std::runtime_error for nesting deeper than kMaxDepth.
  static std::string serialize(const context::v2::Context& c, int indent = -1,
                               char indentChar = ' ', bool ensureAscii = false);

  // The tree of a JSON text; the empty text gives an empty Context. The whole
  // string is read, by its length: only whitespace may follow the value (a
  // NUL byte is no end of the text). Malformed text throws
  // std::runtime_error with nlohmann's parse error text; nesting deeper
  // than kMaxDepth throws std::runtime_error "JSON parse error: nesting
  // deeper than 256 levels".
  static context::v2::Context deserialize(std::string_view text);
};

// Fills `target` with the JSON value of `c` (see the mapping above; an
// empty `c` leaves `target` unchanged).
void jsonifyContext(const context::v2::Context& c, nlohmann::json& target);

// The tree of a JSON value (see the mapping above; binary values are left
// out). Throws std::runtime_error for nesting deeper than kMaxDepth.
context::v2::Context constructContextFromNJson(const nlohmann::json& value);

}  // namespace vud::data
