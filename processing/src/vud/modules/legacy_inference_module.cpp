/*
 * Holds the two parts of a module call that do not depend on the template's type: the session run
 * between the hooks, and the return of the tree when a step throws. Both work on the caller's tree
 * by reference. The session gets bare pointers, so the tree must keep owning the input buffers
 * until the run ends.
 */
#include "vud/modules/legacy_inference_module.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace vud::modules::legacy_inference_detail {

using vud::data::context::v2::Context;

std::shared_ptr<unsigned char> runSession(ProcessingServerWrapper& server, Context& work) {
  const std::size_t modelInputs = server.getInputShapes().size();
  std::shared_ptr<vud::inference::InferenceSession> session = server.legacyAccessToInferSession();
  const std::vector<bool>& dynamicBatch = session->getDynamicBatchEnabled();
  const Context& inputs = work.at("objects@input");
  // The session reads one buffer per model input: too few would send it
  // past the end of the pointer list.
  if (!inputs.isArray() && !inputs.empty()) {
    throw std::runtime_error("objects@input must be an array of the model's inputs");
  }
  // An empty value that is not an array passes the check above and counts as zero inputs.
  const std::size_t given = inputs.isArray() ? inputs.size() : 0;
  if (given < modelInputs) {
    throw std::runtime_error("objects@input holds " + std::to_string(given) +
                             " input(s), the model needs " + std::to_string(modelInputs));
  }
  std::vector<void*> pointers;
  pointers.reserve(modelInputs);
  for (std::size_t i = 0; i < modelInputs; ++i) {
    const Context& input = inputs.at(static_cast<long>(i));
    // A dynamic input without "batch_size" is set to 1 on every run, so a batch of 4 from an
    // earlier call does not carry over.
    std::uint64_t batch = 1;
    if (const Context* member = input.findMember("batch_size"))
      batch = member->get<std::uint64_t>();
    if (i < dynamicBatch.size() && dynamicBatch[i]) {
      session->adjust_batch_size(i, static_cast<std::int64_t>(batch));
    }
    pointers.push_back(input.at("input_ptr").as<std::shared_ptr<unsigned char>>().get());
  }
  return session->infer(pointers);
}

void giveBack(InputAdapter& adapter, Context& work, Context& data) noexcept {
  try {
    if (work.isObject() && work.contains("objects@input")) work.erase("objects@input");
    adapter.convertOutput(work, data);
  } catch (...) {
    // Nothing more can be given back; the step's failure is what counts.
  }
}

}  // namespace vud::modules::legacy_inference_detail
