// Wraps an ONNX model into our accelerator model file (see
// vud/bmruntime/model_file.h): one stage per batch size, with the shapes
// that ONNX Runtime gives for that batch.
#pragma once

#include <string>
#include <vector>

#include "vud/bmruntime/model_file.h"
#include "vud/data/context.h"

namespace vud::inference {

// `onnx` holds the model's bytes; `runtime` chooses the ONNX Runtime
// library ("library_path", ...). Every input of a stage takes the stage's
// batch as its first dimension; a model whose batch is fixed accepts only
// that batch. Throws std::runtime_error for element types the accelerator
// has no type for (INT64, FLOAT64, BOOL, ...) and for bad batches.
vud::bmruntime::ModelFile wrapOnnxForAccelerator(const std::string& onnx,
                                                 const std::vector<int>& batches,
                                                 const std::string& name,
                                                 const vud::data::context::v2::Context& runtime);

}  // namespace vud::inference
