/*
 * Finds models and the runtime library through environment variables, reads files, and builds the
 * settings and input contexts that inference tests use. The path helpers rest on
 * testEnvironment(), which records a test failure and carries on, so with the variable missing
 * modelPath("a.onnx") gives "/a.onnx" rather than throwing.
 */
#include "vud/testing/test_models.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "vud/data/context_utils.h"
#include "vud/utils/rassert.h"

namespace vud::testing {

std::string testEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name << " is not set: run the tests with ctest";
    return "";
  }
  return value;
}

std::string modelPath(const std::string& file) {
  return testEnvironment("VUD_TEST_MODELS") + "/" + file;
}

std::string uldModelPath(const std::string& file) {
  return testEnvironment("VUD_ULD_MODELS") + "/" + file;
}

std::vector<char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string onnxRuntimeLinks() { return testEnvironment("VUD_TEST_ORT_LINKS"); }

vud::data::context::v2::Context ortSettings(std::vector<char>& model) {
  vud::data::context::v2::Context settings;
  settings["library_path"] = onnxRuntimeLinks();
  settings["use_cuda"] = false;
  // The settings hold the address of the caller's bytes, so the vector must not be resized while
  // they are in use: a reallocation would leave this pointer dangling.
  settings["model_buffer"] = model.data();
  settings["model_buffer_size"] = static_cast<std::uint64_t>(model.size());
  return settings;
}

vud::data::context::v2::Context plainModelSettings(const std::string& file) {
  vud::data::context::v2::Context settings;
  settings["model_path"] = modelPath(file);
  settings["ONNXRuntime"]["library_path"] = onnxRuntimeLinks();
  settings["key_len"] = std::int64_t{0};
  return settings;
}

vud::data::context::v2::Context pictureData(const cv::Mat& picture) {
  vud::data::context::v2::Context data;
  vud::data::cvMatToBsm(data["image"], picture, true);
  return data;
}

std::pair<std::uint32_t, std::string> rassertOf(const std::function<void()>& action) {
  // Only the rassert error is caught. Another kind of exception passes through to the caller, so
  // it is not mistaken for "nothing thrown".
  try {
    action();
  } catch (const vud::utils::rassert::Error& e) {
    return {e.code, e.what()};
  }
  return {0, "nothing thrown"};
}

}  // namespace vud::testing
