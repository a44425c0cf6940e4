// The liveness base stage and the two-scale check on generated networks:
// constant class scores, and reporters whose class-1 probability tells a
// statistic of the crop they were given.
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/recognition/face_test_faces.h"
#include "vud/modules/recognition/liveness_base_module.h"
#include "vud/modules/recognition/liveness_detection_module.h"
#include "vud/testing/context_text.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rect_scale.h"

namespace vud::modules {
namespace liveness_detection_test {

using liveness_detail::Box;
using vud::data::context::v2::Context;
using vud::testing::modelPath;
using vud::testing::pictureData;
using vud::testing::plainModelSettings;
using vud::testing::rassertOf;
using vud::testing::runtimeErrorOf;

// What a reporter network measured, from its class-1 probability.
double reported(double p) { return 4096.0 * std::log(p / (1.0 - p)); }

// Runs the stage on a context of its own, so nothing from an earlier call can show in the score.
// The result is read from object 0, which the stage creates, since the picture data is passed in
// without any detections.
double baseScore(LivenessBaseModule& stage, const cv::Mat& picture) {
  Context data = pictureData(picture);
  stage(data);
  return data["objects"][0L]["liveness"].get<double>();
}

// Covers both halves of the stage's output rule: the probability is taken from class 1, and a run
// leaves one object holding nothing but "liveness", whatever the list held before.
TEST(LivenessBaseModule, ClassOneOfTheShiftedSoftmaxReplacesObjects) {
  struct Case {
    const char* model;
    double expected;
  };
  // Each expected value is 1 / (1 + exp(-d)) for a class-1 lead of d: d = 0 gives 0.5, d = ln 3
  // gives 1 / (1 + 1/3) = 0.75, d = 1 gives about 0.731. Subtracting the largest score before the
  // exponential leaves d unchanged and keeps large scores from overflowing.
  for (const Case& c : {Case{"lv_base_0_0.onnx", 0.5}, Case{"lv_base_0_ln3.onnx", 0.75},
                        Case{"lv_base_big.onnx", 1.0 / (1.0 + std::exp(-1.0))}}) {
    SCOPED_TRACE(c.model);
    LivenessBaseModule stage(plainModelSettings(c.model));
    Context data = pictureData(cv::Mat(40, 30, CV_8UC3, cv::Scalar::all(7)));
    // Three earlier objects, each with a liveness of 0.125 and an id, tell replacing from
    // appending: appending would leave four entries, and reusing an old one would leave its id
    // behind.
    for (int i = 0; i < 3; ++i)
      data["objects"].push_back(Context{{"liveness", 0.125}, {"id", std::int64_t{i}}});
    stage(data);
    ASSERT_EQ(data["objects"].size(), 1u) << vud::testing::show(data["objects"]);
    const double p = data["objects"][0L]["liveness"].get<double>();
    EXPECT_EQ(data["objects"][0L].size(), 1u);
    EXPECT_NEAR(p, c.expected, 1e-7);
    // A double that survives the trip through float unchanged carries no more than single
    // precision, so callers comparing scores must allow for float rounding.
    EXPECT_EQ(p, static_cast<double>(static_cast<float>(p))) << "rounded to single precision";
    EXPECT_FALSE(data.contains("objects@input"));
  }
  LivenessBaseModule stage(plainModelSettings("lv_base_0_0.onnx"));
  Context data = pictureData(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(7)));
  data["objects"].push_back(Context{{"id", std::int64_t{4}}});
  const Context before = data["objects"];
  // postprocess is called directly because a normal run gives it a real buffer. With a null output
  // the existing list must survive, id included.
  stage.postprocess(nullptr, data);
  EXPECT_EQ(data["objects"], before) << "a null output writes nothing";
}

// The pictures are of one colour, so resizing cannot change the plane means and the reporters give
// back the sample values themselves.
TEST(LivenessBaseModule, FeedsUnscaledValuesInTheImagesChannelOrder) {
  LivenessBaseModule plane0(plainModelSettings("lv_base_mean_x.onnx"));
  LivenessBaseModule plane1(plainModelSettings("lv_base_mean_y.onnx"));
  const cv::Mat colour(50, 60, CV_8UC3, cv::Scalar(200, 20, 30));
  // A first plane of 200 rules out both a division by 255 and a swap of the outer channels, which
  // would report 30. The tolerance covers float rounding: near p = 0.5 an error of 3e-8 grows by 4
  // * 4096 to about 0.0005.
  EXPECT_NEAR(reported(baseScore(plane0, colour)), 200.0, 0.01);
  EXPECT_NEAR(reported(baseScore(plane1, colour)), 20.0, 0.01);
  // A grey picture has no second channel of its own; 120 in plane 1 shows that the single channel
  // is repeated across the planes.
  const cv::Mat grey(50, 60, CV_8UC1, cv::Scalar(120));
  EXPECT_NEAR(reported(baseScore(plane1, grey)), 120.0, 0.01);
  // Float samples pass through as they are: 1000 is neither clamped to 255 nor scaled.
  const cv::Mat floats(50, 60, CV_32FC3, cv::Scalar(0.5, 1000.0, 0));
  EXPECT_NEAR(reported(baseScore(plane1, floats)), 1000.0, 0.01);
}

TEST(LivenessBaseModule, RefusesPicturesAndModelsOutsideItsContract) {
  LivenessBaseModule stage(plainModelSettings("lv_base_0_0.onnx"));
  // Returns the assertion's code and text as a pair, so each refusal below is checked on both.
  const auto run = [](LivenessBaseModule& s, const cv::Mat& picture) {
    return rassertOf([&] {
      Context data = pictureData(picture);
      s(data);
    });
  };
  using Expected = std::pair<std::uint32_t, std::string>;
  EXPECT_EQ(
      run(stage, cv::Mat(8, 8, CV_16UC3, cv::Scalar::all(1))),
      Expected(
          0x7a11d233,
          "Assertion failed (only 8U and 32F image types are suported), error code: 0x7a11d233."));
  const Expected channels(0x11561385,
                          "Assertion failed (Need 3 channel image (RGB)), error code: 0x11561385.");
  EXPECT_EQ(run(stage, cv::Mat(8, 8, CV_8UC4, cv::Scalar::all(1))), channels);
  // Here the picture is valid and the network is the one with a different channel count; the same
  // assertion covers both sides.
  LivenessBaseModule four(plainModelSettings("lv_base_four.onnx"));
  EXPECT_EQ(run(four, cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1))), channels);
  // Construction stands outside the checked call: a batch model is accepted when it is built and
  // refused only when it is run.
  LivenessBaseModule batch(plainModelSettings("lv_base_batch.onnx"));
  EXPECT_EQ(run(batch, cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1))),
            Expected(0xcb64809c,
                     "Assertion failed (batch output not supported yet), error code: 0xcb64809c."));
  // A model with a single class score is refused by the constructor, before any picture, because
  // class 1 must exist for the score to be read.
  EXPECT_EQ(
      runtimeErrorOf([] { LivenessBaseModule one(plainModelSettings("lv_base_one.onnx")); }),
      "liveness base stage: the model " + modelPath("lv_base_one.onnx") +
          " gives a first output of shape [1, 1]; it needs [1, N] with at least 2 class scores");
}

