#include "vud/inference/sophgo_session.h"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/bmruntime/bm_control.h"
#include "vud/bmruntime/model_file.h"
#include "vud/inference/onnxruntime_session.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace vud::inference {
namespace {

using vud::bmruntime::Call;
using vud::bmruntime::DeviceMode;
using vud::data::context::v2::Context;
using vud::testing::modelPath;
using vud::testing::readBytes;

Context sophgoSettings(const std::string& model, std::int64_t batch = 1) {
  Context settings;
  settings["model_path"] = modelPath(model);
  settings["batch_size"] = batch;
  return settings;
}

std::vector<unsigned char> bytesOf(const std::shared_ptr<unsigned char>& buffer,
                                   std::size_t size) {
  return std::vector<unsigned char>(buffer.get(), buffer.get() + size);
}

// The runtime layer's controls are process-wide: every test starts and ends
// in PCIe mode with no failure pending.
class SophgoSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { vud::bmruntime::resetControl(); }
  void TearDown() override { vud::bmruntime::resetControl(); }
};

TEST_F(SophgoSessionTest, DescribesTheNetworkAndClampsTheBatch) {
  ::testing::internal::CaptureStdout();
  auto session = std::make_unique<SophgoInferenceSession>(sophgoSettings("conv_dynamic.accmodel", 16));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  std::string stages;
  for (int s = 0; s < 3; ++s) {
    const std::string batch = std::to_string(s == 0 ? 1 : s == 1 ? 4 : 8);
    stages += "---- stage " + std::to_string(s) + " ----\n" + "  Input 0) 'x' shape=[ " + batch +
              " 3 8 8 ] dtype=FLOAT32 scale=1\n" + "  Output 0) 'y' shape=[ " + batch +
              " 4 8 8 ] dtype=FLOAT32 scale=1\n";
  }
  EXPECT_EQ(printed, "*** Run in PCIE mode ***\n"
                     "\n########################\n"
                     "NetName: conv_dynamic\n" +
                         stages +
                         "########################\n\n"
                         "SophgoInferenceSession(): maxBatch = 8; desiredBatchSize = 16; total "
                         "input size: 768\n");
  EXPECT_EQ(session->batchSize(), 8);
  EXPECT_EQ(session->getInputShapes(), (std::vector<Shape>{{1, 3, 8, 8}})) << "stage 0 runs";
  EXPECT_EQ(session->getOutputShapes(), (std::vector<Shape>{{1, 4, 8, 8}}));
  EXPECT_EQ(session->getDynamicBatchEnabled(), std::vector<bool>{false});

  struct Case {
    std::int64_t batch;
    bool accepted;
    std::int64_t recorded;
  };
  const Case kCases[] = {{8, false, 8}, {4, true, 4}, {0, false, 4}, {-1, false, 4}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.batch);
    EXPECT_EQ(session->adjust_batch_size(7, c.batch), c.accepted);
    EXPECT_EQ(session->batchSize(), c.recorded);
  }
  EXPECT_EQ(session->getInputShapes(), (std::vector<Shape>{{1, 3, 8, 8}}))
      << "the recorded batch changes nothing that runs";
}

TEST_F(SophgoSessionTest, EachCallReturnsItsOwnRunInBothModes) {
  auto input = readBytes(modelPath("conv_dynamic.input.bin"));
  auto expected = readBytes(modelPath("conv_dynamic.expected.bin"));
  const std::size_t inBytes = 3 * 8 * 8 * 4;
  const std::size_t outBytes = 4 * 8 * 8 * 4;
  for (auto mode : {DeviceMode::kPcie, DeviceMode::kSoc}) {
    SCOPED_TRACE(mode == DeviceMode::kSoc ? "SoC" : "PCIe");
    vud::bmruntime::setDeviceMode(mode);
    ::testing::internal::CaptureStdout();
    SophgoInferenceSession session(sophgoSettings("conv_dynamic.accmodel"));
    EXPECT_THAT(::testing::internal::GetCapturedStdout(),
                ::testing::StartsWith(mode == DeviceMode::kSoc ? "*** Run in SOC mode ***\n"
                                                               : "*** Run in PCIE mode ***\n"));
    auto first = session.infer({input.data()});
    auto second = session.infer({input.data() + inBytes});
    for (auto [buffer, item] : {std::make_pair(first, 0), std::make_pair(second, 1)}) {
      const auto* got = reinterpret_cast<const float*>(buffer.get());
      const auto* want = reinterpret_cast<const float*>(expected.data() + item * outBytes);
      for (std::size_t i = 0; i < outBytes / 4; ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-4) << "item " << item << " element " << i;
      }
    }
  }
}

