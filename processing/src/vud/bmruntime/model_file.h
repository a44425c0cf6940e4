// Our accelerator model file: one network, its inputs and outputs with
// element types and scales, its stages (one per batch size) with their
// shapes, and the ONNX graph that a launch runs.
//
// Layout, all integers little-endian:
//   8 bytes   "VUDACCM1"
//   uint32    length of the description
//   bytes     the description, JSON:
//             {"name": "net",
//              "inputs":  [{"name": "x", "dtype": 0, "scale": 1.0}, ...],
//              "outputs": [{"name": "y", "dtype": 0, "scale": 1.0}, ...],
//              "stages":  [{"inputs": [[1,3,8,8]], "outputs": [[1,4,8,8]]}, ...]}
//             dtype is the runtime's element type number (bm_data_type_t);
//             input and output names are those of the ONNX graph.
//   uint64    length of the ONNX graph
//   bytes     the ONNX graph
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vud/bmruntime/bm_runtime.h"

namespace vud::bmruntime {

struct TensorDescription {
  std::string name;
  bm_data_type_t dtype = BM_FLOAT32;
  float scale = 1.0f;
};

struct StageShapes {
  std::vector<std::vector<int>> inputs;   // one per input
  std::vector<std::vector<int>> outputs;  // one per output
};

struct ModelFile {
  std::string name;
  std::vector<TensorDescription> inputs;
  std::vector<TensorDescription> outputs;
  std::vector<StageShapes> stages;
  std::string onnx;
};

// Throw std::runtime_error naming the file and what is wrong with it. A
// file is refused when a tensor of one of its stages is larger than a block
// of device memory can be (more bytes than a signed 64-bit count holds).
void writeModelFile(const std::string& path, const ModelFile& model);
ModelFile readModelFile(const std::string& path);

// The byte size of a tensor of that shape and element type in `bytes`;
// false when it is larger than a block of device memory can be.
bool byteSize(const std::vector<int>& dims, bm_data_type_t dtype, std::uint64_t& bytes);
bool byteSize(const bm_shape_t& shape, bm_data_type_t dtype, std::uint64_t& bytes);

}  // namespace vud::bmruntime
