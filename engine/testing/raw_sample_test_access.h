// The tests' one way into a sample's fields; product code never uses it.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "sample/raw_sample.h"

namespace deze::facerec {

// Every accessor hands back a reference to the field itself, not a copy, so a test can read it or
// overwrite it in place. A write changes that one field and nothing else: no check runs and no
// related field follows. The reference must not outlive the sample.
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
  // The reference is to the optional itself, so a test can clear it as well as set it; look at
  // has_value() before reading the pair.
  static std::optional<std::pair<int64_t, int64_t>>& originalSize(RawSample& s) {
    return s._original_size;
  }
  static float& faceVisibility(RawSample& s) { return s._face_visibility_score; }
};

// Another implementation of the interface: every slot is inert.
struct ForeignSample : RawSampleImpl {
  // No slot writes its output arguments or its apiException**, so a caller reads back what it put
  // there and must initialise both before the call.
  void getRectangle(int&, int&, int&, int&, apiException**) const override {}
  // The callback is never run, so whatever collects points through the void* stays as it was.
  void getLandmarks(void*, PointsCallback, apiException**) const override {}
  void getIrisLandmarks(void*, PointsCallback, apiException**) const override {}
  void getLeftEye(float&, float&, apiException**) const override {}
  void getRightEye(float&, float&, apiException**) const override {}
  void getAngles(float&, float&, float&, apiException**) const override {}
  int getID(apiException**) const override { return 0; }
  int getType(apiException**) const override { return 0; }
  float getScore(apiException**) const override { return 0; }
  float getFaceVisibilityScore(apiException**) const override { return 0; }
  void getFaceCutRectangle(int, float*, apiException**) const override {}
  void cutFaceImage(deze::stl_wraps::WrapOStream&, int&, int&, int, int, int,
                    apiException**) const override {}
  // Nothing reaches the stream, so a saved sample is zero bytes long.
  void save(deze::stl_wraps::WrapOStream&, int, bool, double, double, double,
            apiException**) const override {}
  int getFrameID(apiException**) const override { return 0; }
  bool hasOriginalImage(apiException**) const override { return false; }
  void getOriginalImage(int&, int&, int&, const void*&, apiException**) const override {}
  void cutFaceImage2(const void*, int, int, int, bool, int, int, int, int,
                     deze::stl_wraps::WrapOStream&, int, int, apiException**) const override {}
  // A null result with no exception set: test the pointer before using it.
  RawSampleImpl* downscaleToPreferredSize(apiException**) const override { return nullptr; }
  void toContext(vud::data::context::v2::Context&, apiException**) const override {}
};

}  // namespace deze::facerec
