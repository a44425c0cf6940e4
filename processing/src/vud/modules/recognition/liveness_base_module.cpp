/*
 * Turns an image into a planar float tensor for a small classifier and the class scores into one
 * probability. The constructor checks the output shape once, so that postprocess can read class 1
 * by index. preprocess appends the tensor to "objects@input", and postprocess replaces "objects"
 * with a single entry, so the caller must not keep a list of its own under that key.
 */
#include "vud/modules/recognition/liveness_base_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/recognition/liveness_stage_utils.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {
constexpr std::uint32_t kBaseDepthCode = 0x7a11d233;
constexpr std::uint32_t kBaseChannelsCode = 0x11561385;
constexpr std::uint32_t kBaseBatchCode = 0xcb64809c;
}  // namespace

LivenessBaseModule::LivenessBaseModule(const Context& settings)
    : LegacyInferenceModule<LivenessBaseModule>(settings) {
  // Class 1 is read from the first output: a model with fewer scores would
  // be read past its end.
  const auto shapes = liveness_detail::outputShapes(server());
  // The empty test comes first because shapes[0] needs an element. A second dimension left open as
  // -1 is below 2 and is refused too.
  if (shapes.empty() || shapes[0].size() < 2 || shapes[0][1] < 2) {
    throw std::runtime_error(
        "liveness base stage: the model " + liveness_detail::modelName(settings) +
        " gives a first output of shape " +
        (shapes.empty() ? std::string("(none)") : liveness_detail::shapeText(shapes[0])) +
        "; it needs [1, N] with at least 2 class scores");
  }
}

LivenessBaseModule::~LivenessBaseModule() = default;

void LivenessBaseModule::preprocess(Context& work) {
  cv::Mat img = vud::data::bsmToCvMat(work.at("image"), true);
  RASSERT_MSG(img.depth() == CV_8U || img.depth() == CV_32F, kBaseDepthCode,
              "only 8U and 32F image types are suported");
  // Dimension 1 is the channel count and dimension 2 the side; dimension 3 is not read, so the
  // input is taken to be square.
  const auto& shape = server().getInputShapes().at(0);
  const int c = static_cast<int>(shape.at(1));
  const int s = static_cast<int>(shape.at(2));
  cv::Mat resized;
  // Resizing comes before the conversion to float, so 8-bit samples are rounded to whole numbers
  // by the interpolation. Swapping the two steps would change the network's input slightly.
  cv::resize(img, resized, cv::Size(s, s), 0, 0, cv::INTER_LINEAR);
  if (resized.channels() == 1) cv::cvtColor(resized, resized, cv::COLOR_GRAY2BGR);
  resized.convertTo(resized, CV_32F);
  // The planar copy below writes exactly three planes of the tensor.
  RASSERT_MSG(c == 3 && resized.channels() == 3, kBaseChannelsCode, "Need 3 channel image (RGB)");
  // For S = 80 a plane is 6400 floats, so the planes start at 0, 6400 and 12800 and the buffer
  // holds 19200.
  const std::size_t plane = static_cast<std::size_t>(s) * static_cast<std::size_t>(s);
  std::shared_ptr<unsigned char> input = liveness_detail::floatBuffer(3 * plane);
  auto* out = reinterpret_cast<float*>(input.get());
  // These matrices are only headers over the tensor's memory. cv::split writes into them because
  // their size and type already match; with a mismatch it would allocate new matrices and leave
  // the tensor unfilled.
  cv::Mat planes[3] = {cv::Mat(s, s, CV_32F, out), cv::Mat(s, s, CV_32F, out + plane),
                       cv::Mat(s, s, CV_32F, out + 2 * plane)};
  cv::split(resized, planes);
  work["objects@input"].push_back(Context{{"input_ptr", std::move(input)}});
}

std::vector<float> LivenessBaseModule::getOutputData(const std::shared_ptr<unsigned char>& output) {
  const auto& shape = server().legacyAccessToInferSession()->getOutputShapes().at(0);
  RASSERT_MSG(shape.at(0) == 1, kBaseBatchCode, "batch output not supported yet");
  const auto* first = reinterpret_cast<const float*>(output.get());
  return std::vector<float>(first, first + shape.at(1));
}

// A null output leaves "objects" as it was, so a caller that starts without that key can tell that
// no score was produced.
void LivenessBaseModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  if (!output) return;
  const std::vector<float> v = getOutputData(output);
  // Shifted by the largest score, so large logits stay finite.
  double m = v.at(0);
  for (float x : v) m = std::max(m, static_cast<double>(x));
  double sum = 0;
  // Each exponent is at most 0 and the largest term is 1, so for finite scores the sum lies
  // between 1 and N and its logarithm is finite.
  for (float x : v) sum += std::exp(static_cast<double>(x) - m);
  const double l = std::log(sum);
  // Scores (1, 3) give m = 3, sum = 1.1353 and l = 0.1269, so p1 = exp(3 - 3.1269) = 0.881.
  const float p1 = static_cast<float>(std::exp(static_cast<double>(v.at(1)) - (l + m)));
  work["objects"] = Context();
  work["objects"].push_back(Context{{"liveness", static_cast<double>(p1)}});
}

}  // namespace vud::modules
