#include "liveness/depth_liveness.h"

#include "api/convert_errors.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {
constexpr uint32_t kDepthEstimateWrapCode = 0x92633481;
}  // namespace

int DepthLivenessEstimator::estimateLiveness(const RawSampleImpl& sample, int depth_map_rows,
                                             int depth_map_cols, float offset_x, float offset_y,
                                             float scale_x, float scale_y, float horizontal_fov,
                                             float vertical_fov, float depth_unit_in_mm,
                                             const uint16_t* depth_data,
                                             int depth_data_stride_in_bytes,
                                             apiException** out_exception) {
  int verdict = NOT_ENOUGH_DATA;
  convertErrors(out_exception, kDepthEstimateWrapCode, [&] {
    // The matrix library would take a null buffer, and a negative stride as
    // a huge unsigned step.
    RASSERT(depth_map_rows > 0, 0x5f012548);
    RASSERT(depth_map_cols > 0, 0xfc004902);
    RASSERT(depth_data, 0x7e12df77);
    const int64_t row_bytes = int64_t{depth_map_cols} * int64_t{sizeof(uint16_t)};
    const int64_t stride = depth_data_stride_in_bytes;
    if (stride != 0 && stride < row_bytes)
      vud::utils::rassert::failPlain(
          "depth_data_stride_in_bytes >= depth_map_cols * sizeof(uint16_t)", 0xb3e15d0a);
    if (stride % 2 != 0)
      vud::utils::rassert::failPlain("depth_data_stride_in_bytes % sizeof(uint16_t) == 0",
                                     0x60a94c76);
    DepthFrame frame;
    frame.depth =
        cv::Mat(depth_map_rows, depth_map_cols, CV_16UC1, const_cast<uint16_t*>(depth_data),
                static_cast<size_t>(stride == 0 ? row_bytes : stride));
    frame.depth_map_2_image_offset_x = offset_x;
    frame.depth_map_2_image_offset_y = offset_y;
    frame.depth_map_2_image_scale_x = scale_x;
    frame.depth_map_2_image_scale_y = scale_y;
    frame.horizontal_fov = horizontal_fov;
    frame.vertical_fov = vertical_fov;
    frame.depth_unit_in_millimeters = depth_unit_in_mm;
    verdict = estimate(sample, frame);
  });
  return verdict;
}

}  // namespace deze::facerec
