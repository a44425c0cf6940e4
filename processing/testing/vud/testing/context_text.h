// Trees from JSON text and readable forms of trees, for tests.
#pragma once

#include <string>

#include "vud/data/context.h"

namespace vud::testing {

// A tree from JSON text: integers as long, other numbers as double, null as
// an empty Context.
vud::data::context::v2::Context tree(const std::string& json);

// A readable one-line form for failure messages: maps, arrays, long, int
// (suffix "i"), string, bool; other leaves by their type name.
std::string show(const vud::data::context::v2::Context& c);

}  // namespace vud::testing
