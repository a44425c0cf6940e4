/*
 * Wraps the caller's memory in cv::Mat headers, converts, and hands back packed rows. The two YUV
 * entry points check the sizes, then share convertInto, which imports the frame through ImageT and
 * runs the NEON type of the yuv_nv21_2_bgr converter. The four-channel entry point lets the
 * converter write into the caller's buffer, while the three-channel ones work in a temporary
 * picture, turn it and copy it out.
 */
#include "image/raw_image_convert.h"

#include <cstring>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "image/yuv_nv21_2_bgr.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::raw_image {

namespace {

// Sides above this are refused: the row and buffer sizes below are
// computed in int.
constexpr int kMaxSide = 1 << 16;

// Before any size arithmetic.
void checkSize(const std::string& caller, int width, int height) {
  // Zero and negative sides fail here too. At the upper limit a row of 4-byte pixels takes 4 *
  // 65536 = 262144 bytes, well inside int.
  RASSERT_HINT(width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide, 0x203b15db,
               caller + " got wrong image size", "");
}

bool isYuv(irawimage::Format format) {
  return format == irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12;
}

// Cases 1 and 2 swap the sides, so a picture 640 wide and 480 high comes out 480 wide and 640
// high. The default case returns a header on the same pixels, without a copy.
cv::Mat turned(const cv::Mat& picture, int rotation) {
  cv::Mat out;
  switch (rotation) {
    case 1:
      cv::rotate(picture, out, cv::ROTATE_90_CLOCKWISE);
      return out;
    case 2:
      cv::rotate(picture, out, cv::ROTATE_90_COUNTERCLOCKWISE);
      return out;
    case 3:
      cv::rotate(picture, out, cv::ROTATE_180);
      return out;
    default:
      return picture;
  }
}

// The destination must hold rows * cols * elemSize bytes, which is 480 * 640 * 3 = 921600 for a
// BGR picture. memcpy needs the rows back to back, so a picture with gaps between its rows is
// cloned first.
void copyOut(const cv::Mat& picture, void* result_buffer) {
  const cv::Mat packed = picture.isContinuous() ? picture : picture.clone();
  std::memcpy(result_buffer, packed.data, packed.total() * packed.elemSize());
}

// Imports the frame, checks it is YUV and converts it into `result`, which
// must keep its data, shape, type and step (nothing reallocated).
void convertInto(const void* data, int width, int height, int format, int with_crop, int crop_x,
                 int crop_y, int data_width, int data_height, bool with_alpha,
                 const std::string& caller, cv::Mat& result, int result_rows, int result_cols) {
  const auto image =
      imaget::ImageT::makeFromIRawImage(data, width, height, format, with_crop != 0, crop_x, crop_y,
                                        data_width, data_height, false, caller);
  if (!isYuv(image->original_format))
    vud::utils::rassert::failHint("image->is_original_yuv_nv()",
                                  caller + " input image is neither YUV_NV21 nor YUV_NV12 format",
                                  "", 0xeb714bb8);
  // A header copy, not a pixel copy: it remembers the address and layout from before the call. On
  // a mismatch the converter would allocate new memory and leave the caller's buffer unfilled; the
  // checks below turn that into an error.
  const cv::Mat kept = result;
  const cv::Mat plane = image->getOriginal();
  // The converter derives the scale from image->cols / result_cols, so 640 columns into 320 means
  // halving. Both sides must divide exactly, otherwise it throws.
  yuv_nv21_2_bgr::convert_yuv_nv21_2_bgr(image->original_format == irawimage::FORMAT_YUV_NV12,
                                         yuv_nv21_2_bgr::NEON, plane.data, image->rows, image->cols,
                                         cv::Rect(0, 0, image->cols, image->rows), result_rows,
                                         result_cols, result, with_alpha);
  RASSERT_NOEXPR(result.data == kept.data, 0xbb30307d);
  RASSERT_NOEXPR(result.rows == kept.rows, 0x4e74938d);
  RASSERT_NOEXPR(result.cols == kept.cols, 0xc5e349d3);
  RASSERT_NOEXPR(result.type() == kept.type(), 0x20cd4a92);
  RASSERT_NOEXPR(result.step[0] == kept.step[0], 0xaa96c197);
}

}  // namespace

void convertYUV2ARGB(const void* data, int width, int height, int format, int with_crop, int crop_x,
                     int crop_y, int data_width, int data_height, int halve, void* result_buffer) {
  const std::string caller = "RorurudAreravo::convertYUV2ARGB";
  RASSERT_HINT(result_buffer, 0xc5cbfd82, caller + " got NULL result_buffer", "");
  checkSize(caller, width, height);
  if (with_crop) checkSize(caller, data_width, data_height);
  const int s = halve ? 2 : 1;
  const int rows = height / s, cols = width / s;
  cv::Mat result(rows, cols, CV_8UC4, result_buffer, static_cast<size_t>(4 * cols));
  convertInto(data, width, height, format, with_crop, crop_x, crop_y, data_width, data_height, true,
              caller, result, rows, cols);
}

void convertYUV2RGB(const void* data, int width, int height, int format, int with_crop, int crop_x,
                    int crop_y, int data_width, int data_height, int halve, int rotation,
                    void* result_buffer) {
  const std::string caller = "RorurudAreravo::convertYUV2RGB";
  RASSERT_HINT(result_buffer, 0xc5cbfd82, caller + " got NULL result_buffer", "");
  checkSize(caller, width, height);
  if (with_crop) checkSize(caller, data_width, data_height);
  const int s = halve ? 2 : 1;
  const int rows = height / s, cols = width / s;
  cv::Mat result(rows, cols, CV_8UC3);
  convertInto(data, width, height, format, with_crop, crop_x, crop_y, data_width, data_height,
              false, caller, result, rows, cols);
  copyOut(turned(result, rotation), result_buffer);
}

void convertBGRA88882RGB(const void* data, int width, int height, int rotation,
                         void* result_buffer) {
  const std::string caller = "RorurudAreravo::convertBGRA88882RGB";
  RASSERT_HINT(result_buffer, 0xc5cbfd83, caller + " got NULL result_buffer", "");
  checkSize(caller, width, height);
  RASSERT_HINT(data, 0x8b61b65c, caller + " got NULL data", "");
  // The const_cast is there because the Mat constructor takes a plain void pointer; cvtColor reads
  // from this header and allocates rgb itself.
  const cv::Mat source(height, width, CV_8UC4, const_cast<void*>(data),
                       static_cast<size_t>(4) * static_cast<size_t>(width));
  cv::Mat rgb;
  cv::cvtColor(source, rgb, cv::COLOR_BGRA2RGB);
  copyOut(turned(rgb, rotation), result_buffer);
}

}  // namespace deze::facerec::raw_image
