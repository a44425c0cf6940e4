// The camera calibrator of the engine's C interface: holds one calibration
// engine from initCalibration on, and the camera parameters that calibrate
// or loadCameraParameters produced, which it saves and uses to undistort.
// Made empty by the service; one caller at a time (no lock).
#pragma once

#include <functional>
#include <memory>

#include "calibration/camera_calibrator.h"
#include "calibration/camera_parameters.h"
#include "deze/stl_wraps.h"
#include "liveness/liveness.h"

namespace deze::facerec {

class CameraCalibrator : public CameraCalibratorImpl {
 public:
  using Maker = std::function<std::unique_ptr<CameraCalibratorImpl>()>;

  // A new calibrator with no engine and empty parameters; a test kind
  // installed for the front's one name stands in while its guard lives.
  static std::unique_ptr<CameraCalibratorImpl> createCameraCalibrator();
  static kinds::Scoped installKind(Maker maker);

  ~CameraCalibrator() override;

  // Replaces the engine; a refused setting leaves none. The parameters stay.
  void initCalibration(int image_width, int image_height, int pattern_type, int pattern_width,
                       int pattern_height, int fix_aspect_ratio, int zero_tangent_dist,
                       int fix_principal_point, int rational_model,
                       apiException** out_exception) override;
  // pattern_out takes the found points; unwritten when none are found.
  void addImage(const void* data, int image_width, int image_height, int format, bool with_crop,
                int offset_x, int offset_y, int data_width, int data_height, int& pattern_found,
                int& view_accepted, float* pattern_out, apiException** out_exception) override;
  // -1 on failure.
  float getPatternSpaceCoverProgress(apiException** out_exception) const override;
  // False, pattern_out unwritten, when there is no tip or on failure.
  bool getTip(float* pattern_out, apiException** out_exception) override;
  // A negative count means every view. -1 when no calibration came out
  // (the parameters then stay as they were) or on failure.
  float calibrate(int views_count, apiException** out_exception) override;
  void saveCameraParameters(deze::stl_wraps::WrapOStream& binary_stream,
                            apiException** out_exception) const override;
  // The parameters are empty unless the whole record was read.
  void loadCameraParameters(deze::stl_wraps::WrapIStream& binary_stream,
                            apiException** out_exception) override;
  // Needs parameters but no engine. GRAY, RGB or BGR only; result_buffer
  // takes the image in its own format.
  void undistort(const void* data, int image_width, int image_height, int format, bool with_crop,
                 int offset_x, int offset_y, int data_width, int data_height, float alpha,
                 void* result_buffer, apiException** out_exception) const override;

 private:
  vud::calibration::CameraParameters _camera_parameters;
  std::shared_ptr<vud::calibration::CameraCalibrator> _calibrator;
  mutable vud::utils::binaryio::BinarySerializer _serializer;
};

}  // namespace deze::facerec
