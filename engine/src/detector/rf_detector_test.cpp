// The face adapter over the region detector: which results become faces and
// how their boxes shrink, both interfaces on the generated networks, and one
// loaded detector shared by adapters and threads.
#include "detector/rf_detector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <opencv2/core.hpp>

#include "detector_test_files.h"
#include "mask_rcnn/mask_rcnn_test_support.h"
#include "vud/utils/rassert.h"

namespace rf_detector_test {

using engine_testing::detectorModel;
using vud::RFDetector;
using vud::detector::MRCNNDetector;
using vud::testing::rassertOf;
using Face = vud::VudFaceDetector::VudObject;

constexpr const char* kKeyName = "rfd-test.bin";

imaget::ImageT::Ptr scene(const std::string& name) {
  return imaget::ImageT::makeFromMat(
      mask_rcnn_testing::readPpm(mask_rcnn_testing::modelPath("rfd_" + name + ".ppm")), false,
      true);
}

// Scene "two" gives class 1 at (238, 164, 77, 77) and class 2 elsewhere,
// both scoring 0.99609375 (255 / 256); the face is the first shrunk.
const cv::Rect kFace(245, 171, 57, 57);

TEST(RFDetectorFaces, ClassScoreAndSizeDecideShrinkingDoesTheRest) {
  struct Case {
    MRCNNDetector::Out result;
    int min_face_size, max_face_size;
    float score_threshold;
    std::vector<cv::Rect> expected;
    const char* why;
  };
  const cv::Rect box(10, 20, 100, 200);
  const Case kCases[] = {
      {{1, 0.9f, box}, 0, 1000, 0.5f, {{20, 40, 75, 150}}, "a tenth off, three quarters kept"},
      {{2, 0.99f, box}, 0, 1000, 0.5f, {}, "class 2, however high its score"},
      {{0, 0.99f, box}, 0, 1000, 0.5f, {}, "class 0"},
      {{1, 0.5f, box}, 0, 1000, 0.5f, {{20, 40, 75, 150}}, "a score equal to the threshold"},
      {{1, 0.4999f, box}, 0, 1000, 0.5f, {}, "a score below it"},
      {{1, 0.9f, {0, 0, 49, 10}}, 50, 1000, 0.0f, {}, "49 wide with a minimum of 50"},
      {{1, 0.9f, {0, 0, 50, 500}}, 50, 1000, 0.0f, {{5, 50, 37, 375}}, "50 wide, however high"},
      {{1, 0.9f, {0, 0, 10, 101}}, 0, 100, 0.0f, {}, "101 high with a maximum of 100"},
      {{1, 0.9f, {0, 0, 500, 100}}, 0, 100, 0.0f, {{50, 10, 375, 75}}, "100 high, however wide"},
      {{1, 0.9f, {-20, 7, 15, 3}}, 0, 100, 0.0f, {{-18, 7, 11, 2}}, "truncated toward zero"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    // Appended after what the list holds.
    std::vector<Face> faces(1, Face(cv::Rect(1, 2, 3, 4)));
    vud::detector::appendFaces({c.result}, c.min_face_size, c.max_face_size, c.score_threshold,
                               faces);
    ASSERT_EQ(faces.size(), 1 + c.expected.size());
    EXPECT_EQ(faces[0].rect, cv::Rect(1, 2, 3, 4));
    for (size_t k = 0; k < c.expected.size(); ++k) {
      const Face& face = faces[k + 1];
      EXPECT_EQ(face.rect, c.expected[k]);
      EXPECT_EQ(face.id, -1);
      EXPECT_EQ(face.score, 1.0f);
      EXPECT_FALSE(face.eyes_flag);
      EXPECT_FALSE(face.landmarks_flag);
      EXPECT_FALSE(face.angle_flag);
      EXPECT_EQ(face.angle, 0.0f);
      for (const cv::Point2f& point : face.points) EXPECT_EQ(point, cv::Point2f());
    }
  }
}

class RFDetectorTest : public engine_testing::DetectorTest {
 protected:
  static std::string goodFile() { return detectorModel("rfd/rfd-test.bin"); }

  static std::unique_ptr<RFDetector> adapter(int min_face_size = 0, int max_face_size = 1000,
                                             float score_threshold = 0.5f) {
    return std::make_unique<RFDetector>(goodFile(), kKeyName, params(), min_face_size,
                                        max_face_size, score_threshold);
  }
  // One settings object: its copies share one loaded detector.
  static const vud::cnn::LoadCNNParams& params() {
    static const vud::cnn::LoadCNNParams shared;
    return shared;
  }
};

TEST_F(RFDetectorTest, BothInterfacesGiveTheClassOneSquare) {
  const auto rfd = adapter();
  EXPECT_FALSE(rfd->empty());
  std::vector<Face> faces;
  EXPECT_TRUE(rfd->detect(scene("two"), faces));
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].rect, kFace);
  EXPECT_EQ(faces[0].score, 1.0f);
  // A second call appends.
  EXPECT_TRUE(rfd->detect(scene("one"), faces));
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[1].rect, kFace);

  const auto objects = rfd->detect(scene("two"), {}, cv::Mat_<unsigned char>());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].rect, kFace);
  const vud::detector::FaceDetector::Object plain;
  EXPECT_EQ(objects[0].score, plain.score);
  EXPECT_EQ(objects[0].score_flag, plain.score_flag);
  EXPECT_EQ(objects[0].eyes_flag, plain.eyes_flag);
  EXPECT_EQ(objects[0].direction, plain.direction);

  cv::Rect first;
  EXPECT_TRUE(static_cast<vud::VudFaceDetector&>(*rfd).detect(scene("two"), first));
  EXPECT_EQ(first, kFace);
  EXPECT_TRUE(rfd->detect(scene("blank"), faces));
  EXPECT_EQ(faces.size(), 2u);
}

