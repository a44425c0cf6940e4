// An image given by pointer over a pixel array it owns.
#pragma once

#include <cstdint>

#include "deze/raw_image.h"

namespace deze::image {

class Image : public IRawImage {
 public:
  // Takes `data` (allocated with new[]) over.
  Image(int32_t height, int32_t width, Format format, unsigned char* data)
      : height_(height), width_(width), format_(format), data_(data) {}
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() override { delete[] data_; }

  const unsigned char* data() const override { return data_; }
  int32_t width() const override { return width_; }
  int32_t height() const override { return height_; }
  Format format() const override { return format_; }

 private:
  int32_t height_;
  int32_t width_;
  Format format_;
  unsigned char* data_;
};

}  // namespace deze::image
