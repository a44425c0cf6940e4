#include "vud/modules/base_estimation_module.h"

#include <stdexcept>

namespace vud::modules {

using vud::data::context::v2::Context;

BaseEstimationModule::BaseEstimationModule(const Context& /*config*/) {}

BaseEstimationModule::~BaseEstimationModule() = default;

void BaseEstimationModule::operator()(Context& data) {
  if (!inference_) throw std::runtime_error("the estimation module has no inference installed");
  ProcessingBlock& inference = *inference_;
  if (!perObject_ || !data.contains("objects")) {
    inference(data);
    return;
  }
  // The size is read before every step: the inference may append objects.
  try {
    for (int i = 0; static_cast<std::size_t>(i) < data["objects"].size(); ++i) {
      data["objects@current_id"] = i;
      inference(data);
    }
  } catch (...) {
    // The objects estimated so far keep their estimates; the work key goes.
    if (data.isObject() && data.contains("objects@current_id")) data.erase("objects@current_id");
    throw;
  }
  data.erase("objects@current_id");
}

}  // namespace vud::modules
