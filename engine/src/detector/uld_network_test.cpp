// The ULD detector on the real public networks, enciphered under the test
// keys (uld/partN.enc). References: OpenCV's network reader running the same
// ONNX files with the letterbox, red-green-blue input, (pixel - 127) / 128,
// priors and decoding computed here and blending suppression; and OpenCV's
// frontal-face cascade.
#include "detector/uld_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector_test_files.h"
#include "vud/testing/face_reference.h"

namespace uld_network_test {

using engine_testing::detectorModel;
using engine_testing::makeUld;
using engine_testing::uldParts;
using engine_testing::UldSettings;
using vud::VudFaceDetector;
using vud::detector::FaceDetector;
using vud::detector::utils::FaceInfo;

cv::Mat picture(const char* name) {
  const cv::Mat image = cv::imread(vud::testing::uldModelPath(name), cv::IMREAD_COLOR);
  EXPECT_FALSE(image.empty()) << name;
  return image;
}

imaget::ImageT::Ptr wrap(const cv::Mat& image) {
  return imaget::ImageT::makeFromMat(image.clone(), false, true);
}

// The priors of an input size from the published tables, in double.
std::vector<std::array<double, 4>> referencePriors(int width, int height) {
  const int maps[][2][4] = {{{40, 20, 10, 5}, {30, 15, 8, 4}},
                            {{80, 40, 20, 10}, {60, 30, 15, 8}},
                            {{160, 80, 40, 20}, {120, 60, 30, 15}}};
  const std::vector<double> boxes[] = {{10, 16, 24}, {32, 48}, {64, 96}, {128, 192, 256}};
  const int row = width == 320 ? 0 : width == 640 ? 1 : 2;
  std::vector<std::array<double, 4>> priors;
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < maps[row][1][k]; ++j)
      for (int i = 0; i < maps[row][0][k]; ++i)
        for (double s : boxes[k])
          priors.push_back({std::min((i + 0.5) / maps[row][0][k], 1.0),
                            std::min((j + 0.5) / maps[row][1][k], 1.0), std::min(s / width, 1.0),
                            std::min(s / height, 1.0)});
  return priors;
}

// One network on one picture through OpenCV, merged by blending, in the
// picture's pixels.
std::vector<FaceInfo> openCvFaces(const cv::Mat& bgr, int width, int height, float coarse,
                                  float iou) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(vud::testing::uldModelPath(
      "uld_" + std::to_string(width) + "x" + std::to_string(height) + ".onnx"));
  const float scale = std::min(float(width) / float(bgr.cols), float(height) / float(bgr.rows));
  cv::Mat scaled, framed, rgb;
  cv::resize(bgr, scaled, cv::Size(), scale, scale, cv::INTER_LINEAR);
  const int down = height - scaled.rows, across = width - scaled.cols;
  cv::copyMakeBorder(scaled, framed, down / 2, down - down / 2, across / 2, across - across / 2,
                     cv::BORDER_CONSTANT, cv::Scalar::all(0));
  cv::cvtColor(framed, rgb, cv::COLOR_BGR2RGB);
  cv::Mat input(std::vector<int>{1, height, width, 3}, CV_32F);
  cv::Mat pixels(height, width, CV_32FC3, input.ptr<float>());
  rgb.convertTo(pixels, CV_32F, 1.0 / 128, -127.0 / 128);
  net.setInput(input);
  const cv::Mat out = net.forward();
  const auto priors = referencePriors(width, height);
  EXPECT_EQ(out.total(), 6 * priors.size());

  std::vector<FaceInfo> candidates;
  const auto clip = [](double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); };
  for (size_t p = 0; p < priors.size(); ++p) {
    const float* v = out.ptr<float>() + 6 * p;
    if (!(v[1] > coarse)) continue;
    const auto& [pcx, pcy, pw, ph] = priors[p];
    const double cx = pcx + v[2] * 0.1 * pw, cy = pcy + v[3] * 0.1 * ph;
    const double w = std::exp(v[4] * 0.2) * pw, h = std::exp(v[5] * 0.2) * ph;
    FaceInfo face;
    face.box = {clip(cx - w / 2), clip(cy - h / 2), clip(cx + w / 2), clip(cy + h / 2)};
    face.score = clip(v[1]);
    // Input fractions to picture pixels: less the border, over the scale.
    face.box.x1 = float((face.box.x1 * width - across / 2) / scaled.cols * bgr.cols);
    face.box.x2 = float((face.box.x2 * width - across / 2) / scaled.cols * bgr.cols);
    face.box.y1 = float((face.box.y1 * height - down / 2) / scaled.rows * bgr.rows);
    face.box.y2 = float((face.box.y2 * height - down / 2) / scaled.rows * bgr.rows);
    candidates.push_back(face);
  }
  std::vector<FaceInfo> merged;
  vud::utils::uld::NMS(candidates, merged, iou, 2);
  return merged;
}

