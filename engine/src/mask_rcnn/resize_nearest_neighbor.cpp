// The custom nearest-neighbour resize of the region detector's networks. Its
// sampling is corner-aligned and rounded, unlike the interpreter's built-in
// resizes, and the output keeps the shape the model declares: the second
// input (the size) is never read.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "mask_rcnn/ops.h"
#include "tflite/kernel_util.h"

namespace vud::processing {

using tflite::GetInput;
using tflite::GetOutput;
using tflite::NumDimensions;
using tflite::NumInputs;
using tflite::NumOutputs;
using tflite::SizeOfDimension;
using tflite::TfLiteContext;
using tflite::TfLiteNode;
using tflite::TfLiteStatus;
using tflite::TfLiteTensor;

// Checks, when the tensors are allocated, what Eval then takes for granted. It does not resize the
// output, so the height and width declared there are the target size.
TfLiteStatus ResizeNearestNeighborPrepare(TfLiteContext* context, TfLiteNode* node) {
  TF_LITE_ENSURE_EQ(context, NumInputs(node), 2);
  // A node without its tensors would be read out of bounds below.
  TF_LITE_ENSURE_EQ(context, NumOutputs(node), 1);
  // The count above also includes an input slot that is marked as absent, so the pointer needs its
  // own test before it is read.
  if (GetInput(context, node, 0) == nullptr) {
    context->ReportError(context, "ResizeNearestNeighbor: input 0 is absent");
    return tflite::kTfLiteError;
  }
  const TfLiteTensor* input = GetInput(context, node, 0);
  const TfLiteTensor* output = GetOutput(context, node, 0);
  // Equal ranks here and rank 4 on the next line together make dimension 3 exist in both tensors
  // before it is read.
  TF_LITE_ENSURE_EQ(context, NumDimensions(input), NumDimensions(output));
  TF_LITE_ENSURE_EQ(context, NumDimensions(input), 4);
  TF_LITE_ENSURE_EQ(context, SizeOfDimension(input, 3), SizeOfDimension(output, 3));
  // The resize walks a single image and has no batch loop.
  TF_LITE_ENSURE_EQ(context, SizeOfDimension(input, 0), 1);
  // Eval chooses by the input's type alone and copies raw elements, so the output must hold the
  // same type.
  TF_LITE_ENSURE_EQ(context, input->type, output->type);
  return tflite::kTfLiteOk;
}

TfLiteStatus ResizeNearestNeighborEval(TfLiteContext* context, TfLiteNode* node) {
  const TfLiteTensor* input = GetInput(context, node, 0);
  TfLiteTensor* output = GetOutput(context, node, 0);
  const int input_height = SizeOfDimension(input, 1), input_width = SizeOfDimension(input, 2);
  const int output_height = SizeOfDimension(output, 1), output_width = SizeOfDimension(output, 2);
  const int channels = SizeOfDimension(output, 3);
  switch (input->type) {
    case tflite::kTfLiteFloat32:
      ops::ResizeNearestNeighbor(input->data.f, output->data.f, input_height, input_width,
                                 output_height, output_width, channels);
      return tflite::kTfLiteOk;
    case tflite::kTfLiteUInt8:
      ops::ResizeNearestNeighbor(input->data.uint8, output->data.uint8, input_height, input_width,
                                 output_height, output_width, channels);
      return tflite::kTfLiteOk;
    // Matching types other than these two pass Prepare and are turned down only here.
    default:
      return tflite::kTfLiteError;
  }
}

namespace ops {

// The static registration stays valid for the whole program, so resolvers may keep the pointer.
// Its first two entries are null because the operator has no state per node.
const tflite::TfLiteRegistration* RegisterResizeNearestNeighbor() {
  static const tflite::TfLiteRegistration registration = {
      nullptr, nullptr, ResizeNearestNeighborPrepare, ResizeNearestNeighborEval, 0, nullptr, 0};
  return &registration;
}

namespace {
// Maps the last output index to the last input index: 5 to 11 gives 4 / 10 = 0.4, and index 10
// reads 4. With one output that divisor would be zero; the other ratio serves, as only index 0 is
// asked for and it reads 0.
float samplingScale(int input, int output) {
  return output > 1 ? static_cast<float>(input - 1) / static_cast<float>(output - 1)
                    : static_cast<float>(input) / static_cast<float>(output);
}
// std::round takes halves away from zero, so index 1 at scale 0.5 reads 1. The minimum keeps a
// product rounded upwards inside the input.
int source(int i, float scale, int input) {
  return std::min(input - 1, static_cast<int>(std::round(static_cast<float>(i) * scale)));
}
}  // namespace

template <class T>
void ResizeNearestNeighbor(const T* input, T* output, const int& input_height,
                           const int& input_width, const int& output_height,
                           const int& output_width, const int& channels) {
  const float row_scale = samplingScale(input_height, output_height);
  const float column_scale = samplingScale(input_width, output_width);
  const auto pixel = static_cast<size_t>(channels);
  // The column sources are the same for every output row, so they are worked out once.
  std::vector<size_t> columns(static_cast<size_t>(output_width));
  for (int j = 0; j < output_width; ++j)
    columns[static_cast<size_t>(j)] = static_cast<size_t>(source(j, column_scale, input_width));
  for (int i = 0; i < output_height; ++i) {
    const T* row = input + static_cast<size_t>(source(i, row_scale, input_height)) *
                               static_cast<size_t>(input_width) * pixel;
    for (size_t column : columns) {
      // The channels of a pixel lie side by side and move as one block. `pixel` counts elements,
      // hence the factor sizeof(T).
      std::memcpy(output, row + column * pixel, pixel * sizeof(T));
      output += pixel;
    }
  }
}

// The template's body is in this source file, so other sources can link only against the types
// instantiated here.
template void ResizeNearestNeighbor<float>(const float*, float*, const int&, const int&, const int&,
                                           const int&, const int&);
template void ResizeNearestNeighbor<uint8_t>(const uint8_t*, uint8_t*, const int&, const int&,
                                             const int&, const int&, const int&);

}  // namespace ops
}  // namespace vud::processing
