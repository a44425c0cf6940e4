// The convolution layer of the engine's runtime and its three kernels: the
// direct vector kernel (every shape), the tiled fast transform kernel
// (square 3 × 3 and 5 × 5, stride 1; chosen at load) and the DFT kernel
// (built only by its own producer; the loader never attaches it).
//
// All compute a cross-correlation with zero padding and one bias per output
// channel on channels-innermost tensors. Weights are kept as one
// output × input channel matrix per kernel tap, taps in row-major order:
// weight (oc, ic, kr, kc) at ((kr × kernel_cols + kc) × outputs + oc) × inputs + ic.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cnn/module.h"
#include "simd/tile_tables.h"
#include "simd/wide.h"

namespace vud::cnn::meat_simd128 {

using ::vud::utils::binaryio::bifstream;

namespace spatial_convolution {

// The direct kernel. Needs 1 or a multiple of 8 input channels and a
// multiple of 8 output channels; resizes the output through the allocator.
void spatial_convolution(FloatsAllocator* allocator, uint64_t input_channels,
                         uint64_t output_channels, const Data& input, uint64_t rows_padding,
                         uint64_t cols_padding, uint64_t kernel_rows, uint64_t kernel_cols,
                         uint64_t d_row, uint64_t d_col, const float* kernel_buffer,
                         const std::vector<float>& bias, Data& output);

// Weights and bias packed for the wide kernels (simd/wide.h): one row of
// packed output channels per (tap, input channel); taken by the direct
// kernel in place of its own buffer when `kernels` is set.
struct WidePacking {
  const simd::Kernels* kernels = nullptr;
  std::vector<float> weights;
  std::vector<float> bias;
};
// From the layer's tap-major buffer (see above) of `taps` taps.
WidePacking packWide(const simd::Kernels* kernels, const float* kernel_buffer, uint64_t taps,
                     uint64_t input_channels, uint64_t output_channels,
                     const std::vector<float>& bias);

void spatial_convolution(FloatsAllocator* allocator, uint64_t input_channels,
                         uint64_t output_channels, const Data& input, uint64_t rows_padding,
                         uint64_t cols_padding, uint64_t kernel_rows, uint64_t kernel_cols,
                         uint64_t d_row, uint64_t d_col, const WidePacking& wide,
                         const float* kernel_buffer, const std::vector<float>& bias,
                         Data& output);

}  // namespace spatial_convolution

// Winograd minimal filtering F(m, k) on square maps: m × m output tiles from
// (m + k − 1)² input windows. Supported (m, k): (2, 3), (4, 3), (6, 3),
// (2, 5), (4, 5). Built once at load, read-only afterwards.
class MFAConvolution {
 public:
  // The transform tables, row-major: Bᵀ (α × α), G (α × k), Aᵀ (m × α).
  template <int m, int k>
  struct MFAData;

  // kernels_buffer: (inputs × outputs, k, k) in the layer's tap-major layout.
  // Throws rassert::Error (code 0; 0xd8fe01b1 for an unsupported (m, k)).
  MFAConvolution(int m, const Size& input_size, const Size& output_size, int padding,
                 const Data& kernels_buffer, const std::vector<float>& bias);

  void compute(FloatsAllocator* allocator, const Data& input, Data& output) const;

  int out_tile_size() const { return _out_tile_size; }
  int in_tile_size() const { return _in_tile_size; }
  int tiles() const { return _tiles; }
  int tn() const { return _tn; }

 private:
  using KernelTransform = void (MFAConvolution::*)(const Data& kernel, Data& tkernel) const;
  using DataTransform = void (MFAConvolution::*)(FloatsAllocator* allocator, const Data& data,
                                                 Data& tdata) const;
  using OutputTransform = void (MFAConvolution::*)(FloatsAllocator* allocator, const Data& tdata,
                                                   Data& output) const;

  template <int m, int k>
  void forward_kernel_transform_t(const Data& kernel, Data& tkernel) const;
  template <int m, int k>
  void forward_data_transform_t(FloatsAllocator* allocator, const Data& data, Data& tdata) const;
  template <int m, int k>
  void backward_data_transform_t(FloatsAllocator* allocator, const Data& tdata, Data& output) const;

