#include "vud/modules/recognition/face_recognizer_module.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/model_keys.h"
#include "vud/modules/recognition/face_test_faces.h"
#include "vud/modules/recognition/verification_module.h"
#include "vud/testing/expect_throw.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace {

using vud::data::context::v2::Context;
using vud::testing::rassertOf;
using vud::testing::runtimeErrorOf;

Context generatedSettings(const std::string& folder, const std::string& method) {
  Context settings;
  if (!method.empty()) settings["template_extractor_method"] = method;
  settings["model_path"] = vud::testing::modelPath(folder) + "/";
  settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
  return settings;
}

Context faceObject(double x1, double y1, double x2, double y2) {
  Context object;
  object["class"] = "face";
  for (double v : {x1, y1, x2, y2}) object["bbox"].push_back(v);
  return object;
}

cv::Mat noise(int rows, int cols, int seed) {
  cv::Mat picture(rows, cols, CV_8UC3);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
  return picture;
}

std::vector<unsigned char> blobBytes(const Context& form) {
  const auto blob = form.at("blob").get<std::shared_ptr<unsigned char>>();
  const auto length = form.at("shape")[0L].get<std::int64_t>();
  return std::vector<unsigned char>(blob.get(), blob.get() + length);
}

// The generated parts are plain: no key block may be in the table.
class FaceRecognizerModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { model_keys::clear(); }
  void TearDown() override { model_keys::clear(); }
};

TEST_F(FaceRecognizerModuleTest, MethodTableAndTemplateForm) {
  struct Case {
    const char* method;
    int length;
    std::vector<unsigned char> head, tail;
  };
  const Case cases[] = {
      {"1000_1", 296, {0xaa, 0x37, 0x69, 0xd9}, {0x1b, 0xd4, 0xc9, 0x93}},
      {"100_1", 280, {0x3e, 0xf1, 0x7e, 0x2a}, {0x12, 0xba, 0x1a, 0x2f}},
      {"50_1", 288, {0x49, 0x24, 0xad, 0xdf}, {0x5a, 0x29, 0x19, 0x04}},
      {"30_1", 280, {0x67, 0x8a, 0x18, 0xac}, {0x95, 0x2d, 0xdc, 0xdc}},
      {"1000_12", 296, {0xaa, 0x37, 0x69, 0xd9}, {0x1b, 0xd4, 0xc9, 0x93}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    FaceRecognizerModule module(generatedSettings("fx_small", c.method));
    Context data = vud::testing::pictureData(noise(64, 64, 1));
    data["objects"].push_back(faceObject(0.1, 0.1, 0.9, 0.9));
    module(data);
    const Context& templates = data["objects"][0L]["template"];
    ASSERT_EQ(templates.size(), 1u);
    const Context& form = templates.at(std::string("face_template_extractor_") + c.method);
    EXPECT_EQ(form.size(), 3u) << "blob, format and shape; no dtype";
    EXPECT_EQ(form.at("format").get<std::string>(), "NDARRAY");
    ASSERT_EQ(form.at("shape").size(), 1u);
    EXPECT_EQ(form.at("shape")[0L].get<std::int64_t>(), c.length);
    const auto blob = form.at("blob").get<std::shared_ptr<unsigned char>>();
    using FreeFunction = decltype(&std::free);
    const auto* deleter = std::get_deleter<FreeFunction>(blob);
    ASSERT_NE(deleter, nullptr);
    EXPECT_EQ(*deleter, &std::free);
    const std::vector<unsigned char> bytes = blobBytes(form);
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + 4), c.head);
    EXPECT_EQ(std::vector<unsigned char>(bytes.end() - 4, bytes.end()), c.tail);
    for (std::size_t k = 4; k + 4 < bytes.size(); ++k) {
      EXPECT_NE(bytes[k] & 0x0f, 0x08);
      EXPECT_NE(bytes[k] & 0xf0, 0x80);
    }
  }
}

