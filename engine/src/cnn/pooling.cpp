#include "cnn/pooling.h"

#include <algorithm>
#include <cmath>

#include "simd/lanes.h"
#include "simd/wide.h"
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
  const float start = reduction == 1 ? -1e9f : 0.0f;
  const simd::Kernels* wide = simd::wide();
  for (uint64_t y = 0; y < output_rows; ++y) {
    // The window's cells inside the map form one rectangle: rows
    // [row_begin, row_end), cols [col_begin, col_end), visited row by row.
    const int64_t top = static_cast<int64_t>(y * d_row) - static_cast<int64_t>(rows_padding);
    const int64_t row_begin = std::max<int64_t>(top, 0);
    const int64_t row_end = std::min<int64_t>(top + static_cast<int64_t>(kernel_rows), rows);
    for (uint64_t x = 0; x < output_cols; ++x) {
      const int64_t left = static_cast<int64_t>(x * d_col) - static_cast<int64_t>(cols_padding);
      const int64_t col_begin = std::max<int64_t>(left, 0);
      const int64_t col_end = std::min<int64_t>(left + static_cast<int64_t>(kernel_cols), cols);
      float* o = out + (y * output_cols + x) * channels;
      auto cell = [&](int64_t iy, int64_t ix) {
        return in + (static_cast<uint64_t>(iy) * input_cols + static_cast<uint64_t>(ix)) * channels;
      };
      if (in_lanes && wide != nullptr) {
        simd::PoolJob job;
        job.in = cell(row_begin, col_begin);
        job.rows = static_cast<int>(std::max<int64_t>(row_end - row_begin, 0));
        job.cols = static_cast<int>(std::max<int64_t>(col_end - col_begin, 0));
        job.row_step = static_cast<std::ptrdiff_t>(input_cols * channels);
        job.px_step = static_cast<std::ptrdiff_t>(channels);
        job.C = static_cast<int>(channels);
        job.max = reduction == 1, job.scaled = reduction == 2;
        job.start = start, job.scale = scale, job.lo = -HUGE_VALF, job.hi = HUGE_VALF;
        job.out = o;
        wide->poolWindow(job);
        continue;
      }
      if (in_lanes) {
        // Cell after cell, each a run of whole lanes through the output pixel.
        const lanes::f32x4 first = lanes::splat(start);
        for (uint64_t c = 0; c < channels; c += 4) lanes::store(o + c, first);
        for (int64_t iy = row_begin; iy < row_end; ++iy) {
          for (int64_t ix = col_begin; ix < col_end; ++ix) {
            const float* v = cell(iy, ix);
            for (uint64_t c = 0; c < channels; c += 4) {
              const lanes::f32x4 r = lanes::load(o + c);
              const lanes::f32x4 w = lanes::load(v + c);
              lanes::store(o + c, reduction == 1 ? lanes::max(r, w) : lanes::add(r, w));
            }
          }
        }
        if (reduction == 2) {
          const lanes::f32x4 factor = lanes::splat(scale);
          for (uint64_t c = 0; c < channels; c += 4) {
            lanes::store(o + c, lanes::mul(lanes::load(o + c), factor));
          }
        }
        continue;
      }
      for (uint64_t c = 0; c < channels; ++c) o[c] = start;
      for (int64_t iy = row_begin; iy < row_end; ++iy) {
        for (int64_t ix = col_begin; ix < col_end; ++ix) {
          const float* v = cell(iy, ix);
          for (uint64_t c = 0; c < channels; ++c) {
            if (reduction == 1) {
              if (v[c] > o[c]) o[c] = v[c];
            } else {
              o[c] += v[c];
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

SpatialPooling::SpatialPooling(bifstream& stream, bool with_padding, const char* kind)
    : Module(false) {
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
  // The kernel refuses a window larger than the input itself, padding or not.
  const uint64_t kernel[2] = {_kernel_rows, _kernel_cols};
  const uint64_t stride[2] = {_d_row, _d_col};
  const uint64_t padding[2] = {_rows_padding, _cols_padding};
  checkWindowOutput(kind, input_size(), output_size(), input_size().channels, kernel, stride,
                    padding, false);
}

SpatialMaxPooling::SpatialMaxPooling(bifstream& stream, LoadCNNParams, bool with_padding)
    : SpatialPooling(stream, with_padding, "SpatialMaxPooling") {}

void SpatialMaxPooling::forward_impl(const Data& input, Data& output,
                                     FloatsAllocator* allocator) const {
  spatial_max_avg_pooling::spatial_t_pooling<1>(allocator, input, _rows_padding, _cols_padding,
                                                _kernel_rows, _kernel_cols, _d_row, _d_col, output);
}

SpatialAveragePooling::SpatialAveragePooling(bifstream& stream, LoadCNNParams, bool with_padding)
    : SpatialPooling(stream, with_padding, "SpatialAveragePooling") {}

void SpatialAveragePooling::forward_impl(const Data& input, Data& output,
                                         FloatsAllocator* allocator) const {
  spatial_max_avg_pooling::spatial_t_pooling<2>(allocator, input, _rows_padding, _cols_padding,
                                                _kernel_rows, _kernel_cols, _d_row, _d_col, output);
}

}  // namespace vud::cnn::meat_simd128
