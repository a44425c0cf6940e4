/*
 * Runs a body-and-pose detector on pictures and compares the resulting Context with numbers that
 * can be worked out by hand. The helpers build a module from a model's name, wrap a cv::Mat as
 * input and read key points back; calling the module then fills data["objects"]. One test stops
 * after preprocess and reads the input tensor itself, since a full run leaves no "objects@input"
 * behind. The others cover how a box's bottom edge is derived from the key points, which
 * candidates survive filtering, which networks and pictures are refused and how key points are
 * named.
 */
#include "vud/modules/detection/human_rarizid_eve_module.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/data/context_utils.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace human_rarizid_eve_module_test {

using vud::data::context::v2::Context;
using vud::modules::HumanRarizidEveModule;

// Builds settings from a bare model name, so a test can add or change single keys before it
// constructs a module.
Context poseConfig(const std::string& model) {
  return vud::testing::plainModelSettings(model + ".onnx");
}

Context frame(const cv::Mat& picture) { return vud::testing::pictureData(picture); }

// Reads one coordinate of a named key point, axis 0 for x and 1 for y. The values are fractions of
// the picture's width or height, not pixels.
double proj(const Context& object, const std::string& point, long axis) {
  return object["keypoints"][point]["proj"][axis].get<double>();
}

// A white figure on 1280 x 720 through the bright-box networks: the box of
// the white pixels, key points at fixed fractions of it.
TEST(HumanRarizidEve, FindsADrawnFigure) {
  // The figure covers x 400 to 600 and y 100 to 600, so the expected edges are 400/1280 and
  // 600/1280 across and 100/720 at the top.
  const cv::Rect figure(400, 100, 200, 500);
  cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar(0, 0, 0));
  picture(figure).setTo(cv::Scalar(255, 255, 255));
  struct Case {
    const char* model;
    std::size_t points;
    bool synthesisedHands;
  };
  // With 17 network points the module reports 19, as it adds a left and a right hand. With 21 the
  // hands and feet come from the network and nothing is added.
  for (const Case& c : {Case{"pose_bright17", 19, true}, Case{"pose_bright21", 21, false}}) {
    SCOPED_TRACE(c.model);
    HumanRarizidEveModule module(poseConfig(c.model));
    Context data = frame(picture);
    module(data);
    // The prepared network input is scratch data and must be gone once the run is over.
    EXPECT_FALSE(data.contains("objects@input"));
    ASSERT_EQ(data["objects"].size(), 1u);
    const Context& body = data["objects"][0];
    EXPECT_EQ(body["id"].get<long>(), 0);
    EXPECT_EQ(body["class"].get<std::string>(), "body");
    // The score is a float widened to double. A plain 0.9 would differ from it in the last digits,
    // so the exact comparison needs the same cast.
    EXPECT_EQ(body["score"].get<double>(), static_cast<double>(0.9F));
    EXPECT_EQ(body["confidence"].get<double>(), static_cast<double>(0.9F));
    const double top = 100.0 / 720;
    EXPECT_NEAR(body["bbox"][0].get<double>(), 400.0 / 1280, 1e-6);
    EXPECT_NEAR(body["bbox"][1].get<double>(), top, 1e-6);
    EXPECT_NEAR(body["bbox"][2].get<double>(), 600.0 / 1280, 1e-6);
    ASSERT_EQ(body["keypoints"].size(), c.points);
    // Ankles seen: the bottom is 1.15 times the lowest point's distance
    // from the top (the ankles at 0.9, or the feet at 0.95, of the figure).
    double lowest = 0;
    for (const Context& point : body["keypoints"])
      lowest = std::max(lowest, point["proj"][1].get<double>());
    EXPECT_NEAR(lowest, top + (c.synthesisedHands ? 0.9 : 0.95) * 500 / 720, 1e-6);
    // For the 17-point model the lowest point is at pixel 100 + 0.9 * 500 = 550, so the bottom
    // lies at 100 + 1.15 * 450 = 617.5. That is below the drawn figure's edge at 600, which shows
    // the edge comes from the key points and not from the network's box.
    EXPECT_DOUBLE_EQ(
        body["bbox"][3].get<double>(),
        body["bbox"][1].get<double>() + 1.15 * (lowest - body["bbox"][1].get<double>()));
    EXPECT_NEAR(proj(body, "nose", 0), (400 + 0.5 * 200) / 1280, 1e-6);
    EXPECT_EQ(body["keypoints"]["nose"]["confidence"].get<double>(), static_cast<double>(0.9F));
    for (const char* side : {"left", "right"}) {
      const std::string s(side);
      for (long axis : {0L, 1L}) {
        const double wrist = proj(body, s + "_wrist", axis);
        // A synthesised hand continues the line from elbow to wrist by 35 percent of the forearm's
        // length.
        const double synthesised = wrist + 0.35 * (wrist - proj(body, s + "_elbow", axis));
        if (c.synthesisedHands) {
          EXPECT_DOUBLE_EQ(proj(body, s + "_hand", axis), synthesised) << side;
        } else {
          // Hands given by the network must not be overwritten by the extrapolated ones, so they
          // have to differ visibly from that formula.
          EXPECT_GT(std::abs(proj(body, s + "_hand", axis) - synthesised), 1e-3) << side;
        }
      }
    }
    EXPECT_EQ(body["keypoints"].contains("left_foot"), !c.synthesisedHands);
  }
}

