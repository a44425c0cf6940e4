/*
 * Checks how the estimator turns configuration text into settings for its age and gender modules,
 * and how it turns the modules' answers into one record. The first two tests call moduleConfigs
 * and compare the settings or the refusal, without running a module. The next three build an
 * estimator from scripted modules, run it on the astronaut sample and compare the record, the
 * trees the modules were given, or the failure text. The last test needs no modules and compares
 * faceCrop with the same crop made directly in OpenCV.
 */
#include "estimators/age_gender_estimator_v3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_sample.h"
#include "cnn/adapter_onnx.h"
#include "engine_root_test.h"
#include "estimator_config_test.h"
#include "scripted_module.h"
#include "vud/data/context.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::age_gender_estimator_v3_test {

using engine_testing::ScriptedModule;
using engine_testing::thrownText;
using vud::data::context::v2::Context;

// GoogleTest does not let TEST and TEST_F share a suite name, so the test on this fixture has a
// suite apart from the plain ones.
class AgeGenderEstimatorV3Config : public engine_testing::EngineRootTest {};

TEST_F(AgeGenderEstimatorV3Config, FileKeysToBothModulesSettings) {
  // Every row starts with both model names, because a missing one is refused before there are any
  // settings to compare.
  const std::string models = "<analysisa>age.onnx</analysisa><analysisg>gender.onnx</analysisg>\n";
  struct Case {
    std::string members;
    const char* process_library;  // the folder is the process-wide one
    // Rows fill these by position: false, true, true, false in the second row means legacy for age
    // and CUDA for gender.
    bool age_cuda, age_legacy, gender_cuda, gender_legacy;
    // Expected for both modules alike; null where neither the file nor the process names a folder.
    const char* library;
    const char* why;
  };
  const Case cases[] = {
      {models + "<age_use_cuda>true</age_use_cuda><gender_use_cuda></gender_use_cuda>", "", true,
       false, false, false, nullptr, "CUDA for the age module only"},
      {models + "<gender_use_cuda>true</gender_use_cuda><age_use_legacy>true</age_use_legacy>", "",
       false, true, true, false, nullptr, "each module's own keys"},
      {models + "<gender_use_legacy>True</gender_use_legacy><use_cuda>true</use_cuda>", "", false,
       false, false, false, nullptr, "only the exact text, only the modules' keys"},
      {models + "<onnx_dir>/opt/ort</onnx_dir>", "/srv/ort", false, false, false, false, "/opt/ort",
       "the file's folder before the process-wide one"},
      {models + "<onnx_dir></onnx_dir>", "/srv/ort/libonnxruntime.so", false, false, false, false,
       "/srv/ort/", "the process-wide folder when the file names none"},
      {models, "", false, false, false, false, nullptr, "no folder at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The path outlives a row, so every row sets it, even to nothing; otherwise the last row would
    // still see the library of the row before it. That last row also leaves the path empty for
    // later tests.
    vud::cnn::AdapterONNX::setONNXDllPath(c.process_library);
    // Model files are not opened here; the root runs into the names.
    const auto configs = AgeGenderEstimatorV3::moduleConfigs(
        engine_testing::configStorage(c.members), "engine-root/x");
    // The root goes before the name as plain text with no separator added: engine-root/x and
    // age.onnx give engine-root/xage.onnx.
    EXPECT_EQ(configs.age, engine_testing::networkSettings("engine-root/xage.onnx", c.age_cuda,
                                                           c.age_legacy, c.library));
    EXPECT_EQ(configs.gender,
              engine_testing::networkSettings("engine-root/xgender.onnx", c.gender_cuda,
                                              c.gender_legacy, c.library));
  }
}

TEST(AgeGenderEstimatorV3, UnnamedModelIsRefused) {
  // The first text leaves the gender key out, the second has an empty age key; both must meet the
  // same assertion, so absent and empty count alike.
  for (const char* members : {"<analysisa>age.onnx</analysisa>",
                              "<analysisg>gender.onnx</analysisg><analysisa></analysisa>"}) {
    SCOPED_TRACE(members);
    const auto [code, text] = vud::testing::rassertOf([&] {
      AgeGenderEstimatorV3::moduleConfigs(engine_testing::configStorage(members), "engine-root/");
    });
    EXPECT_EQ(code, 0x4ec92c46u);
    EXPECT_EQ(text,
              "Assertion '(!path_age.empty() && !path_gender.empty())' failed (error creating "
              "AgeGenderEstimator: params not specified (analysisa, analysisg). Check config ), "
              "error code: 0x4ec92c46.");
  }
}

// Modules that write `gender` and `age` into a first object, as the real
// ones do, recording the trees they are given.
struct Scripted {
  // Held by shared pointers, so the recorded trees can still be read once the temporary estimator
  // and its modules are gone.
  std::shared_ptr<std::vector<Context>> age_seen = std::make_shared<std::vector<Context>>();
  std::shared_ptr<std::vector<Context>> gender_seen = std::make_shared<std::vector<Context>>();

  // The age is a Context rather than a number so that a test can also hand over one of the wrong
  // type.
  AgeGenderEstimatorV3 estimator(Context age, const char* gender) const {
    return AgeGenderEstimatorV3(
        ScriptedModule::make(
            [age](Context& data) {
              data["objects"].push_back(Context{{"age", age}});
            },
            age_seen),
        ScriptedModule::make(
            [gender](Context& data) {
              // The age of 99 is a decoy: the expected years are those of the age module, so
              // reading them from this answer would fail the test.
              data["objects"].push_back(
                  Context{{"id", 0L}, {"class", "face"}, {"gender", gender}, {"age", 99L}});
            },
            gender_seen));
  }
};

TEST(AgeGenderEstimatorV3, ModuleAnswersBecomeTheRecord) {
  const RawSample sample = engine_testing::astronautSample();
  struct Case {
    long age;
    const char* gender;
    int32_t age_class;
    int32_t gender_code;
  };
  // The ages sit on both sides of each class border: 17 gives 0, 18 and 36 give 1, 37 and 54 give
  // 2, 55 gives 3. Gender code 0 takes the exact text FEMALE; female in small letters gets 1, like
  // MALE.
  const Case cases[] = {
      {17, "FEMALE", 0, 0}, {18, "MALE", 1, 1},   {36, "female", 1, 1},
      {37, "FEMALE", 2, 0}, {54, "FEMALE", 2, 0}, {55, "FEMALE", 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.age) + " " + c.gender);
    const Scripted scripted;
    const AgeGenderEstimator::AgeGender result =
        scripted.estimator(Context(c.age), c.gender).estimateAgeGender(sample);
    EXPECT_EQ(result.age, c.age_class);
    EXPECT_EQ(result.age_years, static_cast<float>(c.age));
    EXPECT_EQ(result.gender, c.gender_code);
  }
}