TEST(LivenessScaledBox, GrowsInSinglePrecisionWhileStrictlyInsideTheFrame) {
  struct Case {
    Box base;
    Box at27;
    Box at40;
  };
  // The first box has room on all sides and reaches side 279 at 2.7 and 409 at 4.0, so the result
  // is not simply 270 or 400. The second grows by 10 on each side, lands on corner 0, 0 and stops
  // at 120 for both scales. The third starts at the corner and cannot grow at all.
  const Case cases[] = {
      {{500, 300, 100, 100}, {411, 211, 279, 279}, {346, 146, 409, 409}},
      {{10, 10, 100, 100}, {0, 0, 120, 120}, {0, 0, 120, 120}},
      {{0, 0, 50, 50}, {0, 0, 50, 50}, {0, 0, 50, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base.x);
    EXPECT_TRUE(liveness_detail::scaledBox(c.base, 2.7f, 1920, 1080) == c.at27);
    EXPECT_TRUE(liveness_detail::scaledBox(c.base, 4.0f, 1920, 1080) == c.at40);
  }
  // A box that would touch the last column is not taken.
  EXPECT_TRUE(liveness_detail::scaledBox({5, 5, 10, 10}, 4.0f, 16, 100) == (Box{5, 5, 10, 10}));
  // A scale of 1 is the lower end: the box comes back unchanged although it has room to grow.
  EXPECT_TRUE(liveness_detail::scaledBox({500, 300, 100, 100}, 1.0f, 1920, 1080) ==
              (Box{500, 300, 100, 100}));
}

// The module's boxes are the shared enlargement's, over squares in every
// position of a small frame.
TEST(LivenessScaledBox, IsTheSharedEnlargementOfItsSquare) {
  // Positions run up to x = 63 and y = 45 in a 64 x 48 frame, so a square of side 23 may reach
  // column 86. The two functions must therefore agree on squares that already cross the border as
  // well as on those inside, over 3520 combinations in all.
  for (int side : {4, 9, 10, 23}) {
    for (int x = 0; x < 64; x += 3) {
      for (int y = 0; y < 48; y += 5) {
        for (float scale : {1.0f, 1.1f, 2.7f, 4.0f}) {
          const cv::Rect grown = vud::getRectScale({x, y, side, side}, {64, 48}, scale);
          const Box box = liveness_detail::scaledBox({x, y, side, side}, scale, 64, 48);
          EXPECT_TRUE(box == (Box{grown.x, grown.y, grown.width, grown.height}))
              << side << " at " << x << ", " << y << " by " << scale;
        }
      }
    }
  }
}

Context settingsOf(const std::string& first, const std::string& second,
                   const Context& extra = Context()) {
  Context s = plainModelSettings(first);
  // The two-scale module reads one path per scale, so the single-model key is taken out rather
  // than left beside them.
  s.erase("model_path");
  s["model_scale2.7_path"] = modelPath(first);
  s["model_scale4.0_path"] = modelPath(second);
  // Extras are written last, so an extra key replaces a default of the same name; an extra that is
  // not an object adds nothing.
  if (extra.isObject()) {
    for (const auto& [key, value] : extra.items()) s[key] = value;
  }
  return s;
}

// A face whose key points span the square (x, y, side, side).
Context faceAt(int x, int y, int side, int width, int height) {
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  const float s = static_cast<float>(side);
  Context face;
  face["class"] = "face";
  // Four points sit on the corners and the third on the centre. For (40, 30) with side 50 they are
  // (40, 30), (90, 30), (65, 55), (40, 80) and (90, 80), so their extent is exactly the square.
  face["keypoints"] = face_test::fdaKeypoints(
      {{{fx, fy}, {fx + s, fy}, {fx + s / 2, fy + s / 2}, {fx, fy + s}, {fx + s, fy + s}}}, width,
      height);
  return face;
}

TEST(LivenessDetectionModule, CropsAreTheEnlargedBoxes) {
  // Red = column, green = row: a reporter of one plane tells where its crop
  // came from. The boxes of the table fit this frame as they fit 1920 x
  // 1080 (a smaller frame keeps the copies per object cheap).
  const int width = 800;
  const int height = 600;
  cv::Mat columns(1, width, CV_32F);
  cv::Mat rows(height, 1, CV_32F);
  for (int x = 0; x < columns.cols; ++x) columns.at<float>(0, x) = static_cast<float>(x);
  for (int y = 0; y < rows.rows; ++y) rows.at<float>(y, 0) = static_cast<float>(y);
  cv::Mat frame;
  // The planes are merged in OpenCV's blue, green, red order: zeros, row numbers, column numbers.
  // After the swap to RGB, plane 0 holds columns and plane 1 holds rows, which is what the x and y
  // reporters read.
  cv::merge(std::vector<cv::Mat>{cv::Mat::zeros(height, width, CV_32F), cv::repeat(rows, 1, width),
                                 cv::repeat(columns, height, 1)},
            frame);
  cv::Mat rgb;
  cv::cvtColor(frame, rgb, cv::COLOR_BGR2RGB);
  struct Case {
    Box base;
    Box boxes[2];
  };
  const Case cases[] = {
      {{500, 300, 100, 100}, {{411, 211, 279, 279}, {346, 146, 409, 409}}},
      {{10, 10, 100, 100}, {{0, 0, 120, 120}, {0, 0, 120, 120}}},
      {{0, 0, 50, 50}, {{0, 0, 50, 50}, {0, 0, 50, 50}}},
  };
  const char* reporters[4] = {"lv_base_mean_x.onnx", "lv_base_span_x.onnx", "lv_base_mean_y.onnx",
                              "lv_base_span_y.onnx"};
  // Eight modules, the four reporters in the 2.7 slot first and then the same four in the 4.0
  // slot, so index scale * 4 + r finds one. The other slot holds a constant 0.5 network, which
  // keeps its crop out of the result.
  std::vector<std::unique_ptr<LivenessDetectionModule>> modules;
  for (int scale = 0; scale < 2; ++scale) {
    for (const char* r : reporters) {
      modules.push_back(std::make_unique<LivenessDetectionModule>(
          scale == 0 ? settingsOf(r, "lv_base_0_0.onnx") : settingsOf("lv_base_0_0.onnx", r)));
    }
  }
  for (const Case& c : cases) {
    Context data = pictureData(frame);
    data["objects"].push_back(faceAt(c.base.x, c.base.y, c.base.width, frame.cols, frame.rows));
    for (int scale = 0; scale < 2; ++scale) {
      const Box& b = c.boxes[scale];
      cv::Mat crop;
      // The reference crop goes through the same 80 x 80 bilinear step, since that resize shrinks
      // the span slightly and raw box edges would not match.
      cv::resize(rgb(cv::Rect(b.x, b.y, b.width, b.height)), crop, cv::Size(80, 80), 0, 0,
                 cv::INTER_LINEAR);
      for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(std::to_string(c.base.x) + " scale " + std::to_string(scale) + " " +
                     reporters[r]);
        cv::Mat plane;
        cv::extractChannel(crop, plane, r < 2 ? 0 : 1);
        double lo = 0, hi = 0;
        cv::minMaxLoc(plane, &lo, &hi);
        // Mean and span together fix a box along one axis. Columns 411 to 689 average 550; a box
        // shifted by one pixel moves the mean by 1, and one wider by a pixel moves the span by
        // about 1, both far beyond the tolerance of 0.05.
        const double expected = r % 2 == 0 ? cv::mean(plane)[0] : hi - lo;
        (*modules[static_cast<std::size_t>(scale * 4 + r)])(data);
        const double average = data["objects"][0L]["liveness"]["confidence"].get<double>();
        // The confidence is (p + 0.5) / 2 with the constant network in the other slot, so 2 *
        // average - 0.5 gives back the reporter's own p.
        EXPECT_NEAR(reported(2 * average - 0.5), expected, 0.05);
      }
    }
  }
}

