// The BLF detector on the real networks, enciphered under the test keys
// (blf/front.enc: the short-range TensorFlow Lite network; blf/back.enc: the
// back network's ONNX file with its heads packed). References: OpenCV's
// network reader running the public ONNX files of the same networks with
// the detector's resize, input scaling, anchors and decoding computed here;
// and OpenCV's frontal-face cascade.
#include "detector/blf_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector_test_files.h"
#include "vud/testing/face_reference.h"

namespace blf_network_test {

using engine_testing::detectorModel;
using vud::BlfAdapter;
using vud::VudFaceDetector;

cv::Mat picture(const char* name) {
  const cv::Mat image = cv::imread(vud::testing::uldModelPath(name), cv::IMREAD_COLOR);
  EXPECT_FALSE(image.empty()) << name;
  return image;
}

imaget::ImageT::Ptr wrap(const cv::Mat& image) {
  return imaget::ImageT::makeFromMat(image.clone(), false, true);
}

// OpenCV's best candidate: its score and six points in picture pixels.
struct Best {
  double score = 0;
  std::vector<cv::Point2d> points;
};

// The public network on a picture: resized by factors to side × side with
// area interpolation, red-green-blue, pixel × 2/255 - 1; the anchor of the
// highest score decoded in double.
Best openCvBest(const cv::Mat& bgr, const std::string& network, int side) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(std::string(VUD_TFLITE_BLAZEFACE) + "/" + network);
  const auto fx = static_cast<float>(1.0 / bgr.cols * side);
  const auto fy = static_cast<float>(1.0 / bgr.rows * side);
  cv::Mat resized, rgb;
  cv::resize(bgr, resized, cv::Size(), fx, fy, cv::INTER_AREA);
  EXPECT_EQ(resized.size(), cv::Size(side, side));
  cv::cvtColor(resized, rgb, cv::COLOR_BGR2RGB);
  cv::Mat input(std::vector<int>{1, side, side, 3}, CV_32F);
  cv::Mat pixels(side, side, CV_32FC3, input.ptr<float>());
  rgb.convertTo(pixels, CV_32F, 2.0 / 255, -1.0);
  net.setInput(input);
  std::vector<cv::Mat> outs;
  net.forward(
      outs, std::vector<std::string>{"Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"});
  // Scores of the 16 × 16 grid (2 anchors per cell), of the 8 × 8 grid (6
  // per cell), then the regressors in the same order.
  std::vector<float> scores(outs[0].ptr<float>(), outs[0].ptr<float>() + 512);
  scores.insert(scores.end(), outs[1].ptr<float>(), outs[1].ptr<float>() + 384);
  const auto best =
      static_cast<int>(std::max_element(scores.begin(), scores.end()) - scores.begin());
  const float* r =
      best < 512 ? outs[2].ptr<float>() + 16 * best : outs[3].ptr<float>() + 16 * (best - 512);
  const int grid = best < 512 ? 16 : 8;
  const int cell = best < 512 ? best / 2 : (best - 512) / 6;
  const double ax = (cell % grid + 0.5) / grid, ay = (cell / grid + 0.5) / grid;
  Best out;
  out.score = 1 / (1 + std::exp(-double(scores[best])));
  for (int k = 0; k < 6; ++k)
    out.points.emplace_back((r[4 + 2 * k] / double(side) + ax) * bgr.cols,
                            (r[5 + 2 * k] / double(side) + ay) * bgr.rows);
  return out;
}

bool holdsCentre(const cv::Rect& a, const cv::Rect& b) {
  return cv::Rect2d(a).contains((cv::Point2d(b.tl()) + cv::Point2d(b.br())) * 0.5);
}

class BlfNetworkTest : public engine_testing::DetectorTest {
 protected:
  void SetUp() override {
    DetectorTest::SetUp();
    if (!std::filesystem::exists(detectorModel("blf/front.enc")) ||
        !std::filesystem::exists(detectorModel("blf/back.enc")))
      GTEST_SKIP() << "the BLF networks are missing; run scripts/setup.sh";
  }

  std::unique_ptr<BlfAdapter> adapter(const char* model, float score_threshold) {
    const bool front = std::string(model) == "front";
    return std::make_unique<BlfAdapter>(detectorModel(std::string("blf/") + model + ".enc"),
                                        front ? "blf-front" : "blf-back", params_, 0.5f, 0.3f,
                                        score_threshold);
  }

