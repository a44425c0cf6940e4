// The benchmark process's own memory, from /proc/self.
#pragma once

#include <fstream>
#include <string>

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

}  // namespace bench_memory