TEST(LivenessDetectionModule, VerdictAboveTheThreshold) {
  struct Case {
    const char* first;
    const char* second;
    Context extra;
    double confidence;
    const char* value;
  };
  // The verdict needs a confidence strictly above the threshold: 0.75 against 0.75 is FAKE,
  // against 0.7 REAL. The last three cases use the default, which they place at or above the mean
  // of 0.9933 and 0.75, about 0.8717, and below 0.9933.
  const Case cases[] = {
      {"lv_base_0_ln3.onnx", "lv_base_0_ln3.onnx", Context{{"liveness_threshold", 0.75}}, 0.75,
       "FAKE"},
      {"lv_base_0_ln3.onnx", "lv_base_0_ln3.onnx", Context{{"liveness_threshold", 0.7}}, 0.75,
       "REAL"},
      {"lv_base_0_ln3.onnx", "lv_base_0_ln3.onnx", Context(), 0.75, "FAKE"},
      {"lv_base_high.onnx", "lv_base_0_ln3.onnx", Context(),
       0.5 * (1 / (1 + std::exp(-5.0)) + 0.75), "FAKE"},
      {"lv_base_high.onnx", "lv_base_high.onnx", Context(), 1 / (1 + std::exp(-5.0)), "REAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + vud::testing::show(c.extra));
    LivenessDetectionModule module(settingsOf(c.first, c.second, c.extra));
    Context data = pictureData(cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(90)));
    Context face = faceAt(40, 30, 50, 160, 120);
    // A member already under "liveness" must outlive the run, so the module has to set its own two
    // keys and not replace the whole object.
    face["liveness"]["note"] = "kept";
    data["objects"].push_back(face);
    module(data);
    const Context& liveness = data["objects"][0L]["liveness"];
    EXPECT_NEAR(liveness["confidence"].get<double>(), c.confidence, 1e-6);
    EXPECT_EQ(liveness["value"].get<std::string>(), c.value);
    EXPECT_EQ(liveness["note"].get<std::string>(), "kept");
    // The index of the object in work is removed once the run succeeds; the failure cases of the
    // next test find it still there.
    EXPECT_FALSE(data.contains("objects@current_id"));
  }
  // The threshold must be stored as a double. An integer 1 is refused and not converted; "d" in
  // the message is the type name the compiler's ABI gives to double.
  EXPECT_EQ(
      runtimeErrorOf([] {
        LivenessDetectionModule m(settingsOf("lv_base_0_0.onnx", "lv_base_0_0.onnx",
                                             Context{{"liveness_threshold", std::int64_t{1}}}));
      }),
      "Context type mismatch: d was requested");
  // Both paths are required when the module is built, so a missing second scale shows at once and
  // not on the first face.
  Context noSecond = settingsOf("lv_base_0_0.onnx", "lv_base_0_0.onnx");
  noSecond.erase("model_scale4.0_path");
  vud::testing::expectThrowText<std::out_of_range>([&] { LivenessDetectionModule m(noSecond); },
                                                   "map::at: no member \"model_scale4.0_path\"");
}

