// What the active-liveness checkers share: the head angles they are fed and
// the answer each gives to one frame.
#pragma once

#include <cstdint>

namespace vud::face_liveness {

// Head angles in degrees.
struct Angles {
  float yaw = 0;
  float pitch = 0;
  float roll = 0;
};

enum CheckVerdict : int32_t {
  CHECK_FAILED = 0,
  CHECK_RUNNING = 1,
  CHECK_PASSED = 2,
};

// The verdict on one frame and how far the challenge has come (the rising-
// value checker reports it negated; its caller takes the magnitude).
struct CheckStep {
  CheckVerdict verdict = CHECK_RUNNING;
  float progress = 0;
};

}  // namespace vud::face_liveness
