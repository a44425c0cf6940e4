// "cnn": the infrared liveness estimator of landmark agreement and a
// network. The FDA fitter finds 21 landmarks in the IR frame at the sample's
// place; when their shape agrees with the sample's own landmarks (only the
// shift between the two sets is removed), the IR network judges the face.
//
//   <ir_liveness_impl_name>cnn</ir_liveness_impl_name>
//   <model_path>share/ir_liveness/model.bin</model_path>   (under the root)
//   <ir_liveness_impl>ir_liveness_model</ir_liveness_impl> (the key block's name)
//   <fda_file>share/fitters/fda.model</fda_file>           (under the root)
//   <avg_kps_dist_threshold>0.02</avg_kps_dist_threshold>  (mean landmark distance)
//   <max_kps_dist_threshold>0.05</max_kps_dist_threshold>  (largest landmark distance)
//   <class_threshold>0.5</class_threshold>                 (FAKE above this score)
//   <num_threads>1</num_threads>                           (and the other load keys)
//
// Distances are in pixels of the sample's image over 1.1 times the width of
// its face rectangle.
//
// The model keeps its crops between the steps of a call and reuses one
// buffer pool: a mutex serialises the calls on one estimator, so that one
// estimator serves several threads in turn. Calls on different estimators
// do not wait for each other.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "liveness/ir_liveness.h"

namespace vud {
class IRLivenessModel;
namespace fitter {
class CNNFitter;
}  // namespace fitter
}  // namespace vud

namespace deze::facerec {

class OverriddenConfig;

class IRLivenessEstimatorCNN : public IRLivenessEstimator {
 public:
  // `sdk_root` ends with a slash. Throws the configuration checks' errors,
  // then the model's and the fitter's.
  IRLivenessEstimatorCNN(const OverriddenConfig& config, const std::string& sdk_root);
  ~IRLivenessEstimatorCNN() override;

  Verdict estimate(const RawSampleImpl& sample, const IRFrame& frame) const override;

  // The model, for tests: its crops are those of the last call.
  const vud::IRLivenessModel& irModel() const { return *model; }

 private:
  std::shared_ptr<vud::IRLivenessModel> model;
  std::shared_ptr<vud::fitter::CNNFitter> fitter;
  float avg_kps_dist_threshold = 0;
  float max_kps_dist_threshold = 0;
  mutable std::mutex calls;
};

}  // namespace deze::facerec
