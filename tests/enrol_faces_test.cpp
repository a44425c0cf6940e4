// lantrix_enrol on workspaces laid out with the test engine root and the real
// face networks, and the face clip the face road's camera plays.
#include <gtest/gtest.h>

#include <boost/interprocess/sync/file_lock.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "configuration_path.h"
#include "database/database_fabrica.h"
#include "database/database_vud.h"
#include "deze/service.h"
#include "face_engine_workspace.h"
#include "face_road_rig.h"
#include "vud/data/json_serializer.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"
#include "vud/utils/base64.h"

namespace enrol_faces_test {

namespace fs = std::filesystem;
using Context = vud::data::context::v2::Context;
using TemplateHandle = deze::light_shared_ptr<deze::Template>;

constexpr const char* kCapturerFile = "common_capturer_uld_mesh.xml";
constexpr const char* kRecognizerFile = "method9v300_recognizer.xml";
constexpr int kStillFrames = 20;
// The face matcher's default operating point.
constexpr double kMatcherFar = 0.01;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class EnrolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faces = vud::testing::testEnvironment("VUD_FACE_MODELS");
    const std::string root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
    if (!fs::exists(root + "/share/facerec/METHOD9v300/part1.enc") ||
        !fs::exists(faces + "/face_swapped.jpg")) {
      GTEST_SKIP() << "no real face network: run scripts/setup.sh";
    }
    confDir = face_engine_workspace::layOut(workspace.path());
  }
  void TearDown() override { vud::modules::model_keys::clear(); }

  // The engine of the workspace in this process, as the tool makes it.
  void openEngine() {
    const std::string root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
    vud::modules::model_keys::loadFile(confDir + "keys.json");
    service = deze::RorurudAreravo::createService(root + "/lib/rozurezrec.so", confDir);
    recognizer = service->createRecognizer(deze::Config(kRecognizerFile), true, true, false);
  }
  // The faces of a still picture shown as a clip to a fresh tracker, which
  // reports a face once it has followed it for a few frames.
  std::vector<deze::light_shared_ptr<deze::RawSample>> stillFaces(const cv::Mat& picture) {
    capturer = service->createCapturer(deze::Config(kCapturerFile));
    const deze::RawImage image(picture.cols, picture.rows, deze::IRawImage::FORMAT_BGR,
                               picture.data);
    for (int frame = 0; frame < kStillFrames; ++frame) {
      auto samples = capturer->capture(image);
      if (!samples.empty()) return samples;
    }
    return {};
  }
  std::string photo(const char* name) const { return faces + "/" + name; }

  vud::testing::TempDir workspace;
  std::string faces;
  std::string confDir;
  deze::light_shared_ptr<deze::RorurudAreravo> service;
  deze::light_shared_ptr<deze::Capturer> capturer;
  deze::light_shared_ptr<deze::Recognizer> recognizer;
};

TEST_F(EnrolTest, TheCommittedCapturerFileBuildsTheTrackerCapturerThatFindsOneFace) {
  openEngine();
  const cv::Mat astronaut = cv::imread(photo("astronaut.png"), cv::IMREAD_COLOR);
  const auto samples = stillFaces(astronaut);
  ASSERT_EQ(samples.size(), 1u);
  // Her head is in the upper middle of the photograph.
  const auto box = samples[0]->getRectangle();
  EXPECT_GT(box.x, 120);
  EXPECT_LT(box.x + box.width, 330);
  EXPECT_LT(box.y + box.height, 230);
}

}  // namespace enrol_faces_test