TEST_F(FaceRecognizerModuleTest, Calls) {
  FaceRecognizerModule module(generatedSettings("fx_small", "1000_1"));
  const std::string key = "face_template_extractor_1000_1";

  // Face, body, face: two templates; the body untouched.
  Context data = vud::testing::pictureData(noise(80, 120, 2));
  data["objects"].push_back(faceObject(0.1, 0.1, 0.5, 0.6));
  Context body;
  body["class"] = "body";
  for (double v : {0.0, 0.0, 1.0, 1.0}) body["bbox"].push_back(v);
  data["objects"].push_back(body);
  data["objects"].push_back(faceObject(0.5, 0.3, 0.9, 0.9));
  module(data);
  const auto first = blobBytes(data["objects"][0L]["template"][key]);
  const auto second = blobBytes(data["objects"][2L]["template"][key]);
  EXPECT_EQ(first.size(), 296u);
  EXPECT_EQ(second.size(), 296u);
  EXPECT_NE(first, second);
  EXPECT_TRUE(data["objects"][1L] == body);

  // The same data twice: templates replaced, "shape" keeps one element.
  const auto before = data["objects"][0L]["template"][key]["blob"].get<std::shared_ptr<unsigned char>>();
  module(data);
  EXPECT_NE(data["objects"][0L]["template"][key]["blob"].get<std::shared_ptr<unsigned char>>(), before);
  EXPECT_EQ(data["objects"][0L]["template"][key]["shape"].size(), 1u);
  EXPECT_EQ(blobBytes(data["objects"][0L]["template"][key]), first);

  // No objects, "without_objects": one face of the whole picture.
  Context settings = generatedSettings("fx_small", "1000_1");
  settings["without_objects"] = true;
  FaceRecognizerModule whole(settings);
  Context bare = vud::testing::pictureData(noise(40, 40, 3));
  whole(bare);
  ASSERT_EQ(bare["objects"].size(), 1u);
  EXPECT_EQ(bare["objects"][0L].size(), 2u);
  EXPECT_EQ(bare["objects"][0L]["class"].get<std::string>(), "face");
  EXPECT_EQ(blobBytes(bare["objects"][0L]["template"][key]).size(), 296u);

  // Empty objects without "without_objects": refused.
  Context empty = vud::testing::pictureData(noise(40, 40, 3));
  empty["objects"] = Context();
  EXPECT_EQ(rassertOf([&] { module(empty); }),
            std::make_pair(0xbe2486cdu,
                           std::string("Assertion 'without_objects' failed (no objects found in input Context. Add "
                                       "config[\"without_objects\"] = true to initialization Context of "
                                       "FACE_TEMPLATE_EXTRACTOR.), error code: 0xbe2486cd.")));

  // Objects without a face: nothing changes.
  Context bodies = vud::testing::pictureData(noise(40, 40, 3));
  bodies["objects"].push_back(body);
  const Context copy = bodies["objects"];
  module(bodies);
  EXPECT_TRUE(bodies["objects"] == copy);

  // The second face's key points broken: the first keeps its template.
  Context broken = vud::testing::pictureData(noise(80, 120, 2));
  broken["objects"].push_back(faceObject(0.1, 0.1, 0.5, 0.6));
  Context bad = faceObject(0.5, 0.3, 0.9, 0.9);
  bad["keypoints"]["fitter_type"] = "fda";
  bad["keypoints"]["points"].push_back(Context());
  broken["objects"].push_back(bad);
  EXPECT_EQ(runtimeErrorOf([&] { module(broken); }), "Context has no item proj");
  EXPECT_EQ(blobBytes(broken["objects"][0L]["template"][key]), first);
  EXPECT_FALSE(broken["objects"][1L].contains("template"));

  // A missing part.
  EXPECT_EQ(runtimeErrorOf([&] { FaceRecognizerModule m(generatedSettings("no_such_folder", "1000_1")); }),
            "model file not found");
}

// Template bytes that spell a marker, and the forms it must never take in
// an error text or the program's output.
const std::vector<unsigned char> kMarker = {'Q', 'Z', 'X', 'M', 'A', 'R', 'K', 'E', 'R', '7'};

