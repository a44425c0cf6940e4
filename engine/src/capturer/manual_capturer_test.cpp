#include "capturer/manual_capturer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/api_object.h"
#include "deze/service.h"
#include "fitter_models_test.h"
#include "fitters/cnn_fitter.h"
#include "fitters/lbf_fitter.h"
#include "image/image_t.h"
#include "lbf_test_files.h"
#include "sample/raw_sample.h"
#include "util/overridden_config.h"
#include "vud/testing/face_reference.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::manual_capturer_test {

using vud::fitter::VudKeyPoints;

// Capturer files under a scratch engine root.
class ManualCapturerTest : public ::testing::Test {
 protected:
  ManualCapturerTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("manual-capturer-test-" + std::to_string(::getpid())) / "conf" / "facerec") {
    std::filesystem::create_directories(dir_);
    picture_ = cv::Mat(480, 640, CV_8UC3);
    cv::randu(picture_, 0, 255);
  }
  ~ManualCapturerTest() override { std::filesystem::remove_all(dir_.parent_path().parent_path()); }

  std::string write(const std::string& members) const {
    const std::string path = (dir_ / "manual.xml").string();
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                        << "<capturer_impl_name>manual_capturer</capturer_impl_name>\n"
                        << members << "</opencv_storage>\n";
    return path;
  }
  std::unique_ptr<CapturerImpl> make(const std::string& members,
                                     std::vector<const char*> names = {},
                                     std::vector<double> values = {}) const {
    return Capturer::createCapturer(write(members).c_str(), static_cast<int>(names.size()),
                                    names.data(), values.data());
  }

  // The sample's code on failure, else 0.
  static uint32_t codeOf(apiException*& e) {
    if (!e) return 0;
    const uint32_t code = e->code;
    last_message_ = e->message;
    apiObject_destructor(e);
    e = nullptr;
    return code;
  }

  std::filesystem::path dir_;
  cv::Mat picture_;
  static inline std::string last_message_;
};

struct Released {
  void operator()(RawSampleImpl* s) const {
    if (s) apiObject_destructor(s);
  }
};
using SamplePtr = std::unique_ptr<RawSampleImpl, Released>;

TEST_F(ManualCapturerTest, EyesWithoutFittersGiveOneFrontalSample) {
  const auto capturer = make("<DONOTHING>1</DONOTHING>\n");
  apiException* e = nullptr;
  const SamplePtr sample(capturer->manualCapture(picture_.data, 640, 480, 2, false, -1, -1, -1, -1,
                                                 10, 20, 30, 20, &e));
  ASSERT_EQ(codeOf(e), 0u) << last_message_;
  ASSERT_TRUE(sample);
  int x = 0, y = 0, w = 0, h = 0;
  sample->getRectangle(x, y, w, h, &e);
  // Centre (20, 20), 60 wide: the sample's integer box spans -10 to 50
  // inclusive.
  EXPECT_EQ(x, -10);
  EXPECT_EQ(y, -10);
  EXPECT_EQ(w, 61);
  EXPECT_EQ(h, 61);
  float yaw = 1, pitch = 1, roll = 1;
  sample->getAngles(yaw, pitch, roll, &e);
  EXPECT_EQ(yaw, 0);
  EXPECT_EQ(pitch, 0);
  EXPECT_EQ(roll, 0);
  EXPECT_EQ(sample->getScore(&e), 1.0f);
  EXPECT_EQ(sample->getType(&e), 0);
  EXPECT_EQ(codeOf(e), 0u) << last_message_;
}

