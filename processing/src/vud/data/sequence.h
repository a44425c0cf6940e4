// A list of entries kept as one Context document in two parts: "sparse",
// the entries in order, and "dense", the heavy payloads that several entries
// share, each stored once and referred to by its position (its dense id).
// The processing trace builds on it.
#pragma once

#include <cstdint>

#include "vud/data/context.h"

namespace vud::data {

// The document is reached only through to_context(). A derived class may
// add members beside "dense" and "sparse" and may replace "dense" when it
// prepares the document for writing. Owned by one user; not synchronised.
class Sequence : protected context::v2::Context {
 public:
  // {"dense": [], "sparse": []}
  Sequence();
  Sequence(const Sequence&) = default;
  Sequence& operator=(const Sequence&) = default;
  virtual ~Sequence();

  context::v2::Context& to_context() { return *this; }
  const context::v2::Context& to_context() const { return *this; }

  // Members of "sparse" and of "dense". They throw std::out_of_range
  // naming the member once it has been removed, and "size() is not
  // applicable for the scalar Context" once it has been replaced by a leaf.
  uint64_t sparseSize() const;
  uint64_t denseSize() const;
};

// Reduces `value` in place to what can be written as plain data: maps,
// arrays, the built-in numbers (except plain char, long long and unsigned
// long long), bool and strings. Everything else (empty members, matrices,
// pointers, shared pointers, enumerations, other leaves) is erased at every
// depth; emptied maps and arrays stay. Leaves that hold a Context (blobs,
// tasks) are looked through and purified as the tree they hold.
void sparsePurify(context::v2::Context& value);

}  // namespace vud::data
