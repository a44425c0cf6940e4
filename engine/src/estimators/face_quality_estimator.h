// The face-quality score estimator ("the_one" of the face-quality front):
// one score per sample from the statistical face-quality model that fits
// the sample's key-point layout. Model files are joined to the engine root
// as written.
//
//   <face_quality_impl_name>the_one</face_quality_impl_name>
//   <fqm_fda>share/quality/face_quality.bin</fqm_fda>       (21 points, and
//                                                           the 470-point mesh)
//   <fqm_esr>share/quality/face_quality_esr.bin</fqm_esr>   (47 points)
//   <fqm_lbf>share/quality/face_quality_lbf.bin</fqm_lbf>   (31 points, and
//                                                           the last 31 of 101)
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "estimators/estimators.h"
#include "quality/face_quality_model.h"

namespace cv {
class FileStorage;
}

namespace deze::facerec {

// Estimates only read the models: threads may share one.
class FaceQualityEstimatorOne : public FaceQualityEstimator {
 public:
  static constexpr uint32_t kWrapCode = 0xd015be11;
  // The positions of a 470-point mesh that make the 21-point (fda) set, in
  // its order.
  static constexpr std::array<int, 21> kMeshToFda = {70,  105, 107, 300, 334, 336, 33,
                                                     468, 133, 263, 469, 362, 93,  218,
                                                     1,   294, 361, 73,  14,  308, 152};

  // Loads "fqm_fda", "fqm_esr" and "fqm_lbf" in that order, each whole
  // before the next key is read. Throws; the model's load errors pass
  // through.
  FaceQualityEstimatorOne(const cv::FileStorage& config, const std::string& sdk_root);
  ~FaceQualityEstimatorOne() override;

  // The score, not scaled; 0 on failure (wrap code kWrapCode).
  float estimateQuality(const RawSampleImpl& sample, apiException** out_exception) override;
  // Throws 0x39994f86 for a layout of other than 21, 47, 31, 101 or 470
  // points, and the sample's and the model's errors.
  float estimateQuality(const RawSample& sample) const;

 private:
  vud::FaceQualityModel _fda_model;
  vud::FaceQualityModel _esr_model;
  vud::FaceQualityModel _lbf_model;
};

}  // namespace deze::facerec
