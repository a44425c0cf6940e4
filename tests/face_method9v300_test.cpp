// The agent's recognition method on the real face template network, through
// the client wrapper over the engine linked in: a workspace laid out by the
// test helper (the committed method9v300_recognizer.xml), faces captured by
// the engine's capturer, templates saved and loaded, the part checks, and
// the distances over the calibration pictures. Skipped without the face
// networks (scripts/setup.sh makes them).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "deze/service.h"
#include "face_calibration.h"
#include "face_engine_workspace.h"
#include "recognizer/method_catalogue.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace face_method9v300_test {

namespace fs = std::filesystem;
using deze::facerec::cnnrimpl::MethodId;
using deze::facerec::cnnrimpl::methodRow;

constexpr const char* kMethodFile = "method9v300_recognizer.xml";
constexpr const char* kCapturerFile = "fld_capturer_uld_mesh.xml";
// The front's part check refusing a network that is not its own.
constexpr uint32_t kWrongFrontHash = 0x8b793055;

// One "roc" row: a distance threshold, the shares of different-person (FAR)
// and of same-person (TAR) pairs within it, and the score column.
struct RocRow {
  double threshold = 0;
  double far = 0;
  double tar = 0;
  double score = 0;
};

// Rows of four numbers; empty when the text is not that.
std::vector<RocRow> parseRows(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> values;
  for (double value; in >> value;) values.push_back(value);
  if (!in.eof() || values.size() % 4 != 0) return {};
  std::vector<RocRow> rows;
  for (std::size_t i = 0; i < values.size(); i += 4)
    rows.push_back({values[i], values[i + 1], values[i + 2], values[i + 3]});
  return rows;
}

// The templates come out of ONNX Runtime's kernels, which it picks by
// processor (and by how it lays the graph out), so on another machine a few
// four-bit codes round the other way and a pair's distance moves by a few
// units. A run of the program with the runtime's graph optimisations off
// moves one same-person pair across a row's threshold and at most 9
// different-person pairs. The shares are therefore compared within a few
// pairs, not bit for bit: 2 of the 135 same-person pairs and 20 of the 7125
// different-person pairs.
constexpr double kTarTolerance = 2.0 / 135;
constexpr double kFarTolerance = 20.0 / 7125;

class Method9v300Test : public ::testing::Test {
 protected:
  void SetUp() override {
    faces_ = vud::testing::testEnvironment("VUD_FACE_MODELS");
    const std::string root = vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT");
    if (!fs::exists(root + "/share/facerec/METHOD9v300/part1.enc") ||
        !fs::exists(faces_ + "/face_swapped.jpg")) {
      GTEST_SKIP() << "no real face network: run scripts/setup.sh";
    }
    confDir_ = face_engine_workspace::layOut(workspace_.path());
    // Loaded before the service, as the recognition-service node does.
    face_calibration::loadKeys(confDir_);
    fs::copy_file(root + "/conf/facerec/" + kCapturerFile, confDir_ + kCapturerFile);
    // The engine loads its runtime from the test root's lib/.
    service_ = deze::RorurudAreravo::createService(root + "/lib/rozurezrec.so", confDir_);
    recognizer_ = service_->createRecognizer(deze::Config(kMethodFile), true, true, false);
    capturer_ = service_->createCapturer(deze::Config(kCapturerFile));
  }

  void TearDown() override { vud::modules::model_keys::clear(); }

  deze::light_shared_ptr<deze::Template> astronaut() const {
    const cv::Mat picture = cv::imread(faces_ + "/astronaut.png", cv::IMREAD_COLOR);
    const auto samples = capturer_->capture(
        deze::RawImage(picture.cols, picture.rows, deze::IRawImage::FORMAT_BGR, picture.data));
    if (samples.size() != 1) throw std::runtime_error("the astronaut is not one face");
    return recognizer_->processing(*samples[0]);
  }

  vud::testing::TempDir workspace_;
  std::string faces_;
  std::string confDir_;
  deze::light_shared_ptr<deze::RorurudAreravo> service_;
  deze::light_shared_ptr<deze::Recognizer> recognizer_;
  deze::light_shared_ptr<deze::Capturer> capturer_;
};

TEST_F(Method9v300Test, TemplateSavesToTheMethodsRecordAndLoadsBackEqual) {
  const auto made = astronaut();
  EXPECT_EQ(made->getMethodName(), "Method_9.300");
  std::ostringstream saved;
  made->save(saved);
  const std::string bytes = saved.str();
  // Begin label, 512 four-bit codes, 32 four-bit codes, end label.
  ASSERT_EQ(bytes.size(), 4u + 256u + 16u + 4u);
  uint32_t begin = 0, end = 0;
  std::memcpy(&begin, bytes.data(), 4);
  std::memcpy(&end, bytes.data() + 276, 4);
  EXPECT_EQ(begin, methodRow(MethodId::METHOD9v300).begin_label);
  EXPECT_EQ(end, methodRow(MethodId::METHOD9v300).end_label);
  EXPECT_NE(bytes.substr(4, 272), std::string(272, '\0')) << "a face has features";

  std::istringstream in(bytes);
  const auto loaded = recognizer_->loadTemplate(in);
  std::ostringstream again;
  loaded->save(again);
  EXPECT_EQ(again.str(), bytes);
  EXPECT_EQ(recognizer_->verifyMatch(*made, *loaded).distance, 0.0);
}

