/*
 * Checks both eye-openness models through their public calls. The geometric model gets hand-made
 * contours whose score can be worked out on paper, and once a real picture that makes it build its
 * fitter. The network model runs small test networks on seeded noise, flat and off-picture
 * patches, with eyes placed so that the alignment is the identity or reaches past the border.
 * Outputs start at values the models cannot return or at the opposite verdict in many cases, so
 * that an output left unwritten shows up.
 */
#include "estimators/eye_openness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "astronaut_sample.h"
#include "face_attributes_test_files.h"
#include "fitter_models_test.h"
#include "fitters/iris_fitter.h"

namespace vud::faceattributes::eye_openness_test {
namespace {

using engine_testing::failureOf;
using vud::fitter::VudKeyPoints;
using Point = VudKeyPoints::VudPoint;

// One eye's 20 points: corners 5 and 13 `width` apart, the lid pairs
// (7, 17), (8, 16), (9, 15) `heights` apart, every other point at the first
// corner.
std::vector<Point> eye(float width, const float (&heights)[3]) {
  // The base position (10, 10) is not zero, so the eye counts as fitted even when its lids touch.
  // Both points of a lid pair keep x = 10, which makes their distance purely vertical: a height of
  // 1.9 puts them at y = 9.05 and 10.95.
  std::vector<Point> points(20);
  for (Point& p : points) p.x = 10, p.y = 10;
  points[13].x = 10 + width;
  const int lids[3][2] = {{7, 17}, {8, 16}, {9, 15}};
  for (int i = 0; i < 3; ++i) {
    points[static_cast<size_t>(lids[i][0])].y = 10 - heights[i] / 2;
    points[static_cast<size_t>(lids[i][1])].y = 10 + heights[i] / 2;
  }
  return points;
}

// The left eye must come first, because the estimator hands the first half of the set to the left
// outputs. Two eyes of 20 points make the 40 it asks for.
VudKeyPoints iris(const std::vector<Point>& left, const std::vector<Point>& right) {
  VudKeyPoints kp;
  kp.points_source = VudKeyPoints::PS_IRIS;
  kp.points = left;
  kp.points.insert(kp.points.end(), right.begin(), right.end());
  return kp;
}

class EyeOpennessGiven : public engine_testing::FaceAttributeFiles {
 protected:
  // Given points never need the fitter: its file does not exist.
  EyeOpenness model_{model("no_such_iris.model"), vud::cnn::LoadCNNParams()};
  // Passed only to fill the argument: with iris points given, the estimator does not look at the
  // picture.
  std::shared_ptr<imaget::ImageT> image_ =
      imaget::ImageT::makeFromMat(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0)), false, true);
};