TEST_F(ManualCapturerTest, PointCountsAndFixedRefusals) {
  const auto capturer = make("<DONOTHING>1</DONOTHING>\n");
  struct Case {
    int count;
    uint32_t code;
    const char* why;
  };
  const Case cases[] = {
      {3, 0x87eb4646, "not an accepted point set"},
      {21, 0, "fda points"},
      {31, 0, "lbf 29 points"},
      {47, 0, "esr points"},
      {70, 0, "lbf 68 points"},
      {101, 0, "lbf 68 and 29 points through the 68-point builder"},
      {470, 0, "mesh points"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<float> points;
    for (int i = 0; i < c.count; ++i) {
      points.push_back(100.0f + static_cast<float>(i % 20) * 5);
      points.push_back(100.0f + static_cast<float>(i / 20) * 5);
      points.push_back(static_cast<float>(i));
    }
    apiException* e = nullptr;
    const SamplePtr sample(capturer->manualCapture(picture_.data, 640, 480, 2, false, -1, -1, -1,
                                                   -1, points.data(), c.count, &e));
    EXPECT_EQ(codeOf(e), c.code) << last_message_;
    EXPECT_EQ(sample != nullptr, c.code == 0);
  }

  // Eyes a pixel apart leave a face under ten pixels.
  apiException* e = nullptr;
  SamplePtr(capturer->manualCapture(picture_.data, 640, 480, 2, false, -1, -1, -1, -1, 100, 100,
                                    101, 100, &e));
  EXPECT_EQ(codeOf(e), 0x09cbab10u);
  const float close[] = {100, 100, 0, 101, 100, 0};
  SamplePtr(
      capturer->manualCapture(picture_.data, 640, 480, 2, false, -1, -1, -1, -1, close, 2, &e));
  EXPECT_EQ(codeOf(e), 0x9c198240u);

  capturer->setParameter("any", 1, &e);
  EXPECT_EQ(codeOf(e), 0xbc76fb8fu);
  EXPECT_EQ(capturer->getType(&e), 0);
  capturer->resetHistory(&e);
  EXPECT_EQ(codeOf(e), 0u);
}

TEST_F(ManualCapturerTest, ConstructionRefusalsNameTheMissingKey) {
  struct Case {
    const char* members;
    const char* text;
  };
  const Case cases[] = {
      {"",
       "Assertion '!fitter_type.empty()' failed (error creating ManualCapturer: fitter_type "
       "not specified ), error code: 0x4569c640."},
      {"<fitter_type>fda</fitter_type>\n",
       "Assertion '!fda_file.empty()' failed (error creating ManualCapturer: fda_file not "
       "specified ), error code: 0x16b54ef2."},
      {"<fitter_type>doublelbf</fitter_type>\n",
       "Assertion '!lbf_fitter1.empty()' failed (error creating Capturer: lbf_fitter1_file not "
       "specified ), error code: 0xbca75ab0."},
      {"<fitter_type>doublelbf</fitter_type>\n<lbf_fitter1_file>a</lbf_fitter1_file>\n",
       "Assertion '!lbf_fitter2.empty()' failed (error creating Capturer: lbf_fitter2_file not "
       "specified ), error code: 0x950d460c."},
      {"<fitter_type>mesh</fitter_type>\n",
       "Assertion '!mesh_file.empty()' failed (error creating Capturer: mesh_file not specified "
       "), error code: 0xad8fb712."},
      {"<fitter_type>esr</fitter_type>\n",
       "Error 'error creating Capturer: wrong fitter_type', error code: 0xa2743080."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.members);
    try {
      make(c.members);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
      EXPECT_STREQ(error.what(), c.text);
    }
  }
}

// The implementation's own operations, for what the C entries never pass.
struct DirectManualCapturer : ManualCapturer {
  using ManualCapturer::manualCapture;
  using ManualCapturer::ManualCapturer;
};

TEST_F(ManualCapturerTest, MeshPointsKeepDepthAndEmptyListsAreRefused) {
  const auto capturer = make("<DONOTHING>1</DONOTHING>\n");
  // 470 points on a 47 x 10 grid, z the point's index.
  std::vector<float> points;
  for (int i = 0; i < 470; ++i) {
    points.push_back(100.0f + static_cast<float>(i % 47) * 4);
    points.push_back(150.0f + static_cast<float>(i / 47) * 6);
    points.push_back(static_cast<float>(i));
  }
  apiException* e = nullptr;
  const SamplePtr sample(capturer->manualCapture(picture_.data, 640, 480, 2, false, -1, -1, -1, -1,
                                                 points.data(), 470, &e));
  ASSERT_EQ(codeOf(e), 0u) << last_message_;
  const RawSample& made = RawSample::cast(*sample);
  const VudKeyPoints& kp = made.getKeypoints();
  EXPECT_EQ(kp.points_source, VudKeyPoints::PS_MESH);
  ASSERT_EQ(kp.points.size(), 470u);
  for (size_t i = 0; i < kp.points.size(); ++i) EXPECT_EQ(kp.points[i].z, double(i)) << i;
  // x from 100 to 284, y from 150 to 204, whatever the depth.
  EXPECT_EQ(made.getRRect().center, cv::Point2f(192, 177));
  EXPECT_EQ(made.getRRect().size, cv::Size2f(184, 54));

  // An empty list reaches only a direct caller; the C entry stops it first.
  const unsigned char garbage[] = {1, 2, 3};
  SamplePtr(capturer->manualCapture(garbage, 3, points.data(), 0, &e));
  EXPECT_EQ(codeOf(e), 0xdcf22db2u) << last_message_;
  const std::string path = write("<DONOTHING>1</DONOTHING>\n");
  const cv::FileStorage file(path, cv::FileStorage::READ);
  DirectManualCapturer direct(OverriddenConfig(file, 0, nullptr, nullptr), "");
  try {
    direct.manualCapture(imaget::ImageT::makeFromMat(picture_, false, false), {});
    ADD_FAILURE() << "accepted";
  } catch (const vud::utils::rassert::Error& error) {
    EXPECT_EQ(error.code, 0x87eb4646u);
    EXPECT_STREQ(error.what(),
                 "Assertion 'points.size() == points_set_sizes::mesh_points_count || "
                 "points.size() == points_set_sizes::fda_points_count || points.size() == "
                 "points_set_sizes::only_eyes_points_count || points.size() == "
                 "points_set_sizes::esr_points_count || points.size() == "
                 "points_set_sizes::lbf_29_points_count || points.size() == "
                 "points_set_sizes::lbf_68_points_count || points.size() == "
                 "points_set_sizes::lbf_68_29_points_count' failed (Capturer::manualCapture "
                 "error: wrong points count ), error code: 0x87eb4646.");
  }
}

TEST_F(ManualCapturerTest, DownscaleKeyGivesTheDownscaledCopy) {
  cv::Mat large(1200, 1600, CV_8UC3);
  cv::randu(large, 0, 255);
  const auto eyes = [&](std::unique_ptr<CapturerImpl> capturer) {
    apiException* e = nullptr;
    SamplePtr sample(capturer->manualCapture(large.data, 1600, 1200, 2, false, -1, -1, -1, -1, 700,
                                             500, 900, 500, &e));
    EXPECT_EQ(codeOf(e), 0u) << last_message_;
    return sample;
  };
  const char* key = "downscale_rawsamples_to_preferred_size";
  const SamplePtr kept = eyes(make("<DONOTHING>1</DONOTHING>\n", {key}, {0}));
  const SamplePtr small = eyes(make("<DONOTHING>1</DONOTHING>\n", {key}, {1}));
  ASSERT_TRUE(kept && small);
  const auto image = [](const SamplePtr& s) { return RawSample::cast(*s).getImage(); };
  EXPECT_EQ(image(kept)->cols, 1600);
  EXPECT_EQ(image(kept)->rows, 1200);
  const RawSample expected = RawSample::cast(*kept).downscaleToPreferredSize();
  EXPECT_LT(image(small)->cols, 1600);
  EXPECT_EQ(image(small)->cols, expected.getImage()->cols);
  EXPECT_EQ(image(small)->rows, expected.getImage()->rows);
}

// Capturer files of the test engine root, with the fitters' models.
class ManualFitTest : public engine_testing::FitterModelsTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FitterModelsTest::SetUp());
    astronaut_ = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(astronaut_.empty());
    const std::vector<cv::Rect> faces = vud::testing::cascadeFaces(astronaut_);
    ASSERT_EQ(faces.size(), 1u);
    face_ = faces[0];
    std::vector<cv::Rect> eyes = vud::testing::cascadeEyes(astronaut_, face_);
    ASSERT_EQ(eyes.size(), 2u);
    if (eyes[0].x > eyes[1].x) std::swap(eyes[0], eyes[1]);
    left_ = (eyes[0].tl() + eyes[0].br()) / 2;
    right_ = (eyes[1].tl() + eyes[1].br()) / 2;
  }

  std::unique_ptr<CapturerImpl> make(const std::string& file) const {
    return Capturer::createCapturer((root_ + "/conf/facerec/" + file).c_str(), 0, nullptr, nullptr);
  }
  // The capturer's sample of the astronaut from these eyes; null on failure,
  // with the error's code in `code`.
  SamplePtr fromEyes(CapturerImpl& capturer, cv::Point2f left, cv::Point2f right,
                     uint32_t& code) const {
    apiException* e = nullptr;
    SamplePtr sample(capturer.manualCapture(astronaut_.data, astronaut_.cols, astronaut_.rows, 2,
                                            false, -1, -1, -1, -1, left.x, left.y, right.x, right.y,
                                            &e));
    code = e ? e->code : 0;
    if (e) {
      message_ = e->message;
      apiObject_destructor(e);
    }
    return sample;
  }
  imaget::ImageT::Ptr image() const {
    return imaget::ImageT::makeFromMat(astronaut_, false, false);
  }
  float scale() const { return static_cast<float>(std::max(astronaut_.rows, astronaut_.cols)); }

  cv::Mat astronaut_;
  cv::Rect face_;
  cv::Point2f left_, right_;
  mutable std::string message_;
};

