/*
 * Chooses a crop at construction from the configured model version and turns each network output
 * into a whole-number age on the frame's objects. The base module and base inference supply the
 * rest of the run; the code here adds the reading of the output and the rounding.
 */
#include "vud/modules/age_estimation_module.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "vud/modules/base_estimation_inference.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {
constexpr std::uint32_t kAgeBatchOutputCode = 0xcb64809c;
}  // namespace

template <typename T, TypeCrop Crop>
class AgeEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  using BaseEstimationInference<T, Crop>::BaseEstimationInference;

  // A null output leaves work untouched, so no age is written. Otherwise the values are copied out
  // first and writeEstimates hands them to the lambda with the object each belongs to.
  void postprocess(std::shared_ptr<unsigned char> output, Context& work) override {
    if (!output) return;
    estimation_detail::writeEstimates(work, getOutputData(output), [](Context& object, float v) {
      object["age"] = static_cast<std::int64_t>(std::llround(static_cast<double>(v)));
    });
  }

  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output) {
    // Reads the shape from the session behind server(), and fails with this class's own code if
    // the batch dimension is not 1.
    return estimation_detail::firstOutputValues(this->server(), output, kAgeBatchOutputCode);
  }
};

AgeEstimationModule::AgeEstimationModule(const Context& config) : BaseEstimationModule(config) {
  modelVersion_ = static_cast<int>(config.get<std::int64_t>("model_version", 1));
  // The crop is a template argument, fixed at compile time, so each version needs its own
  // instantiation behind the shared inference_ pointer.
  switch (modelVersion_) {
    case 1:
      inference_ =
          std::make_unique<AgeEstimationInference<AgeEstimationModule, TypeCrop::BBOX>>(config);
      break;
    case 2:
      inference_ =
          std::make_unique<AgeEstimationInference<AgeEstimationModule, TypeCrop::KEYPOINTS>>(
              config);
      break;
    default:
      throw std::runtime_error("not support version");
  }
}

AgeEstimationModule::~AgeEstimationModule() = default;

}  // namespace vud::modules
