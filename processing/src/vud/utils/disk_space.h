// How much a writer may still put on a file system while leaving a reserve
// free for the others (settings, the log, the spool, the traces). Stateless;
// any thread.
#pragma once

#include <cstdint>
#include <string>

namespace vud::utils {

// The free space that stays untouched: this much, or a twentieth of a
// smaller file system.
constexpr uint64_t kFreeReserve = 256ull << 20;

// The bytes available to an unprivileged writer on the file system of
// `path` less the reserve (0 when less is free); UINT64_MAX when the file
// system cannot be asked (a missing path): the write itself then tells.
uint64_t roomBeyondReserve(const std::string& path);

}  // namespace vud::utils
