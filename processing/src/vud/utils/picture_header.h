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
//
// Pixels are not the only cost a header sets: a JPEG decoder passes over the
// whole picture once per scan, and a TIFF decoder allocates a whole tile
// whatever the picture's sides. `judgePicture` is the one verdict every
// entry that decodes encoded bytes follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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
  // JPEG: the scans before the end-of-image marker (or the end of the data).
  uint64_t scans = 0;
  // TIFF: the sides of its tiles; both 0 when it is stored in strips, whose
  // buffer the decoder sizes by the picture.
  uint64_t tileWidth = 0;
  uint64_t tileLength = 0;
};

// The most pixels a picture may have to be decoded: 8192 x 8192, far beyond
// any camera frame (a 4K frame has 8.3 million).
constexpr uint64_t kMaxPicturePixels = uint64_t{1} << 26;

// The most scans a JPEG may have, far above what encoders write: their
// progressive scripts have 6 (grey) to 10 (colour) scans, 18 for four
// components. Each scan costs a pass over the whole picture, so hundreds of
// scans of a few bytes each hold a thread for many seconds.
constexpr uint64_t kMaxJpegScans = 100;

// A TIFF tile may hold the picture (its sides rounded up to 16, as tiles
// are) or this many pixels, whichever is more: writers tile small pictures
// in 256 x 256 tiles, and the decoder allocates a whole tile, four bytes a
// pixel for 8-bit samples, before it reads one.
constexpr uint64_t kMinTileBoundPixels = uint64_t{1} << 20;

enum class PictureRefusal {
  kNone,
  kUnreadable,     // unknown format, or a cut or malformed header
  kTooManyPixels,  // above kMaxPicturePixels
  kEndsEarly,      // JPEG data without its end
  kTooManyScans,   // JPEG above kMaxJpegScans
  kTileTooLarge,   // TIFF tile above the picture and kMinTileBoundPixels
};

struct PictureVerdict {
  PictureRefusal refusal = PictureRefusal::kNone;
  // What the header gives and why that is refused ("the header gives a PNG
  // picture of 32768 x 32768 pixels, above the bound of 67108864 pixels");
  // empty for kNone and kUnreadable.
  std::string reason;
};

// Never throws; `data` may be null when `size` is 0.
PictureHeader readPictureHeader(const unsigned char* data, size_t size);

// "JPEG", "PNG", ...; "unknown" for kUnknown.
const char* pictureFormatName(PictureFormat format);

// Whether a picture with this header may be decoded, and if not, why.
PictureVerdict judgePicture(const PictureHeader& header);

}  // namespace vud::utils