TEST_F(SophgoSessionTest, IntegerOutputsComeAsRawBytes) {
  auto input = readBytes(modelPath("int_outputs.input.bin"));
  auto expected = readBytes(modelPath("int_outputs.expected.bin"));
  for (auto mode : {DeviceMode::kPcie, DeviceMode::kSoc}) {
    SCOPED_TRACE(mode == DeviceMode::kSoc ? "SoC" : "PCIe");
    vud::bmruntime::setDeviceMode(mode);
    ::testing::internal::CaptureStdout();
    SophgoInferenceSession session(sophgoSettings("int_outputs.accmodel"));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(session.getOutputTypes(),
              (std::vector<ElementDataType>{ElementDataType::FLOAT32, ElementDataType::INT8,
                                            ElementDataType::INT32}));
    auto buffer = session.infer({input.data()});
    ASSERT_EQ(expected.size(), 6u * 4 + 6u + 6u * 4);
    EXPECT_EQ(bytesOf(buffer, expected.size()),
              std::vector<unsigned char>(expected.begin(), expected.end()))
        << "float y, then int8 q, then int32 r, each in its own type";
  }
}

TEST_F(SophgoSessionTest, SameOutputsAsTheOnnxRuntimeSession) {
  auto model = readBytes(modelPath("conv_dynamic.onnx"));
  Context settings = vud::testing::ortSettings(model);
  settings["batch_size"] = std::int64_t{1};
  OnnxRuntimeInferenceSession direct(settings);
  ::testing::internal::CaptureStdout();
  SophgoInferenceSession wrapped(sophgoSettings("conv_dynamic.accmodel"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(direct.getInputShapes(), wrapped.getInputShapes());
  auto input = readBytes(modelPath("conv_dynamic.input.bin"));
  auto a = direct.infer({input.data()});
  auto b = wrapped.infer({input.data()});
  ASSERT_EQ(direct.getOutputShapes(), wrapped.getOutputShapes());
  EXPECT_EQ(bytesOf(a, 4 * 8 * 8 * 4), bytesOf(b, 4 * 8 * 8 * 4));
}

TEST_F(SophgoSessionTest, ConstructionFailures) {
  struct Case {
    std::string model;
    Call failing;
    int times;  // -1: the second call fails
    std::string error;
    const char* why;
  };
  const std::string missing = modelPath("missing.accmodel");
  const Case kCases[] = {
      {"two_inputs.accmodel", Call::kLaunch, 0, "Only single input models are supported now!",
       "one input only"},
      {"missing.accmodel", Call::kLaunch, 0,
       "load bmodel(" + missing + ") failed: " + missing + ": cannot be read",
       "no network to go on with"},
      {"conv_dynamic.accmodel", Call::kCreate, 1, "bmrt_create() failed!",
       "the process is not ended"},
      {"conv_dynamic.accmodel", Call::kDeviceRequest, 1, "bm_dev_request(0) failed, status 1",
       "checked"},
      {"conv_dynamic.accmodel", Call::kAllocate, 1,
       "bm_malloc_device_byte(8192) failed for output y, status 2",
       "sized for the largest stage"},
      {"conv_dynamic.accmodel", Call::kAllocate, -1, "bmrt_tensor() failed for input x",
       "the second allocation, after the output's"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    vud::bmruntime::resetControl();
    if (c.times >= 0) {
      vud::bmruntime::failNext(c.failing, c.times);
    } else {
      vud::bmruntime::failNext(c.failing, 1, 1);
    }
    ::testing::internal::CaptureStdout();
    const std::string error = vud::testing::runtimeErrorOf(
        [&] { SophgoInferenceSession session(sophgoSettings(c.model)); });
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, c.error);
    if (c.model == "missing.accmodel") {
      EXPECT_THAT(printed, ::testing::EndsWith("load bmodel(" + missing + ") failed\n"));
    }
  }
}

TEST_F(SophgoSessionTest, ModelsWithTensorsBeyondDeviceMemoryAreRefusedAtLoad) {
  vud::testing::TempDir dir;
  struct Case {
    std::vector<int> input;   // of stage 1; stage 0 is [1, 3, 8, 8]
    std::vector<int> output;  // of stage 1; stage 0 is [1, 4]
    std::string error;
  };
  const Case kCases[] = {
      {{2, 3, 8, 8}, {65536, 65536, 65536, 65536},
       "output \"y\" of stage 1 does not fit in device memory: [65536 65536 65536 65536] of "
       "4-byte elements"},
      // 2^63 bytes: more than a signed 64-bit count.
      {{1073741824, 1073741824, 2}, {2, 4},
       "input \"x\" of stage 1 does not fit in device memory: [1073741824 1073741824 2] of "
       "4-byte elements"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.error);
    vud::bmruntime::ModelFile model;
    model.name = "net";
    model.inputs = {{"x", BM_FLOAT32, 1.0f}};
    model.outputs = {{"y", BM_FLOAT32, 1.0f}};
    model.stages = {{{{1, 3, 8, 8}}, {{1, 4}}}, {{c.input}, {c.output}}};
    model.onnx = "never read";
    const std::string path = dir.file("large.accmodel");
    vud::bmruntime::writeModelFile(path, model);
    Context settings;
    settings["model_path"] = path;
    settings["batch_size"] = std::int64_t{1};
    ::testing::internal::CaptureStdout();
    const std::string error =
        vud::testing::runtimeErrorOf([&] { SophgoInferenceSession session(settings); });
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, "load bmodel(" + path + ") failed: " + path + ": " + c.error);
  }
}

TEST_F(SophgoSessionTest, FailedCallsThrowAndTheNextCallWorks) {
  ::testing::internal::CaptureStdout();
  SophgoInferenceSession session(sophgoSettings("conv_dynamic.accmodel"));
  ::testing::internal::GetCapturedStdout();
  auto input = readBytes(modelPath("conv_dynamic.input.bin"));
  auto good = bytesOf(session.infer({input.data()}), 4 * 8 * 8 * 4);

  ::testing::internal::CaptureStdout();
  vud::bmruntime::failNext(Call::kLaunch);
  EXPECT_THROW(session.infer({input.data()}), cv::Exception);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "bm_launch_tensor() failed=\n");

  vud::bmruntime::failNext(Call::kCopyToDevice);
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] { session.infer({input.data()}); }),
            "bm_memcpy_s2d() failed for input x, status 1");
  vud::bmruntime::failNext(Call::kSync);
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] { session.infer({input.data()}); }),
            "bm_thread_sync() failed, status 1");

  EXPECT_EQ(bytesOf(session.infer({input.data()}), 4 * 8 * 8 * 4), good);
}

