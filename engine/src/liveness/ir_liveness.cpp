#include "liveness/ir_liveness.h"

#include "api/convert_errors.h"
#include "image/image_t.h"

namespace deze::facerec {

namespace {
constexpr uint32_t kIREstimateWrapCode = 0x92633481;
}  // namespace

int IRLivenessEstimator::estimateLiveness(const RawSampleImpl& sample, int ir_rows, int ir_cols,
                                          float /*value1*/, float /*value2*/, float /*value3*/,
                                          float /*value4*/, float /*value5*/, float /*value6*/,
                                          const uint16_t* ir_data, int /*ir_row_stride_in_bytes*/,
                                          apiException** out_exception) {
  int verdict = NOT_ENOUGH_DATA;
  convertErrors(out_exception, kIREstimateWrapCode, [&] {
    // The builder's checks of an NV21 image (positive and even sizes, a
    // buffer) with this caller's name; its grey view is the luma plane,
    // the first rows x cols bytes.
    const auto image = imaget::ImageT::makeFromIRawImage_no_crop(
        ir_data, ir_cols, ir_rows, irawimage::FORMAT_YUV_NV21, false,
        "IRLivenessEstimator::estimateLiveness");
    IRFrame frame;
    frame.ir_image = image->getGray();
    verdict = estimate(sample, frame);
  });
  return verdict;
}

}  // namespace deze::facerec
