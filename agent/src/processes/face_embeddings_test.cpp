// Byte blobs, face embeddings and face crops against a table of the test's
// own functions standing for the engine.
#include "processes/face_embeddings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "vud/utils/base64.h"

namespace face_embeddings_test {

using deze::light_shared_ptr;
using deze::RawSample;
using deze::Template;
using deze_testing::Destructions;
using deze_testing::FakeSample;
using deze_testing::FakeTemplate;
using vud::data::context::v2::Context;
using vud::data::processes::__getFaceCropFromDezeRawSample;
using vud::data::processes::details::makeBSM;
using vud::data::processes::details::putFaceEmbeddings;
namespace details = vud::data::processes::details;

std::string blobText(const Context& bsm) {
  const auto bytes = bsm.at("blob").get<std::shared_ptr<std::vector<unsigned char>>>();
  return std::string(bytes->begin(), bytes->end());
}

std::string base64(const std::string& bytes) {
  return vud::utils::base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                   bytes.size(), false);
}

TEST(FaceEmbeddingsTest, MakeBsmKeepsOrEncodesTheBytes) {
  struct Case {
    std::string bytes;
    int encoding;
    std::string blob;
    int32_t shape;
    const char* why;
  };
  const Case kCases[] = {
      {std::string("\xfb\xff\x00", 3), details::BASE64, "+/8A", 4, "3 bytes, standard alphabet"},
      {"", details::BASE64, "", 0, "nothing to encode"},
      {std::string("a\0b", 3), details::RAW, std::string("a\0b", 3), 3, "raw bytes"},
      {"abcd", 7, "abcd", 4, "an unknown encoding keeps the bytes"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const Context m = makeBSM(c.bytes, static_cast<details::Encoding>(c.encoding));
    EXPECT_EQ(m.at("format").get<std::string>(), "NDARRAY");
    EXPECT_EQ(m.at("dtype").get<std::string>(), "uint8");
    EXPECT_EQ(blobText(m), c.blob);
    ASSERT_EQ(m.at("shape").size(), 1u);
    EXPECT_EQ(m.at("shape")[0].get<int32_t>(), c.shape);
    if (c.encoding == details::BASE64) {
      EXPECT_EQ(m.at("encoding").get<std::string>(), "base64");
    } else {
      EXPECT_EQ(m.findMember("encoding"), nullptr);
    }
    EXPECT_EQ(m.size(), c.encoding == details::BASE64 ? 5u : 4u);
  }
}

struct Engine {
  Destructions destructions;
  light_shared_ptr<deze::import::DllHandle> table = deze_testing::fakeEngineTable();
  FakeTemplate* fakeTemplate = new FakeTemplate(&destructions);
  FakeSample* fakeSample = new FakeSample(&destructions);
  light_shared_ptr<Template> templ = light_shared_ptr<Template>::make(table, fakeTemplate);
  light_shared_ptr<RawSample> sample = light_shared_ptr<RawSample>::make(table, fakeSample);
};

TEST(FaceEmbeddingsTest, EmbeddingsCarryTheSavedTemplateAndSample) {
  Engine engine;
  Context object;
  object["embeddings"]["$old"] = 1;
  putFaceEmbeddings(object, engine.templ, engine.sample);
  const Context& embeddings = object.at("embeddings");
  ASSERT_EQ(embeddings.size(), 2u) << "the earlier member is replaced";
  EXPECT_EQ(blobText(embeddings.at("$template9v300mask")), base64("template bytes"));
  EXPECT_EQ(blobText(embeddings.at("$binary_image")), base64("sample bytes"));
  EXPECT_EQ(engine.fakeSample->translationX, 0.0);
  EXPECT_EQ(engine.fakeSample->translationY, 0.0);
  EXPECT_EQ(engine.fakeSample->scale, 1.0);

  putFaceEmbeddings(object, {}, {});
  EXPECT_TRUE(object.at("embeddings").isObject());
  EXPECT_EQ(object.at("embeddings").size(), 0u) << "both handles empty: an empty map";

  putFaceEmbeddings(object, engine.templ, {});
  EXPECT_EQ(object.at("embeddings").size(), 1u);
  EXPECT_NE(object.at("embeddings").findMember("$template9v300mask"), nullptr);
}

TEST(FaceEmbeddingsTest, EngineFailuresLeaveWhatWasWritten) {
  Engine engine;
  Context object;
  engine.fakeSample->saveFailure = {0x5c6fb21d, "cannot save sample"};
  try {
    putFaceEmbeddings(object, engine.templ, engine.sample);
    ADD_FAILURE() << "no error";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x5c6fb21du);
    EXPECT_STREQ(e.what(), "cannot save sample");
  }
  EXPECT_EQ(object.at("embeddings").size(), 1u) << "the template member only";

  engine.fakeTemplate->saveFailure = {0x11, "cannot save template"};
  EXPECT_THROW(putFaceEmbeddings(object, engine.templ, engine.sample), deze::Error);
  EXPECT_EQ(object.at("embeddings").size(), 0u) << "empty when the template fails";
  EXPECT_EQ(engine.destructions.errors, 2);
}

