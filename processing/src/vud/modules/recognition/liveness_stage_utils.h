// Helpers shared by the liveness network stages: the output shapes a model
// will give (known to the runtime only after a run) and the names used in
// their construction errors. Included by the stages' sources only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vud/data/context.h"
#include "vud/inference/processing_server.h"

namespace vud::modules::liveness_detail {

// The model's output shapes; when the back-end tells them only after a run,
// one run on zeros of the input shapes first. Throws std::runtime_error for
// a model whose input shapes leave a dimension open.
std::vector<std::vector<std::int64_t>> outputShapes(ProcessingServerWrapper& server);

// Values of one output of one batch element: the product of the dimensions
// after the first (1 for a shape of fewer than two dimensions).
std::int64_t valuesPerItem(const std::vector<std::int64_t>& shape);

// "[1, 3]".
std::string shapeText(const std::vector<std::int64_t>& shape);

// How an error names the model of `settings`: its "model_path", or "the
// model buffer".
std::string modelName(const vud::data::context::v2::Context& settings);

// A malloc'ed buffer of `count` floats owned by a shared pointer that frees
// it; std::bad_alloc when it cannot be had.
std::shared_ptr<unsigned char> floatBuffer(std::size_t count);

}  // namespace vud::modules::liveness_detail
