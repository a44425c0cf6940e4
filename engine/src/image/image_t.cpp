/*
 * Keeps one picture in up to four pixel layouts (gray, BGR, RGB, YUV) and converts between them on
 * demand. The makers check their input, fill the slot of the original format and publish it
 * through an atomic flag; getGray and getBGRorGray later fill a missing slot under that slot's
 * mutex and keep the result. Crop, resize, flip and warp build a new image, mostly from the
 * original slot, and leave the source pixels unchanged. Images that wrap a caller's buffer become
 * self-contained through clone, which keeps a single deep copy per source. A process-wide set of
 * handle addresses tells makeFromIRawImage_no_crop which engine handles it may dereference.
 */
#include "image/image_t.h"

#include <cmath>
#include <unordered_set>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "image/exif.h"
#include "image/yuv_nv21_2_bgr.h"
#include "vud/utils/picture_header.h"
#include "vud/utils/rassert.h"

namespace imaget {

namespace {

namespace yuv = deze::facerec::yuv_nv21_2_bgr;
using irawimage::Format;

// The makers' failure text: the expression, the caller's name with the detail
// in parentheses, then the code.
void checkFor(bool ok, const char* expression, const std::string& caller_name,
              const char* detail, uint32_t code) {
  if (ok) return;
  throw vud::utils::rassert::Error(
      code, std::string("Assertion '") + expression + "' failed (" + caller_name + detail + " " +
                "), error code: " + vud::utils::rassert::codeText(code) + ".");
}

// A decoder allocates the picture its header describes before reading a
// pixel, passes over it once per JPEG scan, allocates a whole TIFF tile, and
// libjpeg fills a picture whose data ends early with grey and reports
// success: the header is read first, and only a picture of a format whose
// sides can be read and whose header the shared verdict passes is decoded.
void checkEncodedSides(const unsigned char* data, int data_size, const std::string& caller_name) {
  using vud::utils::PictureRefusal;
  // Only the header is read here, so a refusal costs no picture allocation. The verdict's reason
  // becomes the detail of the error text below.
  const vud::utils::PictureVerdict verdict =
      vud::utils::judgePicture(vud::utils::readPictureHeader(data, static_cast<size_t>(data_size)));
  const std::string detail = ": " + verdict.reason;
  switch (verdict.refusal) {
    case PictureRefusal::kNone:
      return;
    case PictureRefusal::kUnreadable:
      // Uses the same expression, detail and code as the failed decode in makeFromEncodedImage, so
      // a caller sees one error whether the header or the decoder gives up.
      checkFor(false, "!cv_image.empty()", caller_name, ": image decode failed", 0x9fc40b20);
      break;
    case PictureRefusal::kTooManyPixels:
      checkFor(false, "width * height <= 67108864", caller_name, detail.c_str(), 0x6d1c3e57);
      break;
    case PictureRefusal::kEndsEarly:
      checkFor(false, "!ends_early", caller_name, detail.c_str(), 0x2b94f0a6);
      break;
    case PictureRefusal::kTooManyScans:
      checkFor(false, "scans <= 100", caller_name, detail.c_str(), 0xc51e7a93);
      break;
    case PictureRefusal::kTileTooLarge:
      checkFor(false, "tile_pixels <= max(picture_pixels, 1048576)", caller_name, detail.c_str(),
               0x3a86d2f4);
      break;
  }
}

bool isYuv(int format) { return format == irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12; }

// Relies on the enum values running without a gap from FORMAT_GRAY to FORMAT_YUV_NV12; a format
// added outside that range is refused by both makers that call this.
bool validFormat(int format) { return format >= irawimage::FORMAT_GRAY && format <= irawimage::FORMAT_YUV_NV12; }

// The stored matrix of a format for rows x cols pixels.
void allocateFor(cv::Mat& m, Format format, int rows, int cols) {
  switch (format) {
    case irawimage::FORMAT_GRAY: m.create(rows, cols, CV_8UC1); break;
    case irawimage::FORMAT_RGB:
    case irawimage::FORMAT_BGR: m.create(rows, cols, CV_8UC3); break;
    // Both YUV layouts share one single-channel matrix, with the luma lines first and the
    // interleaved chroma lines below. A 6 x 4 picture takes 4 * 3 / 2 = 6 rows of 6 bytes: 4 of
    // luma and 2 of chroma.
    default: m.create(rows * 3 / 2, cols, CV_8UC1); break;
  }
}

// Holds bare addresses and owns nothing, so registering a handle does not extend the life of what
// it points to. The set is only touched with the mutex held.
struct Registry {
  std::mutex mutex;
  std::unordered_set<const void*> handles;
};

Registry& registry() {
  // A function-local static is built on first use, so the set exists even if a handle is added
  // during static initialisation elsewhere.
  static Registry r;
  return r;
}

// The chroma plane of a YUV matrix of `rows` luma lines as two-channel pairs.
cv::Mat chromaPlane(const cv::Mat& yuv, int rows, int chroma_rows, int cols) {
  // This is a view, not a copy: writes through it land in the YUV matrix. It takes no reference on
  // the memory, so that matrix must outlive the view and must not be reallocated meanwhile. With 4
  // luma rows and 6 columns it starts at row 4 and has 3 pairs per row.
  return cv::Mat(chroma_rows, cols / 2, CV_8UC2, const_cast<uchar*>(yuv.ptr(rows)), yuv.step[0]);
}

// The release store pairs with the acquire load in isSet: a thread that sees the flag also sees
// the matrix written before it. The matrix must therefore be complete before this call and must
// not be replaced afterwards.
void markSet(ImageT::Data& slot) { slot.set.store(true, std::memory_order_release); }
bool isSet(const ImageT::Data& slot) { return slot.set.load(std::memory_order_acquire); }

}  // namespace

// Adding an address twice keeps one entry, so a single remove is enough to end its registration.
void ImageHandleRegistry::add(const void* handle) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().handles.insert(handle);
}

