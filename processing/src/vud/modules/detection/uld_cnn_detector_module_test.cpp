#include "vud/modules/detection/uld_cnn_detector_module.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vud/data/context_utils.h"
#include "vud/testing/face_reference.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;

// A network stand-in that appends fixed candidates, as a ULD network does.
class FixedCandidates : public ProcessingBlock {
 public:
  explicit FixedCandidates(std::vector<std::vector<float>> rows) : rows_(std::move(rows)) {}
  void operator()(Context& data) override {
    for (const auto& r : rows_) {
      data["objects@data"].push_back(
          Context{{"bbox", Context{r[0], r[1], r[2], r[3]}}, {"confidence", r[4]}});
    }
  }

 private:
  std::vector<std::vector<float>> rows_;
};

UldCNNDetectorModule merging(std::vector<std::vector<std::vector<float>>> perNetwork) {
  std::vector<std::unique_ptr<ProcessingBlock>> networks;
  for (auto& rows : perNetwork) networks.push_back(std::make_unique<FixedCandidates>(rows));
  return UldCNNDetectorModule(std::move(networks), 0.7f, 0.2f);
}

std::vector<double> confidences(const Context& data) {
  std::vector<double> out;
  const Context& objects = data.at("objects");
  EXPECT_TRUE(objects.isArray());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Context& face = objects[static_cast<long>(i)];
    EXPECT_EQ(face.at("id").get<std::int64_t>(), static_cast<std::int64_t>(i));
    EXPECT_EQ(face.at("class").get<std::string>(), "face");
    out.push_back(static_cast<float>(face.at("confidence").get<double>()));
  }
  return out;
}

TEST(UldCNNDetectorModule, MergesTheNetworksCandidates) {
  // IoU exactly 0.2 (areas 3/128 each, 1/128 shared): both survive; a
  // little more overlap and only the better one does.
  const std::vector<float> a = {0, 0, 0.375f, 0.0625f, 0.9f};
  {
    UldCNNDetectorModule module = merging({{a}, {{0.25f, 0, 0.625f, 0.0625f, 0.8f}}});
    Context data;
    data["objects"].push_back(std::string("earlier"));
    module(data);
    EXPECT_EQ(confidences(data), (std::vector<double>{0.9f, 0.8f}));
    EXPECT_FALSE(data.contains("objects@data"));
    const Context& box = data.at("objects")[1].at("bbox");
    EXPECT_EQ(box[0].get<double>(), 0.25);
    EXPECT_EQ(box[2].get<double>(), 0.625);
  }
  {
    UldCNNDetectorModule module = merging({{{0.24f, 0, 0.615f, 0.0625f, 0.8f}}, {a}});
    Context data;
    module(data);
    EXPECT_EQ(confidences(data), (std::vector<double>{0.9f}));
  }
  {
    // Exactly the confidence threshold is reported; ids skip nothing
    // around a dropped face.
    UldCNNDetectorModule module = merging({{{0.5f, 0.5f, 0.6f, 0.6f, 0.7f}, a},
                                           {{0.8f, 0.8f, 0.9f, 0.9f, 0.69f}, {0.7f, 0, 0.8f, 0.1f, 0.75f}}});
    Context data;
    module(data);
    EXPECT_EQ(confidences(data), (std::vector<double>{0.9f, 0.75f, 0.7f}));
  }
  {
    UldCNNDetectorModule module = merging({{}});
    Context data;
    data["objects"].push_back(std::string("earlier"));
    module(data);
    EXPECT_TRUE(data.at("objects").isArray());
    EXPECT_EQ(data.at("objects").size(), 0u);
    EXPECT_FALSE(data.contains("objects@data"));
  }
}

// The real networks (320 x 240, 640 x 480, 1280 x 960) and the photo.
std::string uldFile(const std::string& name) {
  return vud::testing::testEnvironment("VUD_ULD_MODELS") + "/" + name;
}

Context uldSettings(long level) {
  Context settings;
  settings["model_path_part_1"] = uldFile("uld_320x240.onnx");
  settings["model_path_part_2"] = uldFile("uld_640x480.onnx");
  settings["model_path_part_3"] = uldFile("uld_1280x960.onnx");
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  settings["key_len"] = std::int64_t{0};
  settings["precision_level"] = level;
  return settings;
}

TEST(UldCNNDetectorModule, PrecisionLevelChoosesTheNetworks) {
  for (const auto& [level, count] : std::vector<std::pair<long, std::size_t>>{
           {0, 1}, {-1, 1}, {1, 1}, {2, 2}, {5, 3}}) {
    EXPECT_EQ(UldCNNDetectorModule(uldSettings(level)).networkCount(), count) << level;
  }
  Context missing = uldSettings(2);
  missing.erase("model_path_part_2");
  EXPECT_THROW(UldCNNDetectorModule{missing}, std::out_of_range);
}

TEST(UldCNNDetectorModule, FindsTheFaceOfThePhoto) {
  const cv::Mat photo = cv::imread(uldFile("astronaut.png"), cv::IMREAD_COLOR);
  ASSERT_FALSE(photo.empty());
  const std::vector<cv::Rect> reference = vud::testing::cascadeFaces(photo);
  ASSERT_EQ(reference.size(), 1u);
  for (long level : {1L, 5L}) {
    UldCNNDetectorModule module(uldSettings(level));
    Context data;
    vud::data::cvMatToBsm(data["image"], photo, true);
    module(data);
    const Context& faces = data.at("objects");
    ASSERT_EQ(faces.size(), 1u) << level;
    EXPECT_TRUE(vud::testing::sameFace(faces[0].at("bbox"), photo, reference[0])) << level;
    EXPECT_FALSE(data.contains("objects@data"));

    Context grey;
    vud::data::cvMatToBsm(grey["image"], cv::Mat(480, 640, CV_8UC3, cv::Scalar(128, 128, 128)), true);
    module(grey);
    EXPECT_EQ(grey.at("objects").size(), 0u) << level;
  }
}

// Pictures that scale to no row or no column of the input hold no face; a
// resize to nothing would fail. The 320 x 240 network alone: the larger
// inputs keep a row or column of these pictures.
TEST(UldCNNDetectorModule, PicturesTooThinForTheInputGiveNoFace) {
  UldCNNDetectorModule module(uldSettings(1));
  for (const cv::Size size : {cv::Size(2000, 3), cv::Size(3, 1500)}) {
    SCOPED_TRACE(size);
    Context data;
    vud::data::cvMatToBsm(data["image"], cv::Mat(size, CV_8UC3, cv::Scalar::all(128)), true);
    ASSERT_NO_THROW(module(data));
    EXPECT_EQ(data.at("objects").size(), 0u);
    EXPECT_FALSE(data.contains("objects@data"));
  }
}

}  // namespace
}  // namespace vud::modules
