// The data-buffer and image entries. A buffer the entries allocate comes
// from the C allocator and is freed after the last tree holding it drops
// it; the image entries convert straight into the "blob" buffer they hand
// to the tree, and only read what the caller gave them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "capi/exported_frame.h"
#include "image/image_t.h"

using vud::capi::Context;
using vud::capi::contextOf;
using vud::capi::guarded;
using vud::capi::handleOf;
using vud::capi::readOf;

namespace {

using Bytes = std::shared_ptr<unsigned char>;

Bytes allocatedBytes(uint64_t size) {
  auto* bytes = static_cast<unsigned char*>(std::malloc(size));
  if (bytes == nullptr) throw std::bad_alloc();
  // The deleter frees the bytes also when the count block cannot be made.
  return Bytes(bytes, [](unsigned char* p) { std::free(p); });
}

// Stores `bytes` as the handle's value and returns their address.
unsigned char* hold(HContext ctx, Bytes bytes) {
  unsigned char* address = bytes.get();
  contextOf(ctx) = std::move(bytes);
  return address;
}

unsigned char* holdCopy(HContext ctx, const unsigned char* data, uint64_t size) {
  Bytes copy = allocatedBytes(size);
  std::memcpy(copy.get(), data, size);
  return hold(ctx, std::move(copy));
}

// The "blob" of an image of rows x cols red-green-blue pixels, with a
// matrix header over its bytes to convert into.
struct Blob {
  Blob(int rows, int cols)
      : bytes(allocatedBytes(static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) * 3)),
        pixels(rows, cols, CV_8UC3, bytes.get()) {}

  Bytes bytes;
  cv::Mat pixels;
};

// The image form every block reads, around `blob`.
HContext imageContext(Blob blob) {
  // OpenCV gives a ready header of the right size and type back untouched;
  // anything else would leave the blob unwritten.
  if (blob.pixels.data != blob.bytes.get())
    throw std::logic_error("the image conversion did not write into its blob");
  auto out = std::make_unique<Context>();
  Context& image = (*out)["image"];
  image["shape"] =
      Context{static_cast<long>(blob.pixels.rows), static_cast<long>(blob.pixels.cols), 3L};
  image["blob"] = std::move(blob.bytes);
  image["dtype"] = "uint8_t";
  image["format"] = "NDARRAY";
  (*out)["objects"];
  return handleOf(out.release());
}

// Frame formats of createFromFrame.
enum FrameFormat : int32_t { kBGR = 0, kRGB = 1, kBGRA = 2, kNV21 = 3, kNV12 = 4, kNV21toRGB = 5 };

[[noreturn]] void wrongFrameSize(int32_t width, int32_t height) {
  vud::utils::rassert::failHint("width > 0 && height > 0",
                                "Context::createFromFrame: got wrong frame size = " +
                                    std::to_string(width) + "x" + std::to_string(height),
                                "", 0);
}

// The caller's frame as a matrix header; only ever read.
cv::Mat frameOf(const void* data, int32_t width, int32_t height, int32_t format) {
  int type = CV_8UC1;
  int rows = height;
  switch (format) {
    case kBGR:
    case kRGB:
      type = CV_8UC3;
      break;
    case kBGRA:
      type = CV_8UC4;
      break;
    case kNV21:
    case kNV12:
    case kNV21toRGB:
      rows = static_cast<int>(static_cast<int64_t>(height) * 3 / 2);
      break;
    default:
      RASSERT_HINT(false, 0x0a7b21dc, "Wrong frame format", "");
  }
  const int64_t bytes = static_cast<int64_t>(rows) * width * CV_ELEM_SIZE(type);
  if (bytes > std::numeric_limits<int32_t>::max()) wrongFrameSize(width, height);
  return cv::Mat(rows, width, type, const_cast<void*>(data));
}

