/*
 * Builds an ext4 file system on a loop device over an image file and can hold back its writes
 * through cgroup and sysfs files. The constructor formats, attaches and mounts in that order and
 * finds the device number that throttle() needs. loop_, mounted_ and throttled_ record how far
 * things got; undo() goes by them to take the steps back in reverse, for the destructor and for a
 * failed constructor.
 */
#include "slow_disk.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace agent::testing {

namespace fs = std::filesystem;

namespace {

const char* const kThrottles = "/sys/fs/cgroup/blkio";

// The command's standard output; throws when it fails.
std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
  // Released from the pointer, so the pipe is closed once and its exit status can be read; the
  // deleter would discard it.
  const int status = ::pclose(pipe.release());
  if (status != 0) throw std::runtime_error(command + " failed: " + out);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Sysfs and cgroup files take one write of the whole line.
void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text << std::flush;
  // The kernel refuses a bad value at the write itself, so the flush has to come before this
  // check; an error at close would go unseen.
  if (!out) throw std::runtime_error("cannot write '" + text + "' to " + path.string());
}

}  // namespace

std::string SlowDisk::missing() {
  if (::geteuid() != 0) return "a slow disk of the test's own needs root (a loop device, a mount)";
  if (!fs::exists(fs::path(kThrottles) / "blkio.throttle.write_iops_device")) {
    return std::string("no cgroup v1 block I/O controller at ") + kThrottles;
  }
  for (const char* tool : {"losetup", "mkfs.ext4", "mount", "umount"}) {
    if (std::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) != 0) {
      return std::string("no ") + tool;
    }
  }
  return {};
}

SlowDisk::SlowDisk(const fs::path& image, const fs::path& mountPoint, uint64_t megabytes)
    : mountPoint_(mountPoint) {
  try {
    { std::ofstream(image, std::ios::binary); }
    // resize_file needs an existing file, hence the empty stream above. The shift turns mebibytes
    // into bytes: 512 becomes 536870912.
    fs::resize_file(image, megabytes << 20);
    run("mkfs.ext4 -q -F " + quoted(image));
    loop_ = run("losetup --find --show --direct-io=on " + quoted(image));
    fs::create_directories(mountPoint_);
    run("mount -t ext4 " + loop_ + " " + quoted(mountPoint_));
    mounted_ = true;
    struct stat info {};
    if (::stat(loop_.c_str(), &info) != 0) throw std::runtime_error("cannot stat " + loop_);
    // st_rdev is the device the node stands for, not the one it lies on. Major 7 and minor 0 give
    // "7:0", which names the bdi folder and opens the throttle lines.
    device_ = std::to_string(major(info.st_rdev)) + ":" + std::to_string(minor(info.st_rdev));
  } catch (...) {
    // The destructor does not run for an object whose constructor threw.
    undo();
    throw;
  }
}

SlowDisk::~SlowDisk() { undo(); }

void SlowDisk::throttle(uint64_t bytesPerSecond, uint64_t writesPerSecond, uint64_t dirtyBytes) {
  const fs::path bdi = fs::path("/sys/class/bdi") / device_;
  oldStrictLimit_ = readText(bdi / "strict_limit");
  // Setting max_bytes sets the ratio it stands for; the ratio is restored.
  oldMaxRatio_ = readText(bdi / "max_ratio");
  // Set before the first write, so that when a later write fails the earlier ones are still
  // undone.
  throttled_ = true;
  // Makes the kernel hold the device to its own dirty limit even while the system as a whole is
  // far below its limit.
  writeText(bdi / "strict_limit", "1");
  writeText(bdi / "max_bytes", std::to_string(dirtyBytes));
  // For device 7:0 and 1 << 20 the line is "7:0 1048576"; a rate of 0, as undo() writes, removes
  // the rule.
  writeText(fs::path(kThrottles) / "blkio.throttle.write_bps_device",
            device_ + " " + std::to_string(bytesPerSecond));
  writeText(fs::path(kThrottles) / "blkio.throttle.write_iops_device",
            device_ + " " + std::to_string(writesPerSecond));
}

void SlowDisk::undo() {
  // Each step on its own: what one leaves must not keep the others.
  auto attempt = [](const auto& step) {
    try {
      step();
    } catch (const std::exception&) {
    }
  };
  // The throttle goes first: unmounting writes dirty pages back and would crawl at the held rate.
  if (throttled_) {
    attempt([&] {
      writeText(fs::path(kThrottles) / "blkio.throttle.write_bps_device", device_ + " 0");
    });
    attempt([&] {
      writeText(fs::path(kThrottles) / "blkio.throttle.write_iops_device", device_ + " 0");
    });
    const fs::path bdi = fs::path("/sys/class/bdi") / device_;
    attempt([&] { writeText(bdi / "max_ratio", oldMaxRatio_); });
    attempt([&] { writeText(bdi / "strict_limit", oldStrictLimit_); });
    throttled_ = false;
  }
  if (mounted_) {
    attempt([&] {
      try {
        run("umount " + quoted(mountPoint_));
      } catch (const std::exception&) {
        // Still held by a process the test could not end: gone once it ends.
        run("umount -l " + quoted(mountPoint_));
      }
    });
    mounted_ = false;
  }
  if (!loop_.empty()) {
    // Comes after the unmount, since a mounted file system keeps the device in use.
    attempt([&] { run("losetup -d " + loop_); });
    loop_.clear();
  }
}

}  // namespace agent::testing