TEST_F(EyeOpennessGiven, TheEyelidRuleOnGivenPoints) {
  const std::vector<Point> usual = eye(8, {2, 2, 2});
  struct Case {
    std::vector<Point> left;
    float threshold;
    float score;
    bool verdict;
    const char* why;
  };
  // Relies on a default point having x, y and z of 0, the mark of an eye that was not fitted.
  std::vector<Point> zeros(20);
  std::vector<Point> closed_corners = eye(8, {2, 2, 2});
  // Moves one corner onto the other while the lids stay apart, so the ratio is 6 / 0, which is
  // infinite.
  closed_corners[13] = closed_corners[5];
  // The sums over the width run 6 / 8, 3.9 / 10, 14 / 10 and 30 / 10 before 0.4 is taken off. The
  // unfitted eye uses a threshold of -1, equal to its score, to show that the strict comparison
  // holds there too.
  const Case cases[] = {
      {usual, 0.35f, 0.35f, false, "6 / 8 - 0.4; equal to the threshold is not open"},
      {usual, 0.34f, 0.35f, true, "just above the threshold"},
      {eye(10, {1, 1, 1.9f}), 0, 0, false, "below 0.4 of the width: 0"},
      {eye(10, {5, 5, 4}), 0.99f, 1, true, "1.4 of the width: 1"},
      {eye(10, {10, 10, 10}), 0.99f, 1, true, "more: still 1"},
      {zeros, -1, -1, false, "an eye that was not fitted"},
      {closed_corners, 0.99f, 1, true, "a zero width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The left verdict starts as the opposite of the expected one and the scores at 9, outside the
    // range of -1 to 1, so a skipped assignment fails the case.
    bool left = !c.verdict, right = false;
    float left_score = 9, right_score = 9;
    model_.estimate(iris(c.left, usual), image_, 0, cv::RotatedRect(), VudKeyPoints(), c.threshold,
                    left, right, left_score, right_score);
    EXPECT_EQ(left_score, c.score);
    EXPECT_EQ(left, c.verdict);
    // The right eye, measured on its own.
    EXPECT_EQ(right_score, 0.35f);
    // The right eye is the same 0.35 eye in each case, so its verdict depends on the threshold
    // alone: open at -1, closed at 0.99.
    EXPECT_EQ(right, c.threshold < 0.35f);
  }
  EXPECT_EQ(model_.irisFitter(), nullptr);
}

TEST_F(EyeOpennessGiven, OtherThanFortyPointsFailBeforeAnyOutput) {
  VudKeyPoints points = iris(eye(8, {2, 2, 2}), eye(8, {2, 2, 2}));
  // The count must be wrong but not zero, since an empty set would go to the fitter instead of the
  // assertion.
  points.points.resize(21);
  bool left = true, right = true;
  float left_score = 9, right_score = 9;
  EXPECT_EQ(failureOf([&] {
              model_.estimate(points, image_, 0, cv::RotatedRect(), VudKeyPoints(), 0.5f, left,
                              right, left_score, right_score);
            }),
            std::make_pair(0x37fdc89du,
                           std::string("Assertion 'iris_keypoints_size == iris_kps.size()' failed, "
                                       "error code: 0x37fdc89d.")));
  EXPECT_TRUE(left && right);
  EXPECT_EQ(left_score, 9);
  EXPECT_EQ(right_score, 9);
}

// The astronaut with her FDA points marked visible, which the iris fitter
// needs to cut her eyes; the real iris network under its test key.
class EyeOpennessFitting : public engine_testing::FitterModelsTest {};

TEST_F(EyeOpennessFitting, WithoutIrisPointsTheFitterIsMadeOnceAndKept) {
  std::vector<cv::Point2f> fda;
  for (const auto& p : engine_testing::astronautFda().getAllCvPoints())
    fda.emplace_back(static_cast<float>(p.x), static_cast<float>(p.y));
  const auto image = imaget::ImageT::makeFromMat(engine_testing::astronautPicture(), false, true);
  const VudKeyPoints points = vud::fitter::constructFdaKeyPoints(fda, std::vector<float>(21, 1));
  // Inside this fixture `iris()` is an inherited member that gives the model path; it hides the
  // two-argument helper above. The key must match the path and parameters given to the estimator,
  // or the cache count below would look at another entry.
  const vud::fitter::IrisFitter::FitterCnnLoadParams key{vud::fitter::IFitter::FITTER_IRIS, iris(),
                                                         vud::cnn::LoadCNNParams()};
  EyeOpenness eyes(iris(), key.params);
  const vud::fitter::IrisFitter* first = nullptr;
  // The empty iris set forces a fit in both rounds: the first has to create the fitter, the second
  // has to find the same pointer again.
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    bool left = false, right = false;
    float left_score = -5, right_score = -5;
    eyes.estimate(VudKeyPoints(), image, 0, engine_testing::kAstronautFace, points, 0.5f, left,
                  right, left_score, right_score);
    EXPECT_GE(left_score, 0);
    EXPECT_LE(left_score, 1);
    EXPECT_GE(right_score, 0);
    EXPECT_LE(right_score, 1);
    ASSERT_NE(eyes.irisFitter(), nullptr);
    if (call == 0) first = eyes.irisFitter();
    EXPECT_EQ(eyes.irisFitter(), first);
    // One fitter holds the cached network.
    EXPECT_EQ(vud::fitter::IrisFitter::Cache::users(key), 1);
  }
}

