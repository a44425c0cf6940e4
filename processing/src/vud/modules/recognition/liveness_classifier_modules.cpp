/*
 * Implements two classifier stages on top of shared helpers that check the output shape at
 * construction, read the output and store its first value. The stages differ mainly in their
 * input: CB1 hands on an existing buffer by pointer, while CB2 copies a vector of floats into a
 * new one. Results go to separate keys of "output_data", so the stages can work on the same data.
 */
#include "vud/modules/recognition/liveness_classifier_modules.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "vud/modules/recognition/liveness_stage_utils.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {
constexpr std::uint32_t kClassifierNoBufferCode = 0x07656a9c;
constexpr std::uint32_t kClassifierBatchCode = 0xcb64809a;

// Multiplies all dimensions, the batch included: [1, 3] gives 3. An open dimension counts as 0 and
// makes the whole product 0, and an empty shape gives 1.
std::size_t elements(const std::vector<std::int64_t>& shape) {
  std::size_t count = 1;
  for (std::int64_t d : shape) count *= static_cast<std::size_t>(d < 0 ? 0 : d);
  return count;
}
}  // namespace

namespace liveness_detail {

// Called from both constructors, so an unsuitable model fails before any data is processed. The
// batch size is not looked at here; classifierOutput checks it on each run.
void requireFirstOutputElement(ProcessingServerWrapper& server, const Context& settings,
                               const char* stage) {
  const auto shapes = outputShapes(server);
  if (shapes.empty() || shapes[0].size() < 2 || shapes[0][1] < 1) {
    throw std::runtime_error(std::string(stage) + ": the model " + modelName(settings) +
                             " gives a first output of shape " +
                             (shapes.empty() ? std::string("(none)") : shapeText(shapes[0])) +
                             "; it needs [1, K] with K at least 1");
  }
}

// Needs a non-null output, because the floats are read straight from the pointer. The count is the
// second dimension, so [1, 3] copies three floats.
std::vector<float> classifierOutput(ProcessingServerWrapper& server,
                                    const std::shared_ptr<unsigned char>& output) {
  const auto& shape = server.legacyAccessToInferSession()->getOutputShapes().at(0);
  RASSERT_MSG(shape.at(0) == 1, kClassifierBatchCode, "batch output not supported yet");
  const auto* first = reinterpret_cast<const float*>(output.get());
  return std::vector<float>(first, first + shape.at(1));
}

void writeClassifierResult(const std::shared_ptr<unsigned char>& output,
                           ProcessingServerWrapper& server, Context& work, const char* key) {
  // Here a null output is an error, unlike in LivenessBaseModule, which returns without writing.
  if (!output) RERROR(kClassifierNoBufferCode, "No buffer");
  const std::vector<float> v = classifierOutput(server, output);
  // The length comes from the session's shape at run time rather than from the shapes checked at
  // construction, so v[0] is guarded again.
  if (v.empty()) throw std::runtime_error(std::string("the classifier gave no value for ") + key);
  // Assigns one key only, so the results of other stages in "output_data" stay.
  work["output_data"][key] = static_cast<double>(v[0]);
}

}  // namespace liveness_detail

LivenessCB1Module::LivenessCB1Module(const Context& settings)
    : LegacyInferenceModule<LivenessCB1Module>(settings) {
  liveness_detail::requireFirstOutputElement(server(), settings, "liveness CB1 stage");
}

LivenessCB1Module::~LivenessCB1Module() = default;

// Counts the batch dimension too and gives 0 for an open dimension, whereas
// HeadBoneModule::inputSize skips the batch and gives -1.
std::size_t LivenessCB1Module::inputSize() { return elements(server().getInputShapes().at(0)); }

void LivenessCB1Module::preprocess(Context& work) {
  if (!work.contains("output_ptr"))
    throw std::runtime_error("liveness CB1 stage: no \"output_ptr\" to classify");
  // The input entry must be made before the erase, which removes the key it is read from. Once
  // erased, a second run on the same data throws unless "output_ptr" is set again.
  work["objects@input"].push_back(Context{{"input_ptr", work.at("output_ptr")}});
  work.erase("output_ptr");
}

void LivenessCB1Module::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  liveness_detail::writeClassifierResult(output, server(), work, "pad_1_result");
}

std::vector<float> LivenessCB1Module::getOutputData(const std::shared_ptr<unsigned char>& output) {
  return liveness_detail::classifierOutput(server(), output);
}

LivenessCB2Module::LivenessCB2Module(const Context& settings)
    : LegacyInferenceModule<LivenessCB2Module>(settings) {
  liveness_detail::requireFirstOutputElement(server(), settings, "liveness CB2 stage");
}

LivenessCB2Module::~LivenessCB2Module() = default;

void LivenessCB2Module::preprocess(Context& work) {
  const std::vector<float> v =
      work["output_data"]["two_liveneses_result"].get<std::vector<float>>();
  // The network reads its whole input from the buffer.
  const std::size_t needed = elements(server().getInputShapes().at(0));
  // A model input of [1, 2] needs exactly 2 values, so 3 are refused as well as 1. If the model
  // leaves a dimension open, needed is 0 and only an empty vector passes.
  if (v.size() != needed) {
    throw std::runtime_error("liveness CB2 stage: \"two_liveneses_result\" holds " +
                             std::to_string(v.size()) + " values, the model takes " +
                             std::to_string(needed));
  }
  // The vector is local and ends with this method, while the network reads the input later, so the
  // values move to a buffer owned by the input entry.
  std::shared_ptr<unsigned char> input = liveness_detail::floatBuffer(v.size());
  // data() of an empty vector may be null, which memcpy does not allow even for zero bytes.
  if (!v.empty()) std::memcpy(input.get(), v.data(), v.size() * sizeof(float));
  work["objects@input"].push_back(Context{{"input_ptr", std::move(input)}});
}

void LivenessCB2Module::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  liveness_detail::writeClassifierResult(output, server(), work, "pad_confidence");
}

std::vector<float> LivenessCB2Module::getOutputData(const std::shared_ptr<unsigned char>& output) {
  return liveness_detail::classifierOutput(server(), output);
}

}  // namespace vud::modules