  void multiply(const Data& tinput, Data& toutput) const;
  // The wide transforms' job for this layer's pair and tile grid.
  simd::TileJob tileJob() const;

  int32_t _input_channels = 0;
  int32_t _output_channels = 0;
  int32_t _input_n = 0;
  int32_t _output_n = 0;
  int32_t _padding = 0;
  int32_t _k = 0;
  int32_t _out_tile_size = 0;
  int32_t _in_tile_size = 0;
  int32_t _tiles = 0;
  int32_t _tn = 0;
  std::vector<Data> _tkernels;
  std::vector<float> _kernels_bias;
  // The transforms and the product stage on wide vectors, at the level of
  // the load; the product's weights are rows of packed output channels per
  // input channel and transform position.
  const simd::Kernels* _wide = nullptr;
  std::vector<float> _wide_tkernels;
  int32_t _wide_ocp = 0;
  KernelTransform _kernel_transform = nullptr;
  DataTransform _data_transform = nullptr;
  OutputTransform _output_transform = nullptr;
};

// Convolution through OpenCV's DFT for maps whose output keeps the input's
// rows and cols (padding kernel_size / 2): each input channel is transformed
// once, each output channel is one inverse transform of the summed spectra
// products. Spectra are unpacked half spectra (complex pairs, real first)
// with the input channel innermost.
class CVDFTConvolution {
 public:
  // The producer: from a layer's weights (kernels_buffer as above, odd
  // square kernel) and biases, for square maps of input_size. N is the
  // smallest optimal DFT size of at least n + k − 1.
  CVDFTConvolution(const Size& input_size, const Data& kernels_buffer,
                   const std::vector<float>& bias);
  // The members as given, unchecked; for tests of the kernel's own checks.
  CVDFTConvolution(int32_t input_channels, int32_t output_channels, int32_t n, int32_t kernel_size,
                   int32_t dft_size, int32_t dft_complex_vector_size, std::vector<Data> kernels_dft,
                   std::vector<float> bias);

  void compute(const Data& input, Data& output, FloatsAllocator* allocator) const;

  int32_t dft_size() const { return _dft_size; }
  int32_t dft_complex_vector_size() const { return _dft_complex_vector_size; }

  // Complex values of the unpacked half spectrum of an n × n real plane.
  static int32_t complexCount(int32_t n);
  // Unpacks OpenCV's packed n × n spectrum; value i goes to out[i × stride].
  // Returns the float count written.
  static int32_t unpack(const float* packed, int32_t n, float* out, size_t stride);
  // The reverse; returns the float count read.
  static int32_t pack(const float* unpacked, size_t stride, int32_t n, float* packed);

 private:
  int32_t _input_channels = 0;
  int32_t _output_channels = 0;
  int32_t _n = 0;
  int32_t _kernel_size = 0;
  int32_t _dft_size = 0;
  int32_t _dft_complex_vector_size = 0;
  std::vector<Data> _kernels_dft;
  std::vector<float> _bias;
};

// Which kernel a layer runs, fixed at load; m is the fast kernel's output
// tile side (0 for the others).
enum class ConvolutionKernel { direct, fast, dft };
struct KernelChoice {
  ConvolutionKernel kernel = ConvolutionKernel::direct;
  int m = 0;
};
const char* kernelName(ConvolutionKernel kernel);

// The fast kernel's output tile for a square kernel side and output side K:
// 0 where the direct kernel serves better.
int fastTileSize(uint64_t kernel_side, int32_t output_side);

// A two-dimensional convolution with a stride and a padding per axis.
// Labels 0x44D7A77E (two paddings) and 0x4FCCAEA9 (one for both).
class SpatialConvolution : public Module {
 public:
  SpatialConvolution(bifstream& stream, LoadCNNParams params, bool one_padding);
  ~SpatialConvolution() override;

  KernelChoice kernel() const;

 protected:
  void forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const override;