class EyeOpennessNetwork : public engine_testing::FaceAttributeFiles {
 protected:
  // The model can be neither copied nor moved, as it owns a unique_ptr and declares a destructor.
  // Returning the temporary directly works through C++17's guaranteed elision; a named local would
  // not compile.
  EyeOpennessCNN network(const std::string& file) const {
    return EyeOpennessCNN(model(file), "eyes_openness_v2", vud::cnn::LoadCNNParams());
  }
  // Eyes where the aligned frame has them: the alignment is the identity.
  static VudKeyPoints identityEyes() { return engine_testing::eyePoints({68, 29}, {131, 29}); }
  static std::shared_ptr<imaget::ImageT> image(const cv::Mat& picture) {
    return imaget::ImageT::makeFromMat(picture, false, true);
  }
  // The fixed seed gives the same picture for the same size, so separate calls can be compared.
  // The upper bound of a uniform fill is exclusive: values run from 0 to 255.
  static cv::Mat noise(int rows, int cols) {
    cv::Mat picture(rows, cols, CV_8UC1);
    cv::RNG rng(112);
    rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
    return picture;
  }
  // The network's score cannot be negative, so -9 marks an output that was not written.
  struct Scores {
    bool left = false, right = false;
    float left_score = -9, right_score = -9;
  };
  static Scores run(EyeOpennessCNN& model, const std::shared_ptr<imaget::ImageT>& picture,
                    const VudKeyPoints& points, float threshold) {
    Scores s;
    model.estimate(picture, points, threshold, s.left, s.right, s.left_score, s.right_score);
    return s;
  }
};

// The eye_rows network by hand: 1 - (upper half - lower half) / 2048 of the
// normalised 64 x 64 patch.
float byHand(const cv::Mat& patch) {
  cv::Mat f;
  patch.convertTo(f, CV_32F);
  cv::resize(f, f, cv::Size(64, 64), 0, 0, cv::INTER_LINEAR);
  cv::Scalar mean, deviation;
  cv::meanStdDev(f, mean, deviation);
  f = (f - mean[0]) / deviation[0];
  // Each half holds 32 x 64 = 2048 values, so p is the difference of the two half means: means of
  // 0.3 and -0.3 give p = 0.6 and a result of 0.4. Use it only for patches with some contrast and
  // p below 1, as it has neither the flat-patch branch nor the limit at 0 of the estimator.
  const double p = (cv::sum(f.rowRange(0, 32))[0] - cv::sum(f.rowRange(32, 64))[0]) / 2048;
  return static_cast<float>(1 - p);
}

TEST_F(EyeOpennessNetwork, TheIdentityAlignmentCutsThePicturesOwnRegions) {
  const cv::Mat picture = noise(200, 200);
  const auto patches = EyeOpennessCNN::eyePatches(image(picture), {68, 29}, {131, 29});
  // A zero maximum norm means that each pixel is equal, so neither the solved transform nor the
  // interpolation may disturb the identity.
  EXPECT_EQ(cv::norm(patches.first, picture(cv::Rect(40, 0, 53, 53)), cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(patches.second, picture(cv::Rect(110, 0, 53, 53)), cv::NORM_INF), 0);

  EyeOpennessCNN rows = network("eye_rows.bin");
  const Scores s = run(rows, image(picture), identityEyes(), 0.5f);
  EXPECT_NEAR(s.left_score, byHand(picture(cv::Rect(40, 0, 53, 53))), 1e-5);
  EXPECT_NEAR(s.right_score, byHand(picture(cv::Rect(110, 0, 53, 53))), 1e-5);
}

TEST_F(EyeOpennessNetwork, OneMinusTheOutputUnboundedAbove) {
  struct Case {
    const char* file;
    float threshold;
    float score;
    bool verdict;
    const char* why;
  };
  // Scores of 0.75, 0 and 1.5 are exact in binary, which allows the plain equality checks below.
  const Case cases[] = {
      {"eyes_p0_25.bin", 0.75f, 0.75f, false, "equal to the threshold is not open"},
      {"eyes_p0_25.bin", 0.7f, 0.75f, true, "above it"},
      {"eyes_p1.bin", 0, 0, false, "an output of 1 gives 0"},
      {"eyes_m0_5.bin", 1.4f, 1.5f, true, "a negative output gives more than 1"},
  };
  const auto picture = image(noise(200, 200));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EyeOpennessCNN cnn = network(c.file);
    const Scores s = run(cnn, picture, identityEyes(), c.threshold);
    EXPECT_EQ(s.left_score, c.score);
    EXPECT_EQ(s.right_score, c.score);
    EXPECT_EQ(s.left, c.verdict);
    EXPECT_EQ(s.right, c.verdict);
  }
}

