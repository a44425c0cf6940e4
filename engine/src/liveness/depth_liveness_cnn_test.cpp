// "cnn" on the generated depth networks of the test engine root, whose
// outputs are fixed: its crop and depth window, its probability, and its
// construction checks.
#include "liveness/depth_liveness_cnn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "astronaut_sample.h"
#include "depth_frames.h"
#include "liveness/depth_liveness_simple.h"
#include "liveness_2d_test_root.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::depth_liveness_cnn_test {
namespace {

using engine_testing::DepthScene;

// The generated models' crop: 64 x 64, eyes (20, 24) and (44, 24), target
// median 500 mm, window 200 mm.
constexpr float kTargetMedian = 500;

// Builds estimators from a configuration that names one generated model, and lays depth maps
// exactly over the ellipse that make_face_img measures, so a test can give chosen shares of the
// face chosen distances.
class DepthCnn : public engine_testing::Liveness2DTest {
 protected:
  // Returns the path for make. Each call writes to the same name, so the tests build the estimator
  // before they ask for another configuration. The proportion stays at 0.5, on which the window
  // test's shares depend.
  std::string config(const std::string& model, const std::string& threshold = "0.5",
                     const std::string& min_median = "300",
                     const std::string& max_median = "1200") {
    return write("depth.xml",
                 "<depth_liveness_impl_name>cnn</depth_liveness_impl_name>\n"
                 "<depth_liveness_cnn>share/depth_liveness/" +
                     model + "</depth_liveness_cnn>\n<liveness_threshold>" + threshold +
                     "</liveness_threshold>\n<min_valid_depth_proportion>0.5"
                     "</min_valid_depth_proportion>\n<min_median_mm>" +
                     min_median + "</min_median_mm>\n<max_median_mm>" + max_median +
                     "</max_median_mm>");
  }
  // names and values are parallel lists of overrides for the file's settings. Only the length of
  // names is passed on, so values must be at least as long.
  static std::unique_ptr<DepthLivenessEstimatorCNN> make(const std::string& path,
                                                         std::vector<const char*> names = {},
                                                         std::vector<double> values = {}) {
    // Goes through the factory, so the implementation name in the configuration is exercised along
    // with the constructor.
    auto made = DepthLivenessEstimator::createDepthLivenessEstimator(
        path.c_str(), static_cast<int>(names.size()), names.data(), values.data());
    auto* cnn = dynamic_cast<DepthLivenessEstimatorCNN*>(made.get());
    EXPECT_NE(cnn, nullptr);
    // Ownership moves only after the cast has succeeded. Without the release two smart pointers
    // would delete the same object; after a failed cast, made still frees it and the caller gets
    // null.
    if (cnn) made.release();
    return std::unique_ptr<DepthLivenessEstimatorCNN>(cnn);
  }
  // The pixels of the crop's face region in scan order.
  static std::vector<cv::Point> regionPixels() {
    // The eyes, factors and size must equal those make_face_img uses with these models. Otherwise
    // the bands of regionMap would not cover the pixels it counts.
    const FaceEllipse region =
        FaceEllipse::around({20, 24}, {44, 24}, 0.25f, 1.05f, 2.3f, true, 64, 64);
    std::vector<cv::Point> pixels;
    for (int j = region.row0; j < region.row1; ++j)
      for (int i = region.col0; i < region.col1; ++i)
        if (region.holds(i, j)) pixels.emplace_back(i, j);
    return pixels;
  }
  // A 64 x 64 map whose region holds values[k] over the next
  // floor(shares[k] * N) of its N pixels, in scan order; 0 elsewhere.
  static cv::Mat regionMap(const std::vector<uint16_t>& values, const std::vector<double>& shares) {
    // Zero means no measurement, so pixels that get no value stay out of the median but still
    // count as part of the region.
    cv::Mat map = cv::Mat::zeros(64, 64, CV_16UC1);
    const std::vector<cv::Point> pixels = regionPixels();
    // Runs on across the values, so the bands follow one another without overlap. The shares must
    // not add up to more than 1, or it would pass the end of pixels.
    size_t at = 0;
    for (size_t k = 0; k < values.size(); ++k) {
      // Rounded down: with 10 pixels and four shares of 0.25, each value gets 2 pixels and the
      // last 2 stay unmeasured.
      const auto count = static_cast<size_t>(shares[k] * static_cast<double>(pixels.size()));
      for (size_t n = 0; n < count; ++n) map.at<uint16_t>(pixels[at++]) = values[k];
    }
    return map;
  }
};

// Eyes given at the model's own eyes: the crop is the map's corner.
const cv::Point2d kLeft(20, 24), kRight(44, 24);

TEST_F(DepthCnn, TheCropsMedianIsItsUpperMiddleValue) {
  const auto estimator = make(config("ln3.bin"));
  ASSERT_NE(estimator, nullptr);
  const cv::Mat map = regionMap({500, 510, 520, 530}, {0.25, 0.25, 0.25, 0.25});
  // The unit of 1 makes raw values millimetres, and with the eyes already in place the crop
  // repeats the map pixel for pixel.
  const cv::Mat crop = estimator->make_face_img(map, kLeft, kRight, 1);
  ASSERT_FALSE(crop.empty());
  ASSERT_EQ(crop.type(), CV_32FC1);
  // An even number of values: the upper of the two middle ones, 520, is
  // moved to the target median.
  const std::vector<cv::Point> pixels = regionPixels();
  // Integer division gives the same count as the rounding down in regionMap, so multiples of
  // quarter are the borders of the bands.
  const size_t quarter = pixels.size() / 4;
  // The shift is 500 - 520 = -20, so raw 500 becomes 480. The indices below pick the last 510, the
  // first 520 and the last 530, which become 490, 500 and 510.
  EXPECT_EQ(crop.at<float>(pixels[0]), kTargetMedian - 20);
  EXPECT_EQ(crop.at<float>(pixels[2 * quarter - 1]), kTargetMedian - 10);
  EXPECT_EQ(crop.at<float>(pixels[2 * quarter]), kTargetMedian);
  EXPECT_EQ(crop.at<float>(pixels[4 * quarter - 1]), kTargetMedian + 10);
  // Outside the region nothing is measured: the target median.
  EXPECT_EQ(crop.at<float>(0, 0), kTargetMedian);
}

TEST_F(DepthCnn, TheDepthWindowRoundTheMedian) {
  const auto estimator = make(config("ln3.bin"));
  // The output keeps both ends of the window (600 +- 100)...
  const cv::Mat raw = (cv::Mat_<uint16_t>(1, 5) << 499, 500, 600, 700, 701);
  // The median is handed in directly, so the window is tested without the region's checks, and a
  // crop of one row is enough.
  const cv::Mat out = estimator->processDepth(raw, 600, 1);
  // In order: 499 is outside and becomes 500, 500 becomes 400, 600 becomes 500, 700 becomes 600,
  // and 701 is outside again.
  const std::vector<float> expected = {kTargetMedian, kTargetMedian - 100, kTargetMedian,
                                       kTargetMedian + 100, kTargetMedian};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out.at<float>(0, i), expected[i]) << raw.at<uint16_t>(0, i);

