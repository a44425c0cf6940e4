/*
 * Converts NV21 and NV12 frames to BGR or BGRA, at full size or halved. The dispatcher near the
 * end checks the request, derives the scale from the sizes and picks a form: 8-pixel lanes with a
 * portable twin that repeats their arithmetic, a scalar 20-bit form, or a float form. They share
 * one layout: source_rows lines of luma, then interleaved chroma lines of source_cols bytes, one
 * for two luma lines. Output goes through prepareResult, so a matching buffer is reused. The
 * closing test prints errors and timings against OpenCV.
 */
#include "image/yuv_nv21_2_bgr.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <opencv2/imgproc.hpp>

#include "vud/utils/rassert.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#if defined(__aarch64__) || defined(__ARM_NEON)
#include <arm_neon.h>
#else
// 64-bit vectors must not live in MMX registers: they alias the x87 stack,
// and without an emms every later long-double calculation of the process
// returns NaN.
#define SIMDE_X86_MMX_NO_NATIVE
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif

namespace deze::facerec::yuv_nv21_2_bgr {

namespace {

inline uint8_t clampByte(int v) { return static_cast<uint8_t>(std::min(255, std::max(0, v))); }

// Reuses `result` when it already has the shape and type, so that frame after
// frame goes into the same buffer.
void prepareResult(cv::Mat& result, int rows, int cols, int type) {
  // create() would move the picture to new memory, so a caller who wrapped their own buffer keeps
  // it only when dimensions, type and a non-null pointer match here.
  if (!(result.dims == 2 && result.rows == rows && result.cols == cols &&
        result.type() == type && result.data)) {
    result.create(rows, cols, type);
  }
  // A reused Mat can be a window into a wider picture with gaps between its rows; such a result is
  // refused.
  RASSERT(result.isContinuous(), 0);
}

// The window both forms of the lane code take: whole chroma pairs inside the
// frame.
void checkLaneWindow(int source_rows, int source_cols, const cv::Rect& crop) {
  RASSERT(source_cols % 2 == 0, 0);
  RASSERT(crop.x % 2 == 0, 0);
  RASSERT(crop.width % 2 == 0, 0);
  RASSERT(crop.x >= 0, 0);
  RASSERT(crop.y >= 0, 0);
  RASSERT(crop.x + crop.width <= source_cols, 0);
  RASSERT(crop.y + crop.height <= source_rows, 0);
}

// The 20-bit fixed-point form of 1.164, 2.018, 0.813, 0.391 and 1.596.
constexpr int kY20 = 1220542, kB20 = 2116026, kGr20 = 852492, kGb20 = 409993, kR20 = 1673527;
// Half of 2^20, added before the shift so that the result rounds to nearest instead of down.
constexpr int kHalf20 = 524288;

// luma already carries the 2^20 scale. The largest sum, 239 * kY20 + 127 * kB20 + kHalf20, is
// about 561 million, so int cannot overflow. With neutral chroma, Y = 235 gives 219 * 1220542 +
// 524288 = 267822986, and the shift by 20 leaves 255.
inline void put20(uint8_t* out, int luma, int cb, int cr, int channels) {
  out[0] = clampByte((luma + kB20 * cb + kHalf20) >> 20);
  out[1] = clampByte((luma - kGr20 * cr - kGb20 * cb + kHalf20) >> 20);
  out[2] = clampByte((luma + kR20 * cr + kHalf20) >> 20);
  if (channels == 4) out[3] = 255;
}

// Chroma of one pair: returns (cb, cr) for the pair's bytes.
inline void pairChroma(const uint8_t* pair, bool nv12, int& cb, int& cr) {
  // NV12 stores U before V and NV21 stores V before U. Subtracting 128 centres both on zero,
  // giving -128 .. 127.
  int u = nv12 ? pair[0] : pair[1];
  int v = nv12 ? pair[1] : pair[0];
  cb = u - 128;
  cr = v - 128;
}

// The interleaving stores write exactly eight pixels, 32 bytes with alpha or 24 without, so the
// last group of a row does not spill into the next one.
inline void storePixels(uint8_t* out, uint8x8_t b, uint8x8_t g, uint8x8_t r, bool alpha) {
  if (alpha) {
    uint8x8x4_t v;
    v.val[0] = b;
    v.val[1] = g;
    v.val[2] = r;
    v.val[3] = vdup_n_u8(255);
    vst4_u8(out, v);
  } else {
    uint8x8x3_t v;
    v.val[0] = b;
    v.val[1] = g;
    v.val[2] = r;
    vst3_u8(out, v);
  }
}

// The three chroma terms of the 5-bit formula, rounding 16 included.
struct ChromaTerms {
  // The factors are the fixed-point ones scaled by 32 instead of 2^20: 2.018 becomes 64, 0.813
  // becomes 26, 0.391 becomes 12 and 1.596 becomes 51. Luma uses 37 for 1.164.
  int16x8_t b, g, r;
};

// Signed 16-bit lanes are wide enough: the blue term spans 16 - 64 * 128 = -8176 to 16 + 64 * 127
// = 8144, and the largest luma is 37 * 239 = 8843, so their sum stays under 32767. Larger factors
// would need this range worked out again.
inline ChromaTerms chromaTerms(uint16x8_t u, uint16x8_t v) {
  const int16x8_t c128 = vdupq_n_s16(128);
  const int16x8_t cb = vsubq_s16(vreinterpretq_s16_u16(u), c128);
  const int16x8_t cr = vsubq_s16(vreinterpretq_s16_u16(v), c128);
  const int16x8_t round = vdupq_n_s16(16);
  ChromaTerms t;
  t.b = vmlaq_n_s16(round, cb, 64);
  t.g = vmlsq_n_s16(vmlsq_n_s16(round, cr, 26), cb, 12);
  t.r = vmlaq_n_s16(round, cr, 51);
  return t;
}

// The shift keeps the sign and vqmovun saturates, so negative sums become 0 and sums past 255
// become 255. Y = 235 with neutral chroma gives (219 * 37 + 16) >> 5 = 253, where put20 gives 255;
// the two forms differ slightly by design of their factors.
inline void convertLanes(uint8_t* out, int16x8_t luma, const ChromaTerms& t, bool alpha) {
  const uint8x8_t b = vqmovun_s16(vshrq_n_s16(vaddq_s16(luma, t.b), 5));
  const uint8x8_t g = vqmovun_s16(vshrq_n_s16(vaddq_s16(luma, t.g), 5));
  const uint8x8_t r = vqmovun_s16(vshrq_n_s16(vaddq_s16(luma, t.r), 5));
  storePixels(out, b, g, r, alpha);
}

}  // namespace

namespace neon_impl {

// Walks the window two luma lines at a time, because both share one chroma line and its terms need
// computing once. Full groups of eight columns take the 5-bit lanes, and the remaining columns the
// 20-bit scalar form.
void convert_yuv_nv21_2_bgr(bool nv12_flag, int source_rows, int source_cols,
                            const unsigned char* data, cv::Rect crop, cv::Mat& result,
                            bool with_alpha) {
  checkLaneWindow(source_rows, source_cols, crop);
  const int channels = with_alpha ? 4 : 3;
  prepareResult(result, crop.height, crop.width, with_alpha ? CV_8UC4 : CV_8UC3);

  const uint8_t* chroma = data + static_cast<size_t>(source_rows) * source_cols;
  // The groups are counted from the window's left edge, not the frame's. With crop.x = 4 and width
  // 30 the lanes cover columns 4 to 27 and the tail covers 28 to 33.
  const int vectorEnd = crop.x + crop.width / 8 * 8;
  const int16x8_t c37 = vdupq_n_s16(37);
  const uint8x8_t c16 = vdup_n_u8(16);
  const uint16x4_t lowByte = vdup_n_u16(0x00ff);
  // Rounding down to an even line keeps y0 / 2 on the right chroma line when the window starts on
  // an odd one.
  for (int y0 = crop.y & ~1; y0 < crop.y + crop.height; y0 += 2) {
    const uint8_t* uvLine = chroma + static_cast<size_t>(y0 / 2) * source_cols;
    uint8_t* outs[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
      const int y = y0 + i;
      // A null entry marks a line of the pair outside the window, either above an odd start or
      // below the end; the loops below skip it without touching its luma.
      if (y >= crop.y && y < crop.y + crop.height && y < source_rows) outs[i] = result.ptr<uint8_t>(y - crop.y);
    }
    for (int x = crop.x; x < vectorEnd; x += 8) {
      // Four pairs split into duplicated lanes: the low byte of each 16-bit
      // word is the first chroma byte, the high byte the second.
      const uint16x4_t words = vreinterpret_u16_u8(vld1_u8(uvLine + x));
      const uint16x4_t first = vand_u16(words, lowByte);
      const uint16x4_t second = vshr_n_u16(words, 8);
      // Copying the low byte into the high one turns a word 0x00ab into 0xabab, so after widening,
      // two neighbouring pixels hold the same chroma value.
      const uint16x8_t firstDup = vmovl_u8(vreinterpret_u8_u16(vorr_u16(first, vshl_n_u16(first, 8))));
      const uint16x8_t secondDup = vmovl_u8(vreinterpret_u8_u16(vorr_u16(second, vshl_n_u16(second, 8))));
      // The helper expects U first, so the NV21 order, V then U, is swapped here.
      const ChromaTerms t = nv12_flag ? chromaTerms(firstDup, secondDup) : chromaTerms(secondDup, firstDup);
      for (int i = 0; i < 2; ++i) {
        if (!outs[i]) continue;
        const uint8_t* yLine = data + static_cast<size_t>(y0 + i) * source_cols;
        // The saturating subtraction stops at zero, so a luma byte below 16 counts as black
        // instead of wrapping round to a bright value.
        const uint8x8_t y16 = vqsub_u8(vld1_u8(yLine + x), c16);
        const int16x8_t luma = vmulq_s16(vreinterpretq_s16_u16(vmovl_u8(y16)), c37);
        convertLanes(outs[i] + (x - crop.x) * channels, luma, t, with_alpha);
      }
    }
    // The window width is even, so stepping by whole pairs ends exactly at its right edge.
    for (int x = vectorEnd; x < crop.x + crop.width; x += 2) {
      int cb, cr;
      pairChroma(uvLine + x, nv12_flag, cb, cr);
      for (int i = 0; i < 2; ++i) {
        if (!outs[i]) continue;
        const uint8_t* yLine = data + static_cast<size_t>(y0 + i) * source_cols;
        for (int j = 0; j < 2; ++j) {
          const int y16 = std::max(yLine[x + j] - 16, 0);
          put20(outs[i] + (x + j - crop.x) * channels, kY20 * y16, cb, cr, channels);
        }
      }
    }
  }
}

// Halves a whole frame, with no window. A 2 x 2 luma block shares one chroma pair, so one pair
// feeds one output pixel and needs no duplication. Both sides must be even, or the last block
// would be incomplete.
void convert_yuv_nv21_2_bgr__x2_downscale(bool nv12_flag, bool with_alpha, int source_rows,
                                          int source_cols, const unsigned char* data,
                                          cv::Mat& result) {
  RASSERT(source_rows % 2 == 0, 0);
  RASSERT(source_cols % 2 == 0, 0);
  const int rows = source_rows / 2, cols = source_cols / 2;
  const int channels = with_alpha ? 4 : 3;
  prepareResult(result, rows, cols, with_alpha ? CV_8UC4 : CV_8UC3);

  const uint8_t* chroma = data + static_cast<size_t>(source_rows) * source_cols;
  const int vectorEnd = cols / 8 * 8;
  const int16x8_t c9 = vdupq_n_s16(9);
  const uint16x8_t c64 = vdupq_n_u16(64);
  const uint16x8_t lowByte = vdupq_n_u16(0x00ff);
  for (int r = 0; r < rows; ++r) {
    const uint8_t* y0 = data + static_cast<size_t>(2 * r) * source_cols;
    const uint8_t* y1 = y0 + source_cols;
    const uint8_t* uv = chroma + static_cast<size_t>(r) * source_cols;
    uint8_t* out = result.ptr<uint8_t>(r);
    for (int c = 0; c < vectorEnd; c += 8) {
      // The upper line of each block stands for the block.
      const uint16x8_t sums = vpaddlq_u8(vld1q_u8(y0 + 2 * c));
      // Twice the sum of two samples stands in for four, hence 4 * 16 = 64 to subtract. The factor
      // 9 is 37 / 4 rounded down: for Y = 235 this gives (940 - 64) * 9 = 7884, and after rounding
      // and shifting a neutral pixel is 246.
      const uint16x8_t s = vqsubq_u16(vshlq_n_u16(sums, 1), c64);
      const int16x8_t luma = vmulq_s16(vreinterpretq_s16_u16(s), c9);
      const uint16x8_t words = vreinterpretq_u16_u8(vld1q_u8(uv + 2 * c));
      const uint16x8_t first = vandq_u16(words, lowByte);
      const uint16x8_t second = vshrq_n_u16(words, 8);
      const ChromaTerms t = nv12_flag ? chromaTerms(first, second) : chromaTerms(second, first);
      convertLanes(out + c * channels, luma, t, with_alpha);
    }
    for (int c = vectorEnd; c < cols; ++c) {
      int cb, cr;
      pairChroma(uv + 2 * c, nv12_flag, cb, cr);
      // The tail averages both lines of the block, unlike the lanes. 305135 is a quarter of kY20,
      // so the sum of four samples lands on the 2^20 scale that put20 expects.
      const int s4 = std::max(y0[2 * c] + y0[2 * c + 1] + y1[2 * c] + y1[2 * c + 1] - 64, 0) * 305135;
      put20(out + c * channels, s4, cb, cr, channels);
    }
  }
}

namespace {
void printLanes(const char* label, const uint8_t* bytes, int count) {
  std::printf("%s:", label);
  for (int i = 0; i < count; ++i) std::printf(" %02x", bytes[i]);
  std::printf("\n");
}
}  // namespace

// Prints the mask and duplication steps of the full-size lanes on the bytes 1 to 8, without
// asserting anything. On a little-endian host the V row reads 01 00 03 00 05 00 07 00 and the VV
// row 01 01 03 03 05 05 07 07; U and UU do the same for the even values.
void check_VU_BITWISE_MAGIC() {
  const uint16x4_t lowMask = vdup_n_u16(0x00ff);
  const uint16x4_t highMask = vdup_n_u16(0xff00);
  uint8_t bytes[8];
  vst1_u8(bytes, vreinterpret_u8_u16(lowMask));
  printLanes("mask 00ff", bytes, 8);
  vst1_u8(bytes, vreinterpret_u8_u16(highMask));
  printLanes("mask ff00", bytes, 8);
  const uint8_t run[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  printLanes("VU", run, 8);
  const uint16x4_t words = vreinterpret_u16_u8(vld1_u8(run));
  const uint16x4_t v = vand_u16(words, lowMask);
  const uint16x4_t u = vshr_n_u16(vand_u16(words, highMask), 8);
  vst1_u8(bytes, vreinterpret_u8_u16(v));
  printLanes("V", bytes, 8);
  vst1_u8(bytes, vreinterpret_u8_u16(u));
  printLanes("U", bytes, 8);
  vst1_u8(bytes, vreinterpret_u8_u16(vorr_u16(v, vshl_n_u16(v, 8))));
  printLanes("VV", bytes, 8);
  vst1_u8(bytes, vreinterpret_u8_u16(vorr_u16(u, vshl_n_u16(u, 8))));
  printLanes("UU", bytes, 8);
}

}  // namespace neon_impl

namespace portable_impl {

namespace {

// The lane code's 5-bit step for one pixel; no term leaves 16 bits, so plain
// int arithmetic gives the lanes' results.
struct Terms5 {
  int b, g, r;
};

// The fields are filled in the order b, g, r. For cb = 10 and cr = -20 the terms are 656, 416 and
// -1004; put5 with luma 3700 then gives 136, 128 and 84.
inline Terms5 terms5(int cb, int cr) {
  return {16 + 64 * cb, 16 - 26 * cr - 12 * cb, 16 + 51 * cr};
}

inline void put5(uint8_t* out, int luma, const Terms5& t, int channels) {
  out[0] = clampByte((luma + t.b) >> 5);
  out[1] = clampByte((luma + t.g) >> 5);
  out[2] = clampByte((luma + t.r) >> 5);
  if (channels == 4) out[3] = 255;
}

#if defined(__SSE2__)

// Unaligned access is needed because window offsets and 3-byte pixels put the addresses at
// arbitrary positions.
inline __m128i load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// The 5-bit chroma terms of eight pairs, one 16-bit lane each.
struct Terms8 {
  __m128i b, g, r;
};

// Keeping the low 16 bits of the products loses nothing, as they all fit a signed lane. The left
// shift by 6 multiplies negative cb correctly as well: -128 becomes -8192.
inline Terms8 terms8(__m128i pairs, bool nv12) {
  const __m128i first = _mm_and_si128(pairs, _mm_set1_epi16(0x00ff));
  const __m128i second = _mm_srli_epi16(pairs, 8);
  const __m128i c128 = _mm_set1_epi16(128);
  const __m128i cb = _mm_sub_epi16(nv12 ? first : second, c128);
  const __m128i cr = _mm_sub_epi16(nv12 ? second : first, c128);
  const __m128i round = _mm_set1_epi16(16);
  Terms8 t;
  t.b = _mm_add_epi16(round, _mm_slli_epi16(cb, 6));
  t.g = _mm_sub_epi16(round, _mm_add_epi16(_mm_mullo_epi16(cr, _mm_set1_epi16(26)),
                                           _mm_mullo_epi16(cb, _mm_set1_epi16(12))));
  t.r = _mm_add_epi16(round, _mm_mullo_epi16(cr, _mm_set1_epi16(51)));
  return t;
}

// The arithmetic shift preserves the sign, and packus then clamps to 0 .. 255, matching clampByte
// in put5. The first eight pixels end up in the low half.
inline __m128i channel16(__m128i lumaLow, __m128i lumaHigh, __m128i termLow, __m128i termHigh) {
  return _mm_packus_epi16(_mm_srai_epi16(_mm_add_epi16(lumaLow, termLow), 5),
                          _mm_srai_epi16(_mm_add_epi16(lumaHigh, termHigh), 5));
}

// Four BGRX pixels down to twelve BGR bytes, the last four bytes zero.
inline __m128i squeeze(__m128i p) {
  // This mask keeps bytes 0 to 2 of each 64-bit half, the first pixel's colours. The next one
  // keeps bytes 3 to 5, where the second pixel's colours land once the half is shifted right by
  // one byte.
  const __m128i firstPixel = _mm_set_epi32(0, 0x00ffffff, 0, 0x00ffffff);
  const __m128i secondPixel = _mm_set_epi32(0x0000ffff, static_cast<int>(0xff000000u), 0x0000ffff,
                                            static_cast<int>(0xff000000u));
  const __m128i six =
      _mm_or_si128(_mm_and_si128(p, firstPixel), _mm_and_si128(_mm_srli_epi64(p, 8), secondPixel));
  const __m128i low = _mm_move_epi64(six);
  // The xor cancels the lower half and leaves the upper six bytes, which move down by two to sit
  // right after the lower six. The zeros above byte 11 matter: the caller merges neighbouring
  // registers with a plain or.
  return _mm_or_si128(low, _mm_srli_si128(_mm_xor_si128(six, low), 2));
}

// Writes sixteen pixels, in exactly 64 or 48 bytes. Interleaving b with g and r with alpha, then
// pairing the 16-bit results, yields four registers of four BGRA pixels in column order.
template <int Channels>
inline void storePixels16(uint8_t* out, __m128i b, __m128i g, __m128i r) {
  const __m128i alpha = _mm_set1_epi8(-1);
  const __m128i bgLow = _mm_unpacklo_epi8(b, g), bgHigh = _mm_unpackhi_epi8(b, g);
  const __m128i raLow = _mm_unpacklo_epi8(r, alpha), raHigh = _mm_unpackhi_epi8(r, alpha);
  const __m128i p0 = _mm_unpacklo_epi16(bgLow, raLow), p1 = _mm_unpackhi_epi16(bgLow, raLow);
  const __m128i p2 = _mm_unpacklo_epi16(bgHigh, raHigh), p3 = _mm_unpackhi_epi16(bgHigh, raHigh);
  if (Channels == 4) {
    store16(out, p0);
    store16(out + 16, p1);
    store16(out + 32, p2);
    store16(out + 48, p3);
  } else {
    const __m128i s0 = squeeze(p0), s1 = squeeze(p1), s2 = squeeze(p2), s3 = squeeze(p3);
    // Four 12-byte pieces fill three 16-byte stores, split as 12 + 4, 8 + 8 and 4 + 12. No store
    // reaches past byte 47, so the end of the picture is not overrun.
    store16(out, _mm_or_si128(s0, _mm_slli_si128(s1, 12)));
    store16(out + 16, _mm_or_si128(_mm_srli_si128(s1, 4), _mm_slli_si128(s2, 8)));
    store16(out + 32, _mm_or_si128(_mm_srli_si128(s2, 8), _mm_slli_si128(s3, 4)));
  }
}

// low holds the terms for pixels 0 to 7 and high those for 8 to 15. The same luma registers serve
// the three channels.
template <int Channels>
inline void convert16(uint8_t* out, __m128i lumaLow, __m128i lumaHigh, const Terms8& low,
                      const Terms8& high) {
  storePixels16<Channels>(out, channel16(lumaLow, lumaHigh, low.b, high.b),
                          channel16(lumaLow, lumaHigh, low.g, high.g),
                          channel16(lumaLow, lumaHigh, low.r, high.r));
}

#endif

// Has to split the columns where the lane code does, or the two would differ at the right edge.
// For a width of 30 from column 0, the SSE2 loop takes columns 0 to 15, the scalar 5-bit loop 16
// to 23 and the 20-bit loop 24 to 29. Without SSE2 the scalar loop covers 0 to 23 with the same
// results.
template <int Channels>
void convertWindow(bool nv12, int source_rows, int source_cols, const uint8_t* data, cv::Rect crop,
                   cv::Mat& result) {
  const uint8_t* chroma = data + static_cast<size_t>(source_rows) * source_cols;
  // The lane code's 8-pixel groups take the 5-bit form, the rest the 20-bit one.
  const int vectorEnd = crop.x + crop.width / 8 * 8;
  for (int y0 = crop.y & ~1; y0 < crop.y + crop.height; y0 += 2) {
    const uint8_t* uvLine = chroma + static_cast<size_t>(y0 / 2) * source_cols;
    // With an odd number of rows the second pointer of the last pair lands on the chroma plane,
    // but it is not read: its entry in outs stays null, as the window ends within source_rows.
    const uint8_t* yLines[2] = {data + static_cast<size_t>(y0) * source_cols,
                                data + static_cast<size_t>(y0 + 1) * source_cols};
    uint8_t* outs[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
      const int y = y0 + i;
      if (y >= crop.y && y < crop.y + crop.height) outs[i] = result.ptr<uint8_t>(y - crop.y);
    }
    int x = crop.x;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128(), c16 = _mm_set1_epi8(16), c37 = _mm_set1_epi16(37);
    for (; x + 16 <= vectorEnd; x += 16) {
      const Terms8 pairs = terms8(load16(uvLine + x), nv12);
      // Unpacking a register with itself doubles the lanes, a b c d into a a b b c c d d, so the
      // terms of eight pairs serve sixteen pixels.
      const Terms8 low = {_mm_unpacklo_epi16(pairs.b, pairs.b),
                          _mm_unpacklo_epi16(pairs.g, pairs.g),
                          _mm_unpacklo_epi16(pairs.r, pairs.r)};
      const Terms8 high = {_mm_unpackhi_epi16(pairs.b, pairs.b),
                           _mm_unpackhi_epi16(pairs.g, pairs.g),
                           _mm_unpackhi_epi16(pairs.r, pairs.r)};
      for (int i = 0; i < 2; ++i) {
        if (!outs[i]) continue;
        const __m128i y16 = _mm_subs_epu8(load16(yLines[i] + x), c16);
        // Interleaving with zero widens the luma bytes to 16 bits before the multiplication by 37,
        // which would overflow a byte.
        convert16<Channels>(outs[i] + (x - crop.x) * Channels,
                            _mm_mullo_epi16(_mm_unpacklo_epi8(y16, zero), c37),
                            _mm_mullo_epi16(_mm_unpackhi_epi8(y16, zero), c37), low, high);
      }
    }
#endif
    for (; x < vectorEnd; x += 2) {
      int cb, cr;
      pairChroma(uvLine + x, nv12, cb, cr);
      const Terms5 t = terms5(cb, cr);
      for (int i = 0; i < 2; ++i) {
        if (!outs[i]) continue;
        for (int j = 0; j < 2; ++j)
          put5(outs[i] + (x + j - crop.x) * Channels, 37 * std::max(yLines[i][x + j] - 16, 0), t,
               Channels);
      }
    }
    for (; x < crop.x + crop.width; x += 2) {
      int cb, cr;
      pairChroma(uvLine + x, nv12, cb, cr);
      for (int i = 0; i < 2; ++i) {
        if (!outs[i]) continue;
        for (int j = 0; j < 2; ++j) {
          put20(outs[i] + (x + j - crop.x) * Channels, kY20 * std::max(yLines[i][x + j] - 16, 0),
                cb, cr, Channels);
        }
      }
    }
  }
}

// Keeps the lane code's split as well: groups of eight output columns use the upper luma line in
// 5-bit form, and the last cols % 8 columns use both lines in 20-bit form.
template <int Channels>
void convertHalf(bool nv12, int source_rows, int source_cols, const uint8_t* data,
                 cv::Mat& result) {
  const int rows = source_rows / 2, cols = source_cols / 2;
  const uint8_t* chroma = data + static_cast<size_t>(source_rows) * source_cols;
  const int vectorEnd = cols / 8 * 8;
  for (int r = 0; r < rows; ++r) {
    const uint8_t* y0 = data + static_cast<size_t>(2 * r) * source_cols;
    const uint8_t* y1 = y0 + source_cols;
    const uint8_t* uv = chroma + static_cast<size_t>(r) * source_cols;
    uint8_t* out = result.ptr<uint8_t>(r);
    int c = 0;
#if defined(__SSE2__)
    const __m128i lowByte = _mm_set1_epi16(0x00ff), c64 = _mm_set1_epi16(64),
                  c9 = _mm_set1_epi16(9);
    for (; c + 16 <= vectorEnd; c += 16) {
      // The upper line of each block stands for the block, as in the lanes.
      __m128i luma[2];
      for (int h = 0; h < 2; ++h) {
        const __m128i bytes = load16(y0 + 2 * c + 16 * h);
        // Even bytes are masked and odd bytes shifted down, which adds horizontal neighbours. A
        // sum is at most 510, so doubling it to 1020 still fits, and the saturating subtraction
        // stops at zero.
        const __m128i sums = _mm_add_epi16(_mm_and_si128(bytes, lowByte), _mm_srli_epi16(bytes, 8));
        luma[h] = _mm_mullo_epi16(_mm_subs_epu16(_mm_slli_epi16(sums, 1), c64), c9);
      }
      convert16<Channels>(out + c * Channels, luma[0], luma[1], terms8(load16(uv + 2 * c), nv12),
                          terms8(load16(uv + 2 * c + 16), nv12));
    }
#endif
    // Finishes a leftover group of eight, or the whole 5-bit range without SSE2, with the same
    // formula one pixel at a time.
    for (; c < vectorEnd; ++c) {
      int cb, cr;
      pairChroma(uv + 2 * c, nv12, cb, cr);
      put5(out + c * Channels, 9 * std::max(2 * (y0[2 * c] + y0[2 * c + 1]) - 64, 0),
           terms5(cb, cr), Channels);
    }
    for (; c < cols; ++c) {
      int cb, cr;
      pairChroma(uv + 2 * c, nv12, cb, cr);
      const int s4 =
          std::max(y0[2 * c] + y0[2 * c + 1] + y1[2 * c] + y1[2 * c + 1] - 64, 0) * 305135;
      put20(out + c * Channels, s4, cb, cr, Channels);
    }
  }
}

}  // namespace

void convert_yuv_nv21_2_bgr(bool nv12_flag, int source_rows, int source_cols,
                            const unsigned char* data, cv::Rect crop, cv::Mat& result,
                            bool with_alpha) {
  checkLaneWindow(source_rows, source_cols, crop);
  prepareResult(result, crop.height, crop.width, with_alpha ? CV_8UC4 : CV_8UC3);
  // The channel count becomes a template argument here, so the inner loops carry it as a constant.
  if (with_alpha) {
    convertWindow<4>(nv12_flag, source_rows, source_cols, data, crop, result);
  } else {
    convertWindow<3>(nv12_flag, source_rows, source_cols, data, crop, result);
  }
}

void convert_yuv_nv21_2_bgr__x2_downscale(bool nv12_flag, bool with_alpha, int source_rows,
                                          int source_cols, const unsigned char* data,
                                          cv::Mat& result) {
  RASSERT(source_rows % 2 == 0, 0);
  RASSERT(source_cols % 2 == 0, 0);
  prepareResult(result, source_rows / 2, source_cols / 2, with_alpha ? CV_8UC4 : CV_8UC3);
  if (with_alpha) {
    convertHalf<4>(nv12_flag, source_rows, source_cols, data, result);
  } else {
    convertHalf<3>(nv12_flag, source_rows, source_cols, data, result);
  }
}

}  // namespace portable_impl

namespace accurate_impl {

// The 20-bit formula for each pixel of a whole NV21 frame, with three output channels. It takes
// neither a window nor a byte-order flag, so the dispatcher has to refuse those requests
// beforehand.
void convert_yuv_nv21_2_bgr(int source_rows, int source_cols, const unsigned char* data,
                            cv::Mat& result) {
  prepareResult(result, source_rows, source_cols, CV_8UC3);
  const uint8_t* chroma = data + static_cast<size_t>(source_rows) * source_cols;
  for (int y = 0; y < source_rows; ++y) {
    const uint8_t* yLine = data + static_cast<size_t>(y) * source_cols;
    const uint8_t* uv = chroma + static_cast<size_t>(y / 2) * source_cols;
    uint8_t* out = result.ptr<uint8_t>(y);
    for (int x = 0; x < source_cols; ++x) {
      int cb, cr;
      pairChroma(uv + (x & ~1), false, cb, cr);
      put20(out + 3 * x, kY20 * std::max(yLine[x] - 16, 0), cb, cr, 3);
    }
  }
}

}  // namespace accurate_impl

namespace simple_impl {

// Converts the source pixels of a block in float, clamps them, and then averages the clamped
// values. Unlike the lane code, it accepts windows starting on an odd column, since the chroma
// pair is looked up for each pixel.
void convert_yuv_nv21_2_bgr(bool nv12_flag, const unsigned char* data, int source_rows,
                            int source_cols, cv::Rect source_crop, int result_rows,
                            int result_cols, cv::Mat& result) {
  RASSERT(source_crop.x >= 0, 0);
  RASSERT(source_crop.y >= 0, 0);
  RASSERT(source_crop.x + source_crop.width <= source_cols, 0);
  RASSERT(source_crop.y + source_crop.height <= source_rows, 0);
  // Zero result columns give scale 0, which the next check refuses, so there is no division by
  // zero. Integer division hides a remainder, 641 / 320 being 2, and the exact comparisons below
  // catch that.
  const int scale = result_cols > 0 ? source_crop.width / result_cols : 0;
  RASSERT(scale == 1 || scale == 2 || scale == 4, 0);
  RASSERT(source_crop.height == result_rows * scale, 0);
  RASSERT(source_crop.width == result_cols * scale, 0);
  prepareResult(result, result_rows, result_cols, CV_8UC3);
  const uint8_t* chroma = data + static_cast<size_t>(source_rows) * source_cols;
  const float area = static_cast<float>(scale * scale);
  for (int r = 0; r < result_rows; ++r) {
    uint8_t* out = result.ptr<uint8_t>(r);
    for (int c = 0; c < result_cols; ++c) {
      float sum[3] = {0.f, 0.f, 0.f};
      for (int i = 0; i < scale; ++i) {
        const int y = source_crop.y + r * scale + i;
        for (int j = 0; j < scale; ++j) {
          const int x = source_crop.x + c * scale + j;
          int cb, cr;
          pairChroma(chroma + static_cast<size_t>(y / 2) * source_cols + (x / 2) * 2, nv12_flag, cb, cr);
          const int y16 = data[static_cast<size_t>(y) * source_cols + x] - 16;
          const float yf = y16 > 0 ? 1.164f * static_cast<float>(y16) : 0.f;
          const float fcb = static_cast<float>(cb), fcr = static_cast<float>(cr);
          // fmaf rounds once rather than after the product and again after the sum, and lrintf
          // follows the current rounding mode. Replacing either can shift a result by one.
          sum[0] += static_cast<float>(clampByte(static_cast<int>(std::lrintf(std::fmaf(2.018f, fcb, yf)))));
          sum[1] += static_cast<float>(clampByte(static_cast<int>(
              std::lrintf(std::fmaf(-0.391f, fcb, std::fmaf(-0.813f, fcr, yf))))));
          sum[2] += static_cast<float>(clampByte(static_cast<int>(std::lrintf(std::fmaf(1.596f, fcr, yf)))));
        }
      }
      // The cast truncates the mean: four values summing to 43 give 10.75 and are stored as 10.
      for (int k = 0; k < 3; ++k) out[3 * c + k] = static_cast<uint8_t>(sum[k] / area);
    }
  }
}

}  // namespace simple_impl

// Validates what the forms have in common before choosing one; limits of a single form are checked
// in its own case. Halving is accepted for whole frames only, and alpha for the NEON type only.
void convert_yuv_nv21_2_bgr(bool nv12_flag, Type type, const unsigned char* data,
                            int source_rows, int source_cols, cv::Rect source_crop,
                            int result_rows, int result_cols, cv::Mat& result, bool with_alpha) {
  RASSERT(source_cols % 2 == 0, 0);
  RASSERT(source_crop.x >= 0, 0);
  RASSERT(source_crop.y >= 0, 0);
  RASSERT(source_crop.x + source_crop.width <= source_cols, 0);
  RASSERT(source_crop.y + source_crop.height <= source_rows, 0);
  const int scale = result_cols > 0 ? source_crop.width / result_cols : 0;
  RASSERT(scale == 1 || scale == 2, 0);
  RASSERT(source_crop.height == result_rows * scale, 0);
  RASSERT(source_crop.width == result_cols * scale, 0);
  // Compares sizes only, which is enough: a window of full size that passed the bounds checks must
  // start at 0, 0.
  const bool crop = source_crop.width != source_cols || source_crop.height != source_rows;
  RASSERT(scale == 1 || !crop, 0);
  switch (type) {
    case NEON: {
#if defined(__aarch64__) || defined(__ARM_NEON)
      namespace impl = neon_impl;
#else
      // The emulated lanes are several times slower than the same arithmetic
      // written for the host.
      namespace impl = portable_impl;
#endif
      if (scale == 1) {
        impl::convert_yuv_nv21_2_bgr(nv12_flag, source_rows, source_cols, data, source_crop, result,
                                     with_alpha);
      } else {
        impl::convert_yuv_nv21_2_bgr__x2_downscale(nv12_flag, with_alpha, source_rows, source_cols,
                                                   data, result);
      }
      return;
    }
    case ACCURATE:
      // The form behind this case reads the chroma as V then U and writes three channels, so NV12
      // and alpha are turned away here.
      RASSERT(!nv12_flag, 0);
      RASSERT(!crop, 0);
      RASSERT_NOEXPR(!with_alpha, 0x8d9a4cc3);
      // The fixed-point form only converts at full size; a half-size request
      // would otherwise come back full size.
      RASSERT(scale == 1, 0);
      accurate_impl::convert_yuv_nv21_2_bgr(source_rows, source_cols, data, result);
      return;
    case SIMPLE:
      RASSERT_NOEXPR(!with_alpha, 0x340a6844);
      simple_impl::convert_yuv_nv21_2_bgr(nv12_flag, data, source_rows, source_cols, source_crop,
                                          result_rows, result_cols, result);
      return;
  }
  // Reached when type holds a value outside the three cases, since each of them returns.
  RERROR(0, "deze::facerec::yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr wrong convertion type");
}

namespace {

// histogram[k] counts the channel values that are off by k, and max is the largest such k.
struct Errors {
  int max = 0;
  int histogram[256] = {};
};

Errors compare(const cv::Mat& a, const cv::Mat& b) {
  Errors e;
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  // Viewing the channels as extra columns lets one loop handle them: a 640-column BGR picture
  // becomes 1920 columns of bytes.
  const cv::Mat flat = diff.reshape(1);
  for (int r = 0; r < flat.rows; ++r) {
    const uint8_t* p = flat.ptr<uint8_t>(r);
    for (int c = 0; c < flat.cols; ++c) {
      ++e.histogram[p[c]];
      e.max = std::max<int>(e.max, p[c]);
    }
  }
  return e;
}

void printErrors(const Errors& e) {
  std::printf("max_error: %d\n", e.max);
  for (int i = 0; i < 256; ++i) {
    if (e.histogram[i]) std::printf("%d : %d  ", i, e.histogram[i]);
  }
  std::printf("\n");
}

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Runs both byte orders at both scales. Full size uses the whole frame and nine random windows,
// halving the whole frame alone. Error sizes are printed for a person to judge; the assertions
// cover only the shape and continuity of the result.
void test_convert_yuv_nv21_2_bgr(Type type) {
  const int rows = 480, cols = 640;
  for (int nv12 = 0; nv12 < 2; ++nv12) {
    std::printf("\n\nchecking convert_yuv_nv21_2_bgr\n %d x %d  nv12_flag: %d \n", cols, rows, nv12);
    cv::Mat frame(rows * 3 / 2, cols, CV_8UC1);
    for (int r = 0; r < frame.rows; ++r) {
      for (int c = 0; c < frame.cols; ++c) frame.at<uint8_t>(r, c) = static_cast<uint8_t>(std::rand());
    }
    // Blurring the random bytes makes neighbouring samples similar, so differences in how chroma
    // or blocks are sampled weigh less in the comparison.
    cv::blur(frame, frame, cv::Size(3, 3));
    cv::Mat reference;
    cv::cvtColor(frame, reference, nv12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
    for (int scale = 1; scale <= 2; ++scale) {
      std::printf("!!!scale: %d \n", scale);
      const int windows = scale == 1 ? 10 : 1;
      for (int w = 0; w < windows; ++w) {
        cv::Rect rect(0, 0, cols, rows);
        if (w > 0) {
          // x is at most 318 and y at most 238, so at least 322 columns and 242 rows remain, and
          // the even sizes chosen below stay inside the frame.
          rect.x = (std::rand() % (cols / 2)) & ~1;
          rect.y = (std::rand() % (rows / 2)) & ~1;
          rect.width = std::max(2, (std::rand() % (cols - rect.x)) & ~1);
          rect.height = std::max(2, (std::rand() % (rows - rect.y)) & ~1);
        }
        cv::Mat expected = reference(rect);
        // expected starts as a view into reference, but the halved size differs, so resize
        // allocates a new picture and leaves reference untouched.
        if (scale == 2) cv::resize(reference, expected, cv::Size(cols / 2, rows / 2), 0, 0, cv::INTER_AREA);
        // Declared outside the run loop, so the first run allocates it and the later ones convert
        // into the same memory.
        cv::Mat mine;
        double myTime = 0, cvTime = 0;
        bool refused = false;
        for (int run = 0; run < 10; ++run) {
          auto start = std::chrono::steady_clock::now();
          try {
            convert_yuv_nv21_2_bgr(nv12 != 0, type, frame.data, rows, cols, rect,
                                   rect.height / scale, rect.width / scale, mine, false);
          } catch (const vud::utils::rassert::Error& e) {
            // A type that refuses this request (the fixed-point form takes
            // whole NV21 frames only) is reported and skipped.
            std::printf("refused: %s\n", e.what());
            refused = true;
            break;
          }
          const double thisTime = millisecondsSince(start);
          std::printf("this_my_time: %lf ms \n", thisTime);
          myTime += thisTime;
          start = std::chrono::steady_clock::now();
          cv::Mat cvResult;
          cv::cvtColor(frame, cvResult, nv12 ? cv::COLOR_YUV2BGR_NV12 : cv::COLOR_YUV2BGR_NV21);
          cvTime += millisecondsSince(start);
        }
        // A refused request leaves no picture to compare, so the checks and averages are skipped.
        if (refused) continue;
        RASSERT(mine.rows == expected.rows && mine.cols == expected.cols, 0);
        RASSERT(mine.isContinuous(), 0);
        printErrors(compare(mine, expected));
        std::cout << "rect: " << "[" << rect.width << " x " << rect.height << " from (" << rect.x
                  << ", " << rect.y << ")]" << std::endl;
        std::printf("cv time: %lf ms \n", cvTime / 10);
        std::printf("my time: %lf ms \n", myTime / 10);
        std::printf("cv / my: %lf \n", myTime > 0 ? cvTime / myTime : 0.0);
        std::printf("check complete\n");
      }
    }
  }
  std::printf("all checks complete\n");
  std::fflush(stdout);
}

}  // namespace deze::facerec::yuv_nv21_2_bgr
