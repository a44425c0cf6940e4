// "cascade": the colour-image liveness estimator that asks three cheap
// questions before it scores a face: is it wholly inside the picture, does
// it face the camera, is it imaged well enough? The first stage that fails
// gives the verdict (with score 0) and so tells the caller what to fix; a
// face that passes all three is judged by an inner "the_two". A face whose
// picture is unknown cannot pass the first question: NOT_COMPUTED.
//
//   ... every key of "the_two" (liveness/liveness_2d_v2.h), and
//   <quality_estimator_config>conf/facerec/quality_iso_v1.xml</quality_estimator_config>
//                        (under the engine root: an ISO quality estimator's file)
//
// It is not a Liveness2DEstimator (it has no `estimate` of that class);
// every caller reaches it through estimateLiveness. One estimate at a time
// per object (the inner model's buffer pool).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "deze/liveness_2d_estimator.h"
#include "liveness/liveness.h"

namespace deze::facerec {

class Liveness2DEstimatorV2;
class OverriddenConfig;
class QualityEstimatorISO;
class RawSample;

class CascadeLivenessEstimator : public Liveness2DEstimatorImpl {
 public:
  using Liveness = ::deze::Liveness2DEstimator::Liveness;

  // What a failing stage writes.
  struct Verdict {
    int value = Liveness::NOT_COMPUTED;
  };

  // Stage limits: degrees of yaw and (adjusted) pitch either way, and the
  // worst quality class that passes.
  static constexpr double kMaxYaw = 20;
  static constexpr double kMaxPitch = 20;
  // A pitch below -kMaxPitch counts this many degrees less, so that a face
  // may tilt down up to 30 degrees.
  static constexpr double kDownPitchAllowance = 10;
  static constexpr int kWorstPassingClass = 4;

  // Builds the quality estimator (engine root + "quality_estimator_config";
  // a file that cannot be opened fails as one without model names) and then
  // the inner "the_two" from `config`. `sdk_root` ends with a slash.
  CascadeLivenessEstimator(const OverriddenConfig& config, const std::string& sdk_root);
  ~CascadeLivenessEstimator() override;

  // The verdict is 0 until the estimate returns, the score as the caller
  // left it; failures come back with wrap code 0xb9d3bf4c.
  void estimateLiveness(const RawSampleImpl& sample, int& verdict, float& score,
                        apiException** out_exception) override;

  // The first failing stage's verdict with score 0, else the inner verdict
  // (NOT_COMPUTED unless REAL or FAKE) and score. Throws.
  std::pair<Liveness, float> estimate(const RawSampleImpl& sample) const;

  // True when the stage passes; otherwise its verdict is in `verdict`.
  // Presence holds the face rectangle against the sample's original size
  // (RawSample::getOriginalSize) and gives NOT_COMPUTED for a sample that
  // does not know it; errors of the sample's getters are thrown.
  bool checkFacePresence(const RawSample& sample, Verdict& verdict) const;
  bool checkFaceFront(const RawSample& sample, Verdict& verdict) const;
  bool checkFaceQuality(const RawSample& sample, Verdict& verdict) const;
  // The inner estimate alone: its score, and its verdict in `verdict`.
  float getLivenessScore(const RawSample& sample, Verdict& verdict) const;

 private:
  std::shared_ptr<Liveness2DEstimatorV2> _liveness_estimator;
  std::shared_ptr<QualityEstimatorISO> _quality_estimator;
};

}  // namespace deze::facerec
