/*
 * Runs an image through the tracker under the lock, then makes samples from the returned face
 * states once the lock is free, so a reset waits for the tracking but not for the sample making.
 * Manual capture and parameter changes throw before they touch the tracker.
 */
#include "capturer/fda_tracker_capturer.h"

#include <cstdint>

#include "capturer/fda_config_utils.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

FDATrackerCapturer::FDATrackerCapturer(const OverriddenConfig& config, const std::string& sdk_dir)
    : _downscale(config.getInt("downscale_rawsamples_to_preferred_size") != 0),
      _tracker(configureFDATrackerWithState(config, sdk_dir, true)) {}

FDATrackerCapturer::~FDATrackerCapturer() = default;

void FDATrackerCapturer::resetHistory() {
  const std::lock_guard<std::mutex> lock(_tracker_mutex);
  _tracker->reset();
}

std::vector<RawSample> FDATrackerCapturer::capture(const ImagePtr& image) {
  // The states are copies sharing immutable shapes: samples are made
  // without the lock.
  std::vector<vud::fdatracker::FDATrackerWithState::FaceState> states;
  int32_t frame_id = 0;
  bool second_stage = false;
  {
    const std::lock_guard<std::mutex> lock(_tracker_mutex);
    states = _tracker->process(image);
    // process() has already moved the counter on, so the frame just handled is one less: with 8 as
    // the next id, it was 7. Read under the same lock as process(), or a reset from another thread
    // could come in between.
    frame_id = _tracker->getNextFrameId() - 1;
    second_stage = _tracker->hasSecondStageFitter();
  }

  std::vector<RawSample> samples;
  for (const auto& state : states) {
    // Only faces fitted well on this frame; replayed earlier frames are not
    // reported.
    if (!state.good || state.frame_id != frame_id || !state.shape) continue;
    const auto& shape = *state.shape;
    const RawSample::Angles angles{degrees(shape.pose.yaw), degrees(shape.pose.pitch),
                                   degrees(shape.pose.roll)};
    // Without a second stage, or for a face it gave no shape, the sample gets an empty set of iris
    // points rather than none being passed.
    const vud::fitter::VudKeyPoints iris = second_stage && state.second_stage_shape
                                               ? state.second_stage_shape->getKeyPoints()
                                               : vud::fitter::VudKeyPoints();
    bool fail_low_size = false;
    RawSample sample = makeRawSample(_downscale, image, shape.getKeyPoints(), state.rrect, state.id,
                                     RawSample::SAMPLE_TYPE_FRONTAL, angles, fail_low_size, 1.0f,
                                     iris, shape.face_visibility_score);
    // makeRawSample reports a face that is too small through the flag, not by throwing, so one
    // such face does not cost the frame its other samples.
    if (!fail_low_size) samples.push_back(std::move(sample));
  }
  return samples;
}

RawSample FDATrackerCapturer::manualCapture(const ImagePtr& /*image*/,
                                            const cv::Point2f& /*left_eye*/,
                                            const cv::Point2f& /*right_eye*/) {
  RERROR(0x4452754e, kNoManualCapture);
}

RawSample FDATrackerCapturer::manualCapture(const ImagePtr& /*image*/,
                                            const std::vector<cv::Point3f>& /*points*/) {
  RERROR(0x9b38597f, kNoManualCapture);
}

void FDATrackerCapturer::setParameter(const std::string& /*name*/, double /*value*/) {
  RERROR(0xaf80fa53, "runtime parameters changing is not supported for tracker");
}

}  // namespace deze::facerec
