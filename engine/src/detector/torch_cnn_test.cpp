/*
 * Tests the verifier with small model files whose expected points, boxes and gain come from
 * lbfExpected. The tests cover the output sizes, the refusals, the mapping between crop and image,
 * the direction of rotation and the byte-for-byte saving of a network. Expected scores rest on
 * painted pictures: the models compare cheek boxes with eye boxes, so the grey values chosen for
 * the two fix the probability. Refusals are checked by the text of the failed assertion, so
 * rewording a condition in the verifier breaks these tests.
 */
#include "detector/torch_cnn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "lbf_detector_test_files.h"
#include "vud/testing/test_models.h"

namespace {

using engine_testing::assertionRefusal;
using engine_testing::lbfExpected;
using engine_testing::lbfFile;
using vud::cnn::TorchCNN;
using vud::testing::rassertOf;

TorchCNN loadVerifier(const std::string& name) {
  TorchCNN cnn;
  cnn.load("", lbfFile(name));
  return cnn;
}

// The verifier's softmax with the second score held at 0, so x = 0 gives 0.5.
float faceProbability(float x) { return std::exp(x) / (std::exp(x) + std::exp(0.0f)); }

// Sets the verifier's eye and cheek boxes of a crop placed at `corner`.
void paintBoxes(cv::Mat& picture, cv::Point corner, int eye_value, int cheek_value) {
  // Each box is stored as x, y and side length, relative to the crop's corner.
  for (const char* kind : {"eye_boxes", "cheek_boxes"}) {
    for (const auto& box : lbfExpected()[kind]) {
      const int side = box[2];
      picture(cv::Rect(corner.x + int(box[0]), corner.y + int(box[1]), side, side))
          .setTo(std::string(kind) == "eye_boxes" ? eye_value : cheek_value);
    }
  }
}

// The shift moves crop coordinates to where the crop lies in a larger picture; the default leaves
// them as they are.
std::vector<cv::Point2f> expectedPoints(const char* key, cv::Point2f shift = {0, 0}) {
  std::vector<cv::Point2f> points;
  for (const auto& p : lbfExpected()[key])
    points.emplace_back(float(p[0]) + shift.x, float(p[1]) + shift.y);
  return points;
}

TEST(TorchCnn, OutputCountsAndEqualScores) {
  // On an even grey the eye and cheek boxes have the same value, so neither score wins.
  const cv::Mat grey(32, 32, CV_8UC1, cv::Scalar(90));
  std::vector<cv::Point2f> points;
  // The two scores cancel to within the rounding of the summation order,
  // which depends on the processor's vector width.
  EXPECT_NEAR(loadVerifier("verifier6.model").predict(grey, points), 0.5f, 1e-5f);
  EXPECT_EQ(points, expectedPoints("points6"));
  EXPECT_NEAR(loadVerifier("verifier12.model").predict(grey, points), 0.5f, 1e-5f);
  EXPECT_EQ(points, expectedPoints("points12"));
  // load does not look at the output size, so this network is refused only once predict has run
  // it.
  EXPECT_EQ(rassertOf([&] { loadVerifier("verifier8.model").predict(grey, points); }),
            assertionRefusal("output_size.channels == 6 || output_size.channels == 12"));
  EXPECT_EQ(loadVerifier("verifier6.model").inputSide(), 32);
  EXPECT_EQ(loadVerifier("verifier6.model").preprocess(grey).type(), CV_32F);
}

TEST(TorchCnn, RefusedNetworks) {
  // These two are refused inside load, before any crop is given.
  EXPECT_EQ(rassertOf([] { loadVerifier("verifier_nonsquare.model"); }),
            assertionRefusal("input_size.rows == input_size.cols"));
  // A one-channel crop could not fill three input channels.
  EXPECT_EQ(rassertOf([] { loadVerifier("verifier_3ch.model"); }),
            std::make_pair(0u, std::string("Assertion 'input_size.channels == 1' failed (3 input "
                                           "channels), error code: 0x00000000.")));
}

TEST(TorchCnn, RunCropsTheRectangle) {
  const TorchCNN cnn = loadVerifier("verifier6.model");
  const float gain = lbfExpected()["gain"];
  cv::Mat picture(200, 200, CV_8UC1, cv::Scalar(120));
  // A 32 x 32 rectangle gives k = 1 and a shift by whole pixels, so the warp copies the painted
  // boxes without blending them.
  const cv::Point corner(50, 70);
  paintBoxes(picture, corner, 40, 160);
  std::vector<cv::Point2f> points;
  const float score = cnn.run(picture, cv::Rect(corner, cv::Size(32, 32)), points, 0.0f);
  // The score follows cheek minus eye: 160 - 40 = 120. The black-border case below has 200 - 0 =
  // 200.
  EXPECT_FLOAT_EQ(score, faceProbability(gain * 120));
  const auto shifted = expectedPoints("points6", cv::Point2f(corner));
  ASSERT_EQ(points.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(points[i].x, shifted[i].x, 1e-4);
    EXPECT_NEAR(points[i].y, shifted[i].y, 1e-4);
  }

  // 40 x 20 fills the crop by its width: k = 0.8.
  const cv::Rect wide(60, 80, 40, 20);
  cnn.run(picture, wide, points, 0.0f);
  // The middle of the wide rectangle: 60 + 40 / 2 and 80 + 20 / 2. It maps to crop point (16, 16),
  // from which the offsets are divided by k.
  const cv::Point2f centre(80, 90);
  const auto crop = expectedPoints("points6");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NEAR(points[i].x, centre.x + (crop[i].x - 16) / 0.8f, 1e-3);
    EXPECT_NEAR(points[i].y, centre.y + (crop[i].y - 16) / 0.8f, 1e-3);
  }

