/*
 * Checks the first emotions estimator from its configuration file to the finished record. Networks
 * with constant outputs fix the exact order, codes and confidences, and a trained network is then
 * compared with a separate Python calculation on the same crop. Tests that need the trained models
 * skip themselves when those files are absent. The factory is used where configuration matters;
 * elsewhere the estimator is built directly.
 */
#include "estimators/emotions_estimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "astronaut_sample.h"
#include "cnn/adapter_onnx.h"
#include "engine_root_test.h"
#include "estimator_config_test.h"
#include "estimators/emotions_estimator_v2.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::emotions_estimator_test {

using Error = std::pair<uint32_t, std::string>;

// The constant networks of the test root.
const char* const kConstantNetworks[] = {"record", "even",  "two",    "huge",
                                         "nan",    "clear", "unclear"};

// v1 and configFile serve the tests that go through the factory, with the model path written
// relative to the configuration's root. constant skips the factory for tests that care only about
// the record.
class EmotionsV1Files : public engine_testing::EngineRootTest {
 protected:
  std::string models() const { return root_ + "/share/facerec/estimators/"; }

  static std::string v1(const std::string& model) {
    return "<emotion_impl_name>the_one</emotion_impl_name><analysis>share/facerec/estimators/" +
           model + "</analysis>";
  }
  // A configuration file at <temporary root>/conf/facerec/x.xml whose root
  // shares the test root's share/.
  std::string configFile(const vud::testing::TempDir& dir, const std::string& members) const {
    return engine_testing::configInRoot(dir.path(), root_ + "/share", members);
  }
  // The models directory itself is passed as the root, so the configured value is a bare file name
  // such as emotion_record.bin.
  EmotionsEstimatorV1 constant(const std::string& name) const {
    return EmotionsEstimatorV1(
        engine_testing::configStorage("<analysis>emotion_" + name + ".bin</analysis>"), models(),
        false);
  }
};

// ---- the factory front and construction

TEST_F(EmotionsV1Files, FrontBuildsEachVersion) {
  const vud::testing::TempDir dir;
  const std::unique_ptr<EmotionsEstimator> first = EmotionsEstimator::createEmotionsEstimator(
      configFile(dir, v1("emotion_record.bin")).c_str(), false);
  // dynamic_cast yields null for any other class, so this checks which version the factory chose
  // and not just that it built one.
  EXPECT_NE(dynamic_cast<const EmotionsEstimatorV1*>(first.get()), nullptr);

  // Only the second version needs the downloaded network; the check of the first has already run
  // by the time the test may skip.
  if (!std::ifstream(vud::testing::modelPath("emotion_human.onnx")).good())
    GTEST_SKIP() << "no face attribute networks: run scripts/setup.sh";
  // Set before the estimator is built, so the library's location is known when its network loads.
  vud::cnn::AdapterONNX::setONNXDllPath(root_ + "/lib/libonnxruntime.so");
  const std::unique_ptr<EmotionsEstimator> second = EmotionsEstimator::createEmotionsEstimator(
      (root_ + "/conf/facerec/emotions_estimator_v2.xml").c_str(), false);
  EXPECT_NE(dynamic_cast<const EmotionsEstimatorV2*>(second.get()), nullptr);
}

