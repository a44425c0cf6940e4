#include "estimators/face_attribute.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "estimators/eye_openness.h"
#include "estimators/face_mask.h"
#include "face_attributes_test_files.h"
#include "image/image_t.h"
#include "vud/modules/model_keys.h"

namespace vud::faceattributes::face_attribute_test {
namespace {

using engine_testing::failureOf;
using vud::fitter::VudKeyPoints;

class FaceAttributeForms : public engine_testing::FaceAttributeFiles {};

TEST_F(FaceAttributeForms, AFormAModelLacksFailsAndLeavesTheOutputs) {
  const vud::cnn::LoadCNNParams params;
  FaceMask mask(model("mask_0_5.bin"), "masked_face", params);
  EyeOpenness eyes(model("missing.bin"), params);
  EyeOpennessCNN eyes_cnn(model("eyes_p0_25.bin"), "eyes_openness_v2", params);
  const auto image = imaget::ImageT::makeFromMat(cv::Mat(64, 64, CV_8UC3), false, true);
  const VudKeyPoints points = engine_testing::astronautFda();

  bool left = true, right = false;
  float left_score = 7, right_score = 8;
  const auto expectUntouched = [&] {
    EXPECT_TRUE(left);
    EXPECT_FALSE(right);
    EXPECT_EQ(left_score, 7);
    EXPECT_EQ(right_score, 8);
  };
  FaceAttribute& as_base = mask;
  EXPECT_EQ(failureOf([&] {
              as_base.estimate(image, points, 0.5f, left, right, left_score, right_score);
            }),
            std::make_pair(0x43835851u, std::string("Error 'This is the basic method', error code: "
                                                    "0x43835851.")));
  expectUntouched();
  EXPECT_EQ(failureOf([&] {
              static_cast<const FaceAttribute&>(eyes).estimate(cv::Mat(64, 64, CV_8UC3), points,
                                                               0.5f, left, left_score);
            }),
            std::make_pair(0x59ac1729u, std::string("Error 'This is the basic method', error code: "
                                                    "0x59ac1729.")));
  expectUntouched();
  FaceAttribute& cnn_base = eyes_cnn;
  EXPECT_EQ(failureOf([&] {
              cnn_base.estimate(VudKeyPoints(), image, 0, cv::RotatedRect(), points, 0.5f, left,
                                right, left_score, right_score);
            }),
            std::make_pair(0x4383585eu, std::string("Error 'This is the basic method', error code: "
                                                    "0x4383585e.")));
  expectUntouched();
}

class FaceAttributeKeys : public engine_testing::FaceAttributeFiles {
 protected:
  std::string keyFile(const std::string& name) const {
    std::ifstream in(model("keys/" + name + ".key"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

TEST_F(FaceAttributeKeys, EachNameItsOwnBlockOfTheTable) {
  const unsigned char* blocks[2] = {};
  const char* const names[2] = {"masked_face", "eyes_openness_v2"};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(names[i]);
    unsigned long length = 1;
    faceattributesdetails::getEncriptionKeyCommon(names[i], length, blocks[i]);
    ASSERT_EQ(length, 128u);
    ASSERT_NE(blocks[i], nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blocks[i]), 128), keyFile(names[i]));
  }
  EXPECT_NE(blocks[0], blocks[1]);
  EXPECT_NE(std::memcmp(blocks[0], blocks[1], 128), 0);

  // The models' accessors forward to the same lookup.
  unsigned long length = 0;
  const unsigned char* key = nullptr;
  FaceMask::getEncriptionKey("masked_face", length, key);
  EXPECT_EQ(key, blocks[0]);
  EyeOpennessCNN::getEncriptionKey("eyes_openness_v2", length, key);
  EXPECT_EQ(key, blocks[1]);
}

TEST_F(FaceAttributeKeys, UnknownNamesAndMissingBlocksFailWithoutKeyBytes) {
  const std::string known = keyFile("masked_face");
  struct Case {
    std::string name;
    bool drop_eyes_block;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"", false, "Assertion failed, error code: 0x5134357a.", "the empty name"},
      {"Masked_face", false, "Assertion failed, error code: 0x5134357a.", "names are exact"},
      {"age_model_second", false, "Assertion failed, error code: 0x5134357a.",
       "another model's block"},
      {"eyes_openness_v2", true,
       "Assertion failed (no model key block 'eyes_openness_v2' is loaded), error code: "
       "0x5134357a.",
       "a table without the block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.drop_eyes_block) {
      vud::modules::model_keys::clear();
      vud::modules::model_keys::Block block{};
      std::memcpy(block.data(), known.data(), block.size());
      vud::modules::model_keys::setBlock("masked_face", block);
    }
    unsigned long length = 5;
    const unsigned char* key = reinterpret_cast<const unsigned char*>(&length);
    EXPECT_EQ(
        failureOf([&] { faceattributesdetails::getEncriptionKeyCommon(c.name, length, key); }),
        std::make_pair(0x5134357au, c.text));
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(key, nullptr);
  }
}

}  // namespace
}  // namespace vud::faceattributes::face_attribute_test
