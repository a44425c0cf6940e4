// The Retinaface detector on generated networks (refa/NAME.enc): constant
// outputs whose candidates the script computes (refa/const.json), the same
// network with its outputs in another order, and a network that scores a
// bright square as a face. Then the pyramid's scales, loading, refusals and
// the model cache.
#include "detector/retinaface_detector.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "detector_test_files.h"

namespace retinaface_detector_test {

using engine_testing::detectorLoadParams;
using engine_testing::detectorModel;
using vud::RetinafaceAdapter;
using vud::VudFaceDetector;
using vud::detector::FaceDetector;
using vud::detector::RetinafaceCNNDetector;
using vud::testing::rassertOf;

imaget::ImageT::Ptr blank(int cols, int rows) {
  return imaget::ImageT::makeFromMat(cv::Mat(rows, cols, CV_8UC3, cv::Scalar(90, 120, 150)), false,
                                     true);
}

// A dark 640 × 480 picture with a bright 32 × 32 square at (320, 224),
// aligned with the coarsest level's cells upright and turned.
const cv::Rect kSquare(320, 224, 32, 32);
imaget::ImageT::Ptr squarePicture() {
  cv::Mat bgr(480, 640, CV_8UC3, cv::Scalar::all(0));
  bgr(kSquare).setTo(cv::Scalar::all(255));
  return imaget::ImageT::makeFromMat(bgr, false, true);
}

class RetinafaceTest : public engine_testing::DetectorTest {
 protected:
  // Sizes that run scale 1 alone: min 32 (the base face), a largest face
  // of 12 (the last scale 10 / 12).
  std::unique_ptr<RetinafaceAdapter> adapter(const std::string& model, float min_size = 32,
                                             float max_size = 12, float nms = -1, float score = 0) {
    return std::make_unique<RetinafaceAdapter>(detectorModel("refa/" + model + ".enc"), "refa-a",
                                               params_, min_size, max_size, 0.5f, nms, score, 0);
  }

