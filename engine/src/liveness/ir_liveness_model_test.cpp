// The infrared network's model on the generated IR networks of the test
// engine root, whose scores are fixed or the mean of their input: the
// input it prepares, its verdicts and its construction refusals.
#include "liveness/ir_liveness_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <opencv2/core.hpp>

#include "astronaut_fda.h"
#include "ir_liveness_test_root.h"
#include "liveness/ir_liveness.h"
#include "vud/testing/test_models.h"

namespace vud::ir_liveness_model_test {
namespace {

using deze::facerec::IRLivenessEstimator;

// Drives the model directly, without the estimator's landmark comparison or config, so a verdict
// here depends on the prepared input, the network and the threshold alone.
class IRModel : public engine_testing::IRLivenessTest {
 protected:
  std::string network(const std::string& name) const {
    return root_ + "/share/ir_liveness/" + name + ".bin";
  }
  // Throws when the construction is refused, so the tests of refusals call it inside rassertOf.
  std::unique_ptr<IRLivenessModel> model(const std::string& name, float threshold = 0.5f,
                                         const std::string& key = "ir_liveness_model") const {
    return std::make_unique<IRLivenessModel>(network(name), key, cnn::LoadCNNParams(), threshold);
  }
  // Both faces of the astronaut at her hand-placed landmarks.
  static void loadAstronaut(IRLivenessModel& m, const cv::Mat& ir) {
    // The same landmarks serve both pictures, which show the same face at the same place.
    m.load(ir, engine_testing::astronautFda(), engine_testing::astronautPicture(),
           engine_testing::astronautFda());
  }
};

TEST_F(IRModel, AWrongIRImageLeavesTheCropsOfTheLastLoad) {
  const auto m = model("fake03");
  loadAstronaut(*m, engine_testing::irPicture());
  // These are shallow headers that keep the old buffers alive. A later load that allocated new
  // ones would show as a different data pointer.
  const cv::Mat ir = m->irCrop(), rgb = m->rgbCrop(), input = m->irInput();
  ASSERT_EQ(ir.size(), cv::Size(112, 112));
  ASSERT_EQ(rgb.type(), CV_8UC3);
  ASSERT_EQ(input.type(), CV_32FC3);
  // The clones catch the other case: new values written into the same buffers, which the pointers
  // would not show.
  const cv::Mat ir_copy = ir.clone(), rgb_copy = rgb.clone(), input_copy = input.clone();

  // The colour picture is passed as the IR image, so the type check fails before anything is
  // aligned.
  const auto [code, text] =
      testing::rassertOf([&] { loadAstronaut(*m, engine_testing::astronautPicture()); });
  EXPECT_EQ(code, 0x054b4cffu);
  EXPECT_EQ(text, "Assertion 'ir.type() == CV_8UC1' failed, error code: 0x054b4cff.");
  EXPECT_EQ(m->irCrop().data, ir.data);
  EXPECT_EQ(m->rgbCrop().data, rgb.data);
  EXPECT_EQ(m->irInput().data, input.data);
  EXPECT_EQ(cv::norm(m->irCrop(), ir_copy, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(m->rgbCrop(), rgb_copy, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(m->irInput(), input_copy, cv::NORM_INF), 0);
}

TEST_F(IRModel, RunsOnlyAfterALoadAndAgainWithTheSameVerdict) {
  const auto m = model("fake07");
  // Nothing is loaded yet, so the input has no rows and the size check is the first to fail.
  const auto [code, text] = testing::rassertOf([&] { m->run_estimate(); });
  EXPECT_EQ(code, 0x94e2f540u);
  EXPECT_EQ(text,
            "Assertion 'img.rows == input_size && img.cols == input_size' failed, error code: "
            "0x94e2f540.");
  loadAstronaut(*m, engine_testing::irPicture());
  EXPECT_EQ(m->run_estimate(), IRLivenessEstimator::FAKE);
  // A run only reads the input, so it can be repeated without a new load, even though the buffers
  // of the pool are used again.
  EXPECT_EQ(m->run_estimate(), IRLivenessEstimator::FAKE);
}

TEST_F(IRModel, VerdictsOfTheFixedScores) {
  struct Case {
    const char* network;
    int32_t verdict;
    const char* why;
  };
  // The fixed networks ignore the face, so each row tests the comparison `score <= threshold`
  // alone. A NaN makes it false and so falls on the FAKE side.
  const Case cases[] = {
      {"fake03", IRLivenessEstimator::REAL, "below the threshold"},
      {"fake05", IRLivenessEstimator::REAL, "equal to the threshold"},
      {"fake07", IRLivenessEstimator::FAKE, "above the threshold"},
      {"nan", IRLivenessEstimator::FAKE, "no number is no live face"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto m = model(c.network, 0.5f);
    loadAstronaut(*m, engine_testing::irPicture());
    EXPECT_EQ(m->run_estimate(), c.verdict);
  }
}

TEST_F(IRModel, TheInputIsEqualisedFirst) {
  const auto m = model("mean");
  const cv::Mat ir = engine_testing::irPicture();
  cv::Mat dark;
  // Darkens without changing the order of the grey values: 255 becomes 102 and 100 becomes 40.
  // Equalisation works from that order, so it should bring both pictures to nearly the same input.
  ir.convertTo(dark, CV_8U, 0.4, 0);

  loadAstronaut(*m, ir);
  const float bright_score = m->fake_score(m->network(), m->irInput());
  // Taken now, because the next load replaces the crop.
  const double bright_crop = cv::mean(m->irCrop())[0];
  // All three channels carry the same grey value.
  std::vector<cv::Mat> channels;
  // split() copies the values out, so `channels` still holds the bright input after the dark
  // picture is loaded.
  cv::split(m->irInput(), channels);
  EXPECT_EQ(cv::norm(channels[0], channels[1], cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(channels[0], channels[2], cv::NORM_INF), 0);

  loadAstronaut(*m, dark);
  const float dark_score = m->fake_score(m->network(), m->irInput());
  const double dark_crop = cv::mean(m->irCrop())[0];

  // The crops differ as the pictures do; the inputs hardly.
  EXPECT_GT(bright_crop - dark_crop, 0.2 * 255) << bright_crop << " " << dark_crop;
  // On the scale of 0 to 1, 0.02 is about 5 grey levels of 255.
  EXPECT_NEAR(bright_score, dark_score, 0.02);
  // Ties the score to the input: the mean network gives the mean grey value over 255, here that of
  // the bright picture.
  EXPECT_NEAR(bright_score, cv::mean(channels[0])[0] / 255, 1e-4);
}

// Between them the rows stop the construction at each of its stages: the key lookup, the opening
// of the file, the reading of the container and the check of the input size.
TEST_F(IRModel, ConstructionRefusals) {
  const std::string missing = network("none");
  struct Case {
    std::string network;
    std::string key;
    uint32_t code;
    std::string text;
    const char* why;
  };
  // The row with both an empty key name and a missing file settles the order of the first two
  // stages. In the first row the key name is a known one, so the lookup passes and the failure
  // comes only when the content is read.
  const Case cases[] = {
      {"fake03", "liveness_2d_v2", 0,
       "Assertion 'start_label == (int32_t) labels::network_start' failed, error code: 0x00000000.",
       "the colour network's key: the runtime's container check"},
      {"none", "", 0x6cd229d5, "Assertion failed, error code: 0x6cd229d5.",
       "no key name, before the missing file is opened"},
      {"none", "ir_liveness_model", 0xb809c619,
       "Assertion 'bfile.is_open() && bfile.good()' failed (An error occurred while opening the "
       "file: " +
           missing +
           ". System error description: No such file or directory. \"\") Error code: "
           "0xb809c619.",
       "no such file"},
      {"input96", "ir_liveness_model", 0x2b0c6e52,
       "Assertion 'cnn->input_size() == Size(3, 112, 112)' failed (IRLivenessModel: the network "
       "must take 3 x 112 x 112 ), error code: 0x2b0c6e52.",
       "a smaller input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The threshold plays no part in a refusal; 0.5 only fills its place before the key name.
    const auto [code, text] = testing::rassertOf([&] { model(c.network, 0.5f, c.key); });
    EXPECT_EQ(code, c.code) << text;
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace vud::ir_liveness_model_test
