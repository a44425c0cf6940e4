// Tests over the test engine root and the ULD folder of real photographs:
// both come from the build's environment, and the process-wide ONNX Runtime
// folder that a service sets is put back after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "cnn/adapter_onnx.h"
#include "vud/testing/test_models.h"

namespace engine_testing {

class EngineRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
    pictures_ = vud::testing::testEnvironment("VUD_ULD_MODELS");
    ASSERT_FALSE(root_.empty() || pictures_.empty());
    saved_folder_ = vud::cnn::AdapterONNX::onnxDllPath();
  }
  void TearDown() override { vud::cnn::AdapterONNX::setONNXDllPath(saved_folder_); }

  std::string root_;
  std::string pictures_;
  std::string saved_folder_;
};

}  // namespace engine_testing
