// The CNN fitter with the real face mesh network (converted from the face
// attribute package at build time; the tests skip without it).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <thread>
#include <vector>

#include "fitter_models_test.h"
#include "fitters/cnn_fitter.h"
#include "image/image_t.h"
#include "vud/testing/face_reference.h"
#include "vud/testing/gate.h"

namespace mesh_fitter_test {

using vud::fitter::CNNFitter;
using vud::fitter::IFitter;
using vud::fitter::VudKeyPoints;
using KP = VudKeyPoints;

// Each test gets its own fitter, picture and face rectangle from SetUp.
class MeshFit : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function. The macro makes this one
    // stop as well.
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    // Has to come before mesh() is used. A skip in SetUp also keeps the test body from running, so
    // fitter_ is not used while null.
    if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
    fitter_ = std::make_unique<CNNFitter>(IFitter::FITTER_MESH, mesh(), false, false);
    astronaut_ = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
    // imread reports an unreadable file by an empty matrix and not by an exception.
    ASSERT_FALSE(astronaut_.empty());
    const std::vector<cv::Rect> faces = vud::testing::cascadeFaces(astronaut_);
    ASSERT_EQ(faces.size(), 1u);
    face_ = faces[0];
  }
  // Const and without changes to the fixture, with a new image made for each call, so several
  // threads can call it at once.
  IFitter::ShapePtr fitAstronaut() const {
    return fitter_->fit(imaget::ImageT::makeFromMat(astronaut_, false, false), 1.0f, face_,
                        VudKeyPoints());
  }

  std::unique_ptr<CNNFitter> fitter_;
  cv::Mat astronaut_;
  cv::Rect face_;
};

TEST_F(MeshFit, WrappedNetworkKeepsTheOriginalArithmetic) {
  const std::vector<float> input = engine_testing::readFloats(fixture("mesh_crop.input.bin"));
  const std::vector<float> expected = engine_testing::readFloats(fixture("mesh_crop.expected.bin"));
  ASSERT_EQ(input.size(), 192u * 192 * 3);
  ASSERT_EQ(expected.size(), 1405u);
  vud::cnn::Data in, out;
  // The buffer takes its size from the network, and the copy below relies on that being the 192 *
  // 192 * 3 = 110592 values checked above.
  in.resize(fitter_->network().input_size(), nullptr);
  std::copy(input.begin(), input.end(), in.ptr());
  fitter_->network().forward(in, out, nullptr);
  ASSERT_EQ(out.size().total(), 1405u);
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(out.ptr()[i], expected[i], 1e-4) << i;
}

TEST_F(MeshFit, AstronautsMeshLiesOnHerFace) {
  // The points and the pose are fields of the concrete shape. The cast gives null for another
  // type, which the next line catches.
  const auto shape = std::dynamic_pointer_cast<CNNFitter::Shape>(fitAstronaut());
  ASSERT_NE(shape, nullptr);
  ASSERT_EQ(shape->points.size(), 470u);
  EXPECT_GT(shape->face_visibility_score, 0.9f);
  // Roll is in radians, so the limit of 10° is about 0.175.
  EXPECT_LT(std::abs(shape->pose.roll), 10 * CV_PI / 180);

  const VudKeyPoints kp = shape->getKeyPoints();
  EXPECT_NO_THROW(kp.assertCorrect());
  EXPECT_EQ(kp.points_source, KP::PS_MESH);
  EXPECT_FALSE(kp.with_directions);
  EXPECT_EQ(kp.face_visibility_score, shape->face_visibility_score);
  // The points have no scores of their own: the score of the face is handed to each unchanged,
  // hence the exact comparison.
  for (const auto& p : kp.points) EXPECT_EQ(p.visibility_score, shape->face_visibility_score);
  EXPECT_LT(kp[KP::FF_LEFT_EYE].x, kp[KP::FF_RIGHT_EYE].x);

  // The eye centres, each in one eye the eye cascade finds.
  const std::vector<cv::Rect> eyes = vud::testing::cascadeEyes(astronaut_, face_);
  ASSERT_GE(eyes.size(), 2u);
  for (const int point : {468, 469}) {
    const cv::Point2f centre(shape->points[point].x, shape->points[point].y);
    int holding = 0;
    // The cast keeps the fraction of the centre in the test. A count of 0 means the point misses
    // the eyes, and 2 that it lies in overlapping finds.
    for (const cv::Rect& eye : eyes) holding += cv::Rect2f(eye).contains(centre);
    EXPECT_EQ(holding, 1) << point << ": " << centre;
  }
}

TEST_F(MeshFit, CatScoresLow) {
  const cv::Mat cat = cv::imread(pictures_ + "/chelsea.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(cat.empty());
  const int side = std::min(cat.rows, cat.cols);
  // The largest centred square: a picture of 400 by 300 would give a side of 300 starting at x =
  // 50. No face detector is involved, so the fitter itself has to give the low score.
  const cv::Rect square((cat.cols - side) / 2, (cat.rows - side) / 2, side, side);
  const IFitter::ShapePtr shape =
      fitter_->fit(imaget::ImageT::makeFromMat(cat, false, false), 1.0f, square, VudKeyPoints());
  EXPECT_LT(shape->getKeyPoints().face_visibility_score, 0.1f);
}

TEST_F(MeshFit, ThreadsShareOneFitter) {
  // Fitted before any thread starts, as the reference for the results found under load.
  const IFitter::ShapePtr alone = fitAstronaut();
  constexpr int kThreads = 4, kFits = 20;
  vud::testing::Gate start;
  std::vector<std::vector<IFitter::ShapePtr>> found(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread appends only to its
    // own list, and the outer vector keeps its size, so no lock is needed.
    threads.emplace_back([&, t] {
      start.pass();
      for (int i = 0; i < kFits; ++i) found[t].push_back(fitAstronaut());
    });
  }
  // Opening the gate only when all four threads stand at it makes their fits overlap. Otherwise
  // the first could be done before the last has started.
  start.waitForWaiting(kThreads);
  start.open();
  for (std::thread& thread : threads) thread.join();
  for (const auto& shapes : found) {
    ASSERT_EQ(shapes.size(), static_cast<size_t>(kFits));
    for (const IFitter::ShapePtr& shape : shapes) {
      // Equality is exact, without a tolerance: a fit must not depend on anything another thread
      // does in the shared fitter.
      EXPECT_EQ(shape->getPoints3D(), alone->getPoints3D());
      EXPECT_EQ(shape->getKeyPoints().face_visibility_score,
                alone->getKeyPoints().face_visibility_score);
      EXPECT_EQ(shape->getPose().roll, alone->getPose().roll);
      EXPECT_EQ(shape->getPose().yaw, alone->getPose().yaw);
      EXPECT_EQ(shape->getPose().pitch, alone->getPose().pitch);
    }
  }
}

}  // namespace mesh_fitter_test
