// The quality estimator's two versions, which the quality front builds by
// "quality_impl_name"; folder and file values are joined to the engine root
// as written.
//
//   <quality_impl_name>the_one</quality_impl_name>
//   <quality_dir>share/quality/assessor</quality_dir>   (holds "Train.txt")
//
//   <quality_impl_name>the_iso</quality_impl_name>
//   <quality_estimator_iso_v>3</quality_estimator_iso_v>  (1, 2 or 3)
//   <qm_fne>share/quality_model/fne112.bin</qm_fne>       (every version)
//   <qm_ill>share/quality_model/c200_0.4.bin</qm_ill>     (versions 1 and 2;
//                                                          required by all)
//   <qm_destr>share/quality_model/destr.bin</qm_destr>    (version 3)
//   <num_quality_gradations>5</num_quality_gradations>    (versions 2, 3; 0: 5)
//   ... and the network loading keys.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "estimators/estimators.h"

namespace cv {
class FileStorage;
}
namespace vud {
class QualAssess;
class QualityModel;
}  // namespace vud

namespace deze::facerec {

// The random-trees version on the grey face rectangle, clipped to the
// frame: lighting is the trees' class; noise, sharpness and flare are the
// assessor's grades (1 to 5). It trains at construction, every time; its
// estimates only read the trees, so threads may share one.
class QualityEstimatorOne : public QualityEstimator {
 public:
  // Throws; the assessor's std::logic_error passes through.
  QualityEstimatorOne(const cv::FileStorage& config, const std::string& sdk_root);
  ~QualityEstimatorOne() override;

  using QualityEstimator::estimateQuality;
  QualityEstimate estimateQuality(const RawSample& sample) const override;

 private:
  std::shared_ptr<vud::QualAssess> _quality_estimator_one;
};

// The per-factor ISO models on the sample's image and key points. The model
// keeps the sample it is given between its two steps: concurrent estimates
// on one object take turns.
class QualityEstimatorISO : public QualityEstimator {
 public:
  // Public: the cascade liveness check builds one from its own storage.
  // Throws; a model's load errors pass through.
  QualityEstimatorISO(const cv::FileStorage& config, const std::string& sdk_root);
  ~QualityEstimatorISO() override;

  using QualityEstimator::estimateQuality;
  QualityEstimate estimateQuality(const RawSample& sample) const override;

 private:
  std::shared_ptr<vud::QualityModel> _quality_model;
  mutable std::mutex _model_mutex;
};

}  // namespace deze::facerec
