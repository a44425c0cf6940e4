#include "Camera/opencv_camera.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Camera/opencv_camera_grabber.h"
#include "camera_test_media.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/http_test_server.h"
#include "vud/testing/temp_dir.h"

#if defined(__SANITIZE_ADDRESS__)
#define CAMERA_TEST_WITH_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CAMERA_TEST_WITH_ASAN 1
#endif
#endif
#if defined(CAMERA_TEST_WITH_ASAN)
#include <sanitizer/allocator_interface.h>
#include <sanitizer/lsan_interface.h>
#endif


namespace opencv_camera_test {

// ctest names the pipeline checker; a run of this binary by hand finds it
// where the build puts it, beside lantrix. Set before main, while this is
// the only thread.
struct CheckerInBuildTree {
  CheckerInBuildTree() {
    if (std::getenv("LANTRIX_GST_CHECK") != nullptr) return;
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return;
    const std::filesystem::path checker = self.parent_path() / "src/shell/lantrix_gst_check";
    ::setenv("LANTRIX_GST_CHECK", checker.c_str(), 0);
  }
} checkerInBuildTree;

using camera_testing::ClipKind;
using camera_testing::FakeCameraClock;
using Data = ColorProvider::CameraData;

// Bounds the polls of a test that went wrong; never a pass condition. Sized
// for two busy cores under sanitizers.
constexpr auto kPatience = std::chrono::seconds(120);

std::vector<uchar> decodeBase64(const std::string& text) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uchar> bytes;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') break;
    const size_t value = kAlphabet.find(c);
    if (value == std::string::npos) return {};
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<uchar>((bits >> count) & 0xFF));
    }
  }
  return bytes;
}

class OpenCVCameraTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new vud::testing::TempDir();
    camera_testing::makeClip(clip25(), ClipKind::MjpegAvi, 160, 120, 25, 60);
    camera_testing::makeClip(longClip(), ClipKind::MjpegAvi, 320, 240, 25, 400);
    camera_testing::makeClip(h264Clip(), ClipKind::H264Mp4, 640, 360, 25, 25);
  }
  static void TearDownTestSuite() {
    delete media;
    media = nullptr;
  }

  static std::string clip25() { return media->file("clip25.avi"); }
  static std::string longClip() { return media->file("long.avi"); }
  static std::string h264Clip() { return media->file("clip.mp4"); }

  static std::unique_ptr<OpenCVCamera> fileCamera(const std::string& path, bool direct,
                                                  long stime = -1) {
    return std::make_unique<OpenCVCamera>(-1, -1, -1, direct, path, "Title", "cam-1", "ffmpeg",
                                          nullptr, stime);
  }

  // Waits until `done` holds; false when the patience runs out.
  template <typename Predicate>
  static bool eventually(Predicate done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  static vud::testing::TempDir* media;
};

vud::testing::TempDir* OpenCVCameraTest::media = nullptr;

