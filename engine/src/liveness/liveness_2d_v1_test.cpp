// "the_one": the region check with a scripted detector (overlap rules, the
// canvas geometry, the colours the detector sees), the configuration checks,
// and the generated two-stage detector model of the test engine root.
#include "liveness/liveness_2d_v1.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_sample.h"
#include "liveness_2d_test_root.h"
#include "mask_rcnn/mask_rcnn_test_support.h"
#include "vud/testing/test_models.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::liveness_2d_v1_test {
namespace {

using engine_testing::sampleOf;
using Out = vud::detector::MRCNNDetector::Out;

// Answers every call with the chosen regions and keeps the grey view of
// what it was given.
class ScriptedDetector : public LivenessRegionDetector {
 public:
  ScriptedDetector(std::vector<Out> regions, int width = 300, int height = 300)
      : _regions(std::move(regions)), _width(width), _height(height) {}
  std::vector<Out> detect(imaget::ImageT::Ptr image) const override {
    // Cloned, since the grey view may share memory with an image that is gone once the check
    // returns.
    seen = image->getGray().clone();
    return _regions;
  }
  int inputHeight() const override { return _height; }
  int inputWidth() const override { return _width; }

  mutable cv::Mat seen;

 private:
  std::vector<Out> _regions;
  int _width;
  int _height;
};

// 21 key points whose box is (x0, y0) - (x1, y1): the corners, the rest
// in the middle.
std::vector<cv::Point2f> boxPoints(float x0, float y0, float x1, float y1) {
  std::vector<cv::Point2f> points(21, {(x0 + x1) / 2, (y0 + y1) / 2});
  // Only the extremes shape the box, so four corners are enough; the other 17 points sit inside
  // and change nothing.
  points[0] = {x0, y0}, points[1] = {x1, y0}, points[2] = {x0, y1}, points[3] = {x1, y1};
  return points;
}

// A 400 x 400 picture whose face rectangle (100 x 100 about (200, 200),
// upright) lands unscaled in the middle of a 300 x 300 canvas, with the key
// points' box on columns and rows 100 to 199.
RawSample centredSample(const cv::Mat& picture = cv::Mat(400, 400, CV_8UC3, cv::Scalar::all(90))) {
  // The scale is 300 / 3 / 100 = 1 and the shift 150 - 200 = -50, so 150 goes to 100 and 249 to
  // 199. The box then holds 100 x 100 = 10000 pixels, which makes shares easy to read.
  return sampleOf(picture, boxPoints(150, 150, 249, 249), {{200, 200}, {100, 100}, 0});
}

TEST(CheckLiveness2D, RegionsAgainstTheFaceBox) {
  const RawSample sample = centredSample();
  struct Case {
    std::vector<Out> regions;
    float iou;
    std::pair<bool, float> expected;
    const char* why;
  };
  // Rectangles are x, y, width, height. Height 50 gives 100 * 50 / 10000 = 0.5, height 49 gives
  // 0.49. A region from column 199 shares one column with the box, 0.01 by area and above the 1e-6
  // limit, yet counts as 0 because its clipped edges coincide. In the last row the class 2 region
  // would raise the assertion if the loop got that far.
  const Case cases[] = {
      {{}, 0.3f, {true, 1.f}, "no regions"},
      {{{1, 0.5f, {100, 100, 100, 50}}},
       0.5f,
       {false, 0.f},
       "score equal to its threshold, half of the box equal to the overlap threshold"},
      {{{1, 0.4999f, {100, 100, 100, 50}}}, 0.5f, {true, 1.f}, "score below its threshold"},
      {{{1, 0.5f, {100, 100, 100, 49}}}, 0.5f, {true, 1.f}, "covers less than the threshold"},
      {{{1, 0.9f, {199, 100, 60, 100}}}, 1e-6f, {true, 1.f}, "touches the box along one column"},
      {{{1, 0.9f, {100, 199, 100, 60}}}, 1e-6f, {true, 1.f}, "touches the box along one row"},
      {{{1, 0.9f, {40, 60, 250, 230}}}, 1.f, {false, 0.f}, "larger than the box: exactly 1"},
      {{{1, 0.2f, {40, 60, 250, 230}}, {1, 0.6f, {40, 60, 250, 230}}, {2, 0.9f, {0, 0, 9, 9}}},
       0.5f,
       {false, 0.f},
       "the first qualifying region ends the visit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(checkLiveness2D_prototype(sample, ScriptedDetector(c.regions), c.iou, 0.5f),
              c.expected);
  }
  // The class 1 region is too faint to end the loop, so the class 2 region is reached and fails,
  // whatever its score and its empty rectangle.
  const auto [code, text] = vud::testing::rassertOf([&] {
    checkLiveness2D_prototype(sample, ScriptedDetector({{1, 0.1f, {0, 0, 5, 5}}, {2, 0.9f, {}}}),
                              0.5f, 0.5f);
  });
  EXPECT_EQ(code, 0x4a77556cu);
  EXPECT_EQ(text, "Assertion failed, error code: 0x4a77556c.");
}

// Pins the sign of the rotation: turned the wrong way, the eyes would end up on a line at 60
// degrees instead of a level one.
TEST(CheckLiveness2D, TheFaceIsTurnedUpright) {
  // Two bright eyes on a line at 30 degrees about (200, 200).
  cv::Mat picture(400, 400, CV_8UC3, cv::Scalar::all(0));
  const double t = 30 * M_PI / 180;
  const cv::Point2f left(200 - 40 * std::cos(t), 200 - 40 * std::sin(t));
  const cv::Point2f right(200 + 40 * std::cos(t), 200 + 40 * std::sin(t));
  cv::circle(picture, left, 4, cv::Scalar::all(255), cv::FILLED);
  cv::circle(picture, right, 4, cv::Scalar::all(255), cv::FILLED);
  std::vector<cv::Point2f> points(21, {200, 200});
  points[7] = left, points[10] = right;
  const ScriptedDetector detector({});
  checkLiveness2D_prototype(sampleOf(picture, points, {{200, 200}, {150, 150}, 30}), detector, 0.5f,
                            0.5f);
  ASSERT_EQ(detector.seen.size(), cv::Size(300, 300));

  cv::Mat labels, stats, centroids;
  // Label 0 is the background, so two dots make 3 components. The limit of 60 leaves out dim
  // pixels at the dots' rims.
  ASSERT_EQ(cv::connectedComponentsWithStats(detector.seen > 60, labels, stats, centroids), 3);
  // Column 1 of a centroid is its y, column 0 its x. Which dot gets label 1 is not assumed, hence
  // the absolute distance below.
  EXPECT_NEAR(centroids.at<double>(1, 1), centroids.at<double>(2, 1), 0.5);
  // Scaled by 100 / 150 about the canvas's middle.
  EXPECT_NEAR(std::abs(centroids.at<double>(1, 0) - centroids.at<double>(2, 0)), 80 * 2.0 / 3, 1);
}

TEST(CheckLiveness2D, TheDetectorSeesRedGreenBlue) {
  // Pure blue: its grey value is 29 in B, G, R order and 76 when the
  // channels are read the other way round.
  ScriptedDetector detector({});
  checkLiveness2D_prototype(centredSample(cv::Mat(400, 400, CV_8UC3, cv::Scalar(255, 0, 0))),
                            detector, 0.5f, 0.5f);
  // (150, 150) shows the picture's point (200, 200). The red weight applied to blue gives 0.299 *
  // 255, about 76; the blue weight would give 0.114 * 255, about 29.
  EXPECT_EQ(detector.seen.at<uint8_t>(150, 150), 76);
  // A grey picture stays grey.
  checkLiveness2D_prototype(centredSample(cv::Mat(400, 400, CV_8UC1, cv::Scalar(100))), detector,
                            0.5f, 0.5f);
  // The second call has overwritten seen. A single channel skips the colour swap, so the value 100
  // comes through unchanged.
  EXPECT_EQ(detector.seen.at<uint8_t>(150, 150), 100);
}

class TheOne : public engine_testing::Liveness2DTest {};

// Each case mends the value the one before tripped on, so the next check in the constructor is the
// one that fires. Testing the key before the path there, for instance, would change the first
// case's code.
TEST_F(TheOne, ConfigurationChecksInOrder) {
  const auto members = [](const std::string& data, const std::string& key, const std::string& iou,
                          const std::string& score) {
    return "<liveness_2d_impl_name>the_one</liveness_2d_impl_name>\n<liveness_2d_data>" + data +
           "</liveness_2d_data>\n<liveness_2d_impl>" + key +
           "</liveness_2d_impl>\n<liveness_2d_iou_threshold>" + iou +
           "</liveness_2d_iou_threshold>\n<liveness_2d_score_threshold>" + score +
           "</liveness_2d_score_threshold>\n";
  };
  const auto text = engine_testing::configCheckText;
  // No case in this test gets as far as loading a model, so these two need only be non-empty.
  const std::string data = "share/engine_detectors/rfd/rfd-test.bin", key = "rfd-test.bin";
  struct Case {
    std::string members;
    uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {members("", "", "0", "0"), 0xc8fb9504,
       text("!filepath.empty()", "liveness_2d_data", "non-empty.", "0xc8fb9504")},
      {members(data, "", "0", "0"), 0x71728f41,
       text("!liveness_2d_impl.empty()", "liveness_2d_impl", "non-empty.", "0x71728f41")},
      {members(data, key, "0", "0"), 0xbfbe40c6,
       text("_iou_threshold > 0", "liveness_2d_iou_threshold", "greater than 0.", "0xbfbe40c6")},
      {members(data, key, "1", "0"), 0x9e3cb67e,
       text("_iou_threshold < 1", "liveness_2d_iou_threshold", "less than 1.", "0x9e3cb67e")},
      {members(data, key, "0.3", "0"), 0x375ee4e3,
       text("_score_threshold > 0", "liveness_2d_score_threshold", "greater than 0.",
            "0x375ee4e3")},
      {members(data, key, "0.3", "1"), 0x7918e117,
       text("_score_threshold < 1", "liveness_2d_score_threshold", "less than 1.", "0x7918e117")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string path = write("refused.xml", c.members);
    const auto [code, what] = vud::testing::rassertOf([&] { make(path); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(what, c.text);
  }
  // A missing IoU threshold reads as 0.
  const std::string path = write(
      "no_iou.xml", "<liveness_2d_impl_name>the_one</liveness_2d_impl_name><liveness_2d_data>" +
                        data + "</liveness_2d_data><liveness_2d_impl>" + key +
                        "</liveness_2d_impl><liveness_2d_score_threshold>0.5"
                        "</liveness_2d_score_threshold>");
  // The other three values pass their checks, so only the overlap threshold can refuse this file.
  EXPECT_EQ(vud::testing::rassertOf([&] { make(path); }).first, 0xbfbe40c6u);
}

TEST_F(TheOne, DeprecatedThreadCountIsAnnouncedOnce) {
  const std::string base = testConf("liveness_2d_the_one.xml");
  for (const char* value : {"0", "4", "-1"}) {
    SCOPED_TRACE(value);
    const char* names[] = {"liveness_2d_num_threads"};
    const double values[] = {std::stod(value)};
    // Each capture has to be closed by GetCapturedStdout before the next turn. rassertOf hands a
    // failure back as a code, so the -1 case gets there too.
    testing::internal::CaptureStdout();
    const auto [code, text] = vud::testing::rassertOf(
        [&] { Liveness2DEstimator::createLiveness2DEstimator(base.c_str(), 1, names, values); });
    // The whole output is compared, so printing the warning twice would fail. The value 0 prints
    // nothing, while -1 prints the warning although it is refused.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(value) == "0" ? ""
                                        : "WARNING: 'liveness_2d_num_threads' field is "
                                          "deprecated, use 'num_threads' instead\n");
    EXPECT_EQ(code, std::string(value) == "-1" ? 0x4e38771cu : 0u) << text;
  }
}

// The estimator on the generated detector against the test's own reading
// of that detector's regions on the canvas the check draws: the astronaut,
// and the detector's own scene of one bright square taken as the face.
TEST_F(TheOne, GeneratedDetectorAgreesWithItsRegions) {
  const auto estimator = this->estimator(testConf("liveness_2d_the_one.xml"));
  ASSERT_NE(estimator, nullptr);
  // A detector of the test's own, so that its regions can be read directly; the estimator returns
  // only a verdict and a score.
  const vud::detector::MRCNNDetector detector(root_ + "/share/engine_detectors/rfd/rfd-test.bin",
                                              "rfd-test.bin", vud::cnn::LoadCNNParams());
  const int w = detector.inputWidth(), h = detector.inputHeight();
  const cv::Mat scene = mask_rcnn_testing::readPpm(mask_rcnn_testing::modelPath("rfd_one.ppm"));
  ASSERT_FALSE(scene.empty());
  // The square (240, 160) - (319, 239), the whole scene scaled by about 0.4.
  const float side = static_cast<float>(std::min(w, h)) / 3 / 0.4f;
  const std::pair<const char*, RawSample> samples[] = {
      {"astronaut", engine_testing::astronautSample()},
      {"square", sampleOf(scene, boxPoints(240, 160, 319, 239), {{320, 240}, {side, side}, 0})},
  };
  for (const auto& named : samples) {
    const char* what = named.first;
    const RawSample& sample = named.second;
    SCOPED_TRACE(what);
    const cv::RotatedRect face = sample.getRRect();
    // Repeats the check's geometry by hand, so a change to the scale, turn or shift there has to
    // be made here too.
    const float s =
        static_cast<float>(std::min(w, h)) / 3 / std::max(face.size.width, face.size.height);
    const double t = face.angle * M_PI / 180;
    const float a = static_cast<float>(std::cos(t)) * s, b = static_cast<float>(std::sin(t)) * s;
    const float tx = w / 2.f - (a * face.center.x + b * face.center.y);
    const float ty = h / 2.f - (-b * face.center.x + a * face.center.y);
    const auto canvas =
        imaget::ImageT::warpAffine(true, sample.getImage(), {a, b, tx, -b, a, ty}, cv::Size(w, h),
                                   true, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat rgb;
    cv::cvtColor(canvas->getBGRorGray(), rgb, cv::COLOR_BGR2RGB);
    const std::vector<Out> regions = detector.detect(imaget::ImageT::makeFromMat(rgb, false, true));

    // The key points' box on the canvas, and the share of it each region
    // covers (box corners inclusive).
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (const cv::Point2d& p : sample.getKeypoints().getAllCvPoints()) {
      const auto x = static_cast<float>(p.x), y = static_cast<float>(p.y);
      x0 = std::min(x0, a * x + b * y + tx), x1 = std::max(x1, a * x + b * y + tx);
      y0 = std::min(y0, -b * x + a * y + ty), y1 = std::max(y1, -b * x + a * y + ty);
    }
    // cv::Rect2f is half open, so the + 1 makes it span the inclusive corners. Unlike in the
    // check, the corners are not clamped, which gives the same box as long as it touches the
    // canvas.
    const cv::Rect2f box(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    bool fake = false, foreign = false;
    for (const Out& r : regions) {
      // The class is tested first, as in the check: another class ends the loop, but one listed
      // behind a qualifying region goes unnoticed.
      foreign = r.class_id != 1;
      if (foreign) break;
      const cv::Rect2f cover = cv::Rect2f(r.rect) & box;
      // Intersecting half-open rectangles gives a width one more than the difference of the
      // inclusive corners, so > 1 here matches ix0 < ix1 in the check.
      const float share = cover.width > 1 && cover.height > 1 ? cover.area() / box.area() : 0.f;
      // These limits have to equal the thresholds in the configuration loaded above.
      fake = r.score >= 0.5f && share >= 0.3f;
      if (fake) break;
    }
    // The test accepts three outcomes, so the log tells which one the model gave.
    std::cout << what << ": " << regions.size() << " regions, "
              << (foreign ? "another class"
                  : fake  ? "FAKE"
                          : "REAL")
              << "\n";
    if (foreign) {
      EXPECT_EQ(vud::testing::rassertOf([&] { estimator->estimate(sample); }).first, 0x4a77556cu);
      continue;
    }
    // Comparing floats exactly works because the estimator's score is exactly 0 or 1.
    EXPECT_EQ(estimator->estimate(sample),
              std::make_pair(
                  fake ? Liveness2DEstimator::Liveness::FAKE : Liveness2DEstimator::Liveness::REAL,
                  fake ? 0.f : 1.f));
  }
}

}  // namespace
}  // namespace deze::facerec::liveness_2d_v1_test
