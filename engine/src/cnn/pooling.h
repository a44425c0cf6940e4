// Max and average pooling of the engine's runtime: each channel reduced over
// rectangular windows with steps and an implicit padding, rounding down.
#pragma once

#include <cstdint>

#include "cnn/module.h"

namespace vud::cnn::meat_simd128 {

using ::vud::utils::binaryio::bifstream;

namespace spatial_max_avg_pooling {

// reduction 1: maximum (windows start at −1e9); 2: average over the whole
// window, padding cells counting as zeros. Resizes the output through the
// allocator; needs fewer than 4 or a multiple of 4 channels.
template <int reduction>
void spatial_t_pooling(FloatsAllocator* allocator, const Data& input, uint64_t rows_padding,
                       uint64_t cols_padding, uint64_t kernel_rows, uint64_t kernel_cols,
                       uint64_t d_row, uint64_t d_col, Data& output);

}  // namespace spatial_max_avg_pooling

// The record's fields, shared by both layers: with_padding tells the long
// form (paddings stored) from the short one.
class SpatialPooling : public Module {
 public:
  uint64_t rows_padding() const { return _rows_padding; }
  uint64_t cols_padding() const { return _cols_padding; }
  uint64_t kernel_rows() const { return _kernel_rows; }
  uint64_t kernel_cols() const { return _kernel_cols; }
  uint64_t d_row() const { return _d_row; }
  uint64_t d_col() const { return _d_col; }

 protected:
  // `kind` names the layer in its refusals.
  SpatialPooling(bifstream& stream, bool with_padding, const char* kind);

  uint64_t _rows_padding = 0;
  uint64_t _cols_padding = 0;
  uint64_t _kernel_rows = 0;
  uint64_t _kernel_cols = 0;
  uint64_t _d_row = 0;
  uint64_t _d_col = 0;
};

// Labels 0x18D87C22 (with paddings) and 0x31CB719D (without).
class SpatialMaxPooling : public SpatialPooling {
 public:
  SpatialMaxPooling(bifstream& stream, LoadCNNParams params, bool with_padding);

 protected:
  void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const override;
};

// Labels 0x1BFB1D93 (with paddings) and 0x1DEC677F (without).
class SpatialAveragePooling : public SpatialPooling {
 public:
  SpatialAveragePooling(bifstream& stream, LoadCNNParams params, bool with_padding);

 protected:
  void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const override;
};

}  // namespace vud::cnn::meat_simd128
