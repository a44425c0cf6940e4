/*
 * Runs small ONNX models through real sessions and checks what a caller sees: shapes and types,
 * the packed output buffer, batch changes, refused models and settings, and the text of runtime
 * errors. A test loads a model's bytes, builds settings that point to them and constructs the
 * session, so the byte vector has to live at least until the constructor returns. Output shapes
 * are read after infer, because they belong to the latest call. Where the process itself is under
 * test, as with files written by the runtime or an orderly exit, the session runs in a child
 * process.
 */
#include "vud/inference/onnxruntime_session.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <typeinfo>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vud/testing/child_process.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace vud::inference {
namespace {

using vud::data::context::v2::Context;
using vud::testing::modelPath;
using vud::testing::ortSettings;
using vud::testing::rassertOf;
using vud::testing::readBytes;

// Set in the environment of the child run.
constexpr const char* kChildFlag = "VUD_ORT_SESSION_CHILD";

// Reads a test file as an array of T in the machine's own byte order. Only whole elements are
// kept: 42 bytes read as float give 10 values and the last 2 bytes are dropped.
template <typename T>
std::vector<T> readValues(const std::string& file) {
  auto bytes = readBytes(modelPath(file));
  std::vector<T> values(bytes.size() / sizeof(T));
  // Copied instead of cast, so that the values are properly aligned for T and are real T objects.
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}


TEST(OnnxRuntimeSessionTest, OutputsArePackedBackToBackInModelOrder) {
  auto model = readBytes(modelPath("two_outputs.onnx"));
  auto session = std::make_unique<OnnxRuntimeInferenceSession>(ortSettings(model));
  EXPECT_EQ(session->getInputShapes(), (std::vector<Shape>{{1, 10}}));
  EXPECT_EQ(session->getDynamicBatchEnabled(), std::vector<bool>{false});
  EXPECT_EQ(session->getOutputTypes(),
            (std::vector<ElementDataType>{ElementDataType::FLOAT32, ElementDataType::INT64}));
  EXPECT_TRUE(session->getOutputShapes().empty()) << "no shapes before the first call";

  auto input = readValues<float>("two_outputs.input.bin");
  auto buffer = session->infer({input.data()});
  EXPECT_EQ(session->getOutputShapes(), (std::vector<Shape>{{1, 10}, {1, 4}}));
  // Adds up the packed size from the reported shapes and types: {1, 10} of FLOAT32 is 40 bytes and
  // {1, 4} of INT64 is 32, together 72 with no padding in between.
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < 2; ++k) {
    total += elementCount(session->getOutputShapes()[k]) *
             session->getTypeSize(session->getOutputTypes()[k]);
  }
  EXPECT_EQ(total, 72u);

  // The buffer stays the caller's after the session is gone.
  session.reset();
  auto expected = readValues<unsigned char>("two_outputs.expected.bin");
  ASSERT_EQ(expected.size(), 72u);
  EXPECT_EQ(std::vector<unsigned char>(buffer.get(), buffer.get() + 72), expected)
      << "y = 2x in bytes 0-39, z in bytes 40-71";
}

// The child of the test below: a model run in a process of its own, under
// the environment the test gave it.
TEST(OnnxRuntimeSessionChild, RunsAModel) {
  // In a normal run of the whole binary the flag is not set and the test skips itself; only the
  // parent test sets it for its child.
  if (std::getenv(kChildFlag) == nullptr) GTEST_SKIP() << "runs only as the child of a test";
  auto model = readBytes(modelPath("two_outputs.onnx"));
  OnnxRuntimeInferenceSession session(ortSettings(model));
  auto input = readValues<float>("two_outputs.input.bin");
  EXPECT_NE(session.infer({input.data()}), nullptr);
}

