#include "estimators/age_gender_estimator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "astronaut_sample.h"
#include "cnn/adapter_onnx.h"
#include "engine_root_test.h"
#include "estimator_config_test.h"
#include "estimators/age_gender_estimator_v3.h"
#include "estimators/age_gender_v2.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::age_gender_estimator_test {

using Access = RawSampleTestAccess;
using Error = std::pair<uint32_t, std::string>;

TEST(AgeGroup, YearsToGroups) {
  struct Case {
    float years;
    int32_t group;
    const char* why;
  };
  const Case cases[] = {
      {17.99f, 0, "below 18"},
      {18.0f, 1, "18 starts the second group"},
      {36.99f, 1, "below 37"},
      {37.0f, 2, "37 starts the third"},
      {54.99f, 2, "below 55"},
      {55.0f, 3, "55 starts the last"},
      {-4.0f, 0, "a negative age"},
      {std::numeric_limits<float>::quiet_NaN(), 3, "not a number fails every bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ageGroup(c.years), c.group);
  }
}

// A face sample of `picture` with the astronaut's hand-placed points, which
// keep both versions' crops inside a 512 x 512 picture.
RawSample pictureSample(const cv::Mat& picture) {
  bool rejected = true;
  RawSample sample = RawSample::makeRawSample(
      imaget::ImageT::makeFromMat(picture, false, true), engine_testing::astronautFda(),
      engine_testing::kAstronautFace, 1, RawSampleImpl::SAMPLE_TYPE_FRONTAL, {0, 0, 0}, rejected,
      0.99f, vud::fitter::VudKeyPoints(), -1);
  EXPECT_FALSE(rejected);
  return sample;
}

RawSample uniform(const cv::Scalar& value, int type = CV_8UC3) {
  return pictureSample(cv::Mat(512, 512, type, value));
}

RawSample withoutEyes() {
  RawSample sample = uniform(cv::Scalar::all(51));
  Access::keypoints(sample) = vud::fitter::VudKeyPoints();
  return sample;
}

// The estimators over the test root's generated models, with the test key
// table loaded.
class AgeGenderFiles : public engine_testing::EngineRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    vud::modules::model_keys::loadFile(models() + "keys.json");
  }
  void TearDown() override {
    vud::modules::model_keys::clear();
    EngineRootTest::TearDown();
  }

  std::string models() const { return root_ + "/share/facerec/estimators/"; }
  std::string sdkRoot() const { return root_ + "/"; }

  // V1's keys for an age and a gender file of the test root.
  static std::string v1(const std::string& age, const std::string& gender) {
    return "<analysisa>share/facerec/estimators/" + age +
           "</analysisa><analysisg>share/facerec/estimators/" + gender + "</analysisg>";
  }
  static std::string v2(const std::string& age, const std::string& gender,
                        const std::string& impl = "age_model_second") {
    return "<analysisa>share/facerec/estimators/" + age +
           "</analysisa><analysisg>share/facerec/estimators/" + gender +
           "</analysisg><age_second_impl>" + impl + "</age_second_impl>";
  }

  // A configuration file at <temporary root>/conf/facerec/x.xml whose root
  // shares the test root's share/.
  std::string configFile(const vud::testing::TempDir& dir, const std::string& members) const {
    return engine_testing::configInRoot(dir.path(), root_ + "/share", members);
  }

  Error v1Error(const std::string& members) const {
    return vud::testing::rassertOf(
        [&] { AgeGenderEstimatorV1(engine_testing::configStorage(members), sdkRoot(), false); });
  }
  Error v2Error(const std::string& members) const {
    return vud::testing::rassertOf(
        [&] { AgeGenderEstimatorV2(engine_testing::configStorage(members), sdkRoot(), false); });
  }
};

// ---- the factory front

