/*
 * Loads a convolution layer from a model stream, settles once which kernel runs it, and computes
 * the direct kernel. The constructor reads the records in stream order, regroups the weights into
 * one matrix per tap, and gives them to the fast kernel or, where wide vectors are available, to
 * packWide; in both cases the regrouped buffer is then released. A forward pass only dispatches on
 * what the constructor left in place. The direct path checks shapes and channels, sizes the
 * output, and then runs either the wide kernels or a loop over taps that adds to up to four output
 * pixels at a time.
 */
#include "cnn/convolution.h"

#include <algorithm>
#include <cstring>

#include "cnn/integrity.h"
#include "simd/lanes.h"
#include "vud/utils/rassert.h"

namespace vud::cnn::meat_simd128 {

namespace lanes = vud::simd;
using utils::binaryio::loadIntBin;
using utils::rassert::failPlain;

namespace {

// One group of `count` pixels (1 to 4) of one tap: y_p += W x_p. The count
// is a template argument so that the twelve accumulators stay in registers.
template <int count>
void tapGroup(const float* const* x, float* const* y, const float* w, uint64_t input_channels,
              uint64_t output_channels) {
  // With one input channel a tap has a single weight per output channel, so the product is the
  // weight vector scaled by the pixel. Whole vectors are loaded and stored, so the output channels
  // must be a multiple of 4.
  if (input_channels == 1) {
    for (uint64_t oc = 0; oc < output_channels; oc += 4) {
      const lanes::f32x4 wv = lanes::load(w + oc);
      for (int p = 0; p < count; ++p) {
        lanes::store(y[p] + oc, lanes::fma(lanes::load(y[p] + oc), lanes::splat(x[p][0]), wv));
      }
    }
    return;
  }
  // Three output channels per pass: each input vector load serves three
  // weight rows, each weight load four pixels. A channel past the last one
  // repeats row oc and is not stored.
  for (uint64_t oc = 0; oc < output_channels; oc += 3) {
    // With 8 output channels the passes start at 0, 3 and 6, and the last one has only rows 6 and
    // 7. Repeating row 6 as the third keeps the loads inside the weights.
    const uint64_t oc1 = oc + 1 < output_channels ? oc + 1 : oc;
    const uint64_t oc2 = oc + 2 < output_channels ? oc + 2 : oc;
    const float* w0 = w + oc * input_channels;
    const float* w1 = w + oc1 * input_channels;
    const float* w2 = w + oc2 * input_channels;
    lanes::f32x4 acc[count][3];
    for (auto& a : acc) a[0] = a[1] = a[2] = lanes::zero();
    // Whole vectors again: input_channels must be a multiple of 4, which the caller's checks
    // ensure.
    for (uint64_t ic = 0; ic < input_channels; ic += 4) {
      const lanes::f32x4 a0 = lanes::load(w0 + ic);
      const lanes::f32x4 a1 = lanes::load(w1 + ic);
      const lanes::f32x4 a2 = lanes::load(w2 + ic);
      for (int p = 0; p < count; ++p) {
        const lanes::f32x4 xv = lanes::load(x[p] + ic);
        acc[p][0] = lanes::fma(acc[p][0], xv, a0);
        acc[p][1] = lanes::fma(acc[p][1], xv, a1);
        acc[p][2] = lanes::fma(acc[p][2], xv, a2);
      }
    }
    const lanes::f32x4 zero = lanes::zero();
    for (int p = 0; p < count; ++p) {
      // Each accumulator is summed to one float, so s holds the results of rows oc, oc1 and oc2
      // and a zero in the last lane.
      const lanes::f32x4 s = lanes::sums(acc[p][0], acc[p][1], acc[p][2], zero);
      // The full store touches channels oc to oc + 3, so all four must exist. With 8 channels that
      // holds for oc = 0 and 3; oc = 6 takes the path below, which writes single channels.
      if (oc + 4 <= output_channels) {
        // Lane 3 adds zero to channel oc + 3.
        lanes::store(y[p] + oc, lanes::add(lanes::load(y[p] + oc), s));
        continue;
      }
      alignas(16) float v[4];
      lanes::store(v, s);
      y[p][oc] += v[0];
      // A repeated row has oc1 or oc2 equal to oc; adding it would count channel oc twice.
      if (oc1 != oc) y[p][oc1] += v[1];
      if (oc2 != oc) y[p][oc2] += v[2];
    }
  }
}

// Reads a signed record field that must not be negative; the check runs
// before the value is widened, so that it cannot wrap.
uint64_t nonNegative(bifstream& stream, const char* check) {
  const int32_t value = loadIntBin(stream);
  // Widened directly, -1 would become 18446744073709551615 and pass a later test for being above
  // zero.
  if (value < 0) failPlain(check, 0x00000000);
  return static_cast<uint64_t>(value);
}

}  // namespace

namespace spatial_convolution {

// Turns each tap's matrix around: the source has input channels innermost, the packing has output
// channels innermost. Without kernels the packing stays empty, and its null pointer is what later
// selects the 128-bit loop.
WidePacking packWide(const simd::Kernels* kernels, const float* kernel_buffer, uint64_t taps,
                     uint64_t input_channels, uint64_t output_channels,
                     const std::vector<float>& bias) {
  WidePacking packing;
  if (kernels == nullptr) return packing;
  packing.kernels = kernels;
  // The row length of the packing, which must be no less than output_channels. Channels past the
  // real ones keep the zeros from assign, in the weights and in the bias.
  const auto ocp = static_cast<uint64_t>(simd::packedChannels(static_cast<int>(output_channels)));
  packing.weights.assign(taps * input_channels * ocp, 0.0f);
  // Example with 2 inputs, 8 outputs and rows of 8: tap 1, output 3, input 1 moves from (1 x 8 +
  // 3) x 2 + 1 = 23 to (1 x 2 + 1) x 8 + 3 = 27.
  for (uint64_t t = 0; t < taps; ++t)
    for (uint64_t oc = 0; oc < output_channels; ++oc)
      for (uint64_t ic = 0; ic < input_channels; ++ic)
        packing.weights[(t * input_channels + ic) * ocp + oc] =
            kernel_buffer[(t * output_channels + oc) * input_channels + ic];
  packing.bias.assign(ocp, 0.0f);
  std::copy(bias.begin(), bias.end(), packing.bias.begin());
  return packing;
}

// The empty packing has a null kernels pointer, so this form runs the 128-bit loop on
// kernel_buffer.
void spatial_convolution(FloatsAllocator* allocator, uint64_t input_channels,
                         uint64_t output_channels, const Data& input, uint64_t rows_padding,
                         uint64_t cols_padding, uint64_t kernel_rows, uint64_t kernel_cols,
                         uint64_t d_row, uint64_t d_col, const float* kernel_buffer,
                         const std::vector<float>& bias, Data& output) {
  spatial_convolution(allocator, input_channels, output_channels, input, rows_padding,
                      cols_padding, kernel_rows, kernel_cols, d_row, d_col, WidePacking(),
                      kernel_buffer, bias, output);
}

// The output is resized before the alignment and channel checks, so a refusal by one of those
// leaves it with the new size but without results.
void spatial_convolution(FloatsAllocator* allocator, uint64_t input_channels,
                         uint64_t output_channels, const Data& input, uint64_t rows_padding,
                         uint64_t cols_padding, uint64_t kernel_rows, uint64_t kernel_cols,
                         uint64_t d_row, uint64_t d_col, const WidePacking& wide,
                         const float* kernel_buffer, const std::vector<float>& bias,
                         Data& output) {
  RASSERT(d_row > 0, 0x00000000);
  RASSERT(d_col > 0, 0x00000000);
  RASSERT(input.size().total() > 0, 0x00000000);
  RASSERT(bias.size() > 0, 0x00000000);
  RASSERT(input.size().channels == input_channels, 0x00000000);
  const uint64_t input_rows = input.size().rows;
  const uint64_t input_cols = input.size().cols;
  // These two must hold before the sizes are computed: the arithmetic is unsigned, and a kernel
  // larger than the padded input would wrap to a huge count.
  RASSERT(input_rows + 2 * rows_padding >= kernel_rows, 0x00000000);
  RASSERT(input_cols + 2 * cols_padding >= kernel_cols, 0x00000000);
  RASSERT(bias.size() == output_channels, 0x00000000);

  // The division rounds down, so a last window that does not fit is dropped: 8 rows, padding 1,
  // kernel 3 and stride 2 give 7 / 2 + 1 = 4.
  const uint64_t output_rows = (input_rows + 2 * rows_padding - kernel_rows) / d_row + 1;
  const uint64_t output_cols = (input_cols + 2 * cols_padding - kernel_cols) / d_col + 1;
  checkElementCount(output_channels, output_rows, output_cols);
  output.resize(Size{output_channels, output_rows, output_cols}, allocator);

  RASSERT(size_t(input.ptr()) % 32 == 0, 0x00000000);
  RASSERT(size_t(output.ptr()) % 32 == 0, 0x00000000);
  // A null pointer passes, 0 being a multiple of 32. The wide path does not read this buffer, so a
  // caller with a filled packing has no need of one.
  RASSERT(size_t(kernel_buffer) % 32 == 0, 0x00000000);
  // The order decides which condition is reported: 6 outputs fail the test for 4, while 12 pass it
  // and fail the later test for 8.
  if (input_channels == 1) {
    RASSERT(output_channels % 4 == 0, 0x00000000);
  } else {
    RASSERT((input_channels == 1) || (input_channels % 4 == 0), 0x00000000);
    RASSERT(output_channels % 4 == 0, 0x00000000);
    RASSERT((input_channels == 1) || (input_channels % 8 == 0), 0x00000000);
  }
  RASSERT(output_channels % 8 == 0, 0x00000000);
  const uint64_t channels = output_channels;
  RASSERT(bias.size() == channels, 0x00000000);

  float* const out = output.ptr();
  // The job carries the bias and the whole range of output rows, so this path returns before the
  // bias fill and the tap loop.
  if (wide.kernels != nullptr) {
    // Record sizes are below 2^31, so they fit the job's ints.
    simd::ConvJob job;
    job.in = input.ptr();
    job.H = static_cast<int>(input_rows), job.W = static_cast<int>(input_cols);
    job.C = static_cast<int>(input_channels);
    // Steps in floats between neighbouring pixels and rows: 8 columns of 16 channels make a row
    // step of 128.
    job.in_px = job.C, job.in_row = static_cast<std::ptrdiff_t>(input_cols * input_channels);
    job.kh = static_cast<int>(kernel_rows), job.kw = static_cast<int>(kernel_cols);
    job.sh = static_cast<int>(d_row), job.sw = static_cast<int>(d_col);
    job.pad_top = static_cast<int>(rows_padding), job.pad_left = static_cast<int>(cols_padding);
    // ocp has to be computed as in packWide, or the kernel would step through the weights with the
    // wrong row length.
    job.weights = wide.weights.data(), job.ocp = simd::packedChannels(static_cast<int>(output_channels));
    job.bias = wide.bias.data();
    job.out = out, job.OW = static_cast<int>(output_cols), job.OC = static_cast<int>(output_channels);
    job.out_px = job.OC, job.out_row = static_cast<std::ptrdiff_t>(output_cols * output_channels);
    wide.kernels->conv(job, 0, static_cast<int>(output_rows));
    return;
  }
  const uint64_t pixels = output_rows * output_cols;
  // The taps only add, so each pixel starts from its bias. This also overwrites whatever the
  // resized buffer held.
  for (uint64_t p = 0; p < pixels; ++p) {
    std::memcpy(out + p * output_channels, bias.data(), output_channels * sizeof(float));
  }

  // Paddings and strides are record values below 2^31: positions fit 64 bits.
  const auto rows = static_cast<int64_t>(input_rows);
  const auto cols = static_cast<int64_t>(input_cols);
  const float* const in = input.ptr();
  const uint64_t tap_floats = output_channels * input_channels;
  // With the tap outermost, one weight matrix serves a whole pass over the map, and pixels can be
  // grouped by four wherever they lie.
  for (uint64_t kr = 0; kr < kernel_rows; ++kr) {
    for (uint64_t kc = 0; kc < kernel_cols; ++kc) {
      const float* w = kernel_buffer + (kr * kernel_cols + kc) * tap_floats;
      const float* x[4];
      float* y[4];
      // Starts at zero for each tap, because a group shares one w. It is not reset per output row,
      // so a group may span two rows.
      int count = 0;
      for (uint64_t oy = 0; oy < output_rows; ++oy) {
        // Taken in signed numbers, since the position may lie in the padding: output row 0, tap
        // row 0 and padding 1 give -1. Skipping such a pixel equals multiplying its weights by
        // zeros.
        const int64_t iy =
            static_cast<int64_t>(oy * d_row + kr) - static_cast<int64_t>(rows_padding);
        if (iy < 0 || iy >= rows) continue;
        for (uint64_t ox = 0; ox < output_cols; ++ox) {
          const int64_t ix =
              static_cast<int64_t>(ox * d_col + kc) - static_cast<int64_t>(cols_padding);
          if (ix < 0 || ix >= cols) continue;
          x[count] = in + (static_cast<uint64_t>(iy) * input_cols + static_cast<uint64_t>(ix)) *
                              input_channels;
          // For a given tap an output pixel comes up at most once, so the pointers of a group are
          // distinct and their updates do not collide.
          y[count] = out + (oy * output_cols + ox) * output_channels;
          if (++count == 4) {
            tapGroup<4>(x, y, w, input_channels, output_channels);
            count = 0;
          }
        }
      }
      // The one to three pixels left over must be added before w moves to the next tap: 10 pixels
      // make two groups of four and one tapGroup<2>.
      switch (count) {
        case 1: tapGroup<1>(x, y, w, input_channels, output_channels); break;
        case 2: tapGroup<2>(x, y, w, input_channels, output_channels); break;
        case 3: tapGroup<3>(x, y, w, input_channels, output_channels); break;
        default: break;
      }
    }
  }
}

}  // namespace spatial_convolution

// direct leaves the switch and takes the final return, as would a value outside the enumeration.
// Tests search the tool's output for these words.
const char* kernelName(ConvolutionKernel kernel) {
  switch (kernel) {
    case ConvolutionKernel::fast: return "fast";
    case ConvolutionKernel::dft: return "dft";
    case ConvolutionKernel::direct: break;
  }
  return "direct";
}

// For a 3x3 kernel an output side of 5 gives 0, 6 gives 4, 17 gives 6, 19 gives 4 and 100 gives 0.
// A 5x5 kernel gets 4 from side 7 on, and other kernel sides get 0.
int fastTileSize(uint64_t kernel_side, int32_t output_side) {
  const int32_t k = output_side;
  if (kernel_side == 5) return k >= 7 ? 4 : 0;
  if (kernel_side != 3) return 0;
  if (k == 6) return 4;
  if (k < 6 || k == 100) return 0;
  // Tiles of 6 cover these sides with at most one row to spare: 18 takes 3 per side where tiles of
  // 4 take 5, 30 takes 5 against 8, and 42 takes 7 against 11.
  if (k == 17 || k == 18 || k == 29 || k == 30 || k == 41 || k == 42) return 6;
  return 4;
}

// Inconsistent records throw here, but the direct kernel's demands on channel counts are left to
// the forward pass: a layer with stride 2 and 3 input channels loads and is refused only when it
// runs.
SpatialConvolution::SpatialConvolution(bifstream& stream, LoadCNNParams params, bool one_padding)
    : Module(false) {
  loadInputOutputSizes(stream);
  _input_channels = input_size().channels;
  _output_channels = output_size().channels;
  _rows_padding = nonNegative(stream, "_rows_padding >= 0");
  // With one_padding the stream has a single padding record that serves both axes. Reading a
  // second one would take the row stride for a padding and shift everything after it.
  _cols_padding = one_padding ? _rows_padding : nonNegative(stream, "_cols_padding >= 0");
  // A negative stride fails where a zero one would.
  _d_row = nonNegative(stream, "_d_row > 0");
  _d_col = nonNegative(stream, "_d_col > 0");

  std::vector<uint64_t> kernels_sizes;
  std::vector<uint64_t> bias_sizes;
  std::vector<float> kernels;
  const int kernels_digest = loadTensor(stream, kernels_sizes, kernels);
  const int bias_digest = loadTensor(stream, bias_sizes, _bias);
  // A zero stride passes nonNegative and has to be stopped here, before it serves as a divisor in
  // the output size.
  RASSERT(_d_row > 0, 0x00000000);
  RASSERT(_d_col > 0, 0x00000000);
  RASSERT(kernels_sizes.size() == 4, 0x00000000);
  RASSERT(kernels_sizes[0] == _output_channels, 0x00000000);
  RASSERT(kernels_sizes[1] == _input_channels, 0x00000000);
  RASSERT(bias_sizes.size() == 1, 0x00000000);
  RASSERT(bias_sizes[0] == _output_channels, 0x00000000);
  // Both digests go into the layer's hash, so a changed weight or bias shows in mini_hash even
  // when the shapes stay the same.
  fold_hash(integrity::kConvolutionWeights, kernels_digest);
  fold_hash(integrity::kConvolutionBias, bias_digest);

  _kernel_rows = kernels_sizes[2];
  _kernel_cols = kernels_sizes[3];
  const uint64_t kernel[2] = {_kernel_rows, _kernel_cols};
  const uint64_t stride[2] = {_d_row, _d_col};
  const uint64_t padding[2] = {_rows_padding, _cols_padding};
  // Has to precede the choice of kernel, which takes the declared output side as given.
  checkWindowOutput("SpatialConvolution", input_size(), output_size(), _output_channels, kernel,
                    stride, padding, true);
  const Size kernels_buffer_size{_input_channels * _output_channels, _kernel_rows, _kernel_cols};
  _kernels_buffer.resize(kernels_buffer_size, nullptr);
  // The loop below indexes kernels by the declared sizes, so a shorter tensor would be read past
  // its end.
  if (kernels.size() != kernels_buffer_size.total()) {
    failPlain("kernels.size() == _kernels_buffer_size.total()", 0x00000000);
  }
  float* w = _kernels_buffer.ptr();
  const uint64_t taps = _kernel_rows * _kernel_cols;
  // The stream has the taps innermost, the buffer has them outermost. With 8 inputs, 8 outputs and
  // 9 taps, output 1, input 2, tap 3 moves from (1 x 8 + 2) x 9 + 3 = 93 to (3 x 8 + 1) x 8 + 2 =
  // 202.
  for (uint64_t oc = 0; oc < _output_channels; ++oc) {
    for (uint64_t ic = 0; ic < _input_channels; ++ic) {
      const float* from = kernels.data() + (oc * _input_channels + ic) * taps;
      for (uint64_t t = 0; t < taps; ++t) {
        w[(t * _output_channels + oc) * _input_channels + ic] = from[t];
      }
    }
  }

  // The kernel, once: the fast transform kernel where it pays, else direct.
  const Size& in = input_size();
  const Size& out = output_size();
  const bool square_kernel =
      (_kernel_rows == 3 && _kernel_cols == 3) || (_kernel_rows == 5 && _kernel_cols == 5);
  // The fast kernel takes one side length and one padding, so rows and columns must agree in
  // input, output and padding. A single input channel stays with the direct kernel.
  if (params.allow_fast_convolution && _d_row == 1 && _d_col == 1 &&
      _rows_padding == _cols_padding && _input_channels > 1 && square_kernel && in.rows >= 6 &&
      in.rows == in.cols && out.rows == out.cols) {
    // A result of 0 leaves _mfa_convolution null, and the direct set-up below takes over.
    const int m = fastTileSize(_kernel_rows, static_cast<int32_t>(out.rows));
    if (m != 0) {
      _mfa_convolution = std::make_shared<MFAConvolution>(
          m, in, out, static_cast<int32_t>(_rows_padding), _kernels_buffer, _bias);
      // Must follow the construction, which reads the buffer. forward_impl returns before it would
      // use the buffer again.
      _kernels_buffer.release();
    }
  }
  if (!_mfa_convolution) {
    _wide = spatial_convolution::packWide(simd::wide(), _kernels_buffer.ptr(), taps,
                                          _input_channels, _output_channels, _bias);
    // Where simd::wide() gives null the packing is empty, and the buffer must stay because the
    // 128-bit loop reads its weights from it.
    if (_wide.kernels != nullptr) _kernels_buffer.release();
  }
}

SpatialConvolution::~SpatialConvolution() = default;

// Tests the pointers in the same order as forward_impl, so the reported kernel is the one that
// runs; a change to one needs the same change in the other.
KernelChoice SpatialConvolution::kernel() const {
  if (_dft_convolution) return {ConvolutionKernel::dft, 0};
  if (_mfa_convolution) return {ConvolutionKernel::fast, _mfa_convolution->out_tile_size()};
  return {ConvolutionKernel::direct, 0};
}

void SpatialConvolution::forward_impl(const Data& input, Data& output,
                                      FloatsAllocator* allocator) const {
  RASSERT(input.size().channels == _input_channels, 0x00000000);
  if (_dft_convolution) {
    _dft_convolution->compute(input, output, allocator);
    return;
  }
  if (_mfa_convolution) {
    _mfa_convolution->compute(allocator, input, output);
    return;
  }
  // Reached when neither transform is set. Exactly one of _wide and _kernels_buffer still holds
  // the weights, and the callee tells which by the packing's kernels pointer.
  spatial_convolution::spatial_convolution(allocator, _input_channels, _output_channels, input,
                                           _rows_padding, _cols_padding, _kernel_rows,
                                           _kernel_cols, _d_row, _d_col, _wide,
                                           _kernels_buffer.ptr(), _bias, output);
}

}  // namespace vud::cnn::meat_simd128