// Removing an address that was not registered does nothing.
void ImageHandleRegistry::remove(const void* handle) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  registry().handles.erase(handle);
}

bool ImageHandleRegistry::contains(const void* handle) {
  std::lock_guard<std::mutex> lock(registry().mutex);
  return registry().handles.count(handle) != 0;
}

// Records shape and flags only. A maker still has to fill the slot of original_format and mark it
// set, because the getters and operations assert on that.
ImageT::ImageT(int rows, int cols, bool colored, bool external_data, Format original_format,
               bool need_stable_results)
    : rows(rows), cols(cols), colored(colored), external_data(external_data),
      original_format(original_format), need_stable_results(need_stable_results) {}

// Releasing a matrix that wraps external pixels drops only the header; the buffer itself stays
// with its owner. Matrices shared with a clone are reference counted and live on there.
ImageT::~ImageT() {
  own_copy.reset();
  yuvnv21or12_data.m.release();
  bgr_data.m.release();
  rgb_data.m.release();
  gray_data.m.release();
}

// Returns a pointer to member rather than a slot, so one lookup can address the same slot in both
// source and result. NV21 and NV12 share a slot, and only original_format tells their chroma order
// apart.
ImageT::Data ImageT::*ImageT::getData(Format format) {
  switch (format) {
    case irawimage::FORMAT_GRAY: return &ImageT::gray_data;
    case irawimage::FORMAT_RGB: return &ImageT::rgb_data;
    case irawimage::FORMAT_BGR: return &ImageT::bgr_data;
    case irawimage::FORMAT_YUV_NV21:
    case irawimage::FORMAT_YUV_NV12: return &ImageT::yuvnv21or12_data;
  }
  // Reached for a value outside the enum; callers that cannot rule this out must test for null
  // before applying the pointer.
  return nullptr;
}

ImageT::Ptr ImageT::make(int rows, int cols, bool colored, bool external_data, Format original_format,
                         bool need_stable_results) {
  return std::make_shared<ImageT>(rows, cols, colored, external_data, original_format, need_stable_results);
}

ImageT::Ptr ImageT::makeBuffer(int width, int height, Format format, const std::string& caller_name) {
  checkFor(validFormat(format),
           "format == irawimage::FORMAT_GRAY || format == irawimage::FORMAT_RGB || format == "
           "irawimage::FORMAT_BGR || format == irawimage::FORMAT_YUV_NV21 || format == "
           "irawimage::FORMAT_YUV_NV12",
           caller_name, ": got wrong image format", 0x7714b0a5);
  checkFor(width > 0 && height > 0, "width > 0 && height > 0", caller_name, ": got wrong image size", 0xcf4e4e85);
  if (isYuv(format)) {
    // Chroma is stored at half size in both directions, so odd sides do not fit the layout: 3 rows
    // would give 3 * 3 / 2 = 4 lines, leaving 1 chroma line where 2 are needed.
    checkFor(height % 2 == 0, "height % 2 == 0", caller_name,
             ": only even size supported for YUV_NV21 and YUV_NV12", 0x91b5b78f);
    checkFor(width % 2 == 0, "width % 2 == 0", caller_name,
             ": only even size supported for YUV_NV21 and YUV_NV12", 0xf3567575);
  }
  auto image = make(height, width, format != irawimage::FORMAT_GRAY, false, format, true);
  Data& slot = (*image).*getData(format);
  allocateFor(slot.m, format, height, width);
  // create leaves the memory uninitialised, so the fill gives a new buffer defined contents before
  // it is published.
  slot.m.setTo(0);
  markSet(slot);
  return image;
}

ImageT::Ptr ImageT::makeFromIRawImage_no_crop(const void* data, int width, int height, int format,
                                             bool need_stable_results, const std::string& caller_name) {
  // The flag bit says what the data pointer means and is not part of the pixel format, so it is
  // stripped before the range check and the format comparison below.
  const int plain = format & ~kEngineBufferFlag;
  checkFor(validFormat(plain),
           "format == irawimage::FORMAT_GRAY || format == irawimage::FORMAT_RGB || format == "
           "irawimage::FORMAT_BGR || format == irawimage::FORMAT_YUV_NV21 || format == "
           "irawimage::FORMAT_YUV_NV12",
           caller_name, ": got wrong format from given IRawImage", 0x8ff747aa);
  checkFor(width > 0 && height > 0, "width > 0 && height > 0", caller_name, ": got wrong image size", 0xaaa08ac2);
  checkFor(data != nullptr, "image_data", caller_name, ": got NULL data pointer from given IRawImage", 0xdacf2a5b);
  // With the flag set, data is the address of a Ptr, not of pixels. The image behind it is
  // returned as it is, so it keeps its own need_stable_results and the argument has no effect.
  if (format & kEngineBufferFlag) {
    // A handle is only dereferenced once it is known to name a live buffer.
    checkFor(ImageHandleRegistry::contains(data), "registered_image_handle", caller_name,
             ": the handle names no live engine image buffer", 0);
    // Copying the shared pointer keeps the image alive for the caller even if the handle's own
    // reference is dropped later. The pixels are shared, not copied.
    const Ptr image = *static_cast<const Ptr*>(data);
    RASSERT_NOEXPR(image && image->cols == width, 0x05193e50);
    RASSERT_NOEXPR(image->rows == height, 0xa2d64183);
    RASSERT_NOEXPR(image->original_format == plain, 0xbd0d080b);
    return image;
  }
  const auto f = static_cast<Format>(plain);
  // The image is marked external because the matrices below only wrap the caller's memory. That
  // buffer must stay valid for as long as this image reads from it; clone gives an independent
  // copy.
  auto image = make(height, width, f != irawimage::FORMAT_GRAY, true, f, need_stable_results);
  void* pixels = const_cast<void*>(data);
  switch (f) {
    // No row step is passed, so rows are taken as tightly packed: width bytes per row for gray and
    // 3 * width for RGB and BGR. Padded rows would be read skewed.
    case irawimage::FORMAT_GRAY: image->gray_data.m = cv::Mat(height, width, CV_8UC1, pixels); break;
    case irawimage::FORMAT_RGB: image->rgb_data.m = cv::Mat(height, width, CV_8UC3, pixels); break;
    case irawimage::FORMAT_BGR: image->bgr_data.m = cv::Mat(height, width, CV_8UC3, pixels); break;
    default:
      checkFor(height % 2 == 0, "height % 2 == 0", caller_name,
               ": only even size supported for YUV_NV21 and YUV_NV12", 0xb9b5feb2);
      checkFor(width % 2 == 0, "width % 2 == 0", caller_name,
               ": only even size supported for YUV_NV21 and YUV_NV12", 0xce4a4379);
      image->yuvnv21or12_data.m = cv::Mat(height * 3 / 2, width, CV_8UC1, pixels);
      break;
  }
  markSet(image.get()->*getData(f));
  return image;
}

