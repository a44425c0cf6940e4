#include "vud/modules/recognition/recognizer_module.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/modules/recognition/body_reidentification_module.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace recognizer_test {

using vud::data::context::v2::Context;
using vud::testing::runtimeErrorOf;

cv::Mat noisePicture(int rows, int cols) {
  cv::Mat m(rows, cols, CV_8UC3);
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
  return m;
}

Context withBoxes(const cv::Mat& picture, const std::vector<std::vector<double>>& boxes) {
  Context data = vud::testing::pictureData(picture);
  data["objects"] = Context({});
  for (const auto& box : boxes) {
    Context object;
    object["class"] = "body";
    for (double v : box) object["bbox"].push_back(v);
    data["objects"].push_back(object);
  }
  return data;
}

std::vector<bool> embedded(const Context& data) {
  std::vector<bool> out;
  for (const Context& o : data.at("objects")) {
    out.push_back(o.contains("template"));
    EXPECT_EQ(o.contains("template"), o.contains("template_size"));
    EXPECT_TRUE(o.contains("bbox"));
  }
  return out;
}

TEST(RecognizerModule, OverlapDecidesWhoIsEmbedded) {
  RecognizerModule module(vud::testing::plainModelSettings("reid_means.onnx"));
  const cv::Mat picture = noisePicture(100, 100);
  struct Case {
    std::vector<std::vector<double>> boxes;
    std::vector<bool> expected;
    const char* why;
  };
  const Case cases[] = {
      {{{0.1, 0.1, 0.5, 0.9}}, {true}, "alone"},
      {{{0.1, 0.1, 0.5, 0.9}, {0.2, 0.1, 0.6, 0.9}}, {false, false}, "each covered 75 %"},
      {{{0.2, 0.2, 0.6, 0.6}, {0.2, 0.2, 0.6, 0.6}}, {false, false}, "equal boxes"},
      {{{0, 0, 0.1, 1.0}, {0.03, 0, 0.5, 1.0}}, {true, true}, "exactly 70 % stays"},
      {{{0.1, 0.1, 0.9, 0.9}, {0.4, 0.4, 0.5, 0.5}}, {true, false}, "a small box inside a large one"},
      {{{0.3, 0.1, 0.3, 0.9}, {0.5, 0.1, 0.9, 0.9}}, {false, true}, "no width"},
      {{{1.2, 0, 1.5, 1.0}, {0.1, 0.1, 0.5, 0.9}}, {false, true}, "wholly right of the picture"},
      {{{0, 1.2, 0.5, 1.5}, {0.6, 0.1, 0.9, 0.9}}, {false, true}, "wholly below the picture"},
      {{{0.5, 0.1, 0.2, 0.9}, {0.6, 0.1, 0.9, 0.9}}, {false, true}, "x2 < x1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Context data = withBoxes(picture, c.boxes);
    module(data);
    EXPECT_EQ(embedded(data), c.expected);
  }
}

TEST(RecognizerModule, EmbeddingOfTheCutIsTheBodyModules) {
  RecognizerModule module(vud::testing::plainModelSettings("reid_echo.onnx"));
  BodyReidentificationModule body(vud::testing::plainModelSettings("reid_echo.onnx"));
  const cv::Mat picture = noisePicture(480, 640);
  struct Case {
    std::vector<double> box;
    cv::Rect cut;
    const char* why;
  };
  const Case cases[] = {
      {{0.1, 0.2, 0.3, 0.7}, cv::Rect(64, 96, 128, 240), "inside"},
      {{-0.1, 0, 0.3, 1.0}, cv::Rect(0, 0, 256, 480), "out on the left: keeps its width"},
      {{0.8, 0, 1.1, 1.0}, cv::Rect(512, 0, 128, 480), "out on the right: cut at the edge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Context data = withBoxes(picture, {c.box});
    module(data);
    Context alone = vud::testing::pictureData(picture(c.cut).clone());
    body(alone);
    const Context& object = data.at("objects")[0L];
    EXPECT_EQ(object.at("template"), alone.at("output_data").at("template"));
    EXPECT_EQ(object.at("template_size").get<std::uint64_t>(), 3u * 256 * 128);
  }
}

TEST(RecognizerModule, NoObjectsAndFailures) {
  RecognizerModule module(vud::testing::plainModelSettings("reid_means.onnx"));
  const cv::Mat picture = noisePicture(60, 80);

  Context none = vud::testing::pictureData(picture);
  module(none);
  EXPECT_TRUE(none.contains("objects"));
  EXPECT_TRUE(none.at("objects").empty());

  Context empty = withBoxes(picture, {});
  module(empty);
  EXPECT_EQ(empty.at("objects"), Context({}));

  // The body module's error stops the call; the data is worked on in place,
  // so what the objects held before stays.
  Context data = withBoxes(picture, {{0.1, 0.1, 0.4, 0.9}, {0.5, 0.1, 0.9, 0.9}});
  module(data);
  ASSERT_EQ(embedded(data), (std::vector<bool>{true, true}));
  const Context before = data.at("objects");
  RecognizerModule failing(vud::testing::plainModelSettings("reid_empty_output.onnx"));
  EXPECT_EQ(runtimeErrorOf([&] { failing(data); }),
            "the re-identification network gives 0 values, fewer than its length 192");
  EXPECT_EQ(data.at("objects"), before);
  EXPECT_TRUE(data.contains("image"));

  Context integers = withBoxes(picture, {{0.1, 0.1, 0.4, 0.9}});
  integers["objects"][0L]["bbox"][0L] = std::int64_t{0};
  EXPECT_EQ(runtimeErrorOf([&] { module(integers); }), "Context type mismatch: d was requested");
  Context noBox = withBoxes(picture, {{0.1, 0.1, 0.4, 0.9}});
  noBox["objects"][0L].erase("bbox");
  EXPECT_EQ(runtimeErrorOf([&] { module(noBox); }), "Context has no index 0");
  EXPECT_EQ(runtimeErrorOf([&] { RecognizerModule m(vud::testing::plainModelSettings("no_such_model.onnx")); }),
            "model file not found");
}

}  // namespace recognizer_test
}  // namespace vud::modules