TEST(FaceEmbeddingsTest, FaceCropIsAnOwnedBgrMatrixOfTheEngineCut) {
  Engine engine;
  engine.fakeSample->width = 5;
  engine.fakeSample->height = 2;
  const cv::Mat crop =
      __getFaceCropFromDezeRawSample(engine.sample, RawSample::FACE_CUT_FULL_FRONTAL);
  ASSERT_EQ(crop.type(), CV_8UC3);
  ASSERT_EQ(crop.rows, 2);
  ASSERT_EQ(crop.cols, 5);
  EXPECT_NE(crop.u, nullptr) << "owns its pixels";
  EXPECT_EQ(crop.at<cv::Vec3b>(1, 4), cv::Vec3b(4, 1, 7));
  EXPECT_EQ(crop.at<cv::Vec3b>(0, 2), cv::Vec3b(2, 0, 7));
  EXPECT_EQ(engine.fakeSample->cutType, 1);
  EXPECT_EQ(engine.fakeSample->cutImageFormat, -1) << "raw pixels";
  EXPECT_EQ(engine.fakeSample->cutColorModel, 2) << "BGR";

  try {
    __getFaceCropFromDezeRawSample({}, RawSample::FACE_CUT_FULL_FRONTAL);
    ADD_FAILURE() << "no error";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0xef621abeu);
    EXPECT_STREQ(e.what(),
                 "Error: Ptr::operator-> called with NULL pointer stored, error code: 0xef621abe.");
  }

  engine.fakeSample->cutFailure = {0x0fc2a1b3, "no such cut. sdk version: 3.22.2."};
  try {
    __getFaceCropFromDezeRawSample(engine.sample, RawSample::FACE_CUT_TOKEN_FRONTAL);
    ADD_FAILURE() << "no error";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x0fc2a1b3u);
    EXPECT_STREQ(e.what(), "no such cut. sdk version: 3.22.2.");
  }
  EXPECT_EQ(engine.destructions.errors, 1) << "the error object is released once";
}

TEST(FaceEmbeddingsTest, ACutShorterThanItsSizeFails) {
  Engine engine;
  // An engine that promises more pixels than it writes.
  engine.table->RawSample_cutFaceImage = [](void*, void* stream, deze::import::WriteFunc write,
                                            int* width, int* height, int, int, int, void** out) {
    *out = nullptr;
    write(stream, "abc", 3);
    *width = 2;
    *height = 2;
  };
  EXPECT_THROW(__getFaceCropFromDezeRawSample(engine.sample, RawSample::FACE_CUT_FULL_FRONTAL),
               std::runtime_error);
}

}  // namespace face_embeddings_test
