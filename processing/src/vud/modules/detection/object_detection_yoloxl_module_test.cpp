/*
 * Exercises the detector from both ends. Whole calls send pictures through test networks and look
 * at what the module leaves in the item, while decodeRows is also fed hand-written rows, so that
 * thresholds, suppression and corner arithmetic can be checked without a network. With
 * "raw_output" on, the echo network hands its input tensor back as rows of six floats; at() reads
 * them by plane, row and column, which makes letterbox and normalisation visible value by value.
 * The remaining tests cover the class table, the refusals and two modules on one batching server.
 */
#include "vud/modules/detection/object_detection_yoloxl_module.h"

#include <cmath>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/data/context_utils.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"
#include "vud/utils/thread_pool.h"

namespace object_detection_yoloxl_module_test {

using vud::data::context::v2::Context;
using vud::modules::ObjectDetectionYOLOXLModule;

Context yoloxlConfig(const std::string& model) {
  return vud::testing::plainModelSettings(model + ".onnx");
}

Context frame(const cv::Mat& picture) { return vud::testing::pictureData(picture); }

// The echoed tensor: plane c, row y, column x of the 640 x 640 input.
float at(const Context& data, int c, int y, int x) {
  const auto& rows = data["body_boxes"].as<std::vector<std::vector<float>>>();
  // The tensor is flattened plane by plane and then cut into rows of six: (c, y, x) = (1, 0, 0) is
  // element 409600, found in row 68266 at column 4.
  const std::size_t i = (static_cast<std::size_t>(c) * 640 + y) * 640 + x;
  return rows[i / 6][i % 6];
}

TEST(ObjectDetectionYOLOXL, WorkedExampleAndUnnamedClasses) {
  ObjectDetectionYOLOXLModule module(yoloxlConfig("yoloxl_worked"));
  Context data = frame(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0)));
  module(data);
  // Rows of class 4 (unnamed), 79 (unnamed), 80, -1 and NaN (off the table)
  // score 0.99 and are dropped.
  ASSERT_TRUE(data["objects"].isArray());
  ASSERT_EQ(data["objects"].size(), 1u);
  const Context& car = data["objects"][0];
  EXPECT_EQ(car["id"].get<long>(), 0);
  EXPECT_EQ(car["class"].get<std::string>(), "car");
  // The score is a float widened to double, so the expected value takes the same route; the double
  // literal 0.8 would not compare equal.
  EXPECT_EQ(car["score"].get<double>(), static_cast<double>(0.8F));
  EXPECT_FALSE(car.contains("confidence"));
  // Corners truncated to 100, 300, 200, 400; scale 3, top margin 420.
  const double expected[] = {0.15625, 480.0 / 1080, 0.3125, 780.0 / 1080};
  // Left is 100 * 3 / 1920 = 0.15625 and top is (300 * 3 - 420) / 1080 = 480 / 1080: the margin is
  // taken off in picture pixels, after scaling.
  for (long i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(car["bbox"][i].get<double>(), expected[i]) << i;

  // Items of one call come back in the caller's shape; nothing surviving
  // leaves an empty Context.
  Context strict = yoloxlConfig("yoloxl_worked");
  // Higher than the car's 0.8 and the 0.99 of the unnamed rows, so no row becomes a candidate.
  strict["confidence_threshold"] = 0.995;
  ObjectDetectionYOLOXLModule none(strict);
  Context items = Context({});
  // The pictures differ in size and channel count: each item gets its own letterbox, so the items
  // of a call need not match.
  items.push_back(frame(cv::Mat(100, 100, CV_8UC3)));
  items.push_back(frame(cv::Mat(50, 80, CV_8UC1)));
  none(items);
  ASSERT_EQ(items.size(), 2u);
  for (const Context& item : items) {
    // The key is present even without a detection, but its value is not an array, so a reader
    // cannot take isArray() as given.
    EXPECT_TRUE(item.contains("objects"));
    EXPECT_TRUE(item["objects"].empty());
    EXPECT_FALSE(item["objects"].isArray());
  }
}

