// Random identifiers of the whole system.
#pragma once

#include <string>

namespace vud::utils {

// A random (version 4) UUID in its usual text form: 36 lowercase characters,
// groups 8-4-4-4-12. The 122 random bits come straight from the kernel's
// entropy source, so identifiers of different agents do not collide the way
// streams of a seeded generator would. Any thread may call. Throws
// std::system_error when the entropy source fails.
std::string generateUUID();

}  // namespace vud::utils
