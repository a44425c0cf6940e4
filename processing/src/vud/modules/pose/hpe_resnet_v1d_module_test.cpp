// The pose estimator on the generated heat-map network (its key points at
// fixed fractions of the bright rectangle of each crop), against the key
// points that the model script computed for the same scene with numpy.
#include "vud/modules/pose/hpe_resnet_v1d_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/data/json_serializer.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace hpe_resnet_v1d_module_test {

using vud::data::context::v2::Context;
using vud::modules::HpeResnetV1DModule;
namespace model_keys = vud::modules::model_keys;

const char* const kNames[17] = {
    "nose",           "left_eye",   "right_eye",   "left_ear",   "right_ear",   "left_shoulder",
    "right_shoulder", "left_elbow", "right_elbow", "left_wrist", "right_wrist", "left_hip",
    "right_hip",      "left_knee",  "right_knee",  "left_ankle", "right_ankle"};

Context zooSettings(const std::string& zoo) {
  const std::string heavy = vud::testing::modelPath(zoo) + "/human_pose_estimator/heavy/";
  Context settings;
  settings["model_path"] = heavy + "topdown_hpe.enc";
  settings["label_map"] = heavy + "label_map_keypoints.txt";
  settings["model_version"] = std::int64_t{2};
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  return settings;
}

// The scene of the model script: two white rectangles on black, their boxes
// and numpy's key points.
struct Scene {
  Scene() {
    const std::vector<char> text =
        vud::testing::readBytes(vud::testing::modelPath("pose_scene.json"));
    json = vud::data::JSONSerializer::deserialize(std::string(text.begin(), text.end()));
    rows = static_cast<int>(json.at("rows").get_as<long>());
    cols = static_cast<int>(json.at("cols").get_as<long>());
    image = cv::Mat(rows, cols, CV_8UC3, cv::Scalar::all(0));
    for (const Context& r : json.at("rects")) {
      cv::rectangle(
          image,
          cv::Point(static_cast<int>(r[0L].get_as<long>()), static_cast<int>(r[1L].get_as<long>())),
          cv::Point(static_cast<int>(r[2L].get_as<long>()), static_cast<int>(r[3L].get_as<long>())),
          cv::Scalar::all(255), cv::FILLED);
    }
  }

  // {"image", "objects"}: one object per box, with the given ids.
  Context frame(const cv::Mat& picture, std::vector<std::int64_t> ids) const {
    Context data = vud::testing::pictureData(picture);
    Context& objects = data["objects"];
    objects = Context({});
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Context object;
      object["id"] = ids[i];
      object["class"] = "body";
      object["bbox"] = json.at("bboxes")[static_cast<long>(i)];
      objects.push_back(std::move(object));
    }
    return data;
  }

  // Object i's key points are numpy's for box i.
  void expectKeypoints(const Context& object, long box) const {
    const Context& expected = json.at("keypoints")[box];
    const Context& rect = json.at("rects")[box];
    const Context& keypoints = object.at("keypoints");
    ASSERT_EQ(keypoints.size(), 17u);
    for (long k = 0; k < 17; ++k) {
      SCOPED_TRACE(std::string("box ") + std::to_string(box) + ", " + kNames[k]);
      const Context& point = keypoints.at(kNames[k]);
      const double x = point.at("proj")[0L].get<double>();
      const double y = point.at("proj")[1L].get<double>();
      EXPECT_NEAR(x, expected[k][0L].get<double>() / cols, 1e-4);
      EXPECT_NEAR(y, expected[k][1L].get<double>() / rows, 1e-4);
      EXPECT_NEAR(point.at("confidence").get<double>(), expected[k][2L].get<double>(), 1e-4);
      // Within a few pixels of the fraction of the rectangle itself.
      const double left = rect[0L].get_as<double>();
      const double top = rect[1L].get_as<double>();
      const double width = rect[2L].get_as<double>() + 1 - left;
      const double height = rect[3L].get_as<double>() + 1 - top;
      const Context& fraction = json.at("fractions")[k];
      EXPECT_NEAR(x * cols, left + fraction[0L].get<double>() * width, 4.0);
      EXPECT_NEAR(y * rows, top + fraction[1L].get<double>() * height, 4.0);
    }
  }

  Context json;
  int rows = 0;
  int cols = 0;
  cv::Mat image;
};

TEST(HpeResnetV1DModule, KeyPointsOfEachBoxAtTheFractionsOfItsRectangle) {
  const Scene scene;
  HpeResnetV1DModule module(zooSettings("pose_zoo"));
  Context data = scene.frame(scene.image, {1, 2});
  module(data);
  ASSERT_EQ(data.at("objects").size(), 2u);
  scene.expectKeypoints(data.at("objects")[0L], 0);
  scene.expectKeypoints(data.at("objects")[1L], 1);
  EXPECT_FALSE(data.contains("objects@input"));
  EXPECT_FALSE(data.at("objects")[0L].contains("keypoint_heatmaps"));
}

