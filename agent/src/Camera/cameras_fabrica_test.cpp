/*
 * Builds cameras from JSON settings and checks what the factory derived from them: kind, device
 * index, stream text, crop and error text. Most cases only construct a camera, so the clips they
 * name need not exist. The device link test also opens its camera: an injected opener records
 * every index it is asked for and plays a generated clip in place of a device. Links, nodes and
 * clips live in the fixture's temporary directory.
 */
#include "Camera/cameras_fabrica.h"

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include "Camera/ffmpeg_capture.h"
#include "Camera/opencv_camera.h"
#include "Camera/video_batch_camera.h"
#include "camera_test_media.h"
#include "vud/data/context.h"
#include "vud/data/json_serializer.h"
#include "vud/testing/temp_dir.h"

namespace cameras_fabrica_test {

using vud::data::context::v2::Context;

Context settingsOf(const std::string& json) { return vud::data::JSONSerializer::deserialize(json); }

// Gives the message of what `action` throws, or an empty string when it throws nothing; the prefix
// check in Failures then reports that as a mismatch.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class CamerasFabricaTest : public ::testing::Test {
 protected:
  // The camera built from {"color_camera": <camera>}, as an OpenCVCamera.
  std::shared_ptr<OpenCVCamera> build(const std::string& camera) {
    // `camera` is pasted in as JSON text. The cast gives null for a camera of another kind, so the
    // openni and batch checks call the factory directly.
    const auto built = fabrica.getColorProvider(settingsOf("{\"color_camera\": " + camera + "}"));
    return std::dynamic_pointer_cast<OpenCVCamera>(built);
  }

  vud::testing::TempDir dir;
  CamerasFabrica fabrica{nullptr};
};

TEST_F(CamerasFabricaTest, CameraKindsAndDeviceIndexes) {
  // A device-like node whose name ends in 2, reached through a link.
  const std::string node = dir.file("video2");
  // The temporary stream creates an empty file and closes it at the end of the statement. The file
  // must exist, because a link with no target yields no number.
  std::ofstream(node) << "";
  const std::string link = dir.file("usb-camera-index0");
  boost::filesystem::create_symlink(node, link);

  struct Case {
    std::string camera;
    int device;
    std::string stream;  // the provider's stream text
    std::string url;     // what the camera opens
    const char* why;
  };
  // In the third case "-" fails the number test, so device_id 4 stays; the camera then reports the
  // index as its stream text while the URL is still "-". The last two cases lead to the same file,
  // but only the link is resolved to a number; the plain path keeps -1 although its name ends in
  // 2.
  const Case kCases[] = {
      {R"({"stream": "a.mp4", "id": "x"})", -1, "a.mp4", "a.mp4", "no provider: an OpenCV camera"},
      {R"({"provider": "opencv", "stream": "0", "width": 640, "height": 480})", 0, "0", "0",
       "a numeric stream is a device index"},
      {R"({"stream": "-", "device_id": 4, "width": 640, "height": 480})", 4, "4", "-",
       "a lone minus sign is no number; device_id stays"},
      {R"({"stream": ")" + link + R"(", "width": 640, "height": 480})", 2, link, link,
       "a link selects the number its target ends in, and names the camera"},
      {R"({"stream": ")" + node + R"(", "width": 640, "height": 480})", -1, node, node,
       "a node named directly is opened as a stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto camera = build(c.camera);
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->deviceId(), c.device);
    EXPECT_EQ(camera->stream, c.stream);
    EXPECT_EQ(camera->streamUrl(), c.url);
    EXPECT_EQ(camera->readMode(), 0);
    EXPECT_FALSE(camera->crop_enabled);
  }

  const auto titled = build(R"({"stream": "a.mp4", "id": "cam-7", "is_nonlocking_camera": true})");
  EXPECT_EQ(titled->title, "cam-7") << "an empty title is the id";
  EXPECT_EQ(titled->id, "cam-7");
  EXPECT_EQ(titled->readMode(), 1);
  EXPECT_EQ(build(R"({"stream": "a.mp4", "id": "c", "title": "Gate"})")->title, "Gate");

  // An x of 5 would throw if it were read, so the null result also shows that openni returns
  // before the crop is checked.
  EXPECT_EQ(fabrica.getColorProvider(settingsOf(R"({"color_camera": {"provider": "openni",
      "frame_crop": {"x": 5}}})")), nullptr) << "openni builds nothing, crop unread";
  EXPECT_EQ(fabrica.getDepthProvider(settingsOf("{}")), nullptr);

  const std::string document = dir.file("batch.json");
  // Written and closed within this statement, so the document is complete before the batch camera
  // is built from it.
  std::ofstream(document) << R"({"files": [{"source": "a.mp4"}, {"source": "b.mp4"}]})";
  const auto batch = fabrica.getColorProvider(settingsOf(
      R"({"color_camera": {"provider": "custom_video_batch", "stream": ")" + document +
      R"(", "id": "b", "frame_crop": {"x": 0, "y": 0, "width": 1, "height": 1}}})"));
  ASSERT_NE(std::dynamic_pointer_cast<VideoBatchCamera>(batch), nullptr);
  // The fractions cover the whole frame, but width_align is left out and defaults to 64, which
  // keeps cropping on.
  EXPECT_TRUE(batch->crop_enabled) << "stored on the batch camera too";
}

