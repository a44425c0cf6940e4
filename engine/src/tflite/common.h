// The interpreter's plain records, shared with the operators: tensors, nodes,
// the context an operator sees and an operator's registration. Operators
// (built-in or a caller's custom ones) see only these.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tflite {

enum TfLiteStatus { kTfLiteOk = 0, kTfLiteError = 1 };

enum TfLiteType {
  kTfLiteNoType = 0,
  kTfLiteFloat32 = 1,
  kTfLiteInt32 = 2,
  kTfLiteUInt8 = 3,
  kTfLiteInt64 = 4,
  kTfLiteBool = 6,
  kTfLiteInt16 = 7,
  kTfLiteInt8 = 9,
  kTfLiteFloat16 = 10,
};

// The type's name as the print-out shows it ("kTfLiteFloat32").
const char* TfLiteTypeGetName(TfLiteType type);
// Bytes of one element; 0 for kTfLiteNoType.
size_t TfLiteTypeSize(TfLiteType type);

// A counted array of ints. Made with TfLiteIntArrayCreate (one block, freed
// with TfLiteIntArrayFree); `data` points into the same block.
struct TfLiteIntArray {
  int size;
  int* data;
};
TfLiteIntArray* TfLiteIntArrayCreate(int size);
TfLiteIntArray* TfLiteIntArrayCopy(const TfLiteIntArray* source);
void TfLiteIntArrayFree(TfLiteIntArray* array);

// Per-tensor 8-bit quantisation: real = scale × (q − zero_point).
struct TfLiteQuantizationParams {
  float scale;
  int32_t zero_point;
};

union TfLitePtrUnion {
  float* f;
  int32_t* i32;
  int64_t* i64;
  uint8_t* uint8;
  int8_t* int8;
  int16_t* i16;
  uint16_t* f16;
  bool* b;
  char* raw;
  const char* raw_const;
  void* data;
};

enum TfLiteAllocationType {
  kTfLiteMemNone = 0,
  // Constant, read in place from the model's bytes: never write to it.
  kTfLiteMmapRo = 1,
  // In the interpreter's arena; valid after AllocateTensors until the next one.
  kTfLiteArenaRw = 2,
  // Owned by the interpreter outside the arena (constants made at planning).
  kTfLiteDynamic = 3,
};

struct TfLiteTensor {
  TfLiteType type;
  TfLitePtrUnion data;
  TfLiteIntArray* dims;
  TfLiteQuantizationParams params;
  TfLiteAllocationType allocation_type;
  size_t bytes;
  const char* name;
};

struct TfLiteNode {
  TfLiteIntArray* inputs;  // tensor indices; −1 means "no tensor"
  TfLiteIntArray* outputs;
  void* user_data;                  // what the registration's init returned
  void* builtin_data;               // the parsed options of a built-in; null for custom ones
  const void* custom_initial_data;  // the custom options' bytes, in the model
  int custom_initial_data_size;
};

struct TfLiteContext {
  size_t tensors_size;
  TfLiteTensor* tensors;
  // printf-style; the text goes to the model's error reporter.
  void (*ReportError)(TfLiteContext* context, const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  // Gives `tensor` the dimensions `new_size` (taking ownership of it); only
  // while preparing. Memory is planned afterwards.
  TfLiteStatus (*ResizeTensor)(TfLiteContext* context, TfLiteTensor* tensor,
                               TfLiteIntArray* new_size);
  void* impl_;  // the interpreter's own
};

struct TfLiteRegistration {
  void* (*init)(TfLiteContext* context, const char* buffer, size_t length);
  void (*free)(TfLiteContext* context, void* buffer);
  TfLiteStatus (*prepare)(TfLiteContext* context, TfLiteNode* node);
  TfLiteStatus (*invoke)(TfLiteContext* context, TfLiteNode* node);
  int32_t builtin_code;
  const char* custom_name;
  int version;
};

// ---- Built-in operator options, as the builder parses them.

enum TfLitePadding { kTfLitePaddingSame = 0, kTfLitePaddingValid = 1 };

enum TfLiteFusedActivation {
  kTfLiteActNone = 0,
  kTfLiteActRelu = 1,
  kTfLiteActReluN1To1 = 2,
  kTfLiteActRelu6 = 3,
};

struct TfLiteConvParams {
  TfLitePadding padding;
  int stride_width;
  int stride_height;
  TfLiteFusedActivation activation;
  int dilation_width_factor;
  int dilation_height_factor;
};

struct TfLiteDepthwiseConvParams {
  TfLitePadding padding;
  int stride_width;
  int stride_height;
  int depth_multiplier;  // 0 when the file leaves it out
  TfLiteFusedActivation activation;
  int dilation_width_factor;
  int dilation_height_factor;
};

struct TfLitePoolParams {
  TfLitePadding padding;
  int stride_width;
  int stride_height;
  int filter_width;
  int filter_height;
  TfLiteFusedActivation activation;
};

struct TfLiteFullyConnectedParams {
  TfLiteFusedActivation activation;
  bool keep_num_dims;
};

struct TfLiteSoftmaxParams {
  float beta;
};

struct TfLiteConcatenationParams {
  int axis;
  TfLiteFusedActivation activation;
};

// ADD, MUL and SUB.
struct TfLiteArithmeticParams {
  TfLiteFusedActivation activation;
};

struct TfLiteResizeBilinearParams {
  bool align_corners;
  bool half_pixel_centers;
};

constexpr int kTfLiteMaxDims = 8;

struct TfLiteReshapeParams {
  int shape[kTfLiteMaxDims];
  int num_dimensions;  // −1 when the options give no shape
};

}  // namespace tflite