// The rows follow construction in stages: the implementation name, the analysis entry, opening the
// file, then its contents. The name is matched with case, so The_one fails just as a missing name
// does.
TEST_F(EmotionsV1Files, ConstructionFaults) {
  const vud::testing::TempDir dir;
  struct Case {
    std::string members;  // null path when empty
    uint32_t code;
    std::string text;  // checked when set
    const char* why;
  };
  const std::string wrong = "error creating EmotionsEstimator: wrong emotion_impl_name";
  const Case cases[] = {
      {"<analysis>share/facerec/estimators/emotion_record.bin</analysis>", 0x85fedeb4, "",
       "no implementation name"},
      {"<emotion_impl_name>The_one</emotion_impl_name>", 0x85fedeb4, "", "a capital T"},
      {"<emotion_impl_name>the_one</emotion_impl_name>", 0x4e4ce806,
       "Assertion '!analysis.empty()' failed (error creating EmotionsEstimator: analysis not "
       "specified ), error code: 0x4e4ce806.",
       "no analysis"},
      {v1("absent.bin"), 0x8c654468,
       "Assertion 'analysis_file.is_open() && analysis_file.good()' failed (error creating "
       "EmotionsEstimator: analysis file not opened ), error code: 0x8c654468.",
       "an analysis file that does not exist"},
      {v1("bad/emotion_end_label.bin"), 0,
       "Assertion 'vud::utils::binaryio::loadIntBin(file) == 0x6ac4c250' failed, error code: "
       "0x00000000.",
       "the loader's error passes through"},
      {"", 0xbfdf28a7, "", "a null path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = c.members.empty() ? "" : configFile(dir, c.members);
    // The null path is passed straight to the factory, since an empty string would be a different
    // input.
    const auto [code, text] = vud::testing::rassertOf([&] {
      EmotionsEstimator::createEmotionsEstimator(c.members.empty() ? nullptr : path.c_str(), false);
    });
    EXPECT_EQ(code, c.code);
    // Code 0 is shared by many assertions, so for such a case the text must be compared as well; a
    // specific code is enough by itself.
    if (!c.text.empty() || c.code == 0) {
      EXPECT_EQ(text, c.text);
    }
  }
}

// The path is formed by plain joining: a root ending in "emotion_" plus "record.bin" names
// emotion_record.bin. A separator inserted between the two would break this.
TEST_F(EmotionsV1Files, ModelPathIsTheRootAndTheValueAsWritten) {
  // The root ends inside a file name, which the value completes.
  const EmotionsEstimatorV1 estimator(
      engine_testing::configStorage("<analysis>record.bin</analysis>"), models() + "emotion_",
      false);
  EXPECT_EQ(estimator.estimateEmotions(engine_testing::astronautSample()).count, 4);
}

// ---- the record

TEST_F(EmotionsV1Files, RecordInDecreasingConfidenceWithPublicCodes) {
  const EmotionsEstimator::Emotions emotions =
      constant("record").estimateEmotions(engine_testing::astronautSample());
  ASSERT_EQ(emotions.count, 4);
  // Happy and surprised tie at 0.1: the larger expression code (surprised)
  // comes first.
  const int32_t codes[] = {0, 2, 3, 1};
  const float confidences[] = {0.6f, 0.2f, 0.1f, 0.1f};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(emotions.codes[i], codes[i]) << i;
    EXPECT_NEAR(emotions.confidences[i], confidences[i], 1e-6) << i;
  }
}

// With no confidence to rank by, the order rests on the expression alone, so the record is still
// complete and repeatable.
TEST_F(EmotionsV1Files, NotANumberEntriesComeLast) {
  const EmotionsEstimator::Emotions emotions =
      constant("nan").estimateEmotions(engine_testing::astronautSample());
  ASSERT_EQ(emotions.count, 4);
  // Every confidence is NaN: the entries by decreasing expression code.
  const int32_t codes[] = {3, 2, 0, 1};
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(std::isnan(emotions.confidences[i])) << i;
    EXPECT_EQ(emotions.codes[i], codes[i]) << i;
  }
}

