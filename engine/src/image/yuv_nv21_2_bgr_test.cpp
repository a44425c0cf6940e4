/*
 * Checks the camera frame conversion in three ways: stored frames against OpenCV and ffmpeg
 * results, random frames against the arithmetic written out as plain per-pixel formulas here, and
 * the portable code against the lane code byte for byte. Most cases go through the public entry
 * point, so its choice of implementation and its refusals are covered as well. The reference
 * helpers take one luma value and one chroma pair per output pixel, which lets a mismatch be
 * traced to a single pixel. Random frames use fixed seeds, so a failure repeats.
 */
#include "image/yuv_nv21_2_bgr.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "vud/testing/test_models.h"

namespace {

namespace yuv = deze::facerec::yuv_nv21_2_bgr;
using vud::testing::rassertOf;

// Reads a raw frame of known shape from the test image directory. The size check is non-fatal, so
// the copy is bounded by the smaller of file and matrix: a missing or short file fails the test by
// name without reading or writing past either buffer.
cv::Mat readFrame(const std::string& name, int rows, int cols, int type) {
  std::ifstream in(std::string(VUD_ENGINE_TEST_IMAGES) + "/" + name, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cv::Mat m(rows, cols, type);
  EXPECT_EQ(bytes.size(), m.total() * m.elemSize()) << name;
  std::copy_n(bytes.begin(), std::min(bytes.size(), m.total() * m.elemSize()), m.data);
  return m;
}

// Builds luma and chroma in one single-channel matrix: `rows` luma lines followed by rows / 2
// lines of interleaved chroma, so 24 rows give 36 lines. The row count should be even for the two
// parts to fit.
cv::Mat randomFrame(int rows, int cols, int seed) {
  cv::Mat m(rows * 3 / 2, cols, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// Clamping comes before the narrowing cast; a value of 256 would otherwise wrap to 0.
uchar clampByte(int v) { return static_cast<uchar>(std::min(255, std::max(0, v))); }

// Coefficients are in units of 1/32 and `l` arrives already scaled; adding 16, half a unit, rounds
// to nearest. For luma 235 with neutral chroma, l = 37 * 219 = 8103, and (8103 + 16) >> 5 = 253,
// so this form does not reach 255 for that level.
cv::Vec3b fiveBit(int l, int cb, int cr) {
  return {clampByte((l + 64 * cb + 16) >> 5), clampByte((l - 26 * cr - 12 * cb + 16) >> 5),
          clampByte((l + 51 * cr + 16) >> 5)};
}

// The same formula in units of 1/2^20, with 524288 as the rounding half. Luma 235 gives 1220542 *
// 219 = 267298698, which rounds to 255. The largest luma term, 1220542 * 239, plus the largest
// blue term, 2116026 * 127, is about 560 million and fits an int.
cv::Vec3b twentyBit(int l, int cb, int cr) {
  return {clampByte((l + 2116026 * cb + 524288) >> 20), clampByte((l - 852492 * cr - 409993 * cb + 524288) >> 20),
          clampByte((l + 1673527 * cr + 524288) >> 20)};
}

// The half-size steps written plainly: 8-pixel groups from the upper line of
// each block with the 5-bit coefficients, the rest from all four samples.
cv::Mat halfReference(const cv::Mat& frame, int rows, int cols, bool nv12, bool allFourSamples = false) {
  // One chroma pair covers a 2x2 luma block, so each output pixel uses exactly one pair and no
  // chroma is averaged.
  cv::Mat out(rows / 2, cols / 2, CV_8UC3);
  // Rounds the output width down to whole groups of 8: a source width of 640 gives 320 columns,
  // all in groups, 40 gives 16 of 20, and 8 gives none of 4. With allFourSamples the boundary is
  // 0, so the four-sample formula is used throughout.
  const int vectorEnd = allFourSamples ? 0 : cols / 2 / 8 * 8;
  for (int r = 0; r < rows / 2; ++r) {
    for (int c = 0; c < cols / 2; ++c) {
      const uchar* pair = frame.ptr(rows + r) + 2 * c;
      // NV12 stores Cb first and NV21 stores Cr first; subtracting 128 centres both on zero.
      const int cb = (nv12 ? pair[0] : pair[1]) - 128, cr = (nv12 ? pair[1] : pair[0]) - 128;
      const uchar* y0 = frame.ptr(2 * r) + 2 * c;
      const uchar* y1 = frame.ptr(2 * r + 1) + 2 * c;
      // Both branches work on a sum worth four samples, hence the offset of 64 = 4 * 16. The group
      // branch doubles its two upper samples to get there. Clamping at 0 keeps luma below 16 from
      // turning into a negative term that would darken the chroma result.
      out.at<cv::Vec3b>(r, c) = c < vectorEnd
                                    ? fiveBit(9 * std::max(2 * (y0[0] + y0[1]) - 64, 0), cb, cr)
                                    : twentyBit(std::max(y0[0] + y0[1] + y1[0] + y1[1] - 64, 0) * 305135, cb, cr);
    }
  }
  return out;
}

// Averages the absolute difference over all channels together. Without reshape(1), element 0 of
// the mean would describe the blue channel alone.
double meanDiff(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat d;
  cv::absdiff(a, b, d);
  return cv::mean(d.reshape(1))[0];
}

// Uses pre-generated frames in both chroma orders, since swapped Cb and Cr would show up as large
// colour errors against either reference.
TEST(Nv21ToBgr, CameraFramesAgreeWithOpenCvAndFfmpeg) {
  for (const cv::Size size : {cv::Size(640, 480), cv::Size(1920, 1080)}) {
    const std::string stem = "testsrc_" + std::to_string(size.width) + "x" + std::to_string(size.height);
    const cv::Mat ffmpegBgr = readFrame(stem + ".bgr24", size.height, size.width, CV_8UC3);
    for (const bool nv12 : {false, true}) {
      const cv::Mat frame = readFrame(stem + (nv12 ? ".nv12" : ".nv21"), size.height * 3 / 2, size.width, CV_8UC1);
      cv::Mat mine, opencv;
      yuv::convert_yuv_nv21_2_bgr(nv12, yuv::NEON, frame.data, size.height, size.width,
                                  cv::Rect(cv::Point(), size), size.height, size.width, mine, false);
      // The numbers are OpenCV's conversion codes to BGR, 91 for NV12 and 93 for NV21.
      cv::cvtColor(frame, opencv, nv12 ? 91 : 93);
      // The maximum norm bounds the worst single channel, while the mean below catches a small
      // shift spread over the whole frame. Exact equality cannot be asked for, because the 5-bit
      // coefficients round differently from OpenCV's.
      EXPECT_LE(cv::norm(mine, opencv, cv::NORM_INF), 4) << stem << nv12;
      EXPECT_LT(meanDiff(mine, opencv), 2) << stem << nv12;
      EXPECT_LT(meanDiff(mine, ffmpegBgr), 2) << stem << nv12;

      // Frame after frame into the same result keeps its buffer.
      const uchar* data = mine.data;
      yuv::convert_yuv_nv21_2_bgr(nv12, yuv::NEON, frame.data, size.height, size.width,
                                  cv::Rect(cv::Point(), size), size.height, size.width, mine, false);
      // An unchanged data pointer shows that the second call wrote into the existing allocation.
      EXPECT_EQ(mine.data, data);
    }
  }
}

// The 20-pixel window splits into two groups of 8 and a tail of 4, so each line exercises both
// formulas.
TEST(Nv21ToBgr, WindowsConvertLineForLineWithAVectorBodyAndAScalarTail) {
  const cv::Mat frame = randomFrame(24, 40, 3);
  cv::Mat whole;
  yuv::convert_yuv_nv21_2_bgr(false, yuv::NEON, frame.data, 24, 40, cv::Rect(0, 0, 40, 24), 24, 40, whole, false);
  // An odd top and height: line y of the frame is result line y - 3.
  cv::Mat window;
  yuv::convert_yuv_nv21_2_bgr(false, yuv::NEON, frame.data, 24, 40, cv::Rect(2, 3, 20, 7), 7, 20, window, false);
  ASSERT_EQ(window.size(), cv::Size(20, 7));
  for (int r = 0; r < 7; ++r) {
    const int y = r + 3;
    for (int c = 0; c < 20; ++c) {
      const int x = c + 2;
      const uchar* pair = frame.ptr(24 + y / 2) + (x & ~1);
      const int cb = pair[1] - 128, cr = pair[0] - 128, y16 = std::max(frame.at<uchar>(y, x) - 16, 0);
      // Groups are counted from the window's left edge, so the switch to the 20-bit formula comes
      // at c = 16, which is frame column 18.
      const cv::Vec3b expected = c < 16 ? fiveBit(37 * y16, cb, cr) : twentyBit(1220542 * y16, cb, cr);
      ASSERT_EQ(window.at<cv::Vec3b>(r, c), expected) << r << "," << c;
    }
  }
  cv::Mat out;
  // An odd left edge or an odd width would cut a chroma pair in half, so both are refused. The top
  // and the height have no such rule, as the window above shows.
  EXPECT_EQ(rassertOf([&] { yuv::convert_yuv_nv21_2_bgr(false, yuv::NEON, frame.data, 24, 40, cv::Rect(1, 0, 20, 4), 4, 20, out, false); }).second,
            "Assertion 'crop.x % 2 == 0' failed, error code: 0x00000000.");
  EXPECT_EQ(rassertOf([&] { yuv::convert_yuv_nv21_2_bgr(false, yuv::NEON, frame.data, 24, 40, cv::Rect(0, 0, 21, 4), 4, 21, out, false); }).second,
            "Assertion 'crop.width % 2 == 0' failed, error code: 0x00000000.");
}

// First requires an exact match with the written-out steps, then measures how far those steps are
// from a true 2x2 average on a real picture.
TEST(Nv21ToBgr, HalfSizeFollowsItsStepsAndApproachesAnAreaHalving) {
  for (const bool nv12 : {false, true}) {
    // The three widths give output lines made of groups only, of two groups with a tail of 4, and
    // of a tail only.
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(40, 8), cv::Size(8, 4)}) {
      const cv::Mat frame = randomFrame(size.height, size.width, size.width);
      cv::Mat mine;
      yuv::convert_yuv_nv21_2_bgr(nv12, yuv::NEON, frame.data, size.height, size.width, cv::Rect(cv::Point(), size),
                                  size.height / 2, size.width / 2, mine, false);
      EXPECT_EQ(cv::norm(mine, halfReference(frame, size.height, size.width, nv12), cv::NORM_INF), 0)
          << size << nv12;
    }
  }
  const cv::Mat astronaut = readFrame("astronaut_512x512.nv21", 768, 512, CV_8UC1);
  cv::Mat mine, full, halved;
  yuv::convert_yuv_nv21_2_bgr(false, yuv::NEON, astronaut.data, 512, 512, cv::Rect(0, 0, 512, 512), 256, 256, mine,
                              false);
  cv::cvtColor(astronaut, full, 93);
  // Area interpolation at exactly half size averages each 2x2 block of the converted picture,
  // which makes it a fair target for the half-size form.
  cv::resize(full, halved, cv::Size(256, 256), 0, 0, cv::INTER_AREA);
  // The vector groups take their luma from the upper line of each block, so
  // fine vertical detail aliases; all four samples stay close to the area
  // halving.
  EXPECT_LT(meanDiff(mine, halved), 6);
  // Runs the reference with four samples for every pixel. Its tighter bound of 3 against 6
  // attributes the larger error to the choice of luma samples.
  EXPECT_LT(meanDiff(halfReference(astronaut, 512, 512, false, true), halved), 3);
}

// Flat grey frames make the expected output one number per implementation, and the rest of the
// test pins which requests are turned down and with what text.
TEST(Nv21ToBgr, ImplementationsPinTheirLevelsAndRefusals) {
  // Eight luma lines plus four chroma lines, all 128. Only the luma lines are overwritten below,
  // so chroma stays neutral and B, G and R come out equal.
  cv::Mat frame(12, 16, CV_8UC1, cv::Scalar(128));
  const cv::Rect whole(0, 0, 16, 8);
  for (const int luma : {16, 235}) {
    frame.rowRange(0, 8).setTo(luma);
    for (const yuv::Type type : {yuv::SIMPLE, yuv::ACCURATE, yuv::NEON}) {
      cv::Mat out;
      yuv::convert_yuv_nv21_2_bgr(false, type, frame.data, 8, 16, whole, 8, 16, out, false);
      // Level 16 is black in each form. Level 235 gives (37 * 219 + 16) >> 5 = 253 with the 5-bit
      // luma coefficient and 255 with the finer ones.
      const int expected = luma == 16 ? 0 : (type == yuv::NEON ? 253 : 255);
      double low, high;
      cv::minMaxLoc(out.reshape(1), &low, &high);
      // Equal minimum and maximum prove that every channel of every pixel has the expected value.
      EXPECT_EQ(low, expected) << type << " " << luma;
      EXPECT_EQ(high, expected) << type << " " << luma;
    }
  }
  cv::Mat alpha;
  // The frame still holds luma 235 from the last pass of the loop, so the colour channels are 253
  // and the added alpha is 255.
  yuv::convert_yuv_nv21_2_bgr(false, yuv::NEON, frame.data, 8, 16, whole, 8, 16, alpha, true);
  ASSERT_EQ(alpha.type(), CV_8UC4);
  EXPECT_EQ(alpha.at<cv::Vec4b>(5, 13), cv::Vec4b(253, 253, 253, 255));

  cv::Mat out, big(20, 20, CV_8UC3);
  // A 16-column view into a 20-column matrix has the right size and type but gaps between its
  // lines, so it would qualify for reuse and must be refused for not being contiguous.
  cv::Mat view = big(cv::Rect(0, 0, 16, 8));
  const auto refused = [&](yuv::Type type, cv::Rect crop, int rows, int cols, bool with_alpha, cv::Mat& result) {
    return rassertOf([&] {
      yuv::convert_yuv_nv21_2_bgr(false, type, frame.data, 8, 16, crop, rows, cols, result, with_alpha);
    });
  };
  EXPECT_EQ(refused(yuv::SIMPLE, whole, 8, 16, true, out).second, "Assertion failed, error code: 0x340a6844.");
  EXPECT_EQ(refused(yuv::ACCURATE, whole, 8, 16, true, out).second, "Assertion failed, error code: 0x8d9a4cc3.");
  EXPECT_EQ(refused(yuv::NEON, whole, 8, 16, false, view).second,
            "Assertion 'result.isContinuous()' failed, error code: 0x00000000.");
  // A window and half size cannot be combined: here an 8x4 window is asked for at 4x2.
  EXPECT_EQ(refused(yuv::NEON, cv::Rect(0, 0, 8, 4), 2, 4, false, out).second,
            "Assertion 'scale == 1 || !crop' failed, error code: 0x00000000.");
  // The fixed-point form converts at full size only: half size is refused
  // before anything is written.
  EXPECT_EQ(refused(yuv::ACCURATE, whole, 4, 8, false, out).second,
            "Assertion 'scale == 1' failed, error code: 0x00000000.");
  // The refused calls that were given `out` left it unallocated.
  EXPECT_TRUE(out.empty());
  // The enum has a fixed underlying type, so casting 7 to it is well defined and reaches the
  // fallback for unknown types.
  EXPECT_EQ(refused(static_cast<yuv::Type>(7), whole, 8, 16, false, out).second,
            "Error 'deze::facerec::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr wrong convertion type', error code: "
            "0x00000000.");
}

// Off ARM the NEON type converts with the portable code: it must give the
// lane code's bytes in vector groups, remainders and tails, for any input.
TEST(Nv21ToBgr, PortableFormGivesTheLaneCodesBytes) {
  struct Case {
    cv::Size frame;
    cv::Rect crop;  // empty: the whole frame at half size
  };
  // Widths are chosen by how they split: 94 = 5 * 16 + 8 + 6 at full size, and its half, 47 = 2 *
  // 16 + 8 + 7. A new case should keep x and width even, as the full-size form requires.
  const Case cases[] = {
      {{1920, 1080}, {0, 0, 1920, 1080}},
      {{1920, 1080}, {}},
      {{94, 48}, {0, 0, 94, 48}},  // 16-pixel groups, an 8-pixel group, a tail
      {{94, 48}, {}},              // 47 columns: the same at half size
      {{94, 48}, {2, 3, 46, 41}},  // odd top and height
      {{94, 48}, {30, 1, 18, 6}},  // a group off the 16-byte grid
      {{94, 48}, {92, 47, 2, 1}},  // one pixel pair at the corner
      {{6, 4}, {0, 0, 6, 4}},      // tail only
      {{6, 4}, {}},
      {{640, 480}, {100, 51, 334, 200}},
  };
  for (const Case& c : cases) {
    const int rows = c.frame.height, cols = c.frame.width;
    const cv::Mat frame = randomFrame(rows, cols, cols + c.crop.x);
    for (const bool nv12 : {false, true}) {
      for (const bool alpha : {false, true}) {
        cv::Mat lanes, portable;
        // An empty crop selects the half-size functions, which take no window. Both
        // implementations are called directly, past the public entry point, and note that `alpha`
        // is the second argument here but the last one in the full-size calls.
        if (c.crop.empty()) {
          yuv::neon_impl::convert_yuv_nv21_2_bgr__x2_downscale(nv12, alpha, rows, cols, frame.data,
                                                               lanes);
          yuv::portable_impl::convert_yuv_nv21_2_bgr__x2_downscale(nv12, alpha, rows, cols,
                                                                   frame.data, portable);
        } else {
          yuv::neon_impl::convert_yuv_nv21_2_bgr(nv12, rows, cols, frame.data, c.crop, lanes,
                                                 alpha);
          yuv::portable_impl::convert_yuv_nv21_2_bgr(nv12, rows, cols, frame.data, c.crop,
                                                     portable, alpha);
        }
        // Size and type are fatal checks because cv::norm needs matching matrices.
        ASSERT_EQ(portable.size(), lanes.size()) << c.frame << c.crop;
        ASSERT_EQ(portable.type(), lanes.type()) << c.frame << c.crop;
        EXPECT_EQ(cv::norm(portable, lanes, cv::NORM_INF), 0) << c.frame << c.crop << nv12 << alpha;
      }
    }
  }
}

// The self-check only prints, so its output is captured and searched for the figures that matter.
TEST(Nv21ToBgr, SelfCheckOfTheVectorFormReportsSmallErrors) {
  testing::internal::CaptureStdout();
  yuv::neon_impl::check_VU_BITWISE_MAGIC();
  yuv::test_convert_yuv_nv21_2_bgr(yuv::NEON);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("VV: 01 01 03 03 05 05 07 07"), std::string::npos) << out.substr(0, 400);
  EXPECT_NE(out.find("all checks complete\n"), std::string::npos);
  // Finds the first error figure after the full-size marker. If the marker is absent, the inner
  // search yields npos, the outer one then also finds nothing, and the assertion below stops the
  // test before substr.
  const size_t at = out.find("max_error: ", out.find("!!!scale: 1"));
  ASSERT_NE(at, std::string::npos);
  // 11 is the length of "max_error: ", so stoi starts at the number and stops at the first
  // character that is not part of it.
  EXPECT_LE(std::stoi(out.substr(at + 11)), 4);
}

}  // namespace
