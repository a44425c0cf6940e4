// The test models and runtime folders that the build makes for the inference
// tests (processing/testing/inference), found through the tests'
// environment.
#pragma once

#include <string>
#include <vector>

#include "vud/data/context.h"

namespace vud::testing {

// The value of an environment variable the build sets for the tests; fails
// the calling test (and answers "") when it is missing.
std::string testEnvironment(const char* name);

// Path of a file in the folder of generated models ("conv_dynamic.onnx").
std::string modelPath(const std::string& file);
// Bytes of a file; throws std::runtime_error when it cannot be read.
std::vector<char> readBytes(const std::string& path);

// The folder of links that gives the runtime library its four names.
std::string onnxRuntimeLinks();

// Settings of an ONNX Runtime session over `model` (kept alive by the
// caller): the plain runtime from the links folder, one thread.
vud::data::context::v2::Context ortSettings(std::vector<char>& model);

}  // namespace vud::testing