ImageT::Ptr ImageT::makeFromIRawImage(const void* data, int image_width, int image_height, int format,
                                     bool with_crop, int offset_x, int offset_y, int data_width,
                                     int data_height, bool need_stable_results,
                                     const std::string& caller_name) {
  // With a crop, data_width and data_height describe the whole buffer while image_width and
  // image_height describe the window, which has to lie inside it.
  if (with_crop) {
    RASSERT(offset_x >= 0, 0x65518717);
    RASSERT(offset_y >= 0, 0x828c43b6);
    RASSERT(data_width >= image_width + offset_x, 0x9d4f50b3);
    RASSERT(data_height >= image_height + offset_y, 0x40b38cb2);
  } else {
    // Without a crop the offsets and data sizes passed in are ignored and the image size is taken
    // as the buffer size.
    offset_x = offset_y = 0;
    data_width = image_width;
    data_height = image_height;
  }
  Ptr wrapped = makeFromIRawImage_no_crop(data, data_width, data_height, format, need_stable_results, caller_name);
  // A window covering the whole buffer needs no copy, so the wrapper itself is returned and still
  // depends on the caller's memory. A smaller window goes through makeCropAndResize and comes back
  // with its own pixels.
  if (offset_x == 0 && offset_y == 0 && image_width == data_width && image_height == data_height) return wrapped;
  if (isYuv(format)) {
    if (offset_x != 0 || offset_y != 0) {
      // One chroma pair covers a 2 x 2 block of pixels, so an odd offset would start in the middle
      // of a pair.
      checkFor(offset_x % 2 == 0, "offset_x % 2 == 0", caller_name,
               ": YUV_NV21 and YUV_NV12 require even offset_x", 0x197970bb);
      checkFor(offset_y % 2 == 0, "offset_y % 2 == 0", caller_name,
               ": YUV_NV21 and YUV_NV12 require even offset_y", 0xe0784ad2);
    }
    checkFor(image_width % 2 == 0, "image_width % 2 == 0", caller_name,
             ": YUV_NV21 and YUV_NV12 require even image_width", 0xa89399cb);
    checkFor(image_height % 2 == 0, "image_height % 2 == 0", caller_name,
             ": YUV_NV21 and YUV_NV12 require even image_height", 0xa196db46);
  }
  Ptr result = makeCropAndResize(wrapped, cv::Rect(offset_x, offset_y, image_width, image_height), 1.0f);
  // makeCropAndResize rounds YUV sizes up to even numbers, so the size is confirmed here rather
  // than assumed.
  RASSERT(result->rows == image_height, 0x851e118a);
  RASSERT(result->cols == image_width, 0x002649c3);
  return result;
}

ImageT::Ptr ImageT::makeFromMat(cv::Mat bgr_or_gray_image, bool external_data, bool need_stable_results) {
  RASSERT(!bgr_or_gray_image.empty(), 0xd692cf78);
  RASSERT(bgr_or_gray_image.type() == CV_8UC3 || bgr_or_gray_image.type() == CV_8UC1, 0x50c24c31);
  // Rows must follow each other without a gap. A window cut from a wider matrix normally fails
  // this and has to be cloned first.
  RASSERT(bgr_or_gray_image.isContinuous(), 0x87d0d983);
  const bool colored = bgr_or_gray_image.type() == CV_8UC3;
  const Format format = colored ? irawimage::FORMAT_BGR : irawimage::FORMAT_GRAY;
  auto image = make(bgr_or_gray_image.rows, bgr_or_gray_image.cols, colored, external_data, format,
                    need_stable_results);
  Data& slot = image.get()->*getData(format);
  // Copies the header only, so the image and the caller's matrix share pixels. Passing
  // external_data as false promises that the matrix's own reference count keeps them alive, since
  // clone then makes no copy.
  slot.m = bgr_or_gray_image;
  markSet(slot);
  return image;
}

