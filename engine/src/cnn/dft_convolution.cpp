#include <opencv2/core.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "cnn/convolution.h"
#include "simd/lanes.h"
#include "simd/wide.h"
#include "vud/utils/rassert.h"

namespace vud::cnn::meat_simd128 {

namespace lanes = vud::simd;
using utils::rassert::failPlain;

namespace {

// Rows of a packed column that pair into complex values: 1 and 2, 3 and
// 4, …; for even n the last row stands alone (a real value).
inline int32_t pairedEnd(int32_t n) { return n % 2 == 0 ? n - 1 : n; }

// Outputs whose spectra products one wide pass forms; their products stay
// small beside the input spectra, which each pass reads once.
constexpr uint64_t kWideOutputs = 16;

}  // namespace

int32_t CVDFTConvolution::complexCount(int32_t n) {
  return n % 2 == 0 ? (n * n + 4) / 2 : (n * n + 1) / 2;
}

int32_t CVDFTConvolution::unpack(const float* packed, int32_t n, float* out, size_t stride) {
  size_t i = 0;
  auto put = [&](float value) { out[i++ * stride] = value; };
  const int32_t end = pairedEnd(n);
  const auto un = static_cast<size_t>(n);
  auto column = [&](int32_t col) {
    put(packed[col]);
    put(0.0f);
    for (int32_t r = 1; r + 1 < end; r += 2) {
      put(packed[size_t(r) * un + size_t(col)]);
      put(packed[size_t(r + 1) * un + size_t(col)]);
    }
    if (n % 2 == 0 && n > 1) {
      put(packed[size_t(n - 1) * un + size_t(col)]);
      put(0.0f);
    }
  };
  column(0);
  if (n % 2 == 0 && n > 1) column(n - 1);
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t c = 1; c + 1 < end; c += 2) {
      put(packed[size_t(r) * un + size_t(c)]);
      put(packed[size_t(r) * un + size_t(c + 1)]);
    }
  }
  return static_cast<int32_t>(i);
}

int32_t CVDFTConvolution::pack(const float* unpacked, size_t stride, int32_t n, float* packed) {
  size_t i = 0;
  auto take = [&]() { return unpacked[i++ * stride]; };
  const int32_t end = pairedEnd(n);
  const auto un = static_cast<size_t>(n);
  auto column = [&](int32_t col) {
    packed[col] = take();
    take();
    for (int32_t r = 1; r + 1 < end; r += 2) {
      packed[size_t(r) * un + size_t(col)] = take();
      packed[size_t(r + 1) * un + size_t(col)] = take();
    }
    if (n % 2 == 0 && n > 1) {
      packed[size_t(n - 1) * un + size_t(col)] = take();
      take();
    }
  };
  column(0);
  if (n % 2 == 0 && n > 1) column(n - 1);
  for (int32_t r = 0; r < n; ++r) {
    for (int32_t c = 1; c + 1 < end; c += 2) {
      packed[size_t(r) * un + size_t(c)] = take();
      packed[size_t(r) * un + size_t(c + 1)] = take();
    }
  }
  return static_cast<int32_t>(i);
}

CVDFTConvolution::CVDFTConvolution(int32_t input_channels, int32_t output_channels, int32_t n,
                                   int32_t kernel_size, int32_t dft_size,
                                   int32_t dft_complex_vector_size, std::vector<Data> kernels_dft,
                                   std::vector<float> bias)
    : _input_channels(input_channels),
      _output_channels(output_channels),
      _n(n),
      _kernel_size(kernel_size),
      _dft_size(dft_size),
      _dft_complex_vector_size(dft_complex_vector_size),
      _kernels_dft(std::move(kernels_dft)),
      _bias(std::move(bias)) {}

