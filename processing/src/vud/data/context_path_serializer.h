// The text form of a ContextPath: the reader (ContextPathSerializer, the
// _ctxpath literal) and, in context_path.h, the writer (stringify).
//
// Text                      Steps
//   #                         the root of the tree
//   name or "quoted name"     a map key (a bare run of letters, digits,
//                             underscores and blanks; a quoted key may hold
//                             anything but a double quote)
//   12, -1                    an array index
//   *                         any child
//   *:{*/a/b=1&*/c="x"}       the children whose a/b is the number 1 and
//                             whose c is the text x; =* means any value.
//                             The first "*/" of each sub-path stands for
//                             the child itself; a second one is a step of
//                             the sub-path (*:{*/*/a=1} has the sub-path */a)
// Steps are separated by "/". Characters that belong to no token (dots,
// other punctuation) are dropped. Written forms quote every key, so
//   #/data/*:{*/x=1}/5   is written   #/"data"/*:{*/"x"=1}/5
// and reading a written form gives the same steps back.
//
// All members are static and reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "vud/data/context_path.h"

namespace vud::data {

class ContextPathSerializer {
 public:
  // One lexical unit of a path text.
  struct Token {
    enum Kind : std::int32_t {
      ROOT = 0,     // "#"
      DELIM = 1,    // "/"
      ANY = 2,      // "*"
      WHICH = 3,    // ":" (a condition block follows "*")
      OPEN = 4,     // "{"
      CLOSE = 5,    // "}"
      EQUALS = 6,   // "=" (ends a sub-path; the value follows)
      AND = 7,      // "&"
      STRING = 8,   // a key or a text value
      INTEGER = 9,  // an index or a number value
    };
    Kind kind;
    // The key or value without quotes (STRING), the digits with an optional
    // leading "-" (INTEGER); empty for the other kinds.
    std::string text;
  };
  using Tokens = std::deque<Token>;

  // The tokens of `text` in order. Never fails.
  static Tokens tokenize(const std::string& text);

  // The path built from [first, last). `nested` is false and `depth` 0 for a
  // whole path; condition blocks are read with nested set and one more depth.
  // Throws std::runtime_error texts beginning "ContextPath::buildPath: " and
  // std::out_of_range "stoll" for a number beyond 64 bits.
  static ContextPath buildPath(Tokens::const_iterator first, Tokens::const_iterator last,
                               bool nested, std::int32_t depth);

  // buildPath over every token of `text`.
  static ContextPath deserialize(const std::string& text);
};

namespace literals {

// The path read from the text (up to its first NUL).
ContextPath operator"" _ctxpath(const char* text, std::size_t length);

}  // namespace literals

}  // namespace vud::data