ImageT::Ptr ImageT::makeFromEncodedImage(const unsigned char* data, int data_size, bool need_stable_results,
                                        const std::string& caller_name) {
  checkFor(data != nullptr, "data != __null", caller_name, ": got NULL data pointer", 0xe4f58948);
  checkFor(data_size > 0, "data_size > 0", caller_name, ": got wrong data size", 0xf5734ba8);
  checkEncodedSides(data, data_size, caller_name);
  cv::Mat cv_image;
  try {
    // The flag -1 (IMREAD_UNCHANGED) keeps the alpha channel and bit depth, which are checked
    // below, and leaves the EXIF orientation unapplied, which is why the rotation is done here by
    // hand.
    cv_image = cv::imdecode(cv::Mat(1, data_size, CV_8UC1, const_cast<unsigned char*>(data)), -1);
  } catch (const cv::Exception&) {
    // The decoder's own limits (a side above 2^20, for one) throw: a picture
    // it refuses is one it cannot decode.
  }
  vud::easyexif::EXIFInfo exif;
  exif.clear();
  exif.parseFrom(data, static_cast<unsigned>(data_size));
  if (!cv_image.empty()) {
    // Orientations 5 to 8 swap width and height. For 6, rows abc / def transpose to ad / be / cf,
    // and the horizontal flip gives da / eb / fc, a clockwise quarter turn. A value outside 2 to 8
    // leaves the picture as decoded.
    switch (exif.Orientation) {
      case 2: cv::flip(cv_image, cv_image, 1); break;
      case 3: cv::flip(cv_image, cv_image, -1); break;
      case 4: cv::flip(cv_image, cv_image, 0); break;
      case 5: cv::transpose(cv_image, cv_image); break;
      case 6: cv::transpose(cv_image, cv_image); cv::flip(cv_image, cv_image, 1); break;
      case 7: cv::transpose(cv_image, cv_image); cv::flip(cv_image, cv_image, -1); break;
      case 8: cv::transpose(cv_image, cv_image); cv::flip(cv_image, cv_image, 0); break;
      default: break;
    }
  }
  checkFor(!cv_image.empty(), "!cv_image.empty()", caller_name, ": image decode failed", 0x9fc40b20);
  const int type = cv_image.type();
  // Since the decoder keeps the stored depth, a 16-bit picture arrives as such and is refused here
  // instead of being narrowed silently.
  checkFor(type == CV_8UC1 || type == CV_8UC3 || type == CV_8UC4,
           "cv_image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)) || cv_image.type() == (((0) & "
           "((1 << 3) - 1)) + (((3)-1) << 3)) || cv_image.type() == (((0) & ((1 << 3) - 1)) + (((4)-1) << 3))",
           caller_name, ": image can be only 8-bit with 1, 3, or 4 channels", 0x366282b6);
  // Alpha is dropped only if it carries no information: a single pixel below 255 refuses the whole
  // picture. The other three channels keep their order, so the result is plain BGR.
  if (type == CV_8UC4) {
    cv::Mat bgr(cv_image.rows, cv_image.cols, CV_8UC3);
    for (int r = 0; r < cv_image.rows; ++r) {
      const uchar* in = cv_image.ptr(r);
      uchar* out = bgr.ptr(r);
      for (int c = 0; c < cv_image.cols; ++c) {
        const int alpha = in[4 * c + 3];
        checkFor(alpha == 255, "alpha == 255", caller_name, ": image has non-trivial alpha channel", 0xf61fbb42);
        out[3 * c] = in[4 * c];
        out[3 * c + 1] = in[4 * c + 1];
        out[3 * c + 2] = in[4 * c + 2];
      }
    }
    cv_image = bgr;
  }
  return makeFromMat(cv_image, false, need_stable_results);
}

ImageT::Ptr ImageT::clone(const Ptr& src) {
  RASSERT(src, 0xca9d6224);
  // An image that owns its pixels is returned itself, so clone does not promise separate pixels:
  // writing through the result can change the source.
  if (!src->external_data) return src;
  // Repeated calls share one copy. The flag is tested without the lock first and again under it,
  // so that of two threads arriving together only one makes the copy.
  if (src->own_copy_set.load(std::memory_order_acquire)) return src->own_copy;
  std::lock_guard<std::mutex> lock(src->own_copy_mutex);
  if (src->own_copy_set.load(std::memory_order_acquire)) return src->own_copy;
  auto copy = make(src->rows, src->cols, src->colored, false, src->original_format, src->need_stable_results);
  // Converted slots are shared by header instead of being converted again. This works because a
  // converted slot of an external image has its own pixels; getGray clones the luma plane for that
  // reason.
  for (Data ImageT::*slot : {&ImageT::gray_data, &ImageT::bgr_data, &ImageT::rgb_data, &ImageT::yuvnv21or12_data}) {
    if (isSet((*src).*slot)) {
      ((*copy).*slot).m = ((*src).*slot).m;
      markSet((*copy).*slot);
    }
  }
  Data ImageT::*data = getData(src->original_format);
  RASSERT(data, 0xc977c8d1);
  // The original slot is the one that points into external memory, so the header shared by the
  // loop is replaced with a deep copy.
  const Data& src_original_data = (*src).*data;
  RASSERT(src_original_data.set, 0x825b4129);
  ((*copy).*data).m = src_original_data.m.clone();
  // The pointer must be stored before the flag, because readers that see the flag use own_copy
  // without taking the lock.
  src->own_copy = copy;
  src->own_copy_set.store(true, std::memory_order_release);
  return copy;
}

