// The test models and runtime folders that the build makes for the inference
// tests (processing/testing/inference), found through the tests'
// environment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vud/data/context.h"

namespace cv {
class Mat;
}

namespace vud::testing {

// The value of an environment variable the build sets for the tests; fails
// the calling test (and answers "") when it is missing.
std::string testEnvironment(const char* name);

// Path of a file in the folder of generated models ("conv_dynamic.onnx").
std::string modelPath(const std::string& file);
// Bytes of a file; throws std::runtime_error when it cannot be read.
std::vector<char> readBytes(const std::string& path);

// A file of the ULD face detector folder that scripts/setup.sh makes
// (uld_320x240.onnx, uld_640x480.onnx, uld_1280x960.onnx, astronaut.png,
// chelsea.png), named by VUD_ULD_MODELS.
std::string uldModelPath(const std::string& file);

// The folder of links that gives the runtime library its four names.
std::string onnxRuntimeLinks();

// Settings of an ONNX Runtime session over `model` (kept alive by the
// caller): the plain runtime from the links folder, one thread.
vud::data::context::v2::Context ortSettings(std::vector<char>& model);

// Settings of a network module over the generated model `file`: the plain
// runtime from the links folder, no key.
vud::data::context::v2::Context plainModelSettings(const std::string& file);

// A module's input: {"image": the picture as a blob, shared, not copied}.
vud::data::context::v2::Context pictureData(const cv::Mat& picture);

// The code and text of the vud::utils::rassert::Error that `action` throws;
// {0, "nothing thrown"} when it throws none.
std::pair<std::uint32_t, std::string> rassertOf(const std::function<void()>& action);

}  // namespace vud::testing
