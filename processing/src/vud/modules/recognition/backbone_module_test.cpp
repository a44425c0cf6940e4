/*
 * Runs the backbone and head stages on small test networks and compares their results with values
 * computed here. For the backbone, the map left in the tree is rebuilt as a picture and must equal
 * the same region cropped, resized and converted with plain OpenCV calls. For the heads, a
 * hand-made map is put where the backbone would leave its own, so they are tested without it. The
 * refusal tests compare whole error texts.
 */
#include "vud/modules/recognition/backbone_module.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/recognition/face_test_faces.h"
#include "vud/modules/recognition/headbone_module.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;
using vud::testing::runtimeErrorOf;

// The input size of fbb_echo.onnx; mapOf reads 3 * 48 * 64 floats on the strength of it.
constexpr int kW = 64;
constexpr int kH = 48;

// The planes the backbone leaves, as one 3-channel float picture.
cv::Mat mapOf(const Context& data) {
  const auto buffer = data.at("output_ptr").get<std::shared_ptr<unsigned char>>();
  const auto* f = reinterpret_cast<const float*>(buffer.get());
  std::vector<cv::Mat> planes;
  // Plane c starts at c * 3072 floats. The const_cast is there because cv::Mat takes a mutable
  // pointer; the plane is only read and cloned.
  for (int c = 0; c < 3; ++c) planes.push_back(cv::Mat(kH, kW, CV_32F, const_cast<float*>(f) + c * kH * kW).clone());
  cv::Mat merged;
  cv::merge(planes, merged);
  return merged;
}

