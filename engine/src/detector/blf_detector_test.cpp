// The BLF detector on constant networks that the build writes
// (blf/const/NAME.enc, with the detections they must give in
// blf/const/expected.json), then loading, refusals and the model cache.
#include "detector/blf_detector.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detector_test_files.h"

namespace blf_detector_test {

using engine_testing::detectorLoadParams;
using engine_testing::detectorModel;
using vud::BlfAdapter;
using vud::VudFaceDetector;
using vud::detector::BlfCNNDetector;
using vud::detector::FaceDetector;
using vud::testing::rassertOf;

// The file is parsed on the first call and kept for the life of the process, so references into it
// stay valid. A missing or malformed file makes parse throw in the test that asks.
const nlohmann::json& expectations() {
  static const nlohmann::json all = [] {
    std::ifstream in(detectorModel("blf/const/expected.json"));
    return nlohmann::json::parse(in);
  }();
  return all;
}

// A picture of the size the expectations are for.
imaget::ImageT::Ptr picture() {
  const auto& size = expectations().at("picture");
  // The expectations give width first while cv::Mat takes rows first, hence size[1] before
  // size[0].
  return imaget::ImageT::makeFromMat(
      cv::Mat(size[1].get<int>(), size[0].get<int>(), CV_8UC3, cv::Scalar(90, 120, 150)), false,
      true);
}

// Names other than "back" fall to the front key, "none" and "scores_first" included.
std::string keyOf(const std::string& model) { return model == "back" ? "blf-back" : "blf-front"; }

// Rectangles are whole pixels and must match exactly; the score may differ by float rounding and
// the points by 0.001 pixel.
void expectDetection(const BlfCNNDetector::Detection& got, const nlohmann::json& want) {
  EXPECT_FLOAT_EQ(got.score, want.at("score").get<float>());
  const auto& r = want.at("rect");
  EXPECT_EQ(got.rect, cv::Rect(r[0], r[1], r[2], r[3]));
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(got.points[k].x, want.at("points")[k][0].get<double>(), 1e-3);
    EXPECT_NEAR(got.points[k].y, want.at("points")[k][1].get<double>(), 1e-3);
  }
}

class BlfDetectorTest : public engine_testing::DetectorTest {
 protected:
  // The defaults filter as little as possible: a coarse threshold of 0 passes positive scores, a
  // negative overlap limit turns suppression off and a score threshold of 0 removes none of them.
  // A test then tightens one setting at a time.
  std::unique_ptr<BlfAdapter> adapter(const std::string& model, float coarse = 0.0f,
                                      float iou = -1.0f, float score = 0.0f) {
    return std::make_unique<BlfAdapter>(detectorModel("blf/const/" + model + ".enc"), keyOf(model),
                                        params_, coarse, iou, score);
  }

  // gtest builds a new fixture for each test, so adapters made within one test share these
  // settings. The cache test depends on that.
  const vud::cnn::LoadCNNParams params_ = detectorLoadParams();
};

TEST_F(BlfDetectorTest, ConstantNetworksDecodeAsTheScriptDoes) {
  struct Case {
    const char* model;
    const char* why;
  };
  const Case cases[] = {
      {"faces", "three faces apart; a fourth of no area, scoring highest, is dropped"},
      {"overlap", "two faces at one place with equal scores, kept without suppression"},
      {"outside", "key points outside the picture stay, the rectangle starts left of it"},
      {"back", "a 256 x 256 model"},
      {"scores_first", "the score block first, as the file's flag says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto blf = adapter(c.model);
    // Calls the network detector beneath the adapter, so the points come in the network's own
    // order, without the adapter's slots.
    const auto got = blf->model().get().detect(picture(), 0.0f, -1.0f);
    const auto& want = expectations().at(c.model);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      expectDetection(got[i], want[i]);
    }
  }
  // These check the expectations themselves: if "outside" lay within the picture, the loop above
  // would pass without having met a negative coordinate.
  EXPECT_EQ(expectations().at("faces").size(), 3u);
  const auto outside = expectations().at("outside")[0];
  EXPECT_LT(outside.at("rect")[0].get<int>(), 0);
  EXPECT_LT(outside.at("points")[4][0].get<double>(), 0);
}