TEST(HpeResnetV1DModule, ObjectsSharingAnIdEachGetTheirOwnKeyPoints) {
  const Scene scene;
  HpeResnetV1DModule module(zooSettings("pose_zoo"));
  const std::int64_t untracked = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::vector<std::int64_t> ids;
    const char* why;
  };
  const Case cases[] = {{{7, 7}, "one id twice"},
                        {{untracked, untracked}, "two untracked objects"},
                        {{5, 5 + (std::int64_t{1} << 32)}, "ids equal in their low 32 bits"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Context data = scene.frame(scene.image, c.ids);
    module(data);
    scene.expectKeypoints(data.at("objects")[0L], 0);
    scene.expectKeypoints(data.at("objects")[1L], 1);
  }
}

TEST(HpeResnetV1DModule, BoxesArePaddedToTheInputAspect) {
  const Scene scene;
  HpeResnetV1DModule module(zooSettings("pose_zoo"));
  Context work = scene.frame(scene.image, {3, 4});
  module.preprocess(work);
  const Context& record = work.at("objects@input")[0L];
  EXPECT_EQ(record.at("batch_size").get<std::uint64_t>(), 2u);
  EXPECT_EQ(record.at("id"), (Context{std::int64_t{3}, std::int64_t{4}}));
  // Tall 80 x 320 at (100, 80): the width grows to 240; wide 240 x 80 at
  // (360, 300): the height grows to 320; both then take 1.25 / 200 per pixel.
  const double expected[2][4] = {{140, 240, 1.5, 2.0}, {480, 340, 1.5, 2.0}};
  for (long i = 0; i < 2; ++i) {
    for (long v = 0; v < 4; ++v) {
      EXPECT_NEAR(record.at("result_offset")[i][v].get<double>(), expected[i][v], 1e-9)
          << "box " << i << " value " << v;
    }
  }

  Context none = scene.frame(scene.image, {});
  module.preprocess(none);
  EXPECT_EQ(none.at("objects@input")[0L].at("batch_size").get<std::uint64_t>(), 0u);
  Context empty = scene.frame(scene.image, {});
  const Context before = empty;
  module(empty);
  // (Trees holding a blob never compare equal: the objects are compared.)
  EXPECT_EQ(empty.at("objects"), before.at("objects")) << "no objects: nothing runs";
  EXPECT_EQ(empty.size(), before.size());
}

TEST(HpeResnetV1DModule, DecodingRefinesOffTheBorderOnly) {
  const Scene scene;
  HpeResnetV1DModule module(zooSettings("pose_zoo"));
  std::shared_ptr<unsigned char> output(new unsigned char[17 * 64 * 48 * 4](),
                                        std::default_delete<unsigned char[]>());
  auto* maps = reinterpret_cast<float*>(output.get());
  // Map k: its maximum at (column, row), the right and lower neighbours
  // raised by `bump`.
  struct Case {
    int column, row;
    float bump;
    float shiftX, shiftY;
    const char* why;
  };
  const Case cases[] = {
      {10, 10, 0.01F, 0.25F, 0.25F, "larger right and lower neighbours"},
      {10, 10, -0.01F, -0.25F, -0.25F, "smaller ones"},
      {10, 10, 0.0005F, 0, 0, "a difference within 0.001"},
      {1, 10, 0.01F, 0, 0, "column 1: border"},
      {47, 10, 0.01F, 0, 0, "column 47: border"},
      {10, 63, 0.01F, 0, 0, "row 63: border"},
      {46, 62, 0.01F, 0.25F, 0.25F, "the last refined cell"},
      {2, 2, -0.01F, -0.25F, -0.25F, "the first refined cell"},
  };
  const int count = static_cast<int>(sizeof(cases) / sizeof(cases[0]));
  for (int k = 0; k < count; ++k) {
    float* map = maps + k * 64 * 48;
    const Case& c = cases[k];
    map[c.row * 48 + c.column] = 0.9F;
    if (c.column + 1 < 48) map[c.row * 48 + c.column + 1] = 0.5F + c.bump;
    if (c.column >= 1) map[c.row * 48 + c.column - 1] = 0.5F;
    if (c.row + 1 < 64) map[(c.row + 1) * 48 + c.column] = 0.5F + c.bump;
    if (c.row >= 1) map[(c.row - 1) * 48 + c.column] = 0.5F;
  }
  Context record;
  record["id"] = Context{std::int64_t{5}};
  // sx * 200 / 48 = 2 and sy * 200 / 64 = 2 frame pixels per cell.
  record["result_offset"].push_back(Context{100.0, 200.0, 0.48, 0.64});
  std::vector<cv::Mat> heatmaps;
  const auto points = module.getOutputData(output, record, true, heatmaps);
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(heatmaps.size(), 17u);
  for (int k = 0; k < count; ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.why);
    EXPECT_NEAR(points[0][k][0], 52 + (c.column + c.shiftX) * 2, 1e-4);
    EXPECT_NEAR(points[0][k][1], 136 + (c.row + c.shiftY) * 2, 1e-4);
    EXPECT_FLOAT_EQ(points[0][k][2], 0.9F);
  }

  record["id"] = Context{5};
  vud::testing::expectThrowText<std::runtime_error>(
      [&] { module.getOutputData(output, record, false, heatmaps); },
      std::string("Context type mismatch: ") + typeid(std::int64_t).name() + " was requested");
}

