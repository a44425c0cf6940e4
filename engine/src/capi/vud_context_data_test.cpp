// Data buffers and images in context handles.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "context_handles_test.h"
#include "vud/data/context_utils.h"
#include "vud/testing/oversized_pictures.h"
#include "vud/testing/test_models.h"

namespace vud::capi {
namespace {

using engine_testing::Handles;
using engine_testing::Line;

class DataEntries : public Handles {};

// ---- data buffers

TEST_F(DataEntries, PuttingBuffers) {
  unsigned char mine[4] = {1, 2, 3, 4};
  struct Case {
    const char* why;
    std::function<std::string(Handles&)> calls;
    std::string expected;
  };
  const Case cases[] = {
      {"copy size 0 holds the caller's own buffer",
       [&mine](Handles& t) {
         HContext h = t.none();
         unsigned char* held = VUDContext_putDataPtr(h, mine, 0, &t.eh);
         return Line() << (held == mine) << (VUDContext_getDataPtr(h, &t.eh) == mine)
                       << VUDContext_isDataPtr(h, &t.eh) << t.error();
       },
       "true true true "},
      {"a non-zero size holds a copy",
       [&mine](Handles& t) {
         HContext h = t.none();
         unsigned char* held = VUDContext_putDataPtr(h, mine, 4, &t.eh);
         return Line() << (held != mine) << (std::memcmp(held, mine, 4) == 0)
                       << (VUDContext_getDataPtr(h, &t.eh) == held);
       },
       "true true true"},
      {"a null buffer changes nothing",
       [](Handles& t) {
         HContext h = t.holding(Context(7L));
         const bool null = VUDContext_putDataPtr(h, nullptr, 4, &t.eh) == nullptr;
         return Line() << null << t.error() << VUDContext_getLong(h, &t.eh);
       },
       "true  7"},
      {"a constant buffer is copied",
       [&mine](Handles& t) {
         HContext h = t.none();
         const unsigned char* held = VUDContext_putConstDataPtr(h, mine, 4, &t.eh);
         return Line() << (held != mine) << (std::memcmp(held, mine, 4) == 0);
       },
       "true true"},
      {"a constant null buffer of size 0 is refused",
       [](Handles& t) {
         HContext h = t.holding(Context(7L));
         VUDContext_putConstDataPtr(h, nullptr, 0, &t.eh);
         return Line() << t.error() << VUDContext_getLong(h, &t.eh);
       },
       "0x4c551e44 const data should be copied but copy size is zero 7"},
      {"a constant null buffer of a size changes nothing",
       [](Handles& t) {
         HContext h = t.holding(Context(7L));
         const bool null = VUDContext_putConstDataPtr(h, nullptr, 4, &t.eh) == nullptr;
         return Line() << null << t.error() << VUDContext_getLong(h, &t.eh);
       },
       "true  7"},
      {"allocating 0 bytes changes nothing",
       [](Handles& t) {
         HContext h = t.holding(Context(7L));
         const bool null = VUDContext_allocDataPtr(h, 0, &t.eh) == nullptr;
         return Line() << null << t.error() << VUDContext_getLong(h, &t.eh);
       },
       "true  7"},
      {"allocated bytes are the caller's to fill",
       [](Handles& t) {
         HContext h = t.holding(Context{{"k", 1L}});
         unsigned char* bytes = VUDContext_allocDataPtr(h, 3, &t.eh);
         std::memcpy(bytes, "abc", 3);
         return Line() << std::string(reinterpret_cast<char*>(VUDContext_getDataPtr(h, &t.eh)), 3)
                       << VUDContext_isDataPtr(h, &t.eh) << VUDContext_isObject(h, &t.eh);
       },
       "abc true false"},
      {"a string is no buffer",
       [](Handles& t) {
         HContext h = t.none();
         VUDContext_putStr(h, "text", &t.eh);
         const bool null = VUDContext_getDataPtr(h, &t.eh) == nullptr;
         return Line() << null << t.error();
       },
       "true 0x51228370 Context type mismatch: St10shared_ptrIhE was requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.calls(*this), c.expected);
    EXPECT_EQ(error(), "");
  }
}

TEST_F(DataEntries, CopiesShareABufferThatIsFreedOnceAfterTheLast) {
  const unsigned char bytes[] = {9, 8, 7};
  HContext first = VUDContext_create(&eh);
  const unsigned char* held = VUDContext_putConstDataPtr(first, bytes, 3, &eh);
  HContext clone = VUDContext_clone(first, &eh);
  HContext array = none();
  VUDContext_pushBack(array, first, true, &eh);
  EXPECT_EQ(VUDContext_getDataPtr(clone, &eh), held);
  EXPECT_EQ(VUDContext_getDataPtr(VUDContext_getByIndex(array, 0, &eh), &eh), held);
  // With two holders gone the bytes are still there (AddressSanitizer
  // would report a read of freed memory); the last frees them once.
  VUDContext_destroy(first, &eh);
  VUDContext_clear(array, &eh);
  EXPECT_EQ(std::memcmp(VUDContext_getDataPtr(clone, &eh), bytes, 3), 0);
  VUDContext_destroy(clone, &eh);
  EXPECT_EQ(error(), "");
}

TEST_F(DataEntries, TheBlobABlockWroteIsABuffer) {
  const cv::Mat m(2, 3, CV_8UC3, cv::Scalar(1, 2, 3));
  HContext h = none();
  data::cvMatToBsm(contextOf(h), m, true);
  HContext blob = VUDContext_getByKey(h, "blob", &eh);
  EXPECT_TRUE(VUDContext_isDataPtr(blob, &eh));
  const unsigned char* bytes = VUDContext_getDataPtr(blob, &eh);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + m.total() * 3),
            std::vector<unsigned char>(m.data, m.data + m.total() * 3));
  EXPECT_EQ(error(), "");
}

// ---- images

std::vector<unsigned char> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

// Image handles read back through the entries.
class ImageEntries : public Handles {
 protected:
  // "shape" as "rows cols channels", then "dtype", "format" and whether
  // "objects" is there and none.
  std::string form(HContext h) {
    HContext image = VUDContext_getByKey(h, "image", &eh);
    HContext shape = VUDContext_getByKey(image, "shape", &eh);
    Line out;
    for (int i = 0; i < 3; ++i)
      out << VUDContext_getLong(VUDContext_getByIndex(shape, i, &eh), &eh);
    out << text(VUDContext_getByKey(image, "dtype", &eh))
        << text(VUDContext_getByKey(image, "format", &eh))
        << VUDContext_isNone(VUDContext_getByKey(h, "objects", &eh), &eh);
    return out;
  }
  std::string text(HContext h) {
    char* copy = VUDContext_getStr(h, nullptr, &eh);
    std::string out = copy != nullptr ? copy : "";
    VUDContext_freePtr(copy);
    return out;
  }
  // The pixels of the "blob" as a matrix of "shape" (a header over the
  // handle's bytes).
  cv::Mat blob(HContext h) {
    HContext image = VUDContext_getByKey(h, "image", &eh);
    HContext shape = VUDContext_getByKey(image, "shape", &eh);
    const int rows = int(VUDContext_getLong(VUDContext_getByIndex(shape, 0, &eh), &eh));
    const int cols = int(VUDContext_getLong(VUDContext_getByIndex(shape, 1, &eh), &eh));
    return cv::Mat(rows, cols, CV_8UC3,
                   VUDContext_getDataPtr(VUDContext_getByKey(image, "blob", &eh), &eh));
  }
  static bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
  }
  static std::vector<unsigned char> engineImage(const std::string& name) {
    return fileBytes(std::string(VUD_ENGINE_TEST_IMAGES) + "/" + name);
  }
};

