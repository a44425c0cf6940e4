#include "vud/modules/detection/blf_detection_module.h"

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace BLFDetection {

template <typename T>
BLFDetectionInference<T>::BLFDetectionInference(const Context& settings)
    : LegacyInferenceModule<T>(settings) {
  anchors = readAnchors(this->server().getModelBuffer(), this->server().getModelBufferSize());
}

template <typename T>
void BLFDetectionInference<T>::preprocess(Context& work) {
  cv::Mat image = vud::data::bsmToCvMat(work.at("image"), false);
  if (image.depth() != CV_8U && image.depth() != CV_32F) {
    throw vud::utils::rassert::Error(
        0x11113333,
        "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333.");
  }
  const auto& shape = this->server().getInputShapes().at(0);
  const int h = static_cast<int>(shape.at(1));
  const int w = static_cast<int>(shape.at(2));
  const int c = static_cast<int>(shape.at(3));
  imageWidth = image.cols;
  imageHeight = image.rows;
  widthFactor = static_cast<float>(w) / static_cast<float>(image.cols);
  heightFactor = static_cast<float>(h) / static_cast<float>(image.rows);
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(), widthFactor, heightFactor, cv::INTER_AREA);
  if (resized.rows != h || resized.cols != w) {
    throw vud::utils::rassert::Error(
        0xbe2486cc,
        "Assertion 'image.rows == shape.front()[1] && image.cols == shape.front()[2]' failed, "
        "error code: 0xbe2486cc.");
  }
  if (resized.channels() == 1) cv::cvtColor(resized, resized, cv::COLOR_GRAY2BGR);
  cv::cvtColor(resized, resized, cv::COLOR_BGR2RGB);
  if (resized.depth() == CV_8U) resized.convertTo(resized, CV_32F, 1.0 / 127.5, -1.0);
  if (resized.channels() < c) {
    throw std::runtime_error("the face detector's network takes " + std::to_string(c) +
                             " channels, the picture has " + std::to_string(resized.channels()));
  }

  const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
  auto* buffer = static_cast<float*>(std::malloc(plane * c * sizeof(float)));
  if (buffer == nullptr) throw std::bad_alloc();
  std::shared_ptr<unsigned char> input(reinterpret_cast<unsigned char*>(buffer), std::free);
  for (int i = 0; i < c; ++i) {
    cv::Mat target(h, w, CV_32F, buffer + i * plane);
    cv::extractChannel(resized, target, i);
  }
  work["objects@input"][0]["input_ptr"] = std::move(input);
}

template <typename T>
void BLFDetectionInference<T>::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  if (!output) return;
  const auto& shape = this->server().legacyAccessToInferSession()->getOutputShapes().at(0);
  if (shape.size() != 3 || shape[0] != 1) {
    throw vud::utils::rassert::Error(
        0x7b64809c, "Assertion failed (batch output not supported yet), error code: 0x7b64809c.");
  }
  const std::int64_t n = shape[1];
  const auto* data = reinterpret_cast<const float*>(output.get());
  const float* boxes = nullptr;
  const float* scores = nullptr;
  if (shape[2] == 16) {
    boxes = data;
    scores = data + n * 16;
  } else if (shape[2] == 1) {
    scores = data;
    boxes = data + n;
  } else {
    throw vud::utils::rassert::Error(
        0x7b64809c, "Assertion failed (unsupported output shape), error code: 0x7b64809c.");
  }
  // The table is read one candidate per anchor: a network that gives another
  // number would be read past its end or decoded against the wrong anchors.
  if (n != static_cast<std::int64_t>(anchors.size())) {
    throw std::runtime_error("the face detector's network gives " + std::to_string(n) +
                             " candidates, its anchor table has " +
                             std::to_string(anchors.size()));
  }
  const auto& input = this->server().getInputShapes().at(0);
  DecodeParameters parameters;
  parameters.inputHeight = static_cast<int>(input.at(1));
  parameters.inputWidth = static_cast<int>(input.at(2));
  parameters.imageWidth = imageWidth;
  parameters.imageHeight = imageHeight;
  parameters.iouThreshold = iouThreshold;
  parameters.confidenceThreshold = confidenceThreshold;
  work["objects"] = faceObjects(decodeCandidates(scores, boxes, anchors, parameters), parameters);
}

template class BLFDetectionInference<BLFDetectionModule>;

}  // namespace BLFDetection

const std::string BLFDetectionModule::CLASS_NAME = "face";

BLFDetectionModule::BLFDetectionModule(const Context& settings)
    : BLFDetection::BLFDetectionInference<BLFDetectionModule>(settings) {
  confidenceThreshold = static_cast<float>(settings.get<double>("confidence_threshold", 0.67));
  iouThreshold = static_cast<float>(settings.get<double>("iou_threshold", 0.5));
}

BLFDetectionModule::~BLFDetectionModule() = default;

}  // namespace vud::modules