TEST(ObjectDetectionYOLOXL, LetterboxAndTensorThroughTheEcho) {
  Context config = yoloxlConfig("det_echo");
  config["raw_output"] = true;
  ObjectDetectionYOLOXLModule module(config);

  // 1920 x 1080 colour: margins of 140 network rows, (127, 0, 0), no swap.
  Context colour = frame(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(10, 20, 30)));
  module(colour);
  EXPECT_FALSE(colour.contains("objects"));
  // Rows 139 and 500 are the margin rows that touch the picture. Row 139 stands for rows 417 to
  // 419 of the padded square and the picture starts at 420, so a margin off by one row, or blended
  // into the picture, would show.
  for (int y : {0, 139, 500, 639}) {
    SCOPED_TRACE(y);
    const bool margin = y < 140 || y >= 500;
    EXPECT_EQ(at(colour, 0, y, 320), margin ? 127.0F : 10.0F);
    EXPECT_EQ(at(colour, 1, y, 320), margin ? 0.0F : 20.0F);
    EXPECT_EQ(at(colour, 2, y, 320), margin ? 0.0F : 30.0F);
  }
  // Grey: padded with 127 before it becomes three channels.
  Context grey = frame(cv::Mat(1080, 1920, CV_8UC1, cv::Scalar(50)));
  module(grey);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(at(grey, c, 0, 320), 127.0F);
    EXPECT_EQ(at(grey, c, 320, 320), 50.0F);
  }
  // Float pictures keep their values and are padded with 0.5.
  Context floats = frame(cv::Mat(320, 640, CV_32FC3, cv::Scalar(-2, 7.5, 300)));
  // The values -2 and 300 lie outside 0 to 255, which shows that float pictures are neither scaled
  // nor clamped. The 320 picture rows sit between margins of 160, so row 0 is padding and row 320
  // is picture.
  module(floats);
  EXPECT_EQ(at(floats, 0, 0, 5), 0.5F);
  EXPECT_EQ(at(floats, 1, 0, 5), 0.0F);
  EXPECT_EQ(at(floats, 0, 320, 5), -2.0F);
  EXPECT_EQ(at(floats, 2, 320, 5), 300.0F);
  // 101 rows x 100 columns: the one padding column is on the right.
  Context narrow = frame(cv::Mat(101, 100, CV_8UC3, cv::Scalar(0, 200, 0)));
  module(narrow);
  EXPECT_EQ(at(narrow, 1, 0, 0), 200.0F);
  EXPECT_EQ(at(narrow, 1, 639, 300), 200.0F);
  // The padded square is 101 pixels wide, so input column 639 falls on its column 100, just past
  // the picture's last column 99.
  EXPECT_EQ(at(narrow, 0, 300, 639), 127.0F);
  EXPECT_EQ(at(narrow, 1, 300, 639), 0.0F);
}

TEST(ObjectDetectionYOLOXL, Normalisations) {
  Context config = yoloxlConfig("det_echo");
  config["raw_output"] = true;
  ObjectDetectionYOLOXLModule module(config);
  const double targetDeviation[] = {61.64344815, 60.78949902, 62.03317495};
  const double targetMean[] = {103.67971527, 113.73006226, 119.69936721};
  const double mean[2][3] = {{0.329, 0.342, 0.353}, {0.491, 0.501, 0.505}};
  const double deviation[2][3] = {{0.117, 0.129, 0.141}, {0.203, 0.2, 0.202}};
  const double pixel[] = {255, 100, 0};
  // Types 1 and 2 choose a row of the source statistics; 0 and 3 must leave the pixel as it is.
  for (long type : {0L, 1L, 2L, 3L}) {
    SCOPED_TRACE(type);
    // The picture already has the network's size, so neither padding nor resizing changes the
    // pixel values.
    Context data = frame(cv::Mat(640, 640, CV_8UC3, cv::Scalar(pixel[0], pixel[1], pixel[2])));
    data["normalization_type"] = type;
    module(data);
    for (int c = 0; c < 3; ++c) {
      double expected = pixel[c];
      if (type == 1 || type == 2) {
        // Moves a channel from the source statistics to the target ones. The source figures are
        // fractions of 255 and are scaled up first. Type 2, channel 0: (255 - 125.205) *
        // 61.64344815 / 51.765 + 103.67971527 = 258.2438.
        expected = (pixel[c] - mean[type - 1][c] * 255) * targetDeviation[c] /
                       (deviation[type - 1][c] * 255) +
                   targetMean[c];
      }
      // The expected value is worked out in double and narrowed once at the end. The comparison is
      // exact, so doing the module's arithmetic in float could fail here.
      EXPECT_EQ(at(data, c, 100, 100), static_cast<float>(expected)) << c;
    }
    if (type == 2) {
      // A result above 255 has to survive: normalised values are not cut back to the byte range.
      EXPECT_NEAR(at(data, 0, 100, 100), 258.2438, 1e-4);
    }
  }
  Context wrongType = frame(cv::Mat(64, 64, CV_8UC3));
  // This literal is an int, whereas the loop above stores a long. The stored type has to match
  // exactly; an int is refused and not converted.
  wrongType["normalization_type"] = 2;
  vud::testing::expectThrowText<std::runtime_error>([&] { module(wrongType); },
                                                    "Context type mismatch: l was requested");
}

