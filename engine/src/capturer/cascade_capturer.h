// The capturer that asks several complete capturers in turn and answers
// with the first one that finds something. Each sub-capturer comes from a
// configuration file of its own, named relative to the cascade's file:
//
//   <capturer_impl_name>cascade_capturer</capturer_impl_name>
//   <cascade>"frontal.xml" "manual.xml"</cascade>
//
// The cascade owns its sub-capturers and calls them through their entry
// points, one after the other on the caller's thread; a sub-capturer's
// failure ends the call with that failure.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capturer/capturer.h"

namespace deze::facerec {

class OverriddenConfig;

class CascadeCapturer : public Capturer {
 public:
  // `sdk_dir` is the engine root the factory derived from the cascade's
  // file ("<folder>/../../"). The sub-capturers get none of the cascade's
  // overridden values. A sub-capturer that cannot be made fails the
  // cascade with the factory's error; those made before it are released.
  CascadeCapturer(const OverriddenConfig& config, const std::string& sdk_dir);
  ~CascadeCapturer() override;

  using Capturer::capture;
  using Capturer::getType;
  using Capturer::manualCapture;
  using Capturer::resetHistory;
  using Capturer::setParameter;

 protected:
  // Every sub-capturer, in order.
  void resetHistory() override;
  // The first non-empty answer.
  std::vector<RawSample> capture(const ImagePtr& image) override;
  // The first sample that holds an image, else an empty sample.
  RawSample manualCapture(const ImagePtr& image, const cv::Point2f& left_eye,
                          const cv::Point2f& right_eye) override;
  RawSample manualCapture(const ImagePtr& image, const std::vector<cv::Point3f>& points) override;
  // The first sub-capturer's; frontal without sub-capturers.
  int getType() const override;
  // Every sub-capturer in order, up to the first that refuses.
  void setParameter(const std::string& name, double value) override;

 private:
  std::vector<std::unique_ptr<CapturerImpl>> _capturers;
};

}  // namespace deze::facerec