TEST_F(BlfDetectorTest, ThresholdsAreStrictForCandidatesAndInclusiveForFaces) {
  const auto blf = adapter("faces");
  const BlfCNNDetector& detector = blf->model().get();
  const auto all = detector.detect(picture(), 0.0f, -1.0f);
  ASSERT_EQ(all.size(), 3u);  // scores 0.88, 0.27, 0.73
  // A candidate scoring exactly the coarse threshold is dropped.
  const auto above = detector.detect(picture(), all[1].score, -1.0f);
  // At a threshold of 0.27 the middle face goes, and 0.88 and 0.73 remain in their old order. The
  // threshold is taken from a result, not typed in, so it equals the score to the last bit.
  ASSERT_EQ(above.size(), 2u);
  EXPECT_EQ(above[0].score, all[0].score);
  EXPECT_EQ(above[1].score, all[2].score);
  // A face scoring exactly the adapter's threshold is kept.
  blf->setDetectionThreshold(all[2].score);
  // The adapter was built with a coarse threshold of 0, so 0.27 passes the first filter and falls
  // to the face threshold of 0.73, while the face at exactly 0.73 stays.
  const auto faces = objects(*blf, picture());
  ASSERT_EQ(faces.size(), 2u);
  EXPECT_EQ(faces[0].score, all[0].score);
  EXPECT_EQ(faces[1].score, all[2].score);
}

TEST_F(BlfDetectorTest, SuppressionKeepsTheEarlierOfEqualScores) {
  const auto blf = adapter("overlap");
  const BlfCNNDetector& detector = blf->model().get();
  const auto all = detector.detect(picture(), 0.0f, -1.0f);
  ASSERT_EQ(all.size(), 3u);
  // The tie is a premise: with different scores the result below would say nothing about equal
  // ones.
  ASSERT_EQ(all[0].score, all[1].score);
  const auto kept = detector.detect(picture(), 0.0f, 0.3f);
  // Index 1 goes, 0 and 2 remain. Points are compared along with the rectangle, because two faces
  // at one place may share a rectangle, and then the points tell which one survived.
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].rect, all[0].rect);
  EXPECT_EQ(kept[0].points, all[0].points);
  EXPECT_EQ(kept[1].rect, all[2].rect);
}

