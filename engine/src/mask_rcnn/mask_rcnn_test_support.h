// Helpers of the region detector stages' tests: the generated models and
// references, proxies loaded from them, and a capture of std::clog.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "mask_rcnn/mean_std_normalizer.h"
#include "mask_rcnn/molding_modifier.h"
#include "mask_rcnn/ops.h"
#include "mask_rcnn/tflite_proxy.h"
#include "tflite/tflite_test_support.h"

namespace mask_rcnn_testing {

inline std::string modelPath(const std::string& name) {
  return std::string(VUD_MASK_RCNN_TEST_MODELS) + "/" + name;
}

using tflite_testing::readBytes;

template <class T>
std::vector<T> readValues(const std::string& path) {
  const std::vector<char> bytes = readBytes(path);
  std::vector<T> values(bytes.size() / sizeof(T));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

inline vud::processing::utils::CustomOperators resizeOperator() {
  return {{"ResizeNearestNeighbor", vud::processing::ops::RegisterResizeNearestNeighbor()}};
}

inline vud::processing::utils::BufferOrPath fromBuffer(const std::vector<char>& bytes) {
  vud::processing::utils::BufferOrPath source;
  source.buffer = bytes.data();
  source.size = bytes.size();
  return source;
}

inline vud::processing::utils::BufferOrPath fromPath(const std::string& name) {
  vud::processing::utils::BufferOrPath source;
  source.path = modelPath(name);
  return source;
}

// A proxy loaded from a generated model file and indexed, as a stage does.
inline std::shared_ptr<vud::processing::utils::TFLiteProxy> loadProxy(const std::string& name) {
  auto proxy = std::make_shared<vud::processing::utils::TFLiteProxy>();
  vud::processing::utils::loadTFLiteModel(fromPath(name), proxy->interpreter, proxy->model,
                                          proxy->resolver, resizeOperator(), 1, false, false);
  proxy->_parseStructure();
  return proxy;
}

// A binary RGB picture (P6) of the generator as a BGR matrix.
inline cv::Mat readPpm(const std::string& path) {
  const std::vector<char> bytes = readBytes(path);
  std::istringstream header(
      std::string(bytes.begin(), bytes.begin() + std::min<size_t>(64, bytes.size())));
  std::string magic;
  int width = 0, height = 0, maximum = 0;
  header >> magic >> width >> height >> maximum;
  const auto start = static_cast<size_t>(header.tellg()) + 1;
  if (magic != "P6" || maximum != 255 || bytes.size() != start + size_t(width) * height * 3)
    throw std::runtime_error("not a picture of the generator: " + path);
  cv::Mat rgb(height, width, CV_8UC3, const_cast<char*>(bytes.data() + start)), bgr;
  cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
  return bgr;
}

// The generator's picture rfd_NAME.ppm through the two input stages, as the
// detector prepares it for the backbone (256 x 256).
inline vud::processing::StageTree moldedScene(const std::string& name) {
  vud::processing::StageTree tree;
  tree.put("image", readPpm(modelPath("rfd_" + name + ".ppm")));
  vud::processing::MeanStdNormalizer normalizer(true);
  normalizer(tree);
  vud::processing::MoldingModifier molding({256, 256}, vud::processing::Fit,
                                           vud::processing::MeanStdNormalizer::RENORMALIZATION_MEAN,
                                           vud::processing::MeanStdNormalizer::RENORMALIZATION_STD);
  molding(tree);
  return tree;
}

// What std::clog receives while it lives.
class ClogCapture {
 public:
  ClogCapture() : previous_(std::clog.rdbuf(text_.rdbuf())) {}
  ~ClogCapture() { std::clog.rdbuf(previous_); }
  ClogCapture(const ClogCapture&) = delete;
  ClogCapture& operator=(const ClogCapture&) = delete;
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
  std::streambuf* previous_;
};

// The text of the std::runtime_error `f` throws (the property tree's errors
// are such); "" when it throws none.
template <class F>
std::string runtimeError(F&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

}  // namespace mask_rcnn_testing
