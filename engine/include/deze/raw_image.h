// Images handed to the engine by pointer: the IRawImage interface with the
// engine's pixel formats, and RawImage, the plain record that frame and
// capture entries take.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "deze/complex_object.h"
#include "deze/error.h"
#include "deze/light_shared_ptr.h"

namespace deze {

class IRawImage {
 public:
  enum Format : int32_t {
    FORMAT_GRAY = 0,
    FORMAT_RGB = 1,
    FORMAT_BGR = 2,
    FORMAT_YUV_NV21 = 3,
    FORMAT_YUV_NV12 = 4,
  };

  virtual ~IRawImage() = default;
  virtual const unsigned char* data() const = 0;
  virtual int32_t width() const = 0;
  virtual int32_t height() const = 0;
  virtual Format format() const = 0;
};

// A pixel buffer allocated by the engine (its image object is `impl`); a
// RawImage over its pixels passes the image object instead of the pixels.
class InternalImageBuffer : public ComplexObject,
                            public object_with_ref_counter<InternalImageBuffer> {
 public:
  InternalImageBuffer(light_shared_ptr<import::DllHandle> dll_handle, void* impl,
                      unsigned char* data, int32_t width, int32_t height, IRawImage::Format format)
      : ComplexObject(std::move(dll_handle), impl),
        data(data),
        width(width),
        height(height),
        format(format) {}

  unsigned char* const data;
  const int32_t width;
  const int32_t height;
  const IRawImage::Format format;
};

class RawImage {
 public:
  // What an entry takes for an image.
  struct CapiData {
    const void* data;
    int32_t width;
    int32_t height;
    int32_t format;
    int32_t with_crop;
    int32_t crop_offset_x;
    int32_t crop_offset_y;
    int32_t crop_data_width;
    int32_t crop_data_height;
  };

  // With `size` 0 the record points at the caller's pixels, which must
  // outlive it; with `size` n > 0 it keeps its own copy of n bytes.
  RawImage(int32_t width, int32_t height, IRawImage::Format format, const void* data,
           size_t size = 0)
      : data(static_cast<const unsigned char*>(data)),
        width(width),
        height(height),
        format(format) {
    if (size > 0) {
      owned_pixels.resize(size);
      std::memcpy(owned_pixels.data(), data, size);
      this->data = owned_pixels.data();
    }
  }
  // The copy points at its own pixels when it owns them.
  RawImage(const RawImage& other)
      : data(other.data),
        width(other.width),
        height(other.height),
        format(other.format),
        with_crop(other.with_crop),
        crop_offset_x(other.crop_offset_x),
        crop_offset_y(other.crop_offset_y),
        crop_data_width(other.crop_data_width),
        crop_data_height(other.crop_data_height),
        internal_buffer(other.internal_buffer),
        owned_pixels(other.owned_pixels) {
    if (!owned_pixels.empty()) data = owned_pixels.data();
  }
  RawImage& operator=(const RawImage&) = delete;

  // The record for an entry call. Throws deze::Error for null pixels and
  // for an internal buffer that does not match the image; over an internal
  // buffer the format carries bit 0x8000 and the data pointer is the
  // buffer's engine image object.
  CapiData makeCapiData() const {
    CapiData capi{data,
                  width,
                  height,
                  static_cast<int32_t>(format),
                  with_crop,
                  crop_offset_x,
                  crop_offset_y,
                  crop_data_width,
                  crop_data_height};
    if (data == nullptr) fail("data", "RawImage with NULL data used", 0x02a169c4);
    if (!internal_buffer) return capi;
    const InternalImageBuffer& buffer = *internal_buffer;
    if (data != buffer.data) {
      fail("data == internal_image_buffer->data",
           "RawImage data does not match corresponding InternalImageBuffer", 0xb0be4ddd);
    }
    if (width != buffer.width) {
      fail("width == internal_image_buffer->width",
           "RawImage width does not match corresponding InternalImageBuffer", 0x951aadf1);
    }
    if (height != buffer.height) {
      fail("height == internal_image_buffer->height",
           "RawImage height does not match corresponding InternalImageBuffer", 0x88d7c6fc);
    }
    if (format != buffer.format) {
      fail("format == internal_image_buffer->format",
           "RawImage format does not match corresponding InternalImageBuffer", 0xd7008c02);
    }
    capi.format |= 0x8000;
    capi.data = buffer.impl;
    return capi;
  }

  const unsigned char* data;
  int32_t width;
  int32_t height;
  IRawImage::Format format;
  bool with_crop = false;
  int32_t crop_offset_x = -1;
  int32_t crop_offset_y = -1;
  int32_t crop_data_width = -1;
  int32_t crop_data_height = -1;
  light_shared_ptr<InternalImageBuffer> internal_buffer;
  std::vector<unsigned char> owned_pixels;

 private:
  [[noreturn]] static void fail(const char* expression, const char* reason, uint32_t code) {
    throw Error(code, std::string("Assertion '") + expression + "' failed (" + reason +
                          "), error code: " + detail::errorCodeText(code) + ".");
  }
};

}  // namespace deze
