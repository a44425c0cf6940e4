// NV21 / NV12 camera frames to 8-bit BGR(A), whole or windowed, at full or
// half size.
#pragma once

#include <opencv2/core/mat.hpp>

namespace deze::facerec::yuv_nv21_2_bgr {

enum Type : int { SIMPLE = 1, ACCURATE = 2, NEON = 3 };

// Checks the request and picks an implementation; `result` is reused when it
// already has the expected shape and type.
void convert_yuv_nv21_2_bgr(bool nv12_flag, Type type, const unsigned char* data,
                            int source_rows, int source_cols, cv::Rect source_crop,
                            int result_rows, int result_cols, cv::Mat& result, bool with_alpha);

// Prints the vector code's chroma split, then converts random frames with
// `type` against OpenCV and prints the differences and timings.
void test_convert_yuv_nv21_2_bgr(Type type);

namespace simple_impl {
void convert_yuv_nv21_2_bgr(bool nv12_flag, const unsigned char* data, int source_rows,
                            int source_cols, cv::Rect source_crop, int result_rows,
                            int result_cols, cv::Mat& result);
}  // namespace simple_impl

namespace accurate_impl {
void convert_yuv_nv21_2_bgr(int source_rows, int source_cols, const unsigned char* data,
                            cv::Mat& result);
}  // namespace accurate_impl

// The NEON type's lane code; off ARM it runs through an emulation and only
// tests call it, to hold portable_impl to its results.
namespace neon_impl {
void convert_yuv_nv21_2_bgr(bool nv12_flag, int source_rows, int source_cols,
                            const unsigned char* data, cv::Rect crop, cv::Mat& result,
                            bool with_alpha);
void convert_yuv_nv21_2_bgr__x2_downscale(bool nv12_flag, bool with_alpha, int source_rows,
                                          int source_cols, const unsigned char* data,
                                          cv::Mat& result);
void check_VU_BITWISE_MAGIC();
}  // namespace neon_impl

// The NEON type off ARM: the lane code's results byte for byte, with SSE2
// where the compiler has it and plain C++ elsewhere.
namespace portable_impl {
void convert_yuv_nv21_2_bgr(bool nv12_flag, int source_rows, int source_cols,
                            const unsigned char* data, cv::Rect crop, cv::Mat& result,
                            bool with_alpha);
void convert_yuv_nv21_2_bgr__x2_downscale(bool nv12_flag, bool with_alpha, int source_rows,
                                          int source_cols, const unsigned char* data,
                                          cv::Mat& result);
}  // namespace portable_impl

}  // namespace deze::facerec::yuv_nv21_2_bgr
