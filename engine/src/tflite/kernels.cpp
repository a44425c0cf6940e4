// The built-in operators: float32 computation on NHWC tensors. Each prepare
// checks every count, type and shape its invoke relies on, so invoke trusts
// its tensors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "simd/lanes.h"
#include "simd/wide.h"
#include "tflite/graph.h"
#include "tflite/kernel_util.h"

namespace tflite::internal {

namespace simd = vud::simd;

namespace {

// Implements the built-in operators as pairs of a prepare, which validates a node and sizes its
// output, and an eval, which computes it. builtins() gathers them in one table, from which
// registerBuiltins feeds a resolver and builtinName finds names. Convolutions and pools keep
// paddings, and CONV_2D its repacked weights, in user_data that prepare fills and eval reads, so
// prepare has to run first. Several evals use a wide kernel set when simd::wide() gives one and
// otherwise run the loops written here.
enum Code : int32_t {
  kAdd = 0,
  kAveragePool = 1,
  kConcatenation = 2,
  kConv = 3,
  kDepthwise = 4,
  kDequantize = 6,
  kFullyConnected = 9,
  kLogistic = 14,
  kMaxPool = 17,
  kMul = 18,
  kRelu = 19,
  kRelu6 = 21,
  kReshape = 22,
  kResizeBilinear = 23,
  kSoftmax = 25,
  kTanh = 28,
  kPad = 34,
  kSub = 41,
  kPrelu = 54,
  kQuantize = 114,
};

// ---- Shared checks.

#define ENSURE(context, condition, ...)   \
  do {                                    \
    if (!(condition)) {                   \
      reportNode((context), __VA_ARGS__); \
      return kTfLiteError;                \
    }                                     \
  } while (0)

// Inputs between min_inputs and max_inputs are optional. This has to run before GetInput or
// GetOutput, which index the node's arrays unchecked. ENSURE reports through reportNode and
// returns from the function it stands in, and TF_LITE_ENSURE_OK passes the failure on, so the
// message is written where the check failed.
TfLiteStatus counts(TfLiteContext* context, TfLiteNode* node, int min_inputs, int max_inputs,
                    int outputs) {
  ENSURE(context, NumInputs(node) >= min_inputs && NumInputs(node) <= max_inputs,
         "%d inputs, it takes %d to %d", NumInputs(node), min_inputs, max_inputs);
  ENSURE(context, NumOutputs(node) == outputs, "%d outputs, it makes %d", NumOutputs(node),
         outputs);
  // A negative index marks an absent optional input. The first min_inputs ones must not have it,
  // as GetInput would give null for them and the callers dereference the result at once. Later
  // inputs may still be absent.
  for (int i = 0; i < min_inputs; ++i)
    ENSURE(context, node->inputs->data[i] >= 0, "input %d is missing", i);
  return kTfLiteOk;
}

// The role and the tensor's name go into the message, so one check serves inputs, weights, bias
// and outputs. The evals read data.f without looking at the type again and depend on this having
// passed.
TfLiteStatus typed(TfLiteContext* context, const TfLiteTensor* t, TfLiteType type,
                   const char* role) {
  ENSURE(context, t->type == type, "the %s tensor (%s) is %s, it must be %s", role, t->name,
         TfLiteTypeGetName(t->type), TfLiteTypeGetName(type));
  return kTfLiteOk;
}

// Callers index dims->data by fixed positions, such as 3 for the channels, so this has to pass
// before they read those entries.
TfLiteStatus ranked(TfLiteContext* context, const TfLiteTensor* t, int rank, const char* role) {
  ENSURE(context, t->dims->size == rank, "the %s tensor (%s) has %d dimensions, it must have %d",
         role, t->name, t->dims->size, rank);
  return kTfLiteOk;
}

// In TensorFlow Lite, ResizeTensor takes over the array it is given, so nothing frees it here. A
// failed allocation ends the prepare before the context is called.
TfLiteStatus resize(TfLiteContext* context, TfLiteTensor* t, const std::vector<int>& dims) {
  TfLiteIntArray* array = TfLiteIntArrayCreate(static_cast<int>(dims.size()));
  if (array == nullptr) return kTfLiteError;
  std::copy(dims.begin(), dims.end(), array->data);
  return context->ResizeTensor(context, t, array);
}

// A copy that the prepares can edit, for a padded side or a replaced last dimension, without
// changing the input's own shape.
std::vector<int> dimsOf(const TfLiteTensor* t) {
  return std::vector<int>(t->dims->data, t->dims->data + t->dims->size);
}

// Constant int32 data (a shape, paddings, a size), present at planning.
TfLiteStatus constantInts(TfLiteContext* context, const TfLiteTensor* t, size_t count,
                          const char* role) {
  // Prepare reads these values to compute an output shape, so they must exist before the first
  // run. A tensor computed by the graph has another allocation type and is refused.
  ENSURE(context, t->type == kTfLiteInt32 && t->allocation_type == kTfLiteMmapRo,
         "the %s tensor (%s) must be a constant int32 tensor", role, t->name);
  // Callers index the values directly afterwards, so the exact count keeps them inside the data: a
  // rank 4 PAD asks for 8.
  ENSURE(context, elementCount(t->dims) == count,
         "the %s tensor (%s) has %zu values, it must have %zu", role, t->name,
         elementCount(t->dims), count);
  return kTfLiteOk;
}

// Turns a fused activation into a range that the evals clamp to. Activations other than the three
// tested leave it infinite, where clamping changes nothing, so the loops need no separate path for
// the case without activation.
void activationRange(TfLiteFusedActivation a, float* lo, float* hi) {
  *lo = -std::numeric_limits<float>::infinity();
  *hi = std::numeric_limits<float>::infinity();
  if (a == kTfLiteActRelu) *lo = 0.0f;
  if (a == kTfLiteActRelu6) *lo = 0.0f, *hi = 6.0f;
  if (a == kTfLiteActReluN1To1) *lo = -1.0f, *hi = 1.0f;
}

// A NaN passes through: comparisons with it are false, and std::max and std::min then return their
// first argument. A caller that cannot take NaN, such as quantizeEval, has to test for it.
inline float clampTo(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// Output side and padding before, for SAME (the odd extra at the end) and
// VALID; 0 when the window does not fit.
int outputSide(TfLitePadding padding, int in, int filter, int stride, int dilation,
               int* pad_before) {
  // Input positions the dilated filter spans: 3 taps with dilation 2 cover 5. The 64-bit type also
  // keeps the products below from overflowing int.
  const int64_t effective = int64_t{filter - 1} * dilation + 1;
  if (padding == kTfLitePaddingSame) {
    // Division rounded up, so the filter plays no part in the size. With in 224, filter 3 and
    // stride 2, out is 112 and total is 111 * 2 + 3 - 224 = 1. Half of that is 0 before, which
    // leaves the one padded position at the end.
    const int64_t out = (int64_t{in} + stride - 1) / stride;
    // Held at 0 because the last window may stop short of the input's end when the stride exceeds
    // the filter: in 4, filter 1 and stride 2 give 1 * 2 + 1 - 4 = -1.
    const int64_t total = std::max<int64_t>((out - 1) * stride + effective - in, 0);
    *pad_before = static_cast<int>(total / 2);
    return static_cast<int>(out);
  }
  *pad_before = 0;
  // The division below truncates towards zero, so without this test in 3, effective 4 and stride 2
  // would come out as one position instead of none.
  if (effective > in) return 0;
  // Whole strides that fit after the first window, plus that window: in 7, filter 3 and stride 2
  // give 4 / 2 + 1 = 3.
  return static_cast<int>((in - effective) / stride + 1);
}

// Keeps every tap index of a window far inside int.
TfLiteStatus windowInRange(TfLiteContext* context, int kh, int kw, int dh, int dw) {
  // The distance from the first tap to the last, which is 4 for 3 taps with dilation 2, must stay
  // below 1 << 20 both ways. The 64-bit product cannot wrap before it is compared.
  ENSURE(context, int64_t{kh - 1} * dh < (1 << 20) && int64_t{kw - 1} * dw < (1 << 20),
         "the dilated %d x %d window is too large", kh, kw);
  return kTfLiteOk;
}

// The operands of a weighted operator (convolutions, fully connected):
// input, constant or computed weights, an optional bias, one float output.
TfLiteStatus weightedOperands(TfLiteContext* context, TfLiteNode* node, const char* weights_role,
                              int weights_rank) {
  // The counts go first because the lookups after them index the node's arrays. The input's rank
  // is left to the caller, since the convolutions need 4 while FULLY_CONNECTED takes other ranks
  // as well.
  TF_LITE_ENSURE_OK(context, counts(context, node, 2, 3, 1));
  TF_LITE_ENSURE_OK(context, typed(context, GetInput(context, node, 0), kTfLiteFloat32, "input"));
  const TfLiteTensor* weights = GetInput(context, node, 1);
  TF_LITE_ENSURE_OK(context, typed(context, weights, kTfLiteFloat32, weights_role));
  TF_LITE_ENSURE_OK(context, typed(context, GetOutput(context, node, 0), kTfLiteFloat32, "output"));
  return ranked(context, weights, weights_rank, weights_role);
}

// Null for both ways of having no bias: a node with two inputs, and a third input with a negative
// index, which GetInput turns into null.
const TfLiteTensor* optionalBias(TfLiteContext* context, TfLiteNode* node) {
  return NumInputs(node) == 3 ? GetInput(context, node, 2) : nullptr;
}

// One value is needed for each output channel or unit, as the evals index or copy the bias by that
// count. A null bias passes.
TfLiteStatus biasFits(TfLiteContext* context, const TfLiteTensor* bias, int units) {
  if (bias == nullptr) return kTfLiteOk;
  TF_LITE_ENSURE_OK(context, typed(context, bias, kTfLiteFloat32, "bias"));
  ENSURE(context, elementCount(bias->dims) == static_cast<size_t>(units),
         "the bias (%s) has %zu values, not %d", bias->name, elementCount(bias->dims), units);
  return kTfLiteOk;
}

// ---- Registration helpers.

template <TfLiteStatus (*Prepare)(TfLiteContext*, TfLiteNode*),
          TfLiteStatus (*Eval)(TfLiteContext*, TfLiteNode*)>
TfLiteRegistration plain() {
  // There is no init or free, so these operators keep nothing in user_data. Their evals work from
  // the tensors and builtin_data alone.
  return TfLiteRegistration{nullptr, nullptr, Prepare, Eval, 0, nullptr, 1};
}

// Output rows [begin, end) of a batch of NHWC images, counted across the
// batch, through a wide kernel: the rows of each image in one call.
template <class Job>
void wideImageRows(const Job& job, const TfLiteTensor* input, TfLiteTensor* output, int begin,
                   int end, void (*kernel)(const Job&, int, int)) {
  // The kernel sees one image with rows counted from 0, so a range is cut at image borders. With
  // OH 10, rows 7 to 25 become rows 7 to 10 of image 0, 0 to 10 of image 1 and 0 to 5 of image 2,
  // the end excluded each time.
  const int OH = output->dims->data[1];
  const size_t in_image = elementCount(input->dims) / static_cast<size_t>(input->dims->data[0]);
  const size_t out_image = elementCount(output->dims) / static_cast<size_t>(output->dims->data[0]);
  for (int r = begin; r < end;) {
    // A copy for each image, because the ranges share the caller's job. Writing in and out into
    // that one would send other ranges to the wrong image.
    Job image = job;
    const int n = r / OH;
    const int last = std::min(end, (n + 1) * OH);
    image.in = input->data.f + static_cast<size_t>(n) * in_image;
    image.out = output->data.f + static_cast<size_t>(n) * out_image;
    kernel(image, r - n * OH, last - n * OH);
    r = last;
  }
}

// ---- CONV_2D.

struct ConvData {
  // Padding before the first input row and column, set by outputSide during prepare. convEval
  // subtracts it to find where a window starts.
  int pad_top = 0, pad_left = 0;
  int out_padded = 0;         // output channels rounded up to simd::kPackWidth
  // Empty until a full prepare has run, which is how convPrepare tells whether the packing is
  // still to be done.
  std::vector<float> packed;  // [kh][kw][in][out_padded]
  // Zero beyond the real channels, and zero throughout when there is no constant bias.
  std::vector<float> bias;    // [out_padded]
};

// The object lives in node->user_data from here on. convFree has to delete it as this same type,
// since the void pointer carries none.
void* convInit(TfLiteContext*, const char*, size_t) { return new ConvData; }
void convFree(TfLiteContext*, void* data) { delete static_cast<ConvData*>(data); }

// Validates the node, sizes the output and then repacks filter and bias. Shapes and paddings are
// worked out again at each call, so they follow a changed input size, while the packing depends on
// the filter alone and is done once.
TfLiteStatus convPrepare(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteConvParams*>(node->builtin_data);
  auto* data = static_cast<ConvData*>(node->user_data);
  TF_LITE_ENSURE_OK(context, weightedOperands(context, node, "filter", 4));
  const TfLiteTensor* input = GetInput(context, node, 0);
  const TfLiteTensor* filter = GetInput(context, node, 1);
  const TfLiteTensor* bias = optionalBias(context, node);
  TfLiteTensor* output = GetOutput(context, node, 0);
  TF_LITE_ENSURE_OK(context, ranked(context, input, 4, "input"));
  // convEval takes the filter's height and width from the tensor but its values from the packed
  // copy, so a filter that changed between runs would have no effect.
  ENSURE(context, isConstant(filter), "the filter tensor (%s) must be a constant", filter->name);
  // The filter is laid out as [out][kh][kw][in]. The rank check in weightedOperands is what makes
  // these reads valid.
  const int out_c = filter->dims->data[0], kh = filter->dims->data[1], kw = filter->dims->data[2];
  const int in_c = input->dims->data[3];
  // The eval steps through the packed weights by the input's channel count, so unequal counts
  // would pair values with the wrong weights.
  ENSURE(context, filter->dims->data[3] == in_c,
         "the filter takes %d channels, the input (%s) has %d", filter->dims->data[3], input->name,
         in_c);
  TF_LITE_ENSURE_OK(context, biasFits(context, bias, out_c));
  TF_LITE_ENSURE_OK(context, windowInRange(context, kh, kw, params->dilation_height_factor,
                                           params->dilation_width_factor));
  const int oh = outputSide(params->padding, input->dims->data[1], kh, params->stride_height,
                            params->dilation_height_factor, &data->pad_top);
  const int ow = outputSide(params->padding, input->dims->data[2], kw, params->stride_width,
                            params->dilation_width_factor, &data->pad_left);
  TF_LITE_ENSURE_OK(context, resize(context, output, {input->dims->data[0], oh, ow, out_c}));
  // Constant filters keep their packing across re-plans.
  if (graphOf(context)->shapes_only || !data->packed.empty()) return kTfLiteOk;

  // Output channels innermost, so each input value feeds whole lanes.
  data->out_padded = simd::packedChannels(out_c);
  // Weights that belong to one output channel. The first cast makes the whole product size_t.
  const size_t taps = static_cast<size_t>(kh) * kw * in_c;
  // Channels past out_c stay zero: lanes that run into them compute with zero weights, and their
  // results are dropped when the pixel is stored.
  data->packed.assign(taps * data->out_padded, 0.0f);
  // Moves the output channel from outermost to innermost. With taps 9 and out_padded 16, value 2
  // of channel 1 goes from index 1 * 9 + 2 = 11 to 2 * 16 + 1 = 33.
  for (int o = 0; o < out_c; ++o)
    for (size_t k = 0; k < taps; ++k)
      data->packed[k * data->out_padded + o] = filter->data.f[o * taps + k];
  data->bias.assign(data->out_padded, 0.0f);
  // A bias the graph computes has no values yet at planning, so the zeros stay and convEval reads
  // its tensor.
  if (bias != nullptr && isConstant(bias))
    std::copy(bias->data.f, bias->data.f + out_c, data->bias.begin());
  return kTfLiteOk;
}

// One output pixel, up to 4 * NV of its channels. iy0 and ix0 place the window's first tap in the
// input and are negative where it starts in the padding. weights and bias already point at the
// block's first channel, and out_padded is the step from one input channel's weights to the next.
template <int NV>
inline void convBlock(const float* in, int H, int W, int C, int iy0, int ix0, int kh, int kw,
                      int dh, int dw, const float* weights, int out_padded, const float* bias,
                      float lo, float hi, float* out, int count) {
  simd::f32x4 acc[NV];
  for (int v = 0; v < NV; ++v) acc[v] = simd::load(bias + 4 * v);
  for (int ky = 0; ky < kh; ++ky) {
    const int iy = iy0 + ky * dh;
    // Rows outside the input stand for zeros and add nothing, so they are skipped rather than
    // read. With pad_top 1 the first output row starts at iy -1 and skips its first filter row.
    // Columns are treated the same way below.
    if (iy < 0 || iy >= H) continue;
    for (int kx = 0; kx < kw; ++kx) {
      const int ix = ix0 + kx * dw;
      if (ix < 0 || ix >= W) continue;
      const float* x = in + (static_cast<size_t>(iy) * W + ix) * C;
      // Taps are numbered row by row: in a filter 3 wide, ky 1 and kx 2 make tap 5. Each tap holds
      // C runs of out_padded weights, and w moves on by one run per input channel.
      const float* w = weights + (static_cast<size_t>(ky) * kw + kx) * C * out_padded;
      for (int c = 0; c < C; ++c, w += out_padded) {
        const simd::f32x4 xv = simd::splat(x[c]);
        for (int v = 0; v < NV; ++v) acc[v] = simd::fma(acc[v], xv, simd::load(w + 4 * v));
      }
    }
  }
  const simd::f32x4 lov = simd::splat(lo), hiv = simd::splat(hi);
  // Whole lanes go to a local array and count values are copied from it. With 10 channels left and
  // NV 3, 12 are stored and 10 copied. Storing straight to out would write into the next pixel, or
  // past the end at the last one.
  float tail[4 * NV];
  for (int v = 0; v < NV; ++v) simd::store(tail + 4 * v, simd::min(simd::max(acc[v], lov), hiv));
  std::memcpy(out, tail, sizeof(float) * static_cast<size_t>(std::min(count, 4 * NV)));
}

// Four output pixels of one row (input columns ix0, ix0 + sw, ...) whose
// every tap lies inside the row: each weight load feeds four pixels. Sums in
// the same order as convBlock, so both give the same bits.
template <int NV>
inline void convBlock4(const float* in, int H, int W, int C, int iy0, int ix0, int sw, int kh,
                       int kw, int dh, int dw, const float* weights, int out_padded,
                       const float* bias, float lo, float hi, float* out, int out_stride,
                       int count) {
  // A set of sums for each pixel, all starting from the same bias. With NV 3 the inner loop works
  // on twelve sums, three lanes of weights and one spread input value.
  simd::f32x4 acc[4][NV];
  for (int p = 0; p < 4; ++p)
    for (int v = 0; v < NV; ++v) acc[p][v] = simd::load(bias + 4 * v);
  // Distance in floats between the inputs of neighbouring output pixels: stride 2 with 3 channels
  // gives 6.
  const size_t step = static_cast<size_t>(sw) * C;
  for (int ky = 0; ky < kh; ++ky) {
    const int iy = iy0 + ky * dh;
    // Rows still need this test, as what the caller establishes covers the columns alone.
    if (iy < 0 || iy >= H) continue;
    for (int kx = 0; kx < kw; ++kx) {
      // There is no column test: convEval calls this with ix0 at 0 or more and with the fourth
      // pixel's last tap below W. Calling it for a pixel at the edge would read from a
      // neighbouring row.
      const float* x = in + (static_cast<size_t>(iy) * W + ix0 + kx * dw) * C;
      const float* w = weights + (static_cast<size_t>(ky) * kw + kx) * C * out_padded;
      for (int c = 0; c < C; ++c, w += out_padded) {
        simd::f32x4 wv[NV];
        for (int v = 0; v < NV; ++v) wv[v] = simd::load(w + 4 * v);
        for (int p = 0; p < 4; ++p) {
          const simd::f32x4 xv = simd::splat(x[p * step + c]);
          for (int v = 0; v < NV; ++v) acc[p][v] = simd::fma(acc[p][v], xv, wv[v]);
        }
      }
    }
  }
  const simd::f32x4 lov = simd::splat(lo), hiv = simd::splat(hi);
  for (int p = 0; p < 4; ++p) {
    float tail[4 * NV];
    for (int v = 0; v < NV; ++v)
      simd::store(tail + 4 * v, simd::min(simd::max(acc[p][v], lov), hiv));
    // The pixels lie out_stride floats apart, the full output channel count, although a block
    // covers at most 4 * NV of those channels.
    std::memcpy(out + static_cast<size_t>(p) * out_stride, tail,
                sizeof(float) * static_cast<size_t>(std::min(count, 4 * NV)));
  }
}

// Shares the rows of all images out among ranges, through the wide kernel or the blocks above. It
// needs the packing from a full convPrepare and treats ConvData as read-only, so the ranges can
// use it together.
TfLiteStatus convEval(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteConvParams*>(node->builtin_data);
  const auto* data = static_cast<const ConvData*>(node->user_data);
  const TfLiteTensor* input = GetInput(context, node, 0);
  const TfLiteTensor* filter = GetInput(context, node, 1);
  const TfLiteTensor* bias = optionalBias(context, node);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const int H = input->dims->data[1], W = input->dims->data[2], C = input->dims->data[3];
  const int OH = output->dims->data[1], OW = output->dims->data[2], OC = output->dims->data[3];
  const int kh = filter->dims->data[1], kw = filter->dims->data[2];
  const int sw = params->stride_width, dh = params->dilation_height_factor,
            dw = params->dilation_width_factor;
  float lo, hi;
  activationRange(params->activation, &lo, &hi);
  // A bias computed by the graph is read at each run.
  const bool live_bias = bias != nullptr && !isConstant(bias);
  if (const simd::Kernels* wide = simd::wide()) {
    std::vector<float> live;
    if (live_bias) {
      // Padded with zeros to out_padded like data->bias, since the tensor holds OC values and
      // lanes may reach further. The vector is declared outside this branch so that it is still
      // alive while job.bias points to it.
      live.assign(static_cast<size_t>(data->out_padded), 0.0f);
      std::copy(bias->data.f, bias->data.f + OC, live.begin());
    }
    simd::ConvJob job;
    // The steps are counted in floats, from pixel to pixel and from row to row; the tensors have
    // no gaps between rows.
    job.H = H, job.W = W, job.C = C, job.in_px = C, job.in_row = static_cast<std::ptrdiff_t>(W) * C;
    job.kh = kh, job.kw = kw, job.sh = params->stride_height, job.sw = sw, job.dh = dh, job.dw = dw;
    job.pad_top = data->pad_top, job.pad_left = data->pad_left;
    job.weights = data->packed.data(), job.ocp = data->out_padded;
    job.bias = live_bias ? live.data() : data->bias.data();
    job.OW = OW, job.OC = OC, job.out_px = OC, job.out_row = static_cast<std::ptrdiff_t>(OW) * OC;
    job.lo = lo, job.hi = hi;
    auto wideRows = [&](int begin, int end) {
      wideImageRows(job, input, output, begin, end, wide->conv);
    };
    // Rows are counted over the batch, so 2 images of 10 rows make 20 items. The next argument is
    // the number of multiply-adds in one row, computed in double because the product may exceed
    // int.
    parallelFor(context, output->dims->data[0] * OH, double(OW) * OC * kh * kw * C, wideRows);
    return kTfLiteOk;
  }
  auto rows = [&](int begin, int end) {
    // Local to each call of the lambda, so ranges that run side by side do not overwrite each
    // other's bias.
    float bias_block[16];
    // With a live bias the result points to bias_block and holds until the next call, so it has to
    // be used before another block is started. The zero fill covers lanes past count, as the
    // tensor has no padding of its own.
    auto biasAt = [&](int ob, int count) {
      if (!live_bias) return data->bias.data() + ob;
      std::fill(bias_block, bias_block + 16, 0.0f);
      std::copy(bias->data.f + ob, bias->data.f + ob + count, bias_block);
      return static_cast<const float*>(bias_block);
    };
    for (int r = begin; r < end; ++r) {
      // Row 23 with OH 10 is row 3 of image 2.
      const int n = r / OH, oy = r % OH;
      const float* in = input->data.f + static_cast<size_t>(n) * H * W * C;
      float* out_row = output->data.f + static_cast<size_t>(r) * OW * OC;
      // Input row of the window's first tap. With stride 2 and pad_top 1, output rows 0 and 1
      // start at input rows -1 and 1.
      const int iy0 = oy * params->stride_height - data->pad_top;
      // Works for a pixel anywhere in the row, since convBlock tests each tap. The channels go in
      // blocks of 16.
      auto single = [&](int ox) {
        const int ix0 = ox * sw - data->pad_left;
        float* out = out_row + static_cast<size_t>(ox) * OC;
        for (int ob = 0; ob < OC; ob += 16) {
          const int count = std::min(16, OC - ob);
          const float* b = biasAt(ob, count);
          // Output channels are innermost in the packing, so moving the start by ob selects the
          // block's channels in all taps at once.
          const float* w = data->packed.data() + ob;
          // Lanes needed, rounded up: a count of 10 takes 3. The count runs from 1 to 16, which
          // leaves one lane for the default case.
          switch ((count + 3) / 4) {
            case 4:
              convBlock<4>(in, H, W, C, iy0, ix0, kh, kw, dh, dw, w, data->out_padded, b, lo, hi,
                           out + ob, count);
              break;
            case 3:
              convBlock<3>(in, H, W, C, iy0, ix0, kh, kw, dh, dw, w, data->out_padded, b, lo, hi,
                           out + ob, count);
              break;
            case 2:
              convBlock<2>(in, H, W, C, iy0, ix0, kh, kw, dh, dw, w, data->out_padded, b, lo, hi,
                           out + ob, count);
              break;
            default:
              convBlock<1>(in, H, W, C, iy0, ix0, kh, kw, dh, dw, w, data->out_padded, b, lo, hi,
                           out + ob, count);
              break;
          }
        }
      };
      // Pixels whose taps reach left of the row one by one, then blocks of
      // four whose taps all lie inside it, then the rest one by one.
      int ox = 0;
      // The first pixel whose window starts at column 0 or later, held to the row's width. With
      // pad_left 1 and stride 2 it is pixel 1, whose window starts at column 1.
      const int first = std::min(OW, (data->pad_left + sw - 1) / sw);
      for (; ox < first; ++ox) single(ox);
      // Tests the last tap of the fourth pixel, the one furthest right. With W and OW 8, stride 1,
      // pad_left 1 and 3 taps, ox 1 gives 0 + 3 + 2 = 5, so pixels 1 to 4 go together. From ox 5
      // four more would exceed OW, so 5 to 7 go one by one.
      for (; ox + 4 <= OW && ox * sw - data->pad_left + 3 * sw + (kw - 1) * dw < W; ox += 4) {
        const int ix0 = ox * sw - data->pad_left;
        float* out = out_row + static_cast<size_t>(ox) * OC;
        // Blocks of 12 channels here against 16 in single. Both address bias and weights by ob, so
        // the two sizes need not agree.
        for (int ob = 0; ob < OC; ob += 12) {
          const int count = std::min(12, OC - ob);
          const float* b = biasAt(ob, count);
          const float* w = data->packed.data() + ob;
          switch ((count + 3) / 4) {
            case 3:
              convBlock4<3>(in, H, W, C, iy0, ix0, sw, kh, kw, dh, dw, w, data->out_padded, b, lo,
                            hi, out + ob, OC, count);
              break;
            case 2:
              convBlock4<2>(in, H, W, C, iy0, ix0, sw, kh, kw, dh, dw, w, data->out_padded, b, lo,
                            hi, out + ob, OC, count);
              break;
            default:
              convBlock4<1>(in, H, W, C, iy0, ix0, sw, kh, kw, dh, dw, w, data->out_padded, b, lo,
                            hi, out + ob, OC, count);
              break;
          }
        }
      }
      for (; ox < OW; ++ox) single(ox);
    }
  };
  parallelFor(context, output->dims->data[0] * OH, double(OW) * OC * kh * kw * C, rows);
  return kTfLiteOk;
}

// ---- DEPTHWISE_CONV_2D.

struct DepthwiseData {
  // multiplier is the number of output channels per input channel, taken from the shapes. No
  // weights are kept: the eval reads filter and bias from their tensors at each run, so unlike in
  // CONV_2D the filter need not be constant.
  int pad_top = 0, pad_left = 0, multiplier = 1;
};

void* depthwiseInit(TfLiteContext*, const char*, size_t) { return new DepthwiseData; }
void depthwiseFree(TfLiteContext*, void* data) { delete static_cast<DepthwiseData*>(data); }

// Takes the same steps as convPrepare, with a filter laid out as [1][kh][kw][out]. There is
// nothing to pack, so no check for a shapes-only pass is needed.
TfLiteStatus depthwisePrepare(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteDepthwiseConvParams*>(node->builtin_data);
  auto* data = static_cast<DepthwiseData*>(node->user_data);
  TF_LITE_ENSURE_OK(context, weightedOperands(context, node, "filter", 4));
  const TfLiteTensor* input = GetInput(context, node, 0);
  const TfLiteTensor* filter = GetInput(context, node, 1);
  const TfLiteTensor* bias = optionalBias(context, node);
  TfLiteTensor* output = GetOutput(context, node, 0);
  TF_LITE_ENSURE_OK(context, ranked(context, input, 4, "input"));
  ENSURE(context, filter->dims->data[0] == 1, "the filter's first dimension is %d, not 1",
         filter->dims->data[0]);
  const int in_c = input->dims->data[3], out_c = filter->dims->data[3];
  // Each input channel has to feed the same number of outputs: 8 input channels take 16 filter
  // channels, with a multiplier of 2, but not 12.
  ENSURE(context, out_c % in_c == 0,
         "the filter's %d channels are not a multiple of the input's %d", out_c, in_c);
  data->multiplier = out_c / in_c;
  // A depth_multiplier of 0 is accepted with any shapes; another value must agree with them. The
  // eval uses the derived number in both cases.
  ENSURE(context, params->depth_multiplier == 0 || params->depth_multiplier == data->multiplier,
         "depth_multiplier %d does not match %d filter channels over %d input channels",
         params->depth_multiplier, out_c, in_c);
  TF_LITE_ENSURE_OK(context, biasFits(context, bias, out_c));
  TF_LITE_ENSURE_OK(context,
                    windowInRange(context, filter->dims->data[1], filter->dims->data[2],
                                  params->dilation_height_factor, params->dilation_width_factor));
  const int oh = outputSide(params->padding, input->dims->data[1], filter->dims->data[1],
                            params->stride_height, params->dilation_height_factor, &data->pad_top);
  const int ow = outputSide(params->padding, input->dims->data[2], filter->dims->data[2],
                            params->stride_width, params->dilation_width_factor, &data->pad_left);
  return resize(context, output, {input->dims->data[0], oh, ow, out_c});
}

// NV lanes of channels from `oc` on, for a multiplier of 1 (input channel
// equals output channel), kept in registers over the taps.
template <int NV>
inline void depthwiseBlock(const float* in, int H, int W, int C, int iy0, int ix0, int kh, int kw,
                           int dh, int dw, const float* weights, const float* bias, int oc,
                           simd::f32x4 lo, simd::f32x4 hi, float* out) {
  // Input, weights and bias share the channel offset oc, which is right because input and output
  // have the same channels here. The caller keeps oc + 4 * NV within them, so whole lanes can be
  // loaded and stored without the tail array of convBlock.
  simd::f32x4 acc[NV];
  for (int v = 0; v < NV; ++v)
    acc[v] = bias != nullptr ? simd::load(bias + oc + 4 * v) : simd::zero();
  for (int ky = 0; ky < kh; ++ky) {
    const int iy = iy0 + ky * dh;
    if (iy < 0 || iy >= H) continue;
    for (int kx = 0; kx < kw; ++kx) {
      const int ix = ix0 + kx * dw;
      if (ix < 0 || ix >= W) continue;
      const float* x = in + (static_cast<size_t>(iy) * W + ix) * C + oc;
      const float* w = weights + (static_cast<size_t>(ky) * kw + kx) * C + oc;
      for (int v = 0; v < NV; ++v)
        acc[v] = simd::fma(acc[v], simd::load(x + 4 * v), simd::load(w + 4 * v));
    }
  }
  for (int v = 0; v < NV; ++v) simd::store(out + oc + 4 * v, simd::min(simd::max(acc[v], lo), hi));
}

// The wide kernel and the lane blocks handle a multiplier of 1. With a larger one, all channels go
// through the scalar loop at the end.
TfLiteStatus depthwiseEval(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteDepthwiseConvParams*>(node->builtin_data);
  const auto* data = static_cast<const DepthwiseData*>(node->user_data);
  const TfLiteTensor* input = GetInput(context, node, 0);
  const TfLiteTensor* filter = GetInput(context, node, 1);
  const TfLiteTensor* bias = optionalBias(context, node);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const int H = input->dims->data[1], W = input->dims->data[2], C = input->dims->data[3];
  const int OH = output->dims->data[1], OW = output->dims->data[2], OC = output->dims->data[3];
  const int kh = filter->dims->data[1], kw = filter->dims->data[2], M = data->multiplier;
  const int dh = params->dilation_height_factor, dw = params->dilation_width_factor;
  float lo, hi;
  activationRange(params->activation, &lo, &hi);
  const float* weights = filter->data.f;
  const float* b = bias != nullptr ? bias->data.f : nullptr;
  const simd::Kernels* wide = M == 1 ? simd::wide() : nullptr;
  if (wide != nullptr) {
    simd::DepthwiseJob job;
    job.H = H, job.W = W, job.C = C, job.kh = kh, job.kw = kw;
    job.sh = params->stride_height, job.sw = params->stride_width, job.dh = dh, job.dw = dw;
    job.pad_top = data->pad_top, job.pad_left = data->pad_left;
    job.weights = weights, job.bias = b, job.OW = OW, job.lo = lo, job.hi = hi;
    auto wideRows = [&](int begin, int end) {
      wideImageRows(job, input, output, begin, end, wide->depthwise);
    };
    // Each output channel reads a single input channel, so the work for a row lacks the factor C
    // that convEval has.
    parallelFor(context, output->dims->data[0] * OH, double(OW) * OC * kh * kw, wideRows);
    return kTfLiteOk;
  }
  auto rows = [&](int begin, int end) {
    const simd::f32x4 lov = simd::splat(lo), hiv = simd::splat(hi);
    for (int r = begin; r < end; ++r) {
      const int n = r / OH, oy = r % OH;
      const float* in = input->data.f + static_cast<size_t>(n) * H * W * C;
      for (int ox = 0; ox < OW; ++ox) {
        const int iy0 = oy * params->stride_height - data->pad_top;
        const int ix0 = ox * params->stride_width - data->pad_left;
        float* out = output->data.f + (static_cast<size_t>(r) * OW + ox) * OC;
        // oc carries over from loop to loop: 23 channels go as one block of 16, one of 4 and 3
        // single ones.
        int oc = 0;
        if (M == 1) {
          for (; oc + 16 <= OC; oc += 16)
            depthwiseBlock<4>(in, H, W, C, iy0, ix0, kh, kw, dh, dw, weights, b, oc, lov, hiv, out);
          for (; oc + 4 <= OC; oc += 4)
            depthwiseBlock<1>(in, H, W, C, iy0, ix0, kh, kw, dh, dw, weights, b, oc, lov, hiv, out);
        }
        for (; oc < OC; ++oc) {
          float acc = b != nullptr ? b[oc] : 0.0f;
          // The outputs of one input channel are neighbours: with M 2, outputs 4 and 5 both read
          // input channel 2.
          const int ic = oc / M;
          for (int ky = 0; ky < kh; ++ky) {
            const int iy = iy0 + ky * dh;
            if (iy < 0 || iy >= H) continue;
            for (int kx = 0; kx < kw; ++kx) {
              const int ix = ix0 + kx * dw;
              if (ix < 0 || ix >= W) continue;
              acc = std::fma(in[(static_cast<size_t>(iy) * W + ix) * C + ic],
                             weights[(static_cast<size_t>(ky) * kw + kx) * OC + oc], acc);
            }
          }
          out[oc] = clampTo(acc, lo, hi);
        }
      }
    }
  };
  parallelFor(context, output->dims->data[0] * OH, double(OW) * OC * kh * kw, rows);
  return kTfLiteOk;
}

// ---- FULLY_CONNECTED.

TfLiteStatus fullyConnectedPrepare(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteFullyConnectedParams*>(node->builtin_data);
  TF_LITE_ENSURE_OK(context, weightedOperands(context, node, "weights", 2));
  const TfLiteTensor* input = GetInput(context, node, 0);
  const TfLiteTensor* weights = GetInput(context, node, 1);
  const TfLiteTensor* bias = optionalBias(context, node);
  TfLiteTensor* output = GetOutput(context, node, 0);
  // The last dimension is read below when keep_num_dims is set, so there has to be one.
  ENSURE(context, input->dims->size >= 1, "the input (%s) has no dimensions", input->name);
  const int units = weights->dims->data[0], depth = weights->dims->data[1];
  const size_t total = elementCount(input->dims);
  // The input is taken as rows of depth values whatever its own shape. {2, 3, 4} against depth 12
  // makes 2 rows and an output of {2, units}.
  ENSURE(context, total % static_cast<size_t>(depth) == 0,
         "the input's %zu values are not rows of %d", total, depth);
  TF_LITE_ENSURE_OK(context, biasFits(context, bias, units));
  // Keeps the leading dimensions: {2, 3, 4} with depth 4 and 5 units gives {2, 3, 5}. The last
  // dimension has to equal depth itself, as otherwise the rows would not match the leading
  // positions.
  if (params->keep_num_dims) {
    ENSURE(context, input->dims->data[input->dims->size - 1] == depth,
           "keep_num_dims needs the input's last dimension to be %d", depth);
    std::vector<int> dims = dimsOf(input);
    dims.back() = units;
    return resize(context, output, dims);
  }
  return resize(context, output, {static_cast<int>(total / static_cast<size_t>(depth)), units});
}

// Writes one row of units values per input row, which fits both shapes that prepare may choose.
// The work is split by unit rather than by batch, so a single input row can be shared out too, and
// each range fills its own columns in all rows.
TfLiteStatus fullyConnectedEval(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteFullyConnectedParams*>(node->builtin_data);
  const TfLiteTensor* input = GetInput(context, node, 0);
  const TfLiteTensor* weights = GetInput(context, node, 1);
  const TfLiteTensor* bias = optionalBias(context, node);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const int units = weights->dims->data[0], depth = weights->dims->data[1];
  const int batches = static_cast<int>(elementCount(input->dims) / static_cast<size_t>(depth));
  float lo, hi;
  activationRange(params->activation, &lo, &hi);
  const simd::Kernels* wide = simd::wide();
  auto unitsRange = [&](int begin, int end) {
    for (int b = 0; b < batches; ++b) {
      const float* x = input->data.f + static_cast<size_t>(b) * depth;
      if (wide != nullptr) {
        float* y = output->data.f + static_cast<size_t>(b) * units;
        // Puts the bare products for units begin to end into y. Bias and clamp then work on y in
        // place, so they have to follow this call.
        wide->dotRows(weights->data.f + static_cast<size_t>(begin) * depth, depth, x, depth,
                      y + begin, end - begin);
        for (int u = begin; u < end; ++u) {
          const float sum = bias != nullptr ? y[u] + bias->data.f[u] : y[u];
          y[u] = clampTo(sum, lo, hi);
        }
        continue;
      }
      for (int u = begin; u < end; ++u) {
        const float* w = weights->data.f + static_cast<size_t>(u) * depth;
        // Four sums of four lanes take 16 values a step. Depth 23 goes as one such step, one step
        // of 4 into a0 and 3 single values.
        simd::f32x4 a0 = simd::zero(), a1 = simd::zero(), a2 = simd::zero(), a3 = simd::zero();
        int k = 0;
        for (; k + 16 <= depth; k += 16) {
          a0 = simd::fma(a0, simd::load(x + k), simd::load(w + k));
          a1 = simd::fma(a1, simd::load(x + k + 4), simd::load(w + k + 4));
          a2 = simd::fma(a2, simd::load(x + k + 8), simd::load(w + k + 8));
          a3 = simd::fma(a3, simd::load(x + k + 12), simd::load(w + k + 12));
        }
        for (; k + 4 <= depth; k += 4) a0 = simd::fma(a0, simd::load(x + k), simd::load(w + k));
        float lanes[4];
        // The four sums are joined in pairs, then the lanes in pairs, and the leftover values and
        // the bias come last. Floating point addition depends on the order, so a change here may
        // alter the last bits of results.
        simd::store(lanes, simd::add(simd::add(a0, a1), simd::add(a2, a3)));
        float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
        for (; k < depth; ++k) sum = std::fma(x[k], w[k], sum);
        if (bias != nullptr) sum += bias->data.f[u];
        output->data.f[static_cast<size_t>(b) * units + u] = clampTo(sum, lo, hi);
      }
    }
  };
  parallelFor(context, units, double(batches) * depth, unitsRange);
  return kTfLiteOk;
}

// ---- Pooling.

struct PoolData {
  // Padding before the first row and column, which poolEval needs to place its windows.
  int pad_top = 0, pad_left = 0;
};
void* poolInit(TfLiteContext*, const char*, size_t) { return new PoolData; }
void poolFree(TfLiteContext*, void* data) { delete static_cast<PoolData*>(data); }

TfLiteStatus poolPrepare(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLitePoolParams*>(node->builtin_data);
  auto* data = static_cast<PoolData*>(node->user_data);
  TF_LITE_ENSURE_OK(context, counts(context, node, 1, 1, 1));
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  TF_LITE_ENSURE_OK(context, typed(context, input, kTfLiteFloat32, "input"));
  TF_LITE_ENSURE_OK(context, typed(context, output, kTfLiteFloat32, "output"));
  TF_LITE_ENSURE_OK(context, ranked(context, input, 4, "input"));
  // Pooling windows have no dilation, hence the 1. The channel count passes to the output
  // unchanged.
  const int oh = outputSide(params->padding, input->dims->data[1], params->filter_height,
                            params->stride_height, 1, &data->pad_top);
  const int ow = outputSide(params->padding, input->dims->data[2], params->filter_width,
                            params->stride_width, 1, &data->pad_left);
  return resize(context, output, {input->dims->data[0], oh, ow, input->dims->data[3]});
}

// Average and maximum share the walk over the windows, with Max fixed in each instance. out moves
// on by C after each pixel, so the loops must stay in the order batch, row, column.
template <bool Max>
TfLiteStatus poolEval(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLitePoolParams*>(node->builtin_data);
  const auto* data = static_cast<const PoolData*>(node->user_data);
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const int N = input->dims->data[0], H = input->dims->data[1], W = input->dims->data[2],
            C = input->dims->data[3];
  const int OH = output->dims->data[1], OW = output->dims->data[2];
  float lo, hi;
  activationRange(params->activation, &lo, &hi);
  float* out = output->data.f;
  const simd::Kernels* wide = simd::wide();
  for (int n = 0; n < N; ++n)
    for (int oy = 0; oy < OH; ++oy)
      for (int ox = 0; ox < OW; ++ox, out += C) {
        // The window cut to the input. A 3 x 3 window with padding 1 spans -1 to 2 at the first
        // corner and is cut to 0 to 2 both ways, which leaves 4 cells.
        const int y0 = std::max(0, oy * params->stride_height - data->pad_top);
        const int y1 =
            std::min(H, oy * params->stride_height - data->pad_top + params->filter_height);
        const int x0 = std::max(0, ox * params->stride_width - data->pad_left);
        const int x1 =
            std::min(W, ox * params->stride_width - data->pad_left + params->filter_width);
        if (wide != nullptr) {
          // One job form serves both kinds: a maximum starts at minus infinity with a scale of 1,
          // an average at 0 with a scale of 1 / cells. The job covers one window over all
          // channels.
          simd::PoolJob job;
          job.in = input->data.f + ((static_cast<size_t>(n) * H + y0) * W + x0) * C;
          job.rows = std::max(0, y1 - y0), job.cols = std::max(0, x1 - x0);
          job.row_step = static_cast<std::ptrdiff_t>(W) * C, job.px_step = C, job.C = C;
          job.max = Max, job.scaled = true;
          job.start = Max ? -std::numeric_limits<float>::infinity() : 0.0f;
          // The corner window above divides by 4, not by 9. The lower limit of 1 keeps an empty
          // window from dividing by 0.
          const float cells = static_cast<float>(std::max(1, (y1 - y0) * (x1 - x0)));
          job.scale = Max ? 1.0f : 1.0f / cells, job.lo = lo, job.hi = hi;
          job.out = out;
          wide->poolWindow(job);
          continue;
        }
        // The output pixel itself gathers the result, so it must first hold the value that changes
        // nothing: minus infinity for a maximum, 0 for a sum.
        std::fill(out, out + C, Max ? -std::numeric_limits<float>::infinity() : 0.0f);
        for (int y = y0; y < y1; ++y)
          for (int x = x0; x < x1; ++x) {
            const float* in = input->data.f + ((static_cast<size_t>(n) * H + y) * W + x) * C;
            for (int c = 0; c < C; ++c) out[c] = Max ? std::max(out[c], in[c]) : out[c] + in[c];
          }
        // Only the cells inside the input count.
        const float cells = static_cast<float>(std::max(1, (y1 - y0) * (x1 - x0)));
        for (int c = 0; c < C; ++c) out[c] = clampTo(Max ? out[c] : out[c] / cells, lo, hi);
      }
  return kTfLiteOk;
}

// ---- ADD, MUL, SUB and PRELU: broadcasts right-aligned, like numpy.

constexpr int kBroadcastRank = 6;

// Shapes and strides spread to kBroadcastRank dimensions, with ones in front. A stride of 0 reads
// an operand's same values again along that dimension, so one walk over out serves both operands.
struct Broadcast {
  int out[kBroadcastRank];
  size_t a_stride[kBroadcastRank], b_stride[kBroadcastRank];
};

// Missing leading dimensions count as 1, and in each position the sizes must be equal or one of
// them 1. {2, 1, 3} with {4, 1} gives {2, 4, 3}, while {2, 3} with {2} fails on 3 against 2. When
// it returns false, out may be partly filled.
bool broadcastShape(const TfLiteTensor* a, const TfLiteTensor* b, std::vector<int>* out) {
  const int rank = std::max(a->dims->size, b->dims->size);
  // broadcastPlan has room for this many dimensions, so a larger rank has to fail during prepare.
  if (rank > kBroadcastRank) return false;
  out->assign(static_cast<size_t>(rank), 1);
  for (int i = 0; i < rank; ++i) {
    const int ai = a->dims->size - rank + i, bi = b->dims->size - rank + i;
    const int ad = ai >= 0 ? a->dims->data[ai] : 1, bd = bi >= 0 ? b->dims->data[bi] : 1;
    if (ad != bd && ad != 1 && bd != 1) return false;
    (*out)[static_cast<size_t>(i)] = std::max(ad, bd);
  }
  return true;
}

// Works from the last dimension to the first. For {2, 1, 3} and {4, 1}, the last three strides are
// 3, 0, 1 for a and 0, 1, 0 for b. The shapes must have passed broadcastShape, as sizes are not
// compared here.
Broadcast broadcastPlan(const TfLiteTensor* a, const TfLiteTensor* b, const TfLiteTensor* out) {
  Broadcast plan{};
  const int rank = out->dims->size;
  size_t as = 1, bs = 1;
  for (int i = kBroadcastRank - 1; i >= 0; --i) {
    const int oi = rank - kBroadcastRank + i;
    plan.out[i] = oi >= 0 ? out->dims->data[oi] : 1;
    const int ai = a->dims->size - kBroadcastRank + i, bi = b->dims->size - kBroadcastRank + i;
    const int ad = ai >= 0 ? a->dims->data[ai] : 1, bd = bi >= 0 ? b->dims->data[bi] : 1;
    // Taken before the dimension's own size is multiplied in, because a stride counts the values
    // to its right.
    plan.a_stride[i] = ad == 1 ? 0 : as;
    plan.b_stride[i] = bd == 1 ? 0 : bs;
    as *= static_cast<size_t>(ad);
    bs *= static_cast<size_t>(bd);
  }
  return plan;
}

// Applies op four lanes at a time, then to single values, and clamps the results to lo and hi.
// Operands as large as the output take one flat loop; the rest go through broadcastPlan, one
// innermost row at a time.
template <class Op>
void binaryApply(const TfLiteTensor* a, const TfLiteTensor* b, TfLiteTensor* out, float lo,
                 float hi, Op op) {
  const size_t total = elementCount(out->dims);
  const size_t a_count = elementCount(a->dims), b_count = elementCount(b->dims);
  const float* x = a->data.f;
  const float* y = b->data.f;
  float* z = out->data.f;
  const simd::f32x4 lov = simd::splat(lo), hiv = simd::splat(hi);
  // Comparing counts is enough once broadcastShape has passed: a non-empty operand with as many
  // values as the output can differ from it in leading ones alone, as {1, 3} and {3} do.
  if (a_count == total && b_count == total) {  // equal shapes
    size_t i = 0;
    for (; i + 4 <= total; i += 4)
      simd::store(z + i, simd::min(simd::max(op(simd::load(x + i), simd::load(y + i)), lov), hiv));
    for (; i < total; ++i) z[i] = clampTo(op(x[i], y[i]), lo, hi);
    return;
  }
  const Broadcast p = broadcastPlan(a, b, out);
  const int inner = p.out[kBroadcastRank - 1];
  // Innermost strides are 0 or 1, as the running stride starts at 1. Both are 0 when the row has a
  // single value, which falls to the scalar loop.
  const size_t as = p.a_stride[kBroadcastRank - 1], bs = p.b_stride[kBroadcastRank - 1];
  int idx[kBroadcastRank - 1] = {};
  size_t done = 0;
  while (done < total) {
    // Where the row starts in each operand, summed afresh from idx, so moving to the next row is a
    // matter of changing idx alone.
    size_t ao = 0, bo = 0;
    for (int d = 0; d < kBroadcastRank - 1; ++d)
      ao += idx[d] * p.a_stride[d], bo += idx[d] * p.b_stride[d];
    const float* xa = x + ao;
    const float* yb = y + bo;
    int i = 0;
    if (as == 1 && bs == 1) {
      for (; i + 4 <= inner; i += 4)
        simd::store(z + i,
                    simd::min(simd::max(op(simd::load(xa + i), simd::load(yb + i)), lov), hiv));
    } else if (as == 1 && bs == 0) {  // per row scalar of b
      const simd::f32x4 yv = simd::splat(*yb);
      for (; i + 4 <= inner; i += 4)
        simd::store(z + i, simd::min(simd::max(op(simd::load(xa + i), yv), lov), hiv));
    } else if (as == 0 && bs == 1) {
      const simd::f32x4 xv = simd::splat(*xa);
      for (; i + 4 <= inner; i += 4)
        simd::store(z + i, simd::min(simd::max(op(xv, simd::load(yb + i)), lov), hiv));
    }
    // Finishes what the lane loops left over; with stride 0 the index stays on the repeated value.
    for (; i < inner; ++i) z[i] = clampTo(op(xa[i * as], yb[i * bs]), lo, hi);
    z += inner;
    done += static_cast<size_t>(inner);
    // Counts like an odometer: the rightmost outer dimension moves first, and one that reaches its
    // size returns to 0 and carries to the left. After the last row idx is all zeros again, which
    // is why done ends the loop.
    for (int d = kBroadcastRank - 2; d >= 0; --d) {
      if (++idx[d] < p.out[d]) break;
      idx[d] = 0;
    }
  }
}

// Serves ADD, SUB and MUL directly and PRELU through preluPrepare. The output gets the broadcast
// shape, on which binaryApply bases its total and its strides.
TfLiteStatus arithmeticPrepare(TfLiteContext* context, TfLiteNode* node) {
  TF_LITE_ENSURE_OK(context, counts(context, node, 2, 2, 1));
  const TfLiteTensor* a = GetInput(context, node, 0);
  const TfLiteTensor* b = GetInput(context, node, 1);
  TfLiteTensor* output = GetOutput(context, node, 0);
  TF_LITE_ENSURE_OK(context, typed(context, a, kTfLiteFloat32, "first input"));
  TF_LITE_ENSURE_OK(context, typed(context, b, kTfLiteFloat32, "second input"));
  TF_LITE_ENSURE_OK(context, typed(context, output, kTfLiteFloat32, "output"));
  std::vector<int> dims;
  ENSURE(context, broadcastShape(a, b, &dims), "the shapes of %s and %s do not broadcast", a->name,
         b->name);
  return resize(context, output, dims);
}

// Like the functors after it, this has a form for lanes and one for single values. binaryApply may
// use both within one row, so the two must compute the same function.
struct AddOp {
  simd::f32x4 operator()(simd::f32x4 a, simd::f32x4 b) const { return simd::add(a, b); }
  float operator()(float a, float b) const { return a + b; }
};
struct SubOp {
  simd::f32x4 operator()(simd::f32x4 a, simd::f32x4 b) const { return simd::sub(a, b); }
  float operator()(float a, float b) const { return a - b; }
};
struct MulOp {
  simd::f32x4 operator()(simd::f32x4 a, simd::f32x4 b) const { return simd::mul(a, b); }
  float operator()(float a, float b) const { return a * b; }
};
// The first operand is the input and the second the slopes. The lane form avoids a branch by
// adding the positive part to alpha times the negative part, one of which is 0: x -2 with alpha
// 0.25 gives 0 + 0.25 * -2 = -0.5.
struct PreluOp {
  simd::f32x4 operator()(simd::f32x4 x, simd::f32x4 alpha) const {
    const simd::f32x4 z = simd::zero();
    return simd::add(simd::max(x, z), simd::mul(alpha, simd::min(x, z)));
  }
  float operator()(float x, float alpha) const { return x >= 0.0f ? x : alpha * x; }
};

template <class Op>
TfLiteStatus arithmeticEval(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteArithmeticParams*>(node->builtin_data);
  float lo, hi;
  // A node without parameters is computed without an activation, so operators that have none can
  // share this eval.
  activationRange(params != nullptr ? params->activation : kTfLiteActNone, &lo, &hi);
  binaryApply(GetInput(context, node, 0), GetInput(context, node, 1), GetOutput(context, node, 0),
              lo, hi, Op());
  return kTfLiteOk;
}

// arithmeticPrepare also accepts slopes that enlarge the output, so the shape it set is compared
// with the input's afterwards. Input {1, 4, 4, 8} takes slopes {1, 1, 8}, but slopes {2, 1, 1, 8}
// make the output {2, 4, 4, 8} and fail.
TfLiteStatus preluPrepare(TfLiteContext* context, TfLiteNode* node) {
  TF_LITE_ENSURE_OK(context, arithmeticPrepare(context, node));
  const TfLiteTensor* input = GetInput(context, node, 0);
  const TfLiteTensor* output = GetOutput(context, node, 0);
  ENSURE(
      context,
      output->dims->size == input->dims->size &&
          std::equal(input->dims->data, input->dims->data + input->dims->size, output->dims->data),
      "the slopes (%s) are larger than the input (%s)", GetInput(context, node, 1)->name,
      input->name);
  return kTfLiteOk;
}

// ---- Element-wise functions.

TfLiteStatus unaryPrepare(TfLiteContext* context, TfLiteNode* node) {
  // Used for RELU, RELU6, LOGISTIC and TANH, and as the first half of softmaxPrepare. The output
  // has the input's shape, so the evals can walk both with one index.
  TF_LITE_ENSURE_OK(context, counts(context, node, 1, 1, 1));
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  TF_LITE_ENSURE_OK(context, typed(context, input, kTfLiteFloat32, "input"));
  TF_LITE_ENSURE_OK(context, typed(context, output, kTfLiteFloat32, "output"));
  return resize(context, output, dimsOf(input));
}

// Kind is a Code value fixed for each table entry, so the branches do not depend on the data. A
// Kind that is neither a relu nor kLogistic is computed as tanh.
template <int Kind>
TfLiteStatus unaryEval(TfLiteContext* context, TfLiteNode* node) {
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const size_t total = elementCount(input->dims);
  const float* x = input->data.f;
  float* y = output->data.f;
  if (Kind == kRelu || Kind == kRelu6) {
    // An infinite upper bound lets RELU run through the same lane loop as RELU6.
    const simd::f32x4 lo = simd::zero(),
                      hi = simd::splat(Kind == kRelu ? std::numeric_limits<float>::infinity()
                                                     : 6.0f);
    size_t i = 0;
    for (; i + 4 <= total; i += 4)
      simd::store(y + i, simd::min(simd::max(simd::load(x + i), lo), hi));
    for (; i < total; ++i) y[i] = Kind == kRelu ? std::max(x[i], 0.0f) : clampTo(x[i], 0.0f, 6.0f);
  } else if (Kind == kLogistic) {
    for (size_t i = 0; i < total; ++i) y[i] = 1.0f / (1.0f + std::exp(-x[i]));
  } else {
    for (size_t i = 0; i < total; ++i) y[i] = std::tanh(x[i]);
  }
  return kTfLiteOk;
}

// ---- SOFTMAX over the last dimension.

TfLiteStatus softmaxPrepare(TfLiteContext* context, TfLiteNode* node) {
  TF_LITE_ENSURE_OK(context, unaryPrepare(context, node));
  // softmaxEval reads the last dimension, which a tensor without dimensions does not have.
  ENSURE(context, GetInput(context, node, 0)->dims->size >= 1, "the input has no dimensions");
  return kTfLiteOk;
}

TfLiteStatus softmaxEval(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteSoftmaxParams*>(node->builtin_data);
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  // Each run of depth values is normalised by itself: a {2, 5} input makes 2 rows of 5.
  const size_t depth = static_cast<size_t>(input->dims->data[input->dims->size - 1]);
  const size_t rows = elementCount(input->dims) / depth;
  for (size_t r = 0; r < rows; ++r) {
    const float* x = input->data.f + r * depth;
    float* y = output->data.f + r * depth;
    // Subtracting the largest value makes the largest exponent 0 when beta is positive, so finite
    // inputs cannot overflow the exponential. The shift cancels in the division. With beta 1, {1,
    // 3} becomes 0.135 and 1, then 0.119 and 0.881.
    const float top = *std::max_element(x, x + depth);
    float sum = 0.0f;
    // Stores the exponential in y[i] and adds that same value to sum. The division needs the
    // complete sum, hence a second loop.
    for (size_t i = 0; i < depth; ++i) sum += y[i] = std::exp((x[i] - top) * params->beta);
    for (size_t i = 0; i < depth; ++i) y[i] /= sum;
  }
  return kTfLiteOk;
}

// ---- CONCATENATION.

TfLiteStatus concatenationPrepare(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteConcatenationParams*>(node->builtin_data);
  // Just the first input is checked for absence here, as min_inputs is 1. The loop below checks
  // the others before it uses them.
  TF_LITE_ENSURE_OK(context, counts(context, node, 1, 1 << 16, 1));
  const TfLiteTensor* first = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const int rank = first->dims->size;
  // A negative axis counts from the end: -1 with rank 4 is 3. The eval repeats this with the
  // output's rank, which is the same.
  const int axis = params->axis < 0 ? params->axis + rank : params->axis;
  ENSURE(context, axis >= 0 && axis < rank, "axis %d is outside the inputs' %d dimensions",
         params->axis, rank);
  TF_LITE_ENSURE_OK(context, typed(context, output, kTfLiteFloat32, "output"));
  std::vector<int> dims = dimsOf(first);
  // Starts at 0 because the loop adds the size of each input, the first one included. {1, 4, 4, 8}
  // and {1, 4, 4, 16} on axis 3 give {1, 4, 4, 24}.
  dims[static_cast<size_t>(axis)] = 0;
  for (int i = 0; i < NumInputs(node); ++i) {
    const int index = node->inputs->data[i];
    ENSURE(context, index >= 0, "input %d is missing", i);
    const TfLiteTensor* t = GetInput(context, node, i);
    TF_LITE_ENSURE_OK(context, typed(context, t, kTfLiteFloat32, "input"));
    ENSURE(context, t->dims->size == rank, "input %d (%s) has %d dimensions, not %d", i, t->name,
           t->dims->size, rank);
    for (int d = 0; d < rank; ++d)
      ENSURE(context, d == axis || t->dims->data[d] == first->dims->data[d],
             "input %d (%s) differs from the first input in dimension %d", i, t->name, d);
    dims[static_cast<size_t>(axis)] += t->dims->data[axis];
  }
  return resize(context, output, dims);
}

TfLiteStatus concatenationEval(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteConcatenationParams*>(node->builtin_data);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const int rank = output->dims->size;
  const int axis = params->axis < 0 ? params->axis + rank : params->axis;
  // outer counts the positions before the axis and inner the values after it. For the shapes {1,
  // 4, 4, 8} and {1, 4, 4, 16} on axis 3, outer is 16 and inner 1, so each of 16 rounds takes 8
  // values from the first input and 16 from the second.
  size_t outer = 1, inner = 1;
  for (int d = 0; d < axis; ++d) outer *= static_cast<size_t>(output->dims->data[d]);
  for (int d = axis + 1; d < rank; ++d) inner *= static_cast<size_t>(output->dims->data[d]);
  float lo, hi;
  activationRange(params->activation, &lo, &hi);
  float* out = output->data.f;
  for (size_t o = 0; o < outer; ++o)
    for (int i = 0; i < NumInputs(node); ++i) {
      const TfLiteTensor* t = GetInput(context, node, i);
      const size_t block = inner * static_cast<size_t>(t->dims->data[axis]);
      // Each input is read in blocks of its own size, while out runs on through all of them, so
      // the loop over rounds has to stay outside the loop over inputs.
      const float* in = t->data.f + o * block;
      // The fused activation is applied while copying; the infinite range of no activation leaves
      // the values as they are.
      for (size_t k = 0; k < block; ++k) out[k] = clampTo(in[k], lo, hi);
      out += block;
    }
  return kTfLiteOk;
}

// ---- DEQUANTIZE and QUANTIZE.

float halfToFloat(uint16_t h) {
  // Half precision has 1 sign bit, 5 exponent bits and 10 mantissa bits. 0x3C00 has exponent 15
  // and mantissa 0, so the last branch makes 1024 * 2^(15 - 25) = 1.
  const uint32_t sign = (h >> 15) & 1u, exponent = (h >> 10) & 0x1Fu, mantissa = h & 0x3FFu;
  float value;
  // Zero and the subnormals have no implied leading bit, and each mantissa step is worth 2^-24.
  // The normal numbers below add that bit as 0x400.
  if (exponent == 0)
    value = std::ldexp(static_cast<float>(mantissa), -24);
  else if (exponent == 31)
    value = mantissa == 0 ? std::numeric_limits<float>::infinity()
                          : std::numeric_limits<float>::quiet_NaN();
  else
    value = std::ldexp(static_cast<float>(mantissa | 0x400u), static_cast<int>(exponent) - 25);
  // The sign comes last, so that zero and infinity keep theirs as well.
  return sign ? -value : value;
}

TfLiteStatus dequantizePrepare(TfLiteContext* context, TfLiteNode* node) {
  TF_LITE_ENSURE_OK(context, counts(context, node, 1, 1, 1));
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  // These three types match the branches of dequantizeEval, whose last one takes whatever is
  // neither float16 nor uint8 as int8. A type added here needs its own branch there.
  ENSURE(context,
         input->type == kTfLiteFloat16 || input->type == kTfLiteUInt8 || input->type == kTfLiteInt8,
         "the input (%s) is %s; float16, uint8 or int8 are dequantised", input->name,
         TfLiteTypeGetName(input->type));
  TF_LITE_ENSURE_OK(context, typed(context, output, kTfLiteFloat32, "output"));
  return resize(context, output, dimsOf(input));
}

TfLiteStatus dequantizeEval(TfLiteContext* context, TfLiteNode* node) {
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const size_t total = elementCount(input->dims);
  // One scale and zero point serve the whole tensor; a float16 input does not use them. With scale
  // 0.5 and zero point 128, the byte 130 becomes 0.5 * (130 - 128) = 1.
  const float scale = input->params.scale;
  const int32_t zero = input->params.zero_point;
  float* y = output->data.f;
  if (input->type == kTfLiteFloat16)
    for (size_t i = 0; i < total; ++i) y[i] = halfToFloat(input->data.f16[i]);
  else if (input->type == kTfLiteUInt8)
    for (size_t i = 0; i < total; ++i)
      y[i] = scale * static_cast<float>(int32_t{input->data.uint8[i]} - zero);
  else
    for (size_t i = 0; i < total; ++i)
      y[i] = scale * static_cast<float>(int32_t{input->data.int8[i]} - zero);
  return kTfLiteOk;
}

TfLiteStatus quantizePrepare(TfLiteContext* context, TfLiteNode* node) {
  TF_LITE_ENSURE_OK(context, counts(context, node, 1, 1, 1));
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  TF_LITE_ENSURE_OK(context, typed(context, input, kTfLiteFloat32, "input"));
  ENSURE(context, output->type == kTfLiteUInt8 || output->type == kTfLiteInt8,
         "the output (%s) is %s, not uint8 or int8", output->name, TfLiteTypeGetName(output->type));
  // quantizeEval divides by this scale. The comparison is also false for NaN, so that is refused
  // together with 0 and negative scales.
  ENSURE(context, output->params.scale > 0.0f, "the output (%s) has no positive quantisation scale",
         output->name);
  return resize(context, output, dimsOf(input));
}

TfLiteStatus quantizeEval(TfLiteContext* context, TfLiteNode* node) {
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const size_t total = elementCount(input->dims);
  const float scale = output->params.scale;
  const float zero = static_cast<float>(output->params.zero_point);
  const bool is_unsigned = output->type == kTfLiteUInt8;
  const float lo = is_unsigned ? 0.0f : -128.0f, hi = is_unsigned ? 255.0f : 127.0f;
  for (size_t i = 0; i < total; ++i) {
    // Rounds to the nearest step, halves away from zero, before the zero point is added. With
    // scale 0.5 and zero point 128, 1.0 gives 2 + 128 = 130 and 0.25 gives 1 + 128 = 129.
    float q = std::round(input->data.f[i] / scale) + zero;
    // Limited while still a float, because C++ leaves the conversion of NaN or an out-of-range
    // value to an integer undefined. NaN would pass clampTo and is mapped to the lowest value
    // instead. With the scale and zero point above, 1000 ends at 255.
    q = std::isnan(q) ? lo : clampTo(q, lo, hi);
    if (is_unsigned)
      output->data.uint8[i] = static_cast<uint8_t>(q);
    else
      output->data.int8[i] = static_cast<int8_t>(q);
  }
  return kTfLiteOk;
}

// ---- PAD.

TfLiteStatus padPrepare(TfLiteContext* context, TfLiteNode* node) {
  TF_LITE_ENSURE_OK(context, counts(context, node, 2, 2, 1));
  const TfLiteTensor* input = GetInput(context, node, 0);
  const TfLiteTensor* paddings = GetInput(context, node, 1);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const int rank = input->dims->size;
  // padEval works in four dimensions, so a larger rank has to fail here.
  ENSURE(context, rank >= 1 && rank <= 4, "the input (%s) has %d dimensions; 1 to 4 are padded",
         input->name, rank);
  TF_LITE_ENSURE_OK(context, typed(context, input, kTfLiteFloat32, "input"));
  TF_LITE_ENSURE_OK(context, typed(context, output, kTfLiteFloat32, "output"));
  // The tensor holds a pair for each dimension, the padding before it and then the one after it.
  // The values shape the output, so they must be constant.
  TF_LITE_ENSURE_OK(context,
                    constantInts(context, paddings, static_cast<size_t>(rank) * 2, "paddings"));
  std::vector<int> dims = dimsOf(input);
  for (int d = 0; d < rank; ++d) {
    const int before = paddings->data.i32[2 * d], after = paddings->data.i32[2 * d + 1];
    // A negative padding would crop, which the copy in padEval cannot do. The upper limit lets a
    // dimension grow by at most 1 << 21.
    ENSURE(context, before >= 0 && after >= 0 && before <= (1 << 20) && after <= (1 << 20),
           "paddings (%d, %d) of dimension %d are out of range", before, after, d);
    // {1, 4, 4, 2} with the pairs (0, 0), (1, 1), (1, 1), (0, 0) becomes {1, 6, 6, 2}.
    dims[static_cast<size_t>(d)] += before + after;
  }
  return resize(context, output, dims);
}

TfLiteStatus padEval(TfLiteContext* context, TfLiteNode* node) {
  const TfLiteTensor* input = GetInput(context, node, 0);
  const TfLiteTensor* paddings = GetInput(context, node, 1);
  TfLiteTensor* output = GetOutput(context, node, 0);
  // As four dimensions, leading ones added.
  int in[4] = {1, 1, 1, 1}, out[4] = {1, 1, 1, 1}, before[4] = {0, 0, 0, 0};
  // A rank 2 input goes into positions 2 and 3, and the sizes before them stay 1 without padding.
  const int shift = 4 - input->dims->size;
  for (int d = 0; d < input->dims->size; ++d) {
    in[d + shift] = input->dims->data[d];
    out[d + shift] = output->dims->data[d];
    before[d + shift] = paddings->data.i32[2 * d];
  }
  // Everything is zeroed first and the input rows are laid on top, so the padding needs no loops
  // of its own. Input and output must not share memory, as the fill would erase the input.
  std::fill(output->data.f, output->data.f + elementCount(output->dims), 0.0f);
  for (int a = 0; a < in[0]; ++a)
    for (int b = 0; b < in[1]; ++b)
      for (int c = 0; c < in[2]; ++c) {
        const float* src =
            input->data.f + ((static_cast<size_t>(a) * in[1] + b) * in[2] + c) * in[3];
        // The input position moved by the paddings before it. When {1, 4, 4, 2} is padded to {1,
        // 6, 6, 2}, the first input value goes to index (1 * 6 + 1) * 2 = 14.
        float* dst = output->data.f +
                     ((static_cast<size_t>(a + before[0]) * out[1] + b + before[1]) * out[2] + c +
                      before[2]) *
                         out[3] +
                     before[3];
        std::memcpy(dst, src, sizeof(float) * static_cast<size_t>(in[3]));
      }
  return kTfLiteOk;
}

// ---- RESHAPE.

TfLiteStatus reshapePrepare(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteReshapeParams*>(node->builtin_data);
  TF_LITE_ENSURE_OK(context, counts(context, node, 1, 2, 1));
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  // reshapeEval copies bytes, so the types have to match; which type it is does not matter.
  ENSURE(context, output->type == input->type, "the output (%s) is %s, the input %s", output->name,
         TfLiteTypeGetName(output->type), TfLiteTypeGetName(input->type));
  std::vector<int> shape;
  // A shape tensor takes precedence over the parameters. A second input with a negative index
  // comes back as null and leaves the shape to the parameters.
  const TfLiteTensor* shape_tensor = NumInputs(node) == 2 ? GetInput(context, node, 1) : nullptr;
  if (shape_tensor != nullptr) {
    ENSURE(context, shape_tensor->dims->size == 1, "the shape tensor (%s) must have one dimension",
           shape_tensor->name);
    const int count = shape_tensor->dims->data[0];
    ENSURE(context, count <= kTfLiteMaxDims, "the shape has %d dimensions, more than %d", count,
           kTfLiteMaxDims);
    TF_LITE_ENSURE_OK(context,
                      constantInts(context, shape_tensor, static_cast<size_t>(count), "shape"));
    shape.assign(shape_tensor->data.i32, shape_tensor->data.i32 + count);
  } else {
    ENSURE(context, params != nullptr && params->num_dimensions >= 0, "no new shape is given");
    shape.assign(params->shape, params->shape + params->num_dimensions);
  }
  const size_t total = elementCount(input->dims);
  // known is the product of the given sizes and open the position of a -1, which takes what is
  // left. For 24 values, {2, -1, 3} gives known 6, and the open dimension becomes 24 / 6 = 4.
  size_t known = 1;
  int open = -1;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] == -1) {
      ENSURE(context, open < 0, "the new shape has more than one -1");
      open = static_cast<int>(d);
    } else {
      ENSURE(context, shape[d] > 0, "dimension %zu of the new shape is %d", d, shape[d]);
      known *= static_cast<size_t>(shape[d]);
      // Tested after each factor rather than once at the end, so the product is stopped as soon as
      // it passes the input's count.
      ENSURE(context, known <= total, "the new shape holds more than the input's %zu values",
             total);
    }
  }
  if (open >= 0) {
    // The given sizes are all positive, so known is at least 1 and the division is defined. A
    // remainder means that no whole size fits: 24 values cannot fill {5, -1}.
    ENSURE(context, total % known == 0, "the input's %zu values do not fill the new shape", total);
    shape[static_cast<size_t>(open)] = static_cast<int>(total / known);
  } else {
    ENSURE(context, known == total, "the new shape holds %zu values, the input %zu", known, total);
  }
  return resize(context, output, shape);
}

