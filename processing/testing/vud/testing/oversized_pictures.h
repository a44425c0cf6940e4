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

}  // namespace vud::testing
