#include "vud/modules/uld_cnn_detector_inference.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/inference/inference_session.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace uld_detail {

struct InputTable {
  float width;
  float height;
  std::array<float, 4> mapWidths;
  std::array<float, 4> mapHeights;
};

const std::map<int, InputTable>& inputTables() {
  static const std::map<int, InputTable> tables = {
      {320, {320, 240, {40, 20, 10, 5}, {30, 15, 8, 4}}},
      {640, {640, 480, {80, 40, 20, 10}, {60, 30, 15, 8}}},
      {1280, {1280, 960, {160, 80, 40, 20}, {120, 60, 30, 15}}},
  };
  return tables;
}

const std::vector<std::vector<float>>& minBoxes() {
  static const std::vector<std::vector<float>> sizes = {
      {10, 16, 24}, {32, 48}, {64, 96}, {128, 192, 256}};
  return sizes;
}

float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

std::runtime_error failure(const std::string& why) {
  return std::runtime_error("ULD face detector: " + why);
}

}  // namespace uld_detail

std::vector<UldPrior> uldPriors(int width, int height) {
  using uld_detail::clamp01;
  const uld_detail::InputTable& table = uld_detail::inputTables().at(width);
  const auto& sizes = uld_detail::minBoxes();
  std::vector<UldPrior> priors;
  const float w = static_cast<float>(width);
  const float h = static_cast<float>(height);
  for (std::size_t k = 0; k < 4; ++k) {
    if (!(table.mapHeights[k] > 0)) continue;
    const float strideAcross = table.width / table.mapWidths[k];
    const float strideDown = table.height / table.mapHeights[k];
    const double inverseAcross = 1.0 / static_cast<double>(w / strideAcross);
    const double inverseDown = 1.0 / static_cast<double>(h / strideDown);
    for (int row = 0; static_cast<float>(row) < table.mapHeights[k]; ++row) {
      if (!(table.mapWidths[k] > 0)) continue;
      for (int column = 0; static_cast<float>(column) < table.mapWidths[k]; ++column) {
        const float cy = clamp01(static_cast<float>((row + 0.5) * inverseDown));
        const float cx = clamp01(static_cast<float>((column + 0.5) * inverseAcross));
        for (float s : sizes[k])
          priors.push_back({cx, cy, clamp01(s * (1.0f / w)), clamp01(s * (1.0f / h))});
      }
    }
  }
  return priors;
}

struct UldCNNDetectorInference::Buffers {
  cv::Mat resized;
  cv::Mat padded;
  // The network input; reused once the previous call's work tree let go.
  std::shared_ptr<unsigned char> input;
};

UldCNNDetectorInference::~UldCNNDetectorInference() = default;

UldCNNDetectorInference::UldCNNDetectorInference(const Context& config)
    : LegacyInferenceModule(config),
      coarseThreshold_(
          config.get_as<float>("coarse_confidence_threshold", DEFAULT_COARSE_CONFIDENCE_THRESHOLD)),
      iouThreshold_(config.get_as<float>("iou_threshold", vud::utils::uld::nmsIouThreshold)),
      buffers_(std::make_unique<Buffers>()) {
  const vud::inference::Shape& shape = server().getInputShapes().at(0);
  if (shape.size() != 4) throw uld_detail::failure("the network input must be [1, H, W, C]");
  height_ = static_cast<int>(shape[1]);
  width_ = static_cast<int>(shape[2]);
  channels_ = static_cast<int>(shape[3]);
  fillInfo();
}

void UldCNNDetectorInference::fillInfo() { priors_ = uldPriors(width_, height_); }

namespace uld_detail {

float fittingScale(const cv::Mat& image, int width, int height) {
  return std::min(static_cast<float>(width) / static_cast<float>(image.cols),
                  static_cast<float>(height) / static_cast<float>(image.rows));
}

}  // namespace uld_detail

void UldCNNDetectorInference::operator()(Context& data) {
  // A picture that would scale to no row or column of the input (cv::resize
  // refuses to make one) holds no face: the network does not run.
  const Context* image = data.isObject() ? data.findMember("image") : nullptr;
  if (image != nullptr) {
    const cv::Mat pixels = vud::data::bsmToCvMat(*image, false);
    if (!pixels.empty() && pixels.dims == 2) {
      const double scale = uld_detail::fittingScale(pixels, width_, height_);
      if (cvRound(pixels.cols * scale) <= 0 || cvRound(pixels.rows * scale) <= 0) {
        Context& faces = data["objects@data"];
        if (faces.empty()) faces = Context({});
        return;
      }
    }
  }
  LegacyInferenceModule::operator()(data);
}

