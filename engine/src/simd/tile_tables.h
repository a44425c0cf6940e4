// The input and output tables of the fast (tiled) convolution F(m, k), as
// the nearest floats of the Toom–Cook fractions for the points 0, 1, −1, 2,
// −2, 3, −3 and infinity; row-major, Bᵀ α × α and Aᵀ m × α with α = m + k − 1.
// Plain data, shared by the four-lane kernel and the wide ones, which must
// run the same entries in the same order.
#pragma once

namespace vud::simd::tile_tables {

inline constexpr float kBt4[16] = {1, 0, -1, 0,  0, 1, 1, 0,  0, -1, 1, 0,  0, -1, 0, 1};
inline constexpr float kBt6[36] = {4, 0, -5, 0,  1, 0,  0, -4, -4, 1,  1, 0,
                                   0, 4, -4, -1, 1, 0,  0, -2, -1, 2,  1, 0,
                                   0, 2, -1, -2, 1, 0,  0, 4,  0,  -5, 0, 1};
inline constexpr float kBt8[64] = {
    36, 0,   -49, 0,   14,  0,  -1, 0,  0, 36,  36, -13, -13, 1,  1, 0,
    0,  -36, 36,  13,  -13, -1, 1,  0,  0, 18,  9,  -20, -10, 2,  1, 0,
    0,  -18, 9,   20,  -10, -2, 1,  0,  0, 12,  4,  -15, -5,  3,  1, 0,
    0,  -12, 4,   15,  -5,  -3, 1,  0,  0, -36, 0,  49,  0,   -14, 0, 1};

// Aᵀ of F(2, 3), F(4, 3), F(6, 3), F(2, 5) and F(4, 5).
inline constexpr float kAt23[8] = {1, 1, 1, 0,  0, 1, -1, 1};
inline constexpr float kAt43[24] = {1, 1, 1,  1, 1,  0,  0, 1, -1, 2, -2, 0,
                                    0, 1, 1,  4, 4,  0,  0, 1, -1, 8, -8, 1};
inline constexpr float kAt63[48] = {
    1, 1, 1,  1,  1,   1,  1,    0,  0, 1, -1, 2,  -2,  3,  -3,   0,
    0, 1, 1,  4,  4,   9,  9,    0,  0, 1, -1, 8,  -8,  27, -27,  0,
    0, 1, 1,  16, 16,  81, 81,   0,  0, 1, -1, 32, -32, 243, -243, 1};
inline constexpr float kAt25[12] = {1, 1, 1, 1, 1, 0,  0, 1, -1, 2, -2, 1};
inline constexpr float kAt45[32] = {1, 1, 1,  1, 1,  1,  1,   0,  0, 1, -1, 2, -2, 3,  -3,  0,
                                    0, 1, 1,  4, 4,  9,  9,   0,  0, 1, -1, 8, -8, 27, -27, 1};

}  // namespace vud::simd::tile_tables
