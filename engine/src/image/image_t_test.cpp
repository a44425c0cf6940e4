/*
 * Checks how images are made from raw memory, engine buffers, matrices and encoded bytes, and how
 * their views and copies are shared afterwards. Sharing is tested by comparing data pointers,
 * since equal pixels alone would not show whether a conversion or copy was repeated. Refusals go
 * through rassertOf, which runs an action and returns the error code and the message. The messages
 * are compared in full in many cases, so rewording an assertion in the engine breaks these tests.
 */
#include "image/image_t.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/testing/oversized_pictures.h"
#include "vud/testing/test_models.h"

namespace {

using imaget::ImageT;
using vud::testing::rassertOf;

// Builds the long form of an assertion message. The detail brings its own leading punctuation,
// such as ": " or ", ", and the space before the closing bracket belongs to the expected text.
std::string composed(const std::string& expression, const std::string& caller, const std::string& detail,
                     const std::string& code) {
  return "Assertion '" + expression + "' failed (" + caller + detail + " ), error code: 0x" + code + ".";
}

// With the default seed, two calls of the same size and type return equal pixels in different
// memory. Tests that must tell two such pictures apart therefore compare addresses, not contents.
cv::Mat randomMat(int rows, int cols, int type, int seed = 1) {
  cv::Mat m(rows, cols, type);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

TEST(EngineImage, RawMakersBorrowOrCopyAndRefuseBadDescriptions) {
  cv::Mat bgr = randomMat(48, 64, CV_8UC3);
  // Without a crop the image only points at the caller's memory, so bgr has to outlive it.
  auto borrowed = ImageT::makeFromIRawImage(bgr.data, 64, 48, irawimage::FORMAT_BGR, false, 0, 0, 0, 0,
                                            true, "Test::borrow");
  EXPECT_TRUE(borrowed->external_data);
  EXPECT_EQ(borrowed->getBGRorGray().data, bgr.data);

  // The first pair of sizes is the wanted window, 32 x 16, and the last pair is the whole picture
  // in memory, 64 x 48. The window's rows are not adjacent in that memory, and the result is a
  // copy that owns its pixels.
  auto window = ImageT::makeFromIRawImage(bgr.data, 32, 16, irawimage::FORMAT_BGR, true, 8, 4, 64, 48, true,
                                          "Test::crop");
  EXPECT_FALSE(window->external_data);
  ASSERT_EQ(window->getBGRorGray().size(), cv::Size(32, 16));
  EXPECT_NE(window->getBGRorGray().data, bgr.data);
  EXPECT_EQ(cv::norm(window->getBGRorGray(), bgr(cv::Rect(8, 4, 32, 16)), cv::NORM_INF), 0);

  std::vector<uint8_t> yuv(64 * 48 * 3 / 2);
  const std::string odd = ": only even size supported for YUV_NV21 and YUV_NV12";
  // An empty text means that only the code is compared for that case.
  struct Case {
    std::function<void()> action;
    uint32_t code;
    std::string text;
  };
  // Each entry breaks one rule of an otherwise usable description, so that the code names that
  // rule. Format 5 is one past the last enum value, and the 8 x 8 view into a 64-pixel-wide
  // picture is not continuous because its rows lie 192 bytes apart.
  const std::vector<Case> cases = {
      {[&] { ImageT::makeFromIRawImage_no_crop(yuv.data(), 64, 47, 3, true, "Cam::grab"); }, 0xb9b5feb2,
       composed("height % 2 == 0", "Cam::grab", odd, "b9b5feb2")},
      {[&] { ImageT::makeFromIRawImage_no_crop(yuv.data(), 63, 48, 3, true, "Cam::grab"); }, 0xce4a4379,
       composed("width % 2 == 0", "Cam::grab", odd, "ce4a4379")},
      {[&] { ImageT::makeFromIRawImage(yuv.data(), 32, 16, 3, true, 3, 4, 64, 48, true, "Cam::grab"); },
       0x197970bb,
       composed("offset_x % 2 == 0", "Cam::grab", ": YUV_NV21 and YUV_NV12 require even offset_x", "197970bb")},
      {[&] { ImageT::makeFromIRawImage_no_crop(yuv.data(), 64, 48, 5, true, "X"); }, 0x8ff747aa, ""},
      {[&] { ImageT::makeFromIRawImage_no_crop(yuv.data(), 0, 48, 3, true, "X"); }, 0xaaa08ac2,
       composed("width > 0 && height > 0", "X", ": got wrong image size", "aaa08ac2")},
      {[&] { ImageT::makeFromIRawImage_no_crop(nullptr, 64, 48, 3, true, "X"); }, 0xdacf2a5b,
       composed("image_data", "X", ": got NULL data pointer from given IRawImage", "dacf2a5b")},
      {[&] { ImageT::makeFromMat(cv::Mat(), false, true); }, 0xd692cf78, ""},
      {[&] { ImageT::makeFromMat(cv::Mat(4, 4, CV_16UC1), false, true); }, 0x50c24c31, ""},
      {[&] { ImageT::makeFromMat(bgr(cv::Rect(0, 0, 8, 8)), false, true); }, 0x87d0d983,
       "Assertion 'bgr_or_gray_image.isContinuous()' failed, error code: 0x87d0d983."},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto [code, text] = rassertOf(cases[i].action);
    EXPECT_EQ(code, cases[i].code) << "case " << i << ": " << text;
    if (!cases[i].text.empty()) {
      EXPECT_EQ(text, cases[i].text) << "case " << i;
    }
  }
}

TEST(EngineImage, EngineBufferHandlesAreLookedUpBeforeUse) {
  auto buffer = ImageT::makeBuffer(640, 480, irawimage::FORMAT_YUV_NV12, "Test::buffer");
  const cv::Mat plane = buffer->getOriginal();
  // 640 * 480 luma bytes and half as many chroma bytes make 460800.
  ASSERT_EQ(plane.total(), 460800u);
  EXPECT_EQ(cv::countNonZero(plane), 0);

  // A handle is the address of a shared_ptr to the image, not of the image or its pixels. This
  // local stands in for the buffer object that would normally hold the pointer and register its
  // address.
  std::shared_ptr<ImageT> holder = buffer;
  imaget::ImageHandleRegistry::add(&holder);
  // The lookup returns the very image behind the handle, without a copy. The size and the format
  // below the flag bit must agree with that image: 638 columns or format 3 in place of 4 are
  // refused, each with its own code.
  EXPECT_EQ(ImageT::makeFromIRawImage_no_crop(&holder, 640, 480, 4 | 0x8000, true, "X"), buffer);
  EXPECT_EQ(rassertOf([&] { ImageT::makeFromIRawImage_no_crop(&holder, 638, 480, 4 | 0x8000, true, "X"); }).second,
            "Assertion failed, error code: 0x05193e50.");
  EXPECT_EQ(rassertOf([&] { ImageT::makeFromIRawImage_no_crop(&holder, 640, 480, 3 | 0x8000, true, "X"); }).first,
            0xbd0d080bu);
  // Removal has to come before the holder dies, or its address would stay accepted after the
  // memory is reused.
  imaget::ImageHandleRegistry::remove(&holder);

  // A stale handle and a made-up address are refused without being read.
  uint64_t madeUp[4] = {0xdeadbeef, 0, 0, 0};
  for (const void* handle : {static_cast<const void*>(&holder), static_cast<const void*>(madeUp)}) {
    EXPECT_EQ(rassertOf([&] { ImageT::makeFromIRawImage_no_crop(handle, 640, 480, 4 | 0x8000, true, "Api::convert"); })
                  .second,
              "Assertion 'registered_image_handle' failed (Api::convert: the handle names no live engine image "
              "buffer ), error code: 0x00000000.");
  }
}

TEST(EngineImage, EncodedPicturesAreDecodedToBgrOrRefused) {
  cv::Mat bgra = randomMat(20, 30, CV_8UC4);
  // The noise fills alpha too, and a picture is accepted only if it is opaque everywhere. PNG is
  // lossless, which allows the exact comparison below.
  bgra.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 255; });
  std::vector<uchar> png;
  cv::imencode(".png", bgra, png);
  auto image = ImageT::makeFromEncodedImage(png.data(), static_cast<int>(png.size()), true, "T");
  EXPECT_EQ(image->original_format, irawimage::FORMAT_BGR);
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  EXPECT_EQ(cv::norm(image->getBGRorGray(), bgr, cv::NORM_INF), 0);

