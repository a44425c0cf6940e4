#include <algorithm>
#include <cstring>
#include <string>

#include "cnn/convolution.h"
#include "simd/lanes.h"
#include "vud/utils/rassert.h"

namespace vud::cnn::meat_simd128 {

namespace lanes = vud::simd;
using utils::rassert::failPlain;

namespace {

// A size check whose text names the signed member it compares with.
inline void expectSize(uint64_t value, int32_t expected, const char* check) {
  if (value != static_cast<uint64_t>(static_cast<int64_t>(expected))) failPlain(check, 0x00000000);
}

}  // namespace

MFAConvolution::MFAConvolution(int m, const Size& input_size, const Size& output_size, int padding,
                               const Data& kernels_buffer, const std::vector<float>& bias) {
  // Sizes come from checked records (each below 2^31), so they fit.
  _input_channels = static_cast<int32_t>(input_size.channels);
  _output_channels = static_cast<int32_t>(output_size.channels);
  _input_n = static_cast<int32_t>(input_size.rows);
  _output_n = static_cast<int32_t>(output_size.rows);
  _padding = padding;
  _k = static_cast<int32_t>(kernels_buffer.size().rows);
  _out_tile_size = m;
  _in_tile_size = m + _k - 1;
  // A tile side below 1 is no supported pair; it fails below, not here.
  _tiles = m > 0 ? (_output_n + m - 1) / m : 0;
  _tn = _in_tile_size * _tiles;
  _kernels_bias = bias;

  RASSERT(_input_channels > 0, 0x00000000);
  RASSERT(_output_channels > 0, 0x00000000);
  RASSERT(_input_n > 0, 0x00000000);
  RASSERT(_output_n > 0, 0x00000000);
  RASSERT(_k > 0, 0x00000000);
  RASSERT(_input_channels % 8 == 0, 0x00000000);
  RASSERT(_output_channels % 8 == 0, 0x00000000);
  RASSERT(_padding >= 0, 0x00000000);
  RASSERT(input_size.rows == (size_t) _input_n, 0x00000000);
  RASSERT(input_size.cols == (size_t) _input_n, 0x00000000);
  RASSERT(output_size.cols == (size_t) _output_n, 0x00000000);
  RASSERT(output_size.rows == (size_t) _output_n, 0x00000000);
  RASSERT(kernels_buffer.size().rows == (size_t) _k, 0x00000000);
  RASSERT(kernels_buffer.size().cols == (size_t) _k, 0x00000000);
  RASSERT(kernels_buffer.size().channels == (size_t) _input_channels * _output_channels,
          0x00000000);
  RASSERT(_kernels_bias.size() == (size_t) _output_channels, 0x00000000);
  // In 64 bits: a padding near 2^31 must fail the check, not overflow it.
  if (int64_t{_output_n} != (int64_t{_input_n} + 2 * int64_t{_padding} - _k) / 1 + 1) {
    failPlain("_output_n == (_input_n + 2 * _padding - _k) / 1 + 1", 0x00000000);
  }

  switch (1000 * m + _k) {
#define VUD_MFA_PAIR(M, K)                                             \
  case 1000 * M + K:                                                   \
    _kernel_transform = &MFAConvolution::forward_kernel_transform_t<M, K>; \
    _data_transform = &MFAConvolution::forward_data_transform_t<M, K>;   \
    _output_transform = &MFAConvolution::backward_data_transform_t<M, K>; \
    break;
    VUD_MFA_PAIR(2, 3)
    VUD_MFA_PAIR(4, 3)
    VUD_MFA_PAIR(6, 3)
    VUD_MFA_PAIR(2, 5)
    VUD_MFA_PAIR(4, 5)
#undef VUD_MFA_PAIR
    default: RERROR(0xd8fe01b1, "unsupported MFA params");
  }

  // The kernels, transformed once.
  const auto inputs = static_cast<uint64_t>(_input_channels);
  const auto outputs = static_cast<uint64_t>(_output_channels);
  const auto k = static_cast<uint64_t>(_k);
  _tkernels.resize(outputs);
  Data scratch;
  scratch.resize(Size{inputs, k, k}, nullptr);
  for (uint64_t oc = 0; oc < outputs; ++oc) {
    for (uint64_t tap = 0; tap < k * k; ++tap) {
      std::memcpy(scratch.ptr() + tap * inputs,
                  kernels_buffer.ptr() + (tap * outputs + oc) * inputs, inputs * sizeof(float));
    }
    (this->*_kernel_transform)(scratch, _tkernels[oc]);
    RASSERT(_tkernels[oc].size().rows == (size_t) _in_tile_size, 0x00000000);
    RASSERT(_tkernels[oc].size().cols == (size_t) _in_tile_size, 0x00000000);
    RASSERT(_tkernels[oc].size().channels == (size_t) _input_channels, 0x00000000);
  }
  _wide = simd::wide();
  if (_wide != nullptr) {
    _wide_ocp = simd::packedChannels(_output_channels);
    const auto ocp = static_cast<uint64_t>(_wide_ocp);
    const uint64_t positions = uint64_t(_in_tile_size) * uint64_t(_in_tile_size);
    _wide_tkernels.assign(positions * inputs * ocp, 0.0f);
    for (uint64_t oc = 0; oc < outputs; ++oc)
      for (uint64_t at = 0; at < positions * inputs; ++at)
        _wide_tkernels[at * ocp + oc] = _tkernels[oc].ptr()[at];
  }
}

#define VUD_MFA_CHECK_INSTANCE()                                \
  do {                                                          \
    constexpr int k__ = k;                                      \
    constexpr int out_tile_size__ = m;                          \
    constexpr int in_tile_size__ = m + k - 1;                   \
    RASSERT(_k == k__, 0x00000000);                             \
    RASSERT(_out_tile_size == out_tile_size__, 0x00000000);     \
    RASSERT(_in_tile_size == in_tile_size__, 0x00000000);       \
  } while (false)

template <int m, int k>
void MFAConvolution::forward_kernel_transform_t(const Data& kernel, Data& tkernel) const {
  VUD_MFA_CHECK_INSTANCE();
  constexpr int alpha = m + k - 1;
  RASSERT(kernel.size().rows == (size_t) _k, 0x00000000);
  RASSERT(kernel.size().cols == (size_t) _k, 0x00000000);
  const uint64_t channels = kernel.size().channels;
  tkernel.resize(Size{channels, alpha, alpha}, nullptr);
  std::memset(tkernel.ptr(), 0, channels * alpha * alpha * sizeof(float));
  const float* G = MFAData<m, k>::msG;
  // U = G g Gᵀ, one table product per tap and position, taps column-major.
  for (int u = 0; u < alpha; ++u) {
    for (int v = 0; v < alpha; ++v) {
      float* U = tkernel.ptr() + (u * alpha + v) * channels;
      for (int j = 0; j < k; ++j) {
        for (int i = 0; i < k; ++i) {
          const float coefficient = G[u * k + i] * G[v * k + j];
          if (coefficient == 0.0f) continue;
          const float* g = kernel.ptr() + (i * k + j) * channels;
          const lanes::f32x4 c = lanes::splat(coefficient);
          uint64_t ch = 0;
          for (; ch + 4 <= channels; ch += 4) {
            lanes::store(U + ch, lanes::fma(lanes::load(U + ch), c, lanes::load(g + ch)));
          }
          for (; ch < channels; ++ch) U[ch] += coefficient * g[ch];
        }
      }
    }
  }
}

template <int m, int k>
void MFAConvolution::forward_data_transform_t(FloatsAllocator* allocator, const Data& data,
                                              Data& tdata) const {
  VUD_MFA_CHECK_INSTANCE();
  constexpr int alpha = m + k - 1;
  expectSize(data.size().rows, _input_n, "data.size().rows == _input_n");
  const uint64_t channels = data.size().channels;
  const auto tn = static_cast<uint64_t>(_tn);
  tdata.resize(Size{channels, tn, tn}, allocator);
  if (_wide != nullptr) {
    simd::TileJob job = tileJob();
    job.n = _input_n, job.padding = _padding, job.C = static_cast<int>(channels);
    job.in = data.ptr(), job.out = tdata.ptr();
    if (_wide->tileInput(job)) return;
  }
  const float* Bt = MFAData<m, k>::msB_t;
  const float* in = data.ptr();
  float* out = tdata.ptr();
  const int32_t n = _input_n;
  const uint64_t cols = data.size().cols;
  const lanes::f32x4 zero = lanes::zero();
  for (int32_t ti = 0; ti < _tiles; ++ti) {
    for (int32_t tj = 0; tj < _tiles; ++tj) {
      const int32_t y0 = ti * m - _padding;
      const int32_t x0 = tj * m - _padding;
      const float* window[alpha][alpha];
      for (int a = 0; a < alpha; ++a) {
        for (int b = 0; b < alpha; ++b) {
          const int32_t y = y0 + a;
          const int32_t x = x0 + b;
          // Positions outside the map, before it or past it, are the zero padding.
          window[a][b] = (y < 0 || y >= n || x < 0 || x >= n)
                             ? nullptr
                             : in + (uint64_t(y) * cols + uint64_t(x)) * channels;
        }
      }
      float* block = out + (uint64_t(ti) * alpha * tn + uint64_t(tj) * alpha) * channels;
      for (uint64_t ch = 0; ch < channels; ch += 4) {
        // V = Bᵀ d B, in two passes over the table's non-zero entries.
        lanes::f32x4 d[alpha][alpha];
        for (int a = 0; a < alpha; ++a) {
          for (int b = 0; b < alpha; ++b) {
            d[a][b] = window[a][b] ? lanes::load(window[a][b] + ch) : zero;
          }
        }
        lanes::f32x4 t[alpha][alpha];
        for (int u = 0; u < alpha; ++u) {
          for (int b = 0; b < alpha; ++b) {
            lanes::f32x4 acc = zero;
            for (int a = 0; a < alpha; ++a) {
              const float c = Bt[u * alpha + a];
              if (c != 0.0f) acc = lanes::fma(acc, lanes::splat(c), d[a][b]);
            }
            t[u][b] = acc;
          }
        }
        for (int u = 0; u < alpha; ++u) {
          for (int v = 0; v < alpha; ++v) {
            lanes::f32x4 acc = zero;
            for (int b = 0; b < alpha; ++b) {
              const float c = Bt[v * alpha + b];
              if (c != 0.0f) acc = lanes::fma(acc, lanes::splat(c), t[u][b]);
            }
            lanes::store(block + (uint64_t(u) * tn + uint64_t(v)) * channels + ch, acc);
          }
        }
      }
    }
  }
}

template <int m, int k>
void MFAConvolution::backward_data_transform_t(FloatsAllocator* allocator, const Data& tdata,
                                               Data& output) const {
  VUD_MFA_CHECK_INSTANCE();
  constexpr int alpha = m + k - 1;
  expectSize(tdata.size().rows, _tn, "tdata.size().rows == _tn");
  expectSize(tdata.size().cols, _tn, "tdata.size().cols == _tn");
  const uint64_t channels = tdata.size().channels;
  const auto n = static_cast<uint64_t>(_output_n);
  const auto tn = static_cast<uint64_t>(_tn);
  output.resize(Size{channels, n, n}, allocator);
  const bool with_bias = !_kernels_bias.empty();
  if (_wide != nullptr) {
    simd::TileJob job = tileJob();
    job.n = _output_n, job.C = static_cast<int>(channels);
    job.bias = with_bias ? _kernels_bias.data() : nullptr;
    job.in = tdata.ptr(), job.out = output.ptr();
    if (_wide->tileOutput(job)) return;
  }
  const float* At = MFAData<m, k>::msA_t;
  const float* in = tdata.ptr();
  float* out = output.ptr();
  for (uint64_t ti = 0; ti < uint64_t(_tiles); ++ti) {
    for (uint64_t tj = 0; tj < uint64_t(_tiles); ++tj) {
      const float* block = in + (ti * alpha * tn + tj * alpha) * channels;
      for (uint64_t ch = 0; ch < channels; ch += 4) {
        // Y = bias + Aᵀ M A, two passes; pixels past the output stay unwritten.
        lanes::f32x4 M[alpha][alpha];
        for (int u = 0; u < alpha; ++u) {
          for (int v = 0; v < alpha; ++v) {
            M[u][v] = lanes::load(block + (u * tn + v) * channels + ch);
          }
        }
        lanes::f32x4 t[m][alpha];
        for (int p = 0; p < m; ++p) {
          for (int v = 0; v < alpha; ++v) {
            lanes::f32x4 acc = lanes::zero();
            for (int u = 0; u < alpha; ++u) {
              const float c = At[p * alpha + u];
              if (c != 0.0f) acc = lanes::fma(acc, lanes::splat(c), M[u][v]);
            }
            t[p][v] = acc;
          }
        }
        const lanes::f32x4 start =
            with_bias ? lanes::load(_kernels_bias.data() + ch) : lanes::zero();
        for (int p = 0; p < m; ++p) {
          const uint64_t y = ti * m + uint64_t(p);
          if (y >= n) break;
          for (int q = 0; q < m; ++q) {
            const uint64_t x = tj * m + uint64_t(q);
            if (x >= n) break;
            lanes::f32x4 acc = start;
            for (int v = 0; v < alpha; ++v) {
              const float c = At[q * alpha + v];
              if (c != 0.0f) acc = lanes::fma(acc, lanes::splat(c), t[p][v]);
            }
            lanes::store(out + (y * n + x) * channels + ch, acc);
          }
        }
      }
    }
  }
}

#undef VUD_MFA_CHECK_INSTANCE

simd::TileJob MFAConvolution::tileJob() const {
  simd::TileJob job;
  job.m = _out_tile_size, job.k = _k, job.tiles = _tiles;
  return job;
}

namespace {

// Products of `count` plane positions (1 to 4) with all output channels'
// kernel vectors at one transform position; stored, not added. The count is
// a template argument so that the twelve accumulators stay in registers.
template <int count>
void productGroup(const float* in, float* out, const uint64_t* position,
                  const std::vector<Data>& tkernels, uint64_t kernel_at, uint64_t inputs,
                  uint64_t outputs) {
  for (uint64_t oc = 0; oc < outputs; oc += 3) {
    const uint64_t oc1 = oc + 1 < outputs ? oc + 1 : oc;
    const uint64_t oc2 = oc + 2 < outputs ? oc + 2 : oc;
    const float* w0 = tkernels[oc].ptr() + kernel_at;
    const float* w1 = tkernels[oc1].ptr() + kernel_at;
    const float* w2 = tkernels[oc2].ptr() + kernel_at;
    lanes::f32x4 acc[count][3];
    for (auto& a : acc) a[0] = a[1] = a[2] = lanes::zero();
    for (uint64_t ic = 0; ic < inputs; ic += 4) {
      const lanes::f32x4 a0 = lanes::load(w0 + ic);
      const lanes::f32x4 a1 = lanes::load(w1 + ic);
      const lanes::f32x4 a2 = lanes::load(w2 + ic);
      for (int p = 0; p < count; ++p) {
        const lanes::f32x4 x = lanes::load(in + position[p] * inputs + ic);
        acc[p][0] = lanes::fma(acc[p][0], x, a0);
        acc[p][1] = lanes::fma(acc[p][1], x, a1);
        acc[p][2] = lanes::fma(acc[p][2], x, a2);
      }
    }
    for (int p = 0; p < count; ++p) {
      float* y = out + position[p] * outputs;
      const lanes::f32x4 s = lanes::sums(acc[p][0], acc[p][1], acc[p][2], lanes::zero());
      if (oc + 4 <= outputs) {
        // Lane 3 lands on channel oc + 3, which the next step stores.
        lanes::store(y + oc, s);
        continue;
      }
      alignas(16) float v[4];
      lanes::store(v, s);
      y[oc] = v[0];
      if (oc1 != oc) y[oc1] = v[1];
      if (oc2 != oc) y[oc2] = v[2];
    }
  }
}

}  // namespace

void MFAConvolution::multiply(const Data& tinput, Data& toutput) const {
  const auto inputs = static_cast<uint64_t>(_input_channels);
  const auto outputs = static_cast<uint64_t>(_output_channels);
  const auto alpha = static_cast<uint64_t>(_in_tile_size);
  const auto tn = static_cast<uint64_t>(_tn);
  const auto tiles = static_cast<uint64_t>(_tiles);
  const uint64_t tile_count = tiles * tiles;
  const float* in = tinput.ptr();
  float* out = toutput.ptr();
  if (_wide != nullptr) {
    // Per transform position one product of the tiles (rows and columns of
    // the tile grid) with the position's packed kernels; no bias here.
    simd::ConvJob job;
    job.H = job.W = _tiles, job.C = _input_channels;
    job.in_px = static_cast<std::ptrdiff_t>(alpha * inputs);
    job.in_row = static_cast<std::ptrdiff_t>(alpha * tn * inputs);
    job.ocp = _wide_ocp, job.OW = _tiles, job.OC = _output_channels;
    job.out_px = static_cast<std::ptrdiff_t>(alpha * outputs);
    job.out_row = static_cast<std::ptrdiff_t>(alpha * tn * outputs);
    for (uint64_t u = 0; u < alpha; ++u) {
      for (uint64_t v = 0; v < alpha; ++v) {
        job.in = in + (u * tn + v) * inputs;
        job.out = out + (u * tn + v) * outputs;
        job.weights = _wide_tkernels.data() + (u * alpha + v) * inputs * uint64_t(_wide_ocp);
        _wide->conv(job, 0, _tiles);
      }
    }
    return;
  }
  // Per transform position, groups of four tiles against all output
  // channels: the position's kernel vectors and the group's input vectors
  // stay in the first-level cache. Every value is its own dot product, so
  // the order changes nothing but speed.
  for (uint64_t u = 0; u < alpha; ++u) {
    for (uint64_t v = 0; v < alpha; ++v) {
      const uint64_t kernel_at = (u * alpha + v) * inputs;
      for (uint64_t t0 = 0; t0 < tile_count; t0 += 4) {
        const int count = static_cast<int>(std::min<uint64_t>(4, tile_count - t0));
        uint64_t position[4];
        for (int p = 0; p < count; ++p) {
          const uint64_t tile = t0 + uint64_t(p);
          position[p] = (tile / tiles * alpha + u) * tn + tile % tiles * alpha + v;
        }
        switch (count) {
          case 4: productGroup<4>(in, out, position, _tkernels, kernel_at, inputs, outputs); break;
          case 3: productGroup<3>(in, out, position, _tkernels, kernel_at, inputs, outputs); break;
          case 2: productGroup<2>(in, out, position, _tkernels, kernel_at, inputs, outputs); break;
          default: productGroup<1>(in, out, position, _tkernels, kernel_at, inputs, outputs); break;
        }
      }
    }
  }
}

void MFAConvolution::compute(FloatsAllocator* allocator, const Data& input, Data& output) const {
  RASSERT(input.size().channels == (size_t) _input_channels, 0x00000000);
  RASSERT(input.size().rows == (size_t) _input_n, 0x00000000);
  RASSERT(input.size().cols == (size_t) _input_n, 0x00000000);

  Data tinput;
  (this->*_data_transform)(allocator, input, tinput);
  RASSERT(tinput.size().channels == (size_t) _input_channels, 0x00000000);
  RASSERT(tinput.size().rows == (size_t) _tn, 0x00000000);
  RASSERT(tinput.size().cols == (size_t) _tn, 0x00000000);

  // Every plane position is stored by the product stage, so no clearing.
  Data toutput;
  toutput.resize(Size{uint64_t(_output_channels), uint64_t(_tn), uint64_t(_tn)}, allocator);
  multiply(tinput, toutput);

  (this->*_output_transform)(allocator, toutput, output);
  RASSERT(output.size().rows == (size_t) _output_n, 0x00000000);
  RASSERT(output.size().cols == (size_t) _output_n, 0x00000000);
  RASSERT(output.size().channels == (size_t) _output_channels, 0x00000000);
}

}  // namespace vud::cnn::meat_simd128