CVDFTConvolution::CVDFTConvolution(const Size& input_size, const Data& kernels_buffer,
                                   const std::vector<float>& bias) {
  RASSERT(input_size.rows == input_size.cols, 0x00000000);
  RASSERT(kernels_buffer.size().rows == kernels_buffer.size().cols, 0x00000000);
  // An odd side centres the kernel: the crop at k / 2 is then the
  // correlation with padding k / 2.
  RASSERT(kernels_buffer.size().rows % 2 == 1, 0x00000000);
  RASSERT(!bias.empty(), 0x00000000);
  RASSERT(kernels_buffer.size().channels == input_size.channels * bias.size(), 0x00000000);
  _input_channels = static_cast<int32_t>(input_size.channels);
  _output_channels = static_cast<int32_t>(bias.size());
  _n = static_cast<int32_t>(input_size.rows);
  _kernel_size = static_cast<int32_t>(kernels_buffer.size().rows);
  // No wrap-around reaches the crop once N holds the whole linear result.
  _dft_size = cv::getOptimalDFTSize(_n + _kernel_size - 1);
  _dft_complex_vector_size = complexCount(_dft_size);
  _bias = bias;

  const auto inputs = static_cast<uint64_t>(_input_channels);
  const auto outputs = static_cast<uint64_t>(_output_channels);
  const int32_t k = _kernel_size;
  const int32_t N = _dft_size;
  cv::Mat plane(N, N, CV_32F);
  cv::Mat spectrum(N, N, CV_32F);
  _kernels_dft.resize(outputs);
  for (uint64_t o = 0; o < outputs; ++o) {
    Data& spectra = _kernels_dft[o];
    spectra.resize(Size{inputs, 1, 2 * uint64_t(_dft_complex_vector_size)}, nullptr);
    for (uint64_t c = 0; c < inputs; ++c) {
      // The kernel flipped in both axes: the product of spectra convolves,
      // and the layer correlates.
      plane.setTo(0);
      for (int32_t i = 0; i < k; ++i) {
        for (int32_t j = 0; j < k; ++j) {
          const uint64_t tap = uint64_t((k - 1 - i) * k + (k - 1 - j));
          plane.at<float>(i, j) = kernels_buffer.ptr()[(tap * outputs + o) * inputs + c];
        }
      }
      cv::dft(plane, spectrum, 0, k);
      unpack(spectrum.ptr<float>(), N, spectra.ptr() + c, inputs);
    }
  }
}