  const vud::cnn::LoadCNNParams params_ = detectorLoadParams();
};

TEST_F(RetinafaceTest, ConstantOutputsDecodeAsTheScriptDoes) {
  const nlohmann::json want = [] {
    std::ifstream in(detectorModel("refa/const.json"));
    return nlohmann::json::parse(in);
  }();
  ASSERT_EQ(want.size(), 64u);  // 48 + 12 + 4 cells, one anchor each
  for (const char* model : {"const", "reversed"}) {
    SCOPED_TRACE(model);
    const auto refa = adapter(model);
    const auto faces = refa->model().get().detect(blank(64, 48), 32, 12, 0.5f, -1, 0);
    ASSERT_EQ(faces.size(), want.size());
    for (size_t i = 0; i < faces.size(); ++i) {
      SCOPED_TRACE(i);
      const std::vector<float> c = want[i].get<std::vector<float>>();
      EXPECT_NEAR(faces[i].score, c[0], 1e-6);
      EXPECT_EQ(faces[i].rect,
                cv::Rect(int(c[1]), int(c[2]), int(c[3] - c[1] + 1), int(c[4] - c[2] + 1)));
      for (int k = 0; k < 5; ++k) {
        EXPECT_NEAR(faces[i].points[k].x, c[5 + 2 * k], 1e-4);
        EXPECT_NEAR(faces[i].points[k].y, c[6 + 2 * k], 1e-4);
      }
    }
  }
}

TEST_F(RetinafaceTest, ThresholdsAndSuppression) {
  const auto refa = adapter("const");
  const RetinafaceCNNDetector& detector = refa->model().get();
  const auto all = detector.detect(blank(64, 48), 32, 12, 0.5f, -1, 0);
  // Level 2's second anchor scores exactly 0.5: the decoder drops it at
  // 0.5 and keeps its 12 cells just below.
  EXPECT_EQ(detector.detect(blank(64, 48), 32, 12, 0.49f, -1, 0).size(), all.size() + 12);
  // Overlapping candidates go with suppression.
  EXPECT_LT(detector.detect(blank(64, 48), 32, 12, 0.5f, 0.3f, 0).size(), all.size());

  // A face scoring exactly the adapter's threshold is kept.
  const float level2 = all[48].score;  // 0.62, the lowest
  refa->setDetectionThreshold(level2);
  EXPECT_EQ(objects(*refa, blank(64, 48)).size(), all.size());
  refa->setDetectionThreshold(std::nextafter(level2, 1.0f));
  EXPECT_EQ(objects(*refa, blank(64, 48)).size(), all.size() - 12);
}

TEST_F(RetinafaceTest, ScaleRange) {
  const auto refa = adapter("const");  // faces 10 to 70, base 32
  const RetinafaceCNNDetector& detector = refa->model().get();
  struct Case {
    int rows, cols;
    float min_size, max_size;
    float first, last;
    const char* why;
  };
  const Case cases[] = {
      {480, 640, 0.1f, 0.2f, 32.0f / 64, 10.0f / 128, "fractions of the width: 64 and 128 px"},
      {480, 640, 64, 1e9f, 32.0f / 64, 10.0f / 480, "a largest face beyond the picture"},
      {480, 320, 16, 1000, 2, 10.0f / 320, "the shorter side is the width"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto [first, last] = detector.scale_range(c.rows, c.cols, c.min_size, c.max_size);
    EXPECT_FLOAT_EQ(first, c.first);
    EXPECT_FLOAT_EQ(last, c.last);
  }
}

TEST_F(RetinafaceTest, ScaleChoiceUnderAMemoryLimit) {
  // E(x) = (480 x)(640 x) 8.1122e-05 + 200: E(1) 224.9, E(0.95) 222.5,
  // E(0.9025) 220.3, E(0.8) 215.9.
  struct Case {
    float s, step, limit, used;
    const char* why;
  };
  const Case cases[] = {
      {1, 1.25f, 0, 1, "no limit"},
      {1, 1.25f, 230, 1, "a limit met at s"},
      {1, 1.25f, 221, 0.95f * 0.95f, "two steps of 0.95"},
      {1, 1.25f, 210, -1, "skipped: E(s / step) is already above"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(RetinafaceCNNDetector::choose_scale(480, 640, c.s, c.step, c.limit), c.used);
  }
  // A limit below the estimate's base skips every scale.
  const RetinafaceAdapter refa(detectorModel("refa/square.enc"), "refa-a", params_, 32, 24, 0.5f,
                               0.3f, 0.5f, 100);
  EXPECT_TRUE(refa.model().get().detect(squarePicture(), 32, 24, 0.5f, 0.3f, 100).empty());
}

// Pictures too thin for any scale of the pyramid hold no face; a resize to
// nothing would fail.
TEST_F(RetinafaceTest, PicturesTooThinGiveNoFace) {
  struct Case {
    float min_size, max_size, memory_limit;
    const char* why;
  };
  const Case cases[] = {
      {32, 12, 0, "scale 1 alone"},
      {0.1f, 0.2f, 0, "sizes as fractions of the width"},
      {16, 1e9f, 0, "every scale down to the smallest face"},
      {16, 1e9f, 300, "scales lowered under a memory limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto refa = adapter("const", c.min_size, c.max_size);
    for (const cv::Size size : {cv::Size(2000, 3), cv::Size(3, 1500)}) {
      SCOPED_TRACE(size);
      std::vector<RetinafaceCNNDetector::Face> faces;
      ASSERT_NO_THROW(faces = refa->model().get().detect(blank(size.width, size.height),
                                                         c.min_size, c.max_size, 0.5f, -1,
                                                         c.memory_limit));
      EXPECT_TRUE(faces.empty());
    }
  }
}

TEST_F(RetinafaceTest, TheSquareIsAFaceWithItsAngle) {
  // Face widths 20 to 40: the coarsest level's first anchor (32 wide,
  // 32 e^0.2 high), at scale 1 alone (min 32, largest 24).
  const auto upright = adapter("square", 32, 24, 0.3f, 0.5f);
  const auto raw = upright->model().get().detect(squarePicture(), 32, 24, 0.5f, 0.3f, 0);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_TRUE(raw[0].rect.contains({kSquare.x + 16, kSquare.y + 16})) << raw[0].rect;
  // Sides x2 - x1 + 1 truncated: 32 + 1 and 39.08 + 1.
  EXPECT_EQ(raw[0].rect.width, 33);
  EXPECT_EQ(raw[0].rect.height, 40);
  const auto face = objects(*upright, squarePicture());
  ASSERT_EQ(face.size(), 1u);
  EXPECT_EQ(face[0].angle, 0.0f);
  EXPECT_TRUE(face[0].angle_flag && face[0].eyes_flag && face[0].landmarks_flag);
  EXPECT_EQ(face[0].rect, raw[0].rect);
  EXPECT_EQ(face[0].points[0], raw[0].points[0]);
  EXPECT_EQ(face[0].points[6], raw[0].points[4]);
  EXPECT_EQ(face[0].points[7], raw[0].points[3]);
  EXPECT_EQ(face[0].points[4], cv::Point2f());

  const auto flipped = adapter("square_flipped", 32, 24, 0.3f, 0.5f);
  const auto turned = objects(*flipped, squarePicture());
  ASSERT_EQ(turned.size(), 1u);
  EXPECT_EQ(turned[0].angle, 180.0f);
  EXPECT_EQ(turned[0].rect, cv::Rect(raw[0].rect.x, raw[0].rect.y, 40, 33));

  // Base angle 1: the network sees the picture turned (480 × 640), the
  // rectangle comes back around the square.
  FaceDetector& lower = *upright;
  FaceDetector::DetectParams params;
  params.base_angle = 1;
  const auto back = lower.detect(squarePicture(), params, cv::Mat_<unsigned char>());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].rect.contains({kSquare.x + 16, kSquare.y + 16})) << back[0].rect;
  EXPECT_EQ(back[0].rect.size(), cv::Size(40, 33));
  EXPECT_EQ(back[0].score, face[0].score);
  EXPECT_FALSE(back[0].score_flag || back[0].eyes_flag);
}

TEST_F(RetinafaceTest, LoadAndRunFailures) {
  const std::string missing = path("nothing.enc");
  struct Case {
    std::string file;
    std::string key;
    uint32_t code;
    std::string text;
  };
  const auto bad = [](const char* name) { return detectorModel(std::string("refa/bad/") + name); };
  const auto plain = [](uint32_t code) {
    return "Assertion failed, error code: " + vud::utils::rassert::codeText(code) + ".";
  };
  const Case cases[] = {
      {missing, "refa-a", 0xf48969e0,
       "Assertion failed (" + missing + "), error code: 0xf48969e0."},
      {detectorModel("refa/const.enc"), "refa-b", 0x9e521b14, plain(0x9e521b14)},
      {bad("magic.enc"), "refa-a", 0x74c1453a, plain(0x74c1453a)},
      {bad("second.enc"), "refa-a", 0xb2282ff5, plain(0xb2282ff5)},
      {bad("third.enc"), "refa-a", 0xb8dd4f59, plain(0xb8dd4f59)},
      {bad("levels.enc"), "refa-a", 0x879130b3, plain(0x879130b3)},
      {bad("stride.enc"), "refa-a", 0x64b2ad3f, plain(0x64b2ad3f)},
      {bad("stride_above.enc"), "refa-a", 0x64b2ad3f, plain(0x64b2ad3f)},
      {bad("stride_huge.enc"), "refa-a", 0x64b2ad3f, plain(0x64b2ad3f)},
      {bad("anchor_count.enc"), "refa-a", 0x1a5227a8, plain(0x1a5227a8)},
      {bad("max_face.enc"), "refa-a", 0xbed1f4c2, plain(0xbed1f4c2)},
      {bad("base_below.enc"), "refa-a", 0xfd613c8f, plain(0xfd613c8f)},
      {bad("base_above.enc"), "refa-a", 0x209e4fd5, plain(0x209e4fd5)},
      {bad("output_count.enc"), "refa-a", 0x9a25adf7, plain(0x9a25adf7)},
      {bad("output_count_zero.enc"), "refa-a", 0x9a25adf7, plain(0x9a25adf7)},
      {bad("end.enc"), "refa-a", 0x878555aa, plain(0x878555aa)},
      {bad("order_repeated.enc"), "refa-a", 0,
       "Assertion failed (Retinaface output order is not a permutation of 0 to 8), error code: "
       "0x00000000."},
      {bad("order_outside.enc"), "refa-a", 0,
       "Assertion failed (Retinaface output order is not a permutation of 0 to 8), error code: "
       "0x00000000."},
      {bad("scale_step.enc"), "refa-a", 0,
       "Assertion failed (Retinaface scale step 1.000000 does not shrink the pyramid), error "
       "code: 0x00000000."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto [code, text] =
        rassertOf([&] { RetinafaceAdapter(c.file, c.key, params_, 32, 12, 0.5f, -1, 0, 0); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
  }

  vud::modules::model_keys::clear();
  const auto unkeyed = rassertOf([&] {
    RetinafaceAdapter(detectorModel("refa/const.enc"), "refa-a", params_, 32, 12, 0.5f, -1, 0, 0);
  });
  EXPECT_EQ(unkeyed.second,
            "Assertion failed (no key block 'refa-a' is loaded), error code: 0x9e521b14.");
  vud::modules::model_keys::loadFile(detectorModel("keys.json"));

  const RetinafaceAdapter three(bad("three_channels.enc"), "refa-a", params_, 32, 12, 0.5f, -1, 0,
                                0);
  const RetinafaceCNNDetector& detector = three.model().get();
  struct Run {
    imaget::ImageT::Ptr image;
    float min_size;
    std::string text;
  };
  const Run runs[] = {{blank(64, 48), 32, plain(0x95be418e)},
                      {nullptr, 32, plain(0x94937d60)},
                      {blank(64, 48), 0, plain(0xfb029664)}};
  for (const Run& r : runs) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(rassertOf([&] { detector.detect(r.image, r.min_size, 12, 0.5f, -1, 0); }).second,
              r.text);
  }
}

TEST_F(RetinafaceTest, EveryAdapterLoadsItsOwnDetector) {
  const std::string copy = path("const.enc");
  std::filesystem::copy_file(detectorModel("refa/const.enc"), copy);
  RetinafaceAdapter first(copy, "refa-a", params_, 32, 12, 0.5f, -1, 0, 0);
  std::filesystem::remove(copy);
  const auto [code, text] =
      rassertOf([&] { RetinafaceAdapter(copy, "refa-a", params_, 32, 12, 0.5f, -1, 0, 0); });
  EXPECT_EQ(code, 0xf48969e0u);
  EXPECT_FALSE(first.empty());
}

}  // namespace retinaface_detector_test
