// The sample's operations behind the C interface that read it: rectangle,
// key points, eyes, angles, cut corners and original image, all on the
// original image, and the sample's Context form.
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/convert_errors.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "vud/data/context.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

using vud::data::context::v2::Context;
using vud::fitter::VudKeyPoints;

// Gives the one shared table that toContext pairs with the key points by index, so the order of
// the names is part of the output format. Position 7 is "left_eye", 10 is "right_eye" and 20, the
// last, is "chin"; moving an entry would attach that name to another point.
const std::array<std::string, 21>& fdaStringMapping() {
  // Built on the first conversion; the language guards the one-time
  // initialisation against concurrent first calls.
  static const std::array<std::string, 21> names = {"left_eye_brow_left",
                                                    "left_eye_brow_up",
                                                    "left_eye_brow_right",
                                                    "right_eye_brow_left",
                                                    "right_eye_brow_up",
                                                    "right_eye_brow_right",
                                                    "left_eye_left",
                                                    "left_eye",
                                                    "left_eye_right",
                                                    "right_eye_left",
                                                    "right_eye",
                                                    "right_eye_right",
                                                    "left_ear_bottom",
                                                    "nose_left",
                                                    "nose",
                                                    "nose_right",
                                                    "right_ear_bottom",
                                                    "mouth_left",
                                                    "mouth",
                                                    "mouth_right",
                                                    "chin"};
  return names;
}

namespace {

// Key points of a set on the original image as x, y, z triples, handed to
// the callback once; no points give a null pointer and 0.
void pointsToCallback(const VudKeyPoints& set, double scale, cv::Point offset, void* user,
                      RawSampleImpl::PointsCallback callback) {
  // Lives only until this function returns, so a callback that wants the numbers later has to copy
  // them.
  std::vector<float> data;
  for (const auto& p : set.getAllCvPoints3D()) {
    // Stored points lie on the working image. Dividing by the scale comes before adding the offset
    // because the offset is counted in original pixels: x = 10 with scale 0.5 and offset 100 gives
    // 120.
    data.push_back(static_cast<float>(p.x / scale + offset.x));
    data.push_back(static_cast<float>(p.y / scale + offset.y));
    // The depth takes no part in the mapping and is passed on in its stored units.
    data.push_back(static_cast<float>(p.z));
  }
  // The count is of floats, not of points: 21 points are reported as 63.
  callback(user, data.empty() ? nullptr : data.data(), static_cast<int>(data.size()));
}

}  // namespace

// Finds the upright box around the rotated face rectangle by mapping its four corners to the
// original image and taking their extremes. The outputs are assigned one after another, each after
// its own range check, so a failure can leave the earlier ones already set.
void RawSample::getRectangle(int& x, int& y, int& width, int& height,
                             apiException** out_exception) const {
  convertErrors(out_exception, 0x5a524e58, [&] {
    cv::Point2f corners[4];
    _rrect.points(corners);
    float min_x = 1e9f, min_y = 1e9f, max_x = -1e9f, max_y = -1e9f;
    for (const auto& c : corners) {
      const auto on_x = static_cast<float>(c.x / _image_scale + _image_offset.x);
      const auto on_y = static_cast<float>(c.y / _image_scale + _image_offset.y);
      min_x = std::min(min_x, on_x);
      min_y = std::min(min_y, on_y);
      max_x = std::max(max_x, on_x);
      max_y = std::max(max_y, on_y);
    }
    // Rounding goes outwards, down for the near edge and up for the far one, so the box covers the
    // whole rotated rectangle. A value that fails the check is reported through out_exception
    // instead of being converted.
    x = detail::checkedInt(std::floor(min_x), "RawSample::getRectangle: x");
    y = detail::checkedInt(std::floor(min_y), "RawSample::getRectangle: y");
    // The 1 counts both end pixels: corners from 100 to 180 give a width of 81.
    width = detail::checkedInt(std::ceil(max_x) - std::floor(min_x) + 1,
                               "RawSample::getRectangle: width");
    height = detail::checkedInt(std::ceil(max_y) - std::floor(min_y) + 1,
                                "RawSample::getRectangle: height");
  });
}

// Passes on the face points after two checks, which both run before the callback, so a refused
// call never reaches it. The type is tested first; a profile sample therefore reports its type and
// not its lack of points.
void RawSample::getLandmarks(void* user, PointsCallback callback,
                             apiException** out_exception) const {
  convertErrors(out_exception, 0xd7535900, [&] {
    RASSERT_HINT(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, 0xabc18deb,
                 "RawSample::getLandmarks error: only SAMPLE_TYPE_FRONTAL sample have landmarks "
                 "and angles",
                 "");
    RASSERT_HINT(!_keypoints.empty(), 0x8e66a97a,
                 "RawSample::getLandmarks error: keypoints must not be empty", "");
    pointsToCallback(_keypoints, _image_scale, _image_offset, user, callback);
  });
}