// The runtime's own files (a device identifier and an event database under
// the home folder, a session file in the temporary folder) are not written:
// a run with empty ones of its own leaves them empty.
TEST(OnnxRuntimeSessionTest, WritesNothingUnderHomeOrTheTemporaryFolder) {
  namespace fs = std::filesystem;
  vud::testing::TempDir dir;
  const fs::path home = fs::path(dir.path()) / "home";
  const fs::path tmp = fs::path(dir.path()) / "tmp";
  fs::create_directories(home);
  fs::create_directories(tmp);
  // Kept in the temporary folder's root, beside home and tmp and not inside them, so that the
  // child's log is not counted as a file the runtime wrote.
  const std::string log = dir.file("child.txt");
  // The switch unset as a user's shell has it; no sharding, or the one test
  // might fall into another shard.
  vud::testing::ChildProcess child(
      {"env", "-u", "ORT_DISABLE_TELEMETRY", "-u", "XDG_CACHE_HOME", "-u", "GTEST_SHARD_INDEX",
       "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_STATUS_FILE", "HOME=" + home.string(),
       "TMPDIR=" + tmp.string(), std::string(kChildFlag) + "=1",
       fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=OnnxRuntimeSessionChild.*"},
      log);
  const int status = child.wait();
  const std::vector<char> bytes = readBytes(log);
  const std::string output(bytes.begin(), bytes.end());
  // The exit code alone proves little: a child that skipped its test, or whose filter matched
  // none, also ends with 0. The search for the OK line makes sure that a model really ran.
  ASSERT_EQ(status, 0) << output;
  ASSERT_NE(output.find("[       OK ] OnnxRuntimeSessionChild.RunsAModel"), std::string::npos)
      << output;
  for (const fs::path& folder : {home, tmp}) {
    // Collects the paths instead of only counting them, so that a failure names each file or
    // folder that appeared.
    std::string found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      found += entry.path().string() + "\n";
    }
    EXPECT_EQ(found, "") << "under " << folder;
  }
}

