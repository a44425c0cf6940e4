/*
 * Lays anchor boxes over a set of feature maps, rescales boxes from pixels to fractions of the
 * image, and turns tensor indices and key-point names into lookups. The functions do not call on
 * each other's results and share no mutable state. Boxes keep the form x, y, width, height with
 * the corner at the top left, so generated anchors can be handed to normalize, which rewrites them
 * in place. Input that cannot be used is reported by exceptions.
 */
#include "mask_rcnn/processing_utils.h"

#include <cmath>
#include <locale>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>

#include "tflite/interpreter.h"

namespace vud::processing::utils {

std::vector<cv::Rect_<float>> generatePyramidAnchors(const std::vector<cv::Size>& feature_sizes,
                                                     const cv::Size& image_size,
                                                     const std::vector<float>& scales,
                                                     const std::vector<float>& ratios,
                                                     int anchor_stride) {
  if (anchor_stride < 1)
    throw std::invalid_argument("generatePyramidAnchors: the anchor stride must be at least 1");
  std::vector<cv::Rect_<float>> anchors;
  for (size_t k = 0; k < feature_sizes.size(); ++k) {
    const int fw = feature_sizes[k].width, fh = feature_sizes[k].height;
    // A zero height would divide by zero in the stride below. The skipped level still uses up its
    // scale, because scales are taken by level number.
    if (fh == 0) continue;
    const int feature_stride = image_size.height / fh;
    std::vector<cv::Size2f> shapes;
    for (float ratio : ratios) {
      // The root keeps the area at scale squared for every ratio: scale 8 with ratio 4 gives 16 x
      // 4, the same 64 as 8 x 8.
      const float root = std::sqrt(ratio);
      // Throws std::out_of_range when there are fewer scales than levels.
      shapes.emplace_back(scales.at(k) * root, scales.at(k) / root);
    }
    for (int y = 0; y < fh; y += anchor_stride) {
      const auto cy = static_cast<float>(y * feature_stride);
      for (int x = 0; x < fw; x += anchor_stride) {
        const auto cx = static_cast<float>(x * feature_stride);
        for (const cv::Size2f& shape : shapes)
          anchors.emplace_back(cx - shape.width / 2, cy - shape.height / 2, shape.width,
                               shape.height);
      }
    }
  }
  return anchors;
}

void normalize(cv::Rect_<float>& rect, int height, int width) {
  // Both sizes must be above 1, or the divisor is zero.
  const auto w = static_cast<float>(width - 1), h = static_cast<float>(height - 1);
  rect.x /= w;
  rect.y /= h;
  // A box 64 wide spans pixels 0 to 63, so in an image 64 wide it becomes 63 / 63 = 1.
  rect.width = (rect.width - 1) / w;
  rect.height = (rect.height - 1) / h;
}

void normalize(std::vector<cv::Rect_<float>>& rects, int height, int width) {
  for (auto& rect : rects) normalize(rect, height, width);
}

std::map<std::string, int> namesToIds(const tflite::Interpreter& interpreter,
                                      const std::vector<int>& ids) {
  std::map<std::string, int> names;
  for (int id : ids) {
    const tflite::TfLiteTensor* tensor = interpreter.tensor(id);
    if (tensor == nullptr)
      throw std::runtime_error("Tensor index " + std::to_string(id) + " out of range");
    if (tensor->name == nullptr || *tensor->name == '\0')
      throw std::runtime_error("Tensor index " + std::to_string(id) + " has no name");
    names[tensor->name] = id;
  }
  return names;
}

KeypointType stringToKeypointType(const std::string& text) {
  static const std::map<std::string, KeypointType> kNames = {
      {"head", KeypointType::Head},
      {"torso", KeypointType::Torso},
      {"left_shoulder", KeypointType::LeftShoulder},
      {"left_elbow", KeypointType::LeftElbow},
      {"left_wrist", KeypointType::LeftWrist},
      {"right_shoulder", KeypointType::RightShoulder},
      {"right_elbow", KeypointType::RightElbow},
      {"right_wrist", KeypointType::RightWrist},
  };
  // The table's keys are lower case. The classic locale keeps the folding independent of the
  // program's global locale.
  return kNames.at(boost::algorithm::to_lower_copy(text, std::locale::classic()));
}

}  // namespace vud::processing::utils
