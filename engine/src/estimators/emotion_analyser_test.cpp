/*
 * Exercises the emotion analyser on small model files under the test root, and its softmax and
 * ordering on plain values. Most of the file-based cases load a model whose outputs are known
 * beforehand, so the expected probabilities can be worked out by hand. Failures are compared as a
 * pair of error code and full message, which pins down the exact check that fired and not merely
 * that something threw.
 */
#include "estimators/emotion_analyser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "astronaut_sample.h"
#include "engine_root_test.h"
#include "image/image_t.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace vud::analysis::emotion_analyser_test {

using Score = FaceEmotionAnalyser_CNN::Score;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Builds the message of a failed assertion that carries code 0 and no hint. The analyser's own
// checks all use code 0, so this text is what tells them apart; rewording an asserted expression
// changes the expected string.
std::string check(const char* expression) {
  return std::string("Assertion '") + expression + "' failed, error code: 0x00000000.";
}

class EmotionAnalyserFiles : public engine_testing::EngineRootTest {
 protected:
  std::string model(const std::string& name) const {
    return root_ + "/share/facerec/estimators/" + name;
  }
  // The stream is needed only while load runs; it closes on return and the analyser keeps what was
  // read.
  FaceEmotionAnalyser_CNN loaded(const std::string& name) const {
    std::ifstream file(model(name), std::ios::binary);
    FaceEmotionAnalyser_CNN analyser;
    analyser.load(file);
    return analyser;
  }
};

// Each file is broken in one place, so the expected text shows how far load got before it stopped.
// The two cut files separate a failure inside the network container from one at the end label that
// follows it.
TEST_F(EmotionAnalyserFiles, LoadRefusesEachFaultWithItsCheck) {
  struct Case {
    const char* file;  // null: a stream that was never opened
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {"bad/emotion_start_label.bin", check("vud::utils::binaryio::loadIntBin(file) == 0xac9413a9"),
       "a wrong start label"},
      {"bad/emotion_network_label.bin",
       check("vud::utils::binaryio::loadIntBin(file) == 0xc40ea2f2"), "a wrong network label"},
      {"bad/emotion_end_label.bin", check("vud::utils::binaryio::loadIntBin(file) == 0x6ac4c250"),
       "a wrong end label"},
      {"bad/emotion_cut_in_container.bin", check("needed <= stream.remaining()"),
       "cut inside the network container: the loader's check"},
      {"bad/emotion_cut_after_container.bin", check("file.good()"),
       "cut right after the container: the reader's check"},
      {"bad/emotion_eye_y_unequal.bin", check("_input_left_eye.y == _input_right_eye.y"),
       "eyes at (20, 24) and (44, 25)"},
      {"bad/emotion_three_channels.bin", check("_emotion_cnn->input_size().channels == 1"),
       "a network of three input channels"},
      {nullptr, check("file.is_open() && file.good()"), "an empty stream"},
  };
  // A new stream and analyser for each case keep a partly completed load from affecting the next
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::ifstream file;
    // For the null entry the stream stays unopened, so is_open() is false and load stops before
    // reading a label.
    if (c.file) file.open(model(c.file), std::ios::binary);
    FaceEmotionAnalyser_CNN analyser;
    EXPECT_EQ(vud::testing::rassertOf([&] { analyser.load(file); }), std::make_pair(0u, c.text));
  }
}

// Loads a geometry with the eyes level, the counterpart of the unequal-eye file above, and
// confirms through the crop that the size read from the file is the one used.
TEST_F(EmotionAnalyserFiles, PlainGeometryLoadsAndSaveIsNotImplemented) {
  const FaceEmotionAnalyser_CNN analyser = loaded("emotion_eyes_20_44.bin");
  const deze::facerec::RawSample sample = engine_testing::astronautSample();
  EXPECT_EQ(analyser.crop(sample.getImage(), sample.getKeypoints()).size(), cv::Size(64, 64));

  const vud::testing::TempDir dir;
  std::ofstream out(dir.file("saved.bin"), std::ios::binary);
  EXPECT_EQ(vud::testing::rassertOf([&] { analyser.save(out); }),
            std::make_pair(0u, std::string("Error 'not implemented', error code: 0x00000000.")));
  // Closed first so that anything buffered would reach the file before its length is taken.
  out.close();
  // Opening at the end makes tellg the file's length. A missing file would give -1, so 0 means the
  // file exists and is empty.
  EXPECT_EQ(std::ifstream(dir.file("saved.bin"), std::ios::binary | std::ios::ate).tellg(), 0);
}

