#include "vud/modules/detection/yolox_detection_module.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/data/context_utils.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace yolox_detection_module_test {

using vud::data::context::v2::Context;
using vud::modules::ObjectBoxes;

TEST(YoloXFunctions, GridCount) {
  EXPECT_EQ(vud::modules::yoloxGridCount(640, 640), 8400);
  EXPECT_EQ(vud::modules::yoloxGridCount(416, 416), 3549);
  EXPECT_EQ(vud::modules::yoloxGridCount(640, 320), 4200);
}

TEST(YoloXFunctions, LetterboxAtTheTopLeftOnGrey) {
  struct Case {
    int rows, cols;
    int resizedRows, resizedCols;
    const char* why;
  };
  const Case cases[] = {
      {720, 1280, 360, 640, "wide: grey from row 360"},
      {1280, 720, 640, 360, "tall: grey from column 360"},
      {640, 640, 640, 640, "the network's size: no margin"},
      {100, 50, 640, 320, "enlarged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    cv::Mat picture(c.rows, c.cols, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat out = vud::modules::static_resize(picture, 640, 640);
    ASSERT_EQ(out.type(), CV_8UC3);
    ASSERT_EQ(out.size(), cv::Size(640, 640));
    EXPECT_EQ(out.at<cv::Vec3b>(c.resizedRows - 1, c.resizedCols - 1), cv::Vec3b(10, 20, 30));
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
    if (c.resizedRows < 640) {
      EXPECT_EQ(out.at<cv::Vec3b>(c.resizedRows, 0), cv::Vec3b(114, 114, 114));
    }
    if (c.resizedCols < 640) {
      EXPECT_EQ(out.at<cv::Vec3b>(0, c.resizedCols), cv::Vec3b(114, 114, 114));
    }
  }
  cv::Mat grey(10, 10, CV_8UC1);
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { vud::modules::static_resize(grey, 64, 64); },
      "the YOLOX letterbox takes 8-bit pictures of three channels");
}

TEST(YoloXFunctions, TensorIsRgbPlanesNormalised) {
  // Two rows, three columns, every byte different.
  cv::Mat picture(2, 3, CV_8UC3);
  for (int h = 0; h < 2; ++h) {
    for (int w = 0; w < 3; ++w)
      picture.at<cv::Vec3b>(h, w) = cv::Vec3b(10 * h + w, 100 + 10 * h + w, 200 + 10 * h + w);
  }
  const cv::Mat original = picture.clone();
  std::unique_ptr<float, decltype(&std::free)> blob(vud::modules::blobFromImage(picture),
                                                    &std::free);
  EXPECT_EQ(picture.at<cv::Vec3b>(0, 0), cv::Vec3b(200, 100, 0)) << "converted to RGB in place";
  const float mean[] = {0.485F, 0.456F, 0.406F};
  const float deviation[] = {0.229F, 0.224F, 0.225F};
  for (int c = 0; c < 3; ++c) {
    for (int h = 0; h < 2; ++h) {
      for (int w = 0; w < 3; ++w) {
        const float byte = original.at<cv::Vec3b>(h, w)[2 - c];  // plane 0 is red
        const float expected = (byte * 0.003921569F - mean[c]) * (1.0F / deviation[c]);
        EXPECT_EQ(blob.get()[c * 6 + h * 3 + w], expected) << c << " " << h << " " << w;
      }
    }
  }
  cv::Mat floats(2, 2, CV_32FC3);
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { vud::modules::blobFromImage(floats); },
      "the YOLOX tensor takes 8-bit pictures of three channels");
}

TEST(YoloXFunctions, QuickSortDescending) {
  const std::vector<std::vector<float>> cases = {{0.5F},
                                                 {0.1F, 0.9F},
                                                 {0.3F, 0.3F, 0.3F},
                                                 {0.2F, 0.8F, 0.5F, 0.8F, 0.1F, 0.9F, 0.5F},
                                                 {1, 2, 3, 4, 5, 6, 7, 8}};
  for (const auto& probs : cases) {
    std::vector<ObjectBoxes> objects;
    for (float p : probs) objects.push_back({{p, 0, 1, 1}, 0, p});
    vud::modules::qsort_descent_inplace(objects, 0, static_cast<int>(objects.size()) - 1);
    std::vector<float> sorted = probs;
    std::sort(sorted.rbegin(), sorted.rend());
    for (std::size_t i = 0; i < objects.size(); ++i) {
      EXPECT_EQ(objects[i].prob, sorted[i]) << i;
      EXPECT_EQ(objects[i].rect.x, objects[i].prob) << "records move whole";
    }
  }
}

