/*
 * Checks the face module from crop to stored template. Most tests use a generated network that
 * returns its input, so the template is simply the scaled crop and can be compared with echoOf,
 * which repeats the expected preparation independently. Other small networks give fixed, zero, too
 * short or wrongly shaped data to reach the scaling and the refusals. The last test needs real
 * networks and photographs and is skipped when they are not installed.
 */
#include "vud/modules/recognition/face_identification_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/modules/recognition/face_test_faces.h"
#include "vud/modules/recognition/template_index_module.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"
#include "vud/utils/recognizer_utils.h"

namespace vud::modules {
namespace face_identification_test {

using vud::data::context::v2::Context;
using vud::testing::runtimeErrorOf;

// Settings as a caller gives them: the model file and the test runtime; the
// key table's row says the file is plain.
Context identificationSettings(const std::string& path) {
  Context settings;
  settings["model_path"] = path;
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  return settings;
}

Context generated(const std::string& file) { return identificationSettings(vud::testing::modelPath(file)); }

cv::Mat noise(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
  // The upper bound is exclusive, so 8-bit samples cover 0 to 255.
  cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
  return m;
}

// What "fid_echo" ([1, 3, 48, 40] back as it is) gives for a BGR crop: the
// crop stretched to 40 x 48, planar, scaled to unit length.
std::vector<float> echoOf(const cv::Mat& crop) {
  cv::Mat resized = crop;
  // The resize is skipped at the network's own size, as in the module, so that a crop already of
  // that size is compared sample for sample.
  if (crop.cols != 40 || crop.rows != 48) cv::resize(crop, resized, cv::Size(40, 48), 0, 0, cv::INTER_LINEAR);
  cv::Mat f;
  resized.convertTo(f, CV_32F);
  std::vector<float> out;
  for (int c = 0; c < 3; ++c) {
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 40; ++x) out.push_back(f.at<cv::Vec3f>(y, x)[c]);
    }
  }
  float squares = 0.f;
  for (float v : out) squares += v * v;
  // There is no guard for zero here: the crop must hold at least one sample that is not 0.
  for (float& v : out) v *= 1.f / std::sqrt(squares);
  return out;
}

float largestDifference(const std::vector<float>& a, const std::vector<float>& b) {
  // A length mismatch returns a huge difference, so the caller's tolerance check fails instead of
  // the loop reading past the shorter vector.
  if (a.size() != b.size()) return 1e9f;
  float worst = 0.f;
  for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
  return worst;
}

// The coordinates are stored as doubles because the module reads them as exactly that type; the
// refusal tests build their integer boxes by hand for this reason.
Context boxObject(std::vector<double> box, const char* cls = "face") {
  Context object;
  object["class"] = cls;
  for (double v : box) object["bbox"].push_back(v);
  return object;
}

TEST(FaceIdentificationModule, WholePictureAndEveryObject) {
  FaceIdentificationModule module(generated("fid_echo.onnx"));
  const cv::Mat picture = noise(480, 640, CV_8UC3);

  Context whole = vud::testing::pictureData(picture);
  module(whole);
  const Context& objects = whole.at("objects");
  ASSERT_EQ(objects.size(), 1u);
  const Context& face = objects[0L];
  // Exactly "class", "id", "template" and "template_size": a new member on the whole-picture face
  // would have to be added here.
  EXPECT_EQ(face.size(), 4u);
  EXPECT_EQ(face.at("class").get<std::string>(), "face");
  EXPECT_EQ(face.at("id").get<std::int64_t>(), 0);
  // 3 planes of 48 x 40 samples make 5760.
  EXPECT_EQ(face.at("template_size").get<std::int64_t>(), 5760);
  EXPECT_LT(largestDifference(face.at("template").get<std::vector<float>>(), echoOf(picture)), 1e-6f);
  EXPECT_FALSE(whole.contains("objects@current_id"));
  EXPECT_FALSE(whole.contains("objects@input"));

  Context empty = vud::testing::pictureData(picture);
  // A list that is present but empty asks for no faces, so the data must come back without a
  // whole-picture face added.
  empty["objects"] = Context({});
  const Context before = empty;
  module(empty);
  // Blob leaves never compare equal, so the picture is compared by its
  // members around the blob.
  EXPECT_EQ(empty.size(), 2u);
  EXPECT_EQ(empty.at("objects"), before.at("objects"));
  EXPECT_EQ(empty.at("image").at("shape"), before.at("image").at("shape"));

  // Every object, whatever its class; the other members stay.
  Context three = vud::testing::pictureData(picture);
  three["objects"].push_back(boxObject({0.1, 0.1, 0.4, 0.5}));
  three["objects"].push_back(boxObject({0.5, 0.1, 0.9, 0.9}, "body"));
  three["objects"].push_back(boxObject({0.6, 0.6, 0.7, 0.8}));
  // A stale size on the middle object, which the run has to overwrite with 5760.
  three["objects"][1L]["template_size"] = std::int64_t{3};
  module(three);
  for (long i = 0; i < 3; ++i) {
    const Context& o = three.at("objects")[i];
    EXPECT_EQ(o.at("template_size").get<std::int64_t>(), 5760) << i;
    EXPECT_EQ(o.at("template").get<std::vector<float>>().size(), 5760u) << i;
    EXPECT_TRUE(o.contains("bbox")) << i;
  }
  EXPECT_EQ(three.at("objects")[1L].at("class").get<std::string>(), "body");
  EXPECT_FALSE(three.contains("objects@current_id"));
}

