// GlassesEstimationInference<T, Crop>: the inference half of the glasses
// estimator (see glasses_estimation_module.h), on the estimation template.
// Included only by the estimator's source and its tests: it brings OpenCV's
// core.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "vud/data/context.h"
#include "vud/modules/base_estimation_inference.h"
#include "vud/modules/glasses_estimation_module.h"

namespace vud::modules {

namespace glasses_detail {

// The network input of the cropped, resized image: the image in grey (a
// three-channel image is converted in place, 8-bit scaled by 1/255 when
// `depth` is 32-bit float) repeated into the three planes of [1, channels,
// rows, cols], each plane (value - mean) / max(standard deviation, 1e-6),
// so a uniform image gives zeros. Fails with 0x11561384 unless `channels`
// is 3 and the image has one or three channels.
cv::Mat greyPlanes(cv::Mat& image, int channels, int depth);

// The first output's values; fails with 0xcb64809c when its first
// dimension is not 1.
std::vector<float> outputValues(ProcessingServerWrapper& server,
                                const std::shared_ptr<unsigned char>& output);

// "has_glasses" and "glasses_confidence" of one output value.
void writeGlasses(vud::data::context::v2::Context& object, float value, double threshold);

}  // namespace glasses_detail

template <typename T, TypeCrop Crop>
class GlassesEstimationInference : public BaseEstimationInference<T, Crop> {
 public:
  // Reads "glasses_threshold" (double) besides the template's settings.
  explicit GlassesEstimationInference(const vud::data::context::v2::Context& config)
      : BaseEstimationInference<T, Crop>(config),
        glassesThreshold(config.get<double>("glasses_threshold",
                                            GlassesEstimationModule::DEFAULT_GLASSES_THRESHOLD)) {
    this->channelsDim = 3;
  }

  void postprocess(std::shared_ptr<unsigned char> output,
                   vud::data::context::v2::Context& work) override {
    if (!output) return;
    const double threshold = glassesThreshold;
    estimation_detail::writeEstimates(
        work, getOutputData(output), [threshold](vud::data::context::v2::Context& object, float v) {
          glasses_detail::writeGlasses(object, v, threshold);
        });
  }

  cv::Mat blobFromImage(cv::Mat& image, int channels, int depth) override {
    return glasses_detail::greyPlanes(image, channels, depth);
  }

  std::vector<float> getOutputData(const std::shared_ptr<unsigned char>& output) {
    return glasses_detail::outputValues(this->server(), output);
  }

  double glassesThreshold;
};

}  // namespace vud::modules
