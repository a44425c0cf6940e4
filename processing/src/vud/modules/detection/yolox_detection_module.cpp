#include "vud/modules/detection/yolox_detection_module.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace yolox_detail {

constexpr int kStrides[] = {8, 16, 32};
constexpr float kPixelScale = 0.003921569F;
constexpr float kMean[3] = {0.485F, 0.456F, 0.406F};
constexpr float kDeviation[3] = {0.229F, 0.224F, 0.225F};
constexpr unsigned char kGrey = 114;

void requireColourBytes(const cv::Mat& picture, const char* step) {
  if (picture.type() != CV_8UC3) {
    throw std::runtime_error(std::string(step) + " takes 8-bit pictures of three channels");
  }
}

std::string shapeText(const vud::inference::Shape& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

}  // namespace yolox_detail

long yoloxGridCount(int width, int height) {
  long count = 0;
  for (int s : yolox_detail::kStrides) count += static_cast<long>(height / s) * (width / s);
  return count;
}

cv::Mat static_resize(cv::Mat& picture, int rows, int cols) {
  yolox_detail::requireColourBytes(picture, "the YOLOX letterbox");
  const float r = static_cast<float>(
      std::min(static_cast<double>(cols) / picture.cols, static_cast<double>(rows) / picture.rows));
  const int resizedRows = static_cast<int>(static_cast<float>(picture.rows) * r);
  const int resizedCols = static_cast<int>(static_cast<float>(picture.cols) * r);
  cv::Mat resized(resizedRows, resizedCols, CV_8UC3);
  cv::resize(picture, resized, resized.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat out(rows, cols, CV_8UC3,
              cv::Scalar(yolox_detail::kGrey, yolox_detail::kGrey, yolox_detail::kGrey, 0));
  resized.copyTo(out(cv::Rect(0, 0, resized.cols, resized.rows)));
  return out;
}

float* blobFromImage(cv::Mat& picture) {
  yolox_detail::requireColourBytes(picture, "the YOLOX tensor");
  cv::cvtColor(picture, picture, cv::COLOR_BGR2RGB);
  const std::size_t plane = picture.total();
  auto* blob = static_cast<float*>(std::malloc(3 * plane * sizeof(float)));
  if (blob == nullptr) throw std::bad_alloc();
  for (int c = 0; c < 3; ++c) {
    const float mean = yolox_detail::kMean[c];
    const float inverse = 1.0F / yolox_detail::kDeviation[c];
    float* out = blob + c * plane;
    for (int h = 0; h < picture.rows; ++h) {
      const unsigned char* row = picture.ptr<unsigned char>(h);
      for (int w = 0; w < picture.cols; ++w) {
        out[h * picture.cols + w] =
            (static_cast<float>(row[3 * w + c]) * yolox_detail::kPixelScale - mean) * inverse;
      }
    }
  }
  return blob;
}

void qsort_descent_inplace(std::vector<ObjectBoxes>& objects, int left, int right) {
  int i = left;
  int j = right;
  const float pivot = objects[(left + right) / 2].prob;
  while (i <= j) {
    while (objects[i].prob > pivot) ++i;
    while (objects[j].prob < pivot) --j;
    if (i <= j) {
      std::swap(objects[i], objects[j]);
      ++i;
      --j;
    }
  }
  if (left < j) qsort_descent_inplace(objects, left, j);
  if (i < right) qsort_descent_inplace(objects, i, right);
}

void decodeYoloxGrid(const float* output, int width, int height, float confidenceThreshold,
                     float iouThreshold, float scale, std::vector<ObjectBoxes>& objects) {
  // --- Proposals, one per grid point in row order ---
  std::vector<ObjectBoxes> proposals;
  std::size_t row = 0;
  for (int s : yolox_detail::kStrides) {
    const float stride = static_cast<float>(s);
    for (int g1 = 0; g1 < height / s; ++g1) {
      for (int g0 = 0; g0 < width / s; ++g0, ++row) {
        const float* v = output + row * 6;
        const float w = std::exp(v[2]) * stride;
        const float h = std::exp(v[3]) * stride;
        const float x0 = (static_cast<float>(g0) + v[0]) * stride - w * 0.5F;
        const float y0 = (static_cast<float>(g1) + v[1]) * stride - h * 0.5F;
        const float prob = v[4] * v[5];
        if (prob > confidenceThreshold) proposals.push_back({{x0, y0, w, h}, 0, prob});
      }
    }
  }
  if (!proposals.empty())
    qsort_descent_inplace(proposals, 0, static_cast<int>(proposals.size()) - 1);

  // --- Suppression: every picked box is compared; NaN does not suppress ---
  std::vector<float> areas(proposals.size());
  for (std::size_t i = 0; i < proposals.size(); ++i)
    areas[i] = proposals[i].rect.width * proposals[i].rect.height;
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < proposals.size(); ++i) {
    const cv::Rect_<float>& a = proposals[i].rect;
    bool keep = true;
    for (std::size_t k : picked) {
      const cv::Rect_<float>& b = proposals[k].rect;
      const float iw = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
      const float ih = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
      const float inter = iw > 0 && ih > 0 ? iw * ih : 0.0F;
      const float iou = inter / (areas[i] + areas[k] - inter);
      if (iou > iouThreshold) keep = false;
    }
    if (keep) picked.push_back(i);
  }

  // --- Back to picture pixels; the letterbox starts at the corner ---
  const float q = 1.0F / scale;
  objects.resize(picked.size());
  for (std::size_t n = 0; n < picked.size(); ++n) {
    ObjectBoxes o = proposals[picked[n]];
    const cv::Rect_<float> r = o.rect;
    o.rect.x = r.x * q;
    o.rect.y = r.y * q;
    o.rect.width = std::fma(r.x + r.width, q, -o.rect.x);
    o.rect.height = std::fma(r.y + r.height, q, -o.rect.y);
    objects[n] = o;
  }
}

