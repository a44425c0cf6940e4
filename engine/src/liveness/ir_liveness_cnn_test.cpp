// "cnn", the infrared estimator, on IR frames made from the astronaut's grey
// picture and the generated IR networks of the test engine root: the
// landmark agreement through estimate, the frame's conversion, and the
// construction checks.
#include "liveness/ir_liveness_cnn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "ir_liveness_test_root.h"
#include "liveness/ir_liveness_model.h"
#include "raw_sample_test_access.h"
#include "vud/testing/test_models.h"

namespace deze::facerec::ir_liveness_cnn_test {
namespace {

using Verdict = IRLivenessEstimator::Verdict;
using Points = std::vector<cv::Point2f>;

// The test configuration of `network` (share/ir_liveness/NAME.bin).
std::string members(const std::string& network) {
  // The limits 0.02 and 0.05 are the ones the landmark tests are built around: their offsets fall
  // just inside or outside them, so a change here moves the expected verdicts.
  return "<ir_liveness_impl_name>cnn</ir_liveness_impl_name>\n"
         "<model_path>share/ir_liveness/" +
         network +
         ".bin</model_path>\n"
         "<ir_liveness_impl>ir_liveness_model</ir_liveness_impl>\n"
         "<fda_file>share/fitters/fda.model</fda_file>\n"
         "<avg_kps_dist_threshold>0.02</avg_kps_dist_threshold>\n"
         "<max_kps_dist_threshold>0.05</max_kps_dist_threshold>\n"
         "<class_threshold>0.5</class_threshold>\n";
}

// Builds estimators through the public factory rather than the constructor, so each test also
// passes through the config reading and the choice by name.
class IRCnn : public engine_testing::IRLivenessTest {
 protected:
  // Each call writes its config under the one name ir.xml, while a test may still hold estimators
  // from earlier calls. An estimator must therefore have taken what it needs from the file by the
  // time it is made.
  std::unique_ptr<IRLivenessEstimator> make(const std::string& network,
                                            std::vector<const char*> names = {},
                                            std::vector<double> values = {}) {
    const std::string path = write("ir.xml", members(network));
    // `names` and `values` are parallel lists, but only the length of `names` is passed on:
    // `values` needs at least as many entries.
    return IRLivenessEstimator::createIRLivenessEstimator(
        path.c_str(), static_cast<int>(names.size()), names.data(), values.data());
  }

