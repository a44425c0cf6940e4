#include "capturer/processing_block_face_detector.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "blocks/processing_block.h"
#include "engine_root_test.h"
#include "image/image_t.h"
#include "scripted_module.h"
#include "util/overridden_config.h"

namespace deze::facerec::processing_block_face_detector_test {
namespace {

using vud::data::context::v2::Context;

// The settings of a YAML configuration with these overridden values.
Context settings(const std::string& yaml, std::vector<const char*> names = {},
                 std::vector<double> values = {}) {
  const cv::FileStorage file("%YAML:1.0\n" + yaml, cv::FileStorage::READ | cv::FileStorage::MEMORY);
  const OverriddenConfig config(file, static_cast<int>(names.size()), names.data(), values.data());
  return ProcessingBlockFaceDetector::createContext("root/", config);
}

TEST(ProcessingBlockFaceDetector, SettingsComeFromTheConfigurationOnly) {
  const Context plain = settings("modification: uld\n");
  EXPECT_EQ(plain.at("unit_type").get<std::string>(), "FACE_DETECTOR");
  EXPECT_EQ(plain.at("@sdk_path").get<std::string>(), "root/");
  EXPECT_EQ(plain.at("modification").get<std::string>(), "uld");
  for (const char* key : {"confidence_threshold", "iou_threshold", "coarse_confidence_threshold"})
    EXPECT_EQ(plain.at(key).get<double>(), 0.0) << key;
  EXPECT_FALSE(plain.at("use_cuda").get<bool>());
  EXPECT_FALSE(plain.at("use_legacy").get<bool>());
  EXPECT_EQ(plain.at("version").get<int64_t>(), 1);
  EXPECT_EQ(plain.at("precision_level").get<int64_t>(), 4);
  EXPECT_FALSE(plain.contains("backend"));

  struct Case {
    std::string yaml;
    const char* key;
    int64_t expected;
    const char* why;
  };
  const Case cases[] = {
      {"min_size: 24\n", "precision_level", 4, "under half a step"},
      {"min_size: 25\n", "precision_level", 3, "half a step rounds up"},
      {"min_size: 74\n", "precision_level", 3, "one step"},
      {"min_size: 75\n", "precision_level", 2, "one and a half steps round up"},
      {"min_size: 125\n", "precision_level", 1, "three steps"},
      {"min_size: 1000\n", "precision_level", 1, "no coarser level than 1"},
      {"min_size: -30\n", "precision_level", 3, "a negative size counts as one step"},
      {"version: 2\n", "version", 2, "given"},
      {"version: 0\n", "version", 1, "0 reads as absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(settings(c.yaml).at(c.key).get<int64_t>(), c.expected);
  }

  // Numbers take the overridden values; "backend" is there when either
  // source has it, its text from the file only.
  const Context overridden = settings("min_size: 24\nuse_cuda: 0\n",
                                      {"min_size", "use_cuda", "iou_threshold"}, {75, 1, .4});
  EXPECT_EQ(overridden.at("precision_level").get<int64_t>(), 2);
  EXPECT_TRUE(overridden.at("use_cuda").get<bool>());
  EXPECT_EQ(overridden.at("iou_threshold").get<double>(), 0.4);
  EXPECT_EQ(settings("backend: ONNXRuntime\n").at("backend").get<std::string>(), "ONNXRuntime");
  EXPECT_EQ(settings("", {"backend"}, {1}).at("backend").get<std::string>(), "");
}

// A block that answers every run with `objects` (or nothing when null).
std::unique_ptr<ProcessingBlockFaceDetector> answering(std::function<void(Context&)> answer) {
  return std::make_unique<ProcessingBlockFaceDetector>(std::make_unique<kel::ProcessingBlock>(
      "FACE_DETECTOR", engine_testing::ScriptedModule::make(std::move(answer))));
}

Context object(Context bbox, int64_t id, double confidence) {
  Context o;
  o["bbox"] = std::move(bbox);
  o["id"] = id;
  o["confidence"] = confidence;
  return o;
}

TEST(ProcessingBlockFaceDetector, BlockObjectsBecomeDetectorObjects) {
  const auto picture =
      imaget::ImageT::makeFromMat(cv::Mat(100, 200, CV_8UC3, cv::Scalar(1, 2, 3)), false, false);
  const Context good = object(Context{0.75, 0.5, 0.25, 0.1}, (int64_t{1} << 40) + 7, 0.5);
  struct Case {
    std::function<void(Context&)> answer;
    std::vector<cv::Rect> rects;  // after the caller's own object
    std::string error;            // empty: none
    const char* why;
  };
  const Case cases[] = {
      {[&](Context& data) { data["objects"].push_back(good); },
       {{50, 10, 100, 40}},
       "",
       "swapped corners, rounded pixels"},
      {[](Context&) {}, {}, "", "no objects: none found"},
      {[&](Context& data) {
         data["objects"].push_back(good);
         data["objects"].push_back(object(Context{0.1, 0.1, 1L, 0.2}, 1, 0.9));
       },
       {},
       "Context type mismatch: d was requested",
       "an integer corner: nothing appended, not even the good object before it"},
      {[&](Context& data) {
         data["objects"].push_back(good);
         Context no_box = good;
         no_box.erase("bbox");
         data["objects"].push_back(no_box);
       },
       {},
       "Context has no item bbox",
       "an object without bbox"},
      {[&](Context& data) {
         data["objects"].push_back(object(Context{0.1, 0.1, 0.2}, 1, 0.9));
       },
       {},
       "Context type mismatch: d was requested",
       "three corners"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto detector = answering(c.answer);
    std::vector<vud::VudFaceDetector::VudObject> objects(
        1, vud::VudFaceDetector::VudObject({1, 2, 3, 4}));
    if (c.error.empty()) {
      EXPECT_TRUE(detector->detect(picture, objects));
    } else {
      try {
        detector->detect(picture, objects);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
    ASSERT_EQ(objects.size(), 1 + c.rects.size());
    EXPECT_EQ(objects[0].rect, cv::Rect(1, 2, 3, 4));
    for (size_t i = 0; i < c.rects.size(); ++i) {
      EXPECT_EQ(objects[1 + i].rect, c.rects[i]);
      EXPECT_EQ(objects[1 + i].id, 7);
      EXPECT_EQ(objects[1 + i].score, 0.5f);
      EXPECT_FALSE(objects[1 + i].eyes_flag);
    }
  }
}

class ProcessingBlockFaceDetectorOnUld : public engine_testing::EngineRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    vud::cnn::AdapterONNX::setONNXDllPath(root_ + "/lib/libonnxruntime.so");
    file_.open(root_ + "/conf/facerec/pb_fd.xml", cv::FileStorage::READ);
    ASSERT_TRUE(file_.isOpened());
  }
  std::unique_ptr<ProcessingBlockFaceDetector> make(std::vector<const char*> names = {},
                                                    std::vector<double> values = {}) const {
    const OverriddenConfig config(file_, static_cast<int>(names.size()), names.data(),
                                  values.data());
    return std::make_unique<ProcessingBlockFaceDetector>(root_ + "/", config);
  }
  cv::Mat picture(const char* name) const {
    cv::Mat read = cv::imread(pictures_ + "/" + name, cv::IMREAD_COLOR);
    EXPECT_FALSE(read.empty()) << name;
    return read;
  }
  // Within 4 pixels of the astronaut's face (179, 63) - (269, 173).
  static void expectTheFace(const cv::Rect& r) {
    EXPECT_NEAR(r.x, 179, 4);
    EXPECT_NEAR(r.y, 63, 4);
    EXPECT_NEAR(r.br().x, 269, 4);
    EXPECT_NEAR(r.br().y, 173, 4);
  }

  cv::FileStorage file_;
};

TEST_F(ProcessingBlockFaceDetectorOnUld, FindsTheAstronautUnderBothInterfaces) {
  const auto detector = make();
  const cv::Mat astronaut = picture("astronaut.png");
  std::vector<vud::VudFaceDetector::VudObject> objects;
  EXPECT_TRUE(detector->detect(imaget::ImageT::makeFromMat(astronaut, false, false), objects));
  ASSERT_EQ(objects.size(), 1u);
  expectTheFace(objects[0].rect);
  EXPECT_GE(objects[0].score, 0.7f);

  vud::detector::FaceDetector& lower = *detector;
  vud::detector::FaceDetector::DetectParams params;
  const auto upright =
      lower.detect(imaget::ImageT::makeFromMat(astronaut, false, false), params, {});
  ASSERT_EQ(upright.size(), 1u);
  expectTheFace(upright[0].rect);
  EXPECT_EQ(upright[0].score, objects[0].score);

  // A camera turned a quarter: base angle 1 turns the picture upright, and
  // the face comes back in the turned picture's pixels.
  cv::Mat turned;
  cv::rotate(astronaut, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
  params.base_angle = 1;
  const auto found = lower.detect(imaget::ImageT::makeFromMat(turned, false, false), params, {});
  ASSERT_EQ(found.size(), 1u);
  const cv::Rect& r = found[0].rect;
  expectTheFace({astronaut.cols - r.y - r.height, r.x, r.height, r.width});

  std::vector<vud::VudFaceDetector::VudObject> none;
  EXPECT_TRUE(
      detector->detect(imaget::ImageT::makeFromMat(picture("chelsea.png"), false, false), none));
  EXPECT_TRUE(none.empty());
}

TEST_F(ProcessingBlockFaceDetectorOnUld, CudaOnACpuBuildFailsAtConstruction) {
  try {
    make({"use_cuda"}, {1});
    ADD_FAILURE() << "built";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(),
                 "OrtSessionOptionsAppendExecutionProvider_Cuda: Failed to load shared library");
  }
}

}  // namespace
}  // namespace deze::facerec::processing_block_face_detector_test