void CVDFTConvolution::compute(const Data& input, Data& output, FloatsAllocator* allocator) const {
  RASSERT(input.size().channels == (size_t) _input_channels, 0x00000000);
  RASSERT(input.size().rows == (size_t) _n, 0x00000000);
  RASSERT(input.size().cols == (size_t) _n, 0x00000000);

  const auto inputs = static_cast<uint64_t>(_input_channels);
  const auto outputs = static_cast<uint64_t>(_output_channels);
  const auto n = static_cast<uint64_t>(_n);
  const auto N = static_cast<uint64_t>(_dft_size);
  const auto count = static_cast<uint64_t>(_dft_complex_vector_size);
  output.resize(Size{outputs, n, n}, allocator);
  Data spectra;
  spectra.resize(Size{inputs, 1, 2 * count}, allocator);
  Data plane;
  plane.resize(Size{1, N, N}, allocator);
  Data packed;
  packed.resize(Size{1, N, N}, allocator);
  cv::Mat plane_mat(_dft_size, _dft_size, CV_32F, plane.ptr());
  cv::Mat packed_mat(_dft_size, _dft_size, CV_32F, packed.ptr());

  // Forward: one spectrum per input channel.
  for (uint64_t c = 0; c < inputs; ++c) {
    std::memset(plane.ptr(), 0, N * N * sizeof(float));
    for (uint64_t y = 0; y < n; ++y) {
      for (uint64_t x = 0; x < n; ++x) {
        plane.ptr()[y * N + x] = input.ptr()[(y * n + x) * inputs + c];
      }
    }
    cv::dft(plane_mat, packed_mat, 0, _n);
    const int32_t out_i = 2 * complexCount(_dft_size);
    if (out_i != _dft_complex_vector_size * 2) {
      // The count is checked before the spectrum is written, so a wrong one
      // never runs past the buffer.
      std::cout << "\n\n N: " << _dft_size << " out_i: " << out_i
                << " count: " << _dft_complex_vector_size << std::endl;
      failPlain("out_i == count * 2", 0x00000000);
    }
    unpack(packed.ptr(), _dft_size, spectra.ptr() + c, inputs);
  }

  // Per output channel: Σ over inputs of the spectra products, then back.
  // The wide kernels form the products of a block of outputs in one pass
  // over the input spectra.
  const simd::Kernels* wide = simd::wide();
  const uint64_t block = wide != nullptr ? std::min<uint64_t>(kWideOutputs, outputs) : 1;
  Data product;
  product.resize(Size{1, block, 2 * count}, allocator);
  const uint64_t blocked = inputs / 4 * 4;
  const int32_t s = _kernel_size / 2;
  const lanes::f32x4 zero = lanes::zero();
  for (uint64_t o = 0; o < outputs; ++o) {
    const uint64_t slot = o % block;
    float* pd = product.ptr() + slot * 2 * count;
    if (wide != nullptr && slot == 0) {
      const float* kernels[kWideOutputs];
      float* products[kWideOutputs];
      const uint64_t here = std::min(block, outputs - o);
      for (uint64_t p = 0; p < here; ++p) {
        kernels[p] = _kernels_dft[o + p].ptr();
        products[p] = product.ptr() + p * 2 * count;
      }
      simd::SpectrumJob job;
      job.x = spectra.ptr(), job.C = _input_channels, job.bins = int64_t(count);
      job.kernels = kernels, job.products = products, job.outputs = int(here);
      wide->spectrumProducts(job);
    }
    const float* kd = _kernels_dft[o].ptr();
    const float* xd = spectra.ptr();
    for (uint64_t b = 0; wide == nullptr && b < count; ++b) {
      const float* xr = xd + 2 * b * inputs;
      const float* xi = xr + inputs;
      const float* kr = kd + 2 * b * inputs;
      const float* ki = kr + inputs;
      lanes::f32x4 re = zero;
      lanes::f32x4 im = zero;
      for (uint64_t c = 0; c < blocked; c += 4) {
        const lanes::f32x4 a_re = lanes::load(xr + c);
        const lanes::f32x4 a_im = lanes::load(xi + c);
        const lanes::f32x4 b_re = lanes::load(kr + c);
        const lanes::f32x4 b_im = lanes::load(ki + c);
        re = lanes::add(re, lanes::fma(lanes::sub(zero, lanes::mul(a_im, b_im)), a_re, b_re));
        im = lanes::add(im, lanes::fma(lanes::mul(a_im, b_re), a_re, b_im));
      }
      alignas(16) float lre[4];
      alignas(16) float lim[4];
      lanes::store(lre, re);
      lanes::store(lim, im);
      float sum_re = ((lre[0] + lre[1]) + lre[2]) + lre[3];
      float sum_im = ((lim[0] + lim[1]) + lim[2]) + lim[3];
      for (uint64_t c = blocked; c < inputs; ++c) {
        sum_re = std::fma(xr[c], kr[c], std::fma(-xi[c], ki[c], sum_re));
        sum_im = std::fma(xr[c], ki[c], std::fma(xi[c], kr[c], sum_im));
      }
      pd[2 * b] = sum_re;
      pd[2 * b + 1] = sum_im;
    }
    const int32_t in_i = pack(pd, 1, _dft_size, plane.ptr());
    if (in_i != _dft_complex_vector_size * 2) failPlain("in_i == count * 2", 0x00000000);
    cv::dft(plane_mat, packed_mat, cv::DFT_INVERSE | cv::DFT_SCALE, _n + s);
    RASSERT(packed_mat.rows == _dft_size && packed_mat.cols == _dft_size, 0x00000000);
    RASSERT(packed_mat.ptr<float>() == packed.ptr(), 0x00000000);
    float* out = output.ptr();
    const float bias = _bias[o];
    for (uint64_t y = 0; y < n; ++y) {
      const float* row = packed.ptr() + (y + uint64_t(s)) * N + uint64_t(s);
      for (uint64_t x = 0; x < n; ++x) out[(y * n + x) * outputs + o] = row[x] + bias;
    }
  }
}

}  // namespace vud::cnn::meat_simd128