TEST(LivenessDetectionModule, ObjectsFramesAndFailures) {
  // One module serves all the blocks below, so it must also keep working after a run that threw.
  LivenessDetectionModule module(settingsOf("lv_base_high.onnx", "lv_base_high.onnx"));
  const cv::Mat picture(120, 160, CV_8UC3, cv::Scalar(10, 20, 30));

  Context empty = pictureData(picture);
  empty["objects"] = Context({});
  module(empty);
  EXPECT_EQ(empty["objects"], Context({}));
  // The two members are the picture and the empty list: a run over no objects is a success that
  // adds nothing.
  EXPECT_EQ(empty.size(), 2u) << "no work key left";

  // A missing "objects" member is an error, unlike an empty list.
  Context none = pictureData(picture);
  EXPECT_EQ(
      rassertOf([&] { module(none); }),
      std::make_pair(std::uint32_t{0xaa59e948},
                     std::string("Assertion failed (need objects), error code: 0xaa59e948.")));

  // A four-channel frame; the caller's pixels stay as they were.
  cv::Mat four(120, 160, CV_8UC4, cv::Scalar(10, 20, 30, 255));
  Context data = pictureData(four);
  data["objects"].push_back(faceAt(40, 30, 50, 160, 120));
  // This matrix must own its pixels; if it shared the context's buffer, the comparison after the
  // run would hold the buffer against itself.
  const cv::Mat before = vud::data::bsmToCvMat(data["image"], true);
  module(data);
  EXPECT_EQ(data["objects"][0L]["liveness"]["value"].get<std::string>(), "REAL");
  EXPECT_EQ(cv::norm(before, vud::data::bsmToCvMat(data["image"], false), cv::NORM_INF), 0.0);

  // Failures stop at the object: earlier ones keep their verdicts.
  struct Failure {
    Context second;
    std::string text;
    std::uint32_t code;
  };
  // The person keeps valid key points, so its class alone can cause the refusal.
  Context person = faceAt(40, 30, 50, 160, 120);
  person["class"] = "person";
  Context bare;
  bare["class"] = "face";
  Context outside = faceAt(40, 30, 50, 160, 120);
  // These points start at x = 400, y = 300, well beyond the 160 x 120 frame, so no square can be
  // cut from them.
  outside["keypoints"] = faceAt(400, 300, 50, 160, 120)["keypoints"];
  // A code of 0 marks failures thrown as plain runtime errors, which carry text only; the others
  // are assertions with a code.
  const Failure failures[] = {
      {person, "Assertion failed (input is not a face!), error code: 0x7a11d253.", 0x7a11d253},
      {bare, "liveness: object 1 has no key points", 0},
      {outside, "liveness: the key points of object 1 give no face square inside the frame", 0},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.text);
    Context two = pictureData(picture);
    two["objects"].push_back(faceAt(40, 30, 50, 160, 120));
    two["objects"].push_back(f.second);
    if (f.code != 0) {
      EXPECT_EQ(rassertOf([&] { module(two); }), std::make_pair(f.code, f.text));
    } else {
      EXPECT_EQ(runtimeErrorOf([&] { module(two); }), f.text);
    }
    // The first face was finished before the second one failed, the failing object gets no partial
    // verdict, and the index left behind tells the caller where the run stopped.
    EXPECT_EQ(two["objects"][0L]["liveness"]["value"].get<std::string>(), "REAL");
    EXPECT_FALSE(two["objects"][1L].contains("liveness"));
    EXPECT_EQ(two["objects@current_id"].get<int>(), 1);
  }
}

}  // namespace liveness_detection_test
}  // namespace vud::modules
