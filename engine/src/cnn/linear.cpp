#include <cmath>
#include <cstring>

#include "cnn/integrity.h"
#include "cnn/layers.h"
#include "simd/lanes.h"
#include "simd/wide.h"
#include "vud/utils/rassert.h"

namespace vud::cnn::meat_simd128 {

namespace lanes = vud::simd;

Linear::Linear(bifstream& stream, LoadCNNParams, bool grouped) : Module(false) {
  loadInputOutputSizes(stream);
  RASSERT(input_size().rows == 1, 0x00000000);
  RASSERT(input_size().cols == 1, 0x00000000);
  RASSERT(output_size().rows == 1, 0x00000000);
  RASSERT(output_size().cols == 1, 0x00000000);
  _input_n = static_cast<uint64_t>(static_cast<int64_t>(utils::binaryio::loadIntBin(stream)));
  _output_n = static_cast<uint64_t>(static_cast<int64_t>(utils::binaryio::loadIntBin(stream)));
  _input_n_aligned = _input_n % 4 == 0;
  if (!grouped) {
    RASSERT(input_size().channels == _input_n, 0x00000000);
    RASSERT(output_size().channels == _output_n, 0x00000000);
  } else {
    // A zero count fails its check instead of dividing by zero.
    if (_input_n == 0 || input_size().channels % _input_n != 0) {
      utils::rassert::failPlain("input_size().channels % _input_n == 0", 0x00000000);
    }
    if (_output_n == 0 || output_size().channels % _output_n != 0) {
      utils::rassert::failPlain("output_size().channels % _output_n == 0", 0x00000000);
    }
    RASSERT(output_size().channels / _output_n == input_size().channels / _input_n, 0x00000000);
  }
  std::vector<uint64_t> weights_sizes;
  std::vector<uint64_t> bias_sizes;
  std::vector<float> weights;
  const int weights_digest = loadTensor(stream, weights_sizes, weights);
  const int bias_digest = loadTensor(stream, bias_sizes, _bias);
  RASSERT(weights_sizes.size() == 2, 0x00000000);
  RASSERT(weights_sizes[0] == _output_n, 0x00000000);
  RASSERT(weights_sizes[1] == _input_n, 0x00000000);
  RASSERT(bias_sizes.size() == 1, 0x00000000);
  RASSERT(bias_sizes[0] == _output_n, 0x00000000);
  _weights.resize(Size{weights.size(), 1, 1}, nullptr);
  std::memcpy(_weights.ptr(), weights.data(), weights.size() * sizeof(float));
  fold_hash(integrity::kLinearWeights, weights_digest);
  fold_hash(integrity::kLinearBias, bias_digest);
}

void Linear::forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const {
  output.resize(output_size(), allocator);
  const float* w = _weights.ptr();
  const float* b = _bias.data();
  const uint64_t out_channels = output_size().channels;
  const simd::Kernels* wide = simd::wide();
  for (uint64_t g = 0; g * _output_n < out_channels; ++g) {
    const float* x = input.ptr() + g * _input_n;
    float* y = output.ptr() + g * _output_n;
    if (wide != nullptr) {
      const auto n = static_cast<int64_t>(_input_n);
      wide->dotRows(w, n, x, n, y, static_cast<int64_t>(_output_n));
      for (uint64_t o = 0; o < _output_n; ++o) y[o] += b[o];
      continue;
    }
    for (uint64_t o0 = 0; o0 < _output_n; o0 += 4) {
      const uint64_t block = std::min<uint64_t>(4, _output_n - o0);
      if (_input_n_aligned) {
        // Four partial sums per output, partial j over the inputs i ≡ j
        // (mod 4), four weight rows side by side.
        lanes::f32x4 acc[4] = {lanes::zero(), lanes::zero(), lanes::zero(), lanes::zero()};
        for (uint64_t i = 0; i < _input_n; i += 4) {
          const lanes::f32x4 xi = lanes::load(x + i);
          for (uint64_t k = 0; k < block; ++k) {
            acc[k] = lanes::fma(acc[k], lanes::load(w + (o0 + k) * _input_n + i), xi);
          }
        }
        for (uint64_t k = 0; k < block; ++k) {
          alignas(16) float p[4];
          lanes::store(p, acc[k]);
          y[o0 + k] = ((p[0] + p[1]) + (p[2] + p[3])) + b[o0 + k];
        }
      } else {
        for (uint64_t k = 0; k < block; ++k) {
          const float* row = w + (o0 + k) * _input_n;
          float sum = b[o0 + k];
          for (uint64_t i = 0; i < _input_n; ++i) sum = std::fma(row[i], x[i], sum);
          y[o0 + k] = sum;
        }
      }
    }
  }
}

}  // namespace vud::cnn::meat_simd128