// Differs from getLandmarks in accepting an empty set: a frontal sample without iris points still
// calls back once, with a null pointer and 0.
void RawSample::getIrisLandmarks(void* user, PointsCallback callback,
                                 apiException** out_exception) const {
  convertErrors(out_exception, 0x7f8beb08, [&] {
    RASSERT_HINT(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, 0x3d05d0a5,
                 "RawSample::getIrisLandmarks error: only SAMPLE_TYPE_FRONTAL sample have iris "
                 "landmarks",
                 "");
    pointsToCallback(_iris_keypoints, _image_scale, _image_offset, user, callback);
  });
}

void RawSample::getLeftEye(float& x, float& y, apiException** out_exception) const {
  convertErrors(out_exception, 0xb0634f35, [&] {
    RASSERT_HINT(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, 0xe9069113,
                 "RawSample::getLeftEye error: only SAMPLE_TYPE_FRONTAL sample have landmarks and "
                 "angles",
                 "");
    // Looking the eye up is allowed only once it is known to be present. The check also comes
    // before the outputs are written, so x and y keep their old values on failure.
    RASSERT_HINT(_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE), 0x83ec4b94,
                 "RawSample::getLeftEye error: RawSample does not contain left eye", "");
    const cv::Point2f eye = _keypoints[VudKeyPoints::FF_LEFT_EYE];
    x = static_cast<float>(eye.x / _image_scale + _image_offset.x);
    y = static_cast<float>(eye.y / _image_scale + _image_offset.y);
  });
}

// Mirrors getLeftEye with the other eye and its own error codes, which lets a caller tell from the
// code alone which eye was missing.
void RawSample::getRightEye(float& x, float& y, apiException** out_exception) const {
  convertErrors(out_exception, 0xa3594be1, [&] {
    RASSERT_HINT(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, 0x987d3789,
                 "RawSample::getRightEye error: only SAMPLE_TYPE_FRONTAL sample have landmarks and "
                 "angles",
                 "");
    RASSERT_HINT(_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE), 0x93ba8c98,
                 "RawSample::getRightEye error: RawSample does not contain right eye", "");
    const cv::Point2f eye = _keypoints[VudKeyPoints::FF_RIGHT_EYE];
    x = static_cast<float>(eye.x / _image_scale + _image_offset.x);
    y = static_cast<float>(eye.y / _image_scale + _image_offset.y);
  });
}

void RawSample::getAngles(float& yaw, float& pitch, float& roll,
                          apiException** out_exception) const {
  convertErrors(out_exception, 0xef4fd2e0, [&] {
    RASSERT_HINT(_type == RawSampleImpl::SAMPLE_TYPE_FRONTAL, 0x09e19948,
                 "RawSample::getAngles error: only SAMPLE_TYPE_FRONTAL sample have landmarks and "
                 "angles",
                 "");
    // Angles need no mapping to the original image, since a shift and a uniform scale leave them
    // unchanged.
    yaw = static_cast<float>(_angles.yaw);
    pitch = static_cast<float>(_angles.pitch);
    roll = static_cast<float>(_angles.roll);
  });
}

// Writes eight floats, so corners must have room for them. Profile samples are not refused here;
// whether a cut suits the sample is left to prepareFaceCut.
void RawSample::getFaceCutRectangle(int cut_type, float* corners,
                                    apiException** out_exception) const {
  convertErrors(out_exception, 0xc2e8982d, [&] {
    RASSERT_HINT(cut_type == FACE_CUT_BASE || cut_type == FACE_CUT_FULL_FRONTAL ||
                     cut_type == FACE_CUT_TOKEN_FRONTAL,  // NOLINT
                 0xacff4729, "wrong cut type", "");
    cv::Matx<float, 2, 3> m;
    cv::Size size;
    // The matrix leads from pixels of the cut to the working image, which is why the corners below
    // start out in cut coordinates.
    prepareFaceCut(cut_type, m, size);
    const float w = static_cast<float>(size.width), h = static_cast<float>(size.height);
    // Going round the cut from its origin: down the left side, along the bottom and up the right
    // side. The far corners use w - 1 and h - 1 because they name the last pixels and not the edge
    // beyond them.
    const std::vector<cv::Point2f> corners_on_cut = {
        {0, 0}, {0, h - 1}, {w - 1, h - 1}, {w - 1, 0}};
    std::vector<cv::Point2f> corners_on_image;
    cv::transform(corners_on_cut, corners_on_image, m);
    RASSERT(corners_on_image.size() == 4, 0xcb3f8b13);
    for (size_t i = 0; i < 4; ++i) {
      // Corner i fills places 2i and 2i + 1, so the third corner lands in places 4 and 5.
      corners[2 * i] = static_cast<float>(corners_on_image[i].x / _image_scale + _image_offset.x);
      corners[2 * i + 1] =
          static_cast<float>(corners_on_image[i].y / _image_scale + _image_offset.y);
    }
  });
}