TEST(FaceIdentificationModule, CropOfTheBoxOrTheKeyPoints) {
  FaceIdentificationModule module(generated("fid_echo.onnx"));
  const cv::Mat picture = noise(480, 640, CV_8UC3);
  face_test::FivePoints points{{{300, 200}, {340, 202}, {320, 225}, {302, 245}, {338, 246}}};
  cv::Mat aligned;
  cv::Mat source = picture.clone();
  const Context keypoints = face_test::fdaKeypoints(points, 640, 480);
  // The expected crop is built with the same helpers as the module's, with 48 as the longer side
  // of the 48 x 40 input. This test therefore checks which crop is chosen, not whether the
  // alignment itself is right.
  vud::utils::recognizer_utils::warpAffine(
      source, aligned, vud::utils::recognizer_utils::makeCrop2ImageByPoints(keypoints, source, 48), cv::Size(40, 48));

  // The box spans the whole picture, so a module that preferred it would give a clearly different
  // template.
  Context both = boxObject({0.0, 0.0, 1.0, 1.0});
  both["keypoints"] = keypoints;
  struct Case {
    Context object;
    cv::Mat crop;
    const char* why;
  };
  // In the first two cases 0.2 of 480 rows is 96, 0.5 of 640 columns is 320, -0.1 clamps to 0 and
  // 1.3 to 480. Both corner orders must give the same rectangle.
  const Case cases[] = {
      {boxObject({-0.1, 0.2, 0.5, 1.3}), picture(cv::Rect(0, 96, 320, 384)), "clamped to the picture"},
      {boxObject({0.5, 1.3, -0.1, 0.2}), picture(cv::Rect(0, 96, 320, 384)), "corners in the other order"},
      {both, aligned, "the key points win over the box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Context data = vud::testing::pictureData(picture);
    data["objects"].push_back(c.object);
    module(data);
    EXPECT_LT(largestDifference(data["objects"][0L]["template"].get<std::vector<float>>(), echoOf(c.crop)), 1e-6f);
  }
}

TEST(FaceIdentificationModule, GreyPictureGivesThreeEqualPlanesOfItsSamples) {
  FaceIdentificationModule module(generated("fid_echo.onnx"));
  // The picture already has the network's size, so no interpolation alters the samples. The
  // pattern follows the flat index, so element i of a plane is expected to be i % 256.
  cv::Mat grey(48, 40, CV_8UC1);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 40; ++x) grey.at<unsigned char>(y, x) = static_cast<unsigned char>((y * 40 + x) % 256);
  }
  Context data = vud::testing::pictureData(grey);
  module(data);
  const auto t = data["objects"][0L]["template"].get<std::vector<float>>();
  ASSERT_EQ(t.size(), 5760u);
  double squares = 0;
  // One plane has 48 * 40 = 1920 samples; the factor 3.0 counts the three equal planes in the
  // length of the whole template.
  for (int i = 0; i < 1920; ++i) squares += 3.0 * (i % 256) * (i % 256);
  const double norm = std::sqrt(squares);
  for (std::size_t i = 0; i < 1920; ++i) {
    // Exact equality is fair here: the planes start from the same samples and are multiplied by
    // the same scale. Only the comparison with the original sample, after the scaling is undone,
    // needs a tolerance.
    ASSERT_EQ(t[i], t[i + 1920]) << i;
    ASSERT_EQ(t[i], t[i + 3840]) << i;
    ASSERT_NEAR(t[i] * norm, static_cast<double>(i % 256), 1e-2) << i;
  }
}

