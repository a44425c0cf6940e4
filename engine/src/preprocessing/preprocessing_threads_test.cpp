// One preprocessor, one extractor and the alignment function shared by
// eight threads that start together: each gets what one thread alone gets.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "preprocessing/face_alignment.h"
#include "preprocessing/features_extractor.h"
#include "preprocessing/lbph_preprocessor.h"

namespace preprocessing_threads_test {

namespace cbf = vud::crop_by_fda;
using vud::preprocessors::LBPHExtractor;
using vud::preprocessors::PreprocessorLBPH;

// Everything one run produces, so that runs can be compared after the threads have ended.
struct Results {
  cv::Mat descriptor;
  std::vector<std::vector<int>> histograms;
  cv::Mat crop, matrix;
};

TEST(PreprocessingThreads, SharedObjectsGiveEveryThreadTheSingleThreadResult) {
  cv::Mat picture(360, 360, CV_8UC3);
  // The fixed seed makes the picture the same in every test run.
  cv::RNG(5).fill(picture, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(picture, picture, cv::Size(5, 5), 1.0);
  std::vector<cv::Point2f> points;
  // Three rows of seven points: i = 7 starts the second row at (120, 150). Five of them are then
  // moved by hand.
  for (int i = 0; i < 21; ++i)
    points.emplace_back(120.f + 6.f * static_cast<float>(i % 7), 130.f + 20.f * (i / 7));
  points[7] = {150, 150};
  points[10] = {210, 151};
  points[14] = {180, 185};
  points[17] = {155, 220};
  points[19] = {205, 221};
  const auto keypoints = vud::fitter::constructFdaKeyPoints(points, std::vector<float>(21, 0.9f));
  // Not stable: the image may hand out its lazily made grey view.
  const auto image = imaget::ImageT::makeFromMat(picture, false, false);
  cv::Mat grey;
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);

  const PreprocessorLBPH lbph(true, true);
  const LBPHExtractor extractor(true);
  std::vector<cv::Rect> rects;
  // The last rectangle starts at (273, 195) and ends inside the 360 × 360 picture.
  for (int i = 0; i < 40; ++i) rects.emplace_back(7 * i, 5 * i, 12, 12);

  // Inputs are captured by reference and shared, while each call has its own Results, including
  // the matrix that the alignment fills.
  auto run = [&] {
    Results r;
    r.descriptor = lbph.preprocess(image, keypoints);
    r.histograms = extractor.extract(grey, rects);
    r.crop = vud::preprocessing_utils::face_alignment(
        picture, keypoints, 112, cbf::FACE_CROP_INSIGHTFACE, r.matrix, false, true);
    return r;
  };
  // The reference result, computed before any other thread exists.
  const Results alone = run();

  constexpr int kThreads = 8;
  std::promise<void> start;
  const std::shared_future<void> go = start.get_future().share();
  std::vector<std::future<Results>> results;
  for (int t = 0; t < kThreads; ++t) {
    // The async policy forces real threads; the default could defer the work to get and run it in
    // turn. Each task copies the shared future, as concurrent waiting calls for separate copies.
    results.push_back(std::async(std::launch::async, [&, go] {
      go.wait();
      return run();
    }));
  }
  // Must precede the first get, which would otherwise wait for tasks that are still blocked.
  start.set_value();
  for (auto& f : results) {
    // An exception thrown inside a thread is rethrown here and fails the test.
    const Results r = f.get();
    // The largest absolute difference must be exactly zero; no rounding tolerance is allowed.
    EXPECT_EQ(cv::norm(r.descriptor, alone.descriptor, cv::NORM_INF), 0);
    EXPECT_EQ(r.histograms, alone.histograms);
    EXPECT_EQ(cv::norm(r.crop, alone.crop, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(r.matrix, alone.matrix, cv::NORM_INF), 0);
  }
}

}  // namespace preprocessing_threads_test
