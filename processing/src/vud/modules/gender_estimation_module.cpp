/*
 * Turns a face network's output into a "MALE" or "FEMALE" label on face objects. The constructor
 * reads the model version and picks one of two instantiations of the inference class, which differ
 * only in how the face is cropped. After a run, postprocess decodes the output and hands the
 * values to the shared estimate writer with the labelling rule.
 */
#include "vud/modules/gender_estimation_module.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vud/modules/base_estimation_inference.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {
constexpr std::uint32_t kGenderBatchOutputCode = 0xcb64809c;
// The output is the female probability; not-a-number reads as female.
constexpr float kFemaleFrom = 0.5f;
}  // namespace

template <typename T, TypeCrop Crop>
class GenderEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  using BaseEstimationInference<T, Crop>::BaseEstimationInference;

  void postprocess(std::shared_ptr<unsigned char> output, Context& work) override {
    // Without an output the objects stay as they are and get no "gender".
    if (!output) return;
    estimation_detail::writeEstimates(work, getOutputData(output), [](Context& object, float v) {
      object["gender"] = std::string(v < kFemaleFrom ? "MALE" : "FEMALE");
    });
  }

  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output) {
    // The base class depends on the template parameters, so server() is found only through this->.
    return estimation_detail::firstOutputValues(this->server(), output, kGenderBatchOutputCode);
  }
};

GenderEstimationModule::GenderEstimationModule(const Context& config)
    : BaseEstimationModule(config) {
  modelVersion_ = static_cast<int>(config.get<std::int64_t>("model_version", 1));
  switch (modelVersion_) {
    case 1:
      inference_ =
          std::make_unique<GenderEstimationInference<GenderEstimationModule, TypeCrop::BBOX>>(
              config);
      break;
    case 2:
    case 3:
      inference_ =
          std::make_unique<GenderEstimationInference<GenderEstimationModule, TypeCrop::KEYPOINTS>>(
              config);
      break;
    default:
      throw std::runtime_error("not support version");
  }
}

GenderEstimationModule::~GenderEstimationModule() = default;

}  // namespace vud::modules
