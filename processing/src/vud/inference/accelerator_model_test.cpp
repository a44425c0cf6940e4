/*
 * Wraps small test models through a real ONNX Runtime library and compares the stages, element
 * types and error texts that come back.
 */
#include "vud/inference/accelerator_model.h"

#include <gtest/gtest.h>

#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::inference {
namespace {

using vud::data::context::v2::Context;

TEST(AcceleratorModelTest, StagesFollowTheBatches) {
  auto bytes = vud::testing::readBytes(vud::testing::modelPath("int_outputs.onnx"));
  Context runtime;
  runtime["library_path"] = vud::testing::onnxRuntimeLinks();
  auto file = wrapOnnxForAccelerator(std::string(bytes.begin(), bytes.end()), {2, 5}, "ints",
                                     runtime);
  EXPECT_EQ(file.name, "ints");
  ASSERT_EQ(file.outputs.size(), 3u);
  EXPECT_EQ(file.outputs[1].dtype, BM_INT8);
  EXPECT_EQ(file.outputs[2].dtype, BM_INT32);
  ASSERT_EQ(file.stages.size(), 2u);
  // Index 1 is the stage of batch 5: the one input and the three outputs carry 5 as first
  // dimension, next to the 6 that does not change with the batch.
  EXPECT_EQ(file.stages[1].inputs, (std::vector<std::vector<int>>{{5, 6}}));
  EXPECT_EQ(file.stages[1].outputs, (std::vector<std::vector<int>>{{5, 6}, {5, 6}, {5, 6}}));
}

TEST(AcceleratorModelTest, ModelsTheAcceleratorCannotRunAreRefused) {
  Context runtime;
  runtime["library_path"] = vud::testing::onnxRuntimeLinks();
  struct Case {
    const char* model;
    std::vector<int> batches;
    const char* error;
  };
  // The rows fail at different points: the type of 'z' is looked at only after the run, the batch
  // of 'x' before it, and the last two rows before a session is opened.
  const Case kCases[] = {
      {"two_outputs.onnx", {1}, "output 'z' has an element type the accelerator does not have"},
      {"two_outputs.onnx", {4}, "input 'x' cannot take batch 4"},
      {"conv_dynamic.onnx", {}, "no batch sizes given"},
      {"conv_dynamic.onnx", {0}, "bad batch size 0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    auto bytes = vud::testing::readBytes(vud::testing::modelPath(c.model));
    vud::testing::expectThrowText<std::runtime_error>(
        [&] { wrapOnnxForAccelerator(std::string(bytes.begin(), bytes.end()), c.batches, "m",
                                     runtime); },
        c.error);
  }
}

}  // namespace
}  // namespace vud::inference
