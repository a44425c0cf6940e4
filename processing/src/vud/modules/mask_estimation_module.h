// MaskEstimationModule: whether each face object wears a medical mask, from
// one network run per face. Writes "has_medical_mask": {"value": output >
// "confidence_threshold" (bool), "confidence": the output (double)} into
// each object of "objects", or, for a frame without "objects", into new
// objects {"id", "class": "face", "has_medical_mask"}, one per output value.
//
// Settings besides the processing server's ("model_path", "backend", ...):
// "model_version" (int64, default 1): 1 crops the object's "bbox", 2 its
// face square from the eye and mouth key points; other versions throw
// std::runtime_error "not support version". "confidence_threshold" (double,
// default 0.5). Network: [1, 3, S, S] floats in, [1, N] floats out. Key
// blocks "mask_estimator" (1), "mask_estimator_v2" (2).
//
// One module serves one call at a time, on its caller's thread.
#pragma once

#include "vud/data/context.h"
#include "vud/modules/base_estimation_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class MaskEstimationModule : public BaseEstimationModule {
 public:
  static constexpr double DEFAULT_CONFIDENCE_THRESHOLD = 0.5;

  explicit MaskEstimationModule(const vud::data::context::v2::Context& config);
  ~MaskEstimationModule() override;

  VUD_MODEL_KEY_ACCESSOR(MaskEstimationModule)
};

}  // namespace vud::modules
