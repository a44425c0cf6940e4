// The engine's own ULD and BLF detectors behind the stand-in capturer, seen
// through the client wrapper: a service over the test engine root, whose
// share/engine_detectors/ holds the detectors' test models.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "deze/service.h"
#include "engine_root_test.h"
#include "standins/standins.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/face_reference.h"

namespace deze::facerec::standins {
namespace {

bool holdsCentre(const cv::Rect& a, const cv::Rect& b) {
  return cv::Rect2d(a).contains((cv::Point2d(b.tl()) + cv::Point2d(b.br())) * 0.5);
}

cv::Rect rectangleOf(const deze::RawSample& sample) {
  const auto r = sample.getRectangle();
  return {r.x, r.y, r.width, r.height};
}

class EngineDetectorsCapturerTest : public engine_testing::EngineRootTest {
 protected:
  void SetUp() override {
    EngineRootTest::SetUp();
    vud::modules::model_keys::loadFile(root_ + "/share/engine_detectors/keys.json");
  }
  void TearDown() override {
    vud::modules::model_keys::clear();
    EngineRootTest::TearDown();
  }

  light_shared_ptr<deze::Capturer> capturer(const char* config) const {
    const auto service =
        deze::RorurudAreravo::createService(root_ + "/lib/vardorec.so", root_ + "/conf/facerec");
    return service->createCapturer(deze::Config(config));
  }

  cv::Mat picture(const char* name) const {
    const cv::Mat image = cv::imread(pictures_ + "/" + name, cv::IMREAD_COLOR);
    EXPECT_FALSE(image.empty()) << name;
    return image;
  }

  static std::vector<uint8_t> bytesOf(const cv::Mat& image) {
    std::vector<uint8_t> png;
    cv::imencode(".png", image, png);
    return png;
  }

  const kinds::Scoped kind_ = installUldCapturer();
};

TEST_F(EngineDetectorsCapturerTest, TheAstronautThroughBothDetectors) {
  const cv::Mat astronaut = picture("astronaut.png");
  const std::vector<cv::Rect> cascade = vud::testing::cascadeFaces(astronaut);
  ASSERT_EQ(cascade.size(), 1u);
  const std::vector<uint8_t> png = bytesOf(astronaut);
  for (const char* config :
       {"standin_capturer_engine_uld.xml", "standin_capturer_engine_blf.xml"}) {
    SCOPED_TRACE(config);
    const auto capturer = this->capturer(config);
    const auto samples = capturer->capture(png.data(), png.size());
    ASSERT_EQ(samples.size(), 1u);
    const cv::Rect face = rectangleOf(*samples[0]);
    EXPECT_TRUE(holdsCentre(face, cascade[0]) && holdsCentre(cascade[0], face))
        << face << " " << cascade[0];
    if (std::string(config) == "standin_capturer_engine_blf.xml") {
      const auto left = samples[0]->getLeftEye();
      const auto right = samples[0]->getRightEye();
      EXPECT_TRUE(cv::Rect2f(face).contains({left.x, left.y}) &&
                  cv::Rect2f(face).contains({right.x, right.y}))
          << face << " (" << left.x << ", " << left.y << ") (" << right.x << ", " << right.y << ")";
      EXPECT_LT(left.x, right.x);
    }
    // The raw pixels give the same face.
    const auto raw = capturer->capture(deze::RawImage(astronaut.cols, astronaut.rows,
                                                      deze::IRawImage::FORMAT_BGR, astronaut.data));
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(rectangleOf(*raw[0]), face);
  }
}

TEST_F(EngineDetectorsCapturerTest, NoCatFaceAndGarbageIsAnError) {
  const auto uld = capturer("standin_capturer_engine_uld.xml");
  const std::vector<uint8_t> chelsea = bytesOf(picture("chelsea.png"));
  EXPECT_TRUE(uld->capture(chelsea.data(), chelsea.size()).empty());

  const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  try {
    uld->capture(garbage.data(), garbage.size());
    ADD_FAILURE() << "nothing thrown";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x9fc40b20u) << e.what();
    EXPECT_NE(std::string(e.what()).find("Capturer::capture: image decode failed"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace deze::facerec::standins
