#include "liveness/camera_calibrator.h"

#include <opencv2/core/mat.hpp>

#include "api/convert_errors.h"
#include "image/image_t.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

constexpr uint32_t kInitWrapCode = 0xa2354287;
constexpr uint32_t kAddImageWrapCode = 0xe7d37f78;
constexpr uint32_t kProgressWrapCode = 0xb085792e;
constexpr uint32_t kTipWrapCode = 0xf3be4705;
constexpr uint32_t kCalibrateWrapCode = 0x3781cfb6;
constexpr uint32_t kSaveWrapCode = 0xc317683a;
constexpr uint32_t kLoadWrapCode = 0x11f36e1b;
constexpr uint32_t kUndistortWrapCode = 0xc698cbb7;

void writePoints(const vud::calibration::CameraCalibrator::Points& points, float* out) {
  for (const auto& p : points) *out++ = p.x, *out++ = p.y;
}

}  // namespace

CameraCalibrator::~CameraCalibrator() = default;

void CameraCalibrator::initCalibration(int image_width, int image_height, int pattern_type,
                                       int pattern_width, int pattern_height, int fix_aspect_ratio,
                                       int zero_tangent_dist, int fix_principal_point,
                                       int rational_model, apiException** out_exception) {
  convertErrors(out_exception, kInitWrapCode, [&] {
    _calibrator.reset();
    vud::calibration::CalibrationSettings settings;
    settings.image_size = {image_width, image_height};
    settings.pattern_type =
        static_cast<vud::calibration::CalibrationSettings::PatternType>(pattern_type);
    settings.pattern_size = {pattern_width, pattern_height};
    settings.fix_aspect_ratio = fix_aspect_ratio != 0;
    settings.zero_tangent_dist = zero_tangent_dist != 0;
    settings.fix_principal_point = fix_principal_point != 0;
    settings.rational_model = rational_model != 0;
    _calibrator = std::make_shared<vud::calibration::CameraCalibrator>(settings);
  });
}

void CameraCalibrator::addImage(const void* data, int image_width, int image_height, int format,
                                bool with_crop, int offset_x, int offset_y, int data_width,
                                int data_height, int& pattern_found, int& view_accepted,
                                float* pattern_out, apiException** out_exception) {
  convertErrors(out_exception, kAddImageWrapCode, [&] {
    RASSERT_HINT(_calibrator, 0x96bdc14a,
                 "CameraCalibrator::addImage called without initCalibration", "");
    RASSERT(pattern_out, 0xa10935a3);
    pattern_found = 0;
    view_accepted = 0;
    const auto image = imaget::ImageT::makeFromIRawImage(
        data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width,
        data_height, false, "CameraCalibrator::addImage");
    const auto points = _calibrator->searchPattern(image->getBGRorRGBorGray());
    if (points.empty()) return;
    pattern_found = 1;
    writePoints(points, pattern_out);
    view_accepted = _calibrator->addPattern(points) ? 1 : 0;
  });
}

float CameraCalibrator::getPatternSpaceCoverProgress(apiException** out_exception) const {
  float progress = -1.f;
  convertErrors(out_exception, kProgressWrapCode, [&] {
    RASSERT_HINT(_calibrator, 0x6d9a4756,
                 "CameraCalibrator::getPatternSpaceCoverProgress called without initCalibration",
                 "");
    progress = _calibrator->getPatternSpaceCoverProgress();
  });
  return progress;
}

bool CameraCalibrator::getTip(float* pattern_out, apiException** out_exception) {
  bool written = false;
  convertErrors(out_exception, kTipWrapCode, [&] {
    RASSERT_HINT(_calibrator, 0xacff41b7, "CameraCalibrator::getTip called without initCalibration",
                 "");
    RASSERT(pattern_out, 0x2d25b419);
    const auto tip = _calibrator->getTip();
    if (tip.empty()) return;
    writePoints(tip, pattern_out);
    written = true;
  });
  return written;
}

float CameraCalibrator::calibrate(int views_count, apiException** out_exception) {
  float error = -1.f;
  convertErrors(out_exception, kCalibrateWrapCode, [&] {
    RASSERT_HINT(_calibrator, 0xa103fafb,
                 "CameraCalibrator::calibrate called without initCalibration", "");
    // Sign-extended: a negative count asks for more views than there are.
    auto result = _calibrator->calibrate(static_cast<uint64_t>(static_cast<int64_t>(views_count)));
    if (result.empty) return;
    _camera_parameters = std::move(result);
    error = _camera_parameters.reprojection_error;
  });
  return error;
}

void CameraCalibrator::saveCameraParameters(deze::stl_wraps::WrapOStream& binary_stream,
                                            apiException** out_exception) const {
  convertErrors(out_exception, kSaveWrapCode, [&] {
    vud::calibration::saveCameraParameters(_camera_parameters, binary_stream, _serializer);
  });
}

void CameraCalibrator::loadCameraParameters(deze::stl_wraps::WrapIStream& binary_stream,
                                            apiException** out_exception) {
  convertErrors(out_exception, kLoadWrapCode, [&] {
    vud::calibration::loadCameraParameters(_camera_parameters, binary_stream, _serializer);
  });
}

void CameraCalibrator::undistort(const void* data, int image_width, int image_height, int format,
                                 bool with_crop, int offset_x, int offset_y, int data_width,
                                 int data_height, float alpha, void* result_buffer,
                                 apiException** out_exception) const {
  convertErrors(out_exception, kUndistortWrapCode, [&] {
    RASSERT_HINT(!_camera_parameters.empty, 0xdb7a4a17,
                 "CameraCalibrator::undistort called with uninitialized camera parameters", "");
    RASSERT(result_buffer, 0x8befe849);
    const auto image = imaget::ImageT::makeFromIRawImage(
        data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width,
        data_height, false, "CameraCalibrator::undistort");
    RASSERT(format == irawimage::FORMAT_GRAY || format == irawimage::FORMAT_BGR ||
                format == irawimage::FORMAT_RGB,
            0x1701394a);
    const cv::Mat source = image->getBGRorRGBorGray();
    cv::Mat destination(source.rows, source.cols, source.type(), result_buffer);
    vud::calibration::CameraCalibrator::undistortImg(destination, source, _camera_parameters,
                                                     alpha);
  });
}

}  // namespace deze::facerec
