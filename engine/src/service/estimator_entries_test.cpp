// The emotions and age-gender estimators as a user of the engine reaches
// them: made by the service over the test engine root from their
// configuration files, called through the filled entry table.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/api_object.h"
#include "astronaut_sample.h"
#include "deze/dll_handle.h"
#include "service_entries_test.h"
#include "estimator_config_test.h"
#include "estimators/age_gender_estimator.h"
#include "estimators/age_gender_estimator_v3.h"
#include "estimators/estimators.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "vud/modules/base_estimation_inference.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace deze::facerec::estimator_entries_test {

using engine_testing::takeError;

void collect(void* stream, const void* data, size_t size) {
  static_cast<std::string*>(stream)->append(static_cast<const char*>(data), size);
}

bool haveRealNetworks() {
  return std::ifstream(vud::testing::modelPath("emotion_human.onnx")).good() &&
         std::ifstream(vud::testing::modelPath("gender_human.onnx")).good() &&
         std::ifstream(vud::testing::modelPath("age_human.onnx")).good();
}

// The years the original age graph gives, computed by the model script with
// numpy, on the 64 x 64 RGB crop the version-3 estimator's age module makes
// of `sample`.
double referenceYears(const RawSample& sample) {
  const cv::Mat crop = vud::modules::estimation_detail::resizedSquare(
      AgeGenderEstimatorV3::faceCrop(sample.getImage()->getRGBorGray(), sample.getRRect(),
                                     sample.getAngles().roll),
      64, false);
  EXPECT_EQ(crop.type(), CV_8UC3);
  const vud::testing::TempDir dir;
  std::ofstream(dir.file("crop.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(crop.clone().data), 64 * 64 * 3);
  const std::string command = std::string("/usr/bin/python3 '") + VUD_ESTIMATOR_MODELS_SCRIPT +
                              "' --age-reference '" + VUD_HUMAN_MODELS + "' '" +
                              dir.file("crop.raw") + "' 2>&1";
  const std::string line = vud::testing::firstLineOf(command);
  EXPECT_FALSE(line.empty());
  return line.empty() ? -1 : std::atof(line.c_str());
}

class EstimatorEntries : public engine_testing::ServiceEntriesTest {
 protected:
  // The object the service makes from `file`, or null with its error.
  std::pair<void*, std::pair<uint32_t, std::string>> make(void* (*create)(void*, const char*,
                                                                          void**),
                                                          const std::string& file) {
    void* e = nullptr;
    void* object = create(service_, file.c_str(), &e);
    return {object, takeError(e)};
  }
  std::string conf(const std::string& name) const { return root_ + "/conf/facerec/" + name; }
};

TEST_F(EstimatorEntries, EmotionsOfTheAstronautAsCodeAndConfidencePairs) {
  if (!haveRealNetworks()) GTEST_SKIP() << "no face attribute networks: run scripts/setup.sh";
  const auto [estimator, error] =
      make(t_->RorurudAreravo_createEmotionsEstimator, conf("emotions_estimator_v2.xml"));
  ASSERT_NE(estimator, nullptr) << error.second;
  const RawSample sample = engine_testing::astronautSample();
  std::string bytes;
  void* e = nullptr;
  const int count = t_->EmotionsEstimator_estimateEmotions(
      estimator, static_cast<const apiObject*>(&sample), &bytes, collect, &e);
  ASSERT_EQ(takeError(e).second, "");
  ASSERT_EQ(count, 7);
  ASSERT_EQ(bytes.size(), 56u);
  // Seven records of an int32 code and a float32 confidence; the module
  // lists ANGRY, DISGUSTED, SCARED, HAPPY, NEUTRAL, SAD, SURPRISED.
  const int32_t module_order[] = {2, 4, 5, 1, 0, 6, 3};
  double sum = 0;
  int32_t best = -1;
  float top = -1;
  for (int i = 0; i < 7; ++i) {
    int32_t code = 0;
    float confidence = 0;
    std::memcpy(&code, bytes.data() + 8 * i, 4);
    std::memcpy(&confidence, bytes.data() + 8 * i + 4, 4);
    EXPECT_EQ(code, module_order[i]) << i;
    sum += confidence;
    if (confidence > top) top = confidence, best = code;
  }
  EXPECT_NEAR(sum, 1.0, 1e-5);
  EXPECT_EQ(best, 1);  // happy
  t_->apiObject_destructor(estimator);
}

TEST_F(EstimatorEntries, AgeAndGenderOfTheAstronaut) {
  if (!haveRealNetworks()) GTEST_SKIP() << "no face attribute networks: run scripts/setup.sh";
  const auto [estimator, error] =
      make(t_->RorurudAreravo_createAgeGenderEstimator, conf("age_gender_estimator_v3.xml"));
  ASSERT_NE(estimator, nullptr) << error.second;
  int age = -1, gender = -1;
  float years = -1;
  void* e = reinterpret_cast<void*>(0x1);  // the entry clears it
  const RawSample sample = engine_testing::astronautSample();
  t_->AgeGenderEstimator_estimateAgeGender(estimator, static_cast<const apiObject*>(&sample), &age,
                                           &gender, &years, &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(gender, 0);  // female
  // The public age network's answer, which the module rounds to whole years.
  EXPECT_NEAR(years, referenceYears(sample), 0.5 + 1e-3);
  EXPECT_EQ(age, ageGroup(years));
  {
    // Grace Hopper's bare face box: another face, another answer.
    const cv::Mat hopper = cv::imread(vud::testing::testEnvironment("VUD_FACE_MODELS") +
                                      "/grace_hopper.jpg");
    ASSERT_FALSE(hopper.empty());
    const RawSample other = engine_testing::astronautSampleOf(
        hopper, 0, engine_testing::astronautFda(), cv::RotatedRect({265, 237}, {200, 195}, 0));
    t_->AgeGenderEstimator_estimateAgeGender(estimator, static_cast<const apiObject*>(&other),
                                             &age, &gender, &years, &e);
    EXPECT_EQ(e, nullptr);
    EXPECT_NEAR(years, referenceYears(other), 0.5 + 1e-3);
  }

  // A face box wholly outside the picture leaves the modules nothing to see.
  const RawSample outside = engine_testing::astronautSample(
      0, engine_testing::astronautFda(), cv::RotatedRect({-200, -200}, {90, 110}, 0));
  t_->AgeGenderEstimator_estimateAgeGender(estimator, static_cast<const apiObject*>(&outside), &age,
                                           &gender, &years, &e);
  // The module's resize refuses the empty crop; an OpenCV failure has no
  // check code of its own, so the error carries the wrap code.
  const auto [code, text] = takeError(e);
  EXPECT_EQ(code, 0xf598f521u);
  EXPECT_NE(text.find("!ssize.empty()"), std::string::npos) << text;
  const std::string ending = " wrap code: 0xf598f521. sdk version: 3.22.2.";
  ASSERT_GT(text.size(), ending.size());
  EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
  t_->apiObject_destructor(estimator);
}

TEST_F(EstimatorEntries, FirstAgeGenderVersionOnTheRealGenderNetwork) {
  if (!std::ifstream(root_ + "/share/facerec/estimators/gender_real.bin"))
    GTEST_SKIP() << "no face attribute networks: run scripts/setup.sh";
  const auto [estimator, error] =
      make(t_->RorurudAreravo_createAgeGenderEstimator, conf("age_gender_v1.xml"));
  ASSERT_NE(estimator, nullptr) << error.second;
  for (const RawSample& sample :
       {engine_testing::astronautSample(), engine_testing::mirroredAstronautSample()}) {
    int age = -1, gender = -1;
    float years = -1;
    void* e = reinterpret_cast<void*>(0x1);  // the entry clears it
    t_->AgeGenderEstimator_estimateAgeGender(estimator, static_cast<const apiObject*>(&sample),
                                             &age, &gender, &years, &e);
    EXPECT_EQ(takeError(e).second, "");
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(gender, 0);  // female
    EXPECT_EQ(age, ageGroup(years));
  }
  t_->apiObject_destructor(estimator);
}

TEST_F(EstimatorEntries, FailedAgeGenderEstimateKeepsTheOutputs) {
  const vud::testing::TempDir dir;
  const auto made = make(t_->RorurudAreravo_createAgeGenderEstimator,
                         engine_testing::configInRoot(
                             dir.path(), root_ + "/share",
                             "<age_gender_impl_name>the_one</age_gender_impl_name>"
                             "<analysisa>share/facerec/estimators/age_linear.bin</analysisa>"
                             "<analysisg>share/facerec/estimators/gender_0_0.bin</analysisg>"));
  void* const estimator = made.first;
  ASSERT_NE(estimator, nullptr) << made.second.second;
  RawSample sample = engine_testing::astronautSample();
  RawSampleTestAccess::keypoints(sample) = vud::fitter::VudKeyPoints();
  const apiObject* handle = &sample;
  int age = 7, gender = 9;
  float years = 3.5f;
  void* e = nullptr;
  t_->AgeGenderEstimator_estimateAgeGender(estimator, handle, &age, &gender, &years, &e);
  const auto [code, text] = takeError(e);
  EXPECT_EQ(code, 0x229242c5u);
  const std::string ending = " wrap code: 0xf598f521. sdk version: 3.22.2.";
  ASSERT_GT(text.size(), ending.size());
  EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
  EXPECT_EQ(age, 7);
  EXPECT_EQ(gender, 9);
  EXPECT_EQ(years, 3.5f);

  EXPECT_EQ(
      vud::testing::rassertOf([&] {
        t_->AgeGenderEstimator_estimateAgeGender(estimator, handle, &age, &gender, &years, nullptr);
      }),
      std::make_pair(0xf5c088dbu,
                     std::string("Assertion 'out_exception' failed, error code: 0xf5c088db.")));
  t_->apiObject_destructor(estimator);
}

// Every call of the write function, as it came.
void record(void* stream, const void* data, size_t size) {
  static_cast<std::vector<std::string>*>(stream)->emplace_back(static_cast<const char*>(data),
                                                               size);
}

// The four bytes of `bits`, least significant first.
std::string littleEndian(uint32_t bits) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  return out;
}

std::string floatBytes(float value) {
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return littleEndian(bits);
}

TEST_F(EstimatorEntries, FirstEmotionsVersionWritesCodeAndConfidenceCalls) {
  const vud::testing::TempDir dir;
  const auto made = make(t_->RorurudAreravo_createEmotionsEstimator,
                         engine_testing::configInRoot(
                             dir.path(), root_ + "/share",
                             "<emotion_impl_name>the_one</emotion_impl_name>"
                             "<analysis>share/facerec/estimators/emotion_record.bin</analysis>"));
  void* const estimator = made.first;
  ASSERT_NE(estimator, nullptr) << made.second.second;
  const RawSample sample = engine_testing::astronautSample();

  // The record form's confidences, near 0.6, 0.2, 0.1 and 0.1, are what the
  // stream carries bit for bit.
  const auto* v1 = dynamic_cast<const EmotionsEstimator*>(static_cast<apiObject*>(estimator));
  ASSERT_NE(v1, nullptr);
  const EmotionsEstimator::Emotions emotions = v1->estimateEmotions(sample);
  ASSERT_EQ(emotions.count, 4);
  const int32_t codes[] = {0, 2, 3, 1};
  const float near[] = {0.6f, 0.2f, 0.1f, 0.1f};
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(emotions.confidences[i], near[i], 1e-6) << i;
    expected.push_back(littleEndian(static_cast<uint32_t>(codes[i])));
    expected.push_back(floatBytes(emotions.confidences[i]));
  }
  std::vector<std::string> calls;
  void* e = reinterpret_cast<void*>(0x1);  // the entry clears it
  EXPECT_EQ(t_->EmotionsEstimator_estimateEmotions(
                estimator, static_cast<const apiObject*>(&sample), &calls, record, &e),
            4);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(calls, expected);

  // Without eye points: nothing written, the sample's check in the error.
  RawSample eyeless = engine_testing::astronautSample();
  RawSampleTestAccess::keypoints(eyeless) = vud::fitter::VudKeyPoints();
  calls.clear();
  EXPECT_EQ(t_->EmotionsEstimator_estimateEmotions(
                estimator, static_cast<const apiObject*>(&eyeless), &calls, record, &e),
            0);
  EXPECT_TRUE(calls.empty());
  const auto [code, text] = takeError(e);
  EXPECT_EQ(code, 0x229242c5u);
  EXPECT_EQ(text,
            "Assertion '_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE) && "
            "_keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE) && "
            "!_keypoints.empty()' failed (landmarks requested from raw sample without landmarks "
            "), error code: 0x229242c5. wrap code: 0x6e9b43c0. sdk version: 3.22.2.");
  t_->apiObject_destructor(estimator);
}

TEST_F(EstimatorEntries, RefusedConfigurationsMakeNoObject) {
  const vud::testing::TempDir dir;
  std::filesystem::create_directories(dir.file("conf/facerec"));
  const auto write = [&](const std::string& name, const std::string& members) {
    const std::string path = dir.file("conf/facerec/" + name);
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                        << members << "</opencv_storage>\n";
    return path;
  };
  struct Case {
    void* (*create)(void*, const char*, void**);
    std::string file;
    uint32_t code;
    std::string text;
  };
  const std::string emotions = "<emotion_impl_name>version_2.0</emotion_impl_name>";
  const Case cases[] = {
      {t_->RorurudAreravo_createEmotionsEstimator, write("unnamed.xml", emotions), 0x4e4ce806,
       "Assertion '!analysis.empty()' failed (error creating EmotionsEstimator: analysis not "
       "specified ), error code: 0x4e4ce806. wrap code: 0x8b488828. sdk version: 3.22.2."},
      {t_->RorurudAreravo_createEmotionsEstimator,
       write("absent.xml", emotions + "<analysis>share/absent.onnx</analysis>"), 0x8c654468,
       "Assertion 'analysis_file.is_open() && analysis_file.good()' failed (error creating "
       "EmotionsEstimator: analysis file not opened ), error code: 0x8c654468. wrap code: "
       "0x8b488828. sdk version: 3.22.2."},
      {t_->RorurudAreravo_createAgeGenderEstimator,
       write("no_age.xml",
             "<age_gender_impl_name>version_3.0</age_gender_impl_name>"
             "<analysisg>share/gender.onnx</analysisg>"),
       0x4ec92c46,
       "Assertion '(!path_age.empty() && !path_gender.empty())' failed (error creating "
       "AgeGenderEstimator: params not specified (analysisa, analysisg). Check config ), error "
       "code: 0x4ec92c46. wrap code: 0x8ed54cc7. sdk version: 3.22.2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto [object, error] = make(c.create, c.file);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(error, std::make_pair(c.code, c.text));
  }
}

}  // namespace deze::facerec::estimator_entries_test