TfLiteStatus reshapeEval(TfLiteContext* context, TfLiteNode* node) {
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  // A new shape leaves the order of values in memory as it is, so copying the input's bytes is
  // enough. Prepare has matched type and value count.
  std::memcpy(output->data.raw, input->data.raw, input->bytes);
  return kTfLiteOk;
}

// ---- RESIZE_BILINEAR.

TfLiteStatus resizeBilinearPrepare(TfLiteContext* context, TfLiteNode* node) {
  TF_LITE_ENSURE_OK(context, counts(context, node, 2, 2, 1));
  const TfLiteTensor* input = GetInput(context, node, 0);
  const TfLiteTensor* size = GetInput(context, node, 1);
  TfLiteTensor* output = GetOutput(context, node, 0);
  TF_LITE_ENSURE_OK(context, typed(context, input, kTfLiteFloat32, "input"));
  TF_LITE_ENSURE_OK(context, typed(context, output, kTfLiteFloat32, "output"));
  TF_LITE_ENSURE_OK(context, ranked(context, input, 4, "input"));
  // Height first, then width. Both set the output's shape, so they have to be known at planning.
  TF_LITE_ENSURE_OK(context, constantInts(context, size, 2, "size"));
  const int h = size->data.i32[0], w = size->data.i32[1];
  ENSURE(context, h > 0 && w > 0 && h <= (1 << 16) && w <= (1 << 16),
         "the size %d x %d is out of range", h, w);
  return resize(context, output, {input->dims->data[0], h, w, input->dims->data[3]});
}

