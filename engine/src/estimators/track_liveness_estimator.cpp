#include "estimators/track_liveness_estimator.h"

#include <vector>

#include "api/convert_errors.h"
#include "sample/raw_sample.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

void TrackLivenessEstimator::addSample(const RawSampleImpl& sample, apiException** out_exception) {
  convertErrors(out_exception, kAddSampleWrapCode, [&] { addSample(RawSample::cast(sample)); });
}

int TrackLivenessEstimator::estimateLiveness(apiException** out_exception) {
  int verdict = -1;
  convertErrors(out_exception, kEstimateWrapCode, [&] { verdict = estimateLiveness(); });
  return verdict;
}

void TrackLivenessEstimator::addSample(const RawSample& sample) {
  RASSERT_HINT(sample.getType() == RawSampleImpl::SAMPLE_TYPE_FRONTAL, 0x2ab8410b,
               "error in liveness estimation: only frontal faces can be used.", "");
  if (_first_sample) {
    RASSERT_HINT(sample.getID() >= 0, 0xc6c05598,
                 "error in liveness estimation: only tracked faces can be used.", "");
    _track_id = sample.getID();
    _first_sample = false;
  } else {
    RASSERT_HINT(_track_id == sample.getID(), 0x97eeaf63,
                 "error in liveness estimation: faces identifiers do not match.  one "
                 "LivenessEstimator can handle only one face.",
                 "");
  }
  if (_verdict != NOT_ENOUGH_DATA) return;

  const RawSample::ImagePtr image = sample.getImage();
  const vud::fitter::VudKeyPoints& keypoints = sample.getKeypoints();
  _move_judge.addFrame(image, keypoints);
  // A face that moves inside itself is live whatever its depth; that frame
  // says nothing more to the depth judge.
  if (_move_judge.judge().moves_count > 0) {
    _verdict = REAL;
    return;
  }
  const RawSample::Angles angles = sample.getAngles();
  _depth_judge.addFrame(keypoints.getAllCvPoints(), static_cast<float>(angles.yaw),
                        static_cast<float>(angles.pitch));
}

LivenessEstimator::Liveness TrackLivenessEstimator::estimateLiveness() {
  if (_verdict != NOT_ENOUGH_DATA) return static_cast<Liveness>(_verdict);
  ++_depth_questions;
  switch (_depth_judge.judge().type) {
    case vud::face_liveness::DepthJudge::Verdict::REAL:
      _verdict = REAL;
      break;
    case vud::face_liveness::DepthJudge::Verdict::FAKE:
      _verdict = FAKE;
      break;
    default:
      break;
  }
  return static_cast<Liveness>(_verdict);
}

}  // namespace deze::facerec
