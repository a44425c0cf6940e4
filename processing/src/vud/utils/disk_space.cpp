#include "vud/utils/disk_space.h"

#include <sys/statvfs.h>

#include <algorithm>

namespace vud::utils {

uint64_t roomBeyondReserve(const std::string& path) {
  struct statvfs disk {};
  if (::statvfs(path.c_str(), &disk) != 0) return UINT64_MAX;
  const uint64_t unit = disk.f_frsize != 0 ? disk.f_frsize : disk.f_bsize;
  const uint64_t free = static_cast<uint64_t>(disk.f_bavail) * unit;
  const uint64_t reserve = std::min<uint64_t>(kFreeReserve, disk.f_blocks * unit / 20);
  return free > reserve ? free - reserve : 0;
}

}  // namespace vud::utils