  // A single pixel one step below opaque must be enough for refusal, so the check can't be a
  // sample or an average.
  bgra.at<cv::Vec4b>(7, 3)[3] = 254;
  cv::imencode(".png", bgra, png);
  EXPECT_EQ(rassertOf([&] { ImageT::makeFromEncodedImage(png.data(), static_cast<int>(png.size()), true, "T"); }).second,
            composed("alpha == 255", "T", ": image has non-trivial alpha channel", "f61fbb42"));
  cv::imencode(".png", cv::Mat(8, 8, CV_16UC1, cv::Scalar(1000)), png);
  EXPECT_EQ(rassertOf([&] { ImageT::makeFromEncodedImage(png.data(), static_cast<int>(png.size()), true, "T"); }).first,
            0x366282b6u);
  const std::vector<uchar> junk(100, 0x42);
  EXPECT_EQ(rassertOf([&] { ImageT::makeFromEncodedImage(junk.data(), 100, true, "T"); }).second,
            composed("!cv_image.empty()", "T", ": image decode failed", "9fc40b20"));
}

// The decoder allocates what a header states before it reads a pixel, and
// fills a JPEG whose data ends early with grey: both are refused from the
// header, before anything is decoded.
TEST(EngineImage, PicturesBeyondTheBoundOrCutShortAreRefusedBeforeDecoding) {
  using Bytes = std::vector<unsigned char>;
  // A PNG's signature and header alone: within the bound the decoder is
  // reached and finds no pixel data.
  auto headerOnly = [](uint32_t width, uint32_t height) {
    Bytes png = vud::testing::oversizedPng(width, height);
    // The 33 bytes are the 8-byte signature and the 25-byte IHDR chunk: length, type, 13 bytes of
    // data and checksum.
    png.resize(33);
    return png;
  };
  const std::string tooLarge = ", above the bound of 67108864 pixels";
  // The bound of 67108864 is 8192 * 8192, so 8192 x 8193 exceeds it by one line of 8192 pixels.
  // The code 9fc40b20 marks the cases that pass the header checks and fail in the decoder, which
  // shows that the bound itself is inclusive. The tile rule compares with the larger of the
  // picture and 1048576 pixels: for 16 x 16 that is 1048576, far below the 268435456 of a 16384 x
  // 16384 tile.
  const struct {
    const char* why;
    Bytes bytes;
    uint32_t code;
    std::string text;
  } cases[] = {
      {"a JPEG of a few hundred bytes whose header says 32768 x 32768",
       vud::testing::oversizedJpeg(), 0x6d1c3e57,
       composed("width * height <= 67108864", "RawSample::load",
                ": the header gives a JPEG picture of 32768 x 32768 pixels" + tooLarge,
                "6d1c3e57")},
      {"a whole PNG of 32768 x 32768 in 130 KB", vud::testing::oversizedPng(), 0x6d1c3e57,
       composed("width * height <= 67108864", "RawSample::load",
                ": the header gives a PNG picture of 32768 x 32768 pixels" + tooLarge, "6d1c3e57")},
      {"one line beyond the bound", headerOnly(8192, 8193), 0x6d1c3e57,
       composed("width * height <= 67108864", "RawSample::load",
                ": the header gives a PNG picture of 8192 x 8193 pixels" + tooLarge, "6d1c3e57")},
      {"at the bound the decoder is reached", headerOnly(8192, 8192), 0x9fc40b20,
       composed("!cv_image.empty()", "RawSample::load", ": image decode failed", "9fc40b20")},
      {"a JPEG cut in its scan", vud::testing::cutJpeg(), 0x2b94f0a6,
       composed(
           "!ends_early", "RawSample::load",
           ": the data of the JPEG picture of 64 x 48 pixels ends before its end-of-image marker",
           "2b94f0a6")},
      {"a format whose sides are not read", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0},
       0x9fc40b20,
       composed("!cv_image.empty()", "RawSample::load", ": image decode failed", "9fc40b20")},
      {"a JPEG of a few kilobytes with 300 scans, each a pass over the picture",
       vud::testing::manyScansJpeg(64, 48, 300), 0xc51e7a93,
       composed("scans <= 100", "RawSample::load",
                ": the JPEG picture of 64 x 48 pixels has 300 scans, more than the 100 any "
                "encoder writes",
                "c51e7a93")},
      {"a TIFF of 16 x 16 in one tile of 16384 x 16384: the decoder allocates 1 GiB",
       vud::testing::tiledTiff(16, 16, 16384, 16384, false), 0x3a86d2f4,
       composed("tile_pixels <= max(picture_pixels, 1048576)", "RawSample::load",
                ": the TIFF picture of 16 x 16 pixels has tiles of 16384 x 16384 pixels, above "
                "both the picture and 1048576 pixels",
                "3a86d2f4")},
      {"a TIFF that gives its sides twice: the decoder takes the first, 48 x 32, not 16 x 16",
       vud::testing::repeatedSidesTiff(), 0x9fc40b20,
       composed("!cv_image.empty()", "RawSample::load", ": image decode failed", "9fc40b20")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto refusal = rassertOf([&] {
      ImageT::makeFromEncodedImage(c.bytes.data(), static_cast<int>(c.bytes.size()), true,
                                   "RawSample::load");
    });
    EXPECT_EQ(refusal.first, c.code);
    EXPECT_EQ(refusal.second, c.text);
  }
}

