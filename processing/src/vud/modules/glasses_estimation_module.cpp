#include "vud/modules/glasses_estimation_module.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "vud/modules/glasses_estimation_inference.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace glasses_detail {

namespace {
constexpr std::uint32_t kGlassesChannelsCode = 0x11561384;
constexpr std::uint32_t kGlassesBatchOutputCode = 0xcb64809c;
constexpr int kGlassesPlanes = 3;
// A uniform plane has no spread to divide by; it becomes zeros.
constexpr double kGlassesMinStdDev = 1e-6;
}  // namespace

cv::Mat greyPlanes(cv::Mat& image, int channels, int depth) {
  if (image.channels() == 3) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);
  if (image.depth() == CV_8U && depth == CV_32F) {
    image.convertTo(image, CV_32F, static_cast<double>(1.0f / 255.0f));
  }
  RASSERT_MSG(channels == kGlassesPlanes && image.channels() == 1, kGlassesChannelsCode,
              "Need 1 or 3 channels image (Gray or RGB)");
  const int sizes[] = {1, channels, image.rows, image.cols};
  cv::Mat blob(4, sizes, CV_MAKETYPE(depth, 1));
  // The three planes are the same grey image, so they share one mean and
  // one (population) standard deviation.
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(image, mean, deviation);
  const double d = std::max(deviation[0], kGlassesMinStdDev);
  for (int j = 0; j < channels; ++j) {
    cv::Mat plane(image.rows, image.cols, CV_MAKETYPE(depth, 1), blob.ptr(0, j));
    // Centred first, so a uniform plane is exactly zero before the scaling.
    image.convertTo(plane, CV_MAKETYPE(depth, 1), 1.0, -mean[0]);
    plane.convertTo(plane, -1, 1.0 / d);
  }
  return blob;
}

std::vector<float> outputValues(ProcessingServerWrapper& server,
                                const std::shared_ptr<unsigned char>& output) {
  return estimation_detail::firstOutputValues(server, output, kGlassesBatchOutputCode);
}

void writeGlasses(Context& object, float value, double threshold) {
  const double confidence = value;
  object["has_glasses"] = confidence > threshold;
  object["glasses_confidence"] = confidence;
}

}  // namespace glasses_detail

GlassesEstimationModule::GlassesEstimationModule(const Context& config)
    : BaseEstimationModule(config) {
  inference_ =
      std::make_unique<GlassesEstimationInference<GlassesEstimationModule, TypeCrop::BBOX>>(config);
}

GlassesEstimationModule::~GlassesEstimationModule() = default;

}  // namespace vud::modules
