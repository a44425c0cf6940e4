/*
 * Turns one body picture into an embedding by supplying the steps around a network run that the
 * base class drives. Preprocess puts a planar float block into the work Context; postprocess has
 * getOutputData check and copy the raw output, then writes the result into the same Context.
 * Blocks travel as shared pointers to bytes although they hold floats. Sizes come from the loaded
 * network, not from constants.
 */
#include "vud/modules/recognition/body_reidentification_module.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"

namespace vud::modules {

using vud::data::context::v2::Context;

BodyReidentificationModule::BodyReidentificationModule(const Context& settings)
    : LegacyInferenceModule<BodyReidentificationModule>(settings) {}

BodyReidentificationModule::~BodyReidentificationModule() = default;

void BodyReidentificationModule::preprocess(Context& work) {
  static constexpr float kMean[3] = {0.485f, 0.456f, 0.406f};
  static constexpr float kDeviation[3] = {0.229f, 0.224f, 0.225f};
  static constexpr float kScale = 0.003921569f;

  const cv::Mat picture = vud::data::bsmToCvMat(work.at("image"), true);
  if (picture.type() != CV_8UC3) {
    throw std::runtime_error(
        "body re-identification takes 8-bit pictures of three channels, not type " +
        std::to_string(picture.type()));
  }
  const auto& shape = server().getInputShapes().at(0);
  const int h = static_cast<int>(shape.at(2));
  const int w = static_cast<int>(shape.at(3));
  cv::Mat resized;
  cv::resize(picture, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);

  const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
  auto* buffer = static_cast<float*>(std::malloc(3 * plane * sizeof(float)));
  if (buffer == nullptr) throw std::bad_alloc();
  // The pointer takes the block over at once, with std::free to match malloc, so a later throw
  // cannot leak it.
  std::shared_ptr<unsigned char> input(reinterpret_cast<unsigned char*>(buffer), std::free);
  // One pass per channel makes the output planar. In channel 0 a sample of 255 becomes (1 - 0.485)
  // / 0.229 = 2.2489, and 0 becomes -2.1179.
  for (int c = 0; c < 3; ++c) {
    const float inverse = 1.f / kDeviation[c];
    float* out = buffer + c * plane;
    for (int y = 0; y < h; ++y) {
      // Each row is looked up by itself because a Mat may pad its rows.
      const auto* row = resized.ptr<unsigned char>(y);
      for (int x = 0; x < w; ++x) {
        *out++ = std::fma(static_cast<float>(row[3 * x + c]), kScale, -kMean[c]) * inverse;
      }
    }
  }
  work["objects@input"].push_back(Context{{"input_ptr", std::move(input)}});
}

std::vector<float> BodyReidentificationModule::getOutputData(
    const std::shared_ptr<unsigned char>& output) {
  const auto& shape = server().legacyAccessToInferSession()->getOutputShapes().at(0);
  if (shape.size() < 2) {
    throw std::runtime_error("the re-identification network's output has no second size");
  }
  std::int64_t values = 1;
  for (std::int64_t d : shape) values *= d;
  const std::int64_t length = shape[1];
  // A zero in any dimension makes the product 0: shape [0, 192] claims 192 values but holds none,
  // and must stop here before the copy reads them.
  if (length < 0 || length > values) {
    throw std::runtime_error("the re-identification network gives " + std::to_string(values) +
                             " values, fewer than its length " + std::to_string(length));
  }
  const auto* first = reinterpret_cast<const float*>(output.get());
  return std::vector<float>(first, first + length);
}

void BodyReidentificationModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  // Without an output the earlier "output_data" stays as it was.
  if (!output) return;
  const std::vector<float> values = getOutputData(output);
  Context& result = work["output_data"];
  result["template_size"] = static_cast<std::uint64_t>(values.size());
  // Replaced, not appended to: the size above must describe the array.
  Context embedding({});
  embedding.reserve(values.size());
  for (float v : values) embedding.push_back(static_cast<double>(v));
  result["template"] = std::move(embedding);
}

}  // namespace vud::modules