TEST_F(BlfDetectorTest, AdapterSlotsAndTheLowerInterface) {
  const auto blf = adapter("faces");
  const auto& want = expectations().at("faces");
  const auto faces = objects(*blf, picture());
  ASSERT_EQ(faces.size(), want.size());
  // Maps a slot to its key point: slot 4 holds point 5 and slot 5 holds point 4, the others keep
  // their number.
  const int point_of_slot[] = {0, 1, 2, 3, 5, 4};
  for (size_t i = 0; i < faces.size(); ++i) {
    SCOPED_TRACE(i);
    const VudFaceDetector::VudObject& face = faces[i];
    EXPECT_EQ(face.id, -1);
    EXPECT_FALSE(face.eyes_flag || face.landmarks_flag || face.angle_flag);
    EXPECT_EQ(face.angle, 0.0f);
    for (int slot = 0; slot < 6; ++slot) {
      EXPECT_NEAR(face.points[slot].x, want[i]["points"][point_of_slot[slot]][0].get<double>(),
                  1e-3);
      EXPECT_NEAR(face.points[slot].y, want[i]["points"][point_of_slot[slot]][1].get<double>(),
                  1e-3);
    }
    EXPECT_EQ(face.points[6], cv::Point2f());
    EXPECT_EQ(face.points[7], cv::Point2f());
  }

  FaceDetector& lower = *blf;
  FaceDetector::DetectParams params;
  const auto upright = lower.detect(picture(), params, cv::Mat_<unsigned char>());
  ASSERT_EQ(upright.size(), faces.size());
  for (size_t i = 0; i < faces.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(upright[i].rect, faces[i].rect);
    EXPECT_EQ(upright[i].score, faces[i].score);
    EXPECT_EQ(upright[i].left_eye, faces[i].points[0]);
    EXPECT_EQ(upright[i].right_eye, faces[i].points[1]);
    // score_flag stays false although the score is filled in, so the flag does not tell whether a
    // score is present.
    EXPECT_FALSE(upright[i].eyes_flag || upright[i].score_flag || upright[i].direction_flag);
  }

  // Base angle 2: the network sees the turned picture; rectangles come back,
  // the eyes stay where they were found.
  params.base_angle = 2;
  const imaget::ImageT::Ptr turned = vud::detector::utils::base_angle_apply(picture(), params);
  const auto on_turned = objects(*blf, turned);
  const auto back = lower.detect(picture(), params, cv::Mat_<unsigned char>());
  ASSERT_EQ(back.size(), on_turned.size());
  for (size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(i);
    // The expected rectangle comes from running the adapter on a picture turned beforehand and
    // mapping its result back with the same helper. The eyes are compared without that mapping, so
    // they are in the turned picture's coordinates.
    EXPECT_EQ(back[i].rect,
              vud::detector::utils::base_angle_apply(turned, on_turned[i].rect, params));
    EXPECT_EQ(back[i].left_eye, on_turned[i].points[0]);
    EXPECT_EQ(back[i].right_eye, on_turned[i].points[1]);
  }
  // The changed row count shows that the turn took place; a helper that returned its input
  // unchanged could satisfy the loop above.
  EXPECT_NE(turned->rows, picture()->rows);
}

TEST_F(BlfDetectorTest, ModelSettings) {
  EXPECT_EQ(adapter("faces")->model().get().loadParams().gpu_backend, "gl");
  const auto back = adapter("back");
  EXPECT_EQ(back->model().get().loadParams().gpu_backend, "cl");
  EXPECT_EQ(back->model().get().options().input_size_height, 256);
  EXPECT_EQ(back->model().get().anchors().size(), 4u);

  const auto none = adapter("none");
  EXPECT_TRUE(none->model().get().anchors().empty());
  // A model without anchors is valid: it loads, gives no detections even at a threshold below 0,
  // and its adapter still counts as non-empty.
  EXPECT_TRUE(none->model().get().detect(picture(), -1.0f, -1.0f).empty());
  EXPECT_TRUE(objects(*none, picture()).empty());
  EXPECT_FALSE(none->empty());
}