TEST(OnnxRuntimeSessionTest, TypeSizesFollowTheRuntimeTable) {
  auto model = readBytes(modelPath("two_outputs.onnx"));
  OnnxRuntimeInferenceSession session(ortSettings(model));
  // One row for each element type checked; a size of 0 stands for a type that getTypeSize must
  // refuse by throwing, not for a returned 0.
  struct Case {
    ElementDataType type;
    std::uint64_t size;  // 0: unsupported
  };
  const Case kCases[] = {
      {ElementDataType::FLOAT16, 0}, {ElementDataType::FLOAT32, 4}, {ElementDataType::FLOAT64, 8},
      {ElementDataType::BOOL, 1},    {ElementDataType::INT4, 0},    {ElementDataType::UINT4, 0},
      {ElementDataType::INT8, 1},    {ElementDataType::UINT8, 1},   {ElementDataType::INT16, 2},
      {ElementDataType::UINT16, 2},  {ElementDataType::INT32, 4},   {ElementDataType::UINT32, 4},
      {ElementDataType::INT64, 8},   {ElementDataType::UINT64, 8},  {ElementDataType::BFLOAT16, 0},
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

// An open first dimension is filled from "batch_size" at construction and changed later by
// adjust_batch_size, and the next infer has to follow the new value.
TEST(OnnxRuntimeSessionTest, OpenBatchTakesTheSettingAndCanBeAdjusted) {
  auto model = readBytes(modelPath("conv_dynamic.onnx"));
  Context settings = ortSettings(model);
  settings["batch_size"] = std::int64_t{8};
  OnnxRuntimeInferenceSession session(settings);
  EXPECT_EQ(session.getInputShapes(), (std::vector<Shape>{{8, 3, 8, 8}}));
  EXPECT_EQ(session.getDynamicBatchEnabled(), std::vector<bool>{true});

  auto input = readValues<float>("conv_dynamic.input.bin");
  auto expected = readValues<float>("conv_dynamic.expected.bin");
  ASSERT_EQ(input.size(), 8u * 3 * 8 * 8);
  // Runs the first `batch` items of the same input and compares them with the start of the same
  // expected file, which works because each item's output does not depend on the others. Batch 2
  // compares 2 * 4 * 8 * 8 = 512 floats. The tolerance allows for rounding differences between
  // convolution kernels.
  auto check = [&](std::size_t batch) {
    auto buffer = session.infer({input.data()});
    ASSERT_EQ(session.getOutputShapes(),
              (std::vector<Shape>{{static_cast<std::int64_t>(batch), 4, 8, 8}}));
    const auto* out = reinterpret_cast<const float*>(buffer.get());
    for (std::size_t i = 0; i < batch * 4 * 8 * 8; ++i) {
      ASSERT_NEAR(out[i], expected[i], 1e-4) << "element " << i;
    }
  };
  check(8);

  // The first argument is the input's index, the second the new batch; an index past the last
  // input gives false and throws nothing.
  EXPECT_FALSE(session.adjust_batch_size(1, 2)) << "there is no input 1";
  EXPECT_TRUE(session.adjust_batch_size(0, 2));
  EXPECT_EQ(session.getInputShapes(), (std::vector<Shape>{{2, 3, 8, 8}}));
  // The runtime is told the smaller buffer: the first two items come back.
  check(2);
}

// With a fixed first dimension both calls return false, for the existing input 0 as for the
// missing input 5, and the shape stays as the model gives it.
TEST(OnnxRuntimeSessionTest, FixedBatchIsKeptAndCannotBeAdjusted) {
  auto model = readBytes(modelPath("two_outputs.onnx"));
  OnnxRuntimeInferenceSession session(ortSettings(model));
  EXPECT_FALSE(session.adjust_batch_size(0, 2));
  EXPECT_FALSE(session.adjust_batch_size(5, 2));
  EXPECT_EQ(session.getInputShapes(), (std::vector<Shape>{{1, 10}}));
}

TEST(OnnxRuntimeSessionTest, OpenSecondDimensionBecomesOne) {
  auto model = readBytes(modelPath("open_two.onnx"));
  Context settings = ortSettings(model);
  settings["batch_size"] = std::int64_t{4};
  OnnxRuntimeInferenceSession session(settings);
  EXPECT_EQ(session.getInputShapes(), (std::vector<Shape>{{4, 1, 80}}));
  // Four rows of 80 values. Index 81 is row 1, column 1, and index 80 its left neighbour, so the
  // checks below also show that rows are not shifted: 2.5 comes back unchanged while the -1 beside
  // it comes back as 0.
  std::vector<float> input(4 * 80, -1.0f);
  input[81] = 2.5f;
  auto buffer = session.infer({input.data()});
  EXPECT_EQ(session.getOutputShapes(), (std::vector<Shape>{{4, 1, 80}}));
  EXPECT_EQ(reinterpret_cast<const float*>(buffer.get())[81], 2.5f);
  EXPECT_EQ(reinterpret_cast<const float*>(buffer.get())[80], 0.0f);
}

// The number of nonzero values decides the output's second dimension, so two calls on one session
// give different shapes and getOutputShapes has to report the latest.
TEST(OnnxRuntimeSessionTest, OutputShapesAreThoseOfEachCall) {
  auto model = readBytes(modelPath("nonzero.onnx"));
  OnnxRuntimeInferenceSession session(ortSettings(model));
  std::vector<float> three = {0, 1, 0, 2, 0, 0, 3, 0};
  std::vector<float> one = {0, 0, 0, 0, 0, 0, 0, 7};
  auto first = session.infer({three.data()});
  EXPECT_EQ(session.getOutputShapes(), (std::vector<Shape>{{2, 3}}));
  // The result has one row for each input dimension and one column for each nonzero value. For
  // shape {2, 3} elements 0-2 are the row indices and 3-5 the column indices; the nonzero values
  // sit in columns 1, 3 and 6.
  const auto* columns = reinterpret_cast<const std::int64_t*>(first.get());
  EXPECT_EQ(std::vector<std::int64_t>(columns + 3, columns + 6), (std::vector<std::int64_t>{1, 3, 6}));
  auto second = session.infer({one.data()});
  EXPECT_EQ(session.getOutputShapes(), (std::vector<Shape>{{2, 1}}));
  // With shape {2, 1} element 0 is the row index and element 1 the column index, here 7.
  EXPECT_EQ(reinterpret_cast<const std::int64_t*>(second.get())[1], 7);
}

// Refusal happens in the constructor, so a caller never holds a session whose buffers it could not
// size.
TEST(OnnxRuntimeSessionTest, ModelsThatCannotBeServedAreRefused) {
  struct Case {
    const char* model;
    const char* error;
    const char* why;
  };
  const Case kCases[] = {
      {"string_input.onnx", "unsupported ONNXTensorElementDataType", "STRING input"},
      {"float16_input.onnx", "unsupported ONNXTensorElementDataType", "FLOAT16 input"},
      {"open_third.onnx",
       "OnnxRuntimeInferenceSession: input 'x' has an open dimension 2; only the first two may "
       "be open",
       "the element count would describe no real buffer"},
      {"sequence_output.onnx", "OnnxRuntimeInferenceSession: output 'y' is not a tensor",
       "a sequence has no buffer of its own"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.why);
    auto model = readBytes(modelPath(c.model));
    vud::testing::expectThrowText<std::runtime_error>(
        [&] { OnnxRuntimeInferenceSession session(ortSettings(model)); }, c.error);
  }
}

TEST(OnnxRuntimeSessionTest, SettingsErrors) {
  // This model has an open batch and the settings give no "batch_size", so the first construction
  // fails when that int64 is read.
  auto model = readBytes(modelPath("conv_dynamic.onnx"));
  const std::string mismatch = "Context type mismatch: ";
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { OnnxRuntimeInferenceSession session(ortSettings(model)); },
      mismatch + typeid(std::int64_t).name() + " was requested");
  // "batch_size" is missing here as well; the char* in the message shows that the model bytes are
  // asked for first.
  Context noModel = ortSettings(model);
  noModel.erase("model_buffer");
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { OnnxRuntimeInferenceSession session(noModel); },
      mismatch + typeid(char*).name() + " was requested");
}