// The network input seen before the run: letterbox, colour order, scaling.
TEST(HumanRarizidEve, Preparation) {
  HumanRarizidEveModule module(poseConfig("pose_bright17"));
  struct Case {
    int rows, cols, left, top;
    double r;
    int firstRow, lastRow;  // rows of the picture in the tensor
  };
  // A 720-row picture shrinks by 2 to 360 rows, leaving (640 - 360) / 2 = 140 above it, so it
  // fills rows 140 to 499. With 718 rows it becomes 359, and the odd padding row goes below: 140
  // above, 141 below, last picture row 498. The upright case moves the same split to the columns.
  for (const Case& c :
       {Case{720, 1280, 0, 140, 2.0, 140, 499}, Case{718, 1280, 0, 140, 2.0, 140, 498},
        Case{1280, 718, 140, 0, 2.0, 0, 639}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols));
    Context work = frame(cv::Mat(c.rows, c.cols, CV_8UC3, cv::Scalar(255, 255, 255)));
    // Only preprocess is called, so the tensor is still in the Context when the checks read it.
    module.preprocess(work);
    const Context& input = work["objects@input"][0];
    const auto offset = input["resize_offset"].as<std::tuple<int, int, double>>();
    EXPECT_EQ(std::get<0>(offset), c.left);
    EXPECT_EQ(std::get<1>(offset), c.top);
    EXPECT_DOUBLE_EQ(std::get<2>(offset), c.r);
    EXPECT_EQ(input["image_shape"][0].get<long>(), c.rows);
    EXPECT_EQ(input["image_shape"][1].get<long>(), c.cols);
    const auto* tensor = reinterpret_cast<const float*>(
        input["input_ptr"].as<std::shared_ptr<unsigned char>>().get());
    // Ten columns inside the picture's left edge, so in the checks by row only the row decides
    // between white (1) and padding (0).
    const int x = c.left + 10;
    if (c.firstRow > 0) {
      EXPECT_EQ(tensor[(c.firstRow - 1) * 640 + x], 0.0F);
    }
    EXPECT_EQ(tensor[c.firstRow * 640 + x], 1.0F);
    EXPECT_EQ(tensor[c.lastRow * 640 + x], 1.0F);
    // When the picture reaches row 639, the next index would already belong to the second colour
    // plane, so there is no padding row to check.
    if (c.lastRow < 639) {
      EXPECT_EQ(tensor[(c.lastRow + 1) * 640 + x], 0.0F);
    }
    if (c.left > 0) {
      EXPECT_EQ(tensor[320 * 640 + c.left - 1], 0.0F);
    }
  }

  // First plane of a blue pixel: B unless swapped; 8-bit scaled unless
  // skipped; float pictures as they are; grey expanded.
  struct Colour {
    bool swap, skip;
    cv::Mat picture;
    std::vector<float> planes;
  };
  const Colour colours[] = {
      {false, false, cv::Mat(64, 64, CV_8UC3, cv::Scalar(255, 0, 0)), {1, 0, 0}},
      {true, false, cv::Mat(64, 64, CV_8UC3, cv::Scalar(255, 0, 0)), {0, 0, 1}},
      {false, true, cv::Mat(64, 64, CV_8UC3, cv::Scalar(255, 0, 0)), {255, 0, 0}},
      {false, false, cv::Mat(64, 64, CV_32FC3, cv::Scalar(7.5, -2, 300)), {7.5F, -2, 300}},
      {false, false, cv::Mat(64, 64, CV_8UC1, cv::Scalar(51)), {0.2F, 0.2F, 0.2F}},
  };
  // These pictures are square and get no padding, so the centre pixel (320, 320) shows the
  // picture's colour. Plane p starts p * 640 * 640 floats into the tensor. The grey value 51
  // becomes 51 / 255 = 0.2 in all three planes, while the float values -2 and 300 must pass
  // without scaling or clamping.
  for (const Colour& c : colours) {
    Context config = poseConfig("pose_bright17");
    config["bgr_to_rgb"] = c.swap;
    config["skip_normalization"] = c.skip;
    HumanRarizidEveModule configured(config);
    Context work = frame(c.picture);
    configured.preprocess(work);
    const auto* tensor = reinterpret_cast<const float*>(
        work["objects@input"][0]["input_ptr"].as<std::shared_ptr<unsigned char>>().get());
    for (int p = 0; p < 3; ++p)
      EXPECT_FLOAT_EQ(tensor[p * 640 * 640 + 320 * 640 + 320], c.planes[p]) << p;
  }
}

