#include "blocks/engine_blocks.h"

#include "blocks/liveness_estimator.h"
#include "blocks/quality_assessment_estimator.h"

namespace deze::facerec::kel {

std::unique_ptr<vud::modules::ProcessingBlock> makeLivenessBlock(
    const vud::data::context::v2::Context& config, EntryTableFiller fill) {
  return std::make_unique<LivenessEstimator>(config, fill);
}

std::unique_ptr<vud::modules::ProcessingBlock> makeQualityBlock(
    const vud::data::context::v2::Context& config) {
  return std::make_unique<QualityAssessmentEstimator>(config);
}

}  // namespace deze::facerec::kel