// The counterpart of the refusals above: header checks that are too strict would fail here. The
// odd sides, 37 x 23, also keep out any reliance on even sizes.
TEST(EngineImage, EveryFormatWhoseSidesAreReadStillDecodes) {
  const cv::Mat colour = randomMat(23, 37, CV_8UC3);
  const struct {
    const char* extension;
    // A WebP quality above 100 asks OpenCV for lossless encoding, while the empty lists take the
    // encoder's defaults.
    std::vector<int> params;
  } cases[] = {{".jpg", {}},
               {".jpg", {cv::IMWRITE_JPEG_PROGRESSIVE, 1}},
               {".png", {}},
               {".bmp", {}},
               {".tif", {}},
               {".ppm", {}},
               {".webp", {cv::IMWRITE_WEBP_QUALITY, 101}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extension);
    std::vector<uchar> bytes;
    ASSERT_TRUE(cv::imencode(c.extension, colour, bytes, c.params));
    const auto image =
        ImageT::makeFromEncodedImage(bytes.data(), static_cast<int>(bytes.size()), true, "T");
    // The reference is OpenCV's own decoding of the same bytes, not the source picture, because
    // JPEG changes the pixels.
    EXPECT_EQ(
        cv::norm(image->getBGRorGray(), cv::imdecode(bytes, cv::IMREAD_UNCHANGED), cv::NORM_INF),
        0);
  }
  // What the scan and tile bounds must let through.
  const struct {
    const char* why;
    std::vector<uchar> bytes;
    int cols;
    int rows;
  } within[] = {
      {"a JPEG of as many scans as the bound", vud::testing::manyScansJpeg(64, 48, 100), 64, 48},
      {"a TIFF in tiles, some of them partly outside", vud::testing::tiledTiff(80, 48, 32, 32),
       80, 48},
      {"a small TIFF in one tile larger than it", vud::testing::tiledTiff(16, 16, 256, 256), 16,
       16},
      {"a TIFF whose one strip is said to have more rows than it",
       vud::testing::stripTiff(16, 16, 16384), 16, 16},
      {"a TIFF of one strip of all rows (2^32 - 1)", vud::testing::stripTiff(40, 24, 0xFFFFFFFF),
       40, 24},
  };
  for (const auto& c : within) {
    SCOPED_TRACE(c.why);
    const auto image = ImageT::makeFromEncodedImage(c.bytes.data(), static_cast<int>(c.bytes.size()),
                                                    true, "T");
    EXPECT_EQ(image->cols, c.cols);
    EXPECT_EQ(image->rows, c.rows);
  }
}

