// The benchmark process's own memory, from /proc/self.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

// jemalloc's control, when the program links it (as the agent does).
extern "C" int mallctl(const char* name, void* old, size_t* oldSize, void* newValue,
                       size_t newSize) __attribute__((weak));

namespace bench_memory {

// A field of /proc/self/status in MB ("VmRSS", "VmHWM"); 0 when missing.
inline double statusMegabytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}

// Starts VmHWM again from the present resident size (clear_refs 5).
inline bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// The bytes the program's allocator has handed out and not taken back:
// jemalloc's count when it is linked, glibc's otherwise.
inline std::size_t heapInUse() {
  if (mallctl != nullptr) {
    uint64_t epoch = 1;
    std::size_t epochSize = sizeof(epoch);
    mallctl("epoch", &epoch, &epochSize, &epoch, epochSize);
    std::size_t allocated = 0;
    std::size_t size = sizeof(allocated);
    if (mallctl("stats.allocated", &allocated, &size, nullptr, 0) == 0) return allocated;
  }
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

}  // namespace bench_memory