TEST_F(AgeGenderFiles, FrontBuildsEachVersionWithModelsUnderTheRoot) {
  vud::cnn::AdapterONNX::setONNXDllPath(root_ + "/lib/libonnxruntime.so");
  const vud::testing::TempDir dir;
  struct Case {
    std::string members;
    std::function<bool(const AgeGenderEstimator*)> is;
    const char* why;
  };
  const Case cases[] = {
      {"<age_gender_impl_name>the_one</age_gender_impl_name>" +
           v1("age_linear.bin", "gender_0_0.bin"),
       [](const AgeGenderEstimator* e) { return dynamic_cast<const AgeGenderEstimatorV1*>(e); },
       "the first version"},
      {"<age_gender_impl_name>the_two</age_gender_impl_name>" + v2("age_v2.bin", "gender_0_0.bin"),
       [](const AgeGenderEstimator* e) { return dynamic_cast<const AgeGenderEstimatorV2*>(e); },
       "the second version"},
      {"<age_gender_impl_name>version_3.0</age_gender_impl_name>"
       "<analysisa>share/estimators/generated_age.onnx</analysisa>"
       "<analysisg>share/estimators/generated_age.onnx</analysisg>",
       [](const AgeGenderEstimator* e) { return dynamic_cast<const AgeGenderEstimatorV3*>(e); },
       "the third version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::unique_ptr<AgeGenderEstimator> estimator =
        AgeGenderEstimator::createAgeGenderEstimator(configFile(dir, c.members).c_str());
    EXPECT_TRUE(c.is(estimator.get()));
  }
}

TEST_F(AgeGenderFiles, FrontRefusesWhatNamesNoVersion) {
  const vud::testing::TempDir dir;
  const Error wrong{0x2557cb75,
                    "Error 'error creating AgeGenderEstimator: wrong age_gender_impl_name', error "
                    "code: 0x2557cb75."};
  for (const char* members : {"", "<age_gender_impl_name>The_one</age_gender_impl_name>",
                              "<age_gender_impl_name></age_gender_impl_name>"}) {
    SCOPED_TRACE(members);
    const std::string path = configFile(dir, members);
    EXPECT_EQ(vud::testing::rassertOf(
                  [&] { AgeGenderEstimator::createAgeGenderEstimator(path.c_str()); }),
              wrong);
  }
  EXPECT_EQ(
      vud::testing::rassertOf([] { AgeGenderEstimator::createAgeGenderEstimator(nullptr); }).first,
      0x91fac723u);
}

TEST_F(AgeGenderFiles, FrontJoinsModelPathsToTheRootAsWritten) {
  const vud::testing::TempDir dir;
  const std::string path = configFile(
      dir, "<age_gender_impl_name>the_two</age_gender_impl_name>" + v2("age_v2.bin", "none.bin"));
  const auto [code, text] =
      vud::testing::rassertOf([&] { AgeGenderEstimator::createAgeGenderEstimator(path.c_str()); });
  EXPECT_EQ(code, 0xe83d578bu);
  EXPECT_NE(text.find(": " + dir.path() + "/conf/facerec/../../share/facerec/estimators/none.bin."),
            std::string::npos)
      << text;
}

// ---- first version

TEST_F(AgeGenderFiles, FirstVersionConstructionFaults) {
  const std::string missing = "No such file or directory";
  struct Case {
    std::string members;
    Error error;
    const char* why;
  };
  const Case cases[] = {
      {"<analysisa></analysisa>",
       {0x76a64f29,
        "Assertion '!path.empty()' failed (error creating AgeGenderEstimator: analysisaanalysis "
        "not specified. Check config ), error code: 0x76a64f29."},
       "the age key empty, before the missing gender key"},
      {"<analysisa>share/facerec/estimators/age_linear.bin</analysisa>",
       {0x76a64f29,
        "Assertion '!path.empty()' failed (error creating AgeGenderEstimator: analysisganalysis "
        "not specified. Check config ), error code: 0x76a64f29."},
       "the gender key missing"},
      {v1("none.bin", "gender_0_0.bin"),
       {0xa9aa892b,
        "Assertion 'file.is_open() && file.good()' failed (error creating AgeGenderEstimator: "
        "analysisaanalysis file not opened.System error description: " +
            missing + " ), error code: 0xa9aa892b."},
       "no age file"},
      {v1("age_linear.bin", "bad/eye_y_unequal.bin"),
       {0, "Assertion '_input_left_eye.y == _input_right_eye.y' failed, error code: 0x00000000."},
       "the second model refused after the first loaded (nothing may leak)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(v1Error(c.members), c.error);
  }
}

TEST_F(AgeGenderFiles, FirstVersionSwappedFilesBuildButNeverEstimate) {
  const AgeGenderEstimatorV1 swapped(
      engine_testing::configStorage(v1("gender_0_0.bin", "age_linear.bin")), sdkRoot(), false);
  EXPECT_EQ(
      vud::testing::rassertOf([&] { swapped.estimateAgeGender(uniform(cv::Scalar::all(51))); }),
      Error(0x99964903, "Assertion 'age_data.age_determined' failed, error code: 0x99964903."));
  // Without eye points the sample fails first: no analyser has run.
  EXPECT_EQ(vud::testing::rassertOf([&] { swapped.estimateAgeGender(withoutEyes()); }).first,
            0x229242c5u);
}

TEST_F(AgeGenderFiles, FirstVersionEstimates) {
  struct Case {
    const char* gender_file;
    int32_t gender;
    const char* why;
  };
  const Case cases[] = {
      {"gender_0_0.bin", 0, "p = 0.5 is not above the threshold 0.5"},
      {"gender_0_0_t049.bin", 1, "p = 0.5 is above 0.49"},
      {"gender_1000_0.bin", 1, "(1000, 0): the quotient of exponentials would be NaN, female"},
      {"gender_0_1000.bin", 0, "(0, 1000)"},
  };
  const RawSample grey = uniform(cv::Scalar::all(51));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const AgeGenderEstimatorV1 estimator(
        engine_testing::configStorage(v1("age_linear.bin", c.gender_file)), sdkRoot(), false);
    const AgeGenderEstimator::AgeGender result = estimator.estimateAgeGender(grey);
    // 100 x 51 / 255.
    EXPECT_NEAR(result.age_years, 20.0f, 1e-4);
    EXPECT_EQ(result.age, 1);
    EXPECT_EQ(result.gender, c.gender);
  }
}

// ---- second version

TEST_F(AgeGenderFiles, SecondVersionConstructionFaults) {
  const std::string no_key = "Assertion failed, error code: 0x9fe076b.";
  const std::string gender_path = sdkRoot() + "share/facerec/estimators/none.bin";
  struct Case {
    std::string members;
    Error error;
    const char* why;
  };
  const Case cases[] = {
      {v2("age_v2.bin", "gender_0_0.bin", "age_model"),
       {0x9fe076b, no_key},
       "another implementation name, though the age file exists"},
      {v2("none.bin", "gender_0_0.bin", "age_model"),
       {0x9fe076b, no_key},
       "the name is looked at before the age file"},
      {v2("age_v2.bin", "gender_0_0.bin", ""),
       {0x4ec92c46,
        "Assertion '(!path_age.empty() && !path_gender.empty() && !age_impl_name.empty())' "
        "failed (error creating AgeGenderEstimator: params not specified (analysisa, analysisg "
        "or age_second_impl). Check config ), error code: 0x4ec92c46."},
       "an empty name"},
      {v2("age_v2.bin", "none.bin"),
       {0xe83d578b,
        "Assertion 'file_gender.is_open() && file_gender.good()' failed (An error occurred while "
        "opening the file: " +
            gender_path +
            ". System error description: No such file or directory. \"\") Error code: "
            "0xe83d578b."},
       "no gender file: the message holds the whole path"},
      {v2("none.bin", "gender_0_0.bin"),
       {0xe21001ba, "Assertion failed, error code: 0xe21001ba."},
       "no age file"},
      {v2("age_v2_64.bin", "gender_0_0.bin"),
       {vud::AgeGenderV2::kInputSizeCode,
        "Assertion failed (age network input 3 x 64 x 64, 3 x 112 x 112 wanted), error code: "
        "0x1af3ae44."},
       "an age network that would read past the 112 x 112 crop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(v2Error(c.members), c.error);
  }
}

TEST_F(AgeGenderFiles, SecondVersionKeyComesFromTheKeyTable) {
  uint64_t length = 7;
  const unsigned char* key = reinterpret_cast<const unsigned char*>(&length);
  const auto lookUp = [&](const std::string& name) {
    return vud::testing::rassertOf([&] { vud::AgeGenderV2::getEncriptionKey(name, length, key); });
  };
  EXPECT_EQ(lookUp("age_model_second").first, 0u);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(key, vud::modules::model_keys::findBlock("age_model_second"));

  EXPECT_EQ(lookUp("age_model"), Error(0x9fe076b, "Assertion failed, error code: 0x9fe076b."));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(key, nullptr);

  vud::modules::model_keys::clear();
  const Error unloaded{0x9fe076b,
                       "Assertion failed (no model key block 'age_model_second' is loaded), error "
                       "code: 0x9fe076b."};
  EXPECT_EQ(lookUp("age_model_second"), unloaded);
  EXPECT_EQ(v2Error(v2("age_v2.bin", "gender_0_0.bin")), unloaded);
}

TEST_F(AgeGenderFiles, SecondVersionReadsTheBlueChannelOnTheUnitScale) {
  const AgeGenderEstimatorV2 estimator(
      engine_testing::configStorage(v2("age_v2.bin", "gender_0_0.bin")), sdkRoot(), false);
  struct Case {
    RawSample sample;
    float years;
    int32_t group;
    const char* why;
  };
  const Case cases[] = {
      {uniform(cv::Scalar(255, 0, 0)), 60, 3, "pure blue: channel 0 of BGR at 255 / 255"},
      {uniform(cv::Scalar(0, 0, 255)), 0, 0, "pure red: no blue"},
      {uniform(cv::Scalar(102), CV_8UC1), 24, 1,
       "a grey picture: three equal channels of 102 / 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const AgeGenderEstimator::AgeGender result = estimator.estimateAgeGender(c.sample);
    EXPECT_NEAR(result.age_years, c.years, 1e-3);
    EXPECT_EQ(result.age, c.group);
    EXPECT_EQ(result.gender, 0);
  }
}

TEST_F(AgeGenderFiles, SecondVersionWithAnAgeAnalyserForGenderNeverEstimates) {
  const AgeGenderEstimatorV2 estimator(
      engine_testing::configStorage(v2("age_v2.bin", "age_linear.bin")), sdkRoot(), false);
  EXPECT_EQ(
      vud::testing::rassertOf([&] { estimator.estimateAgeGender(uniform(cv::Scalar::all(51))); }),
      Error(0xf3679066,
            "Assertion 'gender_data.gender_determined' failed, error code: 0xf3679066."));
}

TEST_F(AgeGenderFiles, SecondVersionSharedByThreadsGivesTheSingleThreadAnswer) {
  const AgeGenderEstimatorV2 estimator(
      engine_testing::configStorage(v2("age_v2.bin", "gender_1000_0.bin")), sdkRoot(), false);
  // Two pictures, so that an input prepared for one call and read by
  // another shows.
  const RawSample samples[] = {engine_testing::astronautSample(), uniform(cv::Scalar(255, 0, 0))};
  const float expected[] = {estimator.estimateAgeGender(samples[0]).age_years,
                            estimator.estimateAgeGender(samples[1]).age_years};
  ASSERT_NE(expected[0], expected[1]);

  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  std::atomic<int> waiting{kThreads};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // All start together.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      for (int i = 0; i < kCalls; ++i) {
        const int which = (t + i) % 2;
        const AgeGenderEstimator::AgeGender result = estimator.estimateAgeGender(samples[which]);
        if (result.age_years != expected[which] || result.gender != 1) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace deze::facerec::age_gender_estimator_test
