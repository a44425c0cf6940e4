/*
 * Runs a head network on the backbone's buffer and stores its first output as a vector of unit
 * length. The raw buffers carry no length, so sizes come from the model's shapes, and postprocess
 * reads values only through getOutputData, which checks that shape first.
 */
#include "vud/modules/recognition/headbone_module.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace vud::modules {

using vud::data::context::v2::Context;

HeadBoneModule::HeadBoneModule(const Context& settings) : LegacyInferenceModule<HeadBoneModule>(settings) {}

HeadBoneModule::~HeadBoneModule() = default;

// An input of [1, 512, 7, 7] gives 512 * 7 * 7 = 25088; [1, -1] gives -1.
std::int64_t HeadBoneModule::inputSize() {
  const auto& shape = server().getInputShapes().at(0);
  if (shape.size() < 2) return -1;
  std::int64_t size = 1;
  for (std::size_t d = 1; d < shape.size(); ++d) {
    if (shape[d] <= 0) return -1;
    size *= shape[d];
  }
  return size;
}

void HeadBoneModule::preprocess(Context& work) {
  // The head shares the backbone's buffer; "output_ptr" stays for the next
  // head.
  work["objects@input"][0L]["input_ptr"] = work["output_ptr"];
}

std::vector<float> HeadBoneModule::getOutputData(const std::shared_ptr<unsigned char>& output) {
  const auto& shape = server().legacyAccessToInferSession()->getOutputShapes().at(0);
  if (shape.size() < 2) throw std::runtime_error("the face head's output has no second dimension");
  std::int64_t values = 1;
  for (std::int64_t d : shape) values *= d;
  const std::int64_t length = shape[1];
  // A shape such as [1, 512, 0] holds 0 values and is refused, as is an open batch: [-1, 512]
  // multiplies to -512. With [2, 512] only the first 512 of the 1024 values are returned.
  if (length < 0 || length > values) {
    throw std::runtime_error("the face head gives " + std::to_string(values) + " values, fewer than its length " +
                             std::to_string(length));
  }
  const auto* first = reinterpret_cast<const float*>(output.get());
  return std::vector<float>(first, first + length);
}

void HeadBoneModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  if (!output) return;
  std::vector<float> values = getOutputData(output);
  float sum = 0.f;
  for (float v : values) sum += v * v;
  // Values (3, 4) give sum 25 and become (0.6, 0.8). Dividing by a zero sum would turn a zero
  // vector into NaN.
  if (sum > 0.f) {
    const float inverse = 1.f / std::sqrt(sum);
    for (float& v : values) v *= inverse;
  }
  // Taken before the move below empties the vector.
  const auto size = static_cast<std::int64_t>(values.size());
  work["output_data"] = Context();
  work["output_data"]["template_size"] = size;
  work["output_data"]["template"] = std::move(values);
}

}  // namespace vud::modules
