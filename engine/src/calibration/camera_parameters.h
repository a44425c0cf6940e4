// A camera's calibration and its stream record: labels, the error, the image
// size, the camera matrix and the distortion coefficients, every value four
// bytes, little-endian.
#pragma once

#include <vector>

#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

namespace deze::stl_wraps {
class WrapOStream;
class WrapIStream;
}  // namespace deze::stl_wraps

namespace vud::utils::binaryio {
class BinarySerializer;
}

namespace vud::calibration {

struct CameraParameters {
  bool empty = true;
  // Root-mean-square reprojection error in pixels; -1 when there is none.
  float reprojection_error = -1.f;
  cv::Size calibration_image_size{0, 0};
  cv::Matx33f camera_matrix = cv::Matx33f::zeros();
  // 0, 4, 5 or 8 values: k1, k2, p1, p2, then k3, then k4, k5, k6.
  std::vector<float> distortion_coeffs;
};

inline constexpr uint32_t camera_parameters_begin_label = 0xcc369fb0;
inline constexpr uint32_t camera_parameters_end_label = 0xf7ccf62f;

// Writes nothing unless the parameters are complete (not empty, positive
// size, 0, 4, 5 or 8 coefficients).
void saveCameraParameters(const CameraParameters& parameters,
                          deze::stl_wraps::WrapOStream& binary_stream,
                          vud::utils::binaryio::BinarySerializer& serializer);

// Marks the parameters empty first; they become non-empty only after a
// whole record with its end label and a positive image size. Fields read
// before a failure stay overwritten.
void loadCameraParameters(CameraParameters& parameters, deze::stl_wraps::WrapIStream& binary_stream,
                          vud::utils::binaryio::BinarySerializer& serializer);

}  // namespace vud::calibration