// Each object in the result exercises a different rule for the bottom edge. The picture matches
// the network size, so neither scaling nor padding disturbs the fractions.
TEST(HumanRarizidEve, BottomRules) {
  // One column per rule on a 640 x 640 picture; every box's top is 0.1.
  HumanRarizidEveModule module(poseConfig("pose_rules"));
  Context data = frame(cv::Mat(640, 640, CV_8UC3));
  module(data);
  struct Case {
    double bottom;
    const char* why;
  };
  const Case cases[] = {
      {0.1 + 1.15 * 0.4, "an ankle at confidence 0.5 is seen: 1.15 x the lowest point"},
      {0.45 + 1.9 * 0.15, "no ankle: the left knee, its thigh the longer"},
      {0.46 + 1.9 * 0.16, "no ankle: the right knee, its thigh the longer"},
      {0.35 + 2.1 * 0.2, "no knee seen: the left hip and torso"},
      {0.35 + 1.85 * 0.23, "no hip seen: the farther hip from the nose"},
      {0.1 + 6 * 0.05, "capped at six box heights"},
      {0.1 + 0.02, "at least 0.02 below the top"},
  };
  ASSERT_EQ(data["objects"].size(), std::size(cases));
  // Objects are matched to cases by position. The scores fall by 0.01 from 0.9, so checking them
  // proves that the order is the one the table assumes. The expected score goes through float
  // first because the module's scores do.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].why);
    const Context& object = data["objects"][static_cast<long>(i)];
    EXPECT_EQ(object["score"].get<double>(),
              static_cast<double>(static_cast<float>(0.9 - 0.01 * static_cast<double>(i))));
    EXPECT_NEAR(object["bbox"][1].get<double>(), 0.1, 1e-7);
    EXPECT_NEAR(object["bbox"][3].get<double>(), cases[i].bottom, 1e-6);
  }
}