TEST_F(ManualFitTest, MeshFitsTheAstronautFromHerEyes) {
  if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  const auto capturer = make("manual_capturer_mesh.xml");
  uint32_t code = 0;
  const SamplePtr sample = fromEyes(*capturer, left_, right_, code);
  ASSERT_EQ(code, 0u) << message_;
  const RawSample& made = RawSample::cast(*sample);
  const VudKeyPoints& kp = made.getKeypoints();
  EXPECT_EQ(kp.points_source, VudKeyPoints::PS_MESH);
  ASSERT_EQ(kp.points.size(), 470u);
  // The face as the ULD detector finds it, (179, 63) - (269, 173), with a
  // tenth of its size as margin.
  const cv::Rect2d around(170, 52, 108, 132);
  for (const auto& p : kp.points) EXPECT_TRUE(around.contains({p.x, p.y})) << p.x << ", " << p.y;

  // The angles are the fit's pose, in degrees.
  const vud::fitter::CNNFitter fitter(vud::fitter::IFitter::FITTER_MESH, mesh(), false, false);
  const auto pose = fitter.fit(image(), scale(), left_, right_)->getPose();
  const RawSample::Angles angles = made.getAngles();
  EXPECT_NEAR(angles.yaw, pose.yaw * 180 / CV_PI, 1e-3);
  EXPECT_NEAR(angles.pitch, pose.pitch * 180 / CV_PI, 1e-3);
  EXPECT_NEAR(angles.roll, pose.roll * 180 / CV_PI, 1e-3);
  EXPECT_NE(angles.yaw, 0.0f);
  apiException* e = nullptr;
  EXPECT_EQ(sample->getScore(&e), kp.face_visibility_score);
  EXPECT_EQ(e, nullptr);
}