cv::Mat ImageT::getGray() {
  if (!colored) {
    RASSERT(isSet(gray_data), 0x3d7b5a01);
    return gray_data.m;
  }
  if (isSet(gray_data)) return gray_data.m;
  // Once a copy exists, conversions are done and kept there, so the source and its clone do not
  // both convert the same picture.
  if (own_copy_set.load(std::memory_order_acquire)) return own_copy->getGray();
  std::lock_guard<std::mutex> lock(gray_data.mutex);
  // Another thread may have finished the conversion while this one waited for the lock.
  if (isSet(gray_data)) return gray_data.m;
  cv::Mat gray;
  if (isSet(yuvnv21or12_data)) {
    RASSERT(isYuv(original_format), 0x1c5e2f02);
    // The luma plane already is a gray picture, so this is a view without conversion. For external
    // data it is cloned, or the kept matrix would still point into the caller's buffer after clone
    // shares it.
    gray = yuvnv21or12_data.m.rowRange(0, rows);
    if (external_data) gray = gray.clone();
  } else if (isSet(rgb_data)) {
    // RGB is tested before BGR because an RGB image may also hold a converted BGR slot; gray is
    // then still computed from the original pixels.
    RASSERT(original_format == irawimage::FORMAT_RGB, 0x6a0e8c03);
    cv::cvtColor(rgb_data.m, gray, cv::COLOR_RGB2GRAY);
  } else {
    RASSERT(isSet(bgr_data) && original_format == irawimage::FORMAT_BGR, 0x52d9a404);
    cv::cvtColor(bgr_data.m, gray, cv::COLOR_BGR2GRAY);
  }
  gray_data.m = gray;
  markSet(gray_data);
  return gray_data.m;
}

cv::Mat ImageT::getBGRorGray() {
  if (!colored) {
    RASSERT(isSet(gray_data), 0x9b1f3e05);
    return gray_data.m;
  }
  if (isSet(bgr_data)) return bgr_data.m;
  if (own_copy_set.load(std::memory_order_acquire)) return own_copy->getBGRorGray();
  std::lock_guard<std::mutex> lock(bgr_data.mutex);
  if (isSet(bgr_data)) return bgr_data.m;
  cv::Mat bgr;
  if (isSet(rgb_data)) {
    RASSERT(original_format == irawimage::FORMAT_RGB, 0x0e4b7a06);
    cv::cvtColor(rgb_data.m, bgr, cv::COLOR_RGB2BGR);
  } else {
    RASSERT(isSet(yuvnv21or12_data) && isYuv(original_format), 0x71c2d807);
    // The crop is the whole picture and the output has the same size, so this is a plain full-size
    // conversion. The first argument selects the chroma order.
    yuv::convert_yuv_nv21_2_bgr(original_format == irawimage::FORMAT_YUV_NV12, yuv::NEON,
                                yuvnv21or12_data.m.data, rows, cols, cv::Rect(0, 0, cols, rows), rows,
                                cols, bgr, false);
  }
  bgr_data.m = bgr;
  markSet(bgr_data);
  return bgr_data.m;
}

cv::Mat ImageT::getBGRorRGBorGray() {
  // The channel order of the result depends on earlier calls: an RGB image yields RGB until
  // getBGRorGray fills its BGR slot, and BGR from then on.
  if (isSet(rgb_data) && !isSet(bgr_data)) return rgb_data.m;
  return getBGRorGray();
}

cv::Mat ImageT::getRGBorGray() {
  if (isSet(rgb_data)) return rgb_data.m;
  if (colored) {
    // The clone is needed because getBGRorGray returns the kept matrix by header, and converting
    // in place would swap the channels of the BGR slot. The result is not kept, so each call on
    // such an image converts again.
    cv::Mat rgb = getBGRorGray().clone();
    cv::cvtColor(rgb, rgb, cv::COLOR_BGR2RGB);
    return rgb;
  }
  RASSERT(isSet(gray_data), 0x4f8a2b08);
  return gray_data.m;
}

cv::Mat ImageT::getOriginal() const {
  const Data ImageT::*data = getData(original_format);
  RASSERT(data && isSet(this->*data), 0xe2a61c09);
  return (this->*data).m;
}

ImageT::TempMat ImageT::getEasiestTempMat() const {
  // With need_stable_results only the original slot qualifies, so the answer does not depend on
  // which conversions happened to run before. Otherwise the first filled slot in the order below
  // is taken.
  auto allowed = [&](Format f) { return !need_stable_results || getData(original_format) == getData(f); };
  if (isSet(gray_data) && allowed(irawimage::FORMAT_GRAY)) return {gray_data.m, irawimage::FORMAT_GRAY};
  if (isSet(yuvnv21or12_data) && allowed(irawimage::FORMAT_YUV_NV21)) {
    // Wraps just the luma rows without taking a reference on them, so the returned matrix is valid
    // only while this image lives.
    return {cv::Mat(rows, cols, CV_8UC1, yuvnv21or12_data.m.data), irawimage::FORMAT_GRAY};
  }
  if (isSet(bgr_data) && allowed(irawimage::FORMAT_BGR)) return {bgr_data.m, irawimage::FORMAT_BGR};
  if (isSet(rgb_data) && allowed(irawimage::FORMAT_RGB)) return {rgb_data.m, irawimage::FORMAT_RGB};
  RASSERT_NOEXPR(false, 0x2c7d950a);
  return {};
}