TfLiteStatus resizeBilinearEval(TfLiteContext* context, TfLiteNode* node) {
  const auto* params = static_cast<const TfLiteResizeBilinearParams*>(node->builtin_data);
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const int N = input->dims->data[0], H = input->dims->data[1], W = input->dims->data[2],
            C = input->dims->data[3];
  const int OH = output->dims->data[1], OW = output->dims->data[2];
  // Input positions per output step. With align_corners the first and last samples of both sides
  // coincide: 3 inputs to 5 outputs give 2 / 4 = 0.5, so output 4 reads input 2. A single output
  // would divide by 0 there and takes the plain ratio instead.
  auto scaleOf = [&](int in, int out) {
    return params->align_corners && out > 1
               ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
               : static_cast<float>(in) / static_cast<float>(out);
  };
  const float sy = scaleOf(H, OH), sx = scaleOf(W, OW);
  // Finds the two neighbouring inputs and the weight of the second. With half_pixel_centers, 2
  // inputs and 4 outputs the scale is 0.5, and output 1 gives 1.5 * 0.5 - 0.5 = 0.25: between
  // inputs 0 and 1, with weight 0.25.
  auto source = [&](int i, float scale, int in, int* i0, int* i1, float* frac) {
    float s = params->half_pixel_centers ? (static_cast<float>(i) + 0.5f) * scale - 0.5f
                                         : static_cast<float>(i) * scale;
    // Half-pixel centres can fall before the first input: output 0 of that example gives -0.25 and
    // is held at 0. At the other end output 3 gives 1.25, and the limits below turn both
    // neighbours into input 1.
    s = std::max(s, 0.0f);
    const float f = std::floor(s);
    *i0 = std::min(static_cast<int>(f), in - 1);
    *i1 = std::min(*i0 + 1, in - 1);
    *frac = std::min(s - f, 1.0f);
  };
  float* out = output->data.f;
  for (int n = 0; n < N; ++n)
    for (int oy = 0; oy < OH; ++oy) {
      int y0, y1;
      float fy;
      // The vertical position depends on oy alone, so it is found once per output row.
      source(oy, sy, H, &y0, &y1, &fy);
      for (int ox = 0; ox < OW; ++ox, out += C) {
        int x0, x1;
        float fx;
        source(ox, sx, W, &x0, &x1, &fx);
        const float* base = input->data.f + static_cast<size_t>(n) * H * W * C;
        const float* p00 = base + (static_cast<size_t>(y0) * W + x0) * C;
        const float* p01 = base + (static_cast<size_t>(y0) * W + x1) * C;
        const float* p10 = base + (static_cast<size_t>(y1) * W + x0) * C;
        const float* p11 = base + (static_cast<size_t>(y1) * W + x1) * C;
        for (int c = 0; c < C; ++c) {
          // Blends along x in the upper and lower row, then between the two along y. At a border
          // both neighbours may be the same input; the difference is then 0 and the weight has no
          // effect.
          const float top = p00[c] + (p01[c] - p00[c]) * fx;
          const float bottom = p10[c] + (p11[c] - p10[c]) * fx;
          out[c] = top + (bottom - top) * fy;
        }
      }
    }
  return kTfLiteOk;
}