TEST_F(SophgoSessionTest, TypeSizesFollowTheRuntime) {
  ::testing::internal::CaptureStdout();
  SophgoInferenceSession session(sophgoSettings("conv_dynamic.accmodel"));
  ::testing::internal::GetCapturedStdout();
  struct Case {
    ElementDataType type;
    std::uint64_t size;  // 0: unsupported
  };
  const Case kCases[] = {
      {ElementDataType::FLOAT16, 2}, {ElementDataType::FLOAT32, 4}, {ElementDataType::FLOAT64, 0},
      {ElementDataType::BOOL, 0},    {ElementDataType::INT4, 1},    {ElementDataType::UINT4, 1},
      {ElementDataType::INT8, 1},    {ElementDataType::UINT8, 1},   {ElementDataType::INT16, 2},
      {ElementDataType::UINT16, 2},  {ElementDataType::INT32, 4},   {ElementDataType::UINT32, 4},
      {ElementDataType::INT64, 0},   {ElementDataType::UINT64, 0},  {ElementDataType::BFLOAT16, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    if (c.size == 0) {
      vud::testing::expectThrowText<std::runtime_error>([&] { session.getTypeSize(c.type); },
                                                        "unsupported ElementDataType");
    } else {
      EXPECT_EQ(session.getTypeSize(c.type), c.size);
    }
  }
}

}  // namespace
}  // namespace vud::inference