// The pictures the tests and the sample use, from the setup's caches, and
// the JPEGs that ffmpeg and exiftool write for the engine's tests.
TEST(EngineImage, EveryTestPictureStillLoads) {
  int pictures = 0;
  for (const std::string& path :
       {vud::testing::testEnvironment("VUD_FACE_MODELS"),
        vud::testing::testEnvironment("VUD_ULD_MODELS"), std::string(VUD_ENGINE_TEST_IMAGES)}) {
    // An absent directory is passed over, so the test runs with whichever sets of pictures are
    // installed.
    if (path.empty() || !std::filesystem::is_directory(path)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      const std::string extension = entry.path().extension().string();
      if (extension != ".png" && extension != ".jpg" && extension != ".jpeg") continue;
      SCOPED_TRACE(entry.path().filename().string());
      std::ifstream in(entry.path(), std::ios::binary);
      const std::vector<uchar> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
      const auto image =
          ImageT::makeFromEncodedImage(bytes.data(), static_cast<int>(bytes.size()), true, "T");
      // IMREAD_COLOR applies the EXIF orientation, so for a picture stored on its side the engine
      // must report the turned width and height too.
      const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_COLOR);
      EXPECT_EQ(image->cols, decoded.cols);
      EXPECT_EQ(image->rows, decoded.rows);
      ++pictures;
    }
  }
  // Finding nothing is reported as a skip, since a pass would suggest that pictures had been
  // loaded.
  if (pictures == 0) GTEST_SKIP() << "no test pictures: run scripts/setup.sh";
}

