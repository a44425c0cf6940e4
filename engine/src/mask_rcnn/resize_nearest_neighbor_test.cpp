// The custom "ResizeNearestNeighbor" operator: its sampling, its runs inside
// the interpreter against numpy, and what its prepare and eval refuse.
#include <gtest/gtest.h>

#include <vector>

#include "mask_rcnn/mask_rcnn_test_support.h"
#include "mask_rcnn/ops.h"

namespace mask_rcnn_resize_test {

using namespace mask_rcnn_testing;
using vud::processing::ops::ResizeNearestNeighbor;

// value = 10 · row + column, two channels apart by 100.
template <class T>
void expectCornerAlignedRounding() {
  // The largest value is 10 + 1 + 100 = 111, which still fits uint8_t, so both element types can
  // use the same pattern.
  std::vector<T> input(2 * 2 * 2);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c)
      for (int k = 0; k < 2; ++k)
        input[static_cast<size_t>((r * 2 + c) * 2 + k)] = T(10 * r + c + 100 * k);
  std::vector<T> output(3 * 3 * 2);
  ResizeNearestNeighbor<T>(input.data(), output.data(), 2, 2, 3, 3, 2);
  // Scale 1/2: 0 -> 0, 0.5 -> 1 (away from zero), 1 -> 1.
  const int source[3] = {0, 1, 1};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 2; ++k)
        EXPECT_EQ(output[static_cast<size_t>((i * 3 + j) * 2 + k)],
                  T(10 * source[i] + source[j] + 100 * k))
            << i << ", " << j << ", " << k;
}

TEST(MaskRcnnResize, TwoByTwoToThreeByThreeTakesRowsZeroOneOne) {
  expectCornerAlignedRounding<float>();
  expectCornerAlignedRounding<uint8_t>();
}

// Runs a stored model on stored input bytes and compares the result with stored expected bytes. T
// must match the storage type of the model's tensors.
template <class T>
void expectModelMatchesNumpy(const std::string& name) {
  auto proxy = loadProxy(name + ".tflite");
  // Fetched through its index because the proxy's name map holds pointers to const, and the test
  // writes the input directly.
  tflite::TfLiteTensor* input = proxy->interpreter->tensor(proxy->indices.at("input"));
  const std::vector<T> values = readValues<T>(modelPath(name + ".input.bin"));
  const std::vector<T> expected = readValues<T>(modelPath(name + ".expected.bin"));
  // Stops before the copy when the file and the tensor differ in size, which would otherwise read
  // or write out of bounds.
  ASSERT_EQ(values.size() * sizeof(T), input->bytes);
  std::memcpy(input->data.raw, values.data(), input->bytes);
  ASSERT_EQ(proxy->interpreter->Invoke(), tflite::kTfLiteOk);
  const tflite::TfLiteTensor* output = proxy->tensors.at("output");
  ASSERT_EQ(expected.size() * sizeof(T), output->bytes);
  const T* got = reinterpret_cast<const T*>(output->data.raw);
  // Exact equality suits floats too, because the operator copies elements and never interpolates.
  EXPECT_EQ(std::vector<T>(got, got + expected.size()), expected);
}

TEST(MaskRcnnResize, ModelsRunInTheInterpreterAsNumpySamples) {
  // The row scale is 4 / 10 = 0.4 and the column scale 6 / 2 = 3, so the columns read are 0, 3 and
  // 6.
  expectModelMatchesNumpy<float>("resize_nn_float");    // 5 x 7 to 11 x 3
  // A single output row takes the other branch of the scale and reads row 0. The column scale is 3
  // / 8, which reads columns 0, 0, 1, 1, 2, 2, 2, 3, 3.
  expectModelMatchesNumpy<uint8_t>("resize_nn_uint8");  // 6 x 4 to 1 x 9
}

TEST(MaskRcnnResize, PrepareRefusesWithItsEqualityMessage) {
  struct Case {
    const char* model;
    const char* message;
  };
  // The checks run in order and the first failure ends Prepare, so ranks 4 and 3 are reported as
  // unequal before either is compared with 4. The brackets hold the values found.
  const Case kCases[] = {
      {"resize_nn_three_inputs", " NumInputs(node) != 2 (3 != 2)"},
      {"resize_nn_ranks", " NumDimensions(input) != NumDimensions(output) (4 != 3)"},
      {"resize_nn_rank3", " NumDimensions(input) != 4 (3 != 4)"},
      {"resize_nn_channels", " SizeOfDimension(input, 3) != SizeOfDimension(output, 3) (3 != 4)"},
      {"resize_nn_batch2", " SizeOfDimension(input, 0) != 1 (2 != 1)"},
      {"resize_nn_types", " input->type != output->type (1 != 3)"},
      {"resize_nn_two_outputs", " NumOutputs(node) != 1 (2 != 1)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.model);
    testing::internal::CaptureStderr();
    // Prepare runs inside AllocateTensors, so its refusal comes out as the loader's exception and
    // no Invoke is needed.
    const std::string refusal = runtimeError([&] { loadProxy(std::string(c.model) + ".tflite"); });
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string prefix = "Failed to allocate tensors: ";
    ASSERT_EQ(refusal.rfind(prefix, 0), 0u) << refusal;
    const std::string message = refusal.substr(prefix.size());
    // "<this source file>:<line> <expression> != <expression> (<values>)"
    const std::string file = "resize_nearest_neighbor.cpp:";
    const size_t at = message.find(file);
    ASSERT_NE(at, std::string::npos) << message;
    const std::string rest = message.substr(at + file.size());
    // The line number moves whenever the operator's source is edited, so the test asks only that
    // digits are there and compares what follows them.
    const size_t digits = rest.find_first_not_of("0123456789");
    EXPECT_GT(digits, 0u) << message;
    EXPECT_EQ(rest.substr(digits), c.message);
    // The reporter both prints the message and keeps it for the exception, so the two texts must
    // agree apart from the newline.
    EXPECT_EQ(err, message + "\n");
  }
}

TEST(MaskRcnnResize, PrepareRefusesAnAbsentInput) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(runtimeError([&] { loadProxy("resize_nn_absent_input.tflite"); }),
            "Failed to allocate tensors: ResizeNearestNeighbor: input 0 is absent");
  // Ends the capture; the printed text is not examined here.
  testing::internal::GetCapturedStderr();
}

// An int32 input and output have equal types, so Prepare accepts them and loading succeeds. The
// failure comes only from the default branch of Eval.
TEST(MaskRcnnResize, EvalOfAnotherTypeFailsWithoutAMessage) {
  auto proxy = loadProxy("resize_nn_int32.tflite");
  testing::internal::CaptureStderr();
  EXPECT_EQ(proxy->interpreter->Invoke(), tflite::kTfLiteError);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace mask_rcnn_resize_test
