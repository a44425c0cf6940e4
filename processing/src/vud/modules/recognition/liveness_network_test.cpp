// The liveness modules on the real liveness network (tools/
// make_face_models.py) and the parts of the build's test engine root. The
// two-scale check is compared with OpenCV's dnn module on the same crops;
// the network's verdict on the photograph is printed, not judged (no
// honest presentation-attack pictures are at hand). Skipped when setup.sh
// has not made the network.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/modules/model_keys.h"
#include "vud/modules/recognition/face_test_faces.h"
#include "vud/modules/recognition/liveness_detection_module.h"
#include "vud/modules/recognition/liveness_pad_pipeline.h"
#include "vud/modules/recognition/pad_estimation_module.h"
#include "vud/testing/test_models.h"

namespace vud::modules {
namespace liveness_network_test {

using vud::data::context::v2::Context;

// The astronaut's eyes, nose tip and mouth corners, measured by hand.
const face_test::FivePoints kAstronaut = {
    {{203, 101}, {246, 103}, {225, 126}, {204, 141}, {245, 141}}};

// An unset variable becomes an empty string, because building a std::string from a null pointer is
// undefined; SetUp takes empty as a reason to skip.
std::string faceModels() {
  const char* dir = std::getenv("VUD_FACE_MODELS");
  return dir == nullptr ? "" : dir;
}

// The path ends in a slash, so callers append file names directly.
std::string livenessFolder() {
  return vud::testing::testEnvironment("VUD_TEST_ENGINE_ROOT") +
         "/share/processing_block/liveness_estimator/";
}

// Tests that the file can be opened for reading, so an unreadable file counts as absent.
bool exists(const std::string& path) { return std::ifstream(path).good(); }

// Holds what both tests share: the loaded keys, the photograph, and helpers that build a fresh
// face context and the back-end settings.
class LivenessNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the plain network and the first encrypted part are looked for. With those present, a
    // missing file elsewhere in the engine root makes a test fail, not skip.
    if (faceModels().empty() || !exists(faceModels() + "/fr_liveness.onnx") ||
        !exists(livenessFolder() + "2d/1/part1.enc")) {
      GTEST_SKIP() << "no liveness network: run scripts/setup.sh";
    }
    // Keys are loaded before any module is built, since the encrypted models are opened in the
    // constructors.
    model_keys::loadFile(vud::testing::testEnvironment("VUD_TEST_ENGINE_ROOT") + "/keys.json");
    picture_ = cv::imread(faceModels() + "/astronaut.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(picture_.empty());
  }
  // GoogleTest calls this after a skipped SetUp too, so it has to work with no keys loaded.
  // Clearing keeps the keys from reaching other tests in the same process.
  void TearDown() override { model_keys::clear(); }

  // Builds a new context on each call because the modules write their results into the one they
  // are given.
  Context data() const {
    Context d = vud::testing::pictureData(picture_);
    Context face;
    face["class"] = "face";
    face["keypoints"] = face_test::fdaKeypoints(kAstronaut, picture_.cols, picture_.rows);
    d["objects"].push_back(face);
    return d;
  }
  // Takes the settings by value, so the caller's copy stays without the back-end keys and can be
  // changed and used again.
  static Context runtime(Context settings) {
    settings["backend"] = "ONNXRuntime";
    settings["ONNXRuntime"]["library_path"] = vud::testing::onnxRuntimeLinks();
    return settings;
  }

