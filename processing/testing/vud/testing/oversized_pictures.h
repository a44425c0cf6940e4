// Encoded pictures whose headers promise far more than their bytes hold, as
// found by fuzzing the engine's image intake, made here rather than kept as
// binary files.
#pragma once

#include <cstdint>
#include <vector>

namespace vud::testing {

// A 16 x 24 grey JPEG whose frame header says 32768 x 32768, cut right
// after its scan header (a few hundred bytes).
std::vector<unsigned char> oversizedJpeg();

// A whole, valid PNG of width x height with a two-colour palette whose first
// colour, transparent, fills it (about 130 KB at 32768 x 32768).
std::vector<unsigned char> oversizedPng(uint32_t width = 32768, uint32_t height = 32768);

// A 64 x 48 colour JPEG cut in the middle of its scan: a decoder fills the
// missing lines with grey.
std::vector<unsigned char> cutJpeg();

// A grey progressive JPEG of width x height, all coefficients zero, in
// `scans` scans (at least 2): the DC scan, one AC scan, then the same AC
// refinement scan over and over. Every scan is a pass over the whole
// picture, so decoding costs scans x pixels, whatever few bytes the file
// has (about 100 bytes a scan, and a bit a block for the DC scan).
std::vector<unsigned char> manyScansJpeg(uint32_t width, uint32_t height, int scans);

// A little-endian grey uncompressed TIFF of width x height in tiles of
// tileWidth x tileLength. With `whole` every tile holds its bytes; without,
// the one tile offset points at 16 bytes, as a file that only wants the
// decoder to allocate a tile would.
std::vector<unsigned char> tiledTiff(uint32_t width, uint32_t height, uint32_t tileWidth,
                                     uint32_t tileLength, bool whole = true);

// A little-endian grey uncompressed TIFF of width x height in strips of
// rowsPerStrip rows (above the height, or 2^32 - 1, is one strip).
std::vector<unsigned char> stripTiff(uint32_t width, uint32_t height, uint32_t rowsPerStrip);

// A strip TIFF whose directory gives each side twice, 48 x 32 first with
// the pixels for that, then 16 x 16: the decoder takes the first (and with
// 30000 x 30000 first would allocate 900 MB).
std::vector<unsigned char> repeatedSidesTiff();

}  // namespace vud::testing