// Compares the scores index by index without sorting, so a swapped entry in the output table would
// show up as a wrong code or probability.
TEST_F(EmotionAnalyserFiles, ConstantNetworksGiveTheirProbabilitiesInOutputOrder) {
  const deze::facerec::RawSample sample = engine_testing::astronautSample();
  struct Case {
    const char* file;
    float p[4];  // happy, neutral, angry, surprised
    const char* why;
  };
  // The softmax share of a zero output beside one output of 2 and two more zeros: 1 / (7.389 + 3)
  // = 0.096. The output of 2 gets e^2 times that, 0.711.
  const float two = 1 / (std::exp(2.0f) + 3);
  const Case cases[] = {
      {"emotion_even.bin", {0.25f, 0.25f, 0.25f, 0.25f}, "equal outputs"},
      {"emotion_two.bin", {std::exp(2.0f) * two, two, two, two}, "happy 0.711, the rest 0.096"},
      {"emotion_huge.bin",
       {1, 0, 0, 0},
       "e^1000 overflows a float unless the largest is taken off"},
      {"emotion_record.bin", {0.1f, 0.6f, 0.2f, 0.1f}, "logarithms of probabilities"},
  };
  const AnalysisData::Expression codes[] = {AnalysisData::HAPPY, AnalysisData::NEUTRAL,
                                            AnalysisData::ANGRY, AnalysisData::SURPRISED};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::vector<Score> scores =
        loaded(c.file).analyseEmotions(sample.getImage(), sample.getKeypoints());
    ASSERT_EQ(scores.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(scores[i].first, c.p[i], 1e-6) << i;
      EXPECT_EQ(scores[i].second, codes[i]) << i;
    }
  }
  // Ties the rounded figures quoted in the case table to the formula.
  EXPECT_NEAR(std::exp(2.0f) * two, 0.711, 1e-3);
  EXPECT_NEAR(two, 0.096, 1e-3);
}

// A NaN output is passed on as four NaN confidences and is no error, whereas a wrong number of
// outputs is an error.
TEST_F(EmotionAnalyserFiles, NotANumberSpreadsAndFiveOutputsAreRefused) {
  const deze::facerec::RawSample sample = engine_testing::astronautSample();
  const std::vector<Score> scores =
      loaded("emotion_nan.bin").analyseEmotions(sample.getImage(), sample.getKeypoints());
  ASSERT_EQ(scores.size(), 4u);
  for (const auto& [confidence, code] : scores) EXPECT_TRUE(std::isnan(confidence)) << code;

  // Loading succeeds with five outputs, because the count is checked only when scores are
  // computed; the refusal therefore comes from the analysis.
  const FaceEmotionAnalyser_CNN five = loaded("emotion_five.bin");
  EXPECT_EQ(vud::testing::rassertOf(
                [&] { five.analyseEmotions(sample.getImage(), sample.getKeypoints()); }),
            std::make_pair(0u, check("result.size() == 4")));
}

