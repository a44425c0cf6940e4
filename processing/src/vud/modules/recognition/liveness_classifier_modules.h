// The two small classifier stages of the liveness pipeline. Neither looks
// at the image: each takes one tensor out of the data, runs its network and
// writes element 0 of the first output ([1, K], K at least 1; a model
// without an element there is refused when built) as a double.
//
// LivenessCB1Module: takes the PAD stage's "output_ptr" (erased) and writes
// "output_data"/"pad_1_result".
// LivenessCB2Module: takes "output_data"/"two_liveneses_result" (a vector
// of floats, which stays; its length must be the network's input) and
// writes "output_data"/"pad_confidence".
//
// Both fail with "No buffer" (0x07656a9c) for a null output and with
// 0xcb64809a for a batch other than 1. One caller at a time.
#pragma once

#include <memory>
#include <vector>

#include "vud/modules/legacy_inference_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

namespace liveness_detail {
// Throws std::runtime_error naming the model and the shape unless the
// first output has at least one element per item.
void requireFirstOutputElement(ProcessingServerWrapper& server,
                               const vud::data::context::v2::Context& settings, const char* stage);
std::vector<float> classifierOutput(ProcessingServerWrapper& server,
                                    const std::shared_ptr<unsigned char>& output);
void writeClassifierResult(const std::shared_ptr<unsigned char>& output,
                           ProcessingServerWrapper& server, vud::data::context::v2::Context& work,
                           const char* key);
}  // namespace liveness_detail

class LivenessCB1Module : public LegacyInferenceModule<LivenessCB1Module> {
 public:
  explicit LivenessCB1Module(const vud::data::context::v2::Context& settings);
  ~LivenessCB1Module() override;

  VUD_MODEL_KEY_ACCESSOR(LivenessCB1Module)

  // Throws std::runtime_error when the data holds no "output_ptr".
  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;
  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output);
  // Floats of the network's first input.
  std::size_t inputSize();
};

class LivenessCB2Module : public LegacyInferenceModule<LivenessCB2Module> {
 public:
  explicit LivenessCB2Module(const vud::data::context::v2::Context& settings);
  ~LivenessCB2Module() override;

  VUD_MODEL_KEY_ACCESSOR(LivenessCB2Module)

  // The type-mismatch error unless "two_liveneses_result" is a vector of
  // floats; std::runtime_error when its length is not the network's input.
  void preprocess(vud::data::context::v2::Context& work) override;
  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override;
  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output);
};

}  // namespace vud::modules