// A camera named by its device link, built while the link is absent (not
// plugged in yet): each open follows the link as it is then. Stand-in
// device nodes, and an opener that plays a clip per device index.
TEST_F(CamerasFabricaTest, ADeviceLinkIsFollowedAtEveryOpen) {
  const std::string small = dir.file("small.avi");
  const std::string large = dir.file("large.avi");
  // The two sizes tell the clips apart: a 160 x 120 frame proves that index 2 was opened, 320 x
  // 240 that index 5 was.
  camera_testing::makeClip(small, camera_testing::ClipKind::MjpegAvi, 160, 120, 10, 5);
  camera_testing::makeClip(large, camera_testing::ClipKind::MjpegAvi, 320, 240, 10, 5);
  for (const char* node : {"video2", "video5"}) std::ofstream(dir.file(node)) << "";
  const std::string link = dir.file("usb-camera-video-index0");

  // No width or height is given. That passes here because the absent link leaves the index at -1;
  // a stream of "0" without a size is refused by the constructor, as Failures shows.
  const auto camera = build(R"({"stream": ")" + link + R"(", "id": "usb"})");
  ASSERT_NE(camera, nullptr);
  std::vector<int> opened;
  camera->setDeviceOpener([&](int index) -> std::shared_ptr<cv::VideoCapture> {
    // Recorded before the index is judged, so a request for an unexpected index shows up in the
    // final comparison too.
    opened.push_back(index);
    // A default VideoCapture is not opened, which stands for a device that cannot be opened.
    if (index != 2 && index != 5) return std::make_shared<cv::VideoCapture>();
    // Both time-outs are 0, so the capture arms no deadline and a slow machine cannot fail the
    // test through one.
    return std::make_shared<camera_ffmpeg::FfmpegCapture>(index == 2 ? small : large, 0, 0);
  });
  // What an open delivers: the first frame's size, or none. The grabbing
  // thread reads the first frame after the open: a hang guard, not a pace.
  const auto openAndRead = [&]() -> cv::Size {
    // Closing first makes every call a fresh open, which has to resolve the link again.
    camera->close();
    camera->open();
    if (camera->getStatus().first != CAMERA_OK) return {};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    cv::Size size = camera->get().image.frame.size();
    // An empty frame only means that none has arrived yet, so it is polled for every 5 ms. After
    // 20 seconds the loop gives up and the empty size fails the caller's comparison.
    while (size.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      size = camera->get().image.frame.size();
    }
    return size;
  };

  EXPECT_EQ(openAndRead(), cv::Size()) << "no link yet";
  // The open failed before reaching the opener: without a link there is no index to ask for.
  EXPECT_TRUE(opened.empty());
  boost::filesystem::create_symlink(dir.file("video2"), link);
  EXPECT_EQ(openAndRead(), cv::Size(160, 120)) << "plugged in after the start";
  EXPECT_EQ(camera->deviceId(), 2);
  // Removes the link only; the node video2 is still there. A camera that remembered index 2 would
  // go on delivering 160 x 120 frames.
  boost::filesystem::remove(link);
  EXPECT_EQ(openAndRead(), cv::Size()) << "unplugged: the old index is not tried";
  boost::filesystem::create_symlink(dir.file("video5"), link);
  EXPECT_EQ(openAndRead(), cv::Size(320, 240)) << "back under another index";
  EXPECT_EQ(camera->deviceId(), 5);
  // Four opens but two requests: the two made without a link asked for no index, and neither
  // successful one tried a second.
  EXPECT_EQ(opened, (std::vector<int>{2, 5}));
  // The link stays the camera's stream text even after it has been resolved to 2 and then to 5.
  EXPECT_EQ(camera->stream, link);
}

