// A wall clock that tests set: the library wall_clock_shift, linked into a
// test or preloaded into a program (LD_PRELOAD), makes clock_gettime of the
// real-time clocks, gettimeofday and time read the machine's clock plus a
// shift; the monotonic clocks are left alone. A program that should follow a
// test's shift gets the variable kWallShiftFile naming a file of 8 bytes (the
// shift in microseconds, in host order) that the test keeps mapped and
// rewrites (WallShiftFile); without it the shift is the process's own
// (setWallClockShift).
#pragma once

#include <cstdint>
#include <string>

inline constexpr const char* kWallShiftFile = "LANTRIX_TEST_WALL_SHIFT";

extern "C" {
// The shift of this process, in microseconds: where it reads its wall clock.
void setWallClockShift(int64_t micros);
int64_t wallClockShift();
}

// The shift file of a program the test starts, mapped by the test. Throws
// std::runtime_error when it cannot be made.
class WallShiftFile {
 public:
  explicit WallShiftFile(std::string path);
  ~WallShiftFile();
  WallShiftFile(const WallShiftFile&) = delete;
  WallShiftFile& operator=(const WallShiftFile&) = delete;

  const std::string& path() const { return path_; }
  void set(int64_t micros);
  int64_t get() const;

 private:
  std::string path_;
  int64_t* shift_ = nullptr;
};
