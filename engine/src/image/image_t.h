// The engine's one image type: a picture kept in the pixel format it was made
// in, with grey and BGR views converted at most once and shared by every
// consumer on every thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

namespace irawimage {

enum Format : int32_t {
  FORMAT_GRAY = 0,
  FORMAT_RGB = 1,
  FORMAT_BGR = 2,
  FORMAT_YUV_NV21 = 3,
  FORMAT_YUV_NV12 = 4,
};

}  // namespace irawimage

namespace imaget {

// The format bit of a raw-image description whose data pointer is the
// handle of an engine-owned buffer (below).
constexpr int kEngineBufferFlag = 0x8000;

// The live handles of engine-owned buffers: the addresses that a raw-image
// description with bit 0x8000 may name. The buffer object registers its
// handle on creation and removes it on destruction.
class ImageHandleRegistry {
 public:
  static void add(const void* handle);
  static void remove(const void* handle);
  static bool contains(const void* handle);
};

class ImageT {
 public:
  struct Data {
    std::atomic<bool> set{false};
    std::mutex mutex;
    cv::Mat m;
  };

  struct TempMat {
    cv::Mat m;
    irawimage::Format format;
  };

  using Ptr = std::shared_ptr<ImageT>;

  ImageT(int rows, int cols, bool colored, bool external_data,
         irawimage::Format original_format, bool need_stable_results);
  ImageT(const ImageT&) = delete;
  ImageT& operator=(const ImageT&) = delete;
  ~ImageT();

  static Ptr make(int rows, int cols, bool colored, bool external_data,
                  irawimage::Format original_format, bool need_stable_results);
  // The plane is zero-filled so that what the holder leaves unwritten is
  // black, not stale memory.
  static Ptr makeBuffer(int width, int height, irawimage::Format format,
                        const std::string& caller_name);
  static Ptr makeFromIRawImage_no_crop(const void* data, int width, int height, int format,
                                       bool need_stable_results, const std::string& caller_name);
  static Ptr makeFromIRawImage(const void* data, int image_width, int image_height, int format,
                               bool with_crop, int offset_x, int offset_y, int data_width,
                               int data_height, bool need_stable_results,
                               const std::string& caller_name);
  static Ptr makeFromMat(cv::Mat bgr_or_gray_image, bool external_data, bool need_stable_results);
  static Ptr makeFromEncodedImage(const unsigned char* data, int data_size,
                                  bool need_stable_results, const std::string& caller_name);
  static Ptr clone(const Ptr& src);
  static Ptr makeCropAndResize(const Ptr& src, cv::Rect crop, float scale);
  static Ptr makeResize(const Ptr& src, float scale);
  static Ptr makeFlipX(const Ptr& src);
  static Ptr warpAffine(bool gray_is_enough, const Ptr& src, const cv::Matx<float, 2, 3>& transform_m,
                        cv::Size dsize, bool antialiasing, int flags, int border_mode,
                        const cv::Scalar& border_value);
  static Ptr warpAffine(bool gray_is_enough, const Ptr& src, const cv::Mat& transform_m,
                        cv::Size dsize, bool antialiasing, int flags, int border_mode,
                        const cv::Scalar& border_value);

  cv::Mat getBGRorGray();
  cv::Mat getBGRorRGBorGray();
  cv::Mat getRGBorGray();
  cv::Mat getGray();
  cv::Mat getOriginal() const;
  TempMat getEasiestTempMat() const;
  static Data ImageT::*getData(irawimage::Format format);

  const int rows;
  const int cols;
  const bool colored;
  const bool external_data;
  const irawimage::Format original_format;
  const bool need_stable_results;
  Data gray_data;
  Data rgb_data;
  Data bgr_data;
  Data yuvnv21or12_data;
  std::atomic<bool> own_copy_set{false};
  std::mutex own_copy_mutex;
  Ptr own_copy;
};

// cv::warpAffine, with a cheap anti-aliased downscale when `antialiasing`:
// a bilinear warp at k times the target size followed by an area resize.
void warpAffine(cv::InputArray src, cv::OutputArray dst, const cv::Matx<float, 2, 3>& M,
                const cv::Size& dsize, const bool& antialiasing, const int& flags,
                const int& border_mode, const cv::Scalar& border_value);

}  // namespace imaget
