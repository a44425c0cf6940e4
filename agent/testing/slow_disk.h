// A file system of the test's own on a slow disk, as an SD card or eMMC on
// a box with little memory: an ext4 image on a loop device that does direct
// I/O, its writes held by the block I/O controller (cgroup v1, the root
// group's throttle for the loop device) and its dirty pages held small.
//
//   if (const std::string why = SlowDisk::missing(); !why.empty()) GTEST_SKIP() << why;
//   SlowDisk disk(dir / "disk.img", dir / "ws");   // mounted, not throttled yet
//   ... lay the workspace out on it ...
//   disk.throttle(1 << 20, 20);                    // 1 MiB/s, 20 writes a second
//
// The destructor lifts the throttle, unmounts the file system and lets the
// loop device go. Needs root. Owned by the test's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace agent::testing {

class SlowDisk {
 public:
  // Empty when a slow disk can be made here, else what is missing (root,
  // the blkio controller, a tool).
  static std::string missing();

  // An image of `megabytes` at `image`, mounted at `mountPoint` (made when
  // missing). Throws std::runtime_error, having undone what it did, when a
  // step fails.
  SlowDisk(const std::filesystem::path& image, const std::filesystem::path& mountPoint,
           uint64_t megabytes = 512);
  ~SlowDisk();
  SlowDisk(const SlowDisk&) = delete;
  SlowDisk& operator=(const SlowDisk&) = delete;

  // Writes held to `bytesPerSecond` and `writesPerSecond`, dirty pages to
  // `dirtyBytes`.
  void throttle(uint64_t bytesPerSecond, uint64_t writesPerSecond,
                uint64_t dirtyBytes = 4u << 20);
  // The loop device's "MAJOR:MINOR".
  const std::string& device() const { return device_; }

 private:
  void undo();

  std::filesystem::path mountPoint_;
  std::string loop_;
  std::string device_;
  bool mounted_ = false;
  bool throttled_ = false;
  std::string oldStrictLimit_;
  std::string oldMaxRatio_;
};

}  // namespace agent::testing