TEST(HumanRarizidEve, ThresholdsAndContainment) {
  Context config = poseConfig("pose_filters");
  // A limit of exactly one third keeps the pair whose overlap is one third: reaching the limit is
  // allowed, only going over it drops a box.
  config["iou_threshold"] = 1.0 / 3.0;
  HumanRarizidEveModule module(config);
  Context data = frame(cv::Mat(640, 640, CV_8UC3));
  module(data);
  // Kept: the pair at IoU 1/3, the box holding three and its three, the four
  // held by the dropped box. Gone: the score at the threshold (it would have
  // made the first big box hold four) and the box holding four.
  const std::vector<float> expected = {0.8F,  0.79F, 0.7F,  0.6F,  0.59F,
                                       0.58F, 0.55F, 0.54F, 0.53F, 0.52F};
  ASSERT_EQ(data["objects"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Context& object = data["objects"][static_cast<long>(i)];
    EXPECT_EQ(object["score"].get<double>(), static_cast<double>(expected[i])) << i;
    EXPECT_EQ(object["id"].get<long>(), static_cast<long>(i));
  }

  // The limit now lies just under one third, so the same pair loses one of its boxes and the count
  // falls by one.
  config["iou_threshold"] = 0.33;
  HumanRarizidEveModule stricter(config);
  data = frame(cv::Mat(640, 640, CV_8UC3));
  stricter(data);
  EXPECT_EQ(data["objects"].size(), expected.size() - 1);

  // No candidate scores above 0.9. The result must still be an array, only an empty one, so that a
  // caller can loop over it without a special case.
  config["confidence_threshold"] = 0.9;
  HumanRarizidEveModule none(config);
  data = frame(cv::Mat(640, 640, CV_8UC3));
  none(data);
  EXPECT_TRUE(data["objects"].isArray());
  EXPECT_EQ(data["objects"].size(), 0u);
}

TEST(HumanRarizidEve, Refusals) {
  struct Case {
    const char* model;
    const char* text;
  };
  // The row count decides: 53 gives K = 16 and 71 gives K = 22, both out of range, while 57 leaves
  // 52, which is not a multiple of 3. The last model has a valid 56 = 5 + 3 * 17 rows but lacks
  // the batch dimension.
  const Case outputs[] = {
      {"pose_k16",
       "the body-and-pose network must give [batch, 5 + 3K, A] with K from 17 to 21, not [1, 53, "
       "4]"},
      {"pose_k22",
       "the body-and-pose network must give [batch, 5 + 3K, A] with K from 17 to 21, not [1, 71, "
       "4]"},
      {"pose_r57",
       "the body-and-pose network must give [batch, 5 + 3K, A] with K from 17 to 21, not [1, 57, "
       "4]"},
      {"pose_flat",
       "the body-and-pose network must give [batch, 5 + 3K, A] with K from 17 to 21, not [56, 4]"},
  };
  for (const Case& c : outputs) {
    SCOPED_TRACE(c.model);
    // A wrong output shape does not stop construction; it is reported when the module runs. A
    // wrong input shape, as in "pose_c4" below, is refused by the constructor.
    HumanRarizidEveModule module(poseConfig(c.model));
    Context data = frame(cv::Mat(64, 64, CV_8UC3));
    vud::testing::expectThrowText<std::runtime_error>([&] { module(data); }, c.text);
  }
  vud::testing::expectThrowText<std::runtime_error>(
      [] {
        vud::modules::decodePoseRows({{1}, {1}, {1}, {1}, {1}}, 0.5, 0.5, {0, 0, 1.0}, 1, 1);
      },
      "the body-and-pose network must give [batch, 5 + 3K, A] with K from 17 to 21, not [1, 5, 1]");
  vud::testing::expectThrowText<std::runtime_error>(
      [] { HumanRarizidEveModule module(poseConfig("pose_c4")); },
      "the body-and-pose network needs a [batch, 3, H, W] input, not [1, 4, 64, 64]");

  HumanRarizidEveModule module(poseConfig("pose_bright17"));
  Context deep = frame(cv::Mat(64, 64, CV_16UC3));
  EXPECT_EQ(
      vud::testing::rassertOf([&] { module(deep); }),
      std::make_pair(
          std::uint32_t{0x11113333},
          std::string("Assertion failed (only 8U and 32F image types are suported), error code: "
                      "0x11113333.")));
  Context four = frame(cv::Mat(64, 64, CV_8UC4));
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { module(four); }, "the picture has 4 channels, the body-and-pose network takes 3");
  // An array counts as multiple input even with a single picture in it, and the refusal must leave
  // the caller's array as it was.
  Context items = Context({});
  items.push_back(frame(cv::Mat(64, 64, CV_8UC3)));
  vud::testing::expectThrowText<std::runtime_error>([&] { module(items); },
                                                    "multiple input is not supported");
  EXPECT_EQ(items.size(), 1u);
}

TEST(HumanRarizidEve, KeypointNames) {
  EXPECT_EQ(vud::modules::DEFAULT_KPS_MAPPING.size(), 21u);
  EXPECT_EQ(vud::modules::poseKeypointName(0), "nose");
  EXPECT_EQ(vud::modules::poseKeypointName(16), "right_ankle");
  EXPECT_EQ(vud::modules::poseKeypointName(20), "right_foot");
  EXPECT_EQ(vud::modules::poseKeypointName(21), "");
  // The size is taken again after asking for index 21, because a lookup that inserted missing keys
  // would leave 22 entries.
  EXPECT_EQ(vud::modules::DEFAULT_KPS_MAPPING.size(), 21u) << "a lookup adds nothing";
}

}  // namespace human_rarizid_eve_module_test
