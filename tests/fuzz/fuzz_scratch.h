// What the fuzz targets that read files share: a broken rule aborts naming
// the target, and each input goes to the one scratch file of the process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_scratch {

[[noreturn]] inline void fail(const char* target, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", target, what.c_str());
  std::abort();
}

// Made on the first call, named after the target, removed at exit.
inline const std::string& scratchFile(const char* target) {
  static const std::string path = [target] {
    std::string name = std::string("/tmp/") + target + "_XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) fail(target, "no scratch file");
    close(fd);
    return name;
  }();
  static const bool removed_at_exit = std::atexit([] { std::remove(path.c_str()); }) == 0;
  (void)removed_at_exit;
  return path;
}

}  // namespace fuzz_scratch