TEST(FaceIdentificationModule, OutputScaledToUnitLength) {
  const cv::Mat picture = noise(20, 30, CV_8UC3);
  FaceIdentificationModule constant(generated("fid_34.onnx"));
  Context data = vud::testing::pictureData(picture);
  constant(data);
  const Context& face = data["objects"][0L];
  EXPECT_EQ(face.at("template_size").get<std::int64_t>(), 2);
  const auto t = face.at("template").get<std::vector<float>>();
  ASSERT_EQ(t.size(), 2u);
  // 0.6 and 0.8 have squares that add up to 1, the sign of a unit-length result.
  EXPECT_FLOAT_EQ(t[0], 0.6f);
  EXPECT_FLOAT_EQ(t[1], 0.8f);

  FaceIdentificationModule zero(generated("fid_zero.onnx"));
  Context zeros = vud::testing::pictureData(picture);
  zero(zeros);
  // Compared exactly, because the zeros must come through untouched; dividing by their length
  // would give NaN, which equals nothing.
  EXPECT_EQ(zeros["objects"][0L]["template"].get<std::vector<float>>(), std::vector<float>(4, 0.f));
}

TEST(FaceIdentificationModule, RefusalsGiveTheDataBack) {
  const cv::Mat picture = noise(480, 640, CV_8UC3);
  FaceIdentificationModule echo(generated("fid_echo.onnx"));

  // The box right of the picture is clamped to no pixel: the resize fails.
  Context outside = vud::testing::pictureData(picture);
  // 1.2 and 1.5 of the width both clamp to column 640, which leaves a width of 0.
  outside["objects"].push_back(boxObject({1.2, 0.1, 1.5, 0.4}));
  EXPECT_THROW(echo(outside), cv::Exception);
  EXPECT_TRUE(outside.contains("image"));

  Context integers = vud::testing::pictureData(picture);
  Context object;
  // Whole numbers describe a valid box, but they are stored as integers, and reading them as
  // double is a type error, not a conversion.
  for (std::int64_t v : {0, 0, 1, 1}) object["bbox"].push_back(v);
  integers["objects"].push_back(object);
  EXPECT_EQ(runtimeErrorOf([&] { echo(integers); }), "Context type mismatch: d was requested");

  // Sixteen-bit samples at the network's own size, so the sample type is the only thing to object
  // to.
  Context deep = vud::testing::pictureData(cv::Mat(48, 40, CV_16UC3, cv::Scalar::all(7)));
  EXPECT_EQ(vud::testing::rassertOf([&] { echo(deep); }),
            std::make_pair(std::uint32_t{0x11113333},
                           std::string("Assertion failed (only 8U and 32F image types are suported), error code: "
                                       "0x11113333.")));
  EXPECT_TRUE(deep.contains("image"));
  // The refusal comes before preprocess stores any input, and the picture is still handed back to
  // the caller.
  EXPECT_FALSE(deep.contains("objects@input"));

  // Fewer channels than the network takes, and an output shorter than its
  // second size, are refused rather than read past.
  FaceIdentificationModule four(generated("vit_four_channels.onnx"));
  Context three = vud::testing::pictureData(noise(8, 8, CV_8UC3));
  EXPECT_EQ(runtimeErrorOf([&] { four(three); }), "the face identification network takes 4 channels, the picture has 3");
  FaceIdentificationModule empty(generated("reid_empty_output.onnx"));
  Context data = vud::testing::pictureData(noise(8, 8, CV_8UC3));
  EXPECT_EQ(runtimeErrorOf([&] { empty(data); }),
            "the face identification network gives 0 values, fewer than its length 192");
  EXPECT_TRUE(data.contains("image"));
  // This failure happens after the run, while the output is read. "objects" is still absent
  // because postprocess reads the output before it creates that member.
  EXPECT_FALSE(data.contains("objects"));

  EXPECT_EQ(runtimeErrorOf([&] { FaceIdentificationModule m(generated("no_such_model.onnx")); }),
            "model file not found");
}

