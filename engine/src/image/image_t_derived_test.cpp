/*
 * Compares crops, resizes, mirrors and warps of an image with results worked out by direct OpenCV
 * calls on the same pixels. The sources are NV21 and NV12 frames read from disk, or noise from a
 * fixed seed. The comparisons are exact, so a change of rounding, interpolation or chroma handling
 * fails here even when it would be invisible in a picture.
 */
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "vud/testing/test_models.h"

namespace {

using imaget::ImageT;
using vud::testing::rassertOf;

// A 640 x 480 frame is read as one plane of 720 rows: 480 of luma, then 240 of interleaved chroma.
// A file of another size fails the test, and the min keeps the copy inside both buffers.
cv::Mat readPlane(const std::string& name, int rows, int cols) {
  std::ifstream in(std::string(VUD_ENGINE_TEST_IMAGES) + "/" + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cv::Mat m(rows, cols, CV_8UC1);
  EXPECT_EQ(bytes.size(), m.total());
  std::copy_n(bytes.begin(), std::min(bytes.size(), m.total()), m.data);
  return m;
}

cv::Mat noiseMat(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  cv::RNG(5).fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// Size and type are compared first because cv::norm throws on matrices that differ in them.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(EngineImageDerived, YuvCropsGoToHalfSizeBgrOrStayYuv) {
  const cv::Mat frame = readPlane("testsrc_640x480.nv21", 720, 640);
  auto image = ImageT::makeFromIRawImage_no_crop(frame.data, 640, 480, irawimage::FORMAT_YUV_NV21, true, "T");
  // Scale 0.499 must also give exactly half: plain rounding would make the width int(319.36 + 0.5)
  // = 319, not 320.
  for (const float scale : {0.5f, 0.499f}) {
    auto half = ImageT::makeResize(image, scale);
    EXPECT_EQ(half->original_format, irawimage::FORMAT_BGR);
    EXPECT_EQ(half->getBGRorGray().size(), cv::Size(320, 240));
  }
  auto small = ImageT::makeResize(image, 0.4f);
  ASSERT_EQ(small->original_format, irawimage::FORMAT_YUV_NV21);
  ASSERT_EQ(cv::Size(small->cols, small->rows), cv::Size(256, 192));
  cv::Mat luma;
  cv::resize(frame.rowRange(0, 480), luma, cv::Size(256, 192), 0, 0, cv::INTER_AREA);
  EXPECT_TRUE(same(small->getGray(), luma));
  // One odd offset, here y = 1, is enough for a YUV crop to be refused.
  EXPECT_EQ(rassertOf([&] { ImageT::makeCropAndResize(image, cv::Rect(2, 1, 100, 100), 0.5f); }).second,
            "Assertion 'even_crop' failed, error code: 0xa7f3640f.");
}

TEST(EngineImageDerived, GreyAndBgrCropsAreAreaResizesOfTheWindow) {
  const cv::Rect window(13, 7, 101, 77);
  for (const int type : {CV_8UC1, CV_8UC3}) {
    const cv::Mat pixels = noiseMat(120, 160, type);
    auto image = ImageT::makeFromMat(pixels, false, true);
    for (const float scale : {1.0f, 0.7f, 0.33f}) {
      auto crop = ImageT::makeCropAndResize(image, window, scale);
      cv::Mat expected;
      // Sides round to nearest: at 0.7 the 101 x 77 window gives int(71.2) x int(54.4), that is 71
      // x 54.
      const cv::Size size(int(window.width * scale + 0.5f), int(window.height * scale + 0.5f));
      cv::resize(pixels(window), expected, size, 0, 0, cv::INTER_AREA);
      EXPECT_TRUE(same(crop->getOriginal(), expected)) << type << " " << scale;
    }
    EXPECT_EQ(ImageT::makeCropAndResize(image, cv::Rect(0, 0, 5, 5), 0.3f)->cols, 2);
    EXPECT_EQ(ImageT::makeResize(image, 1.0f), image);
    EXPECT_EQ(rassertOf([&] { ImageT::makeResize(image, 0.0f); }).first, 0x8cd353d0u);
    EXPECT_EQ(rassertOf([&] { ImageT::makeResize(image, 1.01f); }).first, 0x2aa44166u);
  }
}

TEST(EngineImageDerived, MirroredYuvKeepsChromaPairsWhole) {
  for (const int format : {irawimage::FORMAT_YUV_NV21, irawimage::FORMAT_YUV_NV12}) {
    const cv::Mat frame = readPlane(format == irawimage::FORMAT_YUV_NV21 ? "testsrc_640x480.nv21" : "testsrc_640x480.nv12", 720, 640);
    auto image = ImageT::makeFromIRawImage_no_crop(frame.data, 640, 480, format, true, "T");
    auto mirrored = ImageT::makeFlipX(image);
    ASSERT_EQ(mirrored->original_format, format);
    cv::Mat expected;
    // Reversing the chroma row byte by byte would swap U and V and change the colours. Flipping
    // the converted picture gives a reference that only a mirror of whole pairs can match.
    cv::flip(image->getBGRorGray(), expected, 1);
    EXPECT_TRUE(same(mirrored->getBGRorGray(), expected)) << format;
  }
}

TEST(EngineImageDerived, WarpsKeepYuvOrFallBackToGrey) {
  const cv::Mat frame = readPlane("testsrc_640x480.nv21", 720, 640);
  auto yuv = ImageT::makeFromIRawImage_no_crop(frame.data, 640, 480, irawimage::FORMAT_YUV_NV21, true, "T");
  const cv::Matx<float, 2, 3> m(0.9f, 0.1f, 20.f, -0.1f, 0.9f, 30.f);
  auto odd = ImageT::warpAffine(false, yuv, m, cv::Size(100, 51), false, 17, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
  EXPECT_EQ(odd->original_format, irawimage::FORMAT_YUV_NV21);
  // An odd height rounds the chroma rows up: 51 luma rows and 26 chroma rows make 77.
  EXPECT_EQ(odd->getOriginal().rows, (3 * 51 + 1) / 2);
  auto grey = ImageT::warpAffine(true, yuv, m, cv::Size(101, 51), false, 17, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
  EXPECT_EQ(grey->original_format, irawimage::FORMAT_GRAY);
  cv::Mat expected;
  // The border given as BGR black has to become 16 here, the luma of black in limited-range YUV.
  cv::warpAffine(frame.rowRange(0, 480), expected, m, cv::Size(101, 51), 17, cv::BORDER_CONSTANT, cv::Scalar(16));
  EXPECT_TRUE(same(grey->getGray(), expected));

  const std::vector<ImageT::Ptr> sources = {yuv, ImageT::makeFromMat(noiseMat(40, 40, CV_8UC1), false, true),
                                            ImageT::makeFromMat(noiseMat(40, 40, CV_8UC3), false, true)};
  for (const auto& source : sources) {
    EXPECT_EQ(rassertOf([&] { ImageT::warpAffine(false, source, m, cv::Size(33, 20), false, 17, 0, cv::Scalar()); }).first,
              0xb3f9021cu);
  }
}

TEST(EngineImageDerived, AntiAliasedWarpIsAFineWarpAndAnAreaResize) {
  const cv::Mat picture = noiseMat(400, 400, CV_8UC3);
  const cv::Size size(60, 50);
  for (const int s : {2, 4, 5}) {
    const cv::Matx<float, 2, 3> mi(float(s), 0.f, 7.f, 0.f, float(s), 3.f);
    cv::Mat mine;
    imaget::warpAffine(picture, mine, mi, size, true, 17, cv::BORDER_CONSTANT, cv::Scalar());
    cv::Mat expected;
    if (s <= 2) {
      cv::warpAffine(picture, expected, mi, size, 17, cv::BORDER_CONSTANT, cv::Scalar());
    } else {
      const int k = (s + 1) / 2;
      cv::Matx<float, 2, 3> fine = mi;
      for (int i = 0; i < 2; ++i) {
        fine(i, 0) = mi(i, 0) / float(k);
        fine(i, 1) = mi(i, 1) / float(k);
        // The shift centres the k fine samples on the coarse one. For s = 4, k is 2 and the x
        // offset is 7 - 0.5 * 4 * 1 / 2 = 6, so the first two fine pixels read x = 6 and 8, whose
        // mean is the 7 that the plain warp would read.
        fine(i, 2) = mi(i, 2) - 0.5f * (mi(i, 0) + mi(i, 1)) * float(k - 1) / float(k);
      }
      cv::Mat large;
      cv::warpAffine(picture, large, fine, size * k, 17, cv::BORDER_CONSTANT, cv::Scalar());
      cv::resize(large, expected, size, 0, 0, cv::INTER_AREA);
    }
    EXPECT_TRUE(same(mine, expected)) << "s = " << s;
  }
}

}  // namespace