// Decoding on a 640 x 640 picture without margins.
Context decode(const std::vector<std::vector<float>>& rows, double iou = 0.5,
               double confidence = 0.5) {
  return ObjectDetectionYOLOXLModule::decodeRows(rows, confidence, iou, {0, 0, 1.0}, 640, 640);
}

TEST(ObjectDetectionYOLOXL, CandidatesAndSuppression) {
  struct Case {
    std::vector<std::vector<float>> rows;
    double iou, confidence;
    std::vector<std::string> classes;
    const char* why;
  };
  // Numbers behind the overlaps: the dog and the car share 90 x 100 = 9000 of a union of 11000,
  // about 0.82, and the higher score wins although its row comes second. Boxes shifted by 50 share
  // 5000 of 15000, exactly the threshold of 1/3, and suppression needs more than that.
  const Case cases[] = {
      {{{0, 0, 100, 100, 0.5F, 2}}, 0.5, 0.5, {"car"}, "a score equal to the threshold passes"},
      {{{0, 0, 100, 100, 0.49F, 2}}, 0.5, 0.5, {}, "a score below the threshold"},
      {{{0, 0, 100, 100, 0, 2}}, 0.5, 0.0, {}, "a score of 0 is never reported"},
      {{{0, 0, 100, 100, 0.7F, 2}, {10, 0, 110, 100, 0.9F, 16}},
       0.5,
       0.5,
       {"dog"},
       "suppression across classes"},
      {{{0, 0, 100, 100, 0.9F, 2}, {50, 0, 150, 100, 0.8F, 16}},
       1.0 / 3.0,
       0.5,
       {"car", "dog"},
       "an IoU equal to the threshold keeps both"},
      {{{0, 0, 100, 100, 0.8F, 2}, {0, 0, 100, 100, 0.8F, 16}},
       0.5,
       0.5,
       {"car"},
       "equal scores keep row order"},
      // Areas 2.25 count as 2 and the 1 x 1.5 overlap as 1: IoU 1/3, not 0.5.
      {{{0, 0, 1.5F, 1.5F, 0.9F, 2}, {0.5F, 0, 2, 1.5F, 0.8F, 2}},
       0.34,
       0.5,
       {"car", "car"},
       "areas are truncated to whole pixels"},
      {{{0, 0, 0.5F, 0.5F, 0.9F, 2}, {5, 5, 5.5F, 5.5F, 0.8F, 2}},
       0.5,
       0.5,
       {"car"},
       "0 / 0 drops the later box"},
      {{{0, 0, 10, 10, 0.9F, 5}, {20, 20, 30, 30, 0.8F, 12}, {40, 40, 50, 50, 0.99F, 80.5F}},
       0.5,
       0.5,
       {"bus"},
       "unnamed and off-table classes are dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Context objects = decode(c.rows, c.iou, c.confidence);
    // An empty result has size 0, so the cases without classes pass through the same check, and a
    // wrong count stops the test before entries are indexed.
    ASSERT_EQ(objects.size(), c.classes.size());
    for (std::size_t i = 0; i < c.classes.size(); ++i) {
      EXPECT_EQ(objects[static_cast<long>(i)]["class"].get<std::string>(), c.classes[i]);
      // Ids number the survivors, not the rows: the dog that suppresses the car comes from row 1
      // and gets id 0.
      EXPECT_EQ(objects[static_cast<long>(i)]["id"].get<long>(), static_cast<long>(i));
    }
  }
}

TEST(ObjectDetectionYOLOXL, BoxesAreNotClampedAndAreaTruncation) {
  // A box in the letterbox margin: (-0.1, ...) and beyond the right edge.
  const Context objects = ObjectDetectionYOLOXLModule::decodeRows({{0, 0, 640, 100, 0.9F, 0}}, 0.5,
                                                                  0.5, {64, 0, 1.0}, 512, 640);
  ASSERT_EQ(objects.size(), 1u);
  // The left margin of 64 comes off both corners: (0 - 64) / 512 = -0.125 and (640 - 64) / 512 =
  // 1.125.
  EXPECT_DOUBLE_EQ(objects[0]["bbox"][0].get<double>(), -0.125);
  EXPECT_DOUBLE_EQ(objects[0]["bbox"][2].get<double>(), 1.125);
  // Truncated corners: 1.9 -> 1, -1.9 -> -1.
  const Context truncated = ObjectDetectionYOLOXLModule::decodeRows(
      {{-1.9F, 1.9F, 10.9F, 20.5F, 0.9F, 0}}, 0.5, 0.5, {0, 0, 1.0}, 100, 100);
  const double expected[] = {-0.01, 0.01, 0.1, 0.2};
  // Truncation goes towards zero, so -1.9 ends as -1 / 100 = -0.01, where rounding down would give
  // -0.02.
  for (long i = 0; i < 4; ++i)
    EXPECT_DOUBLE_EQ(truncated[0]["bbox"][i].get<double>(), expected[i]) << i;
}

TEST(ObjectDetectionYOLOXL, ClassTable) {
  const auto& classes = ObjectDetectionYOLOXLModule::classes();
  ASSERT_EQ(classes.size(), 80u);
  std::size_t named = 0;
  // An empty name is how the table marks a class whose rows are dropped, so naming another class
  // changes both this count and what gets reported.
  for (const auto& name : classes) named += name.empty() ? 0 : 1;
  EXPECT_EQ(named, 34u);
  const std::pair<int, const char*> samples[] = {{0, "body"},   {2, "car"},       {4, ""},
                                                 {67, "phone"}, {76, "scissors"}, {77, ""}};
  for (const auto& [index, name] : samples) EXPECT_EQ(classes[index], name) << index;
}

TEST(ObjectDetectionYOLOXL, Refusals) {
  // Builds a module without running it, so these refusals come from the constructor alone.
  const auto constructionError = [](const std::string& model) {
    return vud::testing::runtimeErrorOf(
        [&] { ObjectDetectionYOLOXLModule module(yoloxlConfig(model)); });
  };
  EXPECT_EQ(constructionError("yoloxl_non_square"),
            "the object detector needs a square network input of at most 3 channels, not [1, 3, "
            "320, 640]");
  EXPECT_EQ(
      constructionError("yoloxl_four_channels"),
      "the object detector needs a square network input of at most 3 channels, not [1, 4, 64, 64]");
  EXPECT_EQ(constructionError("det_uint8_input"),
            "the object detector needs a network input of 32-bit floats");

  // One channel is within the constructor's limit, so the mismatch with a colour picture appears
  // only when an item is processed.
  ObjectDetectionYOLOXLModule one(yoloxlConfig("yoloxl_one_channel"));
  Context colour = frame(cv::Mat(64, 64, CV_8UC3));
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] { one(colour); }),
            "the picture has 3 channels, the object detector network takes 1");
  ObjectDetectionYOLOXLModule three(yoloxlConfig("det_echo"));
  Context four = frame(cv::Mat(64, 64, CV_8UC4));
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] { three(four); }),
            "the picture has 4 channels, the object detector network takes 3");
  // Three channels match the network, which leaves the 16-bit depth as the reason for the refusal.
  Context deep = frame(cv::Mat(64, 64, CV_16UC3));
  EXPECT_EQ(
      vud::testing::rassertOf([&] { three(deep); }),
      std::make_pair(
          std::uint32_t{0x11113333},
          std::string("Assertion failed (only 8U and 32F image types are suported), error code: "
                      "0x11113333.")));
  // Construction goes through with this network; its output shape is refused during the call.
  ObjectDetectionYOLOXLModule cols85(yoloxlConfig("yoloxl_cols85"));
  Context data = frame(cv::Mat(64, 64, CV_8UC3));
  EXPECT_EQ(
      vud::testing::rassertOf([&] { cols85(data); }),
      std::make_pair(
          std::uint32_t{0x7B64809C},
          std::string("Assertion failed (unsupported output shape), error code: 0x7b64809c.")));
  Context missing;
  missing["picture"] = 1;
  vud::testing::expectThrowText<std::out_of_range>([&] { three(missing); },
                                                   "map::at: no member \"image\"");

  Context badSetting = yoloxlConfig("det_echo");
  // The setting is read as a double, and an int 1 is not converted to one.
  badSetting["iou_threshold"] = 1;
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] { ObjectDetectionYOLOXLModule module(badSetting); }),
            "Context type mismatch: d was requested");
}