TEST_F(OpenCVCameraTest, ConstructorChecks) {
  using vud::testing::runtimeErrorOf;
  const std::string location = std::string(" [") + "";
  struct Case {
    int device;
    int width;
    std::string stream;
    std::string backend;
    std::string text;
    const char* why;
  };
  const Case kCases[] = {
      {-1, -1, "-1", "ffmpeg", "Color stream url not provided.", "stream of minus one"},
      {-1, -1, "a.mp4", "vlc", "Unknown stream backend.", "unknown back end"},
      {3, -1, "3", "ffmpeg", "Color have no or invalid width or height.", "device without size"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string text = runtimeErrorOf([&] {
      OpenCVCamera(c.width, c.width, c.device, false, c.stream, "t", "i", c.backend, nullptr);
    });
    EXPECT_EQ(text.rfind("Assertion 'false' failed (" + c.text + "). [", 0), 0u) << text;
    EXPECT_NE(text.find("opencv_camera.cpp : "), std::string::npos) << text;
  }
  OpenCVCamera device(640, 480, 3, false, "3", "", "dev", "ffmpeg", nullptr);
  EXPECT_EQ(device.stream, "3");
  EXPECT_EQ(device.type, "native");
  EXPECT_EQ(device.getStatus().first, CAMERA_NOT_OPENED);
}

TEST_F(OpenCVCameraTest, CropTable) {
  struct Case {
    int columns;
    ColorProvider::Crop crop;
    int align;
    cv::Rect expected;
    bool shared;
    const char* why;
  };
  const Case kCases[] = {
      {1920, {0.25f, 0, 0.375f, 1}, 64, {480, 0, 704, 1080}, false, "720 columns cut to 704"},
      {96, {0.875f, 0, 0.125f, 1}, 64, {32, 0, 64, 1080}, false, "12 columns grow to 64, left moves"},
      {48, {0.875f, 0, 0.125f, 1}, 64, {42, 0, 6, 1080}, false, "alignment cannot be met"},
      {640, {0, 0, 1, 1}, 0, {0, 0, 640, 1080}, true, "whole frame without alignment"},
      {1000, {0, 0, 1, 1}, 64, {0, 0, 960, 1080}, false, "whole frame aligned: a deep copy"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    cv::Mat image(1080, c.columns, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(255));
    const std::string path = media->file("still_" + std::to_string(c.columns) + ".png");
    ASSERT_TRUE(cv::imwrite(path, image));
    OpenCVCamera camera(-1, -1, -1, false, "still", "t", "i", "static_image@" + path, nullptr);
    camera.crop_enabled = true;
    camera.crop = c.crop;
    camera.width_align = c.align;
    camera.open();
    ASSERT_EQ(camera.readMode(), 2);
    // Every read crops the image as loaded, not the frame cropped before.
    for (int read = 0; read < 3; ++read) {
      const Data frame = camera.get();
      EXPECT_EQ(frame.crop_rect, c.expected);
      EXPECT_EQ(frame.image.width(), c.expected.width);
      EXPECT_EQ(frame.image.height(), c.expected.height);
      EXPECT_EQ(frame.full_frame.cols, c.columns);
      EXPECT_EQ(cv::norm(frame.image.frame, image(c.expected), cv::NORM_INF), 0);
      EXPECT_EQ(frame.image.frame.data == frame.full_frame.data, c.shared);
      EXPECT_EQ(frame.frame_index, read);
    }
    EXPECT_EQ(camera.getStatus().first, CAMERA_OK);
  }
}

TEST_F(OpenCVCameraTest, StillImageThatCannotBeRead) {
  OpenCVCamera camera(-1, -1, -1, false, "still", "t", "i",
                      "static_image@" + media->file("missing.png"), nullptr);
  camera.open();
  EXPECT_EQ(camera.getStatus().first, CAMERA_NOT_OPENED);
}

TEST_F(OpenCVCameraTest, TimeStampsRebasedOnStartTime) {
  FakeCameraClock fake;
  auto camera = fileCamera(clip25(), true, 1000000);
  camera->setClock(fake.clock());
  camera->open();
  const Data first = camera->get();
  EXPECT_EQ(first.position_us, 1000000000);
  EXPECT_EQ(first.timestamp_us, 1000000000);
  EXPECT_EQ(first.image.time_us, first.position_us);
  Data later;
  for (int i = 0; i < 50; ++i) later = camera->get();
  // 2 s later in the stream and, paced, in time.
  EXPECT_EQ(later.frame_index, 50);
  EXPECT_EQ(later.position_us, 1002000000);
  EXPECT_EQ(later.timestamp_us, 1002000000);

  // Without a start time: the clock and the stream's own position.
  FakeCameraClock plainClock;
  auto plain = fileCamera(clip25(), true);
  plain->setClock(plainClock.clock());
  plain->open();
  Data frame;
  for (int i = 0; i < 11; ++i) frame = plain->get();
  EXPECT_EQ(frame.position_us, 400000);
  EXPECT_EQ(frame.timestamp_us, FakeCameraClock::kSystemBase + plainClock.now());
}

TEST_F(OpenCVCameraTest, FrameTimesKeepTheirPaceWhenTheWallClockIsSet) {
  constexpr int64_t kHour = int64_t{3600} * 1000000;
  FakeCameraClock fake;
  auto camera = fileCamera(clip25(), true);
  camera->setClock(fake.clock());
  camera->open();
  std::vector<int64_t> stamps;
  std::vector<int64_t> steady;
  const auto read = [&](int count) {
    for (int i = 0; i < count; ++i) {
      const Data frame = camera->get();
      ASSERT_FALSE(frame.image.frame.empty());
      stamps.push_back(frame.timestamp_us);
      steady.push_back(fake.now());
    }
  };
  const auto reopen = [&] {
    camera->close();
    camera->open();
  };
  read(5);
  EXPECT_EQ(stamps.front(), FakeCameraClock::kSystemBase + steady.front())
      << "the wall clock at the stream's first frame";
  fake.stepWall(-kHour);
  read(5);
  reopen();
  read(5);
  fake.stepWall(72 * kHour);
  read(5);
  EXPECT_EQ(fake.wall() - stamps.back(), 71 * kHour) << "running, the stream keeps its pace";
  reopen();
  read(5);
  EXPECT_EQ(stamps[20], fake.wall() - (steady.back() - steady[20]))
      << "opened again, the stream moves forward to the wall clock";
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    if (i == 20) {
      EXPECT_GT(stamps[i] - stamps[i - 1], 70 * kHour);
    } else {
      EXPECT_EQ(stamps[i] - stamps[i - 1], steady[i] - steady[i - 1]);
    }
  }
}

TEST_F(OpenCVCameraTest, DirectModePacesAFileToItsFrameRate) {
  struct Case {
    std::string stream;
    const char* backend;
    const char* why;
  };
  const Case kCases[] = {
      {clip25(), "ffmpeg", "a file read through FFmpeg"},
      {"filesrc location=" + clip25() +
           " ! avidemux ! jpegdec ! videoconvert ! appsink sync=false",
       "gstreamer", "a pipeline that plays a file, not held by its sink"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    FakeCameraClock fake;
    OpenCVCamera camera(-1, -1, -1, true, c.stream, "t", "cam", c.backend, nullptr);
    camera.setClock(fake.clock());
    camera.open();
    ASSERT_EQ(camera.getStatus().first, CAMERA_OK);
    const int64_t start = fake.now();
    camera.get();
    EXPECT_EQ(fake.now(), start) << "the first frame is not held";
    for (int i = 1; i < 25; ++i) camera.get();
    const Data frame26 = camera.get();
    EXPECT_EQ(frame26.frame_index, 25);
    EXPECT_EQ(fake.now(), start + 1000000) << "position 26 is due 1 s after the first frame";
  }
}

TEST_F(OpenCVCameraTest, DirectModeDropsFramesWhenBehind) {
  FakeCameraClock fake;
  auto camera = fileCamera(clip25(), true);
  camera->setClock(fake.clock());
  camera->open();
  const int64_t start = fake.now();
  EXPECT_EQ(camera->get().frame_index, 0);
  fake.advance(200000);  // the reader spent 200 ms elsewhere
  // Positions 2 to 6 are due at or before 200 ms and are dropped; 7 is due at
  // 240 ms.
  const Data frame = camera->get();
  EXPECT_EQ(frame.frame_index, 6) << "every grab counts";
  EXPECT_EQ(frame.position_us, 240000);
  EXPECT_EQ(fake.now(), start + 240000);
  EXPECT_EQ(camera->get().frame_index, 7);
}

// A file that decodes slower than its rate (here 60 ms a frame at 25 fps)
// cannot catch up by dropping: every read still delivers a frame, after at
// most the catch-up time, instead of dropping to the end of the file.
TEST_F(OpenCVCameraTest, DirectModeSlowerThanTheFileStillDelivers) {
  constexpr int64_t kGrabMicros = 60000;
  FakeCameraClock fake;
  CameraClock slow = fake.clock();
  slow.steadyMicros = [&fake] {
    fake.advance(kGrabMicros);
    return fake.now();
  };
  auto camera = fileCamera(longClip(), true);
  camera->setClock(slow);
  camera->open();
  constexpr int64_t kMostGrabs = OpenCVCamera::kMaxCatchUpMicros / kGrabMicros + 2;
  int64_t previous = -1;
  for (int read = 0; read < 10; ++read) {
    SCOPED_TRACE(read);
    const Data frame = camera->get();
    ASSERT_FALSE(frame.image.frame.empty());
    EXPECT_GT(frame.frame_index, previous);
    EXPECT_LE(frame.frame_index, previous + kMostGrabs);
    previous = frame.frame_index;
  }
  EXPECT_EQ(fake.sleeps(), 0);
}

TEST_F(OpenCVCameraTest, DirectModeEndOfFile) {
  FakeCameraClock fake;
  auto camera = fileCamera(clip25(), true);
  camera->setClock(fake.clock());
  camera->open();
  ASSERT_TRUE(camera->isOpened());
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(camera->get().image.frame.empty()) << i;
  const Data end = camera->get();
  EXPECT_TRUE(end.image.frame.empty());
  EXPECT_EQ(end.frame_index, -1);
  EXPECT_EQ(camera->getStatus().first, CAMERA_EMPTY_FRAME);
  EXPECT_FALSE(camera->isOpened());
  EXPECT_EQ(camera->frameIndex(), -1);
}

TEST_F(OpenCVCameraTest, DirectModeHoldKeepsTheSchedule) {
  FakeCameraClock fake;
  auto camera = fileCamera(clip25(), true);
  camera->setClock(fake.clock());
  camera->open();
  camera->get();
  camera->forceNoDetachedStreamAdvancement();
  fake.advance(1000000);  // held for a second
  camera->enableDetachedStreamAdvancement();
  EXPECT_EQ(camera->get().frame_index, 1) << "no frame dropped for the time held";
}

TEST_F(OpenCVCameraTest, DetachedFastReaderNeverGetsAFrameTwice) {
  auto camera = fileCamera(clip25(), false);
  camera->open();
  ASSERT_EQ(camera->getStatus().first, CAMERA_OK);
  int64_t previous = -1;
  int frames = 0;
  for (;;) {
    const Data frame = camera->get();
    if (frame.image.frame.empty()) break;
    EXPECT_GT(frame.frame_index, previous);
    previous = frame.frame_index;
    ++frames;
    ASSERT_LE(frames, 60);
  }
  EXPECT_GT(frames, 0);
  // The stream's end closes the camera.
  EXPECT_EQ(camera->getStatus().first, CAMERA_EMPTY_FRAME);
  EXPECT_FALSE(camera->isOpened());
}

TEST_F(OpenCVCameraTest, DetachedSlowReaderGetsTheNewestFrame) {
  auto camera = fileCamera(longClip(), false);
  camera->open();
  const auto grabber = camera->detachedGrabber();
  const Data first = camera->get();
  ASSERT_FALSE(first.image.frame.empty());
  // Once grab 6 is counted, frame 5 has been handed over.
  ASSERT_TRUE(eventually([&] { return grabber->grabCount() >= first.frame_index + 6; }));
  const Data second = camera->get();
  EXPECT_GE(second.frame_index, first.frame_index + 5) << "frames in between were replaced";
  EXPECT_EQ(second.position_us, second.frame_index * 40000) << "the position came with the frame";
}

TEST_F(OpenCVCameraTest, DetachedFramesHeldByAReaderAreNotOverwritten) {
  auto camera = fileCamera(longClip(), false);
  camera->open();
  const Data held = camera->get();
  const cv::Mat pixels = held.full_frame.clone();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(camera->get().image.frame.empty());
  EXPECT_EQ(cv::norm(held.full_frame, pixels, cv::NORM_INF), 0)
      << "decoding goes only into buffers that nobody holds";
}

TEST_F(OpenCVCameraTest, DetachedGateHoldsTheGrabbingThread) {
  auto camera = fileCamera(longClip(), false);
  camera->open();
  const auto grabber = camera->detachedGrabber();
  ASSERT_FALSE(camera->get().image.frame.empty());
  camera->forceNoDetachedStreamAdvancement();
  // The thread ends its turn, then stops at the gate.
  ASSERT_TRUE(eventually([&] { return grabber->heldAtGate(); }));
  const int64_t held = grabber->grabCount();
  if (grabber->frameState()->status.load() == vud::spoilable_future::future_status::ready) {
    EXPECT_EQ(camera->get().frame_index, held);
  }
  auto reading = std::async(std::launch::async, [&] { return camera->get(); });
  EXPECT_EQ(reading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(grabber->grabCount(), held);
  camera->enableDetachedStreamAdvancement();
  // Released, the thread goes on from where it was held; the waiting reader
  // gets the newest frame by the time it wakes.
  const Data next = reading.get();
  EXPECT_GT(next.frame_index, held);
  EXPECT_EQ(next.position_us, next.frame_index * 40000);
}

TEST_F(OpenCVCameraTest, DetachedStopBeforeAnyFrameSpoilsTheState) {
  auto camera = fileCamera(longClip(), false);
  camera->forceNoDetachedStreamAdvancement();  // the thread waits at its gate
  camera->open();
  camera->detachedGrabber()->stop();
  EXPECT_EQ(camera->detachedGrabber()->frameState()->status.load(),
            vud::spoilable_future::future_status::spoiled);
  testing::internal::CaptureStderr();
  const Data frame = camera->get();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "OpenCVCamera retrival result: 1");
  EXPECT_TRUE(frame.image.frame.empty());
  EXPECT_EQ(camera->getStatus().first, CAMERA_EMPTY_FRAME);
  EXPECT_FALSE(camera->isOpened());
}

TEST_F(OpenCVCameraTest, DetachedReadBeforeAnyStartFails) {
  auto camera = fileCamera(clip25(), false);
  vud::testing::expectThrowText<std::runtime_error>([&] { camera->get(); }, "No future state");
}

TEST_F(OpenCVCameraTest, OpeningLineAndPreview) {
  auto camera = fileCamera(h264Clip(), true);
  EXPECT_EQ(camera->getPreviewImage(0, 0), "") << "nothing to show before the first frame";
  testing::internal::CaptureStdout();
  camera->open();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Opening " + h264Clip() + " : 1\n");
  EXPECT_EQ(camera->width(), 640);
  EXPECT_EQ(camera->height(), 360);
  EXPECT_FLOAT_EQ(camera->getPlaybackFPS(), 25);
  ASSERT_FALSE(camera->get().image.frame.empty());

  struct Case {
    int width, height;
    cv::Size expected;
  };
  for (const Case& c : {Case{160, 90, {160, 90}}, Case{0, 0, {640, 360}}, Case{0, 90, {640, 360}}}) {
    const std::string text = camera->getPreviewImage(c.width, c.height);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    const cv::Mat jpeg = cv::imdecode(decodeBase64(text), cv::IMREAD_COLOR);
    EXPECT_EQ(jpeg.size(), c.expected);
  }

  auto missing = fileCamera(media->file("missing.mp4"), true);
  testing::internal::CaptureStdout();
  missing->open();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Opening " + media->file("missing.mp4") + " : 0\n");
  EXPECT_EQ(missing->getStatus().first, CAMERA_NOT_OPENED);
}

// A device that is absent is tried every second for as long as it stays
// away: each try must leave nothing behind.
TEST_F(OpenCVCameraTest, DeviceThatCannotBeOpenedIsReportedOnceAndRetriedWithoutLeaking) {
  vud::testing::TempDir logs;
  {
    OpenCVCamera camera(640, 480, 37, true, "37", "t", "i", "ffmpeg",
                        camera_testing::makeTestLogger(logs.path()));
    const auto tries = [&](int count) {
      for (int i = 0; i < count; ++i) {
        camera.open();
        ASSERT_EQ(camera.getStatus().first, CAMERA_NOT_OPENED);
      }
    };
    tries(5);
#if defined(CAMERA_TEST_WITH_ASAN)
    const size_t before = __sanitizer_get_current_allocated_bytes();
#endif
    tries(50);
#if defined(CAMERA_TEST_WITH_ASAN)
    // A leaking back end loses thousands of blocks a try.
    EXPECT_LT(__sanitizer_get_current_allocated_bytes(), before + 256 * 1024);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
  }
  const std::string log = camera_testing::readTestLog(logs.path());
  const std::string message =
      "Can't open camera with id 37. If camera is connected, please change camera id in "
      "run_params.json, or connect camera to another port";
  const size_t at = log.find(message);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(message, at + 1), std::string::npos) << "logged once";
}

// A recording whose frame size changes part-way: every frame at its own
// size, whole (one colour throughout, no second picture or green block).
TEST_F(OpenCVCameraTest, AClipThatChangesItsSizeIsDeliveredAtEachFramesOwnSize) {
  struct Case {
    camera_testing::ClipPart second;
    cv::Scalar colour;  // BGR
    const char* why;
  };
  const camera_testing::ClipPart first{160, 120, "red", 10};
  const Case kCases[] = {
      {{320, 120, "blue", 10}, {255, 0, 0}, "a larger second part"},
      {{80, 60, "blue", 10}, {255, 0, 0}, "a smaller second part"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string path = media->file("joined_" + std::to_string(c.second.width) + ".ts");
    camera_testing::makeJoinedClip(path, {first, c.second}, 10);
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(direct ? "direct" : "detached");
      FakeCameraClock fake;
      auto camera = fileCamera(path, direct);
      camera->setClock(fake.clock());
      camera->open();
      ASSERT_EQ(camera->getStatus().first, CAMERA_OK);
      std::vector<cv::Size> sizes;
      for (Data frame = camera->get(); !frame.image.frame.empty(); frame = camera->get()) {
        const cv::Mat& image = frame.image.frame;
        sizes.push_back(image.size());
        const bool second = image.size() == cv::Size(c.second.width, c.second.height);
        const cv::Scalar expected = second ? c.colour : cv::Scalar(0, 0, 255);
        cv::Mat difference;
        cv::absdiff(image, expected, difference);
        double worst = 0;
        cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
        ASSERT_LT(worst, 40) << "frame " << sizes.size() << " " << image.size();
        ASSERT_LE(sizes.size(), 20u);
      }
      if (direct) {
        ASSERT_EQ(sizes.size(), 20u);
      }
      // The detached reader may miss frames, not parts.
      ASSERT_FALSE(sizes.empty());
      EXPECT_EQ(sizes.front(), cv::Size(first.width, first.height));
      EXPECT_EQ(sizes.back(), cv::Size(c.second.width, c.second.height));
    }
  }
}

// A phone's clip, stored sideways with a display rotation of a quarter turn
// clockwise (its track header's matrix): delivered upright.
TEST_F(OpenCVCameraTest, AClipThatCarriesARotationIsDeliveredUpright) {
  const std::string path = media->file("sideways.mp4");
  // Red left half, blue right half, as stored.
  ASSERT_EQ(vud::testing::runProgram(
                {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                 "color=c=red:s=160x120:r=10", "-vf",
                 "drawbox=x=80:y=0:w=80:h=120:color=blue:t=fill", "-frames:v", "5", "-c:v",
                 "libx264", "-pix_fmt", "yuv420p", path}),
            0);
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Version 0 "tkhd": version and flags, two times, track, reserved,
  // duration (4 bytes each), 8 reserved, layer, group, volume, reserved (2
  // each), then the matrix: nine 32-bit numbers from byte 40 of the box.
  const size_t header = bytes.find("tkhd");
  ASSERT_NE(header, std::string::npos);
  const uint32_t turned[9] = {0, 0x10000, 0, 0xFFFF0000u, 0, 0, 0, 0, 0x40000000};
  for (size_t i = 0; i < 9; ++i) {
    for (size_t b = 0; b < 4; ++b) {
      bytes[header + 4 + 40 + 4 * i + b] = static_cast<char>(turned[i] >> (24 - 8 * b));
    }
  }
  camera_testing::restoreFile(path, bytes);

  auto camera = fileCamera(path, true);
  camera->open();
  EXPECT_EQ(camera->width(), 120);
  EXPECT_EQ(camera->height(), 160);
  const cv::Mat frame = camera->get().image.frame;
  ASSERT_EQ(frame.size(), cv::Size(120, 160));
  // The left half is on top now.
  EXPECT_GT(frame.at<cv::Vec3b>(20, 60)[2], 200);
  EXPECT_LT(frame.at<cv::Vec3b>(20, 60)[0], 60);
  EXPECT_GT(frame.at<cv::Vec3b>(140, 60)[0], 200);
  EXPECT_LT(frame.at<cv::Vec3b>(140, 60)[2], 60);
}

// A clip damaged where it lies: all of its video data, or a stretch of it.
// All of it: the clip still opens, and its stream ends before a frame, on
// every open; the decoder's complaints, the same on every packet and every
// open, reach standard error only a few times. A stretch: the frames after
// it still come.
TEST_F(OpenCVCameraTest, DamagedVideoDataEndsTheStreamOrIsPassedOver) {
  const std::string whole = media->file("damaged.mp4");
  camera_testing::makeClip(whole, ClipKind::H264Mp4, 160, 120, 25, 50);
  camera_testing::damageVideoData(whole);
  auto camera = fileCamera(whole, true);
  testing::internal::CaptureStderr();
  for (int open = 0; open < 30; ++open) {
    camera->open();
    ASSERT_EQ(camera->getStatus().first, CAMERA_OK);
    ASSERT_TRUE(camera->get().image.frame.empty());
    ASSERT_FALSE(camera->isOpened());
  }
  const std::string complaints = testing::internal::GetCapturedStderr();
  const auto lines = std::count(complaints.begin(), complaints.end(), '\n');
  // Some kinds of message, each shown at most ten times.
  EXPECT_LT(lines, 100) << complaints.substr(0, 2000);

  const std::string stretch = media->file("stretch.avi");
  camera_testing::makeClip(stretch, ClipKind::MjpegAvi, 160, 120, 25, 60);
  camera_testing::damageVideoData(stretch, 0.4, 0.6);
  FakeCameraClock fake;
  auto playing = fileCamera(stretch, true);
  playing->setClock(fake.clock());
  playing->open();
  int frames = 0;
  while (!playing->get().image.frame.empty()) ASSERT_LE(++frames, 60);
  // The 24 before the stretch, and most of the 24 after it.
  EXPECT_GE(frames, 40);
}

TEST_F(OpenCVCameraTest, GstreamerPipeline) {
  OpenCVCamera camera(-1, -1, -1, false,
                      "videotestsrc num-buffers=50 ! videoconvert ! video/x-raw,format=BGR ! appsink",
                      "t", "gst", "gstreamer", nullptr);
  camera.open();
  ASSERT_EQ(camera.getStatus().first, CAMERA_OK);
  int frames = 0;
  while (!camera.get().image.frame.empty()) ASSERT_LE(++frames, 50);
  EXPECT_GT(frames, 0);
  EXPECT_FALSE(camera.isOpened()) << "the pipeline's end closes the camera";
}

TEST_F(OpenCVCameraTest, GstreamerPipelinesAreJudgedOutsideTheAgent) {
  const std::string written = media->file("written.raw");
  struct Case {
    std::string pipeline;
    std::string reason;
    const char* why;
  };
  const std::string crashed = "it cannot be checked (the check crashed with signal ";
  const Case kCases[] = {
      // GStreamer's parser crashes on these: only the check's process goes.
      {"x t. ! queue !", crashed, "unknown element linked to a reference, trailing link"},
      {"x y. ! queue !", crashed, "unknown element, another reference"},
      {"a. ! b.", crashed, "two dangling references"},
      {"t. ! u.", crashed, "dangling references without elements"},
      {"nosuch t. ! videoconvert ! appsink !", crashed, "unknown element before a whole branch"},
      // Parse errors.
      {"videotestsrc ! nosuchelement ! appsink", "it cannot be checked (no element",
       "unknown element"},
      {"videotestsrc ! queue ! a. ! b.", "it cannot be checked (", "syntax error"},
      // Sinks by their class, whether or not they raise the sink flag
      // before they start.
      {"videotestsrc ! tee name=t ! queue ! appsink t. ! queue ! videoconvert ! fpsdisplaysink",
       "the sink \"fpsdisplaysink\" is not allowed", "a display sink after a tee"},
      {"videotestsrc ! tee name=t ! queue ! appsink t. ! queue ! viewfinderbin",
       "the sink \"viewfinderbin\" is not allowed", "a display bin after a tee"},
      {"videotestsrc ! filesink location=" + written, "the sink \"filesink\" is not allowed",
       "writes a file"},
      {"videotestsrc ! tee name=t ! queue ! appsink t. ! queue ! udpsink host=127.0.0.1 port=9",
       "the sink \"udpsink\" is not allowed", "a branch sends the video away"},
      {"videotestsrc ! tee name=t ! queue ! appsink t. ! queue ! appsink",
       "only one appsink is allowed", "two appsinks"},
      {"videotestsrc ! ( queue ! filesink location=" + written + " )",
       "the sink \"filesink\" is not allowed", "a sink inside a bin"},
      {"videotestsrc ! ( queue ! ( queue ! fakesink ) )", "the sink \"fakesink\" is not allowed",
       "a sink inside a nested bin"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::string text = vud::testing::runtimeErrorOf([&] {
      OpenCVCamera(-1, -1, -1, false, c.pipeline, "t", "gst", "gstreamer", nullptr);
    });
    EXPECT_EQ(text.rfind("Refused GStreamer pipeline \"" + c.pipeline + "\": " + c.reason, 0), 0u)
        << text;
  }
  EXPECT_FALSE(std::ifstream(written).good()) << "nothing was started";
  // A refusal quotes the text without its passwords.
  EXPECT_EQ(vud::testing::runtimeErrorOf([] {
              OpenCVCamera(-1, -1, -1, false,
                           "rtspsrc location=rtsp://agent:s3cret@127.0.0.1:9/x ! fakesink", "t",
                           "gst", "gstreamer", nullptr);
            }),
            "Refused GStreamer pipeline \"rtspsrc location=rtsp://agent:***@127.0.0.1:9/x ! "
            "fakesink\": the sink \"fakesink\" is not allowed; only one final appsink is");
  EXPECT_NO_THROW(OpenCVCamera(
      -1, -1, -1, false,
      "videotestsrc ! videoconvert ! video/x-raw,format=BGR ! queue ! appsink drop=true", "t",
      "gst", "gstreamer", nullptr));
  // A file's name or a URI alone makes one element linked to nothing.
  EXPECT_NO_THROW(OpenCVCamera(-1, -1, -1, false, clip25(), "t", "gst", "gstreamer", nullptr));
  EXPECT_NO_THROW(OpenCVCamera(-1, -1, -1, false, "rtsp://127.0.0.1:9/x", "t", "gst", "gstreamer",
                               nullptr));
}

// A camera reads video from a device, the network or a media file read
// through a demuxer or a parser; never bytes of any file shown as pixels.
TEST_F(OpenCVCameraTest, GstreamerPipelinesReadOnlyVideo) {
  // A settings document with a password, as the agent keeps its own.
  const std::string settings = media->file("settings.json");
  std::ofstream(settings) << R"({"stream": "rtsp://admin:s3cret@192.0.2.1/live"})";
  const std::string gray16 = "video/x-raw,format=GRAY8,width=16,height=16,framerate=2/1";
  const std::string file = "filesrc location=" + settings;
  const std::string bytes = "without a demuxer or a parser of its format";
  struct Case {
    std::string pipeline;
    std::string reason;
    const char* why;
  };
  const Case kRefused[] = {
      {file + " ! rawvideoparse width=16 height=16 format=gray8 framerate=2/1 ! "
              "videoscale method=nearest-neighbour ! video/x-raw,width=128,height=128 ! "
              "videoconvert ! appsink",
       "the element \"rawvideoparse\" is not allowed: it reads any bytes as raw pictures",
       "a raw parser"},
      {file + " ! videoparse width=16 height=16 format=gray8 ! videoconvert ! appsink",
       "the element \"videoparse\" is not allowed", "the older raw parser"},
      {file + " ! rawaudioparse ! audioconvert ! wavescope ! videoconvert ! appsink",
       "the element \"rawaudioparse\" is not allowed", "bytes as sound, drawn"},
      {file + " blocksize=256 ! " + gray16 + " ! videoconvert ! appsink",
       "what \"filesrc\" reads reaches \"capsfilter\" " + bytes, "a caps filter types a file"},
      {file + " ! queue ! appsink caps=" + gray16,
       "what \"filesrc\" reads reaches \"appsink\" " + bytes, "the appsink's caps type it"},
      {file + " ! ( queue ! ( capsfilter caps=" + gray16 + " ! appsink ) )",
       "what \"filesrc\" reads reaches \"capsfilter\" " + bytes, "typed inside nested bins"},
      {"file://" + settings + " ! videoconvert ! appsink",
       "what \"filesrc\" reads reaches \"videoconvert\" " + bytes, "a pipeline after a URI"},
      {file + " ! typefind force-caps=" + gray16 + " ! videoconvert ! appsink",
       "\"force-caps\" of \"typefind\" is not allowed", "a type forced on type finding"},
      {file + " ! decodebin sink-caps=" + gray16 + " ! videoconvert ! appsink",
       "\"sink-caps\" of \"decodebin\" is not allowed", "a type forced on decoding"},
      {"uridecodebin uri=file://" + settings + " caps=ANY ! videoconvert ! appsink",
       "\"caps\" of \"uridecodebin\" is not allowed", "undecoded output asked for"},
      {file + " ! capssetter caps=" + gray16 + " ! videoconvert ! appsink",
       "the element \"capssetter\" is not allowed", "retyped on the way"},
      {"multifilesrc location=" + settings + " ! jpegdec ! appsink",
       "the source \"multifilesrc\" is not allowed: a camera's video comes from a capture "
       "device, the network or a media file",
       "a file source of another kind"},
      {"fdsrc fd=0 ! appsink", "the source \"fdsrc\" is not allowed", "a descriptor"},
      {"shmsrc socket-path=agent.sock ! appsink", "the source \"shmsrc\" is not allowed",
       "another process's memory"},
      {"ximagesrc ! videoconvert ! appsink", "the source \"ximagesrc\" is not allowed",
       "the screen"},
      {"tcpclientsrc host=127.0.0.1 port=9 ! " + gray16 + " ! appsink",
       "what \"tcpclientsrc\" receives reaches \"appsink\" " + bytes,
       "a local service's answer typed"},
      {"souphttpsrc location=http://127.0.0.1:9/x ! jpegdec ! appsink",
       "what \"souphttpsrc\" receives reaches \"jpegdec\" " + bytes, "a decoder on bytes"},
      {"uridecodebin uri=fd://0 ! videoconvert ! appsink",
       "the URI scheme \"fd\" of \"uridecodebin\" is not allowed", "a URI of a descriptor"},
      {"playbin uri=file://" + h264Clip() + " video-sink=appsink",
       "the element \"playbin\" is not allowed: it plays to outputs of its own",
       "a player with sinks of its own"},
      {"filesrc location=" + media->file("list.m3u8") + " ! hlsdemux ! decodebin ! appsink",
       "the element \"hlsdemux\" is not allowed: it fetches what a playlist names",
       "a playlist of other files"},
      {"videotestsrc ! souphttpclientsink location=http://127.0.0.1:9/",
       "the sink \"souphttpclientsink\" is not allowed", "a sink by its pads, not its class"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.why);
    const std::string text = vud::testing::runtimeErrorOf(
        [&] { OpenCVCamera(-1, -1, -1, false, c.pipeline, "t", "gst", "gstreamer", nullptr); });
    EXPECT_EQ(text.rfind("Refused GStreamer pipeline \"" + c.pipeline + "\": " + c.reason, 0), 0u)
        << text;
  }

  // Run here only when it needs no device or server.
  enum class Run { no, plays, showsNothing };
  struct Taken {
    std::string pipeline;
    Run run;
    const char* why;
  };
  const std::string toBgr = " ! videoconvert ! appsink";
  const Taken kTaken[] = {
      {"filesrc location=" + h264Clip() + " ! qtdemux ! h264parse ! decodebin" + toBgr, Run::plays,
       "a clip through its demuxer"},
      {"filesrc location=" + clip25() + " ! queue ! decodebin" + toBgr, Run::plays,
       "a clip through a decoding bin"},
      {"uridecodebin uri=file://" + h264Clip() + toBgr, Run::plays, "a clip by its URI"},
      {"uridecodebin uri=file://" + settings + toBgr, Run::showsNothing,
       "a text file decodes to nothing"},
      {"v4l2src device=/dev/video0 ! image/jpeg,width=640 ! jpegdec" + toBgr, Run::no,
       "a capture device"},
      {"rtspsrc location=rtsp://127.0.0.1:9/x ! rtph264depay ! h264parse ! decodebin" + toBgr,
       Run::no, "RTSP"},
      {"udpsrc port=9 ! application/x-rtp,media=video,encoding-name=H264 ! rtph264depay ! "
       "h264parse ! decodebin" +
           toBgr,
       Run::no, "RTP whose caps a filter names"},
      {"udpsrc port=9 caps=application/x-rtp,media=video,clock-rate=90000,encoding-name=H264 ! "
       "rtpjitterbuffer ! rtph264depay ! h264parse ! decodebin" + toBgr,
       Run::no, "RTP through a jitter buffer"},
      {"souphttpsrc location=http://127.0.0.1:9/live.flv ! flvdemux ! h264parse ! decodebin" +
           toBgr,
       Run::no, "HTTP-FLV"},
  };
  for (const auto& c : kTaken) {
    SCOPED_TRACE(c.why);
    std::unique_ptr<OpenCVCamera> camera;
    ASSERT_NO_THROW(camera = std::make_unique<OpenCVCamera>(-1, -1, -1, true, c.pipeline, "t",
                                                            "gst", "gstreamer", nullptr));
    if (c.run == Run::no) continue;
    camera->open();
    EXPECT_EQ(camera->getStatus().first, c.run == Run::plays ? CAMERA_OK : CAMERA_NOT_OPENED);
    if (c.run == Run::plays) {
      EXPECT_FALSE(camera->get().image.frame.empty());
    }
  }
}

// Through FFmpeg too a camera reads a stream or a media file, never a file
// read in parts, joined from others or taken as raw pictures.
TEST_F(OpenCVCameraTest, FfmpegStreamsReadOnlyVideo) {
  const std::string settings = media->file("settings.json");
  std::ofstream(settings) << R"({"stream": "rtsp://admin:s3cret@192.0.2.1/live"})";
  struct Refused {
    std::string url;
    const char* protocol;
  };
  const Refused kRefused[] = {
      {"concat:" + clip25() + "|" + settings, "concat"},
      {"subfile,,start,0,end,64,,:" + settings, "subfile"},
      {"data:video/x-raw;base64,AAAA", "data"},
      {"pipe:0", "pipe"},
      {"fd:0", "fd"},
      {"cache:" + clip25(), "cache"},
      {"async:file:" + settings, "async"},
      {"crypto:" + settings, "crypto"},
      {"hls+file:" + settings, "hls+file"},
      {"unix:agent.sock", "unix"},
      {"ftp://127.0.0.1:9/x.mp4", "ftp"},
      {"Gopher://127.0.0.1:9/", "gopher"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(vud::testing::runtimeErrorOf([&] { fileCamera(c.url, true); }),
              "Refused FFmpeg stream \"" + c.url + "\": the protocol \"" + c.protocol +
                  "\" is not allowed: a camera's video is a stream or a media file");
  }
  EXPECT_EQ(vud::testing::runtimeErrorOf([] {
              fileCamera("ftp://agent:s3cret@127.0.0.1:9/x.mp4", true);
            }).rfind("Refused FFmpeg stream \"ftp://agent:***@127.0.0.1:9/x.mp4\"", 0),
            0u);

  // Files FFmpeg would play without its lists: a list of other files, a
  // still image read as a one-frame video.
  const std::string list = media->file("list.ffconcat");
  std::ofstream(list) << "ffconcat version 1.0\nfile 'clip25.avi'\n";
  const std::string image = media->file("still.jpg");
  cv::imwrite(image, cv::Mat(16, 16, CV_8UC3, cv::Scalar(40, 80, 120)));
  vud::testing::HttpTestServer server;
  const std::string flv = media->file("live.flv");
  camera_testing::makeClip(flv, ClipKind::H264Flv, 160, 120, 25, 25);
  std::ifstream flvFile(flv, std::ios::binary);
  vud::testing::HttpReply stream;
  stream.headers = {{"Content-Type", "video/x-flv"}};
  stream.body.assign(std::istreambuf_iterator<char>(flvFile), {});
  server.reply("/live.flv", stream);
  struct Opened {
    std::string url;
    bool plays;
    const char* why;
  };
  const Opened kOpened[] = {
      {clip25(), true, "a motion-JPEG clip"},
      {h264Clip(), true, "an H.264 clip"},
      {"file:" + h264Clip(), true, "a clip by its file URL"},
      {server.url("/live.flv"), true, "HTTP-FLV"},
      {list, false, "a list of other files"},
      {image, false, "an image file"},
      {settings, false, "a text file"},
  };
  for (const auto& c : kOpened) {
    SCOPED_TRACE(c.why);
    auto camera = fileCamera(c.url, true);
    camera->open();
    EXPECT_EQ(camera->getStatus().first, c.plays ? CAMERA_OK : CAMERA_NOT_OPENED);
    if (c.plays) {
      EXPECT_FALSE(camera->get().image.frame.empty());
    }
  }
}

TEST_F(OpenCVCameraTest, MotionJpegPipeline) {
  EXPECT_EQ(OpenCVCamera::gstreamerMjpegPipeline("/dev/video2", 1280, 720, 30),
            "v4l2src device=/dev/video2 io-mode=2 do-timestamp=true ! "
            "image/jpeg,width=1280,height=720,framerate=30/1 ! jpegdec ! videoconvert ! "
            "video/x-raw,format=BGR ! queue leaky=downstream max-size-buffers=2 ! "
            "appsink drop=true max-buffers=1 sync=false");
  EXPECT_EQ(OpenCVCamera::gstreamerMjpegPipeline("/dev/video0", 640, 480, 0),
            "v4l2src device=/dev/video0 io-mode=2 do-timestamp=true ! "
            "image/jpeg,width=640,height=480 ! jpegdec ! videoconvert ! "
            "video/x-raw,format=BGR ! queue leaky=downstream max-size-buffers=2 ! "
            "appsink drop=true max-buffers=1 sync=false");
  OpenCVCamera camera(640, 480, 0, true, "0", "t", "usb", "ffmpeg", nullptr);
  EXPECT_FALSE(camera.openCameraGstreamerMjpeg(media->file("no-video9"), 640, 480, 30));
  EXPECT_FALSE(camera.isOpened());
}

class RtspCameraTest : public OpenCVCameraTest {
 protected:
  static void SetUpTestSuite() {
    // Over TCP a stopped server ends the stream at once instead of after
    // FFmpeg's read time-out.
    setenv("OPENCV_FFMPEG_CAPTURE_OPTIONS", "rtsp_transport;tcp", 1);
  }
  static void TearDownTestSuite() { unsetenv("OPENCV_FFMPEG_CAPTURE_OPTIONS"); }
};

TEST_F(RtspCameraTest, StreamBreaksAndIsReadAgainAfterReopening) {
  camera_testing::RtspTestServer server;
  server.start();
  auto camera = fileCamera(server.rtspUrl(), false);
  camera->open();
  ASSERT_EQ(camera->getStatus().first, CAMERA_OK);
  for (int i = 0; i < 5; ++i) {
    const Data frame = camera->get();
    ASSERT_EQ(frame.image.frame.size(), cv::Size(320, 240));
  }
  server.stop();
  Data frame;
  for (int reads = 0; reads < 500; ++reads) {
    frame = camera->get();
    if (frame.image.frame.empty()) break;
  }
  EXPECT_TRUE(frame.image.frame.empty());
  EXPECT_EQ(camera->getStatus().first, CAMERA_EMPTY_FRAME);
  EXPECT_FALSE(camera->isOpened());

  server.start();
  camera->open();
  ASSERT_EQ(camera->getStatus().first, CAMERA_OK);
  EXPECT_EQ(camera->get().image.frame.size(), cv::Size(320, 240));
}

// Two clients of one live stream, the second joining late (its first
// positions lie before the stream's start): every position is whole and
// never before 0, in a build that stops at undefined behaviour.
TEST_F(RtspCameraTest, TwoCamerasOnOneLiveStream) {
  camera_testing::RtspTestServer server;
  server.start();
  auto first = fileCamera(server.rtspUrl(), false);
  first->open();
  ASSERT_EQ(first->getStatus().first, CAMERA_OK);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(first->get().image.frame.empty());

  auto second = std::make_unique<OpenCVCamera>(-1, -1, -1, false, server.rtspUrl(), "Title",
                                               "cam-2", "ffmpeg", nullptr);
  second->open();
  ASSERT_EQ(second->getStatus().first, CAMERA_OK);
  auto read = [](OpenCVCamera& camera, std::vector<Data>& frames) {
    for (int i = 0; i < 25; ++i) frames.push_back(camera.get());
  };
  std::vector<Data> firstFrames;
  std::vector<Data> secondFrames;
  std::thread other([&] { read(*second, secondFrames); });
  read(*first, firstFrames);
  other.join();
  for (const auto* frames : {&firstFrames, &secondFrames}) {
    int64_t previous = 0;
    for (const Data& frame : *frames) {
      ASSERT_EQ(frame.image.frame.size(), cv::Size(320, 240));
      EXPECT_GE(frame.position_us, previous);
      EXPECT_EQ(frame.image.time_us, frame.position_us);
      previous = frame.position_us;
    }
  }
}

// An open that waits on an endpoint that never answers holds only its own
// camera: another camera reopens meanwhile as fast as alone, and the waiting
// open ends after its time-out.
TEST_F(OpenCVCameraTest, SilentEndpointDelaysNoOtherCamerasReopen) {
  camera_testing::SilentEndpoint silent;
  OpenCVCamera stuck(-1, -1, -1, false, silent.rtspUrl(), "Silent", "silent", "ffmpeg", nullptr);
  const auto openTimeout = std::chrono::milliseconds(4000);
  stuck.setNetworkTimeouts(static_cast<int>(openTimeout.count()), 4000);
  std::atomic<bool> returned{false};
  const auto started = std::chrono::steady_clock::now();
  std::thread opening([&] {
    stuck.open();
    returned.store(true);
  });
  ASSERT_TRUE(silent.waitForConnections(1, kPatience));

  auto camera = fileCamera(clip25(), true);
  for (int reopen = 0; reopen < 3; ++reopen) {
    SCOPED_TRACE(reopen);
    const auto begin = std::chrono::steady_clock::now();
    camera->open();
    ASSERT_EQ(camera->getStatus().first, CAMERA_OK);
    EXPECT_FALSE(camera->get().image.frame.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
    camera->close();
  }
  EXPECT_FALSE(returned.load()) << "the reopens came after the silent open";

  opening.join();
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(stuck.getStatus().first, CAMERA_NOT_OPENED);
  EXPECT_GE(waited, openTimeout - std::chrono::milliseconds(100));
  EXPECT_LT(waited, openTimeout + std::chrono::seconds(5));
}


// A server that answers the reachability check and the first request of an
// open and then hangs holds only its own camera's open: a live stream and a
// file open and deliver while it waits, and its open ends after its own
// time-out.
TEST_F(OpenCVCameraTest, ServerThatHangsAfterItsFirstAnswerDelaysNoOtherOpen) {
  camera_testing::SilentEndpoint hanging(true);
  camera_testing::RtspTestServer server;
  server.start();
  OpenCVCamera stuck(-1, -1, -1, false, hanging.rtspUrl(), "Hanging", "hanging", "ffmpeg",
                     nullptr);
  stuck.setNetworkTimeouts(8000, 4000);
  std::atomic<bool> returned{false};
  std::thread opening([&] {
    stuck.open();
    returned.store(true);
  });
  // The probe was answered; the second connection is the open, now waiting.
  ASSERT_TRUE(hanging.waitForConnections(2, kPatience));

  auto live = fileCamera(server.rtspUrl(), false);
  live->open();
  EXPECT_EQ(live->getStatus().first, CAMERA_OK);
  EXPECT_EQ(live->get().image.frame.size(), cv::Size(320, 240));
  auto file = fileCamera(clip25(), true);
  file->open();
  EXPECT_EQ(file->getStatus().first, CAMERA_OK);
  EXPECT_FALSE(file->get().image.frame.empty());
  EXPECT_FALSE(returned.load()) << "the other opens waited for the hanging one";

  opening.join();
  EXPECT_EQ(stuck.getStatus().first, CAMERA_NOT_OPENED);
}

// A GStreamer pipeline whose live video stops after its first frame while
// the pipeline stays up, as an RTSP camera's whose encoder froze.
const char* const kStalledPipeline =
    "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=1/1000 ! "
    "videoconvert ! video/x-raw,format=BGR ! appsink sync=false";

// Every wait of a camera on its peer ends at once when the camera is let go,
// long before its own time-out (60 s here), in either read mode.
TEST_F(OpenCVCameraTest, InterruptEndsEveryWaitOnThePeer) {
  camera_testing::SilentEndpoint silent;
  camera_testing::SilentEndpoint hanging(true);
  struct Case {
    std::string stream;
    const char* backend;
    bool direct;
    // Until the camera waits; null when the wait is a read after the open.
    std::function<bool()> waiting;
    const char* why;
  };
  const Case cases[] = {
      {silent.rtspUrl(), "ffmpeg", true, [&] { return silent.waitForConnections(1, kPatience); },
       "the reachability check waits for an answer"},
      {hanging.rtspUrl(), "ffmpeg", false, [&] { return hanging.waitForConnections(2, kPatience); },
       "FFmpeg's open waits for the server's second answer"},
      {kStalledPipeline, "gstreamer", true, nullptr, "a direct read waits for the next sample"},
      {kStalledPipeline, "gstreamer", false, nullptr,
       "the grabbing thread waits for the next sample"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    OpenCVCamera camera(-1, -1, -1, c.direct, c.stream, "t", "cam", c.backend, nullptr);
    camera.setNetworkTimeouts(60000, 60000);
    if (!c.waiting) {
      camera.open();
      ASSERT_EQ(camera.getStatus().first, CAMERA_OK);
      ASSERT_FALSE(camera.get().image.frame.empty());
    }
    std::atomic<bool> returned{false};
    const auto started = std::chrono::steady_clock::now();
    std::thread waiting([&] {
      if (c.waiting) {
        camera.open();
      } else {
        EXPECT_TRUE(camera.get().image.frame.empty());
      }
      returned.store(true);
    });
    if (c.waiting) {
      ASSERT_TRUE(c.waiting());
    }
    camera.interrupt();
    waiting.join();
    camera.close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(camera.isOpened());
    if (c.waiting) {
      EXPECT_NE(camera.openFailure().find("interrupted"), std::string::npos)
          << camera.openFailure();
    }
    // Let go for good: another open ends at once.
    camera.open();
    EXPECT_FALSE(camera.isOpened());
  }
}

// A GStreamer camera without a frame for its read time-out ends its stream,
// so that it is reopened, instead of waiting for ever.
TEST_F(OpenCVCameraTest, AGstreamerReadWaitsAtMostTheReadTimeOut) {
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "detached");
    OpenCVCamera camera(-1, -1, -1, direct, kStalledPipeline, "t", "cam", "gstreamer", nullptr);
    camera.setNetworkTimeouts(60000, 300);
    camera.open();
    ASSERT_EQ(camera.getStatus().first, CAMERA_OK);
    EXPECT_EQ(camera.get().image.frame.size(), cv::Size(64, 48));
    EXPECT_TRUE(camera.get().image.frame.empty());
    EXPECT_FALSE(camera.isOpened());
  }
}

// A live stream at one picture a second is delivered picture by picture: no
// decoding delay that grows with the machine's cores holds a picture back
// beyond the read time-out, which counts time without data.
TEST_F(RtspCameraTest, ALiveStreamAtOnePictureASecondIsNotCut) {
  camera_testing::RtspTestServer server("1/1");
  server.start();
  auto camera = fileCamera(server.rtspUrl(), true);
  camera->setNetworkTimeouts(20000, 2500);
  camera->open();
  ASSERT_EQ(camera->getStatus().first, CAMERA_OK);
  for (int picture = 0; picture < 2; ++picture) {
    SCOPED_TRACE(picture);
    EXPECT_EQ(camera->get().image.frame.size(), cv::Size(320, 240));
  }
  EXPECT_TRUE(camera->isOpened());
}

// Live cameras whose clocks are not the agent's, each stating 25 a second:
// read directly or detached, frames come as they are sent. None is held to
// the rate it states (no pacing sleep), a direct read drops nothing, and
// after a pause frames come again at once.
TEST_F(RtspCameraTest, LiveCamerasAreReadAsTheySendWhateverRateTheyState) {
  vud::testing::TempDir dir;
  const std::string flv = dir.file("live.flv");
  camera_testing::makeClip(flv, ClipKind::H264Mp4, 320, 240, 25, 100);
  enum class Source { RtspThroughGstreamer, FlvThroughGstreamer, FlvThroughFfmpeg };
  struct Case {
    Source source;
    std::string rate;   // sent a second
    std::string pause;  // "SEND:FOR" seconds
    int frames;         // read, enough to pass the first pause
    const char* why;
  };
  const Case kCases[] = {
      {Source::RtspThroughGstreamer, "25/1", "1:2", 40, "RTSP through rtspsrc, paused 2 s"},
      {Source::RtspThroughGstreamer, "24/1", "", 50, "RTSP through rtspsrc, slower than stated"},
      {Source::RtspThroughGstreamer, "27/1", "", 50, "RTSP through rtspsrc, faster than stated"},
      {Source::FlvThroughGstreamer, "25", "1:2", 40,
       "HTTP-FLV through souphttpsrc, not live but not seekable, paused 2 s"},
      {Source::FlvThroughFfmpeg, "25", "1:2", 40, "HTTP-FLV through FFmpeg, paused 2 s"},
      {Source::FlvThroughFfmpeg, "24", "", 50, "HTTP-FLV through FFmpeg, slower than stated"},
      {Source::FlvThroughFfmpeg, "27", "", 50, "HTTP-FLV through FFmpeg, faster than stated"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    camera_testing::RtspTestServer rtsp(c.rate, "25/1", c.pause);
    camera_testing::HttpFlvTestServer http(flv, c.rate, c.pause);
    const char* backend = "gstreamer";
    std::string stream;
    if (c.source == Source::RtspThroughGstreamer) {
      rtsp.start();
      stream = "rtspsrc location=" + rtsp.rtspUrl() +
               " protocols=tcp latency=0 ! rtph264depay ! h264parse ! openh264dec ! "
               "videoconvert ! appsink";
    } else if (c.source == Source::FlvThroughGstreamer) {
      http.start();
      stream = "souphttpsrc location=" + http.url() +
               " ! flvdemux ! h264parse ! openh264dec ! videoconvert ! appsink";
    } else {
      http.start();
      backend = "ffmpeg";
      stream = http.url();
    }
    // Both modes at once, each on a connection of its own.
    auto read = [&](bool direct) {
      SCOPED_TRACE(direct ? "direct" : "detached");
      OpenCVCamera camera(-1, -1, -1, direct, stream, "t", "cam", backend, nullptr);
      std::atomic<int> sleeps{0};
      CameraClock counted = CameraClock::real();
      counted.sleepMicros = [&sleeps, sleep = counted.sleepMicros](int64_t micros) {
        ++sleeps;
        sleep(micros);
      };
      camera.setClock(counted);
      camera.setNetworkTimeouts(60000, 60000);
      camera.open();
      ASSERT_EQ(camera.getStatus().first, CAMERA_OK);
      EXPECT_NEAR(camera.getPlaybackFPS(), 25, 0.01) << "the rate it states";
      sleeps.store(0);
      // A read left dropping every frame fails here instead of hanging.
      std::promise<void> finished;
      std::thread guard([&camera, done = finished.get_future()] {
        if (done.wait_for(kPatience) != std::future_status::ready) camera.interrupt();
      });
      int64_t previous = -1;
      for (int i = 0; i < c.frames; ++i) {
        const Data frame = camera.get();
        if (frame.image.frame.empty()) {
          ADD_FAILURE() << "frame " << i << " did not come";
          break;
        }
        if (direct) {
          EXPECT_EQ(frame.frame_index, previous + 1) << "no frame dropped";
        }
        previous = frame.frame_index;
      }
      finished.set_value();
      guard.join();
      EXPECT_EQ(camera.getStatus().first, CAMERA_OK);
      EXPECT_EQ(sleeps.load(), 0) << "no frame held back";
    };
    std::thread detached(read, false);
    read(true);
    detached.join();
  }
}

// A server that freezes with its connection open: the read ends at the
// camera's interrupt, not at the read time-out.
TEST_F(RtspCameraTest, AFrozenServerHoldsNoReadPastTheInterrupt) {
  camera_testing::RtspTestServer server;
  server.start();
  auto camera = fileCamera(server.rtspUrl(), false);
  camera->setNetworkTimeouts(20000, 60000);
  camera->open();
  ASSERT_EQ(camera->getStatus().first, CAMERA_OK);
  ASSERT_FALSE(camera->get().image.frame.empty());
  server.freeze();
  const auto started = std::chrono::steady_clock::now();
  std::atomic<bool> reads{false};
  std::thread reading([&] {
    reads.store(true);
    // The frames still in flight, then the wait.
    for (int read = 0; read < 1000 && !camera->get().image.frame.empty(); ++read) {
    }
  });
  EXPECT_TRUE(eventually([&] { return reads.load(); }));
  camera->interrupt();
  reading.join();
  camera->close();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  server.thaw();
}

}  // namespace opencv_camera_test
