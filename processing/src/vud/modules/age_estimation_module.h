// AgeEstimationModule: the age of each face object, in years, from one
// network run per face. Writes "age" (int64, the output rounded to nearest,
// halves away from zero; no clamping) into each object of "objects", or,
// for a frame without "objects", into new objects {"id", "class": "face",
// "age"}, one per output value.
//
// Settings besides the processing server's ("model_path", "backend", ...):
// "model_version" (int64, default 1): 1 crops the object's "bbox", 2 its
// face square from the eye and mouth key points; other versions throw
// std::runtime_error "not support version". Network: [1, 3, S, S] floats in,
// [1, N] floats out. Key blocks "age_estimator" (1), "age_estimator_v2" (2).
//
//   AgeEstimationModule age(settings);
//   age(frame);  // frame: {"image", "objects": [{"bbox": [...]}, ...]}
//
// One module serves one call at a time, on its caller's thread.
#pragma once

#include "vud/data/context.h"
#include "vud/modules/base_estimation_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class AgeEstimationModule : public BaseEstimationModule {
 public:
  explicit AgeEstimationModule(const vud::data::context::v2::Context& config);
  ~AgeEstimationModule() override;

  VUD_MODEL_KEY_ACCESSOR(AgeEstimationModule)
};

}  // namespace vud::modules