  // One face, which the cascade's face and OpenCV's best candidate confirm.
  static void expectTheFace(BlfAdapter& blf, const cv::Mat& bgr, const std::string& network,
                            int side) {
    std::vector<VudFaceDetector::VudObject> found;
    ASSERT_TRUE(blf.detect(wrap(bgr), found));
    ASSERT_EQ(found.size(), 1u);
    const VudFaceDetector::VudObject& face = found[0];
    const std::vector<cv::Rect> cascade = vud::testing::cascadeFaces(bgr);
    ASSERT_EQ(cascade.size(), 1u);
    EXPECT_TRUE(holdsCentre(face.rect, cascade[0]) && holdsCentre(cascade[0], face.rect))
        << face.rect << " " << cascade[0];
    EXPECT_TRUE(cascade[0].contains(face.points[0]) && cascade[0].contains(face.points[1]))
        << face.points[0] << " " << face.points[1];
    EXPECT_LT(face.points[0].x, face.points[1].x);

    const Best best = openCvBest(bgr, network, side);
    EXPECT_NEAR(face.score, best.score, 1e-3);
    // Slots 4 and 5 hold key points 5 and 4.
    const int slot_of[] = {0, 1, 2, 3, 5, 4};
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(k);
      EXPECT_NEAR(face.points[slot_of[k]].x, best.points[k].x, 1.0);
      EXPECT_NEAR(face.points[slot_of[k]].y, best.points[k].y, 1.0);
    }
  }

  const vud::cnn::LoadCNNParams params_ = engine_testing::detectorLoadParams();
};

TEST_F(BlfNetworkTest, FrontFindsTheAstronautAsOpenCvDoes) {
  const auto blf = adapter("front", 0.5f);
  const cv::Mat astronaut = picture("astronaut.png");
  {
    SCOPED_TRACE("256 x 256 crop at (96, 0)");
    expectTheFace(*blf, astronaut(cv::Rect(96, 0, 256, 256)),
                  "face_detection_front_128x128_barracuda.onnx", 128);
  }
  {
    SCOPED_TRACE("the whole picture");
    expectTheFace(*blf, astronaut, "face_detection_front_128x128_barracuda.onnx", 128);
  }
  std::vector<VudFaceDetector::VudObject> cat;
  ASSERT_TRUE(blf->detect(wrap(picture("chelsea.png")), cat));
  EXPECT_TRUE(cat.empty());
}

TEST_F(BlfNetworkTest, BackFindsTheAstronautAsOpenCvDoes) {
  const auto blf = adapter("back", 0.5f);
  EXPECT_EQ(blf->model().get().loadParams().gpu_backend, "cl");
  expectTheFace(*blf, picture("astronaut.png"), "face_detection_back_256x256_barracuda.onnx", 256);
  // With this resize the back network scores the cat's face 0.865, as
  // OpenCV does: reported at 0.8, nothing at 0.9.
  const cv::Mat chelsea = picture("chelsea.png");
  const double cat_score =
      openCvBest(chelsea, "face_detection_back_256x256_barracuda.onnx", 256).score;
  EXPECT_NEAR(cat_score, 0.865, 0.005);
  std::vector<VudFaceDetector::VudObject> cat;
  ASSERT_TRUE(adapter("back", 0.8f)->detect(wrap(chelsea), cat));
  ASSERT_EQ(cat.size(), 1u);
  EXPECT_NEAR(cat[0].score, cat_score, 1e-3);
  ASSERT_TRUE(adapter("back", 0.9f)->detect(wrap(chelsea), cat));
  EXPECT_TRUE(cat.empty());
}

TEST_F(BlfNetworkTest, GreyPictureGivesWhatItsColourCopyGives) {
  cv::Mat grey, copy;
  cv::cvtColor(picture("astronaut.png"), grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(grey, copy, cv::COLOR_GRAY2BGR);
  const auto blf = adapter("front", 0.5f);
  std::vector<VudFaceDetector::VudObject> from_grey, from_copy;
  ASSERT_TRUE(blf->detect(imaget::ImageT::makeFromMat(grey, false, false), from_grey));
  ASSERT_TRUE(blf->detect(wrap(copy), from_copy));
  ASSERT_EQ(from_grey.size(), 1u);
  ASSERT_EQ(from_grey.size(), from_copy.size());
  EXPECT_EQ(from_grey[0].rect, from_copy[0].rect);
  EXPECT_EQ(from_grey[0].score, from_copy[0].score);
  EXPECT_EQ(from_grey[0].points, from_copy[0].points);
}

}  // namespace blf_network_test
