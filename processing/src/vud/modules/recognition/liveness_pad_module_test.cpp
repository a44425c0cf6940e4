// The PAD stage and the CB1 and CB2 classifiers on generated networks: the
// PAD network gives the plane means of its input, CB1 a logistic of a fixed
// weighted sum, CB2 a fixed combination or a constant.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/modules/recognition/face_test_faces.h"
#include "vud/modules/recognition/liveness_classifier_modules.h"
#include "vud/modules/recognition/liveness_pad_module.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace liveness_pad_test {

using vud::data::context::v2::Context;
using vud::testing::modelPath;
using vud::testing::pictureData;
using vud::testing::plainModelSettings;
using vud::testing::rassertOf;
using vud::testing::runtimeErrorOf;
using Expected = std::pair<std::uint32_t, std::string>;

// The buffer carries no length, so the caller must pass the number of values the network is known
// to give.
std::vector<float> padOutput(const Context& data, std::size_t count) {
  const auto* values = reinterpret_cast<const float*>(
      data["output_ptr"].get<std::shared_ptr<unsigned char>>().get());
  return std::vector<float>(values, values + count);
}

// Used with single-colour or half-filled crops, whose plane means can be worked out by hand. A
// wrong count returns from here before any element is read.
void expectMeans(const std::vector<float>& got, float a, float b, float c) {
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NEAR(got[0], a, 1e-5);
  EXPECT_NEAR(got[1], b, 1e-5);
  EXPECT_NEAR(got[2], c, 1e-5);
}

Context boxed(double x1, double y1, double x2, double y2) {
  Context object;
  object["bbox"] = Context{x1, y1, x2, y2};
  return object;
}

// Covers data without "objects", where the whole frame is cut. Nothing may be printed, since the
// notice belongs to box crops.
TEST(LivenessPadModule, WholeFrameGreyAndFloatPictures) {
  LivenessPadModule pad(plainModelSettings("lv_pad_mean.onnx"));
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // 51, 102 and 204 are 0.2, 0.4 and 0.8 of 255, and 2v - 1 makes them -0.6, -0.2 and 0.6. Three
  // different values would also show a swapped channel order.
  Context colour = pictureData(cv::Mat(30, 50, CV_8UC3, cv::Scalar(51, 102, 204)));
  pad(colour);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // (v / 255 - 0.5) / 0.5, planes in the picture's own order.
  expectMeans(padOutput(colour, 3), -0.6f, -0.2f, 0.6f);
  EXPECT_FALSE(colour.contains("objects@input"));

  // One grey level of 51 must appear in each of the three planes.
  Context grey = pictureData(cv::Mat(30, 50, CV_8UC1, cv::Scalar(51)));
  pad(grey);
  expectMeans(padOutput(grey, 3), -0.6f, -0.6f, -0.6f);

  // Float samples skip the division by 255 and are not clamped: 0.75 gives 0.5, 0.5 gives 0, and
  // 2.0 gives 3.0, outside the usual -1 to 1.
  Context floats = pictureData(cv::Mat(30, 50, CV_32FC3, cv::Scalar(0.75, 0.5, 2.0)));
  pad(floats);
  expectMeans(padOutput(floats, 3), 0.5f, 0.0f, 3.0f);
}

TEST(LivenessPadModule, BoxCropsClampedInEitherCornerOrder) {
  // Plane 0 is 255 inside x 20..59, y 10..49 of a 100 x 100 frame, 0
  // elsewhere; plane 1 is 0 everywhere.
  cv::Mat frame(100, 100, CV_8UC3, cv::Scalar::all(0));
  frame(cv::Rect(20, 10, 40, 40)).setTo(cv::Scalar(255, 0, 0));
  // The same stage runs all the cases, so the single captured line proves that the notice is given
  // per stage and not per object.
  LivenessPadModule pad(plainModelSettings("lv_pad_mean.onnx"));
  struct Case {
    Context object;
    float plane0;
  };
  // A crop exactly on the bright square has mean 1 after normalisation, and any dark column would
  // lower it. In the last case 40 of 80 columns are bright: mean 0.5, normalised to 0.
  const Case cases[] = {
      {boxed(0.2, 0.1, 0.6, 0.5), 1.0f},
      {boxed(0.6, 0.5, 0.2, 0.1), 1.0f},
      {boxed(0.2, 0.1, 1.3, 0.5), 0.0f},  // clamped to x 20..99: half bright
  };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(vud::testing::show(c.object));
    Context data = pictureData(frame);
    data["objects"].push_back(c.object);
    pad(data);
    expectMeans(padOutput(data, 3), c.plane0, -1.0f, -1.0f);
  }
  const std::string noted = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(noted, "liveness PAD stage: objects without key points are cut by their box\n")
      << "one line, once";

  // Without "objects@current_id" object 0 is cut.
  Context two = pictureData(frame);
  two["objects"].push_back(boxed(0.2, 0.1, 0.6, 0.5));
  // The second box covers 70 to 89 on both axes, wholly dark, so plane 0 tells which object was
  // cut: 1 for object 0, -1 for object 1.
  two["objects"].push_back(boxed(0.7, 0.7, 0.9, 0.9));
  pad(two);
  expectMeans(padOutput(two, 3), 1.0f, -1.0f, -1.0f);
  // The context is used again: its picture must still be there after the first run, and the new
  // output must replace the old "output_ptr".
  two["objects@current_id"] = 1;
  pad(two);
  expectMeans(padOutput(two, 3), -1.0f, -1.0f, -1.0f);
}