ImageT::Ptr ImageT::makeCropAndResize(const Ptr& src, cv::Rect crop, float scale) {
  RASSERT(src, 0x94cd2dbf);
  RASSERT(scale > 0, 0x8cd353d0);
  RASSERT(scale <= 1, 0x2aa44166);
  RASSERT(crop.x >= 0, 0xbace79c9);
  RASSERT(crop.y >= 0, 0x066ec05e);
  const float w_s = static_cast<float>(crop.width) * scale;
  const float h_s = static_cast<float>(crop.height) * scale;
  RASSERT(int( crop.width * scale ) > 0, 0xd0ab29c8);
  RASSERT(int( crop.height * scale ) >= 0, 0x421e4ad5);
  RASSERT(crop.x + crop.width <= src->cols, 0x7c2d14b6);
  RASSERT(crop.y + crop.height <= src->rows, 0x76cf44cb);
  const bool whole = crop == cv::Rect(0, 0, src->cols, src->rows);
  const bool yuvSource = isYuv(src->original_format);
  int result_rows, result_cols;
  bool result_in_yuv_nv = false;
  if (!yuvSource) {
    // Other formats round to the nearest pixel: a side of 101 at scale 0.5 gives 50.5 and becomes
    // 51.
    result_rows = static_cast<int>(h_s + 0.5f);
    result_cols = static_cast<int>(w_s + 0.5f);
  } else if (whole && crop.width % 2 == 0 && crop.height % 2 == 0 &&
             std::fabs(w_s - static_cast<float>(crop.width / 2)) <= 1.1f &&
             std::fabs(h_s - static_cast<float>(crop.height / 2)) <= 1.1f) {
    // A whole YUV picture scaled to about one half snaps to exactly half and leaves as BGR. For
    // 640 x 480 at 0.501 the targets 320.64 and 240.48 lie within 1.1 of 320 and 240, so the
    // result is 320 x 240.
    result_rows = crop.height / 2;
    result_cols = crop.width / 2;
  } else {
    // Truncates, then rounds up to an even number: 101.7 becomes 102 and 100.9 becomes 100.
    result_rows = (static_cast<int>(h_s) + 1) & ~1;
    result_cols = (static_cast<int>(w_s) + 1) & ~1;
    result_in_yuv_nv = true;
    // Even rounding gives exactly half only from a target at most 1 away from it, and the 1.1
    // margin above already catches those cases.
    RASSERT_NOEXPR(!(whole && 2 * result_rows == src->rows && 2 * result_cols == src->cols), 0x7856a517);
  }
  RASSERT_NOEXPR(result_rows > 0, 0x9023fa64);
  RASSERT_NOEXPR(result_cols > 0, 0x60e648c9);
  const bool keepsSize = result_cols == crop.width && result_rows == crop.height;
  // No resampling is needed, as with a side of 100 at scale 0.999, which rounds back to 100. The
  // result may be the source itself or its shared copy.
  if (whole && keepsSize) return clone(src);

  if (yuvSource) {
    RASSERT(src->rows % 2 == 0, 0x3a61f20b);
    RASSERT(src->cols % 2 == 0, 0x8b02c70c);
    RASSERT(src->colored, 0xd4e9150d);
    RASSERT(isSet(src->yuvnv21or12_data), 0x58c0a30e);
    const bool even_crop = crop.x % 2 == 0 && crop.y % 2 == 0 && crop.width % 2 == 0 && crop.height % 2 == 0;
    RASSERT(even_crop, 0xa7f3640f);
    const cv::Mat& source = src->yuvnv21or12_data.m;
    if (whole && 2 * result_rows == src->rows && 2 * result_cols == src->cols) {
      RASSERT(!result_in_yuv_nv, 0x16d4be10);
      // The result's original format is BGR, not the source's YUV, so code that follows must read
      // original_format from the result. At half size there is exactly one chroma pair per output
      // pixel.
      auto result = make(result_rows, result_cols, src->colored, false, irawimage::FORMAT_BGR,
                         src->need_stable_results);
      yuv::convert_yuv_nv21_2_bgr(src->original_format == irawimage::FORMAT_YUV_NV12, yuv::NEON, source.data,
                                  src->rows, src->cols, crop, result_rows, result_cols, result->bgr_data.m, false);
      markSet(result->bgr_data);
      return result;
    }
    RASSERT(result_in_yuv_nv, 0xc8257911);
    RASSERT(result_rows % 2 == 0, 0x2f96e812);
    RASSERT(result_cols % 2 == 0, 0x9e075713);
    auto result = make(result_rows, result_cols, src->colored, false, src->original_format, src->need_stable_results);
    cv::Mat& out = result->yuvnv21or12_data.m;
    // The memory must exist before the plane views are taken, since they point straight into it.
    out.create(result_rows * 3 / 2, result_cols, CV_8UC1);
    const cv::Mat srcChroma = chromaPlane(source, src->rows, src->rows / 2, src->cols);
    cv::Mat outChroma = chromaPlane(out, result_rows, result_rows / 2, result_cols);
    // The window halves exactly because the crop was checked to be even: x 4, y 2, 8 x 6 becomes
    // 2, 1, 4 x 3 in chroma pairs.
    const cv::Rect chromaWindow(crop.x / 2, crop.y / 2, crop.width / 2, crop.height / 2);
    cv::Mat outLuma = out.rowRange(0, result_rows);
    if (keepsSize) {
      source.rowRange(0, src->rows)(crop).copyTo(outLuma);
      srcChroma(chromaWindow).copyTo(outChroma);
    } else {
      cv::resize(source.rowRange(0, src->rows)(crop), outLuma, cv::Size(result_cols, result_rows), 0, 0,
                 cv::INTER_AREA);
      // The pairs are resized as two-channel pixels, so U and V are averaged separately and keep
      // their stored order.
      cv::resize(srcChroma(chromaWindow), outChroma, cv::Size(result_cols / 2, result_rows / 2), 0, 0,
                 cv::INTER_AREA);
    }
    markSet(result->yuvnv21or12_data);
    return result;
  }

  Data ImageT::*data = getData(src->original_format);
  RASSERT(isSet((*src).*data), 0xf0d1b614);
  auto result = make(result_rows, result_cols, src->colored, false, src->original_format, src->need_stable_results);
  const cv::Mat window = ((*src).*data).m(crop);
  cv::Mat& out = ((*result).*data).m;
  if (keepsSize) {
    // The window is a view into the source with gaps between its rows; the clone gives packed rows
    // independent of the source.
    out = window.clone();
  } else {
    cv::resize(window, out, cv::Size(result_cols, result_rows), 0, 0, cv::INTER_AREA);
    RASSERT(out.cols == result_cols && out.rows == result_rows, 0x63b82a15);
  }
  markSet((*result).*data);
  return result;
}