TEST(FaceIdentificationModule, FailingObjectLeavesTheEarlierTemplates) {
  FaceIdentificationModule module(generated("fid_echo.onnx"));
  Context data = vud::testing::pictureData(noise(480, 640, CV_8UC3));
  data["objects"].push_back(boxObject({0.1, 0.1, 0.4, 0.5}));
  data["objects"].push_back(boxObject({0.5, 0.1, 0.9, 0.9}));
  // The integer box is placed last so that two objects are finished before the third stops the
  // call.
  Context bad;
  bad["class"] = "face";
  for (std::int64_t v : {0, 0, 1, 1}) bad["bbox"].push_back(v);
  data["objects"].push_back(bad);
  EXPECT_EQ(runtimeErrorOf([&] { module(data); }), "Context type mismatch: d was requested");
  ASSERT_TRUE(data.contains("image"));
  ASSERT_EQ(data.at("objects").size(), 3u);
  EXPECT_EQ(data.at("objects")[0L].at("template").get<std::vector<float>>().size(), 5760u);
  EXPECT_EQ(data.at("objects")[1L].at("template").get<std::vector<float>>().size(), 5760u);
  EXPECT_FALSE(data.at("objects")[2L].contains("template"));
  // The position key has to go on the failing path too, or the caller would get a leftover index
  // in its data.
  EXPECT_FALSE(data.contains("objects@current_id"));
  EXPECT_FALSE(data.contains("objects@input"));
}

// The real face network and photographs: two people, four versions each.
TEST(FaceIdentificationModule, RealFacesSamePersonNearerThanAnother) {
  const char* folder = std::getenv("VUD_FACE_MODELS");
  // The marker file "complete" is required besides the folder, so a folder without it skips the
  // test instead of failing it.
  if (folder == nullptr || !std::ifstream(std::string(folder) + "/complete").good()) {
    GTEST_SKIP() << "no face networks: run scripts/setup.sh";
  }
  FaceIdentificationModule module(identificationSettings(std::string(folder) + "/fr_whole.onnx"));
  std::vector<std::pair<std::string, Context>> templates;
  for (const face_test::Photo& photo : face_test::kPhotos) {
    for (const face_test::PhotoVersion& v : face_test::photoVersions(folder, photo)) {
      Context data = vud::testing::pictureData(v.picture);
      Context face;
      face["class"] = "face";
      face["keypoints"] = face_test::fdaKeypoints(v.points, v.picture.cols, v.picture.rows);
      data["objects"].push_back(face);
      module(data);
      const Context& t = data["objects"][0L];
      ASSERT_EQ(t.at("template_size").get<std::int64_t>(), 512);
      const auto values = t.at("template").get<std::vector<float>>();
      double squares = 0;
      // Summed in double, so rounding over 512 values stays well below the 1e-5 tolerance.
      for (float x : values) squares += static_cast<double>(x) * x;
      EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-5) << photo.file << " " << v.name;
      templates.emplace_back(std::string(photo.file) + " " + v.name, t);
    }
  }
  // Both start beyond any expected distance, so the first pair of each kind replaces them.
  double worstSame = -1, bestOther = 1e18;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    for (std::size_t j = i + 1; j < templates.size(); ++j) {
      const double d = distance(templates[i].second, templates[j].second);
      // Depends on four versions per person being added in sequence: positions 0 to 3 divide to 0
      // and 4 to 7 to 1. Two people give 12 pairs of the same person and 16 of different ones.
      const bool same = i / 4 == j / 4;
      std::cout << (same ? "same  " : "other ") << templates[i].first << " / " << templates[j].first
                << ": distance " << d << "\n";
      if (same) {
        worstSame = std::max(worstSame, d);
      } else {
        bestOther = std::min(bestOther, d);
      }
    }
  }
  // Stricter than comparing averages: even the farthest pair of one person must be nearer than the
  // closest pair of two people, so a single threshold could separate them.
  EXPECT_LT(worstSame, bestOther);
}

}  // namespace face_identification_test
}  // namespace vud::modules