TEST_F(ManualFitTest, DoubleLbfCombinesTheFirstFittersFeaturesWithTheSecondsPoints) {
  const auto capturer = make("manual_capturer_doublelbf.xml");
  uint32_t code = 0;
  const SamplePtr sample = fromEyes(*capturer, left_, right_, code);
  ASSERT_EQ(code, 0u) << message_;
  const VudKeyPoints& kp = RawSample::cast(*sample).getKeypoints();
  EXPECT_EQ(kp.points_source, VudKeyPoints::PS_LBF68_29);

  const auto fitted = [&](const char* model) {
    return vud::fitter::LbfFitter(engine_testing::lbfFixture(model))
        .fit(image(), scale(), left_, right_)
        ->getKeyPoints()
        .points;
  };
  const auto first = fitted("lbf68_zero.model");
  const auto second = fitted("lbf29_zero.model");
  ASSERT_EQ(kp.points.size(), first.size() + second.size());
  for (size_t i = 0; i < kp.points.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& expected = i < first.size() ? first[i] : second[i - first.size()];
    EXPECT_EQ(kp.points[i].x, expected.x);
    EXPECT_EQ(kp.points[i].y, expected.y);
    EXPECT_EQ(kp.points[i].feature, i < first.size() ? expected.feature : -1);
  }
  EXPECT_EQ(kp.feature2index[VudKeyPoints::FF_LEFT_EYE], 68);

  // Eyes a pixel apart at the picture's edge fit a face whose region, cut
  // at the edge, is under ten pixels wide.
  EXPECT_EQ(fromEyes(*capturer, {1, 100}, {2, 100}, code), nullptr);
  EXPECT_EQ(code, 0xaa171378u);
  const std::string text =
      "Assertion '!fail_low_size' failed (Capturer::manualCapture error: too low size ), error "
      "code: 0xaa171378.";
  EXPECT_EQ(message_.substr(0, text.size()), text);
}

TEST_F(ManualFitTest, FdaBuildsFromItsModelFile) {
  const auto capturer = make("manual_capturer_fda.xml");
  uint32_t code = 0;
  const SamplePtr sample = fromEyes(*capturer, left_, right_, code);
  ASSERT_EQ(code, 0u) << message_;
  EXPECT_EQ(RawSample::cast(*sample).getKeypoints().points_source, VudKeyPoints::PS_FDA);
}

TEST_F(ManualFitTest, TheClientWrappersCaptureIsRefused) {
  const auto service =
      deze::RorurudAreravo::createService(root_ + "/lib/vardorec.so", root_ + "/conf/facerec");
  const auto capturer = service->createCapturer(deze::Config("manual_capturer_eyes.xml"));
  try {
    capturer->capture(deze::RawImage(astronaut_.cols, astronaut_.rows, deze::IRawImage::FORMAT_BGR,
                                     astronaut_.data));
    ADD_FAILURE() << "nothing thrown";
  } catch (const deze::Error& error) {
    EXPECT_EQ(error.code, 0x7578920au);
    const std::string text =
        "Error 'Capturer::capture not implemented in manual_capturer', error code: 0x7578920a.";
    EXPECT_EQ(error.message.substr(0, text.size()), text);
  }
}

}  // namespace deze::facerec::manual_capturer_test