TEST(AgeGenderEstimatorV3, EachModuleStartsFromTheCropAlone) {
  const Scripted scripted;
  scripted.estimator(Context(30L), "MALE").estimateAgeGender(engine_testing::astronautSample());
  for (const auto* seen : {scripted.gender_seen.get(), scripted.age_seen.get()}) {
    // Each module runs once per estimate. Stopping here also keeps front() off an empty vector.
    ASSERT_EQ(seen->size(), 1u);
    const Context& tree = seen->front();
    // An objects entry left over from the module that ran first would make this 2.
    EXPECT_EQ(tree.size(), 1u);
    // The face box in colour.
    EXPECT_EQ(tree.at("image").at("shape"), (Context{171L, 151L, 3L}));
  }
}

TEST(AgeGenderEstimatorV3, FailuresOfTheModulesAndTheirAnswers) {
  const RawSample sample = engine_testing::astronautSample();
  const Scripted scripted;
  // The expected text comes from the same failing read on another double, so the test does not fix
  // the type names in it. The check below makes sure that it really is the mismatch message.
  const std::string mismatch = thrownText([] { Context(1.5).get<std::int64_t>(); });
  ASSERT_NE(mismatch.find("Context type mismatch: "), std::string::npos) << mismatch;
  // 33.0 is a whole number but is held as a double, and it is refused rather than converted.
  EXPECT_EQ(
      thrownText([&] { scripted.estimator(Context(33.0), "MALE").estimateAgeGender(sample); }),
      mismatch);

  const auto some = [] { return ScriptedModule::make([](Context&) {}); };
  struct Case {
    std::unique_ptr<vud::modules::ProcessingBlock> age, gender;
    uint32_t code;
    const char* text;
  };
  // With both modules missing the gender one is reported, which fixes the order of the two checks.
  Case cases[] = {
      {nullptr, nullptr, 0x2f6b07a4,
       "Assertion 'gender_estimator_' failed, error code: 0x2f6b07a4."},
      {nullptr, some(), 0x2f6b07a5, "Assertion 'age_estimator_' failed, error code: 0x2f6b07a5."},
      {some(), nullptr, 0x2f6b07a4,
       "Assertion 'gender_estimator_' failed, error code: 0x2f6b07a4."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Built outside rassertOf, because the constructor accepts null modules and the assertion
    // comes from estimateAgeGender.
    const AgeGenderEstimatorV3 estimator(std::move(c.age), std::move(c.gender));
    EXPECT_EQ(vud::testing::rassertOf([&] { estimator.estimateAgeGender(sample); }),
              std::make_pair(c.code, std::string(c.text)));
  }
}

// For the clipped case, a 60 x 40 box centred on (10, 500) spans x from -20 to 40 and y from 480
// to 520. In a picture 512 rows high that leaves columns 0 to 40 and rows 480 to 511, which is 41
// x 32 with both ends counted.
TEST(AgeGenderEstimatorV3, CropIsTheBoxTurnedUprightFromTwentyDegrees) {
  const cv::Mat view = engine_testing::astronautPicture();
  ASSERT_FALSE(view.empty()) << "run scripts/setup.sh";
  // The bounding box takes in the pixels at both ends.
  const cv::Rect box(149, 33, 151, 171);
  // Size and type are compared first because cv::norm throws on images that differ in them. A
  // largest difference of 0 means that every pixel is equal.
  const auto same = [](const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
  };

  EXPECT_TRUE(
      same(AgeGenderEstimatorV3::faceCrop(view, engine_testing::kAstronautFace, 19.9), view(box)));
  EXPECT_TRUE(
      same(AgeGenderEstimatorV3::faceCrop(view, engine_testing::kAstronautFace, -19.9), view(box)));

  cv::Mat rotated;
  // The centre is half of 151 x 171, and the result keeps the box's size, so turned corners are
  // cut off and the gaps are black. Exactly 20 degrees already turns.
  cv::warpAffine(view(box), rotated, cv::getRotationMatrix2D({75.5f, 85.5f}, -20, 1.0), box.size(),
                 cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
  EXPECT_TRUE(
      same(AgeGenderEstimatorV3::faceCrop(view, engine_testing::kAstronautFace, -20), rotated));
  // Without a visible difference here, the match above would not show that any turn took place.
  EXPECT_FALSE(same(rotated, view(box)));

  // Partly outside: clipped to the picture; wholly outside: nothing.
  EXPECT_TRUE(same(AgeGenderEstimatorV3::faceCrop(view, cv::RotatedRect({10, 500}, {60, 40}, 0), 0),
                   view(cv::Rect(0, 480, 41, 32))));
  EXPECT_TRUE(
      AgeGenderEstimatorV3::faceCrop(view, cv::RotatedRect({-100, 50}, {60, 40}, 0), 30).empty());
}

}  // namespace deze::facerec::age_gender_estimator_v3_test
