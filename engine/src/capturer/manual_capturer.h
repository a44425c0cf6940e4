// The capturer for callers who already know where the face is: it turns two
// eye centres or a full set of landmark points into one face sample, and can
// refine eye captures with configured landmark fitters.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capturer/capturer.h"

namespace vud::fitter {
class IFitter;
}

namespace deze::facerec {

class OverriddenConfig;

class ManualCapturer : public Capturer {
 public:
  // Model paths are `sdk_dir` followed by the configured file name. Throws
  // rassert::Error for a missing or unknown fitter configuration.
  ManualCapturer(const OverriddenConfig& config, const std::string& sdk_dir);
  ~ManualCapturer() override;

  // The combined points of all fitters fitted from two eyes (the first
  // fitter's points keep their features, the others' get -1) and the first
  // fitter's pose angles in radians.
  struct Fit {
    vud::fitter::VudKeyPoints keypoints;
    float yaw = 0;
    float pitch = 0;
    float roll = 0;
  };
  static Fit fitMultipleFitters(int points_source,
                                const std::vector<std::shared_ptr<vud::fitter::IFitter>>& fitters,
                                const ImagePtr& image, float scale, const cv::Point2f& left_eye,
                                const cv::Point2f& right_eye);

  using Capturer::capture;
  using Capturer::getType;
  using Capturer::manualCapture;
  using Capturer::resetHistory;
  using Capturer::setParameter;

 protected:
  void resetHistory() override {}
  std::vector<RawSample> capture(const ImagePtr& image) override;
  RawSample manualCapture(const ImagePtr& image, const cv::Point2f& left_eye,
                          const cv::Point2f& right_eye) override;
  RawSample manualCapture(const ImagePtr& image, const std::vector<cv::Point3f>& points) override;
  int getType() const override { return CAPTURER_TYPE_FRONTAL; }
  void setParameter(const std::string& name, double value) override;

 private:
  bool _downscale = false;
  int _points_source = vud::fitter::VudKeyPoints::PS_UNDEFINED;
  std::vector<std::shared_ptr<vud::fitter::IFitter>> _fitters;
};

}  // namespace deze::facerec