// The lead must exceed twice the runner-up: 0.62 > 0.60 passes, 0.55 > 0.80 fails, and in the tie
// 0.25 > 0.50 fails.
TEST_F(EmotionAnalyserFiles, AnalyseSetsTheEmotionOnAClearLeadOnly) {
  const deze::facerec::RawSample sample = engine_testing::astronautSample();
  struct Case {
    const char* file;
    bool determined;
    const char* why;
  };
  const Case cases[] = {
      {"emotion_clear.bin", true, "happy 0.62 over neutral 0.30: more than twice"},
      {"emotion_unclear.bin", false, "happy 0.55 over neutral 0.40"},
      {"emotion_even.bin", false, "a four-way tie"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const AnalysisData data = loaded(c.file).analyse(sample.getImage(), sample.getKeypoints());
    EXPECT_EQ(data.emotion_determined, c.determined);
    EXPECT_EQ(data.emotion,
              c.determined ? AnalysisData::HAPPY : AnalysisData::EXPRESSION_UNDEFINED);
    // Gender and age must keep their defaults, since this analyser sets nothing but the emotion
    // fields.
    EXPECT_EQ(std::make_pair(data.gender, data.gender_determined), std::make_pair(-1, false));
    EXPECT_EQ(std::make_pair(data.age, data.age_determined), std::make_pair(-1.0f, false));
  }
}

// Both entry points go through the same crop, so a missing eye gives the same error from each,
// with the lookup's own nonzero code and not one of the analyser's.
TEST_F(EmotionAnalyserFiles, MissingEyePointFailsInTheLookup) {
  const FaceEmotionAnalyser_CNN analyser = loaded("emotion_even.bin");
  const deze::facerec::RawSample sample = engine_testing::astronautSample();
  vud::fitter::VudKeyPoints points = sample.getKeypoints();
  // An index of -1 marks the point as absent, which the lookup's 'index >= 0' check rejects.
  points.feature2index[vud::fitter::VudKeyPoints::FF_RIGHT_EYE] = -1;
  const std::pair<uint32_t, std::string> lookup{
      0xf8e44365, "Assertion 'index >= 0' failed, error code: 0xf8e44365."};
  EXPECT_EQ(vud::testing::rassertOf([&] { analyser.analyseEmotions(sample.getImage(), points); }),
            lookup);
  EXPECT_EQ(vud::testing::rassertOf([&] { analyser.analyse(sample.getImage(), points); }), lookup);
}

// Network and image are both lacking here, so the expected text proves that the network is checked
// first.
TEST(FaceEmotionAnalyser, NeedsANetworkThenAnImage) {
  const FaceEmotionAnalyser_CNN empty;
  EXPECT_EQ(vud::testing::rassertOf(
                [&] { empty.analyseEmotions(nullptr, engine_testing::astronautFda()); }),
            std::make_pair(0u, check("_emotion_cnn")));
}

// Covers both ends of exp's range. Without the shift, e^89 would become infinity and give NaN on
// division, and two values of e^-1000 would round to 0 and give 0 / 0.
TEST(FaceEmotionAnalyser, SoftmaxSubtractsTheLargestFirst) {
  struct Case {
    std::vector<float> in;
    std::vector<float> out;
    const char* why;
  };
  const Case cases[] = {
      {{0, 0}, {0.5f, 0.5f}, "even"},
      {{89, 0}, {1, 0}, "e^89 is past float's range"},
      {{-1000, -1000}, {0.5f, 0.5f}, "both vanish without the shift"},
      {{std::log(3.0f), 0}, {0.75f, 0.25f}, "odds of three"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<float> v = c.in;
    FaceEmotionAnalyser_CNN::softmax(v);
    ASSERT_EQ(v.size(), c.out.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.out[i], 1e-6) << i;
  }
  // The NaN stands first, where a careless search for the largest value could keep it or lose it;
  // either way all three results must be NaN.
  std::vector<float> nan = {kNaN, 0, 1};
  FaceEmotionAnalyser_CNN::softmax(nan);
  for (const float v : nan) EXPECT_TRUE(std::isnan(v));
}

// Sorting gives NaN happy, NaN surprised, 0.1, 0.2, then happy before angry at 0.5. The two pairs
// of equal confidences show that the expression breaks ties, among NaN entries too.
TEST(FaceEmotionAnalyser, OrderPutsNotANumberFirstThenConfidenceThenCode) {
  std::vector<Score> scores = {{0.5f, AnalysisData::ANGRY},   {kNaN, AnalysisData::SURPRISED},
                               {0.2f, AnalysisData::NEUTRAL}, {0.5f, AnalysisData::HAPPY},
                               {kNaN, AnalysisData::HAPPY},   {0.1f, AnalysisData::SURPRISED}};
  std::sort(scores.begin(), scores.end(), FaceEmotionAnalyser_CNN::ascending);
  const AnalysisData::Expression order[] = {AnalysisData::HAPPY,     AnalysisData::SURPRISED,
                                            AnalysisData::SURPRISED, AnalysisData::NEUTRAL,
                                            AnalysisData::HAPPY,     AnalysisData::ANGRY};
  for (size_t i = 0; i < scores.size(); ++i) EXPECT_EQ(scores[i].second, order[i]) << i;
  EXPECT_TRUE(std::isnan(scores[0].first) && std::isnan(scores[1].first));
  // An element must not come before itself, or std::sort has undefined behaviour. scores[0] is a
  // NaN entry, the case most easily got wrong.
  EXPECT_FALSE(FaceEmotionAnalyser_CNN::ascending(scores[0], scores[0]));
}

}  // namespace vud::analysis::emotion_analyser_test
