/*
 * Raises the out_of_range error behind a map node's at().
 */
#include "vud/data/context.h"

#include <stdexcept>

namespace vud::data::context::v2::context_details {

// The key is quoted unescaped; an empty one shows as "".
void throwNoMember(const std::string& key) {
  throw std::out_of_range("map::at: no member \"" + key + "\"");
}

}  // namespace vud::data::context::v2::context_details
