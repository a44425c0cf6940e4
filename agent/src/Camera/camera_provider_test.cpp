/*
 * Checks the value rules of a frame record and the pause rules of a camera's status, with neither
 * a device nor a video file. The record tests build small matrices in memory and compare pixel
 * addresses, which tells a shared buffer from a copied one. The status tests drive a stub whose
 * open and close only set a status, so a string of steps exercises the base class's pause handling
 * directly.
 */
#include "Camera/camera_provider.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <string>
#include <utility>

namespace camera_provider_test {

// A camera with nothing behind it, to drive the status rules.
class StubCamera : public ColorProvider {
 public:
  CameraData get() override { return {}; }
  void setBrightnessLevel(const cv::Rect&) override {}
  void open() override { setStatus(CAMERA_OK); }
  // Goes through setStatus so that the current status and the one a resume restores change
  // together; the case "opcr" below depends on it.
  void close() override { setStatus(CAMERA_CLOSED); }
  bool isOpened() override { return false; }
  int32_t width() override { return 0; }
  int32_t height() override { return 0; }
  std::string getPreviewImage(int, int) override { return {}; }
};

TEST(CameraDataTest, NewRecordHoldsNothing) {
  const ColorProvider::CameraData record;
  EXPECT_TRUE(record.image.frame.empty());
  EXPECT_EQ(record.image.data(), nullptr);
  EXPECT_EQ(record.image.width(), 0);
  EXPECT_EQ(record.image.height(), 0);
  EXPECT_EQ(record.image.format(), -1);
  EXPECT_EQ(record.image.time_us, 0);
  EXPECT_TRUE(record.full_frame.empty());
  // -1 stands for none because 0 is a valid time and a valid index.
  EXPECT_EQ(record.timestamp_us, -1);
  EXPECT_EQ(record.position_us, -1);
  EXPECT_EQ(record.frame_index, -1);
  EXPECT_EQ(record.format_name, nullptr);
  EXPECT_EQ(record.crop_rect, cv::Rect(0, 0, 0, 0));
}

TEST(CameraDataTest, FormatsAndFormatNames) {
  // Parent of the last case's view. Its rows are 30 * 3 = 90 bytes apart while the 6 pixel wide
  // view uses 18 of them, so the view's rows do not follow one another in memory; the record keeps
  // size and format but gives a null data().
  const cv::Mat big(20, 30, CV_8UC3, cv::Scalar(1, 2, 3));
  struct Case {
    cv::Mat frame;
    int format;
    const char* name;
    bool data;
    const char* why;
  };
  const Case kCases[] = {
      {cv::Mat(4, 6, CV_8UC1), 0, "GRAY", true, "8-bit grey"},
      {cv::Mat(4, 6, CV_8UC3), 2, "BGR", true, "8-bit colour"},
      {cv::Mat(4, 6, CV_16UC1), -1, nullptr, false, "16-bit"},
      {cv::Mat(4, 6, CV_32FC3), -1, nullptr, false, "floating point"},
      {big(cv::Rect(2, 2, 6, 4)), 2, "BGR", false, "a view into a larger frame is not continuous"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    ColorProvider::CameraData record;
    record.setImage(c.frame);
    EXPECT_EQ(record.image.format(), c.format);
    // Holds for every case, also where the format is -1: cv::Mat(4, 6) takes rows first, hence
    // width 6 and height 4.
    EXPECT_EQ(record.image.width(), 6);
    EXPECT_EQ(record.image.height(), 4);
    EXPECT_EQ(record.image.data() != nullptr, c.data);
    if (c.data) {
      // The same address, not just equal bytes: setImage refers to the caller's pixels, so a later
      // write to them shows in the record too.
      EXPECT_EQ(record.image.data(), c.frame.data);
    }
    if (c.name == nullptr) {
      EXPECT_EQ(record.format_name, nullptr);
    } else {
      EXPECT_STREQ(record.format_name, c.name);
    }
  }
}

TEST(CameraDataTest, CopiesShareAndMoveAssignmentTakesOnlyTheFullFrame) {
  ColorProvider::CameraData source;
  source.setImage(cv::Mat(4, 6, CV_8UC3, cv::Scalar(9, 9, 9)));
  source.full_frame = cv::Mat(8, 12, CV_8UC3, cv::Scalar(7, 7, 7));
  source.timestamp_us = 11;
  source.position_us = 12;
  source.frame_index = 13;
  source.crop_rect = cv::Rect(1, 2, 6, 4);

  const ColorProvider::CameraData copy(source);
  EXPECT_EQ(copy.image.frame.data, source.image.frame.data) << "copies share the pixels";
  EXPECT_EQ(copy.full_frame.data, source.full_frame.data);

  ColorProvider::CameraData target;
  // Read before the move, which empties source.full_frame and with it the address to compare with.
  const uchar* fullPixels = source.full_frame.data;
  target = std::move(source);
  EXPECT_EQ(target.full_frame.data, fullPixels);
  EXPECT_TRUE(source.full_frame.empty()) << "the full frame moved out";  // NOLINT
  EXPECT_FALSE(source.image.frame.empty()) << "the source keeps its image";
  EXPECT_EQ(target.image.frame.data, source.image.frame.data);
  EXPECT_EQ(target.timestamp_us, 11);
  EXPECT_EQ(target.position_us, 12);
  EXPECT_EQ(target.frame_index, 13);
  EXPECT_STREQ(target.format_name, "BGR");
  EXPECT_EQ(target.crop_rect, cv::Rect(1, 2, 6, 4));

  // A second name for the same object, so the move assignment receives its own target as `other`.
  ColorProvider::CameraData& self = target;
  target = std::move(self);
  EXPECT_EQ(target.full_frame.data, fullPixels) << "self-assignment leaves both matrices";
  EXPECT_FALSE(target.image.frame.empty());
}

TEST(CameraProviderTest, PauseAndResume) {
  struct Case {
    const char* steps;  // p pause, r resume, o open, c close
    int status;
    const char* why;
  };
  // Traced for "opcr": o makes both the current and the kept status CAMERA_OK, p shows
  // CAMERA_PAUSED and keeps CAMERA_OK, c replaces both with CAMERA_CLOSED, and r therefore ends at
  // CAMERA_CLOSED.
  const Case kCases[] = {
      {"opr", CAMERA_OK, "resume restores the status before the pause"},
      {"oppr", CAMERA_OK, "a second pause keeps the first one's status"},
      {"or", CAMERA_OK, "resume without pause changes nothing"},
      {"op", CAMERA_PAUSED, "paused"},
      {"opcr", CAMERA_CLOSED, "a close during the pause is what the resume restores"},
      {"r", CAMERA_NOT_OPENED, "a new camera"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    StubCamera camera;
    for (const char* step = c.steps; *step != '\0'; ++step) {
      switch (*step) {
        case 'p': camera.setPauseState(true); break;
        case 'r': camera.setPauseState(false); break;
        case 'o': camera.open(); break;
        case 'c': camera.close(); break;
        // FAIL() returns from the test body, so a mistyped step letter also skips the cases after
        // it.
        default: FAIL();
      }
    }
    EXPECT_EQ(camera.getStatus(), std::make_pair(c.status, std::string(CameraProvider::statusName(c.status))));
  }
}

TEST(CameraProviderTest, StatusNames) {
  // All seven codes of the enum and one beyond each end. 7 and -1 share the name of 5, so a name
  // cannot be turned back into its code.
  const std::pair<int, const char*> kNames[] = {
      {0, "CAMERA_NOT_OPENED"}, {1, "CAMERA_EMPTY_FRAME"}, {2, "CAMERA_OK"},
      {3, "CAMERA_PAUSED"},     {4, "CAMERA_CLOSED"},      {5, "CAMERA_ERROR"},
      {6, "CAMERA_NO_FRAMES"},  {7, "CAMERA_ERROR"},      {-1, "CAMERA_ERROR"},
  };
  for (const auto& [code, name] : kNames) EXPECT_STREQ(CameraProvider::statusName(code), name) << code;
}

}  // namespace camera_provider_test
