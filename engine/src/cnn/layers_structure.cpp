#include <array>
#include <cstring>

#include "cnn/integrity.h"
#include "cnn/layers.h"
#include "vud/utils/rassert.h"

namespace vud::cnn::meat_simd128 {

namespace bio = utils::binaryio;

namespace {

// A check whose text names the record's fields as the model format does,
// where the test itself must be written otherwise (widened, or guarded
// against a division by zero).
void check(bool ok, const char* text, uint32_t code = 0x00000000) {
  if (!ok) utils::rassert::failPlain(text, code);
}

// The children's results of one DepthConcat run, on the stack for the usual
// few children so that a warm forward allocates nothing.
class ChildResults {
 public:
  explicit ChildResults(size_t count) : _count(count) {
    if (count > _local.size()) _heap.resize(count);
  }
  Data& operator[](size_t i) { return _count > _local.size() ? _heap[i] : _local[i]; }

 private:
  size_t _count;
  std::array<Data, 8> _local;
  std::vector<Data> _heap;
};

// A container's child `index`; a layer whose sizes disagree is named by its
// place in the network.
cv::Ptr<Module> loadChild(bifstream& stream, const LoadCNNParams& params, int index) {
  try {
    return loadModule(stream, params);
  } catch (LayerSizeError& e) {
    e.prependPlace(static_cast<size_t>(index));
    throw;
  }
}

}  // namespace

// Sequential

Sequential::Sequential(bifstream& stream, LoadCNNParams params) : Module(false) {
  loadInputOutputSizes(stream);
  const int count = bio::loadIntBin(stream);
  RASSERT(count > 0, 0x00000000);
  for (int i = 0; i < count; ++i) {
    cv::Ptr<Module> module = loadChild(stream, params, i);
    RASSERT(_modules.empty() || module->input_size() == _modules.back()->output_size(), 0x00000000);
    _modules.push_back(module);
    fold_hash(integrity::kSequentialChild, module->mini_hash());
  }
  RASSERT(_modules.front()->input_size() == input_size(), 0x00000000);
  RASSERT(_modules.back()->output_size() == output_size(), 0x00000000);
}

void Sequential::forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const {
  _modules.front()->forward(input, output, allocator);
  Data temporary;
  for (size_t i = 1; i < _modules.size(); ++i) {
    const Module& child = *_modules[i];
    if (child.inplace()) {
      child.inplace_forward(output);
    } else {
      child.forward(output, temporary, allocator);
      output.swap(temporary);
    }
  }
  // The temporary's buffer falls back to the pool here.
}

void Sequential::resize_input_impl(const Size& new_input_size,
                                   std::vector<std::vector<int>>& output_shapes,
                                   FloatsAllocator* allocator) {
  RASSERT(_modules.size() == 1, 0x11c38060);
  _modules.front()->resize_input(new_input_size, output_shapes, allocator);
  // Signed 32-bit sums, taken without signed overflow.
  uint32_t sum = 0;
  for (const auto& shape : output_shapes) {
    uint32_t product = 1;
    for (int dimension : shape) product *= static_cast<uint32_t>(dimension);
    sum += product;
  }
  sum += static_cast<uint32_t>(output_shapes.size());
  const auto channels = static_cast<int32_t>(sum);
  _input_size = new_input_size;
  _output_size = Size{static_cast<uint64_t>(static_cast<int64_t>(channels)), 1, 1};
}

// DepthConcat

DepthConcat::DepthConcat(bifstream& stream, LoadCNNParams params) : Module(false) {
  loadInputOutputSizes(stream);
  const int count = bio::loadIntBin(stream);
  RASSERT(count > 0, 0x00000000);
  uint64_t channels_sum = 0;
  uint64_t max_rows = 0;
  uint64_t max_cols = 0;
  for (int i = 0; i < count; ++i) {
    cv::Ptr<Module> module = loadChild(stream, params, i);
    RASSERT(module->input_size() == input_size(), 0x00000000);
    _modules.push_back(module);
    fold_hash(integrity::kDepthConcatChild, module->mini_hash());
    channels_sum += module->output_size().channels;
    max_rows = std::max(max_rows, module->output_size().rows);
    max_cols = std::max(max_cols, module->output_size().cols);
  }
  RASSERT(channels_sum == output_size().channels, 0x00000000);
  RASSERT(max_rows == output_size().rows, 0x00000000);
  RASSERT(max_cols == output_size().cols, 0x00000000);
  _fast_concat = true;
  for (const auto& module : _modules) {
    const Size& out = module->output_size();
    if (out.channels % 4 != 0 || out.rows != max_rows || out.cols != max_cols) _fast_concat = false;
  }
}

void DepthConcat::forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const {
  const size_t count = _modules.size();
  ChildResults results(count);
  for (size_t i = 0; i < count; ++i) _modules[i]->forward(input, results[i], allocator);
  output.resize(output_size(), allocator);

  const Size& out = output_size();
  float* y = output.ptr();
  if (_fast_concat) {
    const uint64_t pixels = out.rows * out.cols;
    for (uint64_t p = 0; p < pixels; ++p) {
      float* target = y + p * out.channels;
      for (size_t i = 0; i < count; ++i) {
        const uint64_t c = results[i].size().channels;
        std::memcpy(target, results[i].ptr() + p * c, c * sizeof(float));
        target += c;
      }
    }
    return;
  }
  // Smaller maps are centred, the odd margin at the bottom and right, with
  // zeros around them.
  for (int64_t row = 0; row < static_cast<int64_t>(out.rows); ++row) {
    for (int64_t col = 0; col < static_cast<int64_t>(out.cols); ++col) {
      float* target = y + (static_cast<uint64_t>(row) * out.cols + static_cast<uint64_t>(col)) * out.channels;
      for (size_t i = 0; i < count; ++i) {
        const Size& s = results[i].size();
        const int64_t source_row = row - (static_cast<int64_t>(out.rows) - static_cast<int64_t>(s.rows)) / 2;
        const int64_t source_col = col - (static_cast<int64_t>(out.cols) - static_cast<int64_t>(s.cols)) / 2;
        const size_t bytes = s.channels * sizeof(float);
        if (source_row >= 0 && source_row < static_cast<int64_t>(s.rows) && source_col >= 0 &&
            source_col < static_cast<int64_t>(s.cols)) {
          const uint64_t at = (static_cast<uint64_t>(source_row) * s.cols + static_cast<uint64_t>(source_col)) * s.channels;
          std::memcpy(target, results[i].ptr() + at, bytes);
        } else {
          std::memset(target, 0, bytes);
        }
        target += s.channels;
      }
    }
  }
}

// DepthSum

DepthSum::DepthSum(bifstream& stream, LoadCNNParams, int version) : Module(false) {
  RASSERT(version == 1 || version == 2, 0x00000000);
  loadInputOutputSizes(stream);
  _k = bio::loadIntBin(stream);
  if (version == 1) {
    _sum_l = static_cast<int32_t>(output_size().channels);
    _copy_l = 0;
    RASSERT(_k >= 2, 0x00000000);
    RASSERT(_sum_l % 4 == 0, 0x00000000);
  } else {
    _sum_l = bio::loadIntBin(stream);
    _copy_l = bio::loadIntBin(stream);
    RASSERT(_k >= 2, 0x00000000);
    RASSERT(_sum_l > 0, 0x00000000);
    RASSERT(_copy_l >= 0, 0x00000000);
    RASSERT(_sum_l % 4 == 0, 0x00000000);
    RASSERT(_copy_l % 4 == 0, 0x00000000);
  }
  RASSERT(input_size().rows == output_size().rows, 0x00000000);
  RASSERT(input_size().cols == output_size().cols, 0x00000000);
  // In 64 bits, so that an overflowing product cannot match by accident.
  const int64_t summed = int64_t{_sum_l} * _k + _copy_l;
  check(summed >= 0 && input_size().channels == static_cast<uint64_t>(summed),
        "input_size().channels == size_t(_sum_l * _k + _copy_l)");
  check(output_size().channels == static_cast<uint64_t>(int64_t{_sum_l} + _copy_l),
        "output_size().channels == size_t(_sum_l + _copy_l)");
}

void DepthSum::forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const {
  output.resize(output_size(), allocator);
  const uint64_t pixels = output_size().rows * output_size().cols;
  const uint64_t in_channels = input_size().channels;
  const uint64_t out_channels = output_size().channels;
  const auto sum_l = static_cast<uint64_t>(_sum_l);
  for (uint64_t p = 0; p < pixels; ++p) {
    const float* x = input.ptr() + p * in_channels;
    float* y = output.ptr() + p * out_channels;
    for (uint64_t c = 0; c < sum_l; ++c) {
      float sum = x[c];
      for (int32_t g = 1; g < _k; ++g) sum += x[static_cast<uint64_t>(g) * sum_l + c];
      y[c] = sum;
    }
    std::memcpy(y + sum_l, x + static_cast<uint64_t>(_k) * sum_l,
                static_cast<size_t>(_copy_l) * sizeof(float));
  }
}

// Narrow

Narrow::Narrow(bifstream& stream, LoadCNNParams) : Module(false) {
  loadInputOutputSizes(stream);
  _offset = bio::loadIntBin(stream);
  _length = bio::loadIntBin(stream);
  check(input_size().rows == output_size().rows && input_size().cols == output_size().cols,
        "input_size().rows == output_size().rows && input_size().cols == output_size().cols",
        0x83be4309);
  check(_length >= 0 && output_size().channels == static_cast<uint64_t>(_length),
        "output_size().channels == _length", 0xa90b4603);
  // A negative offset would copy from before the start of a pixel.
  RASSERT(_offset >= 0, 0x00000000);
  check(input_size().channels >= static_cast<uint64_t>(_length + _offset),
        "input_size().channels >= _length + _offset", 0x65d6f242);
  RASSERT(_offset % 4 == 0, 0xb1733925);
  RASSERT(_length % 4 == 0, 0x8c9d0e9f);
  RASSERT(input_size().channels % 4 == 0, 0xc1644476);
}

void Narrow::forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const {
  output.resize(output_size(), allocator);
  const uint64_t pixels = output_size().rows * output_size().cols;
  const uint64_t in_channels = input_size().channels;
  const auto length = static_cast<size_t>(_length);
  for (uint64_t p = 0; p < pixels; ++p) {
    std::memcpy(output.ptr() + p * length, input.ptr() + p * in_channels + _offset,
                length * sizeof(float));
  }
}

// View

View::View(bifstream& stream, LoadCNNParams) : Module(false) {
  loadInputOutputSizes(stream);
  RASSERT(input_size().total() == output_size().total(), 0x00000000);
}

void View::forward_impl(const Data& input, Data& output, FloatsAllocator* allocator) const {
  output.resize(output_size(), allocator);
  if (output_size() == input_size()) {
    std::memcpy(output.ptr(), input.ptr(), input_size().total() * sizeof(float));
    return;
  }
  // The elements keep their channel-major order. Sizes are below 2^31
  // elements, so these indices fit in 32 bits.
  const auto c_in = static_cast<int32_t>(input_size().channels);
  const auto r_in = static_cast<int32_t>(input_size().rows);
  const auto k_in = static_cast<int32_t>(input_size().cols);
  const auto c_out = static_cast<int32_t>(output_size().channels);
  const auto r_out = static_cast<int32_t>(output_size().rows);
  const auto k_out = static_cast<int32_t>(output_size().cols);
  const float* x = input.ptr();
  float* y = output.ptr();
  for (int32_t c = 0; c < c_out; ++c) {
    for (int32_t row = 0; row < r_out; ++row) {
      for (int32_t col = 0; col < k_out; ++col) {
        const int32_t t = c * r_out * k_out + row * k_out + col;
        const int32_t source_c = t / (r_in * k_in);
        const int32_t source_row = (t / k_in) % r_in;
        const int32_t source_col = t % k_in;
        y[(row * k_out + col) * c_out + c] = x[(source_row * k_in + source_col) * c_in + source_c];
      }
    }
  }
}

}  // namespace vud::cnn::meat_simd128
