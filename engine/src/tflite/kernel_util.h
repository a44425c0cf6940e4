// Helpers for operators, custom ones included.
#pragma once

#include "tflite/common.h"

namespace tflite {

// Inline accessors turn an operator's own input, output and dimension numbers into the context's
// tensors, and macros leave the calling function on failure. A node stores tensor indices rather
// than pointers, so each lookup goes through context->tensors. Indices and dimension numbers are
// not range-checked here, so counts and ranks have to be compared before the accessors are used.
inline int NumInputs(const TfLiteNode* node) { return node->inputs->size; }
inline int NumOutputs(const TfLiteNode* node) { return node->outputs->size; }
inline int NumDimensions(const TfLiteTensor* tensor) { return tensor->dims->size; }
inline int SizeOfDimension(const TfLiteTensor* tensor, int dim) { return tensor->dims->data[dim]; }
// Null for an absent optional input.
inline TfLiteTensor* GetInput(TfLiteContext* context, const TfLiteNode* node, int index) {
  const int tensor = node->inputs->data[index];
  return tensor < 0 ? nullptr : &context->tensors[tensor];
}
// Outputs have no absent form as inputs do: the stored index is used as it stands.
inline TfLiteTensor* GetOutput(TfLiteContext* context, const TfLiteNode* node, int index) {
  return &context->tensors[node->outputs->data[index]];
}

}  // namespace tflite

// Reports "file:line a != b (va != vb)" through the context and fails the
// operator when two ints differ.
#define TF_LITE_ENSURE_EQ(context, a, b)                                                         \
  do {                                                                                           \
    if ((a) != (b)) {                                                                            \
      (context)->ReportError((context), "%s:%d %s != %s (%d != %d)", __FILE__, __LINE__, #a, #b, \
                             static_cast<int>(a), static_cast<int>(b));                          \
      return ::tflite::kTfLiteError;                                                             \
    }                                                                                            \
  } while (0)

// Evaluates status once and returns from the enclosing function, turning any code but kTfLiteOk
// into kTfLiteError.
#define TF_LITE_ENSURE_OK(context, status)                              \
  do {                                                                  \
    if ((status) != ::tflite::kTfLiteOk) return ::tflite::kTfLiteError; \
  } while (0)