// One table row: what identifies an operator, the functions that run it, and the highest version
// it is registered for.
struct Builtin {
  int32_t code;
  const char* name;
  TfLiteRegistration registration;
  int max_version;
};

// Built at the first call and kept until the program ends, so pointers to its entries stay valid.
// It is const for the same reason: adding entries later could move the registrations that
// registerBuiltins has handed out.
const std::vector<Builtin>& builtins() {
  static const std::vector<Builtin> table = {
      {kAdd, "ADD", plain<arithmeticPrepare, arithmeticEval<AddOp>>(), 2},
      {kAveragePool,
       "AVERAGE_POOL_2D",
       {poolInit, poolFree, poolPrepare, poolEval<false>, 0, nullptr, 1},
       2},
      {kConcatenation, "CONCATENATION", plain<concatenationPrepare, concatenationEval>(), 2},
      {kConv, "CONV_2D", {convInit, convFree, convPrepare, convEval, 0, nullptr, 1}, 3},
      {kDepthwise,
       "DEPTHWISE_CONV_2D",
       {depthwiseInit, depthwiseFree, depthwisePrepare, depthwiseEval, 0, nullptr, 1},
       2},
      {kDequantize, "DEQUANTIZE", plain<dequantizePrepare, dequantizeEval>(), 3},
      {kFullyConnected, "FULLY_CONNECTED", plain<fullyConnectedPrepare, fullyConnectedEval>(), 2},
      {kLogistic, "LOGISTIC", plain<unaryPrepare, unaryEval<kLogistic>>(), 1},
      {kMaxPool,
       "MAX_POOL_2D",
       {poolInit, poolFree, poolPrepare, poolEval<true>, 0, nullptr, 1},
       2},
      {kMul, "MUL", plain<arithmeticPrepare, arithmeticEval<MulOp>>(), 2},
      {kRelu, "RELU", plain<unaryPrepare, unaryEval<kRelu>>(), 1},
      {kRelu6, "RELU6", plain<unaryPrepare, unaryEval<kRelu6>>(), 1},
      {kReshape, "RESHAPE", plain<reshapePrepare, reshapeEval>(), 1},
      {kResizeBilinear, "RESIZE_BILINEAR", plain<resizeBilinearPrepare, resizeBilinearEval>(), 3},
      {kSoftmax, "SOFTMAX", plain<softmaxPrepare, softmaxEval>(), 1},
      {kTanh, "TANH", plain<unaryPrepare, unaryEval<kTanh>>(), 1},
      {kPad, "PAD", plain<padPrepare, padEval>(), 1},
      {kSub, "SUB", plain<arithmeticPrepare, arithmeticEval<SubOp>>(), 2},
      {kPrelu, "PRELU", plain<preluPrepare, arithmeticEval<PreluOp>>(), 1},
      {kQuantize, "QUANTIZE", plain<quantizePrepare, quantizeEval>(), 1},
  };
  return table;
}

// These entries carry a name and no functions. registerBuiltins does not read them, so adding one
// does not make an operator available.
struct NamedCode {
  int32_t code;
  const char* name;
};
// Operators named in messages although they are not built in.
constexpr NamedCode kOtherNames[] = {{32, "CUSTOM"},
                                     {40, "MEAN"},
                                     {48, "TOPK_V2"},
                                     {82, "REDUCE_MAX"},
                                     {97, "RESIZE_NEAREST_NEIGHBOR"},
                                     {101, "ABS"},
                                     {117, "HARD_SWISH"}};

}  // namespace

// Searches the implemented operators first and the extra names second. A code in neither list
// gives null, so a caller has to check before printing the result.
const char* builtinName(int32_t code) {
  for (const Builtin& b : builtins())
    if (b.code == code) return b.name;
  for (const NamedCode& n : kOtherNames)
    if (n.code == code) return n.name;
  return nullptr;
}

// Registers one set of functions for versions 1 to max_version of each operator. The resolver gets
// the address of the table's own entry, not of a temporary.
void registerBuiltins(MutableOpResolver& resolver) {
  for (const Builtin& b : builtins())
    resolver.AddBuiltin(b.code, &b.registration, 1, b.max_version);
}

}  // namespace tflite::internal
