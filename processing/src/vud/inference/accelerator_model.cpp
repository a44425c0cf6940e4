/*
 * Builds a model file from ONNX bytes by running the model on the CPU, once for each batch size.
 * Each pass opens a session at that batch, checks and records the input shapes, feeds zeroed
 * buffers and reads the output shapes the run reports. The first pass also records the names and
 * element types, which hold for the later stages too.
 */
#include "vud/inference/accelerator_model.h"

#include <stdexcept>

#include "vud/inference/onnxruntime_session.h"

namespace vud::inference {

namespace {

bm_data_type_t acceleratorTypeOf(ElementDataType type, const std::string& what) {
  switch (type) {
    case ElementDataType::FLOAT32: return BM_FLOAT32;
    case ElementDataType::INT8: return BM_INT8;
    case ElementDataType::UINT8: return BM_UINT8;
    case ElementDataType::INT16: return BM_INT16;
    case ElementDataType::UINT16: return BM_UINT16;
    case ElementDataType::INT32: return BM_INT32;
    case ElementDataType::UINT32: return BM_UINT32;
    default:
      throw std::runtime_error(what + " has an element type the accelerator does not have");
  }
}

std::vector<int> narrowShape(const Shape& shape, const std::string& what) {
  std::vector<int> dims;
  for (auto d : shape) {
    // 0x7fffffff is the largest 32-bit int, so the cast below keeps the value. Zero is refused
    // along with negative dimensions, so an output that comes out empty ends the whole wrap.
    if (d <= 0 || d > 0x7fffffff) throw std::runtime_error(what + " has a bad dimension");
    dims.push_back(static_cast<int>(d));
  }
  return dims;
}

}  // namespace

vud::bmruntime::ModelFile wrapOnnxForAccelerator(const std::string& onnx,
                                                 const std::vector<int>& batches,
                                                 const std::string& name,
                                                 const vud::data::context::v2::Context& runtime) {
  if (batches.empty()) throw std::runtime_error("no batch sizes given");
  vud::bmruntime::ModelFile file;
  file.name = name;
  file.onnx = onnx;
  // The sessions are given a raw pointer into this copy, so it has to outlive the loop.
  std::vector<char> bytes(onnx.begin(), onnx.end());
  for (int batch : batches) {
    if (batch <= 0) throw std::runtime_error("bad batch size " + std::to_string(batch));
    vud::data::context::v2::Context settings = runtime;
    // Set on the copy, so these win over whatever the caller's settings hold under the same keys.
    settings["use_cuda"] = false;
    settings["model_buffer"] = bytes.data();
    settings["model_buffer_size"] = static_cast<std::uint64_t>(bytes.size());
    settings["batch_size"] = static_cast<std::int64_t>(batch);
    OnnxRuntimeInferenceSession session(settings);

    vud::bmruntime::StageShapes stage;
    std::vector<std::vector<unsigned char>> zeros;
    std::vector<void*> inputs;
    for (std::size_t i = 0; i < session.getInputShapes().size(); ++i) {
      const std::string what = std::string("input '") + session.getInputNames()[i] + "'";
      const Shape& shape = session.getInputShapes()[i];
      if (shape.empty() || shape[0] != batch) {
        throw std::runtime_error(what + " cannot take batch " + std::to_string(batch));
      }
      stage.inputs.push_back(narrowShape(shape, what));
      const auto type = session.getInputTypes()[i];
      // No stage exists yet only during the first pass, because a stage is added at the end of
      // each; with batches 2 and 5 the names and types come from 2.
      if (file.stages.empty()) {
        file.inputs.push_back({session.getInputNames()[i], acceleratorTypeOf(type, what), 1.0f});
      }
      // Growing the outer vector moves the inner ones but not their heap blocks, so pointers taken
      // earlier stay valid.
      zeros.emplace_back(elementCount(shape) * session.getTypeSize(type));
      inputs.push_back(zeros.back().data());
    }
    // The output shapes of this batch are what a run on it gives.
    session.infer(inputs);
    for (std::size_t k = 0; k < session.getOutputShapes().size(); ++k) {
      const std::string what = std::string("output '") + session.getOutputNames()[k] + "'";
      stage.outputs.push_back(narrowShape(session.getOutputShapes()[k], what));
      if (file.stages.empty()) {
        file.outputs.push_back({session.getOutputNames()[k],
                                acceleratorTypeOf(session.getOutputTypes()[k], what), 1.0f});
      }
    }
    file.stages.push_back(std::move(stage));
  }
  return file;
}

}  // namespace vud::inference