TEST(LivenessPadModule, KeyPointsAlignTheCrop) {
  LivenessPadModule pad(plainModelSettings("lv_pad_mean.onnx"));
  Context data = pictureData(cv::Mat(200, 200, CV_8UC3, cv::Scalar(51, 102, 204)));
  Context face;
  face["keypoints"] =
      face_test::fdaKeypoints({{{80, 90}, {120, 90}, {100, 110}, {85, 130}, {115, 130}}}, 200, 200);
  // The box of 2 x 2 pixels stands beside the key points, which take precedence. The colour is
  // uniform, so the means hold only if the warped crop brings in no other fill value.
  face["bbox"] = Context{0.0, 0.0, 0.01, 0.01};
  data["objects"].push_back(face);
  pad(data);
  expectMeans(padOutput(data, 3), -0.6f, -0.2f, 0.6f);
}

TEST(LivenessPadModule, FailuresKeepTheCallersData) {
  LivenessPadModule pad(plainModelSettings("lv_pad_mean.onnx"));
  const Expected channels(
      0x11561384,
      "Assertion failed (Need 1 or 3 channels image (Gray or RGB)), error code: 0x11561384.");
  // The object carries a box and an earlier verdict, so the failure comes after the crop, and the
  // checks below show that neither the picture nor the verdict was touched and no input was
  // queued.
  Context four = pictureData(cv::Mat(30, 50, CV_8UC4, cv::Scalar::all(9)));
  four["objects"].push_back(boxed(0.1, 0.1, 0.9, 0.9));
  four["objects"][0L]["liveness"]["value"] = "REAL";
  EXPECT_EQ(rassertOf([&] { pad(four); }), channels);
  EXPECT_TRUE(four.contains("image"));
  EXPECT_EQ(four["objects"][0L]["liveness"]["value"].get<std::string>(), "REAL");
  EXPECT_FALSE(four.contains("objects@input"));

  // The picture is fine here and the network wants four planes; the assertion tests both counts,
  // so the message is the same.
  LivenessPadModule fourPlanes(plainModelSettings("lv_pad_four.onnx"));
  Context colour = pictureData(cv::Mat(30, 50, CV_8UC3, cv::Scalar::all(9)));
  EXPECT_EQ(rassertOf([&] { fourPlanes(colour); }), channels);

  Context deep = pictureData(cv::Mat(30, 50, CV_16UC3, cv::Scalar::all(9)));
  EXPECT_EQ(
      rassertOf([&] { pad(deep); }),
      Expected(
          0x11113333,
          "Assertion failed (only 8U and 32F image types are suported), error code: 0x11113333."));
  // A null output is passed straight to postprocess, which must fail before it writes anything.
  EXPECT_EQ(rassertOf([&] { pad.postprocess(nullptr, colour); }),
            Expected(0x07656a9c, "Error 'No buffer', error code: 0x07656a9c."));
}

// Allocates with malloc and frees with std::free, the same kind of buffer the PAD stage leaves
// under "output_ptr".
std::shared_ptr<unsigned char> floats(const std::vector<float>& v) {
  void* block = std::malloc(v.size() * sizeof(float));
  std::memcpy(block, v.data(), v.size() * sizeof(float));
  return std::shared_ptr<unsigned char>(static_cast<unsigned char*>(block), std::free);
}

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

