#include "wall_clock_shift.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace {

int64_t ownShift = 0;

// Made once: the mapped file's shift when the environment names one.
int64_t* shiftCell() {
  static int64_t* cell = [] {
    const char* path = std::getenv(kWallShiftFile);
    if (path == nullptr) return &ownShift;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return &ownShift;
    void* mapped = ::mmap(nullptr, sizeof(int64_t), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    return mapped == MAP_FAILED ? &ownShift : static_cast<int64_t*>(mapped);
  }();
  return cell;
}

using ClockGetTime = int (*)(clockid_t, timespec*);

ClockGetTime realClockGetTime() {
  static const auto real = reinterpret_cast<ClockGetTime>(::dlsym(RTLD_NEXT, "clock_gettime"));
  return real;
}

bool isWallClock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

// The machine's wall clock plus the shift.
int shiftedNow(clockid_t id, timespec* now) {
  const int result = realClockGetTime()(id, now);
  if (result != 0 || !isWallClock(id)) return result;
  const int64_t shift = __atomic_load_n(shiftCell(), __ATOMIC_RELAXED);
  int64_t nanos = static_cast<int64_t>(now->tv_nsec) + (shift % 1000000) * 1000;
  int64_t seconds = static_cast<int64_t>(now->tv_sec) + shift / 1000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  } else if (nanos >= 1000000000) {
    nanos -= 1000000000;
    ++seconds;
  }
  now->tv_sec = static_cast<time_t>(seconds);
  now->tv_nsec = static_cast<long>(nanos);
  return 0;
}

}  // namespace

extern "C" {

void setWallClockShift(int64_t micros) { __atomic_store_n(&ownShift, micros, __ATOMIC_RELAXED); }

int64_t wallClockShift() { return __atomic_load_n(shiftCell(), __ATOMIC_RELAXED); }

int clock_gettime(clockid_t id, timespec* now) noexcept { return shiftedNow(id, now); }

int gettimeofday(timeval* now, void*) noexcept {
  timespec wall{};
  shiftedNow(CLOCK_REALTIME, &wall);
  now->tv_sec = wall.tv_sec;
  now->tv_usec = static_cast<suseconds_t>(wall.tv_nsec / 1000);
  return 0;
}

time_t time(time_t* out) noexcept {
  timespec wall{};
  shiftedNow(CLOCK_REALTIME, &wall);
  if (out != nullptr) *out = wall.tv_sec;
  return wall.tv_sec;
}

}  // extern "C"

WallShiftFile::WallShiftFile(std::string path) : path_(std::move(path)) {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::ftruncate(fd, sizeof(int64_t)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot make the wall clock shift file " + path_);
  }
  void* mapped = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) throw std::runtime_error("cannot map " + path_);
  shift_ = static_cast<int64_t*>(mapped);
}

WallShiftFile::~WallShiftFile() { ::munmap(shift_, sizeof(int64_t)); }

void WallShiftFile::set(int64_t micros) { __atomic_store_n(shift_, micros, __ATOMIC_RELAXED); }

int64_t WallShiftFile::get() const { return __atomic_load_n(shift_, __ATOMIC_RELAXED); }