// Converts `frame` by its format into `out` (red-green-blue, or
// blue-green-red for NV21 and NV12), never in place.
void convertFrame(const cv::Mat& frame, int32_t format, cv::Mat& out) {
  switch (format) {
    case kBGR:
      cv::cvtColor(frame, out, cv::COLOR_BGR2RGB);
      break;
    case kRGB:
      frame.copyTo(out);
      break;
    case kBGRA:
      cv::cvtColor(frame, out, cv::COLOR_BGRA2RGB);
      break;
    case kNV21:
      cv::cvtColor(frame, out, cv::COLOR_YUV2BGR_NV21);
      break;
    case kNV12:
      cv::cvtColor(frame, out, cv::COLOR_YUV2BGR_NV12);
      break;
    default:
      // The same arithmetic as NV21 to blue-green-red, channels written the
      // other way round.
      cv::cvtColor(frame, out, cv::COLOR_YUV2RGB_NV21);
      break;
  }
}

}  // namespace

unsigned char* VUDContext_putDataPtr(HContext ctx, unsigned char* data, uint64_t size,
                                     VUDException** eh) {
  return guarded(eh, 0x4c551e44, [&]() -> unsigned char* {
    if (data == nullptr) return nullptr;
    if (size != 0) return holdCopy(ctx, data, size);
    // The caller's own bytes: held, never freed.
    return hold(ctx, Bytes(data, [](unsigned char*) {}));
  });
}

unsigned char* VUDContext_putConstDataPtr(HContext ctx, const unsigned char* data, uint64_t size,
                                          VUDException** eh) {
  return guarded(eh, 0x4c551e44, [&]() -> unsigned char* {
    if (size == 0) throw std::runtime_error("const data should be copied but copy size is zero");
    if (data == nullptr) return nullptr;
    return holdCopy(ctx, data, size);
  });
}

unsigned char* VUDContext_allocDataPtr(HContext ctx, uint64_t size, VUDException** eh) {
  return guarded(eh, 0x4655ae44, [&]() -> unsigned char* {
    if (size == 0) return nullptr;
    return hold(ctx, allocatedBytes(size));
  });
}

unsigned char* VUDContext_getDataPtr(HContext ctx, VUDException** eh) {
  return guarded(eh, 0x51228370, [&] { return readOf(ctx).as<Bytes>().get(); });
}

HContext VUDContext_createFromEncodedImage(const void* data, int32_t size, VUDException** eh) {
  return guarded(eh, 0x56234802, [&] {
    const auto decoded = imaget::ImageT::makeFromEncodedImage(
        static_cast<const unsigned char*>(data), size, false, "Context::createFromEncodedImage");
    const cv::Mat image = decoded->getRGBorGray();
    RASSERT_HINT(image.channels() != 1, 0x56234804, "Can't convert gray image to RGB", "");
    Blob blob(image.rows, image.cols);
    image.copyTo(blob.pixels);
    return imageContext(std::move(blob));
  });
}

HContext VUDContext_createFromFrame(const void* data, int32_t width, int32_t height, int32_t format,
                                    int32_t baseAngle, VUDException** eh) {
  return guarded(eh, 0x56234803, [&] {
    RASSERT_HINT(data != nullptr, 0xe4f58949, "Context::createFromFrame: got NULL data pointer",
                 "");
    RASSERT_HINT(baseAngle >= 0 && baseAngle < 4, 0xf5734ba9,
                 "Context::createFromFrame: got wrong baseAngle = " + std::to_string(baseAngle),
                 "");
    if (width <= 0 || height <= 0) wrongFrameSize(width, height);
    const cv::Mat frame = frameOf(data, width, height, format);
    const bool upright = baseAngle == 0 || baseAngle == 3;
    Blob blob(upright ? height : width, upright ? width : height);
    if (baseAngle == 0) {
      convertFrame(frame, format, blob.pixels);
    } else {
      // Turned from the frame itself when there is nothing to convert.
      cv::Mat converted;
      if (format == kRGB)
        converted = frame;
      else
        convertFrame(frame, format, converted);
      static const cv::RotateFlags kTurns[] = {cv::ROTATE_90_CLOCKWISE,
                                               cv::ROTATE_90_COUNTERCLOCKWISE, cv::ROTATE_180};
      cv::rotate(converted, blob.pixels, kTurns[baseAngle - 1]);
    }
    return imageContext(std::move(blob));
  });
}