 private:
  uint64_t _input_channels = 0;
  uint64_t _output_channels = 0;
  uint64_t _rows_padding = 0;
  uint64_t _cols_padding = 0;
  uint64_t _kernel_rows = 0;
  uint64_t _kernel_cols = 0;
  uint64_t _d_row = 0;
  uint64_t _d_col = 0;
  Data _kernels_buffer;
  std::vector<float> _bias;
  spatial_convolution::WidePacking _wide;
  std::shared_ptr<CVDFTConvolution> _dft_convolution;
  std::shared_ptr<MFAConvolution> _mfa_convolution;
};

// The tables of F(m, k): the Toom–Cook construction with the points 0, 1,
// −1, 2, −2, 3, −3 and infinity, as the nearest floats of their fractions.
// Bᵀ and Aᵀ live with the wide kernels, which run them too.
template <>
struct MFAConvolution::MFAData<2, 3> {
  static constexpr const float* msB_t = simd::tile_tables::kBt4;
  static constexpr float msG[12] = {1, 0, 0,  0.5f, 0.5f, 0.5f,  0.5f, -0.5f, 0.5f,  0, 0, 1};
  static constexpr const float* msA_t = simd::tile_tables::kAt23;
};

template <>
struct MFAConvolution::MFAData<4, 3> {
  static constexpr const float* msB_t = simd::tile_tables::kBt6;
  static constexpr float msG[18] = {
      1.0f / 4,  0,          0,         -1.0f / 6, -1.0f / 6, -1.0f / 6,
      -1.0f / 6, 1.0f / 6,   -1.0f / 6, 1.0f / 24, 1.0f / 12, 1.0f / 6,
      1.0f / 24, -1.0f / 12, 1.0f / 6,  0,         0,         1};
  static constexpr const float* msA_t = simd::tile_tables::kAt43;
};

template <>
struct MFAConvolution::MFAData<6, 3> {
  static constexpr const float* msB_t = simd::tile_tables::kBt8;
  static constexpr float msG[24] = {
      1.0f / 36,   0,           0,          1.0f / 48,  1.0f / 48,  1.0f / 48,
      1.0f / 48,   -1.0f / 48,  1.0f / 48,  -1.0f / 120, -1.0f / 60, -1.0f / 30,
      -1.0f / 120, 1.0f / 60,   -1.0f / 30, 1.0f / 720, 1.0f / 240, 1.0f / 80,
      1.0f / 720,  -1.0f / 240, 1.0f / 80,  0,          0,          1};
  static constexpr const float* msA_t = simd::tile_tables::kAt63;
};

template <>
struct MFAConvolution::MFAData<2, 5> {
  static constexpr const float* msB_t = simd::tile_tables::kBt6;
  static constexpr float msG[30] = {
      1.0f / 4,  0,          0,        0,         0,         -1.0f / 6, -1.0f / 6, -1.0f / 6,
      -1.0f / 6, -1.0f / 6,  -1.0f / 6, 1.0f / 6, -1.0f / 6, 1.0f / 6,  -1.0f / 6, 1.0f / 24,
      1.0f / 12, 1.0f / 6,   1.0f / 3, 2.0f / 3,  1.0f / 24, -1.0f / 12, 1.0f / 6, -1.0f / 3,
      2.0f / 3,  0,          0,        0,         0,         1};
  static constexpr const float* msA_t = simd::tile_tables::kAt25;
};

template <>
struct MFAConvolution::MFAData<4, 5> {
  static constexpr const float* msB_t = simd::tile_tables::kBt8;
  static constexpr float msG[40] = {
      1.0f / 36,   0,          0,          0,          0,
      1.0f / 48,   1.0f / 48,  1.0f / 48,  1.0f / 48,  1.0f / 48,
      1.0f / 48,   -1.0f / 48, 1.0f / 48,  -1.0f / 48, 1.0f / 48,
      -1.0f / 120, -1.0f / 60, -1.0f / 30, -1.0f / 15, -2.0f / 15,
      -1.0f / 120, 1.0f / 60,  -1.0f / 30, 1.0f / 15,  -2.0f / 15,
      1.0f / 720,  1.0f / 240, 1.0f / 80,  3.0f / 80,  9.0f / 80,
      1.0f / 720,  -1.0f / 240, 1.0f / 80, -3.0f / 80, 9.0f / 80,
      0,           0,          0,          0,          1};
  static constexpr const float* msA_t = simd::tile_tables::kAt45;
};

}  // namespace vud::cnn::meat_simd128
