// GlassesEstimationModule: whether each face object of a frame wears
// glasses (one network run per face). Writes "has_glasses" (the raw output
// strictly above the threshold) and "glasses_confidence" (the raw output)
// into each object of "objects", or, for a frame without "objects", into
// new objects {"id", "class": "face", ...}, one per output value.
//
// Settings: the processing server's ("model_path", "backend", ...),
// "glasses_threshold" (double, default 0.992) and "model_version" (int64,
// default 1, not used). Network: input shape[2] is the side S, shape[3] the
// channel count, which must be 3; the buffer holds the face in grey three
// times, plane after plane, each plane standardised by its own mean and
// standard deviation; [1, K] floats out. Key block "glasses_estimator".
//
// One module serves one call at a time, on its caller's thread.
#pragma once

#include "vud/data/context.h"
#include "vud/modules/base_estimation_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class GlassesEstimationModule : public BaseEstimationModule {
 public:
  static constexpr double DEFAULT_GLASSES_THRESHOLD = 0.992;

  explicit GlassesEstimationModule(const vud::data::context::v2::Context& config);
  ~GlassesEstimationModule() override;

  VUD_MODEL_KEY_ACCESSOR(GlassesEstimationModule)
};

}  // namespace vud::modules