  // The width the distances are divided by.
  static float enlargedWidth() { return engine_testing::kAstronautFace.size.width * 1.1f; }
};

// Works on its own copy, so the caller's landmarks can be used again for the next row.
Points shifted(Points points, cv::Point2f by) {
  for (cv::Point2f& p : points) p += by;
  return points;
}

// The mean normalised distance of the two sets about their own means, in
// double precision throughout.
double meanDistance(const Points& a, const Points& b, double width) {
  // Taking each set's own mean away removes a common shift before the points are compared. Both
  // sets must be non-empty and of one length, since `b` is indexed up to the size of `a`.
  cv::Point2d mean_a(0, 0), mean_b(0, 0);
  for (size_t i = 0; i < a.size(); ++i) mean_a += cv::Point2d(a[i]), mean_b += cv::Point2d(b[i]);
  mean_a /= static_cast<double>(a.size());
  mean_b /= static_cast<double>(b.size());
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i)
    sum += cv::norm((cv::Point2d(a[i]) - mean_a) - (cv::Point2d(b[i]) - mean_b)) / width;
  return sum / static_cast<double>(a.size());
}

// The frame stays the same in all rows and only the sample's landmarks change, so a verdict can be
// traced to the landmark comparison or, once that passes, to the network.
TEST_F(IRCnn, LandmarkAgreement) {
  const cv::Mat ir = engine_testing::irPicture();
  const Points own = irLandmarks(ir);
  ASSERT_EQ(own.size(), 21u);
  const float width = enlargedWidth();
  Points one_moved = own;
  // Moving one of 21 landmarks also moves the mean, by 0.06 / 21 = 0.0029 W. Landmark 13 thus ends
  // 0.06 * 20 / 21 = 0.057 W away and the other twenty 0.0029 W each. The largest distance lies
  // between 0.05 and 0.06, while the mean distance is only about 0.0054, so this set can fail by
  // the largest distance alone.
  one_moved[13].x += 0.06f * width;
  // Two landmarks moved apart by W / 64 each (W is 165): the means stay,
  // and every distance over W is exact in single precision too.
  ASSERT_EQ(width, 165.f);
  Points two_moved = own;
  // Equal and opposite moves: the two landmarks are 1/64 = 0.0156 off, below the largest distance
  // of 0.05, and the other nineteen are not off at all. The mean distance is 2 / 64 / 21, about
  // 0.0015.
  two_moved[0] += cv::Point2f(width / 64, 0);
  two_moved[20] -= cv::Point2f(width / 64, 0);
  // Rounded to float because the estimator keeps its thresholds as floats. The override carries
  // the value as a double, which holds any float exactly.
  const auto at_mean = static_cast<float>(meanDistance(two_moved, own, width));

  const auto fake = make("fake07");
  const auto real = make("fake03");
  const auto avg_at_mean = make("fake07", {"avg_kps_dist_threshold"}, {at_mean});
  // The nearest float below the mean. Together with the estimator above it pins the comparison: a
  // mean equal to the threshold passes, and the smallest step under it does not.
  const auto avg_below = make("fake07", {"avg_kps_dist_threshold"}, {std::nextafter(at_mean, 0.f)});
  const auto max_wider = make("fake07", {"max_kps_dist_threshold"}, {0.06});
  struct Case {
    const IRLivenessEstimator* estimator;
    Points landmarks;
    Verdict verdict;
    const char* why;
  };
  // The rows that expect NOT_ENOUGH_DATA use the fake07 network, whose verdict on a face that
  // passes is FAKE. A skipped landmark check would therefore show up as a different verdict.
  const Case cases[] = {
      {fake.get(), own, IRLivenessEstimator::FAKE, "the fitter's own: the network's verdict"},
      {real.get(), own, IRLivenessEstimator::REAL, "the same with the other network"},
      {fake.get(), shifted(own, {10, -7}), IRLivenessEstimator::FAKE, "the shift is removed"},
      {fake.get(), engine_testing::scaledAboutMean(own, 1.2f), IRLivenessEstimator::NOT_ENOUGH_DATA,
       "a face of another size"},
      {fake.get(), one_moved, IRLivenessEstimator::NOT_ENOUGH_DATA,
       "one landmark 0.06 W away: the largest distance"},
      {max_wider.get(), one_moved, IRLivenessEstimator::FAKE,
       "the same within a largest distance of 0.06: the mean passed"},
      {avg_at_mean.get(), two_moved, IRLivenessEstimator::FAKE, "a mean equal to the threshold"},
      {avg_below.get(), two_moved, IRLivenessEstimator::NOT_ENOUGH_DATA,
       "a threshold one float step below the mean"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_NE(c.estimator, nullptr);
    EXPECT_EQ(c.estimator->estimate(engine_testing::sampleWith(c.landmarks), frameOf(ir)),
              c.verdict);
  }
}

// The sample carries 68 + 2 = 70 landmarks, not the 21 of the FDA set, and the frame is empty.
// Getting the landmark error shows that the count is checked before the frame is touched.
TEST_F(IRCnn, OnlyTheFdaSetBeforeTheIRImageIsLookedAt) {
  const auto estimator = make("fake07");
  ASSERT_NE(estimator, nullptr);
  RawSample sample = engine_testing::astronautSample();
  std::vector<cv::Point2d> points(68);
  // The positions do not matter, only their number does: the call has to fail before it compares
  // any of them.
  for (size_t k = 0; k < points.size(); ++k) points[k] = {180.0 + k, 90.0 + k};
  points.emplace_back(203, 101);
  points.emplace_back(246, 103);
  RawSampleTestAccess::keypoints(sample) = vud::fitter::constructLbf68KeyPoints(points);
  // The empty matrix would give a different failure, if any, were the image looked at first.
  const auto [code, text] =
      vud::testing::rassertOf([&] { estimator->estimate(sample, frameOf(cv::Mat())); });
  EXPECT_EQ(code, 0x405f8249u);
  EXPECT_EQ(text,
            "Assertion 'rgb_keypoints.size() == 21' failed (IRLivenessEstimator only supports fda "
            "fitter ), error code: 0x405f8249.");
}

TEST_F(IRCnn, SixteenBitFramesAreSaturated) {
  const cv::Mat ir = engine_testing::irPicture();
  cv::Mat wide, saturated;
  // The product is clipped at 65535, which grey values from 219 up reach (219 * 300 = 65700).
  ir.convertTo(wide, CV_16U, 300, 0);
  // Clipped, not rescaled: grey 1 became 300 and now becomes 255, and only grey 0 stays 0. An
  // estimator that divided by 256 instead would see a picture much like the first one.
  wide.convertTo(saturated, CV_8U, 1, 0);
  // One sample serves all three frames, so its landmarks have to agree with those found in the
  // plain picture too; otherwise the first verdict would be NOT_ENOUGH_DATA.
  const RawSample sample = engine_testing::sampleWith(irLandmarks(saturated));
  // The mean network at 0.6: the picture's equalised face is REAL, the
  // almost white one FAKE.
  auto made = make("mean", {"class_threshold"}, {0.6});
  // The factory returns the base type, which has no access to the model. The cast also confirms
  // that the name "cnn" gave this class.
  const auto* estimator = dynamic_cast<const IRLivenessEstimatorCNN*>(made.get());
  ASSERT_NE(estimator, nullptr);

  EXPECT_EQ(estimator->estimate(sample, frameOf(ir)), IRLivenessEstimator::REAL);
  // The clone is needed because irInput() refers to the model's own matrix, which the next call
  // writes over.
  const cv::Mat picture_input = estimator->irModel().irInput().clone();
  EXPECT_EQ(estimator->estimate(sample, frameOf(saturated)), IRLivenessEstimator::FAKE);
  const cv::Mat saturated_input = estimator->irModel().irInput().clone();
  EXPECT_EQ(estimator->estimate(sample, frameOf(wide)), IRLivenessEstimator::FAKE);
  // The 16-bit frame must give exactly the input of its clipped 8-bit form; the equal verdicts
  // alone would not prove that.
  EXPECT_EQ(cv::norm(estimator->irModel().irInput(), saturated_input, cv::NORM_INF), 0);
  // Guards the comparison above, which would also hold if the input never changed between calls.
  EXPECT_GT(cv::norm(picture_input, saturated_input, cv::NORM_INF), 0);
}

// Each row fails at one known step, so the table fixes the order of the checks as well as their
// codes and texts.
TEST_F(IRCnn, ConstructionRefusals) {
  const std::string model = "<model_path>share/ir_liveness/fake07.bin</model_path>\n";
  const std::string key = "<ir_liveness_impl>ir_liveness_model</ir_liveness_impl>\n";
  const std::string fda = "<fda_file>share/fitters/fda.model</fda_file>\n";
  const std::string avg = "<avg_kps_dist_threshold>0.02</avg_kps_dist_threshold>\n";
  const std::string max = "<max_kps_dist_threshold>0.05</max_kps_dist_threshold>\n";
  const std::string cls = "<class_threshold>0.5</class_threshold>\n";
  // Rebuilds the full assertion text, including the space before the closing bracket, since the
  // rows compare whole strings.
  const auto check = [](const char* expression, const char* message, const char* code) {
    return std::string("Assertion '") + expression +
           "' failed (error creating IRLivenessEstimator: " + message + " ), error code: " + code +
           ".";
  };
  // The checks of the mean and the largest distance share the code 0x54f3adb9, so only the text
  // tells which of them failed.
  const std::string avg_text =
      check("avg_kps_dist_threshold > 0", "avg_kps_dist_threshold must be a greater then 0",
            "0x54f3adb9");
  const std::string class_text =
      check("class_threshold > 0", "class_threshold must be a greater then 0", "0x9a81c350");
  // The fitter reports the path as it was put together, with the `../../` still in it, so the
  // expected text must not be normalised.
  const std::string no_fda = conf_.path() + "/conf/facerec/../../share/fitters/none.model";
  struct Case {
    std::string members;
    std::vector<const char*> names;
    std::vector<double> values;
    uint32_t code;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      // The five checks in their order: each row gives one more key.
      {"",
       {},
       {},
       0x8c4f2a29,
       check("!model_path.empty()", "model_path not specified", "0x8c4f2a29"),
       "nothing given"},
      {model + key,
       {},
       {},
       0xd1e3f635,
       check("!fda_file.empty()", "fda_file is empty", "0xd1e3f635"),
       "no landmark network"},
      {model + key + fda, {}, {}, 0x54f3adb9, avg_text, "no mean distance"},
      {model + key + fda + avg,
       {},
       {},
       0x54f3adb9,
       check("max_kps_dist_threshold > 0", "max_kps_dist_threshold must be a greater then 0",
             "0x54f3adb9"),
       "no largest distance"},
      {model + key + fda + avg + max, {}, {}, 0x9a81c350, class_text, "no class threshold"},
      {model + key + fda + avg + max + "<class_threshold>0</class_threshold>",
       {},
       {},
       0x9a81c350,
       class_text,
       "a class threshold of 0"},
      {model + key + fda + avg + max + cls,
       {"avg_kps_dist_threshold"},
       {std::numeric_limits<double>::quiet_NaN()},
       0x54f3adb9,
       avg_text,
       "a mean distance that is not a number"},
      {model + fda + avg + max + cls,
       {},
       {},
       0x6cd229d5,
       "Assertion failed, error code: 0x6cd229d5.",
       "no key name: the model's key lookup"},
      {model + key + "<fda_file>share/fitters/none.model</fda_file>\n" + avg + max + cls,
       {},
       {},
       0x957d9994,
       "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the "
       "file: " +
           no_fda +
           ". System error description: No such file or directory. \"\") Error code: "
           "0x957d9994.",
       "no landmark network file: the fitter's own error"},
  };
  // The rows with a NaN and a zero rely on the checks having the form `x > 0`: it is false for
  // both, whereas a test for `x <= 0` would let the NaN through.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path =
        write("refused.xml", "<ir_liveness_impl_name>cnn</ir_liveness_impl_name>\n" + c.members);
    std::unique_ptr<IRLivenessEstimator> made;
    const auto [code, text] = vud::testing::rassertOf([&] {
      made = IRLivenessEstimator::createIRLivenessEstimator(
          path.c_str(), static_cast<int>(c.names.size()), c.names.data(), c.values.data());
    });
    // The text is printed with a wrong code, because it names the check that really failed.
    EXPECT_EQ(code, c.code) << text;
    EXPECT_EQ(text, c.text);
    // The throw comes before the assignment, so the pointer keeps its initial null.
    EXPECT_EQ(made, nullptr);
  }

  // A number missing from the file may come from the caller.
  const std::string path =
      write("given.xml",
            "<ir_liveness_impl_name>cnn</ir_liveness_impl_name>\n" + model + key + fda + max + cls);
  // With a count of 1, the addresses of these two variables serve as the arrays of names and
  // values.
  const char* name = "avg_kps_dist_threshold";
  const double value = 0.03;
  EXPECT_NE(IRLivenessEstimator::createIRLivenessEstimator(path.c_str(), 1, &name, &value),
            nullptr);
}

}  // namespace
}  // namespace deze::facerec::ir_liveness_cnn_test