ImageT::Ptr ImageT::makeResize(const Ptr& src, float scale) {
  RASSERT(src, 0x0b5ec316);
  return makeCropAndResize(src, cv::Rect(0, 0, src->cols, src->rows), scale);
}

ImageT::Ptr ImageT::makeFlipX(const Ptr& src) {
  RASSERT(src, 0x7ad40e17);
  Data ImageT::*data = getData(src->original_format);
  RASSERT(isSet((*src).*data), 0xe61f9b18);
  auto result = make(src->rows, src->cols, src->colored, false, src->original_format, src->need_stable_results);
  const cv::Mat& source = ((*src).*data).m;
  cv::Mat& out = ((*result).*data).m;
  if (isYuv(src->original_format)) {
    RASSERT(src->rows % 2 == 0, 0x44a07d19);
    RASSERT(src->cols % 2 == 0, 0x93c8161a);
    // Allocated up front so that both flips write through views into this one matrix.
    out.create(src->rows * 3 / 2, src->cols, CV_8UC1);
    cv::Mat outLuma = out.rowRange(0, src->rows);
    cv::flip(source.rowRange(0, src->rows), outLuma, 1);
    // Pairs move as units, so each keeps its chroma order.
    cv::Mat outChroma = chromaPlane(out, src->rows, src->rows / 2, src->cols);
    cv::flip(chromaPlane(source, src->rows, src->rows / 2, src->cols), outChroma, 1);
  } else {
    cv::flip(source, out, 1);
  }
  markSet((*result).*data);
  return result;
}

ImageT::Ptr ImageT::warpAffine(bool gray_is_enough, const Ptr& src, const cv::Matx<float, 2, 3>& transform_m,
                               cv::Size dsize, bool antialiasing, int flags, int border_mode,
                               const cv::Scalar& border_value) {
  RASSERT(src, 0x5e27c41b);
  // Only a possible colour result needs an even width, because half a chroma pair cannot be
  // stored.
  if (!gray_is_enough) RASSERT(dsize.width % 2 == 0, 0xb3f9021c);
  const cv::Matx<float, 2, 3>& m = transform_m;
  // Refuses a matrix whose linear part is close to zero. For a uniform scale s the sum is 2 * s *
  // s, so s has to exceed about 0.0022.
  RASSERT(m(0, 0) * m(0, 0) + m(0, 1) * m(0, 1) + m(1, 0) * m(1, 0) + m(1, 1) * m(1, 1) > 1e-5f, 0x27e0d51d);

  // gray_is_enough permits a gray result but does not promise one. A converted gray slot is used
  // only without need_stable_results, since its presence depends on earlier calls; YUV luma
  // belongs to the original and always qualifies.
  const bool grayPath = !src->colored ||
                        (gray_is_enough && isSet(src->gray_data) && !src->need_stable_results) ||
                        (gray_is_enough && isSet(src->yuvnv21or12_data));
  if (grayPath) {
    cv::Mat source;
    if (isSet(src->gray_data)) {
      source = src->gray_data.m;
    } else if (isSet(src->yuvnv21or12_data)) {
      source = src->yuvnv21or12_data.m.rowRange(0, src->rows);
    }
    RASSERT(!source.empty(), 0x8d4c6a1e);
    // The border colour is given as B, G, R and reduced with the usual luma weights. A gray border
    // needs all three components: (100, 100, 100) gives 100, while (100, 0, 0) gives about 11.
    const double grey = 0.114f * border_value[0] + 0.587f * border_value[1] + 0.299f * border_value[2];
    auto result = make(dsize.height, dsize.width, false, false, irawimage::FORMAT_GRAY, src->need_stable_results);
    imaget::warpAffine(source, result->gray_data.m, transform_m, dsize, antialiasing, flags, border_mode,
                       cv::Scalar(grey, 0, 0, 0));
    markSet(result->gray_data);
    return result;
  }

  auto result = make(dsize.height, dsize.width, true, false, src->original_format, src->need_stable_results);
  Data ImageT::*data = getData(src->original_format);
  RASSERT(isSet((*src).*data), 0x1fb6e31f);
  const cv::Mat& source = ((*src).*data).m;
  if (isYuv(src->original_format)) {
    RASSERT(dsize.width % 2 == 0, 0xc5a84720);
    const double b = static_cast<float>(border_value[0]), g = static_cast<float>(border_value[1]),
                 r = static_cast<float>(border_value[2]);
    auto level = [](double v) { return static_cast<double>(std::min(255L, std::max(0L, std::lrint(v)))); };
    // The border has to be converted as well, to video-range YUV: black becomes 16, 128, 128 and
    // white 235, 128, 128. Zeros in the planes would not show as black.
    const double yb = level(0.25695 * r + 0.50442 * g + 0.09773 * b + 16);
    const double ub = level(-0.14821 * r - 0.29095 * g + 0.43917 * b + 128);
    const double vb = level(0.43917 * r - 0.36789 * g - 0.07128 * b + 128);
    const int dst_rows = dsize.height, dst_cols = dsize.width;
    // Rounded up so that an odd height keeps chroma for its last line: 5 rows need 3 chroma rows,
    // and (5 * 3 + 1) / 2 = 8 rows hold both planes.
    const int chroma_rows = (dst_rows + 1) / 2;
    cv::Mat& out = result->yuvnv21or12_data.m;
    out.create((dst_rows * 3 + 1) / 2, dst_cols, CV_8UC1);
    cv::Mat outLuma = out.rowRange(0, dst_rows);
    // The view already has the output's size and type, so the warp writes into it instead of
    // allocating a new matrix, which would leave the result unfilled.
    imaget::warpAffine(source.rowRange(0, src->rows), outLuma, transform_m, dsize, antialiasing, flags,
                       border_mode, cv::Scalar(yb, 0, 0, 0));
    cv::Matx<float, 2, 3> half = transform_m;
    // On the half-size chroma plane the linear part stays the same but distances halve: a shift of
    // 10 pixels is a shift of 5 pairs.
    half(0, 2) /= 2;
    half(1, 2) /= 2;
    cv::Mat outChroma = chromaPlane(out, dst_rows, chroma_rows, dst_cols);
    const bool nv12 = src->original_format == irawimage::FORMAT_YUV_NV12;
    // The border pair must follow the stored order, U first for NV12 and V first for NV21.
    imaget::warpAffine(chromaPlane(source, src->rows, src->rows / 2, src->cols), outChroma, half,
                       cv::Size(dst_cols / 2, chroma_rows), antialiasing, flags, border_mode,
                       nv12 ? cv::Scalar(ub, vb, 0, 0) : cv::Scalar(vb, ub, 0, 0));
  } else {
    imaget::warpAffine(source, ((*result).*data).m, transform_m, dsize, antialiasing, flags, border_mode,
                       border_value);
  }
  markSet((*result).*data);
  return result;
}