TEST_F(CamerasFabricaTest, Failures) {
  struct Case {
    std::string settings;
    std::string text;
    const char* why;
  };
  // The texts are beginnings of messages. "map::at" and "stoll" come from the standard library's
  // own exceptions and so depend on its implementation. The long number has 20 digits, while the
  // largest 64-bit value has 19.
  const Case kCases[] = {
      {"", "Context has no item color_camera", "empty settings"},
      {"5", "Context has no item color_camera", "settings of a single value"},
      {"{}", "map::at", "a map without the camera member"},
      {R"({"color_camera": {"provider": "kinect"}})", "Error in provider for color camera.",
       "unknown provider"},
      {R"({"color_camera": {"stream": "-1"}})",
       "Assertion 'false' failed (Color stream url not provided.).", "minus one"},
      {R"({"color_camera": {"stream": "0"}})",
       "Assertion 'false' failed (Color have no or invalid width or height.).",
       "a device index without size"},
      {R"({"color_camera": {"stream": "99999999999999999999"}})", "stoll",
       "beyond the 64-bit range"},
      {R"({"color_camera": {"stream": "a.mp4", "frame_crop": {"x": 0, "y": 0, "width": 1}}})",
       "Incorrect frame crop parameters", "a missing fraction"},
      {R"({"color_camera": {"stream": "a.mp4", "frame_crop": {"x": 0, "y": 0, "width": 1.5, "height": 1}}})",
       "Incorrect frame crop parameters", "a fraction above 1"},
      {R"({"color_camera": {"stream": "a.mp4", "frame_crop": {"x": 0, "y": 0, "width": 1, "height": 1, "width_align": -1}}})",
       "Incorrect frame crop parameters", "a negative alignment"},
      {R"({"color_camera": {"stream": 5}})", "Context type mismatch", "a stream that is no text"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const Context settings = settingsOf(c.settings);
    const std::string text = errorOf([&] { fabrica.getColorProvider(settings); });
    // rfind with position 0 can match only at the start, so this is a prefix test; a text that
    // occurs later in the message does not count.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    // The same settings again through the variant that does not throw: it must give no camera and
    // the full message, not just its beginning.
    const auto [camera, message] = fabrica.safeGetColorProvider(settings);
    EXPECT_EQ(camera, nullptr);
    EXPECT_EQ(message, text);
  }
  // An empty camera node is enough: the provider defaults to "native" and the other members have
  // defaults too. The message stays empty on success.
  const auto [camera, message] = fabrica.safeGetColorProvider(settingsOf(R"({"color_camera": {}})"));
  EXPECT_NE(camera, nullptr);
  EXPECT_EQ(message, "");
}

TEST_F(CamerasFabricaTest, CropSettings) {
  struct Case {
    std::string crop;
    bool enabled;
    int align;
    const char* why;
  };
  // The first two cases differ only in width_align: left out it becomes 64 and cropping stays on,
  // while an explicit 0 leaves nothing to do and turns it off.
  const Case kCases[] = {
      {R"({"x": 0, "y": 0, "width": 1, "height": 1})", true, 64,
       "the whole frame is still aligned to 64 by default"},
      {R"({"x": 0, "y": 0, "width": 1, "height": 1, "width_align": 0})", false, 0,
       "the whole frame without alignment: off"},
      {R"({"x": 0.25, "y": 0, "width": 0.375, "height": 1, "width_align": 32})", true, 32,
       "a part of the frame"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const auto camera = build(R"({"stream": "a.mp4", "frame_crop": )" + c.crop + "}");
    EXPECT_EQ(camera->crop_enabled, c.enabled);
    EXPECT_EQ(camera->width_align, c.align);
  }
  // Four fractions that are not all alike, so that most mix-ups between position and size would
  // show.
  const auto camera =
      build(R"({"stream": "a.mp4", "frame_crop": {"x": 0.25, "y": 0.5, "width": 0.375, "height": 0.5}})");
  EXPECT_FLOAT_EQ(camera->crop.x, 0.25f);
  EXPECT_FLOAT_EQ(camera->crop.y, 0.5f);
  EXPECT_FLOAT_EQ(camera->crop.width, 0.375f);
  EXPECT_FLOAT_EQ(camera->crop.height, 0.5f);
}

}  // namespace cameras_fabrica_test