// Checks the hand-over between the stages: CB1 consumes "output_ptr" and adds its score to
// "output_data" beside what is already there.
TEST(LivenessClassifiers, CB1TakesThePadOutputAndWritesItsScore) {
  struct Case {
    const char* model;
    double expected;
  };
  // The first sum is 0.1 - 0.1 - 0.6 + 0.1 = -0.5, a score of about 0.378. A NaN from the network
  // is passed on as the score and not turned into an error, so later code has to expect it.
  const Case cases[] = {
      {"lv_cb1.onnx", sigmoid(0.5 * 0.2 - 0.25 * 0.4 + 1.0 * -0.6 + 0.1)},
      {"lv_cb1_wide.onnx", 0.25},  // element 0 of [1, 4]
      {"lv_cb1_nan.onnx", std::numeric_limits<double>::quiet_NaN()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    LivenessCB1Module cb1(plainModelSettings(c.model));
    Context data;
    data["output_ptr"] = floats({0.2f, 0.4f, -0.6f});
    // An unrelated member of "output_data" shows that the score is added by key and the object is
    // not rebuilt.
    data["output_data"]["kept"] = 1.5;
    cb1(data);
    EXPECT_FALSE(data.contains("output_ptr"));
    EXPECT_FALSE(data.contains("objects@input"));
    EXPECT_EQ(data["output_data"]["kept"].get<double>(), 1.5);
    const double score = data["output_data"]["pad_1_result"].get<double>();
    // NaN equals nothing, itself included, so EXPECT_NEAR would fail and the case needs its own
    // test.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(score));
    } else {
      EXPECT_NEAR(score, c.expected, 1e-6);
    }
  }
  // The batch model can be built; it is the run that refuses it.
  LivenessCB1Module batch(plainModelSettings("lv_cb1_batch.onnx"));
  Context data;
  data["output_ptr"] = floats({0.2f, 0.4f, -0.6f});
  EXPECT_EQ(rassertOf([&] { batch(data); }),
            Expected(0xcb64809a,
                     "Assertion failed (batch output not supported yet), error code: 0xcb64809a."));
  EXPECT_EQ(rassertOf([&] { batch.postprocess(nullptr, data); }),
            Expected(0x07656a9c, "Error 'No buffer', error code: 0x07656a9c."));
}

TEST(LivenessClassifiers, CB2FusesTheTwoFloatsAndKeepsThem) {
  LivenessCB2Module cb2(plainModelSettings("lv_cb2.onnx"));
  Context data;
  data["output_data"]["two_liveneses_result"] = std::vector<float>{0.4f, 0.8f};
  cb2(data);
  // The weights give 0.1 + 0.6 = 0.7; with the two inputs exchanged it would be 0.5, so their
  // order matters.
  EXPECT_NEAR(data["output_data"]["pad_confidence"].get<double>(), 0.25 * 0.4 + 0.75 * 0.8, 1e-6);
  // Unlike CB1's "output_ptr", the input pair stays in the data after the run.
  EXPECT_EQ(data["output_data"]["two_liveneses_result"].get<std::vector<float>>(),
            (std::vector<float>{0.4f, 0.8f}));

  Context doubles;
  // A list of doubles is not converted: the stage asks for a std::vector<float>, whose ABI type
  // name appears in the message.
  doubles["output_data"]["two_liveneses_result"] = Context{0.4, 0.8};
  EXPECT_EQ(runtimeErrorOf([&] { cb2(doubles); }),
            "Context type mismatch: St6vectorIfSaIfEE was requested");
  EXPECT_TRUE(doubles["output_data"].contains("two_liveneses_result"))
      << "the caller keeps its data";
  Context three;
  // The number of values must equal the model's input size; a longer vector is refused and not cut
  // short.
  three["output_data"]["two_liveneses_result"] = std::vector<float>{0.1f, 0.2f, 0.3f};
  EXPECT_EQ(runtimeErrorOf([&] { cb2(three); }),
            "liveness CB2 stage: \"two_liveneses_result\" holds 3 values, the model takes 2");
}

// Both stages read element 0 of their output, so a [1, 0] shape is refused in the constructor,
// before any data is involved.
TEST(LivenessClassifiers, ModelsWithoutAnOutputElementAreRefused) {
  EXPECT_EQ(runtimeErrorOf([] { LivenessCB1Module m(plainModelSettings("lv_cb1_empty.onnx")); }),
            "liveness CB1 stage: the model " + modelPath("lv_cb1_empty.onnx") +
                " gives a first output of shape [1, 0]; it needs [1, K] with K at least 1");
  EXPECT_EQ(runtimeErrorOf([] { LivenessCB2Module m(plainModelSettings("lv_cb2_empty.onnx")); }),
            "liveness CB2 stage: the model " + modelPath("lv_cb2_empty.onnx") +
                " gives a first output of shape [1, 0]; it needs [1, K] with K at least 1");
}

}  // namespace liveness_pad_test
}  // namespace vud::modules