cv::Mat expected(const cv::Mat& region) {
  cv::Mat resized;
  // Resize first, convert second, as preprocess does. The comparison is exact, so the rounding of
  // 8-bit interpolation has to match.
  cv::resize(region, resized, cv::Size(kW, kH), 0, 0, cv::INTER_LINEAR);
  resized.convertTo(resized, CV_32F);
  return resized;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
  // Size and type are compared first, since cv::norm throws for arrays that differ in them.
  return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(BackBoneModule, PictureCases) {
  BackBoneModule backbone(vud::testing::plainModelSettings("fbb_echo.onnx"));
  cv::Mat picture(480, 640, CV_8UC3);
  cv::randu(picture, 0, 256);
  // Each run starts from a new tree, so no key points or box carry over from an earlier case. Only
  // those two keys are taken from extra.
  const auto run = [&](const cv::Mat& image, const Context& extra) {
    Context data = vud::testing::pictureData(image);
    for (const char* key : {"keypoints", "bbox"}) {
      if (extra.contains(key)) data[key] = extra.at(key);
    }
    backbone(data);
    // The network's input buffer must not stay behind in the caller's tree.
    EXPECT_FALSE(data.contains("objects@input"));
    return mapOf(data);
  };
  const auto box = [](double a, double b, double c, double d) {
    Context extra;
    for (double v : {a, b, c, d}) extra["bbox"].push_back(v);
    return extra;
  };
  // The box in pixels: 0.25 * 640 = 160 and 0.25 * 480 = 120, with half of each side as width and
  // height.
  const cv::Mat region = picture(cv::Rect(160, 120, 320, 240));
  EXPECT_TRUE(same(run(picture, box(0.25, 0.25, 0.75, 0.75)), expected(region))) << "box";
  EXPECT_TRUE(same(run(picture, box(0.75, 0.75, 0.25, 0.25)), expected(region))) << "reversed box";
  EXPECT_TRUE(same(run(picture, Context()), expected(picture))) << "whole picture";

  // Key points win over a box.
  const face_test::FivePoints points = {{{250, 200}, {390, 200}, {320, 280}, {270, 340}, {370, 340}}};
  Context keyed;
  keyed["keypoints"] = face_test::fdaKeypoints(points, 640, 480);
  const cv::Mat aligned = run(picture, keyed);
  Context both = box(0.25, 0.25, 0.75, 0.75);
  both["keypoints"] = keyed["keypoints"];
  EXPECT_TRUE(same(run(picture, both), aligned)) << "key points and box";
  // Were the aligned crop equal to the box's, the check before this one could not tell which of
  // the two was used.
  EXPECT_FALSE(same(aligned, expected(region)));

  // Grey: three equal planes; 8-bit samples unscaled.
  cv::Mat grey(kH, kW, CV_8UC1);
  cv::randu(grey, 0, 256);
  std::vector<cv::Mat> planes;
  // The picture already has the network's size, so no resizing blurs the comparison and the planes
  // must match sample by sample.
  cv::split(run(grey, Context()), planes);
  cv::Mat grey32;
  grey.convertTo(grey32, CV_32F);
  for (const cv::Mat& p : planes) EXPECT_TRUE(same(p, grey32));
  // Three different values show both that nothing is scaled and that the channel order is kept.
  const cv::Mat flat = run(cv::Mat(kH, kW, CV_8UC3, cv::Scalar(200, 100, 7)), Context());
  EXPECT_EQ(flat.at<cv::Vec3f>(5, 5), cv::Vec3f(200, 100, 7));
}

TEST(BackBoneModule, RefusesOtherChannelsAndSamples) {
  // The network's channel count is checked before the picture's samples, so an ordinary colour
  // picture is enough here.
  BackBoneModule one(vud::testing::plainModelSettings("fbb_one_channel.onnx"));
  Context data = vud::testing::pictureData(cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
  EXPECT_EQ(runtimeErrorOf([&] { one(data); }), "the face backbone takes networks of 3 channels, this one has 1");

  BackBoneModule backbone(vud::testing::plainModelSettings("fbb_echo.onnx"));
  struct Case {
    int type;
    const char* text;
  };
  // The depths in the texts are OpenCV's codes: 2 is CV_16U, 0 is CV_8U and 6 is CV_64F. The
  // second case has an accepted depth and fails on its four channels alone.
  const Case cases[] = {
      {CV_16UC3, "the face backbone takes pictures of 8-bit or 32-bit float samples with 1 or 3 channels, not depth 2 with 3 channels"},
      {CV_8UC4, "the face backbone takes pictures of 8-bit or 32-bit float samples with 1 or 3 channels, not depth 0 with 4 channels"},
      {CV_64FC3, "the face backbone takes pictures of 8-bit or 32-bit float samples with 1 or 3 channels, not depth 6 with 3 channels"},
  };
  for (const Case& c : cases) {
    Context picture = vud::testing::pictureData(cv::Mat(20, 20, c.type, cv::Scalar(0)));
    EXPECT_EQ(runtimeErrorOf([&] { backbone(picture); }), c.text);
  }
}

// A working tree holding `values` as the backbone's map.
Context withMap(const std::vector<float>& values) {
  // Allocated with malloc to match the std::free deleter, like the backbone's own buffer.
  void* block = std::malloc(values.size() * sizeof(float));
  std::memcpy(block, values.data(), values.size() * sizeof(float));
  Context data;
  data["output_ptr"] = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(block), std::free);
  return data;
}

TEST(HeadBoneModule, HeadCases) {
  const std::vector<float> map = {1, -2, 3, 0, 0, 0, 0, 4};
  {
    HeadBoneModule head(vud::testing::plainModelSettings("fhead_34.onnx"));
    Context data = withMap(map);
    head(data);
    EXPECT_EQ(data["output_data"]["template_size"].get<std::int64_t>(), 2);
    // 0.36 + 0.64 = 1: the template is expected at unit length.
    EXPECT_EQ(data["output_data"]["template"].get<std::vector<float>>(), (std::vector<float>{0.6f, 0.8f}));
  }
  {
    HeadBoneModule head(vud::testing::plainModelSettings("fhead_zero.onnx"));
    Context data = withMap(map);
    head(data);
    // Zeros must stay zeros; dividing them by their length would give NaN.
    EXPECT_EQ(data["output_data"]["template"].get<std::vector<float>>(), std::vector<float>(4, 0.f));
  }
  {
    HeadBoneModule head(vud::testing::plainModelSettings("fhead_64.onnx"));
    Context data = withMap(map);
    head(data);
    EXPECT_EQ(data["output_data"]["template_size"].get<std::int64_t>(), 64);
    EXPECT_EQ(data["output_data"]["template"].get<std::vector<float>>().size(), 64u);
  }
  {
    // Two heads in a row read the same buffer, which stays in place.
    HeadBoneModule first(vud::testing::plainModelSettings("fhead_echo.onnx"));
    HeadBoneModule second(vud::testing::plainModelSettings("fhead_echo.onnx"));
    Context data = withMap(map);
    const auto buffer = data["output_ptr"].get<std::shared_ptr<unsigned char>>();
    first(data);
    const auto one = data["output_data"]["template"].get<std::vector<float>>();
    second(data);
    EXPECT_EQ(data["output_data"]["template"].get<std::vector<float>>(), one);
    // Compares the pointers, so a replaced buffer with equal contents would fail as well.
    EXPECT_EQ(data["output_ptr"].get<std::shared_ptr<unsigned char>>(), buffer);
    // The squares of the map sum to 1 + 4 + 9 + 16 = 30, so its last value 4 becomes 4 / sqrt(30).
    EXPECT_FLOAT_EQ(one[7], 4.f / std::sqrt(30.f));

    // A tree without "output_ptr" is refused by type; the text holds the mangled name of
    // std::shared_ptr<unsigned char>.
    Context bare;
    bare["image"] = 1.0;
    vud::testing::expectThrowText<std::runtime_error>([&] { first(bare); },
                                                     "Context type mismatch: St10shared_ptrIhE was requested");
  }
}

}  // namespace
}  // namespace vud::modules
