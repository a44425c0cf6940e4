/*
 * Builds the network runner for the configured model version and turns each network output into a
 * mask verdict. The module's constructor picks the crop type and stores the runner in its base
 * class; when the runner has an output, its postprocess hook reads the values and writes them into
 * the tree's objects. The threshold is read once, at construction.
 */
#include "vud/modules/mask_estimation_module.h"

#include <cstdint>
#include <memory>
#include <stdexcept>

#include "vud/modules/base_estimation_inference.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {
constexpr std::uint32_t kMaskBatchOutputCode = 0xcb64809c;
}  // namespace

template <typename T, TypeCrop Crop>
class MaskEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  using BaseEstimationInference<T, Crop>::BaseEstimationInference;

  void postprocess(std::shared_ptr<unsigned char> output, Context& work) override {
    // Without an output buffer the tree is left as it is, with no mask entry written.
    if (!output) return;
    const double threshold = confidenceThreshold;
    estimation_detail::writeEstimates(work, getOutputData(output),
                                      [threshold](Context& object, float v) {
                                        const double confidence = v;
                                        Context& mask = object["has_medical_mask"];
                                        // The comparison is strict: an output of 0.75 with a
                                        // threshold of 0.75 gives false. The raw output is stored
                                        // next to the verdict either way.
                                        mask["value"] = confidence > threshold;
                                        mask["confidence"] = confidence;
                                      });
  }

  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output) {
    // `this->` is required because the base depends on the template parameters, and a plain
    // `server()` would not be looked up there.
    return estimation_detail::firstOutputValues(this->server(), output, kMaskBatchOutputCode);
  }

  double confidenceThreshold = MaskEstimationModule::DEFAULT_CONFIDENCE_THRESHOLD;
};

namespace {

template <TypeCrop Crop>
std::unique_ptr<ProcessingBlock> makeInference(const Context& config) {
  auto inference = std::make_unique<MaskEstimationInference<MaskEstimationModule, Crop>>(config);
  // The value must be stored as a double; an integer 1 is refused with a type mismatch, not
  // converted.
  inference->confidenceThreshold = config.get<double>(
      "confidence_threshold", MaskEstimationModule::DEFAULT_CONFIDENCE_THRESHOLD);
  return inference;
}

}  // namespace

MaskEstimationModule::MaskEstimationModule(const Context& config) : BaseEstimationModule(config) {
  modelVersion_ = static_cast<int>(config.get<std::int64_t>("model_version", 1));
  switch (modelVersion_) {
    case 1:
      inference_ = makeInference<TypeCrop::BBOX>(config);
      break;
    case 2:
      inference_ = makeInference<TypeCrop::KEYPOINTS>(config);
      break;
    default:
      // Thrown before a runner is made, so an unknown version loads no model.
      throw std::runtime_error("not support version");
  }
}

MaskEstimationModule::~MaskEstimationModule() = default;

}  // namespace vud::modules
