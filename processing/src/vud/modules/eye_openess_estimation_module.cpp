#include "vud/modules/eye_openess_estimation_module.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/base_estimation_inference.h"
#include "vud/utils/rassert.h"
#include "vud/utils/recognizer_utils.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

constexpr std::uint32_t kEyeNeedObjectsCode = 0x824dc576;
constexpr std::uint32_t kEyeChannelsCode = 0x11561385;
constexpr std::uint32_t kEyeBatchOutputCode = 0xcb64809c;

// The aligned face and where its eyes and their patches lie.
constexpr int kAlignedSide = 200;
const cv::Point2f kLeftEye(68, 29);
const cv::Point2f kRightEye(131, 29);
const cv::Rect kLeftPatch(40, 0, 53, 53);
const cv::Rect kRightPatch(110, 0, 53, 53);
constexpr int kAlignIterations = 10;

// A patch of uniform brightness has no spread to divide by; it becomes
// zeros.
constexpr double kEyeMinStdDev = 1e-6;

cv::Point2f eyePoint(const Context& object, const char* eye, const cv::Mat& frame) {
  const Context& proj = object.at("keypoints").at(eye).at("proj");
  return {static_cast<float>(frame.cols * proj.at(0L).get<double>()),
          static_cast<float>(frame.rows * proj.at(1L).get<double>())};
}

// The tree keeps the frame's pixels alive itself: `frame` owns them.
void putFrame(Context& data, const cv::Mat& frame) {
  data["image"] = Context();
  vud::data::cvMatToBsmShared(data["image"], frame);
}

}  // namespace

EyeOpenessEstimationModule::EyeOpenessEstimationModule(const Context& config)
    : LegacyInferenceModule(config),
      opennessThreshold_(config.get<double>("openness_threshold", DEFAULT_OPENNESS_THRESHOLD)) {}

EyeOpenessEstimationModule::~EyeOpenessEstimationModule() = default;

void EyeOpenessEstimationModule::operator()(Context& data) {
  RASSERT_MSG(data.contains("objects"), kEyeNeedObjectsCode, "need objects");
  for (int i = 0; i < static_cast<int>(data.at("objects").size()); ++i) {
    data["objects@current_id"] = i;
    process(data);
  }
  if (data.contains("objects@current_id")) data.erase("objects@current_id");
}

void EyeOpenessEstimationModule::process(Context& data) {
  const cv::Mat frame = vud::data::bsmToCvMat(data.at("image"), true);
  const Context& object =
      data.at("objects").at(static_cast<long>(data.at("objects@current_id").get<int>()));
  const std::vector<cv::Point2f> eyes = {eyePoint(object, "left_eye", frame),
                                         eyePoint(object, "right_eye", frame)};
  const cv::Matx<float, 2, 3> m = vud::utils::recognizer_utils::estimate_scaled_rigid_transform(
      {kLeftEye, kRightEye}, eyes, kAlignIterations);
  cv::Mat aligned;
  cv::warpAffine(frame, aligned, cv::Mat(m), cv::Size(kAlignedSide, kAlignedSide),
                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  try {
    const cv::Rect patches[] = {kLeftPatch, kRightPatch};
    for (int eye = 0; eye < 2; ++eye) {
      currentEye_ = eye;
      data["image"] = Context();
      vud::data::cvMatToBsmShared(data["image"], aligned(patches[eye]));
      LegacyInferenceModule::operator()(data);
    }
  } catch (...) {
    // The caller gets the frame back, not an eye patch.
    putFrame(data, frame);
    throw;
  }
  putFrame(data, frame);
}

void EyeOpenessEstimationModule::preprocess(Context& work) {
  cv::Mat patch = vud::data::bsmToCvMat(work.at("image"), false);
  estimation_detail::checkDepth(patch);
  const std::vector<std::int64_t>& shape = server().getInputShapes().at(0);
  const int side = static_cast<int>(shape.at(2));
  const int channels = static_cast<int>(shape.at(3));
  RASSERT_MSG(channels == 1, kEyeChannelsCode, "Need 1 channel image (Gray)");
  cv::Mat grey;
  cv::resize(patch, grey, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  if (grey.channels() == 3) cv::cvtColor(grey, grey, cv::COLOR_BGR2GRAY);
  if (grey.channels() == 4) cv::cvtColor(grey, grey, cv::COLOR_BGRA2GRAY);
  RASSERT_MSG(grey.channels() == 1, kEyeChannelsCode, "Need 1 channel image (Gray)");
  if (grey.depth() == CV_8U) grey.convertTo(grey, CV_32F, static_cast<double>(1.0f / 255.0f));
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(grey, mean, deviation);
  const double d = std::max(deviation[0], kEyeMinStdDev);
  // Centred first, so a uniform patch is exactly zero before the scaling.
  grey.convertTo(grey, CV_32F, 1.0, -mean[0]);
  grey.convertTo(grey, CV_32F, 1.0 / d);
  estimation_detail::storeInput(work, grey,
                                static_cast<std::size_t>(side) * static_cast<std::size_t>(side) *
                                    static_cast<std::size_t>(channels) * sizeof(float));
}

void EyeOpenessEstimationModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  if (!output) return;
  const std::vector<float> values =
      estimation_detail::firstOutputValues(server(), output, kEyeBatchOutputCode);
  Context& object = work["objects"][work.at("objects@current_id").get<int>()];
  Context& eye = object[currentEye_ == 0 ? "is_left_eye_open" : "is_right_eye_open"];
  for (float v : values) {
    const double openness = 1.0 - static_cast<double>(v);
    eye["value"] = openness > opennessThreshold_;
    eye["confidence"] = openness;
  }
}

}  // namespace vud::modules