Context process_objects(std::vector<ObjectBoxes>& objects, const Context& input) {
  const Context& shape = input.at("image_shape");
  const float a = 1.0F / static_cast<float>(shape.at(1).get<long>());
  const float b = 1.0F / static_cast<float>(shape.at(0).get<long>());
  Context result;
  for (const ObjectBoxes& o : objects) {
    Context entry;
    entry["id"] = o.label;
    entry["score"] = static_cast<double>(o.prob);
    Context& bbox = entry["bbox"];
    bbox.push_back(static_cast<double>(o.rect.x * a));
    bbox.push_back(static_cast<double>(o.rect.y * b));
    bbox.push_back(static_cast<double>((o.rect.x + o.rect.width) * a));
    bbox.push_back(static_cast<double>((o.rect.y + o.rect.height) * b));
    result.push_back(std::move(entry));
  }
  return result;
}

YoloXDetectionModule::YoloXDetectionModule(const Context& config)
    : LegacyInferenceModule(config),
      iouThreshold_(static_cast<float>(config.get<double>("iou_threshold", 0.7))),
      confidenceThreshold_(static_cast<float>(config.get<double>("confidence_threshold", 0.1))) {
  // The tensor is always three planes of floats.
  const auto& shape = server().getInputShapes().at(0);
  if (shape.size() != 4 || shape[1] != 3 || shape[2] < 1 || shape[3] < 1 ||
      server().getInputTypes().at(0) != vud::inference::ElementDataType::FLOAT32) {
    throw std::runtime_error(
        "the YOLOX detector needs a network input of [batch, 3, H, W] floats, not " +
        yolox_detail::shapeText(shape));
  }
  height_ = static_cast<int>(shape[2]);
  width_ = static_cast<int>(shape[3]);
}

void YoloXDetectionModule::preprocess(Context& work) {
  cv::Mat picture = vud::data::bsmToCvMat(work.at("image"), true);
  if (picture.depth() != CV_8U && picture.depth() != CV_32F) {
    vud::utils::rassert::failMessage("only 8U and 32F image types are suported", 0x9EFA41CD);
  }
  // The letterbox and the tensor read three bytes a pixel.
  if (picture.depth() != CV_8U)
    throw std::runtime_error("the YOLOX detector takes 8-bit pictures, not float ones");
  if (picture.channels() == 1) {
    cv::cvtColor(picture, picture, cv::COLOR_GRAY2BGR);
  } else if (picture.channels() == 4) {
    cv::cvtColor(picture, picture, cv::COLOR_BGRA2BGR);
  } else if (picture.channels() != 3) {
    throw std::runtime_error("the YOLOX detector takes pictures of 1, 3 or 4 channels, not " +
                             std::to_string(picture.channels()));
  }
  cv::Mat letterboxed = static_resize(picture, height_, width_);
  std::shared_ptr<unsigned char> tensor(
      reinterpret_cast<unsigned char*>(blobFromImage(letterboxed)),
      [](unsigned char* p) { std::free(p); });
  Context& input = work["objects@input"][0];
  input["input_ptr"] = std::move(tensor);
  Context shape = work.at("image").at("shape");
  input["image_shape"] = std::move(shape);
}

void YoloXDetectionModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  if (!output) return;
  // Rows are read by the grid of the input size: any other output would be
  // read past its end or misplaced.
  const auto session = server().legacyAccessToInferSession();
  const auto& shape = session->getOutputShapes().at(0);
  const long rows = yoloxGridCount(width_, height_);
  if (shape.size() != 3 || shape[0] != 1 || shape[1] != rows || shape[2] != 6 ||
      session->getOutputTypes().at(0) != vud::inference::ElementDataType::FLOAT32) {
    throw std::runtime_error("the YOLOX network must give [1, " + std::to_string(rows) +
                             ", 6] floats, not " + yolox_detail::shapeText(shape));
  }
  const Context& input = work.at("objects@input").at(0);
  const Context& imageShape = input.at("image_shape");
  const long imageHeight = imageShape.at(0).get<long>();
  const long imageWidth = imageShape.at(1).get<long>();
  const float scale =
      static_cast<float>(std::min(static_cast<double>(width_) / static_cast<double>(imageWidth),
                                  static_cast<double>(height_) / static_cast<double>(imageHeight)));
  std::vector<ObjectBoxes> objects;
  decode_outputs(reinterpret_cast<const float*>(output.get()), objects, scale,
                 static_cast<int>(imageHeight), static_cast<int>(imageWidth));
  Context result = process_objects(objects, input);
  work["objects"] = std::move(result);
}

void YoloXDetectionModule::decode_outputs(const float* output, std::vector<ObjectBoxes>& objects,
                                          float scale, int /*imageHeight*/, int /*imageWidth*/) {
  decodeYoloxGrid(output, width_, height_, confidenceThreshold_, iouThreshold_, scale, objects);
}

}  // namespace vud::modules
