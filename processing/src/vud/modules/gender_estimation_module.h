// GenderEstimationModule: the gender of each face object from one network
// run per face. Writes "gender": "MALE" when the output (the female
// probability) is below 0.5, else "FEMALE", into each object of "objects",
// or, for a frame without "objects", into new objects {"id", "class":
// "face", "gender"}, one per output value.
//
// Settings besides the processing server's ("model_path", "backend", ...):
// "model_version" (int64, default 1): 1 crops the object's "bbox", 2 and 3
// its face square from the eye and mouth key points; other versions throw
// std::runtime_error "not support version". Network: [1, 3, S, S] floats in,
// [1, N] floats out. Key blocks "gender_estimator" (1),
// "gender_estimator_v2" (2), "gender_estimator_v3" (3).
//
// One module serves one call at a time, on its caller's thread.
#pragma once

#include "vud/data/context.h"
#include "vud/modules/base_estimation_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class GenderEstimationModule : public BaseEstimationModule {
 public:
  explicit GenderEstimationModule(const vud::data::context::v2::Context& config);
  ~GenderEstimationModule() override;

  VUD_MODEL_KEY_ACCESSOR(GenderEstimationModule)
};

}  // namespace vud::modules