TEST_F(ImageEntries, AnEncodedPicture) {
  const std::string file = testing::uldModelPath("astronaut.png");
  const auto png = fileBytes(file);
  HContext h = adopt(VUDContext_createFromEncodedImage(png.data(), int32_t(png.size()), &eh));
  ASSERT_EQ(error(), "");
  EXPECT_EQ(form(h), "512 512 3 uint8_t NDARRAY true");
  cv::Mat rgb;
  cv::cvtColor(cv::imread(file), rgb, cv::COLOR_BGR2RGB);
  EXPECT_TRUE(same(blob(h), rgb));
  EXPECT_EQ(error(), "");
}

TEST_F(ImageEntries, PicturesThatAreRefused) {
  const std::string grey_file = path("grey.png");
  ASSERT_TRUE(cv::imwrite(grey_file, cv::Mat(8, 8, CV_8UC1, cv::Scalar(90))));
  const auto grey = fileBytes(grey_file);
  auto cut = fileBytes(testing::uldModelPath("astronaut.png"));
  cut.resize(100);
  const unsigned char byte = 0;
  const auto bombJpeg = testing::oversizedJpeg();
  const auto bombPng = testing::oversizedPng();
  const auto cutJpeg = testing::cutJpeg();
  struct Case {
    const char* why;
    const unsigned char* data;
    int32_t size;
    std::string text;
  };
  const Case cases[] = {
      {"grey", grey.data(), int32_t(grey.size()),
       "Assertion 'image.channels() != 1' failed (Can't convert gray image to RGB ), error code: "
       "0x56234804."},
      {"truncated", cut.data(), int32_t(cut.size()),
       "Assertion '!cv_image.empty()' failed (Context::createFromEncodedImage: image decode "
       "failed ), error code: 0x9fc40b20."},
      {"no bytes", &byte, 0,
       "Assertion 'data_size > 0' failed (Context::createFromEncodedImage: got wrong data size ), "
       "error code: 0xf5734ba8."},
      {"a header of 32768 x 32768 in a few hundred bytes", bombJpeg.data(),
       int32_t(bombJpeg.size()),
       "Assertion 'width * height <= 67108864' failed (Context::createFromEncodedImage: the header "
       "gives a JPEG picture of 32768 x 32768 pixels, above the bound of 67108864 pixels ), error "
       "code: 0x6d1c3e57."},
      {"a whole PNG of 32768 x 32768", bombPng.data(), int32_t(bombPng.size()),
       "Assertion 'width * height <= 67108864' failed (Context::createFromEncodedImage: the header "
       "gives a PNG picture of 32768 x 32768 pixels, above the bound of 67108864 pixels ), error "
       "code: 0x6d1c3e57."},
      {"a JPEG whose data ends early", cutJpeg.data(), int32_t(cutJpeg.size()),
       "Assertion '!ends_early' failed (Context::createFromEncodedImage: the data of the JPEG "
       "picture of 64 x 48 pixels ends before its end-of-image marker ), error code: 0x2b94f0a6."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(VUDContext_createFromEncodedImage(c.data, c.size, &eh), nullptr);
    EXPECT_EQ(error(), "0x56234802 " + c.text);
  }
}

TEST_F(ImageEntries, PackedFramesTheirShapesAndChannels) {
  // Two rows of four pixels; pixel k holds k*10+1, k*10+2, k*10+3.
  std::vector<unsigned char> bytes;
  for (int k = 0; k < 8; ++k)
    for (int c = 1; c <= 4; ++c) bytes.push_back(static_cast<unsigned char>(k * 10 + c));
  const cv::Mat four(2, 4, CV_8UC4, bytes.data());
  cv::Mat three;
  cv::cvtColor(four, three, cv::COLOR_BGRA2BGR);  // the first three of each pixel

  HContext upright = adopt(VUDContext_createFromFrame(three.data, 4, 2, 1, 0, &eh));
  HContext turned = adopt(VUDContext_createFromFrame(three.data, 4, 2, 1, 1, &eh));
  EXPECT_EQ(form(upright), "2 4 3 uint8_t NDARRAY true");
  EXPECT_EQ(form(turned), "4 2 3 uint8_t NDARRAY true");
  EXPECT_TRUE(same(blob(upright), three));

  HContext swapped = adopt(VUDContext_createFromFrame(three.data, 4, 2, 0, 0, &eh));
  cv::Mat back;
  cv::cvtColor(blob(swapped), back, cv::COLOR_RGB2BGR);
  EXPECT_TRUE(same(back, blob(upright))) << "formats 0 and 1 swap the first and third channel";
  EXPECT_FALSE(same(blob(swapped), blob(upright)));

  HContext alpha = adopt(VUDContext_createFromFrame(four.data, 4, 2, 2, 0, &eh));
  cv::Mat rgb;
  cv::cvtColor(three, rgb, cv::COLOR_BGR2RGB);
  EXPECT_TRUE(same(blob(alpha), rgb)) << "format 2 drops alpha";
  EXPECT_EQ(error(), "");
}

TEST_F(ImageEntries, YuvFramesAreOpenCvsConversionsTurned) {
  const auto nv21 = engineImage("astronaut_512x512.nv21");
  const auto nv12 = engineImage("astronaut_512x512.nv12");
  ASSERT_EQ(nv21.size(), 512u * 768u);
  ASSERT_EQ(nv12.size(), 512u * 768u);
  const cv::Mat nv21_plane(768, 512, CV_8UC1, const_cast<unsigned char*>(nv21.data()));
  const cv::Mat nv12_plane(768, 512, CV_8UC1, const_cast<unsigned char*>(nv12.data()));
  cv::Mat bgr21, bgr12, rgb21;
  cv::cvtColor(nv21_plane, bgr21, 93);
  cv::cvtColor(nv12_plane, bgr12, 91);
  cv::cvtColor(bgr21, rgb21, 4);
  struct Case {
    int32_t format;
    const std::vector<unsigned char>& frame;
    const cv::Mat& expected;
  };
  const Case cases[] = {{3, nv21, bgr21}, {4, nv12, bgr12}, {5, nv21, rgb21}};
  for (const auto& c : cases) {
    for (int angle = 0; angle < 4; ++angle) {
      SCOPED_TRACE(std::string(Line() << "format" << c.format << "angle" << angle));
      cv::Mat expected = angle == 0 ? c.expected : cv::Mat();
      if (angle > 0) {
        const cv::RotateFlags turns[] = {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_90_COUNTERCLOCKWISE,
                                         cv::ROTATE_180};
        cv::rotate(c.expected, expected, turns[angle - 1]);
      }
      HContext h = VUDContext_createFromFrame(c.frame.data(), 512, 512, c.format, angle, &eh);
      ASSERT_EQ(error(), "");
      EXPECT_TRUE(same(blob(h), expected));
      VUDContext_destroy(h, &eh);
    }
  }
}

TEST_F(ImageEntries, TheCallersFrameIsNeverWritten) {
  // A square frame: the size every in-place conversion and flip keeps.
  const cv::Mat bgr = cv::imread(testing::uldModelPath("astronaut.png"));
  ASSERT_EQ(bgr.size(), cv::Size(512, 512));
  cv::Mat bgra;
  cv::cvtColor(bgr, bgra, cv::COLOR_BGR2BGRA);
  const auto nv21 = engineImage("astronaut_512x512.nv21");
  const auto nv12 = engineImage("astronaut_512x512.nv12");
  const std::vector<unsigned char> frames[] = {{bgr.data, bgr.data + bgr.total() * 3},
                                               {bgr.data, bgr.data + bgr.total() * 3},
                                               {bgra.data, bgra.data + bgra.total() * 4},
                                               nv21,
                                               nv12,
                                               nv21};
  for (int32_t format = 0; format < 6; ++format) {
    for (int32_t angle = 0; angle < 4; ++angle) {
      SCOPED_TRACE(std::string(Line() << "format" << format << "angle" << angle));
      std::vector<unsigned char> frame = frames[format];
      VUDContext_destroy(VUDContext_createFromFrame(frame.data(), 512, 512, format, angle, &eh),
                         &eh);
      EXPECT_EQ(error(), "");
      EXPECT_TRUE(frame == frames[format]);
    }
  }
}

TEST_F(ImageEntries, FramesThatAreRefused) {
  const std::vector<unsigned char> bytes(64, 0);
  const auto* data = bytes.data();
  const std::string size_check = "Assertion 'width > 0 && height > 0' failed (";
  struct Case {
    const char* why;
    const void* data;
    int32_t width, height, format, angle;
    std::string text;  // the start of the message
  };
  const Case cases[] = {
      {"format 6", data, 2, 2, 6, 0,
       "Assertion 'false' failed (Wrong frame format ), error code: 0x0a7b21dc."},
      {"angle 4", data, 2, 2, 1, 4,
       "Assertion 'baseAngle >= 0 && baseAngle < 4' failed (Context::createFromFrame: got wrong "
       "baseAngle = 4 ), error code: 0xf5734ba9."},
      {"angle -1", data, 2, 2, 1, -1,
       "Assertion 'baseAngle >= 0 && baseAngle < 4' failed (Context::createFromFrame: got wrong "
       "baseAngle = -1 ), error code: 0xf5734ba9."},
      {"null data, before the angle", nullptr, 2, 2, 1, 9,
       "Assertion 'data != nullptr' failed (Context::createFromFrame: got NULL data pointer ), "
       "error code: 0xe4f58949."},
      {"NV21 of an odd width: OpenCV's own check", data, 3, 2, 3, 0, "OpenCV("},
      {"width 0", data, 0, 2, 1, 0,
       size_check + "Context::createFromFrame: got wrong frame size = 0x2 ), error code: "
                    "0x00000000."},
      {"negative height", data, 2, -2, 3, 0,
       size_check + "Context::createFromFrame: got wrong frame size = 2x-2 ), error code: "
                    "0x00000000."},
      {"more than 2^31 - 1 bytes, counted in 64 bits", data, 32768, 32768, 2, 0,
       size_check + "Context::createFromFrame: got wrong frame size = 32768x32768 ), error "
                    "code: 0x00000000."},
      {"three bytes a pixel, past 2^31 - 1", data, 65536, 10923, 0, 0,
       size_check + "Context::createFromFrame: got wrong frame size = 65536x10923 ), error "
                    "code: 0x00000000."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(VUDContext_createFromFrame(c.data, c.width, c.height, c.format, c.angle, &eh),
              nullptr);
    const std::string failed = error();
    EXPECT_EQ(failed.rfind("0x56234803 " + c.text, 0), 0u) << failed;
  }
}

}  // namespace
}  // namespace vud::capi
