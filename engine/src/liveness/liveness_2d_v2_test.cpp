// "the_two" on the generated network pairs of the test engine root, whose
// scores are known exactly, and on the real liveness network against
// OpenCV's dnn module.
#include "liveness/liveness_2d_v2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_sample.h"
#include "liveness_2d_test_root.h"
#include "standins/standins.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"
#include "vud/utils/rect_scale.h"

namespace vud {

// Both the estimator and the model befriend this struct, so a test can follow the estimator's
// private model pointer to the parameters that the networks were really loaded with, not just the
// ones configured.
struct Liveness2DTestAccess {
  static const cnn::LoadCNNParams& loadParams(const deze::facerec::Liveness2DEstimatorV2& e) {
    return e._model->_load_params;
  }
};

}  // namespace vud

namespace deze::facerec::liveness_2d_v2_test {
namespace {

using engine_testing::sampleOf;
using Liveness = Liveness2DEstimator::Liveness;

// Tail of a failure's text at the interface. An error with a code of its own keeps that code in
// the result and only gains this ending, while an OpenCV error is reported under the wrap code
// itself.
const std::string kEnding = " wrap code: 0xb9d3bf4c. sdk version: 3.22.2.";

// The threshold is passed as text so that cases can write values such as "nan" or a long decimal
// exactly. An empty argument still writes its element, with nothing inside, which is how the
// refusal cases reach the non-empty checks. `extra` goes last, after the standard members.
std::string members(const std::string& data, const std::string& threshold,
                    const std::string& extra = "", const std::string& key_name = "liveness_2d_v2") {
  return "<liveness_2d_impl_name>the_two</liveness_2d_impl_name>\n<liveness_2d_data>" + data +
         "</liveness_2d_data>\n<liveness_2d_impl>" + key_name +
         "</liveness_2d_impl>\n<liveness_2d_score_threshold>" + threshold +
         "</liveness_2d_score_threshold>\n" + extra;
}

using engine_testing::throughTheInterface;
using Result = engine_testing::InterfaceResult;

TEST(Liveness2DModelV2, Softmax) {
  EXPECT_TRUE(vud::Liveness2DModelV2::softmax({}).empty());
  // exp(1000) overflows even a double, and infinity over infinity would be NaN. An exact 1, 0, 0
  // needs the scores taken relative to their largest, where exp(-1000) underflows to 0.
  EXPECT_EQ(vud::Liveness2DModelV2::softmax({1000, 0, 0}), (std::vector<float>{1, 0, 0}));
  // The exponentials are 1, 3 and 1 with a sum of 5, so the shares are 0.2, 0.6 and 0.2.
  const std::vector<float> p = vud::Liveness2DModelV2::softmax({0, std::log(3.f), 0});
  ASSERT_EQ(p.size(), 3u);
  EXPECT_FLOAT_EQ(p[0], 0.2f);
  EXPECT_FLOAT_EQ(p[1], 0.6f);
  EXPECT_FLOAT_EQ(p[2], 0.2f);
}

class TheTwo : public engine_testing::Liveness2DTest {};

TEST_F(TheTwo, ConstantPairsThroughEstimateAndTheInterface) {
  const RawSample sample = engine_testing::astronautSample();
  struct Case {
    const char* data;
    const char* threshold;
    Liveness verdict;
    float score;  // NaN: not a number
    const char* why;
  };
  // The estimator keeps its threshold as a float, so the long decimal below and this value round
  // to the same number. That makes the case a true tie, and a tie is FAKE because the mean must
  // exceed the threshold.
  const float third = static_cast<float>(1.0 / 3);
  // The rows cover both sides of the strict comparison. With "0.6" the stored threshold equals the
  // score 0.6f, which gives FAKE just as in the row of thirds. A NaN score is greater than
  // nothing, so it is FAKE too, yet the call still succeeds with code 0.
  const Case cases[] = {
      {"constant", "0.5", Liveness::REAL, 0.6f, "0.6 above 0.5"},
      {"constant", "0.6", Liveness::FAKE, 0.6f, "not above the threshold"},
      {"third", "0.33333333333333331", Liveness::FAKE, third, "equal to the threshold"},
      {"nan", "0.5", Liveness::FAKE, std::numeric_limits<float>::quiet_NaN(), "no number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto estimator = this->estimator(write(
        "case.xml", members(std::string("share/liveness_2d/") + c.data + ".bin", c.threshold)));
    ASSERT_NE(estimator, nullptr);
    const auto [verdict, score] = estimator->estimate(sample);
    EXPECT_EQ(verdict, c.verdict);
    const Result r = throughTheInterface(*estimator, sample);
    EXPECT_EQ(r.code, 0u) << r.text;
    EXPECT_EQ(r.verdict, c.verdict);
    // NaN is unequal to itself, so an equality check would fail even on the right result.
    if (std::isnan(c.score)) {
      EXPECT_TRUE(std::isnan(score));
      EXPECT_TRUE(std::isnan(r.score));
    } else {
      // Compared without a tolerance: the tie cases above only mean something if the score is this
      // very float.
      EXPECT_EQ(score, c.score);
      EXPECT_EQ(r.score, c.score);
    }
  }
}

// Only the engine's own single-image kinds offer estimate; a kind that
// derives from the interface alone (as the cascade does) converts to null.
TEST_F(TheTwo, OnlyOwnKindsConvertForEstimate) {
  const auto kinds = standins::installFileKinds();
  const auto own = make(testConf("liveness_2d_the_two.xml"));
  EXPECT_NE(dynamic_cast<Liveness2DEstimator*>(own.get()), nullptr);
  const auto other = make(testConf("standin_liveness_2d.xml"));
  // A null `other` would also cast to null and let the next check pass for the wrong reason, so
  // its existence is settled first.
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(dynamic_cast<Liveness2DEstimator*>(other.get()), nullptr);
}

// Two failures at different depths: one raised by the sample before a crop exists, the other by
// OpenCV while the crop is resized. In both, the score handed in as the last argument must come
// back unchanged, which is why each call presets a different value.
TEST_F(TheTwo, FailuresReachTheInterfaceWithVerdictZero) {
  const auto estimator = make(testConf("liveness_2d_the_two.xml"));
  const cv::Mat picture = engine_testing::astronautPicture();

  // No landmarks: the sample's own error, the caller's score untouched.
  RawSample bare = engine_testing::astronautSample();
  RawSampleTestAccess::keypoints(bare) = vud::fitter::VudKeyPoints();
  Result r = throughTheInterface(*estimator, bare, 0.25f);
  EXPECT_EQ(r.verdict, 0);
  EXPECT_EQ(r.score, 0.25f);
  EXPECT_EQ(r.code, 0x229242c5u);
  // This has to stop the test on a short text: the unsigned subtraction below would wrap round and
  // substr would throw std::out_of_range.
  ASSERT_GE(r.text.size(), kEnding.size());
  EXPECT_EQ(r.text.substr(r.text.size() - kEnding.size()), kEnding) << r.text;

  // Key points on one column: an empty crop, which the resize refuses.
  std::vector<cv::Point2f> column(21);
  // All 21 points share x = 200 while y runs from 90 to 150. The square takes the shorter extent,
  // min(0, 60) = 0, and a side of 0 stays 0 at either enlargement.
  for (size_t k = 0; k < column.size(); ++k) column[k] = {200.f, 90.f + 3 * k};
  r = throughTheInterface(*estimator, sampleOf(picture, column, {{200, 120}, {60, 60}, 0}), 0.5f);
  EXPECT_EQ(r.verdict, 0);
  EXPECT_EQ(r.score, 0.5f);
  EXPECT_EQ(r.code, 0xb9d3bf4cu);
  // Only fragments are matched, since OpenCV's message also carries its version and source
  // position, which differ between builds.
  EXPECT_NE(r.text.find("!ssize.empty()"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("'resize'"), std::string::npos) << r.text;
}

TEST_F(TheTwo, GreyPictureScoresAsItsThreeEqualChannels) {
  // GRAY2BGR copies the grey value into all three channels, so both samples must lead to identical
  // crops. The verdict and score pairs are therefore compared exactly.
  const auto estimator = this->estimator(testConf("liveness_2d_the_two.xml"));
  ASSERT_NE(estimator, nullptr);
  cv::Mat grey;
  cv::cvtColor(engine_testing::astronautPicture(), grey, cv::COLOR_BGR2GRAY);
  cv::Mat bgr;
  cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
  const vud::fitter::VudKeyPoints points = engine_testing::astronautFda();
  std::vector<cv::Point2f> fda;
  for (const cv::Point2d& p : points.getAllCvPoints()) fda.emplace_back(p);
  const cv::RotatedRect face = engine_testing::kAstronautFace;
  EXPECT_EQ(estimator->estimate(sampleOf(grey, fda, face)),
            estimator->estimate(sampleOf(bgr, fda, face)));
}

TEST_F(TheTwo, ConstructionRefusals) {
  const std::string constant = "share/liveness_2d/constant.bin";
  // Spelled with its "../.." steps because the refusal quotes the path as it was put together, and
  // the texts are compared whole.
  const std::string missing = conf_.path() + "/conf/facerec/../../share/liveness_2d/none.bin";
  const auto config = engine_testing::configCheckText;
  const std::string mend =
      "Assertion 'cnn->input_size() == Size(3, 80, 80) && output values >= 3' failed "
      "(Liveness2DModelV2: each network must take 3 x 80 x 80 and give at least 3 values ), "
      "error code: 0x2b0c6e51.";
  struct Case {
    std::string members;
    uint32_t code;
    std::string text;
    const char* why;
  };
  // Both threshold bounds are exclusive, so 0 and 1 are refused themselves. "nan" falls to the
  // lower check, because NaN > 0 is false. The later rows get past the configuration and fail in
  // turn on the key name, the file, its contents and the shape of the networks.
  const Case cases[] = {
      {members("", "0.5"), 0xac3e46c1,
       config("!filepath.empty()", "liveness_2d_data", "non-empty.", "0xac3e46c1"),
       "no model file"},
      {members(constant, "0.5", "", ""), 0x1b14c57c,
       config("!liveness_2d_impl.empty()", "liveness_2d_impl", "non-empty.", "0x1b14c57c"),
       "no key name"},
      {members(constant, "0"), 0xdebc0dcb,
       config("_score_threshold > 0", "liveness_2d_score_threshold", "greater than 0.",
              "0xdebc0dcb"),
       "threshold 0"},
      {members(constant, "nan"), 0xdebc0dcb,
       config("_score_threshold > 0", "liveness_2d_score_threshold", "greater than 0.",
              "0xdebc0dcb"),
       "threshold not a number"},
      {members(constant, "1"), 0xc4953597,
       config("_score_threshold < 1", "liveness_2d_score_threshold", "less than 1.", "0xc4953597"),
       "threshold 1"},
      {members(constant, "0.5", "", "age_model_second"), 0x6cd229d5,
       "Assertion failed, error code: 0x6cd229d5.", "a key name the table does not serve"},
      {members("share/liveness_2d/none.bin", "0.5"), 0xb3a7a853,
       "Assertion 'bfile.is_open() && bfile.good()' failed (An error occurred while opening the "
       "file: " +
           missing +
           ". System error description: No such file or directory. \"\") Error code: "
           "0xb3a7a853.",
       "no such file"},
      {members("share/liveness_2d/single.bin", "0.5"), 0,
       "Assertion 'file.good()' failed, error code: 0x00000000.",
       "the file ends after one network"},
      {members("share/liveness_2d/input96.bin", "0.5"), 0x2b0c6e51, mend,
       "networks of a larger input"},
      {members("share/liveness_2d/two_values.bin", "0.5"), 0x2b0c6e51, mend,
       "networks of two outputs"},
      {members(constant, "0.5", "", "ir_liveness_model"), 0,
       "Assertion 'start_label == (int32_t) labels::network_start' failed, error code: 0x00000000.",
       "another key's block: the runtime's container check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case overwrites the same file, so it must be written before the engine is made from it.
    const std::string path = write("refused.xml", c.members);
    const auto [code, text] = vud::testing::rassertOf([&] { make(path); });
    EXPECT_EQ(code, c.code) << text;
    // The text is what tells some rows apart: container errors carry code 0, which is also what
    // rassertOf gives when nothing fails.
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(TheTwo, PlainFileWithoutAKeyBlock) {
  // With the table empty the key lookup finds no block and the model file is read plain. This must
  // come before construction, which is when the file is read. The score is the same 0.6 as that of
  // the keyed constant pair.
  vud::modules::model_keys::clear();
  const auto estimator =
      this->estimator(write("plain.xml", members("share/liveness_2d/plain.bin", "0.5")));
  ASSERT_NE(estimator, nullptr);
  EXPECT_EQ(estimator->estimate(engine_testing::astronautSample()),
            std::make_pair(Liveness::REAL, 0.6f));
}

// The old field overrides 'num_threads' when it is not 0.
TEST_F(TheTwo, DeprecatedThreadCount) {
  const std::string warning =
      "WARNING: 'liveness_2d_num_threads' field is deprecated, use 'num_threads' instead\n";
  const std::string data = "share/liveness_2d/constant.bin";
  struct Case {
    const char* value;
    const char* output;
    int threads;  // 0: construction fails
  };
  // With 'num_threads' at 2, a deprecated 0 counts as not set: no warning, 2 threads. A 4 warns
  // and replaces the 2. A -1 also warns and replaces it, and is then refused by the check for a
  // positive count.
  for (const Case& c : {Case{"0", "", 2}, Case{"4", "once", 4}, Case{"-1", "once", 0}}) {
    SCOPED_TRACE(c.value);
    const std::string path =
        write("threads.xml", members(data, "0.5",
                                     std::string("<num_threads>2</num_threads>\n"
                                                 "<liveness_2d_num_threads>") +
                                         c.value + "</liveness_2d_num_threads>"));
    // The warning is printed during construction, so capturing has to start before the engine is
    // made.
    testing::internal::CaptureStdout();
    const auto [code, text] = vud::testing::rassertOf([&] {
      const auto estimator = make(path);
      // The cast to a reference throws on another kind instead of giving null. When construction
      // fails, neither this line nor the check below is reached, so the 0 in `threads` is never
      // compared with a real count.
      const auto& v2 = dynamic_cast<const Liveness2DEstimatorV2&>(*estimator);
      EXPECT_EQ(vud::Liveness2DTestAccess::loadParams(v2).num_threads, c.threads);
    });
    // `output` is only a flag: an empty string expects silence, anything else expects the warning.
    // Whole-text equality also proves that it is printed no more than once.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), *c.output ? warning : "");
    if (c.threads == 0) {
      EXPECT_EQ(code, 0x4e38771cu);
      EXPECT_EQ(text,
                "Assertion 'num_threads > 0' failed (num_threads must be a greater than 0 ), "
                "error code: 0x4e38771c.");
    } else {
      EXPECT_EQ(code, 0u) << text;
    }
  }
}

// The real network, as both networks of the pair: the score is the mean of
// what OpenCV's dnn module makes of the two crops through the same front
// and network files. The verdict is printed, not judged.
TEST_F(TheTwo, RealPairAgreesWithOpenCV) {
  const std::string folder = root_ + "/share/liveness_2d/";
  const std::string network =
      vud::testing::testEnvironment("VUD_FACE_MODELS") + "/fr_liveness.onnx";
  // Both the packed pair and the plain ONNX network are needed, so the test is skipped if either
  // is absent.
  if (!std::ifstream(folder + "real.bin").good() || !std::ifstream(network).good())
    GTEST_SKIP() << "no liveness network: run scripts/setup.sh";
  const auto estimator = this->estimator(testConf("liveness_2d_the_two_real.xml"));
  ASSERT_NE(estimator, nullptr);
  const RawSample sample = engine_testing::astronautSample();
  const auto [verdict, score] = estimator->estimate(sample);

  // The key points' square, as the estimator takes it.
  const cv::Mat picture = engine_testing::astronautPicture();
  const auto points = sample.getKeypoints().getAllCvPoints();
  float x0 = 1e6f, y0 = 1e6f, x1 = 0, y1 = 0;
  for (const cv::Point2d& p : points) {
    x0 = std::min(x0, static_cast<float>(p.x)), x1 = std::max(x1, static_cast<float>(p.x));
    y0 = std::min(y0, static_cast<float>(p.y)), y1 = std::max(y1, static_cast<float>(p.y));
  }
  // The square has the shorter extent as its side and starts at the top left corner of the points'
  // box, not centred in it. Fractions are cut off: extents of 100.7 and 120.2 give a side of 100.
  // Rounding instead could shift the crop by a pixel and change the score.
  const int side = static_cast<int>(std::min(x1 - x0, y1 - y0));
  const cv::Rect square(static_cast<int>(x0), static_cast<int>(y0), side, side);
  cv::dnn::Net front = cv::dnn::readNetFromONNX(folder + "liveness_front.onnx");
  cv::dnn::Net net = cv::dnn::readNetFromONNX(network);
  double sum = 0;
  // These must equal the model's crop_scales, or the two sides would score different crops.
  for (const float scale : {2.7f, 4.0f}) {
    const cv::Rect r = vud::getRectScale(square, picture.size(), scale);
    cv::Mat crop;
    // Resizing comes before the conversion to float, so interpolated values are rounded to 8 bits.
    // In the other order they would keep fractions and the networks would see slightly different
    // input.
    cv::resize(picture(r), crop, cv::Size(80, 80), 0, 0, cv::INTER_LINEAR);
    crop.convertTo(crop, CV_32FC3);
    const int shape[] = {1, 80, 80, 3};
    // The Mat is only a header over the crop's memory, in height, width, channel order, so `crop`
    // has to stay alive and unchanged while the front network runs.
    front.setInput(cv::Mat(4, shape, CV_32F, crop.data));
    net.setInput(front.forward());
    const cv::Mat logits = net.forward().reshape(1, 1);
    ASSERT_EQ(logits.total(), 3u);
    double total = 0;
    for (int k = 0; k < 3; ++k) total += std::exp(static_cast<double>(logits.at<float>(0, k)));
    // Class 1 is the live one; its softmax share is added up over both crops.
    sum += std::exp(static_cast<double>(logits.at<float>(0, 1))) / total;
  }
  // Half the sum is the mean of the two crops. The small tolerance allows for two runtimes that
  // round their float arithmetic differently.
  EXPECT_NEAR(score, sum / 2, 1e-5);
  std::cout << "astronaut.png, the_two on the real pair: score " << score << ", "
            << (verdict == Liveness::REAL ? "REAL" : "FAKE") << " (not judged)\n";
}

}  // namespace
}  // namespace deze::facerec::liveness_2d_v2_test
