// The face road's tests: the clip of three people a camera plays
// (scripts/make_face_clip.sh, whose times and boxes are repeated here).
#pragma once

#include <optional>
#include <string>

namespace face_road_rig {

// The clip: 640 x 480 at 10 fps, 18 s, played in a loop by the camera.
inline constexpr int kClipWidth = 640;
inline constexpr int kClipHeight = 480;
inline constexpr int kClipFps = 10;
inline constexpr int kClipSeconds = 18;
inline constexpr int kClipFrames = kClipFps * kClipSeconds;

// Seconds of the clip from `begin` (inclusive) to `end` (exclusive).
struct Segment {
  double begin;
  double end;
};
// Who is in view when; grey everywhere else.
inline constexpr Segment kAstronaut{0, 4};
inline constexpr Segment kHopper{6, 10};
inline constexpr Segment kStranger{12, 16};
inline constexpr Segment kGreyAfterAstronaut{4, 6};
inline constexpr Segment kGreyAfterHopper{10, 12};
inline constexpr Segment kGreyAfterStranger{16, 18};

// A head's picture in the frame, in pixels.
struct Box {
  int x;
  int y;
  int width;
  int height;
};

// The box of the head in view at `seconds` of the clip (any play: taken
// modulo its length); none during the grey gaps. The picture includes hair
// and a little background round the face.
std::optional<Box> headBox(double seconds);

// Writes the clip at `path` with scripts/make_face_clip.sh from the
// pictures of VUD_FACE_MODELS. Throws std::runtime_error when the script
// fails (no pictures, no ffmpeg).
void makeClip(const std::string& path);

}  // namespace face_road_rig
