/*
 * Helpers the network stages use to check a model's shapes, to name it in errors and to allocate
 * float buffers. They keep no state of their own, but asking for the output shapes may run the
 * model once.
 */
#include "vud/modules/recognition/liveness_stage_utils.h"

#include <cstdlib>
#include <new>
#include <stdexcept>

namespace vud::modules::liveness_detail {

using vud::data::context::v2::Context;

std::vector<std::vector<std::int64_t>> outputShapes(ProcessingServerWrapper& server) {
  auto session = server.legacyAccessToInferSession();
  if (session->getOutputShapes().empty()) {
    std::vector<std::vector<float>> zeros;
    std::vector<void*> inputs;
    for (const auto& shape : server.getInputShapes()) {
      std::size_t count = 1;
      for (std::int64_t d : shape) {
        // Runtimes give an open dimension as a negative number, which the cast below would turn
        // into a huge count.
        if (d < 0) throw std::runtime_error("the model leaves an input dimension open");
        count *= static_cast<std::size_t>(d);
      }
      zeros.emplace_back(count, 0.f);
    }
    for (auto& z : zeros) inputs.push_back(z.data());
    session->infer(inputs);
  }
  return session->getOutputShapes();
}

std::int64_t valuesPerItem(const std::vector<std::int64_t>& shape) {
  std::int64_t count = 1;
  // Starts after the batch dimension: [1, 3, 80, 80] gives 19200.
  for (std::size_t d = 1; d < shape.size(); ++d) count *= shape[d];
  return count;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::string text = "[";
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (d > 0) text += ", ";
    text += std::to_string(shape[d]);
  }
  return text + "]";
}

std::string modelName(const Context& settings) {
  if (settings.isObject()) {
    if (const Context* path = settings.findMember("model_path"); path != nullptr) {
      try {
        return path->get<std::string>();
      } catch (const std::runtime_error&) {
        // Not a path: named as below.
      }
    }
  }
  return "the model buffer";
}

std::shared_ptr<unsigned char> floatBuffer(std::size_t count) {
  // malloc(0) may return null, which would look like a failed allocation, so an empty buffer asks
  // for one byte.
  void* block = std::malloc(count == 0 ? 1 : count * sizeof(float));
  if (block == nullptr) throw std::bad_alloc();
  // The deleter must be std::free, to match malloc.
  return std::shared_ptr<unsigned char>(static_cast<unsigned char*>(block), std::free);
}

}  // namespace vud::modules::liveness_detail