TEST(HpeResnetV1DModule, GreyFramesAndTheOutputSwitches) {
  const Scene scene;
  HpeResnetV1DModule module(zooSettings("pose_zoo"));
  cv::Mat grey;
  cv::cvtColor(scene.image, grey, cv::COLOR_BGR2GRAY);
  Context data = scene.frame(grey, {1, 2});
  module(data);
  scene.expectKeypoints(data.at("objects")[0L], 0);
  scene.expectKeypoints(data.at("objects")[1L], 1);

  Context heat = scene.frame(scene.image, {1, 2});
  heat["return_heatmaps"] = true;
  module(heat);
  const Context& object = heat.at("objects")[1L];
  EXPECT_TRUE(object.contains("keypoints"));
  EXPECT_EQ(object.at("keypoint_heatmaps").at("shape"), (Context{64L, 48L, 17L}));
  const cv::Mat maps = vud::data::bsmToCvMat(object.at("keypoint_heatmaps"), false);
  EXPECT_EQ(maps.channels(), 17);
  const Context& transform = object.at("mmpose_transform");
  EXPECT_EQ(transform.at("center_x").get<double>(), 480.0);
  EXPECT_EQ(transform.at("scale_y").get<double>(), object.at("heatmaps_offset")[3L].get<double>());
  // The maximum of the nose's map is the nose's confidence.
  double best = 0;
  std::vector<cv::Mat> planes;
  cv::split(maps, planes);
  cv::minMaxLoc(planes[0], nullptr, &best);
  EXPECT_NEAR(best, object.at("keypoints").at("nose").at("confidence").get<double>(), 1e-6);

  Context rawSettings = zooSettings("pose_zoo");
  rawSettings["raw_output"] = true;
  HpeResnetV1DModule raw(rawSettings);
  Context untouched = scene.frame(scene.image, {1, 2});
  const Context before = untouched;
  raw(untouched);
  EXPECT_EQ(untouched.at("objects"), before.at("objects"))
      << "raw output without heat maps changes nothing";
  EXPECT_EQ(untouched.size(), before.size());
}

TEST(HpeResnetV1DModule, EncipheredZooNeedsItsKeyBlock) {
  const Scene scene;
  model_keys::Block block{};
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = static_cast<unsigned char>((i * 37 + 11) % 256);
  struct ClearKeys {
    ~ClearKeys() { model_keys::clear(); }
  } clearKeys;
  model_keys::clear();
  EXPECT_ANY_THROW(HpeResnetV1DModule{zooSettings("pose_zoo_keyed")}) << "no key block";
  model_keys::setBlock("top_down_hpe", block);
  EXPECT_ANY_THROW(HpeResnetV1DModule{zooSettings("pose_zoo_keyed")}) << "version 1's block";
  model_keys::setBlock("top_down_hpe_v2", block);
  HpeResnetV1DModule module(zooSettings("pose_zoo_keyed"));
  model_keys::clear();
  Context data = scene.frame(scene.image, {1, 2});
  module(data);
  scene.expectKeypoints(data.at("objects")[0L], 0);
}

TEST(HpeResnetV1DModule, RefusesWhatItCannotRead) {
  const Scene scene;
  Context wrongNetwork = vud::testing::plainModelSettings("conv_dynamic.onnx");
  wrongNetwork["label_map"] = zooSettings("pose_zoo").at("label_map");
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] { HpeResnetV1DModule{wrongNetwork}; }),
            "the pose network must take [N, 3, 256, 192], not [1, 3, 8, 8]");
  Context noLabels = zooSettings("pose_zoo");
  noLabels.erase("label_map");
  vud::testing::expectThrowText<std::out_of_range>([&] { HpeResnetV1DModule{noLabels}; },
                                                   "map::at: no member \"label_map\"");

  Context notMaps = vud::testing::plainModelSettings("pose_not_heatmaps.onnx");
  notMaps["label_map"] = zooSettings("pose_zoo").at("label_map");
  HpeResnetV1DModule echo(notMaps);
  Context frame = scene.frame(scene.image, {1});
  EXPECT_EQ(vud::testing::runtimeErrorOf([&] { echo(frame); }),
            "the pose network must give [1, 17, 64, 48], not [1, 3, 256, 192]");

  HpeResnetV1DModule module(zooSettings("pose_zoo"));
  cv::Mat deep(scene.rows, scene.cols, CV_16UC3, cv::Scalar::all(0));
  Context data = scene.frame(deep, {1});
  EXPECT_EQ(vud::testing::rassertOf([&] { module(data); }),
            std::make_pair(std::uint32_t{0x11113333},
                           std::string("Assertion failed (only 8U and 32F image types are "
                                       "suported), error code: 0x11113333.")));
}

}  // namespace hpe_resnet_v1d_module_test
