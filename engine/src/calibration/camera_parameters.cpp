/*
 * Writes camera parameters to a binary stream as one labelled record and reads them back, with the
 * fields in the same fixed order on both sides. Writing checks everything before its first byte,
 * while reading checks each label and the count as it meets them and the image size at the end.
 * Both directions share the same rules for the size and the coefficient count, so a record that
 * was written whole can be loaded again. Failures leave through the rassert helpers.
 */
#include "calibration/camera_parameters.h"

#include "deze/stl_wraps.h"
#include "vud/utils/rassert.h"

namespace vud::calibration {

namespace {

using vud::utils::rassert::failHint;
using vud::utils::rassert::failPlain;

// Used for the vector's size when writing and for the raw count when reading.
bool countAllowed(size_t count) { return count == 0 || count == 4 || count == 5 || count == 8; }

// The record's refusals of an image size, on either side.
void checkImageSize(const cv::Size& size) {
  // Width comes first, so when both sides are bad the width's code is the one reported.
  if (size.width <= 0) failPlain("_camera_parameters.calibration_image_size.width > 0", 0xff674f16);
  if (size.height <= 0)
    failPlain("_camera_parameters.calibration_image_size.height > 0", 0x89b77ed8);
}

}  // namespace

void saveCameraParameters(const CameraParameters& parameters,
                          deze::stl_wraps::WrapOStream& binary_stream,
                          vud::utils::binaryio::BinarySerializer& serializer) {
  if (parameters.empty)
    failHint("!_camera_parameters.empty",
             "CameraCalibrator::saveCameraParameters called with uninitialized camera parameters",
             "", 0xf9207ec8);
  checkImageSize(parameters.calibration_image_size);
  if (!countAllowed(parameters.distortion_coeffs.size()))
    failPlain(
        "_camera_parameters.distortion_coeffs.size() == 0 || "
        "_camera_parameters.distortion_coeffs.size() == 4 || "
        "_camera_parameters.distortion_coeffs.size() == 5 || "
        "_camera_parameters.distortion_coeffs.size() == 8",
        0x1b930e6b);

  // The record is 60 + 4 * n bytes for n coefficients, 92 for eight. loadCameraParameters must
  // change together with any change of order here.
  serializer.write_uint32_t(binary_stream, camera_parameters_begin_label);
  serializer.write_float(binary_stream, parameters.reprojection_error);
  serializer.write_int32_t(binary_stream, parameters.calibration_image_size.width);
  serializer.write_int32_t(binary_stream, parameters.calibration_image_size.height);
  // `val` holds the matrix row by row, and the reader fills it in the same order.
  for (int i = 0; i < 9; ++i)
    serializer.write_float(binary_stream, parameters.camera_matrix.val[i]);
  serializer.write_uint32_t(binary_stream,
                            static_cast<uint32_t>(parameters.distortion_coeffs.size()));
  for (const float value : parameters.distortion_coeffs)
    serializer.write_float(binary_stream, value);
  serializer.write_uint32_t(binary_stream, camera_parameters_end_label);
}

void loadCameraParameters(CameraParameters& parameters, deze::stl_wraps::WrapIStream& binary_stream,
                          vud::utils::binaryio::BinarySerializer& serializer) {
  parameters.empty = true;
  // Checked before any other field is touched, so data that is no record leaves the old values in
  // place, though marked empty.
  if (serializer.load_uint32_t(binary_stream) != camera_parameters_begin_label)
    failPlain("_serializer.load_uint32_t(binary_stream) == camera_parameters_begin_label",
              0x42424f5e);
  parameters.reprojection_error = serializer.load_float(binary_stream);
  parameters.calibration_image_size.width = serializer.load_int32_t(binary_stream);
  parameters.calibration_image_size.height = serializer.load_int32_t(binary_stream);
  for (int i = 0; i < 9; ++i)
    parameters.camera_matrix.val[i] = serializer.load_float(binary_stream);
  const uint32_t distortion_coeffs_count = serializer.load_uint32_t(binary_stream);
  // Must come before the resize: a damaged count could otherwise ask for up to 2^32 - 1 floats,
  // nearly 16 GiB.
  if (!countAllowed(distortion_coeffs_count))
    failPlain(
        "distortion_coeffs_count == 0 || distortion_coeffs_count == 4 || "
        "distortion_coeffs_count == 5 || distortion_coeffs_count == 8",
        0x8ef0547d);
  parameters.distortion_coeffs.resize(distortion_coeffs_count);
  for (float& value : parameters.distortion_coeffs) value = serializer.load_float(binary_stream);
  // Catches a count that is allowed but wrong: with 4 changed to 5, the label's bytes are read as
  // a coefficient and the check then meets whatever follows.
  if (serializer.load_uint32_t(binary_stream) != camera_parameters_end_label)
    failPlain("_serializer.load_uint32_t(binary_stream) == camera_parameters_end_label",
              0xf7d8b8d2);
  // Undistortion divides by the size: a record that writing would refuse is
  // not loaded either.
  checkImageSize(parameters.calibration_image_size);
  // Has to stay the last step, since a throw from any check above must leave the parameters marked
  // empty.
  parameters.empty = false;
}

}  // namespace vud::calibration