void UldCNNDetectorInference::resizeWithAspectRatio(cv::Mat& image, int width, int height) {
  // A picture of the input's size is its own letterbox: resizing by 1 and
  // bordering by nothing would only copy it.
  if (image.cols == width && image.rows == height) {
    letterbox_ = {0, 0, static_cast<float>(width), static_cast<float>(height)};
    return;
  }
  const float scale = uld_detail::fittingScale(image, width, height);
  cv::Mat& resized = buffers_->resized;
  cv::resize(image, resized, cv::Size(), scale, scale, cv::INTER_LINEAR);
  const int across = std::max(width - resized.cols, 0);
  const int down = std::max(height - resized.rows, 0);
  const int left = across / 2;
  const int top = down / 2;
  cv::copyMakeBorder(resized, buffers_->padded, top, down - top, left, across - left,
                     cv::BORDER_CONSTANT, cv::Scalar::all(0));
  image = buffers_->padded;
  letterbox_ = {static_cast<float>(left), static_cast<float>(top), static_cast<float>(resized.cols),
                static_cast<float>(resized.rows)};
}

void UldCNNDetectorInference::preprocess(Context& work) {
  // Read in place: the letterbox writes only into the detector's buffers.
  cv::Mat image = vud::data::bsmToCvMat(work.at("image"), false);
  // The copy into the input reads H x W x C floats of the letterboxed image.
  if (image.empty()) throw uld_detail::failure("the image is empty");
  if (image.dims != 2) throw uld_detail::failure("the image must have rows and columns only");
  if (image.channels() != channels_) {
    throw uld_detail::failure("the image has " + std::to_string(image.channels()) +
                              " channels, the network takes " + std::to_string(channels_));
  }
  std::shared_ptr<unsigned char>& input = buffers_->input;
  if (!input || input.use_count() != 1) {
    input = vud::inference::allocateOutputBuffer(static_cast<std::size_t>(width_) * height_ *
                                                 channels_ * sizeof(float));
  }
  Context& element = work["objects@input"][0];
  resizeWithAspectRatio(image, width_, height_);
  // (pixel - 127) / 128 in one pass, straight into the input: both steps are
  // exact in float for 8-bit pixels.
  cv::Mat tensor(height_, width_, CV_32FC(channels_), input.get());
  image.convertTo(tensor, CV_32F, 0.0078125, -127.0 * 0.0078125);
  element["input_ptr"] = input;
}

void UldCNNDetectorInference::generateBBox(std::vector<vud::utils::uld::FaceInfo>& candidates,
                                           const float* output) const {
  using uld_detail::clamp01;
  for (std::size_t i = 0; i < priors_.size(); ++i) {
    const float* row = output + 6 * i;
    const float score = row[1];
    if (!(score > coarseThreshold_)) continue;
    const UldPrior& p = priors_[i];
    const float cx = p[0] + row[2] * 0.1f * p[2];
    const float cy = p[1] + row[3] * 0.1f * p[3];
    const float fw = std::exp(row[4] * 0.2f);
    const float fh = std::exp(row[5] * 0.2f);
    vud::utils::uld::FaceInfo face;
    face.box = {clamp01(cx - (p[2] * 0.5f) * fw), clamp01(cy - (p[3] * 0.5f) * fh),
                clamp01(cx + (p[2] * 0.5f) * fw), clamp01(cy + (p[3] * 0.5f) * fh)};
    face.score = clamp01(score);
    candidates.push_back(face);
  }
}

void UldCNNDetectorInference::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  Context& faces = work["objects@data"];
  if (faces.empty()) faces = Context({});
  // Check the output before reading six floats for every prior.
  auto session = server().legacyAccessToInferSession();
  const auto& shapes = session->getOutputShapes();
  const auto& types = session->getOutputTypes();
  const std::uint64_t needed = 6 * static_cast<std::uint64_t>(priors_.size());
  if (shapes.empty() || types.empty() || types[0] != vud::inference::ElementDataType::FLOAT32 ||
      vud::inference::elementCount(shapes[0]) < needed) {
    throw uld_detail::failure("the network output must hold 6 floats for each of its " +
                              std::to_string(priors_.size()) + " priors");
  }
  std::vector<vud::utils::uld::FaceInfo> candidates;
  generateBBox(candidates, reinterpret_cast<const float*>(output.get()));
  std::vector<vud::utils::uld::FaceInfo> kept;
  vud::utils::uld::NMS(candidates, kept, iouThreshold_, 2);

  faces.reserve(faces.isArray() ? faces.size() + kept.size() : kept.size());
  const float w = static_cast<float>(width_);
  const float h = static_cast<float>(height_);
  const float left = letterbox_.left * (1.0f / w);
  const float top = letterbox_.top * (1.0f / h);
  const float scaleX = 1.0f / (letterbox_.width * (1.0f / w));
  const float scaleY = 1.0f / (letterbox_.height * (1.0f / h));
  for (const vud::utils::uld::FaceInfo& face : kept) {
    Context object;
    Context& box = object["bbox"];
    box.reserve(4);
    box.push_back((face.box.x1 - left) * scaleX);
    box.push_back((face.box.y1 - top) * scaleY);
    box.push_back((face.box.x2 - left) * scaleX);
    box.push_back((face.box.y2 - top) * scaleY);
    object["confidence"] = face.score;
    faces.push_back(std::move(object));
  }
}

}  // namespace vud::modules
