// Face samples made from detections, and their downscaling to the preferred
// face size.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "api/convert_errors.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

using vud::fitter::VudKeyPoints;

namespace {

bool isYuv(irawimage::Format format) {
  return format == irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12;
}

// The set's points moved into a crop's frame and scaled; z and the
// visibilities stay, and so do the set's other properties.
VudKeyPoints moveIntoCrop(const VudKeyPoints& set, double crop_x, double crop_y, double scale) {
  std::vector<VudKeyPoints::VudPoint> points = set.getAllPoints();
  for (auto& p : points) {
    p.x = (p.x - crop_x) * scale;
    p.y = (p.y - crop_y) * scale;
  }
  VudKeyPoints out = set;
  out.setPoints(points);
  out.assertCorrect();
  return out;
}

}  // namespace

RawSample::Params4downscaleToPreferredSize::Params4downscaleToPreferredSize(
    const ImagePtr& source_image, const VudKeyPoints& keypoints,
    const VudKeyPoints& /*iris_keypoints*/, const cv::RotatedRect& rrect, int type) {
  RASSERT(source_image, 0xf0a35881);

  // 1. The box of the key points and of the rectangle's corners.
  std::vector<cv::Point2d> points = keypoints.getAllCvPoints();
  cv::Point2f corners[4];
  rrect.points(corners);
  for (const auto& c : corners) points.emplace_back(c.x, c.y);
  double min_x = std::numeric_limits<double>::max(), min_y = min_x;
  double max_x = std::numeric_limits<double>::lowest(), max_y = max_x;
  for (const auto& p : points) {
    min_x = std::min(min_x, std::floor(p.x));
    min_y = std::min(min_y, std::floor(p.y));
    max_x = std::max(max_x, std::ceil(p.x));
    max_y = std::max(max_y, std::ceil(p.y));
  }

  // 2. The face size and the scale that brings it to the preferred size.
  const double t =
      type == SAMPLE_TYPE_FRONTAL
          ? cv::norm(keypoints[VudKeyPoints::FF_LEFT_EYE] - keypoints[VudKeyPoints::FF_RIGHT_EYE])
          : profile_face_share * rrect.size.width;
  scale = std::min(preferred_face_size / t, 1.0);

  // 3. The box with its margin, clamped to the image.
  const double margin = margin_in_faces * t;
  const auto clamp = [](double v, int last) {
    v = std::max(v, 0.0);
    // A NaN passes both bounds; the conversion refuses it.
    return detail::checkedInt(std::min(v, static_cast<double>(last)), "downscale crop");
  };
  int x0 = clamp(std::floor(min_x - margin), source_image->cols - 1);
  int y0 = clamp(std::floor(min_y - margin), source_image->rows - 1);
  int x1 = clamp(std::ceil(max_x + margin), source_image->cols - 1);
  int y1 = clamp(std::ceil(max_y + margin), source_image->rows - 1);

  // 4. A YUV picture is cut at even origins with even sides, so that its
  // chroma pairs stay whole.
  if (isYuv(source_image->original_format)) {
    x0 -= x0 % 2;
    y0 -= y0 % 2;
    x1 = x1 + x1 % 2 - 1;
    y1 = y1 + y1 % 2 - 1;
  }

  if (x1 - x0 <= min_span || y1 - y0 <= min_span) {
    fail_low_size = true;
    return;
  }
  x = x0;
  y = y0;
  width = x1 - x0 + 1;
  height = y1 - y0 + 1;
}

RawSample RawSample::makeRawSample(const ImagePtr& source_image, const VudKeyPoints& keypoints,
                                   const cv::RotatedRect& rrect, int id, int type,
                                   const Angles& angles, bool& rejected, float score,
                                   const VudKeyPoints& iris_keypoints,
                                   float face_visibility_score) {
  rejected = false;
  RASSERT(source_image, 0x658a917a);
  RASSERT(type == RawSample::SAMPLE_TYPE_FRONTAL || type == RawSample::SAMPLE_TYPE_LEFT_PROFILE ||
              type == RawSample::SAMPLE_TYPE_RIGHT_PROFILE,  // NOLINT
          0x2abd4848);
  if (type == SAMPLE_TYPE_FRONTAL) {
    RASSERT(!keypoints.empty(), 0xbcdb45ce);
    RASSERT(keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE), 0xfa5ac433);
    RASSERT(keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE), 0xab3184bf);
  } else {
    RASSERT(keypoints.empty(), 0x23d44664);
  }

  const Params4downscaleToPreferredSize params(source_image, keypoints, iris_keypoints, rrect,
                                               type);
  if (params.fail_low_size) {
    rejected = true;
    return RawSample();
  }

  RawSample sample;
  sample._id = id;
  sample._type = static_cast<SampleType>(type);
  sample._angles = angles;
  sample._score = score;
  sample._image = imaget::ImageT::clone(source_image);
  sample._original_size = std::make_pair(int64_t{source_image->cols}, int64_t{source_image->rows});
  sample._keypoints = keypoints;
  sample._iris_keypoints = iris_keypoints;
  sample._face_visibility_score = face_visibility_score;
  sample._rrect = rrect;
  return sample;
}

RawSample RawSample::downscaleToPreferredSize() const {
  RASSERT(_image, 0xda1941b6);
  RawSample result = *this;
  result._original_image.reset();
  if (_image_scale < 1 || _image_offset.x > 0 || _image_offset.y > 0) return result;
  RASSERT(_image_scale == 1, 0xbe001f7a);
  RASSERT(_image_offset.x == 0, 0xffdb492e);
  RASSERT(_image_offset.y == 0, 0x3aa0fe5c);

  const Params4downscaleToPreferredSize downscale_params(_image, _keypoints, _iris_keypoints,
                                                         _rrect, _type);
  RASSERT_HINT(!downscale_params.fail_low_size, 0xf62d47e4,
               "RawSample::downscaleToPreferredSize error: the resulting image is too small", "");
  const cv::Rect crop(downscale_params.x, downscale_params.y, downscale_params.width,
                      downscale_params.height);
  const double scale = downscale_params.scale;

  result._image = imaget::ImageT::makeCropAndResize(_image, crop, static_cast<float>(scale));
  result._image_offset = crop.tl();
  result._image_scale = scale;
  // A crop that started at (0, 0) with scale 1 comes here again: it keeps
  // the size of the frame it was cut from, not its own.
  if (!_original_size)
    result._original_size = std::make_pair(int64_t{_image->cols}, int64_t{_image->rows});
  result._keypoints = moveIntoCrop(_keypoints, crop.x, crop.y, scale);
  result._iris_keypoints = moveIntoCrop(_iris_keypoints, crop.x, crop.y, scale);
  result._rrect.center.x =
      static_cast<float>(double{_rrect.center.x - static_cast<float>(crop.x)} * scale);
  result._rrect.center.y =
      static_cast<float>(double{_rrect.center.y - static_cast<float>(crop.y)} * scale);
  result._rrect.size.width = static_cast<float>(_rrect.size.width * scale);
  result._rrect.size.height = static_cast<float>(_rrect.size.height * scale);
  return result;
}

RawSampleImpl* RawSample::downscaleToPreferredSize(apiException** out_exception) const {
  RawSample* result = nullptr;
  convertErrors(out_exception, 0x948a78f8,
                [&] { result = new RawSample(downscaleToPreferredSize()); });
  return result;
}

}  // namespace deze::facerec
