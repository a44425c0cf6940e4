#include "face_road_rig.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "vud/testing/child_process.h"

namespace face_road_rig {

std::optional<Box> headBox(double seconds) {
  const double t = std::fmod(seconds, kClipSeconds);
  // The overlay positions of the script's filter.
  if (t >= kAstronaut.begin && t < kAstronaut.end) {
    return Box{static_cast<int>(200 + 12 * t), 146, 170, 187};
  }
  if (t >= kHopper.begin && t < kHopper.end) {
    return Box{static_cast<int>(270 - 12 * (t - kHopper.begin)), 138, 170, 204};
  }
  if (t >= kStranger.begin && t < kStranger.end) {
    return Box{static_cast<int>(235 + 12 * (t - kStranger.begin)), 138, 170, 204};
  }
  return std::nullopt;
}

void makeClip(const std::string& path) {
  const char* source = std::getenv("VUD_SOURCE_DIR");
  const std::string script =
      std::string(source != nullptr ? source : ".") + "/scripts/make_face_clip.sh";
  const std::string log = path + ".log";
  if (vud::testing::runProgram({"/bin/bash", script, path}, log) != 0) {
    throw std::runtime_error("the face clip could not be made at " + path + " (see " + log + ")");
  }
}

}  // namespace face_road_rig