double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double inter = (a & b).area();
  return inter / (a.area() + b.area() - inter);
}

bool holdsCentre(const cv::Rect2d& a, const cv::Rect2d& b) {
  return a.contains((b.tl() + b.br()) * 0.5);
}

std::vector<VudFaceDetector::VudObject> detect(VudFaceDetector& detector,
                                               const imaget::ImageT::Ptr& image) {
  std::vector<VudFaceDetector::VudObject> objects;
  EXPECT_TRUE(detector.detect(image, objects));
  return objects;
}

class UldNetworkTest : public engine_testing::UldSuite {
 protected:
  static void SetUpTestSuite() { holdParts("uld"); }
  static void TearDownTestSuite() { releaseParts(); }
  static engine_testing::Triple parts() { return uldParts(detectorModel("uld")); }
  // The first row's settings: part 1 only on the 512-wide astronaut.
  static UldSettings firstRow() {
    UldSettings s;
    s.min_size = 0.3f;
    s.coarse_score_threshold = 0.5f;
    s.nms_iou_threshold = 0.2f;
    s.mask_score_threshold = 1.0f;
    s.score_threshold = 0.7f;
    return s;
  }
  // Minimum size 0.1 (51 pixels on the astronaut): every part runs.
  static UldSettings allParts() {
    UldSettings s = firstRow();
    s.min_size = 0.1f;
    s.score_threshold = 0.75f;
    return s;
  }
};

TEST_F(UldNetworkTest, PartsGiveWhatOpenCvGives) {
  const auto uld = makeUld(parts(), shared(), firstRow());
  const cv::Size inputs[] = {{320, 240}, {640, 480}, {1280, 960}};
  for (const auto& [name, last_part] :
       {std::pair<const char*, int>{"astronaut.png", 3}, {"chelsea.png", 1}}) {
    const cv::Mat bgr = picture(name);
    for (int part = 1; part <= last_part; ++part) {
      SCOPED_TRACE(std::string(name) + ", part " + std::to_string(part));
      const cv::Size input = inputs[part - 1];
      // Every merged candidate above the coarse threshold.
      const std::vector<FaceInfo> faces =
          uld->part(part).get().detect(wrap(bgr), 0.5f, 0.2f, 0.5f, 1.0f);
      const std::vector<FaceInfo> reference =
          openCvFaces(bgr, input.width, input.height, 0.5f, 0.2f);
      ASSERT_EQ(faces.size(), reference.size());
      for (size_t i = 0; i < faces.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(faces[i].box.x1, reference[i].box.x1, 0.01);
        EXPECT_NEAR(faces[i].box.y1, reference[i].box.y1, 0.01);
        EXPECT_NEAR(faces[i].box.x2, reference[i].box.x2, 0.01);
        EXPECT_NEAR(faces[i].box.y2, reference[i].box.y2, 0.01);
        EXPECT_NEAR(faces[i].score, reference[i].score, 1e-4);
      }
    }
  }
}