// Two modules share a batching server: each item's rows are its own, read
// at its place in the packet, whatever the items it was batched with.
TEST(ObjectDetectionYOLOXL, SharedBatchingServer) {
  Context settings = yoloxlConfig("yoloxl_batch_echo");
  // Five items do not fit into a batch of four, so one call needs several packets and two
  // simultaneous calls can meet in the same one.
  settings["batch_size"] = std::int64_t{4};
  settings["batch_timeout"] = std::int64_t{20};
  settings["raw_output"] = true;
  auto pipe = std::make_shared<vud::utils::ExecutionPipe>(2, 1, 2, 16);
  auto server = vud::inference::ProcessingServer::make_shared<ObjectDetectionYOLOXLModule>(
      settings, pipe, nullptr);
  ObjectDetectionYOLOXLModule first(settings, server);
  ObjectDetectionYOLOXLModule second(settings, server);
  const auto call = [](ObjectDetectionYOLOXLModule& module, int base) {
    Context items = Context({});
    // Each picture is uniform, so an item's whole tensor holds the one value base + v. The calls
    // use 10 to 14 and 100 to 104, ranges that do not meet, so a row taken from another item or
    // from the other module would be noticed.
    for (int v = 0; v < 5; ++v)
      items.push_back(frame(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(base + v))));
    module(items);
    return items;
  };
  // How the items of the two calls fall into packets depends on timing, so several rounds give
  // different mixtures a chance.
  for (int round = 0; round < 3; ++round) {
    Context fromSecond;
    // The thread writes fromSecond through a reference, so it may be read only after join().
    std::thread other([&] { fromSecond = call(second, 100); });
    Context fromFirst = call(first, 10);
    other.join();
    for (const auto& [items, base] :
         {std::make_pair(&fromFirst, 10), std::make_pair(&fromSecond, 100)}) {
      ASSERT_EQ(items->size(), 5u);
      for (long v = 0; v < 5; ++v) {
        const auto& rows = (*items)[v]["body_boxes"].as<std::vector<std::vector<float>>>();
        ASSERT_EQ(rows.size(), 8u);
        EXPECT_EQ(rows[0][0], static_cast<float>(base + v));
        // Eight rows of six are the 3 x 4 x 4 = 48 values of one item; checking the first and the
        // last catches an offset that is wrong at either end.
        EXPECT_EQ(rows[7][5], static_cast<float>(base + v));
      }
    }
  }
}

}  // namespace object_detection_yoloxl_module_test
