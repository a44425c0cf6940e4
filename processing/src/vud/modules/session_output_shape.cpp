/*
 * Reads the first output shape of a session, which first runs once on one zeroed buffer per input
 * if it reports no output shapes yet.
 */
#include "vud/modules/session_output_shape.h"

#include <cstdint>
#include <vector>

namespace vud::modules {

vud::inference::Shape firstOutputShape(ProcessingServerWrapper& server) {
  auto session = server.legacyAccessToInferSession();
  if (session->getOutputShapes().empty()) {
    const auto& shapes = session->getInputShapes();
    const auto& types = session->getInputTypes();
    std::vector<std::vector<unsigned char>> zeros;
    zeros.reserve(shapes.size());
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      for (std::int64_t d : shapes[i]) {
        if (d <= 0) return {};
      }
      zeros.emplace_back(
          vud::inference::elementCount(shapes[i]) * session->getTypeSize(types.at(i)), 0);
    }
    // Pointers are taken only once zeros is filled, and zeros outlives the run, so each one stays
    // valid while infer uses it.
    std::vector<void*> pointers;
    for (auto& input : zeros) pointers.push_back(input.data());
    session->infer(pointers);
  }
  const auto& outputs = session->getOutputShapes();
  return outputs.empty() ? vud::inference::Shape() : outputs[0];
}

}  // namespace vud::modules
