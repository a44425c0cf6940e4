// A face detector for a camera that always frames one face: every image of
// the configured size yields the configured rectangle, whatever it shows.
// It has no state and accepts no setting.
#pragma once

#include <vector>

#include <opencv2/core/types.hpp>

#include "detector/face_detector.h"

namespace vud {

class StaticFaceDetector : public VudFaceDetector {
 public:
  static constexpr uint32_t kSetParamUnsupported = 0x063749b4;

  // Both are kept as given; the rectangle may reach beyond the image.
  StaticFaceDetector(const cv::Size& image_size, const cv::Rect& face_rect)
      : _image_size(image_size), _face_rect(face_rect) {}

  // Refuses an image of another size (0xf7514dfd width, 0xaf6638fc
  // height). Leaves exactly one object: id -1, the rectangle, no eyes and
  // score 0; an object the caller passed in keeps its other fields.
  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override;
  using VudFaceDetector::detect;
  bool empty() override { return false; }
  // Every setter throws rassert::Error kSetParamUnsupported.
  void setMinNeighbors(int) override { throw_set_param_unsupported(); }
  void setMinFaceSize(double) override { throw_set_param_unsupported(); }
  void setMaxFaceSize(int) override { throw_set_param_unsupported(); }
  void setScaleFactor(double) override { throw_set_param_unsupported(); }
  void setDetectionThreshold(double) override { throw_set_param_unsupported(); }
  void resetHistory() override {}

  const cv::Size& imageSize() const { return _image_size; }
  const cv::Rect& faceRect() const { return _face_rect; }

 private:
  [[noreturn]] static void throw_set_param_unsupported();

  const cv::Size _image_size;
  const cv::Rect _face_rect;
};

}  // namespace vud
