/*
 * Keeps the "sparse" and "dense" arrays as members of one map, and strips a tree down to plain
 * data by editing the nodes it walks.
 */
#include "vud/data/sequence.h"

#include <string>

namespace vud::data {

using context::v2::Context;

Sequence::Sequence() : Context(Context::MapContextBase()) {
  (*this)["sparse"] = Context(Context::VectorContextBase());
  (*this)["dense"] = Context(Context::VectorContextBase());
}

Sequence::~Sequence() = default;

uint64_t Sequence::sparseSize() const { return to_context().at("sparse").size(); }

uint64_t Sequence::denseSize() const { return to_context().at("dense").size(); }

namespace {

// The leaf types that are plain data in every document form.
bool isPurifiedScalar(const Context& c) {
  return c.is<int>() || c.is<unsigned int>() || c.is<long>() || c.is<unsigned long>() ||
         c.is<short>() || c.is<unsigned short>() || c.is<signed char>() ||
         c.is<unsigned char>() || c.is<bool>() || c.is<float>() || c.is<double>() ||
         c.is<std::string>();
}

}  // namespace

void sparsePurify(Context& value) {
  Context& node = value.tryRecastToContext();
  // A value that is itself a leaf stays, whatever its type; only members are erased.
  if (node.empty() || node.isScalar()) return;
  for (auto it = node.begin(); it != node.end();) {
    Context& member = (*it).tryRecastToContext();
    if (member.isObject() || member.isArray()) {
      sparsePurify(member);
      ++it;
    } else if (isPurifiedScalar(member)) {
      ++it;
    } else {
      // erase() returns the position after the erased member, so this branch must not step on;
      // another ++ would skip a neighbour.
      it = node.erase(it);
    }
  }
}

}  // namespace vud::data