  // ...the count of values near the median leaves them out: with 35 % of
  // the region at the median 600 and the rest on the window's ends, too
  // few are near it; a step inside, all are.
  EXPECT_TRUE(
      estimator->make_face_img(regionMap({500, 600, 700}, {0.3, 0.35, 0.35}), kLeft, kRight, 1)
          .empty());
  // In sorted order the 600s cover the shares from 0.3 to 0.65, so the median is 600 in both maps.
  // Only the 1 mm step inward at each end changes the outcome.
  EXPECT_FALSE(
      estimator->make_face_img(regionMap({501, 600, 699}, {0.3, 0.35, 0.35}), kLeft, kRight, 1)
          .empty());
}

TEST_F(DepthCnn, VerdictsOfTheConstantNetworks) {
  const RawSample sample = engine_testing::astronautSample();
  // One head serves every case, so only the model and the threshold can change the verdict. It
  // must hold enough depth, or each case would end as NOT_ENOUGH_DATA.
  const DepthFrame head = engine_testing::astronautDepth({});
  struct Case {
    const char* model;
    const char* threshold;
    DepthLivenessEstimator::Verdict verdict;
    const char* why;
  };
  const Case cases[] = {
      {"ln3.bin", "0.5", DepthLivenessEstimator::REAL, "0.75 from 0.5"},
      {"ln3.bin", "0.8", DepthLivenessEstimator::FAKE, "0.75 below 0.8"},
      {"half.bin", "0.5", DepthLivenessEstimator::REAL, "0.5 equals the threshold"},
      {"big.bin", "0.5", DepthLivenessEstimator::REAL, "an output of 1000 gives 1, not NaN"},
      {"nan.bin", "0.5", DepthLivenessEstimator::FAKE, "no number is no live face"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto estimator = make(config(c.model, c.threshold));
    ASSERT_NE(estimator, nullptr);
    EXPECT_EQ(estimator->estimate(sample, head), c.verdict);
  }
  // e^(ln 3) = 3 and e^0 = 1, so the share is 3/4, exact once rounded to float.
  EXPECT_EQ(DepthLivenessEstimatorCNN::liveProbability(std::log(3.f), 0), 0.75f);
  // e^1000 overflows even a double; the infinite divisor gives exactly 0.
  EXPECT_EQ(DepthLivenessEstimatorCNN::liveProbability(0, 1000), 0.f);
  EXPECT_TRUE(std::isnan(
      DepthLivenessEstimatorCNN::liveProbability(std::numeric_limits<float>::quiet_NaN(), 0)));
}

TEST_F(DepthCnn, NoNetworkRunsWithoutEnoughData) {
  const RawSample sample = engine_testing::astronautSample();
  // Two outputs: any run of the network fails.
  const auto estimator = make(config("two_outputs.bin"), {"min_median_mm"}, {400});
  ASSERT_NE(estimator, nullptr);
  // The minimum median is raised from the file's 300 to 400 for this scene: a head at about 335 mm
  // would pass the lower bound of 300.
  DepthScene near;
  near.scale = 0.5f;  // the head at about 335 mm
  DepthScene away;
  away.shape = DepthScene::Shape::kBoard;
  away.offset = {-1000, 10};
  // The control case: this board passes the depth checks, so the error below shows that the
  // network's checks are reached when there is enough data, and that the two scenes before it
  // returned earlier.
  DepthScene far;
  far.shape = DepthScene::Shape::kBoard;
  EXPECT_EQ(estimator->estimate(sample, engine_testing::astronautDepth(near)),
            DepthLivenessEstimator::NOT_ENOUGH_DATA);
  EXPECT_EQ(estimator->estimate(sample, engine_testing::astronautDepth(away)),
            DepthLivenessEstimator::NOT_ENOUGH_DATA);
  try {
    estimator->estimate(sample, engine_testing::astronautDepth(far));
    ADD_FAILURE() << "the network ran";
  } catch (const vud::utils::rassert::Error& e) {
    // The code of the first output check in estimate, which comes after make_face_img and before
    // the forward pass.
    EXPECT_EQ(e.code, 0x1393e325u);
    EXPECT_STREQ(e.what(),
                 "Assertion 'cnn.output_size().channels == 6' failed, error code: 0x1393e325.");
  }
}

TEST_F(DepthCnn, ConstructionRefusals) {
  // Compared as a whole string, so it must follow the constructor's message letter for letter.
  const std::string template_text =
      "' failed (error creating DepthLivenessEstimator: wrong value for `liveness_threshold` "
      "parametr ), error code: 0x86df3f41.";
  struct Case {
    const char* model;
    const char* threshold;
    const char* max_median;
    uint32_t code;
    std::string text;  // empty: the network runtime's own
    const char* why;
  };
  // The root handed to the constructor ends in a slash and the constructor adds another, hence the
  // double one. The path is reported as joined, not normalised.
  const std::string root = conf_.path() + "/conf/facerec/../..//share/depth_liveness/";
  // Each case spoils one thing, and the first check to meet it must be the one that fails. Equal
  // median bounds are refused because the minimum must be strictly below the maximum.
  const Case cases[] = {
      {"missing.bin", "0.5", "1200", 0x87d61107,
       "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the "
       "file: " +
           root +
           "missing.bin. System error description: No such file or directory. \"\") Error code: "
           "0x87d61107.",
       "no such file"},
      {"bad_start.bin", "0.5", "1200", 0xc1d4ac46,
       "Assertion 'vud::utils::binaryio::loadIntBin(file) == 0x520a6ac4' failed, error code: "
       "0xc1d4ac46.",
       "start label"},
      {"bad_network_label.bin", "0.5", "1200", 0xc4d74703,
       "Assertion 'vud::utils::binaryio::loadIntBin(file) == 0x3093d33f' failed, error code: "
       "0xc4d74703.",
       "network label"},
      {"bad_end.bin", "0.5", "1200", 0x84d39721,
       "Assertion 'vud::utils::binaryio::loadIntBin(file) == 0x9582d4b2' failed, error code: "
       "0x84d39721.",
       "end label"},
      {"cut.bin", "0.5", "1200", 0, "", "a file that ends inside the network"},
      {"input_64x60.bin", "0.5", "1200", 0xbab90655,
       "Assertion '_liveness_cnn->input_size().cols == _target_size.width' failed, error code: "
       "0xbab90655.",
       "a network of 60 columns"},
      {"uneven_eyes.bin", "0.5", "1200", 0x1b314aea,
       "Assertion '_target_left_eye.y == _target_right_eye.y' failed, error code: 0x1b314aea.",
       "eyes at different heights"},
      {"ln3.bin", "1.01", "1200", 0x86df3f41,
       "Assertion '_liveness_threshold >= 0.f && _liveness_threshold <= 1.f" + template_text,
       "a threshold above 1"},
      {"ln3.bin", "0.5", "300", 0xc6805ef4,
       "Assertion '_min_median_mm < _max_median_mm' failed (error creating "
       "DepthLivenessEstimator: min_median_mm must be less than max_median_mm ), error code: "
       "0xc6805ef4.",
       "equal median bounds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    try {
      make(config(c.model, c.threshold, "300", c.max_median));
      ADD_FAILURE() << "made";
    } catch (const vud::utils::rassert::Error& e) {
      if (c.text.empty()) {
        // The runtime's reader: its checks carry code 0.
        const std::string ending = "failed, error code: 0x00000000.";
        const std::string text = e.what();
        EXPECT_EQ(e.code, 0u);
        // Must stop the test here: for a shorter text the unsigned subtraction below would wrap,
        // and substr would throw std::out_of_range.
        ASSERT_GE(text.size(), ending.size());
        EXPECT_EQ(text.substr(text.size() - ending.size()), ending) << text;
      } else {
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.what(), c.text);
      }
    }
  }
  // The counterpart of the 1.01 case: the upper bound itself is accepted.
  EXPECT_NE(make(config("ln3.bin", "1.0")), nullptr);
}

}  // namespace
}  // namespace deze::facerec::depth_liveness_cnn_test
