// The process's threads, as the tests that check a pool's threads are
// joined count them.
#pragma once

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace deze::facerec::thread_count {

// A joined thread has ended, but the kernel may list it a moment longer,
// the longer the busier the machine: counts after joins are waited for,
// within this hang guard.
inline constexpr std::chrono::seconds kSettleGuard{10};

inline int listedThreads() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
  }
  return count;
}

// Threads of this process now. The first call starts and joins a thread,
// and waits until the kernel no longer lists it: the thread sanitizer
// starts a helper thread of its own with the first thread, which must
// stand on both sides of a comparison.
inline int threadCount() {
  static const bool started = [] {
    long tid = 0;
    std::thread([&tid] { tid = ::syscall(SYS_gettid); }).join();
    const std::string listed = "/proc/self/task/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + kSettleGuard;
    while (::access(listed.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }();
  (void)started;
  return listedThreads();
}

// The count once it is `expected`, or the last one after kSettleGuard.
inline int threadCountSettledAt(int expected) {
  const auto deadline = std::chrono::steady_clock::now() + kSettleGuard;
  int count = threadCount();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    count = threadCount();
  }
  return count;
}

}  // namespace deze::facerec::thread_count
