// The sides of an encoded picture, read from its header without decoding a
// pixel. A decoder allocates the whole picture from the sides its header
// states before it reads any pixel data, so a few hundred bytes can ask for
// gigabytes; callers read the sides first and refuse what is too large.
//
// Read: JPEG (the first frame header; the marker walk also tells whether
// the data reaches its end-of-image marker), PNG (IHDR), BMP, TIFF and
// BigTIFF (the first image's directory), binary and plain PBM/PGM/PPM, and
// WebP (lossy, lossless and extended). Any other format is `kUnknown`: its
// sides cannot be bounded, so callers do not decode it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vud::utils {

enum class PictureFormat { kUnknown, kJpeg, kPng, kBmp, kTiff, kPnm, kWebp };

struct PictureHeader {
  PictureFormat format = PictureFormat::kUnknown;
  // Both 0 when the header of a known format is cut or malformed.
  uint64_t width = 0;
  uint64_t height = 0;
  // JPEG: the data ends before the end-of-image marker; a decoder would
  // fill the missing part of the picture with grey and report success.
  bool endsEarly = false;
};

// The most pixels a picture may have to be decoded: 8192 x 8192, far beyond
// any camera frame (a 4K frame has 8.3 million).
constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 26;

// Never throws; `data` may be null when `size` is 0.
PictureHeader readPictureHeader(const unsigned char* data, size_t size);

// "JPEG", "PNG", ...; "unknown" for kUnknown.
const char* pictureFormatName(PictureFormat format);

}  // namespace vud::utils