void expectNoMarker(const std::string& text) {
  std::ostringstream hex, upper, decimal, commas;
  for (unsigned char b : kMarker) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex << two;
    std::snprintf(two, sizeof two, "%02X", b);
    upper << two;
  }
  decimal << int(kMarker[0]) << ' ' << int(kMarker[1]) << ' ' << int(kMarker[2]);
  commas << int(kMarker[0]) << ", " << int(kMarker[1]) << ", " << int(kMarker[2]);
  for (const std::string& form : {std::string(kMarker.begin(), kMarker.end()), std::string("QZXM"),
                                  hex.str().substr(0, 8), upper.str().substr(0, 8), decimal.str(), commas.str()}) {
    EXPECT_EQ(text.find(form), std::string::npos) << "found a form of the marker: " << form;
  }
}

Context markedTemplate(std::int64_t shapeLength, std::size_t bytes) {
  std::vector<unsigned char> content(bytes);
  for (std::size_t k = 0; k < bytes; ++k) content[k] = kMarker[k % kMarker.size()];
  void* block = std::malloc(bytes);
  std::memcpy(block, content.data(), bytes);
  Context form;
  form["blob"] = std::shared_ptr<unsigned char>(static_cast<unsigned char*>(block), std::free);
  form["format"] = "NDARRAY";
  form["shape"].push_back(shapeLength);
  Context holder;
  holder["face_template_extractor_1000_1"] = std::move(form);
  return holder;
}

TEST_F(FaceRecognizerModuleTest, MendedRefusalsLeakNoTemplateBytes) {
  std::string seen;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const auto note = [&](const std::function<void()>& action) {
    try {
      action();
      seen += "nothing thrown\n";
    } catch (const std::exception& e) {
      seen += std::string(e.what()) + "\n";
    }
  };

  // Construction: a head that takes another size than the backbone's map.
  note([] { FaceRecognizerModule m(generatedSettings("fx_head_mismatch", "1000_1")); });

  // Runs: heads shorter than the method's counts, a backbone of one
  // channel; every face already carries a marked template of its own.
  for (const char* folder : {"fx_short_full", "fx_short_short", "fx_one_channel"}) {
    FaceRecognizerModule module(generatedSettings(folder, "1000_1"));
    Context data = vud::testing::pictureData(noise(40, 40, 4));
    Context face = faceObject(0.1, 0.1, 0.9, 0.9);
    face["template"]["face_template_extractor_100_1"] = markedTemplate(280, 280)["face_template_extractor_1000_1"];
    data["objects"].push_back(face);
    note([&] { module(data); });
    EXPECT_FALSE(data["objects"][0L]["template"].contains("face_template_extractor_1000_1"));
  }

  // Verification refusals over marked templates.
  VerificationModule verification{Context()};
  Context settings;
  settings["template_extractor_method"] = "1000_1";
  VerificationModule verify(settings);
  Context shortOne;
  shortOne["template1"] = markedTemplate(296, 296);
  shortOne["template2"] = markedTemplate(100, 100);
  note([&] { verify(shortOne); });
  Context emptyBlob;
  emptyBlob["template1"] = markedTemplate(296, 296);
  emptyBlob["template2"] = markedTemplate(296, 296);
  emptyBlob["template2"]["face_template_extractor_1000_1"]["blob"] = std::shared_ptr<unsigned char>();
  note([&] { verify(emptyBlob); });
  Context noShape;
  noShape["template1"] = markedTemplate(296, 296);
  noShape["template2"] = markedTemplate(296, 296);
  noShape["template2"]["face_template_extractor_1000_1"].erase("shape");
  note([&] { verify(noShape); });
  Context one;
  one["template1"] = markedTemplate(296, 296);
  note([&] { verify(one); });

  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(seen,
            "the face backbone gives a map of 768 values, the full head takes 700\n"
            "the full head gives 100 values, fewer than the method's 512\n"
            "the short head gives 16 values, fewer than the method's 64\n"
            "the face backbone takes networks of 3 channels, this one has 1\n"
            "Assertion failed (template2 is 100 bytes long, the distance reads 260), error code: 0x3b8e21c7.\n"
            "Assertion failed (template2 holds an empty blob), error code: 0x3b8e21c7.\n"
            "Assertion failed (template2 has no shape giving its length), error code: 0x3b8e21c7.\n"
            "Assertion 'data.contains(\"template2\")' failed, error code: 0x12ed8ef6.\n");
  expectNoMarker(seen);
  expectNoMarker(out);
  expectNoMarker(err);
}

}  // namespace
}  // namespace vud::modules