TEST_F(RFDetectorTest, LimitsAndTheirSetters) {
  // The class-1 result is 77 x 77, scoring 0.99609375.
  struct Case {
    double min_face_size;
    int max_face_size;
    double threshold;
    size_t faces;
    const char* why;
  };
  const Case kCases[] = {
      {77.9, 77, 0.99609375, 1, "exactly at every limit (77.9 stores 77)"},
      {78, 1000, 0.5, 0, "a minimum above the width"},
      {0, 76, 0.5, 0, "a maximum below the height"},
      {0, 1000, 0.9961, 0, "a threshold above the score"},
  };
  const auto rfd = adapter();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    rfd->setMinFaceSize(c.min_face_size);
    rfd->setMaxFaceSize(c.max_face_size);
    rfd->setDetectionThreshold(c.threshold);
    std::vector<Face> faces;
    rfd->detect(scene("two"), faces);
    EXPECT_EQ(faces.size(), c.faces);
  }
  rfd->setMinFaceSize(47.9);
  EXPECT_EQ(rfd->minFaceSize(), 47);
  rfd->setMaxFaceSize(76);
  EXPECT_EQ(rfd->maxFaceSize(), 76);
  rfd->setDetectionThreshold(0.1);
  EXPECT_EQ(rfd->scoreThreshold(), 0.1f);
}

TEST_F(RFDetectorTest, EqualRequestsLoadOnce) {
  const std::string model = path("model.bin");
  std::filesystem::copy_file(goodFile(), model);
  vud::cnn::LoadCNNParams params;
  const RFDetector first(model, kKeyName, params, 0, 1000, 0.5f);
  std::filesystem::rename(model, path("moved.bin"));

  const RFDetector second(model, kKeyName, params, 10, 100, 0.9f);
  EXPECT_EQ(&first.shared(), &second.shared());
  // Other settings or another key name load anew, and find no file.
  vud::cnn::LoadCNNParams two_threads = params;
  two_threads.num_threads = 2;
  EXPECT_EQ(rassertOf([&] { RFDetector(model, kKeyName, two_threads, 0, 1000, 0.5f); }).first,
            0x0d7b458au);
  EXPECT_EQ(rassertOf([&] { RFDetector(model, "rfd-other.bin", params, 0, 1000, 0.5f); }).first,
            0x6ade5b03u);

  RFDetector::CachedLoadParams a{model, kKeyName, params}, b = a;
  EXPECT_TRUE(a == b);
  b.model_name = "other";
  EXPECT_FALSE(a == b);
  b = a;
  b.model_path += "x";
  EXPECT_FALSE(a == b);
  b = a;
  b.load_params.set_id();  // another settings object, not shareable
  EXPECT_FALSE(a == b);
}

TEST_F(RFDetectorTest, ThreadsOnOneDetectorGetTheSingleThreadResult) {
  constexpr int kThreads = 4, kCalls = 25;
  std::vector<std::unique_ptr<RFDetector>> adapters;
  for (int t = 0; t < kThreads; ++t) adapters.push_back(adapter());
  for (int t = 1; t < kThreads; ++t) ASSERT_EQ(&adapters[t]->shared(), &adapters[0]->shared());
  const imaget::ImageT::Ptr picture = scene("two");
  std::vector<Face> reference;
  adapters[0]->detect(picture, reference);
  ASSERT_EQ(reference.size(), 1u);

  std::vector<std::vector<Face>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kCalls; ++k) adapters[t]->detect(picture, got[t]);
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kCalls)) << t;
    for (const Face& face : got[t]) EXPECT_EQ(face.rect, reference[0].rect) << t;
  }
}

}  // namespace rf_detector_test