// Four entries, each within 0 to 3 and with every code seen, can only be one of each; a duplicate
// would leave some flag false. The NaN and overflow-prone networks are included, so extreme
// outputs must not drop an entry.
TEST_F(EmotionsV1Files, OnlyTheFourCodesOfTheFirstVersion) {
  const RawSample sample = engine_testing::astronautSample();
  for (const char* name : kConstantNetworks) {
    SCOPED_TRACE(name);
    const EmotionsEstimator::Emotions emotions = constant(name).estimateEmotions(sample);
    ASSERT_EQ(emotions.count, 4);
    bool seen[4] = {};
    for (int i = 0; i < 4; ++i) {
      ASSERT_GE(emotions.codes[i], 0);
      ASSERT_LE(emotions.codes[i], 3);
      seen[emotions.codes[i]] = true;
    }
    EXPECT_TRUE(seen[0] && seen[1] && seen[2] && seen[3]);
  }
  // These values match no case in publicCode and must reach its default, whose -1 the estimator
  // treats as an error.
  for (const auto expression : {vud::analysis::AnalysisData::EXPRESSION_UNDEFINED,
                                static_cast<vud::analysis::AnalysisData::Expression>(2),
                                static_cast<vud::analysis::AnalysisData::Expression>(4)})
    EXPECT_EQ(EmotionsEstimatorV1::publicCode(expression), -1) << expression;
}

// ---- the real network

// The original emotion graph's four probabilities on a dumped crop, by the
// model script with numpy.
std::vector<double> referenceProbabilities(const std::string& crop_file) {
  const std::string command = std::string("/usr/bin/python3 '") + VUD_ESTIMATOR_MODELS_SCRIPT +
                              "' --emotion-reference '" + VUD_HUMAN_MODELS + "' '" + crop_file +
                              "' 2>&1";
  const std::string line = vud::testing::firstLineOf(command);
  EXPECT_FALSE(line.empty());
  std::istringstream in(line);
  std::vector<double> p;
  for (double v = 0; in >> v;) p.push_back(v);
  EXPECT_EQ(p.size(), 4u) << line;
  return p;
}

// Compares the whole path on a trained network with the reference: one crop goes through both, so
// a difference points to the pixel scaling, the forward pass or the softmax and not to the
// alignment.
TEST_F(EmotionsV1Files, RealNetworkFindsTheAstronautHappyAsTheOriginalArithmeticDoes) {
  if (!std::ifstream(models() + "emotion_real.bin").good())
    GTEST_SKIP() << "no face attribute networks: run scripts/setup.sh";
  vud::cnn::AdapterONNX::setONNXDllPath(root_ + "/lib/libonnxruntime.so");
  const std::unique_ptr<EmotionsEstimator> estimator = EmotionsEstimator::createEmotionsEstimator(
      (root_ + "/conf/facerec/emotions_v1.xml").c_str(), false);
  // A cast to a reference throws std::bad_cast if the factory built another version, so no null
  // check is needed.
  const auto& v1 = dynamic_cast<const EmotionsEstimatorV1&>(*estimator);

  const RawSample sample = engine_testing::astronautSample();
  const EmotionsEstimator::Emotions emotions = v1.estimateEmotions(sample);
  ASSERT_EQ(emotions.count, 4);
  double sum = 0;
  for (int i = 0; i < 4; ++i) sum += emotions.confidences[i];
  EXPECT_NEAR(sum, 1.0, 1e-5);
  EXPECT_EQ(emotions.codes[0], 1);  // happy

  const cv::Mat crop = v1.analyser().crop(sample.getImage(), sample.getKeypoints());
  // Size and type are asserted before the dump because the write below takes 64 * 64 = 4096 bytes
  // straight from the matrix memory, one byte per pixel.
  ASSERT_EQ(crop.size(), cv::Size(64, 64));
  ASSERT_EQ(crop.type(), CV_8UC1);
  const vud::testing::TempDir dir;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the script opens it.
  std::ofstream(dir.file("crop.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(crop.data), 64 * 64);
  const std::vector<double> reference = referenceProbabilities(dir.file("crop.raw"));
  ASSERT_EQ(reference.size(), 4u);
  // Taken from the analyser because its scores stay in network order, like the reference; the
  // estimator's record is sorted and would not line up index by index.
  const auto scores = v1.analyser().analyseEmotions(sample.getImage(), sample.getKeypoints());
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(scores[i].first, reference[i], 1e-4) << i;

  // Mirroring the face must not change the winning emotion.
  EXPECT_EQ(v1.estimateEmotions(engine_testing::mirroredAstronautSample()).codes[0], 1);
}

}  // namespace deze::facerec::emotions_estimator_test