TEST_F(UldNetworkTest, AstronautAgainstOpenCvAndTheCascade) {
  const cv::Mat astronaut = picture("astronaut.png");
  ASSERT_EQ(astronaut.cols, 512);
  const auto uld = makeUld(parts(), shared(), firstRow());
  const auto found = detect(*uld, wrap(astronaut));
  ASSERT_EQ(found.size(), 1u);
  const cv::Rect face = found[0].rect;

  std::vector<FaceInfo> reference = openCvFaces(astronaut, 320, 240, 0.5f, 0.2f);
  reference.erase(std::remove_if(reference.begin(), reference.end(),
                                 [](const FaceInfo& f) { return f.score < 0.7f; }),
                  reference.end());
  ASSERT_EQ(reference.size(), 1u);
  const FaceInfo& r = reference[0];
  const cv::Rect2d opencv(r.box.x1, r.box.y1, r.box.x2 - r.box.x1, r.box.y2 - r.box.y1);
  EXPECT_GE(iou(face, opencv), 0.9) << face << " " << opencv;
  EXPECT_NEAR(found[0].score, r.score, 1e-4);

  const std::vector<cv::Rect> cascade = vud::testing::cascadeFaces(astronaut);
  ASSERT_EQ(cascade.size(), 1u);
  EXPECT_TRUE(holdsCentre(face, cascade[0]) && holdsCentre(cascade[0], face))
      << face << " " << cascade[0];

  // All three parts find the same face; part 3's (its best score) is kept,
  // and its box differs a little from part 1's (IoU 0.796). At 0.7 part 3
  // also reports a 0.706 at (138, 362, 60, 77), as OpenCV does
  // (PartsGiveWhatOpenCvGives).
  const auto three = detect(*makeUld(parts(), shared(), allParts()), wrap(astronaut));
  ASSERT_EQ(three.size(), 1u);
  EXPECT_GE(iou(three[0].rect, face), 0.75) << three[0].rect;

  // The mask network (the face network once more) gives each candidate
  // twice; blending leaves the face where it was.
  UldSettings masked = firstRow();
  masked.mask_score_threshold = 0.5f;
  const auto twice = detect(*makeUld(parts(), shared(), masked), wrap(astronaut));
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_EQ(twice[0].rect, face);
  const auto& part1 = uld->part(1).get();
  const auto alone = part1.detect(wrap(astronaut), 0.5f, 0.2f, 0.7f, 1.0f);
  const auto both = part1.detect(wrap(astronaut), 0.5f, 0.2f, 0.7f, 0.5f);
  ASSERT_EQ(alone.size(), both.size());
  for (size_t i = 0; i < alone.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(both[i].box.x1, alone[i].box.x1, 1e-3);
    EXPECT_NEAR(both[i].box.y1, alone[i].box.y1, 1e-3);
    EXPECT_NEAR(both[i].box.x2, alone[i].box.x2, 1e-3);
    EXPECT_NEAR(both[i].box.y2, alone[i].box.y2, 1e-3);
  }

  // Turned a quarter counter-clockwise, seen through the lower interface
  // with base angle 1: the face of the upright picture, turned the same way.
  cv::Mat turned;
  cv::rotate(astronaut, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
  FaceDetector::DetectParams params;
  params.base_angle = 1;
  FaceDetector& lower = *uld;
  const auto objects = lower.detect(wrap(turned), params, cv::Mat_<unsigned char>());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].rect,
            cv::Rect(face.y, astronaut.cols - face.x - face.width, face.height, face.width));
  EXPECT_EQ(objects[0].score, found[0].score);
  EXPECT_FALSE(objects[0].score_flag);
}

TEST_F(UldNetworkTest, TheCatHasNoFace) {
  const auto uld = makeUld(parts(), shared(), firstRow());
  EXPECT_TRUE(detect(*uld, wrap(picture("chelsea.png"))).empty());
}

TEST_F(UldNetworkTest, GreyPictureGivesWhatItsColourCopyGives) {
  cv::Mat grey, copy;
  cv::cvtColor(picture("astronaut.png"), grey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(grey, copy, cv::COLOR_GRAY2BGR);
  const auto uld = makeUld(parts(), shared(), firstRow());
  const auto from_grey = detect(*uld, wrap(grey));
  const auto from_copy = detect(*uld, wrap(copy));
  ASSERT_FALSE(from_grey.empty());
  ASSERT_EQ(from_grey.size(), from_copy.size());
  for (size_t i = 0; i < from_grey.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(from_grey[i].rect, from_copy[i].rect);
    EXPECT_EQ(from_grey[i].score, from_copy[i].score);
  }
}

TEST_F(UldNetworkTest, AdaptersSharingPartsDetectOnTwoThreads) {
  const vud::cnn::LoadCNNParams& params = shared();
  // Part 1 runs: both threads take turns on its one buffer pool all along.
  const auto first = makeUld(parts(), params, firstRow());
  const auto second = makeUld(parts(), params, firstRow());
  for (int part : {1, 2, 3}) ASSERT_EQ(&first->part(part).get(), &second->part(part).get());

  const imaget::ImageT::Ptr astronaut = wrap(picture("astronaut.png"));
  const auto expected = detect(*first, astronaut);
  ASSERT_EQ(expected.size(), 1u);
  std::atomic<int> differing{0};
  const auto run = [&](vud::UldAdapter& adapter) {
    for (int i = 0; i < 50; ++i) {
      std::vector<VudFaceDetector::VudObject> objects;
      adapter.detect(astronaut, objects);
      if (objects.size() != 1 || objects[0].rect != expected[0].rect ||
          objects[0].score != expected[0].score)
        ++differing;
    }
  };
  std::thread a(run, std::ref(*first));
  std::thread b(run, std::ref(*second));
  a.join();
  b.join();
  EXPECT_EQ(differing, 0);
}

}  // namespace uld_network_test