TEST_F(EyeOpennessNetwork, FlatAndBorderPatchesStillAnswer) {
  EyeOpennessCNN rows = network("eye_rows.bin");
  // One grey level: the normalised patch is all zeros, so p = 0.
  const Scores flat =
      run(rows, image(cv::Mat(200, 200, CV_8UC1, cv::Scalar(77))), identityEyes(), 0.5f);
  EXPECT_EQ(flat.left_score, 1.0f);
  EXPECT_EQ(flat.right_score, 1.0f);

  // Eyes at the top corners: most of each patch lies outside the picture.
  const Scores border =
      run(rows, image(noise(200, 200)), engine_testing::eyePoints({2, 2}, {197, 2}), 0.5f);
  EXPECT_TRUE(std::isfinite(border.left_score));
  EXPECT_TRUE(std::isfinite(border.right_score));
  const auto patches = EyeOpennessCNN::eyePatches(image(noise(200, 200)), {2, 2}, {197, 2});
  // The eyes are 195 pixels apart here against 63 in the frame, so one frame pixel covers about
  // 3.1 picture pixels. Frame rows 0 to 28 then lie above the picture: 29 x 53 = 1537 zeros, well
  // over the 702 asked for.
  EXPECT_GT(cv::countNonZero(patches.first == 0), 53 * 53 / 4);
}

TEST_F(EyeOpennessNetwork, RefusalsOfPointsFilesAndNetworks) {
  EyeOpennessCNN cnn = network("eyes_p0_25.bin");
  Scores s;
  // Set to true because the default false could not be told from a verdict written by the failed
  // call.
  s.left = s.right = true;
  EXPECT_EQ(failureOf([&] {
              cnn.estimate(image(noise(200, 200)), VudKeyPoints(), 0.5f, s.left, s.right,
                           s.left_score, s.right_score);
            }).first,
            0xf8e44365u);
  EXPECT_TRUE(s.left && s.right);
  EXPECT_EQ(s.left_score, -9);
  EXPECT_EQ(s.right_score, -9);

  const std::string missing = model("no_such_eyes.bin");
  EXPECT_EQ(failureOf([&] { network("no_such_eyes.bin"); }),
            std::make_pair(0xc9c7df23u,
                           "Assertion 'bfile.is_open() && bfile.good()' failed (An error occurred "
                           "while opening the file: " +
                               missing +
                               ". System error description: No such file or directory. \"\") "
                               "Error code: 0xc9c7df23."));
  EXPECT_EQ(failureOf([&] { network("eyes_48.bin"); }),
            std::make_pair(EyeOpennessCNN::kInputSizeCode,
                           std::string("Assertion failed (EyeOpennessCNN network input 1 x 48 x "
                                       "48, 1 x 64 x 64 wanted), error code: 0x7b02d94e.")));
}

}  // namespace
}  // namespace vud::faceattributes::eye_openness_test