TEST_F(Method9v300Test, PartChecksRefuseTheLargeNetworkAsTheFront) {
  std::string text;
  {
    std::ifstream in(confDir_ + kMethodFile);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string part1 = "share/facerec/METHOD9v300/part1.enc";
  ASSERT_NE(text.find(part1), std::string::npos);
  text.replace(text.find(part1), part1.size(), "share/facerec/METHOD9v300/wrong_part1.enc");
  std::ofstream(confDir_ + "method9v300_wrong.xml") << text;
  try {
    service_->createRecognizer(deze::Config("method9v300_wrong.xml"), true, false, false);
    ADD_FAILURE() << "no failure";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, kWrongFrontHash) << e.what();
    EXPECT_NE(std::string(e.what()).find("wrong part hash"), std::string::npos) << e.what();
  }
}

// Every variant of one face is nearer to the others of that face than to
// any other person's face; the committed table's threshold at FAR 0.01
// lies between the two groups.
TEST_F(Method9v300Test, SamePersonDistancesStayBelowDifferentPersonOnes) {
  const face_calibration::Made made = face_calibration::makeTemplates(
      *capturer_, *recognizer_, face_calibration::highResolutionFaces(faces_));
  EXPECT_EQ(made.missed, 0u);
  const face_calibration::Distances d = face_calibration::distances(*recognizer_, made);
  ASSERT_FALSE(d.same.empty());
  ASSERT_FALSE(d.different.empty());
  const double same = *std::max_element(d.same.begin(), d.same.end());
  const double different = *std::min_element(d.different.begin(), d.different.end());
  const double threshold = recognizer_->getROCCurvePointByFAR(0.01).distance;
  std::cout << "largest same-person distance " << same << ", smallest different-person distance "
            << different << ", margin " << different - same << ", threshold at FAR 0.01 "
            << threshold << "\n";
  EXPECT_LT(same, different);
  EXPECT_GT(threshold, same);
  EXPECT_LT(threshold, different);

  const face_calibration::Clipping clipping = face_calibration::clippedShare(made);
  std::cout << "codes at the clipping ends: large " << clipping.large << ", small "
            << clipping.small << "\n";
  EXPECT_LE(clipping.large, 0.01);
  EXPECT_LE(clipping.small, 0.01);
}

// The committed "roc" rows are what the calibration program measures now,
// within what processors change (kTarTolerance, kFarTolerance). What is exact stays exact:
// the number of rows, the even whole-number thresholds from 0 and the score
// column of 0.
TEST_F(Method9v300Test, CalibrationProgramGivesTheCommittedRows) {
  std::string text;
  {
    std::ifstream in(confDir_ + kMethodFile);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t begin = text.find("<roc>");
  const std::size_t end = text.find("</roc>");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  const std::vector<RocRow> committed = parseRows(text.substr(begin + 5, end - begin - 5));
  ASSERT_GE(committed.size(), 2u);
  ASSERT_EQ(committed[0].threshold, 0.0);

  vud::testing::TempDir scratch;
  const std::string command = "'" + vud::testing::testEnvironment("FACE_ROC_CALIBRATE") + "' '" +
                              scratch.path() + "' '" + faces_ + "' 2>&1 >'" + scratch.path() +
                              "/rows'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string report;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) report += line;
  ASSERT_EQ(pclose(pipe), 0) << report;
  std::cout << report;
  std::ifstream in(scratch.path() + "/rows");
  const std::string printed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<RocRow> measured = parseRows(printed);
  ASSERT_EQ(measured.size(), committed.size()) << printed;

  // The step is the whole number above 1.05 times the largest distance over
  // the rows' intervals, so a distance moved by a few units may change it by
  // one; then a measured threshold falls between two committed ones. Both
  // shares grow with the threshold, so there they lie between the shares of
  // those two committed rows.
  const double step = measured[1].threshold;
  EXPECT_LE(std::fabs(step - committed[1].threshold), 1.0);
  for (std::size_t k = 0; k < measured.size(); ++k) {
    const RocRow& m = measured[k];
    SCOPED_TRACE("threshold " + std::to_string(m.threshold));
    EXPECT_EQ(m.threshold, step * static_cast<double>(k));
    EXPECT_EQ(m.score, 0.0);
    const auto above = std::lower_bound(
        committed.begin(), committed.end(), m.threshold,
        [](const RocRow& row, double threshold) { return row.threshold < threshold; });
    const RocRow& below =
        above != committed.end() && above->threshold == m.threshold ? *above : *std::prev(above);
    const double farHigh = above == committed.end() ? 1.0 : above->far;
    const double tarHigh = above == committed.end() ? 1.0 : above->tar;
    EXPECT_GE(m.far, below.far - kFarTolerance);
    EXPECT_LE(m.far, farHigh + kFarTolerance);
    EXPECT_GE(m.tar, below.tar - kTarTolerance);
    EXPECT_LE(m.tar, tarHigh + kTarTolerance);
  }
}

}  // namespace face_method9v300_test
