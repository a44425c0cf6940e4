// Builds the camera of one camera node from its settings: the member
// "color_camera" chooses the kind by "provider" ("native"/"opencv" an
// OpenCVCamera, "custom_video_batch" a VideoBatchCamera, "openni" none), the
// capture device index, and the frame crop:
//
//   {"color_camera": {"provider": "native", "stream": "rtsp://127.0.0.1/cam",
//                     "id": "cam-1", "title": "Gate",
//                     "frame_crop": {"x": 0.25, "y": 0, "width": 0.5,
//                                    "height": 1, "width_align": 64}}}
//
// One factory per camera handler, used on its worker thread; it keeps
// nothing of what it built.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Camera/camera_provider.h"

class Logger;

namespace vud::data::context::v2 {
class Context;
}

class CamerasFabrica {
 public:
  explicit CamerasFabrica(std::shared_ptr<Logger> logger);

  // The camera of settings["color_camera"]; empty for "openni". Throws for
  // a missing member, an unknown provider ("Error in provider for color
  // camera."), bad crop settings ("Incorrect frame crop parameters") and
  // whatever the camera's constructor refuses.
  std::shared_ptr<ColorProvider> getColorProvider(const vud::data::context::v2::Context& settings);
  // The system has no depth cameras: always empty.
  std::shared_ptr<CameraProvider> getDepthProvider(const vud::data::context::v2::Context& settings);

  // getColorProvider with a failure turned into (empty pointer, message).
  std::pair<std::shared_ptr<ColorProvider>, std::string> safeGetColorProvider(
      const vud::data::context::v2::Context& settings);
  std::pair<std::shared_ptr<CameraProvider>, std::string> safeGetDepthProvider(
      const vud::data::context::v2::Context& settings);

 private:
  const std::string color_camera_key = "color_camera";
  std::shared_ptr<Logger> logger;
};

// Sets `device_id` to the number that ends the resolved target of `stream`
// when `stream` is a symbolic link (a device link such as
// /dev/v4l/by-id/...-video-index0 -> ../../video2); leaves it otherwise,
// also for a link whose target is missing (the camera follows the link at
// every open).
void getCameraId(const std::string& stream, int& device_id);