TEST_F(BlfDetectorTest, LoadAndRunFailures) {
  const std::string missing = path("nothing.enc");
  struct Case {
    std::string file;
    std::string key;
    uint32_t code;
    std::string text;
    const char* why;
  };
  const std::string assertion = "Assertion failed, error code: ";
  // In the long table, 134217728 anchors at 16 bytes are 2147483648, and 4 more make the
  // 2147483652 of the message, just past the signed 32-bit range. In the short output, 2 + 17 × 4
  // = 70 values are wanted and 69 arrive.
  const Case cases[] = {
      {missing, "blf-front", 0xf48969e0,
       "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the "
       "file: " +
           missing + ". System error description: " + std::strerror(ENOENT) +
           ". \"Model loading error. If you are using a CUDA/AVX2: make sure the `Accelerated "
           "Models` component was selected when installing the distribution. Alternatively, you "
           "can re-download or reinstall Ruzode.\") Error code: 0xf48969e0.",
       "unreadable file"},
      {detectorModel("blf/const/faces.enc"), "blf-x", 0xc2d6d83f, assertion + "0xc2d6d83f.",
       "key id outside the list"},
      {detectorModel("blf/bad/start_label.enc"), "blf-front", 0x0616033c,
       "Assertion '0xe8bc3484 == loadIntBin(stream)' failed (blf file is broken Try to "
       "re-download or reinstall Ruzode.), error code: 0x0616033c.",
       "start label"},
      {detectorModel("blf/bad/anchors_label.enc"), "blf-front", 0xad586be7,
       assertion + "0xad586be7.", "anchors label"},
      {detectorModel("blf/bad/end_label.enc"), "blf-front", 0x5afc0284, assertion + "0x5afc0284.",
       "end label"},
      {detectorModel("blf/bad/long_table.enc"), "blf-front", 0,
       "Assertion failed (BLF anchor table of 134217728 anchors needs 2147483652 bytes, the file "
       "has ",
       "an anchor table longer than the file, refused before it is allocated"},
      {detectorModel("blf/bad/input_size.enc"), "blf-front", 0,
       "Assertion failed (BLF network input 3x64x64, the model's options 3x128x128), error code: "
       "0x00000000.",
       "a network input other than the options' size"},
      {detectorModel("blf/bad/short_output.enc"), "blf-front", 0,
       "Assertion failed (BLF network output holds 69 values, 2 + 17 for each of 4 anchors are "
       "70), error code: 0x00000000.",
       "a network output one value short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const auto [code, text] =
        rassertOf([&] { BlfAdapter(c.file, c.key, params_, 0.5f, 0.3f, 0.5f); });
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text.substr(0, c.text.size()), c.text);
    // Failures with a code must match to the last character. Those with code 0 are matched by
    // their beginning, which lets the long table's text stop before the file size.
    if (c.code != 0) {
      EXPECT_EQ(text, c.text);
    }
  }

  // A listed id whose block is not loaded.
  vud::modules::model_keys::clear();
  // The code equals that of an unknown key id, so the text alone tells the two apart. Key blocks
  // are global state and are reloaded right after, because the next adapter needs "blf-front".
  const auto [code, text] = rassertOf(
      [&] { BlfAdapter(detectorModel("blf/const/faces.enc"), "blf-front", params_, 0, 0, 0); });
  EXPECT_EQ(code, 0xc2d6d83f);
  EXPECT_EQ(text, "Assertion failed (no key block 'blf-front' is loaded), error code: 0xc2d6d83f.");
  vud::modules::model_keys::loadFile(detectorModel("keys.json"));

  // Block lengths that the network gives on a run.
  const BlfAdapter counts(detectorModel("blf/bad/block_counts.enc"), "blf-front", params_, 0, 0, 0);
  // The adapter can be built because the total is right: 63 + 5 = 64 + 4 = 68, and 2 more make 70.
  // The wrong split shows when the network runs, so the failure comes from detect.
  const auto run = rassertOf([&] { counts.model().get().detect(picture(), 0.0f, -1.0f); });
  EXPECT_EQ(run.first, 0u);
  EXPECT_EQ(run.second,
            "Assertion failed (BLF network output blocks of 63 and 5 values, 64 and 4 wanted), "
            "error code: 0x00000000.");
  const auto null = rassertOf([&] { counts.model().get().detect(nullptr, 0.0f, -1.0f); });
  EXPECT_EQ(null.second, "Assertion failed, error code: 0x78447771.");
}

TEST_F(BlfDetectorTest, AdaptersWithEqualParametersShareOneModel) {
  const std::string copy = path("faces.enc");
  std::filesystem::copy_file(detectorModel("blf/const/faces.enc"), copy);
  BlfAdapter first(copy, "blf-front", params_, 0, -1, 0);
  // With the copy gone a second load from disk would fail, so sharing the model is the one way the
  // second adapter can succeed.
  std::filesystem::remove(copy);
  // Built without the file: the cache hands over the first one's model.
  BlfAdapter second(copy, "blf-front", params_, 0, -1, 0);
  EXPECT_EQ(&first.model().get(), &second.model().get());
  // Load settings of their own (a fresh id) need a model of their own.
  const auto [code, text] =
      rassertOf([&] { BlfAdapter(copy, "blf-front", detectorLoadParams(), 0, -1, 0); });
  // Path and key are unchanged, so the error for an unreadable file shows that the new load
  // settings alone made the cache miss.
  EXPECT_EQ(code, 0xf48969e0u);
}

}  // namespace blf_detector_test