// A 640 x 640 grid with the given rows set.
struct Grid {
  std::vector<float> values = std::vector<float>(8400 * 6, 0.0F);
  Grid& set(std::size_t row, std::vector<float> v) {
    std::copy(v.begin(), v.end(), values.begin() + row * 6);
    return *this;
  }
};

std::vector<ObjectBoxes> decode(const Grid& grid, float confidence = 0.1F, float iou = 0.7F,
                                float scale = 1.0F) {
  std::vector<ObjectBoxes> objects(3);  // replaced, not appended to
  vud::modules::decodeYoloxGrid(grid.values.data(), 640, 640, confidence, iou, scale, objects);
  return objects;
}

TEST(YoloXFunctions, GridDecoding) {
  // Row 410 is the stride-8 point (10, 5): w 32, h 16, at (68, 36).
  const Grid worked = Grid().set(410, {0.5F, 0.5F, std::log(4.0F), std::log(2.0F), 0.9F, 0.8F});
  std::vector<ObjectBoxes> objects = decode(worked, 0.1F, 0.7F, 0.5F);
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].label, 0);
  EXPECT_EQ(objects[0].prob, 0.9F * 0.8F);
  EXPECT_NEAR(objects[0].rect.x, 136, 1e-4);
  EXPECT_NEAR(objects[0].rect.y, 72, 1e-4);
  EXPECT_NEAR(objects[0].rect.width, 64, 1e-4);
  EXPECT_NEAR(objects[0].rect.height, 32, 1e-4);

  // The first rows of each stride: 6400 of stride 8, 1600 of 16, 400 of 32.
  struct Case {
    std::size_t row;
    float x, size;
  };
  for (const Case& c :
       {Case{6399, 79 * 8, 8}, Case{6400, 0, 16}, Case{8000, 0, 32}, Case{8399, 19 * 32, 32}}) {
    SCOPED_TRACE(c.row);
    objects = decode(Grid().set(c.row, {0.5F, 0.5F, 0, 0, 1, 1}));
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].rect.x, c.x);
    EXPECT_EQ(objects[0].rect.width, c.size);
  }
}

TEST(YoloXFunctions, ThresholdsAndSuppression) {
  // Boxes 8 x 8 at x 76 and 80 (points 10 and 11 of row 0): overlap 32 of 96.
  const Grid third = Grid().set(10, {0, 0.5F, 0, 0, 1, 0.9F}).set(11, {-0.5F, 0.5F, 0, 0, 1, 0.8F});
  const Grid zeroArea = Grid()
                            .set(10, {0, 0.5F, -INFINITY, -INFINITY, 1, 0.9F})
                            .set(12, {0, 0.5F, -INFINITY, -INFINITY, 1, 0.8F});
  struct Case {
    Grid grid;
    float confidence, iou;
    std::vector<float> probs;
    const char* why;
  };
  const Case cases[] = {
      {Grid().set(0, {0, 0, 0, 0, 1, 0.1F}),
       0.1F,
       0.7F,
       {},
       "a probability equal to the threshold is dropped"},
      {Grid().set(0, {0, 0, 0, 0, 1, 0.11F}), 0.1F, 0.7F, {0.11F}, "above the threshold"},
      {Grid().set(0, {0, 0, 0, 0, NAN, 1}), 0.1F, 0.7F, {}, "not a number is dropped"},
      {third, 0.1F, 1.0F / 3.0F, {0.9F, 0.8F}, "an IoU equal to the threshold keeps both"},
      {third, 0.1F, 0.3F, {0.9F}, "an IoU above the threshold drops the lower"},
      {zeroArea, 0.1F, 0.3F, {0.9F, 0.8F}, "an IoU of 0 / 0 does not suppress"},
      {Grid()
           .set(5, {0, 0, 0, 0, 1, 0.3F})
           .set(500, {0, 0, 0, 0, 1, 0.6F})
           .set(7000, {0, 0, 0, 0, 1, 0.45F}),
       0.1F,
       0.7F,
       {0.6F, 0.45F, 0.3F},
       "highest probability first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<ObjectBoxes> objects = decode(c.grid, c.confidence, c.iou);
    std::vector<float> probs;
    for (const auto& o : objects) probs.push_back(o.prob);
    EXPECT_EQ(probs, c.probs);
  }
}

TEST(YoloXFunctions, Objects) {
  Context input;
  input["image_shape"] = Context{720L, 1280L, 3L};
  std::vector<ObjectBoxes> objects = {{{136, 72, 64, 32}, 0, 0.72F},
                                      {{1200, -10, 160, 20}, 0, 0.5F}};
  const Context entries = vud::modules::process_objects(objects, input);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["id"].get<int>(), 0);
  EXPECT_EQ(entries[0]["score"].get<double>(), static_cast<double>(0.72F));
  EXPECT_FALSE(entries[0].contains("class"));
  const double worked[] = {0.10625, 0.1, 0.15625, 104.0 / 720};
  for (long i = 0; i < 4; ++i)
    EXPECT_NEAR(entries[0]["bbox"][i].get<double>(), worked[i], 1e-7) << i;
  // Beyond the picture: stored as they are.
  EXPECT_LT(entries[1]["bbox"][1].get<double>(), 0.0);
  EXPECT_GT(entries[1]["bbox"][2].get<double>(), 1.0);

  std::vector<ObjectBoxes> none;
  const Context empty = vud::modules::process_objects(none, input);
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.isArray());

  Context intShape;
  intShape["image_shape"] = Context{720, 1280};
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { vud::modules::process_objects(objects, intShape); },
      "Context type mismatch: l was requested");
}

