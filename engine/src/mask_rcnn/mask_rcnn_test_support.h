// Helpers of the region detector stages' tests: the generated models and
// references, proxies loaded from them, and a capture of std::clog.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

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