ImageT::Ptr ImageT::warpAffine(bool gray_is_enough, const Ptr& src, const cv::Mat& transform_m, cv::Size dsize,
                               bool antialiasing, int flags, int border_mode, const cv::Scalar& border_value) {
  RASSERT(src, 0x3e9a7c21);
  RASSERT(!transform_m.empty(), 0x6b15f822);
  // The elements are read as raw floats, so a double matrix, such as the one
  // cv::getRotationMatrix2D returns, has to be converted by the caller.
  RASSERT(transform_m.type() == CV_32FC1, 0xd2c04b23);
  RASSERT(transform_m.rows == 2, 0x49e71024);
  RASSERT(transform_m.cols == 3, 0x80f3a925);
  cv::Matx<float, 2, 3> m;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 3; ++c) m(r, c) = transform_m.at<float>(r, c);
  }
  return warpAffine(gray_is_enough, src, m, dsize, antialiasing, flags, border_mode, border_value);
}

void warpAffine(cv::InputArray src, cv::OutputArray dst, const cv::Matx<float, 2, 3>& M, const cv::Size& dsize,
                const bool& antialiasing, const int& flags, const int& border_mode, const cv::Scalar& border_value) {
  if (!antialiasing) {
    cv::warpAffine(src, dst, M, dsize, flags, border_mode, border_value);
    return;
  }
  // Antialiasing works on the inverse map, from destination to source, because its scale tells how
  // many source pixels one output pixel spans.
  cv::Matx<float, 2, 3> mi = M;
  int f = flags;
  if (!(f & cv::WARP_INVERSE_MAP)) {
    cv::invertAffineTransform(M, mi);
    f |= cv::WARP_INVERSE_MAP;
  }
  // With antialiasing, the only interpolation accepted is plain linear; other flags fail here.
  RASSERT(f == (cv::INTER_LINEAR | cv::WARP_INVERSE_MAP), 0x15cb6e26);
  // Root mean square scale of the inverse map, in source pixels per output pixel. Shrinking to one
  // sixth gives sqrt((36 + 36) / 2) = 6.
  const float s = std::sqrt((mi(0, 0) * mi(0, 0) + mi(0, 1) * mi(0, 1) + mi(1, 0) * mi(1, 0) +
                             mi(1, 1) * mi(1, 1)) / 2);
  // Up to a step of 2, linear sampling alone is used and the extra pass is skipped.
  if (s <= 2) {
    cv::warpAffine(src, dst, mi, dsize, f, border_mode, border_value);
    return;
  }
  // Finds the smallest factor, at least 2, that brings the sampling step down to 2 or less: a
  // scale of 6 gives 3. The temporary picture holds k * k times the output's pixels, so strong
  // shrinking costs memory.
  int k = 2;
  while (2.0f * static_cast<float>(k) < s) ++k;
  const float kf = static_cast<float>(k);
  cv::Matx<float, 2, 3> fine = mi;
  for (int i = 0; i < 2; ++i) {
    fine(i, 0) = mi(i, 0) / kf;
    fine(i, 1) = mi(i, 1) / kf;
    // Shifts the fine grid so that each k x k block is centred on its output pixel. With k = 3, a
    // scale of 6 and no shift, the step is 2 and the offset -2: fine pixels 0, 1, 2 sample at -2,
    // 0, 2, which average to 0.
    fine(i, 2) = mi(i, 2) - 0.5f * (mi(i, 0) + mi(i, 1)) * (kf - 1) / kf;
  }
  cv::Mat temporary;
  cv::warpAffine(src, temporary, fine, cv::Size(k * dsize.width, k * dsize.height), f, border_mode, border_value);
  // The reduction is by the whole factor k, so each output pixel is the mean of its own k x k
  // block.
  cv::resize(temporary, dst, dsize, 0, 0, cv::INTER_AREA);
}

}  // namespace imaget