  // Outside the picture the crop is black: eyes above the top edge, bright
  // cheeks inside.
  const cv::Mat bright(64, 64, CV_8UC1, cv::Scalar(200));
  // The rectangle starts 16 rows above the picture, so crop rows 0 to 15 are filled by the
  // constant border.
  EXPECT_FLOAT_EQ(cnn.run(bright, cv::Rect(0, -16, 32, 32), points, 0.0f),
                  faceProbability(gain * 200));
}

TEST(TorchCnn, CheckFaceTurnsByTheNegatedAngle) {
  const TorchCNN cnn = loadVerifier("verifier6.model");
  // Boxes painted on a crop that is then turned a quarter: only one of the
  // two directions sees them upright.
  cv::Mat upright(32, 32, CV_8UC1, cv::Scalar(120));
  paintBoxes(upright, {0, 0}, 40, 160);
  cv::Mat picture(96, 96, CV_8UC1, cv::Scalar(120));
  cv::Mat turned;
  // The face now lies a quarter turn clockwise, so run needs a negative angle to bring it upright.
  cv::rotate(upright, turned, cv::ROTATE_90_CLOCKWISE);
  turned.copyTo(picture(cv::Rect(32, 32, 32, 32)));
  const cv::Rect square(32, 32, 32, 32);
  std::vector<cv::Point2f> points;
  const float half_pi = static_cast<float>(CV_PI / 2);
  const float good = cnn.run(picture, square, points, -half_pi);
  const float bad = cnn.run(picture, square, points, half_pi);
  // A quarter turn about a pixel corner is one pixel off the painted boxes.
  EXPECT_GT(good, 0.95f);
  EXPECT_LT(bad, 0.6f);
  // The same square given by its centre, 32 + 16 = 48. The turn at k = 1 maps pixels onto whole
  // pixels, so check_face's nearest sampling and run's linear sampling give equal scores.
  const cv::RotatedRect rotated(cv::Point2f(48, 48), cv::Size2f(32, 32), 90);
  EXPECT_FLOAT_EQ(cnn.check_face(picture, rotated), good);
  EXPECT_FLOAT_EQ(
      cnn.check_face(picture, cv::RotatedRect(cv::Point2f(48, 48), cv::Size2f(32, 32), -90)), bad);
  // The typed empty pointer selects the image overload, which tests it before use.
  EXPECT_EQ(rassertOf([&] { cnn.check_face(imaget::ImageT::Ptr(), rotated); }),
            assertionRefusal("img"));
}

class TorchCnnFiles : public engine_testing::TempDirTest {};

TEST_F(TorchCnnFiles, SaveWritesTheNetworkBack) {
  const TorchCNN cnn = loadVerifier("verifier12.model");
  const std::string saved = path("saved.model");
  {
    // The inner block closes the stream, so the bytes are on disk before the file is read back.
    std::ofstream out(saved, std::ios::binary);
    cnn.save(out);
  }
  EXPECT_EQ(readFile(saved), readFile(lbfFile("verifier12.model")));
  const TorchCNN again = loadVerifier("verifier12.model");
  cv::Mat crop(32, 32, CV_8UC1);
  // The upper bound is exclusive, so the values span 0 to 255.
  cv::randu(crop, 0, 256);
  std::vector<cv::Point2f> a;
  std::vector<cv::Point2f> b;
  TorchCNN reloaded;
  reloaded.load("", saved);
  // Exact equality is wanted: both objects hold the same network bytes and see the same crop.
  EXPECT_EQ(reloaded.predict(crop, a), cnn.predict(crop, b));
  EXPECT_EQ(a, b);
  // Nothing loaded, nothing written.
  std::ofstream empty(path("empty.model"), std::ios::binary);
  TorchCNN().save(empty);
  // Closed by hand because the file is read while the stream object still exists.
  empty.close();
  EXPECT_TRUE(readFile(path("empty.model")).empty());
}

}  // namespace
