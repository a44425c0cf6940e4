#include <cmath>
#include <cstring>

#include "cnn/integrity.h"
#include "cnn/layers.h"
#include "simd/lanes.h"
#include "vud/utils/rassert.h"

namespace vud::cnn::meat_simd128 {

namespace lanes = vud::simd;

namespace {

// A per-channel table, in exactly `count` aligned floats.
void keepChannels(Data& table, const std::vector<float>& values) {
  table.resize(Size{values.size(), 1, 1}, nullptr);
  std::memcpy(table.ptr(), values.data(), values.size() * sizeof(float));
}

}  // namespace

ReLU::ReLU(bifstream& stream, LoadCNNParams) : Module(true) { loadInputOutputSizes(stream); }

void ReLU::inplace_forward_impl(Data& io) const {
  float* x = io.ptr();
  const uint64_t n = io.size().total();
  const lanes::f32x4 zero = lanes::zero();
  uint64_t i = 0;
  for (; i + 4 <= n; i += 4) lanes::store(x + i, lanes::max(lanes::load(x + i), zero));
  for (; i < n; ++i) x[i] = x[i] > 0 ? x[i] : 0.0f;
}

Sigmoid::Sigmoid(bifstream& stream, LoadCNNParams) : Module(true) { loadInputOutputSizes(stream); }

void Sigmoid::inplace_forward_impl(Data& io) const {
  float* x = io.ptr();
  const int32_t n = static_cast<int32_t>(io.size().total());
  for (int32_t i = 0; i < n; ++i) x[i] = 1.0f / (std::exp(-x[i]) + 1.0f);
}

Tanh::Tanh(bifstream& stream, LoadCNNParams) : Module(true) { loadInputOutputSizes(stream); }

void Tanh::inplace_forward_impl(Data& io) const {
  float* x = io.ptr();
  const int32_t n = static_cast<int32_t>(io.size().total());
  for (int32_t i = 0; i < n; ++i) {
    const float up = std::exp(x[i]);
    const float down = std::exp(-x[i]);
    if (std::isfinite(up) && std::isfinite(down)) {
      x[i] = (up - down) / (down + up);
    } else if (!std::isnan(x[i])) {
      // Beyond about ±88.72 one exponential overflows and the quotient would
      // be NaN; the function is ±1 there to single precision.
      x[i] = x[i] > 0 ? 1.0f : -1.0f;
    }
  }
}

Copy::Copy(bifstream& stream, LoadCNNParams) : Module(true) { loadInputOutputSizes(stream); }

void Copy::inplace_forward_impl(Data&) const {}

MulConstant::MulConstant(bifstream& stream, LoadCNNParams) : Module(true) {
  loadInputOutputSizes(stream);
  std::vector<uint64_t> w_sizes;
  std::vector<float> w;
  loadTensor(stream, w_sizes, w);
  RASSERT(w_sizes.size() == 1, 0x00000000);
  RASSERT(w_sizes[0] == 1, 0x00000000);
  _constant = w[0];
}

void MulConstant::inplace_forward_impl(Data& io) const {
  float* x = io.ptr();
  const int32_t n = static_cast<int32_t>(io.size().total());
  for (int32_t i = 0; i < n; ++i) x[i] *= _constant;
}

PReLU::PReLU(bifstream& stream, LoadCNNParams) : Module(true) {
  loadInputOutputSizes(stream);
  _channels = input_size().channels;
  std::vector<uint64_t> weights_sizes;
  std::vector<float> weights;
  const int digest = loadTensor(stream, weights_sizes, weights);
  RASSERT(weights_sizes.size() == 1, 0x00000000);
  RASSERT(weights_sizes[0] == _channels, 0x00000000);
  keepChannels(_weights, weights);
  fold_hash(integrity::kPReluWeights, digest);
}

void PReLU::inplace_forward_impl(Data& io) const {
  RASSERT(_channels % 4 == 0, 0x00000000);
  float* x = io.ptr();
  const float* slopes = _weights.ptr();
  const uint64_t pixels = io.size().rows * io.size().cols;
  const lanes::f32x4 zero = lanes::zero();
  for (uint64_t p = 0; p < pixels; ++p) {
    float* pixel = x + p * _channels;
    for (uint64_t c = 0; c < _channels; c += 4) {
      const lanes::f32x4 v = lanes::load(pixel + c);
      lanes::store(pixel + c, lanes::fma(lanes::max(v, zero), lanes::load(slopes + c),
                                         lanes::min(v, zero)));
    }
  }
}

SpatialBatchNormalization::SpatialBatchNormalization(bifstream& stream, LoadCNNParams)
    : Module(true) {
  loadInputOutputSizes(stream);
  _channels = input_size().channels;
  std::vector<uint64_t> weights_sizes;
  std::vector<uint64_t> bias_sizes;
  std::vector<float> weights;
  std::vector<float> bias;
  const int weights_digest = loadTensor(stream, weights_sizes, weights);
  const int bias_digest = loadTensor(stream, bias_sizes, bias);
  RASSERT(weights_sizes.size() == 1, 0x00000000);
  RASSERT(weights_sizes[0] == _channels, 0x00000000);
  RASSERT(bias_sizes.size() == 1, 0x00000000);
  RASSERT(bias_sizes[0] == _channels, 0x00000000);
  keepChannels(_weights, weights);
  keepChannels(_bias, bias);
  fold_hash(integrity::kBatchNormWeights, weights_digest);
  fold_hash(integrity::kBatchNormBias, bias_digest);
}

void SpatialBatchNormalization::inplace_forward_impl(Data& io) const {
  RASSERT(_channels % 4 == 0, 0x00000000);
  float* x = io.ptr();
  const float* scales = _weights.ptr();
  const float* shifts = _bias.ptr();
  const uint64_t pixels = io.size().rows * io.size().cols;
  for (uint64_t p = 0; p < pixels; ++p) {
    float* pixel = x + p * _channels;
    for (uint64_t c = 0; c < _channels; c += 4) {
      lanes::store(pixel + c, lanes::fma(lanes::load(shifts + c), lanes::load(scales + c),
                                         lanes::load(pixel + c)));
    }
  }
}

L2Normalize::L2Normalize(bifstream& stream, LoadCNNParams, bool n_stored) : Module(true) {
  loadInputOutputSizes(stream);
  RASSERT(input_size().rows == 1, 0x00000000);
  RASSERT(input_size().cols == 1, 0x00000000);
  RASSERT(output_size().rows == 1, 0x00000000);
  RASSERT(output_size().cols == 1, 0x00000000);
  RASSERT(input_size().channels == output_size().channels, 0x00000000);
  _n = input_size().channels;
  if (n_stored) {
    _n = static_cast<uint64_t>(static_cast<int64_t>(utils::binaryio::loadIntBin(stream)));
    // A zero _n fails the check instead of dividing by zero.
    if (_n == 0 || input_size().channels % _n != 0) {
      utils::rassert::failPlain("input_size().channels % _n == 0", 0x00000000);
    }
  }
}

void L2Normalize::inplace_forward_impl(Data& io) const {
  float* x = io.ptr();
  const uint64_t channels = io.size().channels;
  for (uint64_t start = 0; start < channels; start += _n) {
    float s = 0.0f;
    for (uint64_t c = start; c < start + _n; ++c) s = std::fma(x[c], x[c], s);
    if (!(s > 0.0f)) continue;
    const float r = 1.0f / std::sqrt(s);
    for (uint64_t c = start; c < start + _n; ++c) x[c] *= r;
  }
}

}  // namespace vud::cnn::meat_simd128
