/*
 * Turns the settings of one camera node into a configured camera, without calling its open(). The
 * provider text picks the class, the stream text and device_id settle the capture device, and the
 * crop is checked last and stored on whichever camera was built. Bad settings leave as exceptions,
 * which the safe variant turns into a message. No camera is remembered, so two calls with equal
 * settings build two.
 */
#include "Camera/cameras_fabrica.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "Camera/opencv_camera.h"
#include "Camera/video_batch_camera.h"
#include "vud/data/context.h"

using FabricaContext = vud::data::context::v2::Context;

namespace cameras_fabrica_detail {

// True for an empty range too, so the caller must check that a digit is there at all. The unsigned
// char parameter matters: std::isdigit is undefined for the negative values a plain char can hold.
bool allDigits(const std::string& text, size_t from) {
  return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Accepts "0", "12" and "-1", but not "", "-", "+1" or "2a".
bool isNumber(const std::string& text) {
  if (text.empty()) return false;
  if (text[0] == '-') return text.size() > 1 && allDigits(text, 1);
  return allDigits(text, 0);
}

}  // namespace cameras_fabrica_detail

void getCameraId(const std::string& stream, int& device_id) { resolveDeviceLink(stream, device_id); }

CamerasFabrica::CamerasFabrica(std::shared_ptr<Logger> logger) : logger(std::move(logger)) {}

std::shared_ptr<ColorProvider> CamerasFabrica::getColorProvider(const FabricaContext& settings) {
  const FabricaContext& node = settings.at(color_camera_key);
  const std::string provider = node.get("provider", std::string("native"));
  std::shared_ptr<ColorProvider> camera;
  if (provider == "opencv" || provider == "native") {
    const auto width = node.get_as<int32_t>("width", -1);
    const auto height = node.get_as<int32_t>("height", -1);
    const std::string stream = node.get("stream", std::string());
    const std::string id = node.get("id", std::string());
    const std::string backend = node.get("stream_backend", std::string("ffmpeg"));
    const auto stime = node.get_as<int64_t>("stime_ms", -1);
    const bool nonlocking = node.get_as<bool>("is_nonlocking_camera", false);
    std::string title = node.get("title", std::string());
    if (title.empty()) title = id;
    int device_id = node.get_as<int32_t>("device_id", -1);
    // A numeric stream overrides device_id: stream "0" with device_id 4 gives 0. Other text
    // changes the index only as a device link; otherwise the configured value stays, or -1 when
    // there is none.
    if (cameras_fabrica_detail::isNumber(stream)) {
      // Digits beyond 64 bits make std::stoll throw, which leaves this method like any other
      // settings error.
      device_id = static_cast<int>(std::stoll(stream));
    } else {
      getCameraId(stream, device_id);
    }
    auto opencv = std::make_shared<OpenCVCamera>(width, height, device_id, nonlocking, stream,
                                                 title, id, backend, logger, stime);
    // Called on the concrete type, before the pointer becomes a ColorProvider, which has no such
    // setter.
    opencv->setNetworkTimeouts(
        node.get_as<int32_t>("open_timeout_ms", OpenCVCamera::kDefaultOpenTimeoutMs),
        node.get_as<int32_t>("read_timeout_ms", OpenCVCamera::kDefaultReadTimeoutMs));
    camera = std::move(opencv);
  } else if (provider == "openni") {
    // Returns before the crop settings, which would otherwise be written through an empty pointer.
    return camera;
  } else if (provider == "custom_video_batch") {
    camera = std::make_shared<VideoBatchCamera>(node, logger);
  } else {
    throw std::runtime_error("Error in provider for color camera.");
  }

  if (node.contains("frame_crop")) {
    const FabricaContext& crop = node.at("frame_crop");
    ColorProvider::Crop fractions;
    // The default of -1 lies outside the accepted range, so a fraction left out of frame_crop is
    // rejected below.
    fractions.x = crop.get_as<float>("x", -1.0f);
    fractions.y = crop.get_as<float>("y", -1.0f);
    fractions.width = crop.get_as<float>("width", -1.0f);
    fractions.height = crop.get_as<float>("height", -1.0f);
    const auto align = crop.get_as<int32_t>("width_align", 64);
    const auto outside = [](float value) { return value < 0.0f || value > 1.0f; };
    if (outside(fractions.x) || outside(fractions.y) || outside(fractions.width) ||
        outside(fractions.height) || align < 0) {
      throw std::runtime_error("Incorrect frame crop parameters");
    }
    camera->crop = fractions;
    camera->width_align = align;
    // Off only for the whole frame with alignment 0. The default alignment of 64 keeps it on even
    // for the whole frame, since a width such as 1000 is no multiple of 64.
    camera->crop_enabled = !(fractions.width == 1.0f && fractions.height == 1.0f &&
                             fractions.x == 0.0f && fractions.y == 0.0f && align == 0);
  }
  return camera;
}

std::shared_ptr<CameraProvider> CamerasFabrica::getDepthProvider(const FabricaContext&) {
  return {};
}

// An empty pointer alone is no failure: "openni" gives one with an empty message, while a failure
// carries the exception's text.
std::pair<std::shared_ptr<ColorProvider>, std::string> CamerasFabrica::safeGetColorProvider(
    const FabricaContext& settings) {
  try {
    return {getColorProvider(settings), std::string()};
  } catch (const std::exception& e) {
    return {nullptr, e.what()};
  }
}

std::pair<std::shared_ptr<CameraProvider>, std::string> CamerasFabrica::safeGetDepthProvider(
    const FabricaContext&) {
  return {nullptr, std::string()};
}