  cv::Mat picture_;
};

TEST_F(LivenessNetworkTest, TwoScaleConfidenceIsTheReferenceMeanOfBothCrops) {
  Context settings;
  settings["model_scale2.7_path"] = livenessFolder() + "2d/1/part1.enc";
  settings["model_scale4.0_path"] = livenessFolder() + "2d/1/part2.enc";
  LivenessDetectionModule module(runtime(settings));
  Context d = data();
  module(d);
  const double confidence = d["objects"][0L]["liveness"]["confidence"].get<double>();

  // The base square of the five points, its boxes, each crop resized to 80
  // and then to the network's 128 with the same bilinear resize.
  cv::Mat rgb;
  cv::cvtColor(picture_, rgb, cv::COLOR_BGR2RGB);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(faceModels() + "/fr_liveness.onnx");
  // The points span x 203 to 246 and y 101 to 141, that is 43 columns by 40 rows. The square
  // starts at the smallest x and y and has the shorter extent, 40, as its side.
  const liveness_detail::Box base{203, 101, 40, 40};
  double sum = 0;
  for (float scale : {2.7f, 4.0f}) {
    const liveness_detail::Box b = liveness_detail::scaledBox(base, scale, rgb.cols, rgb.rows);
    cv::Mat crop;
    cv::resize(rgb(cv::Rect(b.x, b.y, b.width, b.height)), crop, cv::Size(80, 80), 0, 0,
               cv::INTER_LINEAR);
    // The change to float stands between the two resizes: the first one rounds to whole 8-bit
    // levels, the second does not. Converting earlier would give slightly different network input.
    crop.convertTo(crop, CV_32F);
    cv::resize(crop, crop, cv::Size(128, 128), 0, 0, cv::INTER_LINEAR);
    // Scale 1, no mean and no channel swap: the network takes raw 0 to 255 values, and the crop is
    // already RGB.
    net.setInput(cv::dnn::blobFromImage(crop, 1.0, cv::Size(), cv::Scalar(), false, false, CV_32F));
    const cv::Mat logits = net.forward().reshape(1, 1);
    ASSERT_EQ(logits.total(), 3u);
    double total = 0;
    for (int k = 0; k < 3; ++k) total += std::exp(static_cast<double>(logits.at<float>(0, k)));
    // Class 1 of a softmax over three scores, one term per scale; half the sum is the expected
    // confidence.
    sum += std::exp(static_cast<double>(logits.at<float>(0, 1))) / total;
  }
  EXPECT_NEAR(confidence, sum / 2, 1e-5);
  std::cout << "astronaut.png, two-scale: confidence " << confidence << ", "
            << d["objects"][0L]["liveness"]["value"].get<std::string>() << " (not judged)\n";
}

TEST_F(LivenessNetworkTest, PipelineAndEstimatorsOfTheEngineRoot) {
  Context settings;
  settings["models_folder_path"] = livenessFolder() + "2d/1/";
  settings["model_version"] = std::int64_t{1};
  LivenessPadPipeline pipeline(runtime(settings));
  Context d = data();
  pipeline(d);
  const Context& liveness = d["objects"][0L]["liveness"];
  const double confidence = liveness["confidence"].get<double>();
  // This check has to come first: NaN >= 0.8 is false, so a NaN confidence would otherwise pass as
  // an ordinary FAKE.
  ASSERT_TRUE(std::isfinite(confidence));
  // The pipeline's limit is inclusive, so exactly 0.8 counts as REAL.
  EXPECT_EQ(liveness["value"].get<std::string>(), confidence >= 0.8 ? "REAL" : "FAKE");
  std::cout << "astronaut.png, pipeline: confidence " << confidence << ", "
            << liveness["value"].get<std::string>() << " (not judged)\n";

  // Each estimator file opens with the key block of its model version only.
  struct Config {
    const char* file;
    std::int64_t version;
    double threshold;
  };
  Context first;
  for (const Config& c : {Config{"2d/2.enc", 1, 0.7}, Config{"2d_light/1.enc", 3, 0.56},
                          Config{"2d_light/2.enc", 2, 0.42}}) {
    SCOPED_TRACE(c.file);
    Context s;
    s["model_path"] = livenessFolder() + c.file;
    s["model_version"] = c.version;
    s["confidence_threshold"] = c.threshold;
    PadEstimationModule estimator(runtime(s));
    Context picture = data();
    estimator(picture);
    const Context& result = picture["objects"][0L]["liveness"];
    EXPECT_EQ(result["attack_type_scores"].size(), 6u);
    // The first file's scores become the reference, so its own comparison is trivial; the two
    // later files must then match them exactly, with no tolerance.
    if (first.empty()) first = result["attack_type_scores"];
    EXPECT_EQ(result["attack_type_scores"], first) << "the same network in each file";
    // Picks a version that differs from the right one: 1 becomes 2, while 2 and 3 become 1. The
    // constructor itself must throw, before any picture is run.
    s["model_version"] = c.version == 1 ? std::int64_t{2} : std::int64_t{1};
    EXPECT_ANY_THROW(PadEstimationModule wrong(runtime(s)));
  }
}

}  // namespace liveness_network_test
}  // namespace vud::modules