// Hands out a pointer to the pixels without copying them. The caller gets no ownership and must
// not free the data.
void RawSample::getOriginalImage(int& rows, int& cols, int& format, const void*& data,
                                 apiException** out_exception) const {
  convertErrors(out_exception, 0x5f027d81, [&] {
    RASSERT_HINT(_original_image, 0xe7964ca1,
                 "RawSample::getOriginalImage error: original_image dosen't set", "");
    // A local header over the pixels; the pointer passed out below relies on the image kept by the
    // sample, not on this variable.
    const cv::Mat cv_original_image = _original_image->getOriginal();
    if (!(cv_original_image.type() == CV_8UC1 || cv_original_image.type() == CV_8UC3)) {
      vud::utils::rassert::failHint(
          "cv_original_image.type() == (((0) & ((1 << 3) - 1)) + (((1)-1) << 3)) || "
          "cv_original_image.type() == (((0) & ((1 << 3) - 1)) + (((3)-1) << 3))",
          "RawSample::getOriginalImage error: only CV_8UC1 or CV_8UC3 images are supported", "",
          0xb4da840a);
    }
    // No row stride is returned, so the caller can only step through the data if the rows follow
    // each other without gaps.
    RASSERT_HINT(cv_original_image.isContinuous(), 0xc7de8eab,
                 "RawSample::getOriginalImage error: the image must be continuous", "");
    // The picture's size is taken from the image object and not from the matrix, because the two
    // differ for some layouts: a 640 by 480 NV21 picture takes 720 rows of bytes but has 480 rows.
    rows = _original_image->rows;
    cols = _original_image->cols;
    format = _original_image->original_format;
    data = cv_original_image.data;
  });
}

// Fills the target step by step, without wrapping the whole in convertErrors: only getRectangle
// reports through out_exception, and an exception thrown by a later step goes straight to the
// caller, with the fields written so far left in place. Lists are appended to, so the target
// should not hold a box or points yet.
void RawSample::toContext(Context& target, apiException** out_exception) const {
  int x = 0, y = 0, width = 0, height = 0;
  getRectangle(x, y, width, height, out_exception);
  const auto image = getImage();
  // Positions on the original image become fractions of its size when that is known, and of the
  // working image's size otherwise.
  const double w = _original_size ? static_cast<double>(_original_size->first) : image->cols;
  const double h = _original_size ? static_cast<double>(_original_size->second) : image->rows;
  const auto fw = static_cast<float>(w), fh = static_cast<float>(h);

  // Left, top, right and bottom as fractions. With x = 100, width = 81 and an image 640 wide, left
  // is 0.15625 and right is 181 / 640. The divisions are done in float and then widened, unlike
  // those of the points.
  Context& bbox = target["bbox"];
  bbox.push_back(double{static_cast<float>(x) / fw});
  bbox.push_back(double{static_cast<float>(y) / fh});
  // The sums in 64 bits: each int may be near the limit getRectangle allows.
  bbox.push_back(double{static_cast<float>(int64_t{x} + width) / fw});
  bbox.push_back(double{static_cast<float>(int64_t{y} + height) / fh});
  target["confidence"] = double{_score};
  target["class"] = std::string("face");
  Context& keypoints = target["keypoints"];
  keypoints["fitter_type"] = std::string("fda");

  const auto& names = fdaStringMapping();
  // Throws for a profile sample, by which time the box, confidence, class and fitter type are
  // already in the target.
  const VudKeyPoints on_original = getKeypointsOnOriginal();
  for (size_t i = 0; i < on_original.points.size(); ++i) {
    // These points are on the original image already, so only the division remains: 280 on a width
    // of 640 gives 0.4375.
    const double px = on_original.points[i].x / w, py = on_original.points[i].y / h;
    Context point;
    point["proj"].push_back(px);
    point["proj"].push_back(py);
    keypoints["points"].push_back(std::move(point));
    // Points past the named ones appear only in "points".
    if (i < names.size()) {
      // The same pair again, under the name that belongs to this position. The kind of point set
      // is not consulted, so a set of two points fills the first two names.
      Context& proj = keypoints[names[i]]["proj"];
      proj.push_back(px);
      proj.push_back(py);
    }
  }

  Context& pose = target["pose"];
  pose["yaw"] = _angles.yaw;
  pose["pitch"] = _angles.pitch;
  pose["roll"] = _angles.roll;
  // Widened so that readers find the id as a 64-bit integer.
  target["id"] = int64_t{_id};
}

}  // namespace deze::facerec
