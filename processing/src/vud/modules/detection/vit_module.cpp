#include "vud/modules/detection/vit_module.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"

namespace vud::modules {

using vud::data::context::v2::Context;

VitModule::VitModule(const Context& config) : LegacyInferenceModule<VitModule>(config) {
  const auto& shape = server().getInputShapes().at(0);
  if (shape.size() != 4) {
    throw std::runtime_error("the backbone's input must have four sizes [n, C, H, W]");
  }
  // The normalisation table has three rows.
  if (shape[1] < 1 || shape[1] > 3) {
    throw std::runtime_error("the backbone takes " + std::to_string(shape[1]) +
                             " input channels; one to three are supported");
  }
}

VitModule::~VitModule() = default;

void VitModule::preprocess(Context& work) {
  static constexpr float kMean[3] = {123.675f, 116.28f, 103.53f};
  static constexpr float kDeviation[3] = {58.395f, 57.12f, 57.375f};

  const cv::Mat picture = vud::data::bsmToCvMat(work.at("image"), false);
  const auto& shape = server().getInputShapes().at(0);
  const int c = static_cast<int>(shape[1]);
  const int h = static_cast<int>(shape[2]);
  const int w = static_cast<int>(shape[3]);
  // Always into a matrix of our own: the work tree's picture stays as it is.
  cv::Mat image;
  cv::resize(picture, image, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
  if (image.data == picture.data) image = image.clone();
  const Context* swap = work.findMember("convert_color");
  if (swap != nullptr && swap->get<bool>()) cv::cvtColor(image, image, cv::COLOR_BGR2RGB);
  if (image.depth() == CV_8U) image.convertTo(image, CV_32F);

  const std::size_t plane = static_cast<std::size_t>(h) * static_cast<std::size_t>(w);
  auto* buffer = static_cast<float*>(std::malloc(plane * c * sizeof(float)));
  if (buffer == nullptr) throw std::bad_alloc();
  std::shared_ptr<unsigned char> input(reinterpret_cast<unsigned char*>(buffer), std::free);
  for (int i = 0; i < c; ++i) {
    cv::Mat channel;
    cv::extractChannel(image, channel, i);
    cv::Mat target(h, w, CV_32F, buffer + i * plane);
    channel.convertTo(target, CV_32F);
    for (float* v = buffer + i * plane; v != buffer + (i + 1) * plane; ++v) {
      *v = (*v - kMean[i]) / kDeviation[i];
    }
  }
  work["objects@input"][0]["input_ptr"] = std::move(input);
}

cv::Mat VitModule::getOutputData(const std::shared_ptr<unsigned char>& output) {
  const auto& shape = server().legacyAccessToInferSession()->getOutputShapes().at(0);
  if (shape.size() != 4) {
    throw std::runtime_error("the backbone's output must have four sizes [b, D, Hg, Wg]");
  }
  const int sizes[] = {static_cast<int>(shape[1]), static_cast<int>(shape[2]),
                       static_cast<int>(shape[3])};
  cv::Mat features(3, sizes, CV_32F);
  std::memcpy(features.data, output.get(), features.total() * sizeof(float));
  return features;
}

void VitModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  if (!output) return;
  work["feature_map"] = getOutputData(output);
}

}  // namespace vud::modules
