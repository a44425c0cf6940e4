// The tests' one way into a sample's fields; product code never uses it.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "sample/raw_sample.h"

namespace deze::facerec {

struct RawSampleTestAccess {
  static int32_t& id(RawSample& s) { return s._id; }
  static RawSampleImpl::SampleType& type(RawSample& s) { return s._type; }
  static RawSample::Angles& angles(RawSample& s) { return s._angles; }
  static float& score(RawSample& s) { return s._score; }
  static RawSample::ImagePtr& image(RawSample& s) { return s._image; }
  static cv::Point& offset(RawSample& s) { return s._image_offset; }
  static double& scale(RawSample& s) { return s._image_scale; }
  static vud::fitter::VudKeyPoints& keypoints(RawSample& s) { return s._keypoints; }
  static vud::fitter::VudKeyPoints& iris(RawSample& s) { return s._iris_keypoints; }
  static cv::RotatedRect& rrect(RawSample& s) { return s._rrect; }
  static int32_t& frameId(RawSample& s) { return s._frame_id; }
  static RawSample::ImagePtr& originalImage(RawSample& s) { return s._original_image; }
  static std::optional<std::pair<int64_t, int64_t>>& originalSize(RawSample& s) {
    return s._original_size;
  }
  static float& faceVisibility(RawSample& s) { return s._face_visibility_score; }
};

}  // namespace deze::facerec
