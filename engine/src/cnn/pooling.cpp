#include "cnn/pooling.h"

#include "simd/lanes.h"
#include "vud/utils/rassert.h"

namespace vud::cnn::meat_simd128 {

namespace lanes = vud::simd;
using utils::binaryio::loadIntBin;
using utils::rassert::failPlain;

namespace spatial_max_avg_pooling {

template <int reduction>
void spatial_t_pooling(FloatsAllocator* allocator, const Data& input, uint64_t rows_padding,
                       uint64_t cols_padding, uint64_t kernel_rows, uint64_t kernel_cols,
                       uint64_t d_row, uint64_t d_col, Data& output) {
  static_assert(reduction == 1 || reduction == 2, "1 is the maximum, 2 the average");
  const uint64_t input_rows = input.size().rows;
  const uint64_t input_cols = input.size().cols;
  const uint64_t channels = input.size().channels;
  RASSERT(input_rows >= kernel_rows, 0x00000000);
  RASSERT(input_cols >= kernel_cols, 0x00000000);
  // The layers refuse zero steps at load; a direct call must not divide by zero.
  RASSERT(d_row > 0 && d_col > 0, 0x00000000);
  const uint64_t output_rows = (input_rows + 2 * rows_padding - kernel_rows) / d_row + 1;
  const uint64_t output_cols = (input_cols + 2 * cols_padding - kernel_cols) / d_col + 1;
  checkElementCount(channels, output_rows, output_cols);
  output.resize(Size{channels, output_rows, output_cols}, allocator);
  RASSERT((channels < 4) || (channels % 4 == 0), 0x00000000);

  const float* in = input.ptr();
  float* out = output.ptr();
  const bool in_lanes = channels >= 4;
  const float scale = 1.0f / static_cast<float>(kernel_rows * kernel_cols);
  // Record values are below 2^31, so window positions fit 64 bits.
  const auto rows = static_cast<int64_t>(input_rows);
  const auto cols = static_cast<int64_t>(input_cols);
  for (uint64_t y = 0; y < output_rows; ++y) {
    const int64_t top = static_cast<int64_t>(y * d_row) - static_cast<int64_t>(rows_padding);
    for (uint64_t x = 0; x < output_cols; ++x) {
      const int64_t left = static_cast<int64_t>(x * d_col) - static_cast<int64_t>(cols_padding);
      float* o = out + (y * output_cols + x) * channels;
      const float start = reduction == 1 ? -1e9f : 0.0f;
      for (uint64_t c = 0; c < channels; ++c) o[c] = start;
      for (int64_t i = 0; i < static_cast<int64_t>(kernel_rows); ++i) {
        const int64_t iy = top + i;
        if (iy < 0 || iy >= rows) continue;
        for (int64_t j = 0; j < static_cast<int64_t>(kernel_cols); ++j) {
          const int64_t ix = left + j;
          if (ix < 0 || ix >= cols) continue;
          const float* cell = in + (static_cast<uint64_t>(iy) * input_cols + static_cast<uint64_t>(ix)) * channels;
          if (in_lanes) {
            for (uint64_t c = 0; c < channels; c += 4) {
              const lanes::f32x4 v = lanes::load(cell + c);
              const lanes::f32x4 r = lanes::load(o + c);
              lanes::store(o + c, reduction == 1 ? lanes::max(r, v) : lanes::add(r, v));
            }
          } else {
            for (uint64_t c = 0; c < channels; ++c) {
              if (reduction == 1) {
                if (cell[c] > o[c]) o[c] = cell[c];
              } else {
                o[c] += cell[c];
              }
            }
          }
        }
      }
      if (reduction == 2) {
        for (uint64_t c = 0; c < channels; ++c) o[c] *= scale;
      }
    }
  }
}

template void spatial_t_pooling<1>(FloatsAllocator*, const Data&, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t, Data&);
template void spatial_t_pooling<2>(FloatsAllocator*, const Data&, uint64_t, uint64_t, uint64_t,
                                   uint64_t, uint64_t, uint64_t, Data&);

}  // namespace spatial_max_avg_pooling

SpatialPooling::SpatialPooling(bifstream& stream, bool with_padding) : Module(false) {
  loadInputOutputSizes(stream);
  RASSERT(input_size().channels == output_size().channels, 0x00000000);
  int32_t rows_padding = 0;
  int32_t cols_padding = 0;
  if (with_padding) {
    rows_padding = loadIntBin(stream);
    cols_padding = loadIntBin(stream);
  }
  const int32_t kernel_rows = loadIntBin(stream);
  const int32_t kernel_cols = loadIntBin(stream);
  const int32_t d_row = loadIntBin(stream);
  const int32_t d_col = loadIntBin(stream);
  // On the signed values, before they are widened: a negative field would
  // otherwise become a huge one.
  if (rows_padding < 0) failPlain("_rows_padding >= 0", 0x00000000);
  if (cols_padding < 0) failPlain("_cols_padding >= 0", 0x00000000);
  if (kernel_rows <= 0) failPlain("_kernel_rows > 0", 0x00000000);
  if (kernel_cols <= 0) failPlain("_kernel_cols > 0", 0x00000000);
  if (d_row <= 0) failPlain("_d_row > 0", 0x00000000);
  if (d_col <= 0) failPlain("_d_col > 0", 0x00000000);
  _rows_padding = static_cast<uint64_t>(rows_padding);
  _cols_padding = static_cast<uint64_t>(cols_padding);
  _kernel_rows = static_cast<uint64_t>(kernel_rows);
  _kernel_cols = static_cast<uint64_t>(kernel_cols);
  _d_row = static_cast<uint64_t>(d_row);
  _d_col = static_cast<uint64_t>(d_col);
}

SpatialMaxPooling::SpatialMaxPooling(bifstream& stream, LoadCNNParams, bool with_padding)
    : SpatialPooling(stream, with_padding) {}

void SpatialMaxPooling::forward_impl(const Data& input, Data& output,
                                     FloatsAllocator* allocator) const {
  spatial_max_avg_pooling::spatial_t_pooling<1>(allocator, input, _rows_padding, _cols_padding,
                                                _kernel_rows, _kernel_cols, _d_row, _d_col, output);
}

SpatialAveragePooling::SpatialAveragePooling(bifstream& stream, LoadCNNParams, bool with_padding)
    : SpatialPooling(stream, with_padding) {}

void SpatialAveragePooling::forward_impl(const Data& input, Data& output,
                                         FloatsAllocator* allocator) const {
  spatial_max_avg_pooling::spatial_t_pooling<2>(allocator, input, _rows_padding, _cols_padding,
                                                _kernel_rows, _kernel_cols, _d_row, _d_col, output);
}

}  // namespace vud::cnn::meat_simd128
