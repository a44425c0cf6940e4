#include "capturer/manual_capturer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "api/api_object.h"
#include "sample/raw_sample.h"

namespace deze::facerec::manual_capturer_test {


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

  std::unique_ptr<CapturerImpl> make(const std::string& members) const {
    const std::string path = (dir_ / "manual.xml").string();
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                        << "<capturer_impl_name>manual_capturer</capturer_impl_name>\n"
                        << members << "</opencv_storage>\n";
    return Capturer::createCapturer(path.c_str(), 0, nullptr, nullptr);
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

}  // namespace deze::facerec::manual_capturer_test