TEST(EngineImage, ViewsAreConvertedOnceAndPickedByStability) {
  cv::Mat rgb = randomMat(24, 32, CV_8UC3);
  auto fromRgb = ImageT::makeFromIRawImage_no_crop(rgb.data, 32, 24, irawimage::FORMAT_RGB, true, "T");
  const cv::Mat gray = fromRgb->getGray();
  // The same address on the second call shows that the grey view was kept and not converted again.
  EXPECT_EQ(fromRgb->getGray().data, gray.data);
  cv::Mat expected;
  cv::cvtColor(rgb, expected, cv::COLOR_RGB2GRAY);
  EXPECT_EQ(cv::norm(gray, expected, cv::NORM_INF), 0);

  cv::Mat grey = randomMat(24, 32, CV_8UC1);
  // A grey image needs no conversion for this view and hands out the matrix it was made from.
  EXPECT_EQ(ImageT::makeFromMat(grey, false, true)->getBGRorGray().data, grey.data);

  // The grey view is made first on purpose. With stable results the choice ignores it and stays
  // BGR, so the answer does not depend on earlier calls; without them the ready grey view is
  // taken.
  for (bool stable : {false, true}) {
    auto bgr = ImageT::makeFromMat(randomMat(24, 32, CV_8UC3), false, stable);
    bgr->getGray();
    EXPECT_EQ(bgr->getEasiestTempMat().format, stable ? irawimage::FORMAT_BGR : irawimage::FORMAT_GRAY);
  }
  std::vector<uint8_t> yuv(32 * 36, 7);
  auto fromYuv = ImageT::makeFromIRawImage_no_crop(yuv.data(), 32, 24, 3, true, "T");
  const auto luma = fromYuv->getEasiestTempMat();
  EXPECT_EQ(luma.format, irawimage::FORMAT_GRAY);
  // The luma rows of a YUV plane already are a grey picture, so the view points at the first 24 of
  // its 36 rows without copying, even when stable results are asked for.
  EXPECT_EQ(luma.m.data, yuv.data());
  EXPECT_EQ(luma.m.size(), cv::Size(32, 24));
}

TEST(EngineImage, CloneCopiesBorrowedPixelsOnce) {
  auto owned = ImageT::makeFromMat(randomMat(24, 32, CV_8UC3), false, true);
  // An image that owns its pixels is its own clone: the same pointer comes back.
  EXPECT_EQ(ImageT::clone(owned), owned);

  cv::Mat bgr = randomMat(24, 32, CV_8UC3);
  auto borrowed = ImageT::makeFromIRawImage_no_crop(bgr.data, 32, 24, irawimage::FORMAT_BGR, true, "T");
  auto copy = ImageT::clone(borrowed);
  EXPECT_NE(copy, borrowed);
  EXPECT_FALSE(copy->external_data);
  EXPECT_NE(copy->getBGRorGray().data, bgr.data);
  // The copy is kept by the borrowed image, so a second clone returns it and the pixels are not
  // duplicated again.
  EXPECT_EQ(ImageT::clone(borrowed), copy);
  // Views the borrowed image had not made come from the copy.
  EXPECT_EQ(borrowed->getGray().data, copy->getGray().data);
}

// Eight threads ask for the same views and clone at once. A race in which two of them each
// converted or copied would show as different addresses.
TEST(EngineImage, ThreadsShareOneConversionAndOneCopy) {
  cv::Mat frame = randomMat(480 * 3 / 2, 640, CV_8UC1);
  auto image = ImageT::makeFromIRawImage_no_crop(frame.data, 640, 480, 3, true, "T");
  constexpr int kThreads = 8;
  std::vector<const uchar*> bgr(kThreads), gray(kThreads);
  std::vector<std::shared_ptr<ImageT>> clones(kThreads);
  // Each thread counts itself in and then waits for the rest, so that the first calls overlap.
  // Without this, an early thread could finish the conversion before the next one starts.
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it. Each thread writes only
  // its own slots in vectors sized beforehand, so the results need no lock, and they are read
  // after the joins.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      bgr[i] = image->getBGRorGray().data;
      gray[i] = image->getGray().data;
      clones[i] = ImageT::clone(image);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kThreads; ++i) {
    EXPECT_EQ(bgr[i], bgr[0]);
    EXPECT_EQ(gray[i], gray[0]);
    EXPECT_EQ(clones[i], clones[0]);
  }
}

}  // namespace
