// The liveness checks and the camera calibrator as the engine's C interface
// sees them: abstract engine objects with the operations its entries call
// (failures through the last argument), each made by its static factory
// front. An object belongs to its caller, who destroys it through
// apiObject_destructor.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "api/api_object.h"
#include "util/kinds.h"

namespace deze::stl_wraps {
class WrapOStream;
class WrapIStream;
}  // namespace deze::stl_wraps

namespace deze::facerec {

class RawSampleImpl;

// What the C interface holds of a depth liveness estimator.
class DepthLivenessEstimatorImpl : public apiObject {
 public:
  // The depth map: its size, its offset and scale to the image, the fields
  // of view, the depth unit in millimetres, the samples and the row stride
  // in bytes (0: packed rows). The verdict, or 0 with the error.
  virtual int estimateLiveness(const RawSampleImpl& sample, int depth_rows, int depth_cols,
                               float offset_x, float offset_y, float scale_x, float scale_y,
                               float horizontal_fov, float vertical_fov, float depth_unit_in_mm,
                               const uint16_t* depth_data, int depth_row_stride_in_bytes,
                               apiException** out_exception) = 0;
};

struct DepthFrame;

// The engine's depth liveness estimators (liveness/depth_liveness.h holds
// the frame and the verdicts). They keep nothing between calls: one object
// serves several threads at once.
class DepthLivenessEstimator : public DepthLivenessEstimatorImpl {
 public:
  using Maker = std::function<std::unique_ptr<DepthLivenessEstimator>(const kinds::ConfigArgs&)>;
  enum Verdict : int32_t;

  // By "depth_liveness_impl_name": "the_one" (DepthLivenessEstimatorSimple),
  // "cnn" (DepthLivenessEstimatorCNN).
  static std::unique_ptr<DepthLivenessEstimator> createDepthLivenessEstimator(
      const char* ini_file, int overrides_count, const char* const* override_names,
      const double* override_values);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  // Wraps the caller's buffer, without copying, for estimate. A size below
  // 1, a null buffer and a stride that is odd or shorter than a row are
  // refused before the wrap; failures come back with wrap code 0x92633481.
  int estimateLiveness(const RawSampleImpl& sample, int depth_rows, int depth_cols, float offset_x,
                       float offset_y, float scale_x, float scale_y, float horizontal_fov,
                       float vertical_fov, float depth_unit_in_mm, const uint16_t* depth_data,
                       int depth_row_stride_in_bytes, apiException** out_exception) override;

  // NOT_ENOUGH_DATA, REAL or FAKE; throws for bad input.
  virtual Verdict estimate(const RawSampleImpl& sample, const DepthFrame& frame) const = 0;
};

// What the C interface holds of an infrared liveness estimator.
class IRLivenessEstimatorImpl : public apiObject {
 public:
  // The IR frame: `ir_rows` x `ir_cols` 8-bit pixels, rows packed one after
  // the other from `ir_data`. The pointer is typed for 16-bit values, but
  // its bytes are read as 8-bit pixels: only the first rows x cols bytes are
  // read, so a buffer of exactly that many bytes is enough. The stride and
  // the six values are not read. The verdict, or 0 with the error.
  virtual int estimateLiveness(const RawSampleImpl& sample, int ir_rows, int ir_cols, float value1,
                               float value2, float value3, float value4, float value5, float value6,
                               const uint16_t* ir_data, int ir_row_stride_in_bytes,
                               apiException** out_exception) = 0;
};

struct IRFrame;

// The engine's infrared liveness estimators (liveness/ir_liveness.h holds
// the frame and the verdicts).
class IRLivenessEstimator : public IRLivenessEstimatorImpl {
 public:
  using Maker = std::function<std::unique_ptr<IRLivenessEstimator>(const kinds::ConfigArgs&)>;
  enum Verdict : int32_t;

  // By "ir_liveness_impl_name": "cnn" (IRLivenessEstimatorCNN).
  static std::unique_ptr<IRLivenessEstimator> createIRLivenessEstimator(
      const char* ini_file, int overrides_count, const char* const* override_names,
      const double* override_values);
  static kinds::Scoped installKind(const std::string& name, Maker maker);

  // Sizes must be even and positive and the buffer given; failures come
  // back with wrap code 0x92633481.
  int estimateLiveness(const RawSampleImpl& sample, int ir_rows, int ir_cols, float value1,
                       float value2, float value3, float value4, float value5, float value6,
                       const uint16_t* ir_data, int ir_row_stride_in_bytes,
                       apiException** out_exception) override;

  // NOT_ENOUGH_DATA, REAL or FAKE; throws for bad input.
  virtual Verdict estimate(const RawSampleImpl& sample, const IRFrame& frame) const = 0;
};

// What the C interface holds of a colour-image liveness estimator; made by
// Liveness2DEstimator::createLiveness2DEstimator (liveness/liveness_2d.h).
class Liveness2DEstimatorImpl : public apiObject {
 public:
  // The verdict is a deze::Liveness2DEstimator::Liveness value; 0 on
  // failure.
  virtual void estimateLiveness(const RawSampleImpl& sample, int& verdict, float& score,
                                apiException** out_exception) = 0;
};

// What the C interface holds of a camera calibrator; made by
// CameraCalibrator::createCameraCalibrator (liveness/camera_calibrator.h).
// Point lists are x, y pairs in the pattern's row-by-row order.
class CameraCalibratorImpl : public apiObject {
 public:
  virtual void initCalibration(int image_width, int image_height, int pattern_type,
                               int pattern_width, int pattern_height, int fix_aspect_ratio,
                               int zero_tangent_dist, int fix_principal_point, int rational_model,
                               apiException** out_exception) = 0;
  virtual void addImage(const void* data, int image_width, int image_height, int format,
                        bool with_crop, int offset_x, int offset_y, int data_width,
                        int data_height, int& pattern_found, int& view_accepted,
                        float* pattern_out, apiException** out_exception) = 0;
  virtual float getPatternSpaceCoverProgress(apiException** out_exception) const = 0;
  virtual bool getTip(float* pattern_out, apiException** out_exception) = 0;
  virtual float calibrate(int views_count, apiException** out_exception) = 0;
  virtual void saveCameraParameters(deze::stl_wraps::WrapOStream& binary_stream,
                                    apiException** out_exception) const = 0;
  virtual void loadCameraParameters(deze::stl_wraps::WrapIStream& binary_stream,
                                    apiException** out_exception) = 0;
  virtual void undistort(const void* data, int image_width, int image_height, int format,
                         bool with_crop, int offset_x, int offset_y, int data_width,
                         int data_height, float alpha, void* result_buffer,
                         apiException** out_exception) const = 0;
};

}  // namespace deze::facerec
