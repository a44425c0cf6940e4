// The video capturer over the FDA tracker ("fda_tracker_capturer"): the
// images of successive captures are consecutive frames of one stream, and
// each capture returns one face sample per face the tracker fitted well on
// that frame, with the face's track id as the sample's id. Manual capture and
// runtime parameter changes are refused; the type is always frontal.
//
// The capturer owns its tracker. Captures come one at a time (the base's
// busy flag); resetHistory may come from any thread and waits for a running
// capture's frame to finish before it resets the tracker.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capturer/capturer.h"

namespace vud::fdatracker {
class FDATrackerWithState;
}

namespace deze::facerec {

class OverriddenConfig;

class FDATrackerCapturer : public Capturer {
 public:
  // The tracker comes from configureFDATrackerWithState with the single-face
  // rerun mode allowed; its refusals pass through.
  FDATrackerCapturer(const OverriddenConfig& config, const std::string& sdk_dir);
  ~FDATrackerCapturer() override;

  using Capturer::capture;
  using Capturer::getType;
  using Capturer::manualCapture;
  using Capturer::resetHistory;
  using Capturer::setParameter;

 protected:
  // Forgets every tracked face: later faces get new ids.
  void resetHistory() override;
  // In the order of the tracker's face states; faces too small for a sample
  // are dropped.
  std::vector<RawSample> capture(const ImagePtr& image) override;
  RawSample manualCapture(const ImagePtr& image, const cv::Point2f& left_eye,
                          const cv::Point2f& right_eye) override;
  RawSample manualCapture(const ImagePtr& image, const std::vector<cv::Point3f>& points) override;
  int getType() const override { return CAPTURER_TYPE_FRONTAL; }
  void setParameter(const std::string& name, double value) override;

 private:
  bool _downscale = false;
  std::shared_ptr<vud::fdatracker::FDATrackerWithState> _tracker;
  // Held around each frame's run through the tracker and around a reset,
  // which would otherwise free face states the frame is walking.
  std::mutex _tracker_mutex;
};

}  // namespace deze::facerec