Context yoloxConfig(const std::string& model) {
  return vud::testing::plainModelSettings(model + ".onnx");
}

Context frame(const cv::Mat& picture) { return vud::testing::pictureData(picture); }

// The grid network holds one proposal at row 410; on 1280 x 720 it is the
// worked example, whatever the picture's channels.
TEST(YoloXDetection, WorkedExampleThroughTheNetwork) {
  vud::modules::YoloXDetectionModule module(yoloxConfig("yolox_grid"));
  for (const cv::Mat& picture : {cv::Mat(720, 1280, CV_8UC3, cv::Scalar(1, 2, 3)),
                                 cv::Mat(720, 1280, CV_8UC1, cv::Scalar(9)),
                                 cv::Mat(720, 1280, CV_8UC4, cv::Scalar(1, 2, 3, 4))}) {
    SCOPED_TRACE(picture.channels());
    Context data = frame(picture);
    module(data);
    EXPECT_FALSE(data.contains("objects@input"));
    ASSERT_EQ(data["objects"].size(), 1u);
    const Context& body = data["objects"][0];
    EXPECT_EQ(body["id"].get<int>(), 0);
    EXPECT_EQ(body["score"].get<double>(), static_cast<double>(0.9F * 0.8F));
    const double expected[] = {0.10625, 0.1, 0.15625, 104.0 / 720};
    for (long i = 0; i < 4; ++i) EXPECT_NEAR(body["bbox"][i].get<double>(), expected[i], 1e-6) << i;
  }

  Context strict = yoloxConfig("yolox_grid");
  strict["confidence_threshold"] = 0.72;
  vud::modules::YoloXDetectionModule none(strict);
  Context data = frame(cv::Mat(720, 1280, CV_8UC3));
  none(data);
  EXPECT_TRUE(data.contains("objects"));
  EXPECT_TRUE(data["objects"].empty());
  EXPECT_FALSE(data["objects"].isArray());
}

TEST(YoloXDetection, Refusals) {
  vud::modules::YoloXDetectionModule module(yoloxConfig("yolox_grid"));
  Context floats = frame(cv::Mat(64, 64, CV_32FC3));
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { module(floats); }, "the YOLOX detector takes 8-bit pictures, not float ones");
  Context two = frame(cv::Mat(64, 64, CV_8UC2));
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { module(two); }, "the YOLOX detector takes pictures of 1, 3 or 4 channels, not 2");
  Context deep = frame(cv::Mat(64, 64, CV_16UC3));
  EXPECT_EQ(
      vud::testing::rassertOf([&] { module(deep); }),
      std::make_pair(
          std::uint32_t{0x9EFA41CD},
          std::string("Assertion failed (only 8U and 32F image types are suported), error code: "
                      "0x9efa41cd.")));
  Context items = Context({});
  items.push_back(frame(cv::Mat(64, 64, CV_8UC3)));
  vud::testing::expectThrowText<std::runtime_error>([&] { module(items); },
                                                    "multiple input is not supported");

  // A network whose rows do not follow the grid of its input.
  vud::modules::YoloXDetectionModule oneRow(yoloxConfig("det_worked"));
  Context data = frame(cv::Mat(64, 64, CV_8UC3));
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { oneRow(data); }, "the YOLOX network must give [1, 8400, 6] floats, not [1, 1, 6]");
  // The caller gets its tree back, without the work key.
  EXPECT_TRUE(data.contains("image"));
  EXPECT_EQ(data.findMember("objects@input"), nullptr);
  vud::testing::expectThrowText<std::runtime_error>(
      [] { vud::modules::YoloXDetectionModule wrong(yoloxConfig("yoloxl_four_channels")); },
      "the YOLOX detector needs a network input of [batch, 3, H, W] floats, not [1, 4, 64, 64]");
  Context badSetting = yoloxConfig("yolox_grid");
  badSetting["iou_threshold"] = 0.5F;
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { vud::modules::YoloXDetectionModule wrong(badSetting); },
      "Context type mismatch: d was requested");
}

}  // namespace yolox_detection_module_test