TEST(OnnxRuntimeSessionTest, RuntimeErrorsCarryTheRuntimeMessage) {
  std::vector<char> notAModel = {'n', 'o', 't', ' ', 'a', ' ', 'm', 'o', 'd', 'e', 'l'};
  // The bytes are no model, so the runtime refuses them while it parses. The message has to be the
  // runtime's own, without the text of an assertion around it.
  auto [code, text] = rassertOf([&] { OnnxRuntimeInferenceSession s(ortSettings(notAModel)); });
  EXPECT_EQ(code, 0xa9c6bf42u);
  EXPECT_THAT(text, ::testing::HasSubstr("protobuf"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("Assertion failed")));

  // A failed run leaves the session as it was: too few input pointers
  // are refused before the runtime, a good call works afterwards.
  auto model = readBytes(modelPath("two_outputs.onnx"));
  OnnxRuntimeInferenceSession session(ortSettings(model));
  EXPECT_THROW(session.infer({}), std::runtime_error);
  std::vector<float> input(10, 1.0f);
  EXPECT_NE(session.infer({input.data()}), nullptr);
  EXPECT_EQ(session.getOutputShapes().size(), 2u);
}

// The runtime's session log shows the thread pools it was given.
TEST(OnnxRuntimeSessionTest, InterOpThreadsOnlyWithAnExecutionMode) {
  auto model = readBytes(modelPath("two_outputs.onnx"));
  // The mode decides whether "inter_op_num_threads" is passed on: with mode 0 the log has to show
  // a pool size of 0 although 4 was asked for, with mode 1 it shows 4. The space after the number
  // keeps 4 from matching 40.
  struct Case {
    std::int64_t mode;
    const char* pool;
  };
  const Case kCases[] = {{0, "inter_op_param:OrtThreadPoolParams { thread_pool_size: 0 "},
                         {1, "inter_op_param:OrtThreadPoolParams { thread_pool_size: 4 "}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    Context settings = ortSettings(model);
    settings["enable_session_log"] = true;
    settings["inter_op_num_threads"] = std::int64_t{4};
    settings["execution_mode"] = c.mode;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    { OnnxRuntimeInferenceSession session(settings); }
    // Read only after the block above has destroyed the session. Both streams are captured and
    // joined, so the test does not depend on which one the runtime logs to.
    const std::string log =
        ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::HasSubstr(c.pool));
  }
}

// A session still alive at program exit (leaked, or on a thread that
// outlives main) keeps the runtime it runs on: the exit is orderly.
TEST(OnnxRuntimeSessionTest, ProgramExitsWithASessionLeft) {
  auto model = readBytes(modelPath("conv_dynamic.onnx"));
  // In this style the death test starts the binary again and runs this test from its beginning in
  // the new process, instead of only forking a process that may already have threads. The session
  // below is leaked on purpose, so that std::exit runs the static destructors while its thread
  // pool still exists.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Context settings = ortSettings(model);
        settings["batch_size"] = std::int64_t{2};
        settings["intra_op_num_threads"] = std::int64_t{3};
        auto* session = new OnnxRuntimeInferenceSession(settings);
        std::vector<float> input(2 * 3 * 8 * 8, 0.5f);
        session->infer({input.data()});
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

#if defined(__x86_64__)
// The npm build for x64 exports the CUDA provider function but has no CUDA
// provider: the status it returns fails the construction.
TEST(OnnxRuntimeSessionTest, CudaOnTheCpuOnlyBuildIsARuntimeError) {
  auto model = readBytes(modelPath("two_outputs.onnx"));
  Context settings = ortSettings(model);
  settings["use_cuda"] = true;
  // The request for CUDA has to fail the construction; falling back to the CPU without a word
  // would leave the caller unaware.
  auto [code, text] = rassertOf([&] { OnnxRuntimeInferenceSession s(settings); });
  EXPECT_EQ(code, 0xa9c6bf42u) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("AppendExecutionProvider_Cuda"));
}
#endif

}  // namespace
}  // namespace vud::inference
