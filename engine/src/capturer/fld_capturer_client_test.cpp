// The still-image capturer as a client reaches it: a service over the test
// engine root, whose conf/facerec/ holds its configurations and whose
// keys.json its models' key blocks; through the client wrapper for the
// network detectors, through the engine's C entries for the head tracker.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "api/api_object.h"
#include "capturer_c_caller.h"
#include "capturer_samples.h"
#include "deze/dll_handle.h"
#include "deze/service.h"
#include "engine_root_keys.h"
#include "engine_root_test.h"
#include "face_tracker_test_access.h"
#include "fld_capturer_test_access.h"
#include "moving_face_clip.h"
#include "vud/testing/face_reference.h"

namespace deze::facerec::fld_capturer_client_test {
namespace {

// Both boxes are taken to doubles, so the centre of b keeps its half pixel: a 5 by 5 box at the
// origin has its centre at (2.5, 2.5). The test asks this both ways round, which accepts boxes of
// different sizes as long as each covers the middle of the other.
bool holdsCentre(const cv::Rect& a, const cv::Rect& b) {
  return cv::Rect2d(a).contains((cv::Point2d(b.tl()) + cv::Point2d(b.br())) * 0.5);
}

cv::Rect rectangleOf(const deze::RawSample& sample) {
  const auto r = sample.getRectangle();
  return {r.x, r.y, r.width, r.height};
}

class FldCapturerClient : public engine_testing::EngineRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineRootTest::SetUp());
    // Takes root_, so it is made only once the base fixture's SetUp has run without a fatal
    // failure.
    keys_ = std::make_unique<engine_testing::EngineRootKeys>(root_);
  }
  void TearDown() override {
    // Let go before the base fixture is torn down, the reverse of the order in SetUp.
    keys_.reset();
    EngineRootTest::TearDown();
  }

  light_shared_ptr<deze::Capturer> capturer(const char* config) const {
    // The service is a local and its handle ends with this function. The tests go on using the
    // returned capturer without it.
    const auto service =
        deze::RorurudAreravo::createService(root_ + "/lib/vardorec.so", root_ + "/conf/facerec");
    return service->createCapturer(deze::Config(config));
  }

  cv::Mat picture(const char* name) const {
    // imread gives an empty image, not an exception, for a file it cannot read. The check names
    // the file but does not stop the test.
    const cv::Mat image = cv::imread(pictures_ + "/" + name, cv::IMREAD_COLOR);
    EXPECT_FALSE(image.empty()) << name;
    return image;
  }

  // PNG keeps the pixels exactly, which is why the encoded picture and the raw pixels can be held
  // to the same face rectangle, without a tolerance.
  static std::vector<uint8_t> bytesOf(const cv::Mat& image) {
    std::vector<uint8_t> png;
    cv::imencode(".png", image, png);
    return png;
  }

  std::unique_ptr<engine_testing::EngineRootKeys> keys_;
};

TEST_F(FldCapturerClient, TheAstronautThroughBothDetectors) {
  const cv::Mat astronaut = picture("astronaut.png");
  const std::vector<cv::Rect> cascade = vud::testing::cascadeFaces(astronaut);
  ASSERT_EQ(cascade.size(), 1u);
  const std::vector<uint8_t> png = bytesOf(astronaut);
  for (const char* config : {"fld_capturer_uld_fda.xml", "fld_capturer_blf_fda.xml"}) {
    SCOPED_TRACE(config);
    const auto capturer = this->capturer(config);
    const auto samples = capturer->capture(png.data(), png.size());
    ASSERT_EQ(samples.size(), 1u);
    const cv::Rect face = rectangleOf(*samples[0]);
    EXPECT_TRUE(holdsCentre(face, cascade[0]) && holdsCentre(cascade[0], face))
        << face << " " << cascade[0];
    const auto left = samples[0]->getLeftEye();
    const auto right = samples[0]->getRightEye();
    EXPECT_TRUE(cv::Rect2f(face).contains({left.x, left.y}) &&
                cv::Rect2f(face).contains({right.x, right.y}))
        << face << " (" << left.x << ", " << left.y << ") (" << right.x << ", " << right.y << ")";
    // The left eye is the one further left in the picture.
    EXPECT_LT(left.x, right.x);
    // The raw pixels give the same face.
    const auto raw = capturer->capture(deze::RawImage(astronaut.cols, astronaut.rows,
                                                      deze::IRawImage::FORMAT_BGR, astronaut.data));
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(rectangleOf(*raw[0]), face);
  }
}

TEST_F(FldCapturerClient, NoCatFaceAndGarbageIsAnError) {
  const auto uld = capturer("fld_capturer_uld_fda.xml");
  const std::vector<uint8_t> chelsea = bytesOf(picture("chelsea.png"));
  // An image without a face is a normal result, an empty list; only bytes that cannot be decoded
  // throw.
  EXPECT_TRUE(uld->capture(chelsea.data(), chelsea.size()).empty());

  const std::vector<uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  try {
    uld->capture(garbage.data(), garbage.size());
    // Does not throw by default, so the catch below is not entered and the test ends here as
    // failed.
    ADD_FAILURE() << "nothing thrown";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0x9fc40b20u) << e.what();
    EXPECT_NE(std::string(e.what()).find("Capturer::capture: image decode failed"),
              std::string::npos)
        << e.what();
  }
}

// The head tracker behind the engine's C entries: the occluder clip frame
// by frame at a 30 fps pace of the tracker's clock, the face keeping its id
// through the cover.
TEST_F(FldCapturerClient, TheHeadTrackerKeepsItsIdThroughTheCover) {
  if (!std::ifstream(root_ + "/share/fitters/mesh.model").good())
    GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  constexpr int kFrames = 60;
  constexpr int kFirstCovered = 30;
  constexpr int kLastCovered = 44;
  std::vector<engine_testing::ClipFrame> clip =
      engine_testing::movingFaceClip(picture("astronaut.png"), kFrames, 3, kFrames);
  engine_testing::occludeFace(clip, kFirstCovered, kLastCovered);
  std::vector<unsigned char> pixels;
  for (const auto& frame : clip) {
    // The bytes are copied from datastart to dataend in one piece. Rows with padding between them
    // would shift all later pixels, so the frame has to be continuous.
    ASSERT_TRUE(frame.image.isContinuous() && frame.image.type() == CV_8UC3);
    pixels.insert(pixels.end(), frame.image.datastart, frame.image.dataend);
  }

  auto table = light_shared_ptr<deze::import::DllHandle>::make();
  deze::import::fillEntryTable(*table);
  void* e = nullptr;
  void* service = table->RorurudAreravo_constructor2((root_ + "/conf/facerec").c_str(), "",
                                                     (root_ + "/lib/vardorec.so").c_str(), &e);
  ASSERT_EQ(e, nullptr);
  void* capturer = table->RorurudAreravo_createCapturerE(
      service, (root_ + "/conf/facerec/fld_capturer_vud_tracker.xml").c_str(), 0, nullptr,
      nullptr, &e);
  ASSERT_EQ(e, nullptr);
  const CCallerCapturerEntries entries = engine_testing::cCallerEntries(*table);
  std::vector<void*> received;
  const CCallerSamples samples = engine_testing::cCallerSamples(received);
  // The tracker's clock moves 1/30 s a frame.
  int64_t now = 1000000;
  // The handle goes back to apiObject first and is cast down from there. The cast to the tracker's
  // class is by reference, so another detector throws std::bad_cast. The clock set below reads
  // `now` by reference, so `now` has to outlive the capturer, which is destroyed further down.
  auto& tracker = dynamic_cast<vud::FaceTrackerAndLandmarksDetector&>(
      FLDCapturerTestAccess::detector(*dynamic_cast<CapturerImpl*>(static_cast<apiObject*>(capturer))));
  vud::FaceTrackerAdapterInternals::headTracker(vud::FaceTrackerAdapterInternals::separate(tracker))
      .setClockForTesting({[&now] { return now; }, 30000.0});

  const int width = clip[0].image.cols;
  const int height = clip[0].image.rows;
  const size_t frame_bytes = pixels.size() / kFrames;
  std::vector<int> counts(kFrames);
  // Room for four ids a frame, 240 in all, though no more than one is expected.
  std::vector<int> ids(kFrames * 4);
  uint32_t code = 0;
  int failed = 0;
  int stored = 0;
  // The clock runs at 30000 ticks a second and moves after the capture: frame 0 is seen at
  // 1000000, frame 1 at 1001000. The loop ends at the first failed call, whose error is in `code`.
  for (int f = 0; f < kFrames && failed == 0; ++f, now += 1000) {
    // One frame a call. The ids are appended behind those already stored, and the room passed
    // shrinks by the same number.
    failed = cCallerCaptureFrames(&entries, capturer, pixels.data() + f * frame_bytes, width,
                                  height, 1, &samples, &counts[f], ids.data() + stored,
                                  static_cast<int>(ids.size()) - stored, &code);
    stored += counts[f];
  }
  // Both handles are released before the result is asserted, so a failed capture frees them too;
  // the capturer goes before its service.
  table->apiObject_destructor(capturer);
  table->apiObject_destructor(service);
  ASSERT_EQ(failed, 0) << std::hex << code;

  // From the first detection on, one sample a frame with id 0; behind the
  // cover the lost head gives none.
  size_t next = 0;
  int first = -1;
  for (int f = 0; f < kFrames; ++f) {
    SCOPED_TRACE(f);
    if (first < 0 && counts[f] > 0) first = f;
    const bool covered = f >= kFirstCovered && f <= kLastCovered;
    if (first >= 0 && !covered) {
      EXPECT_EQ(counts[f], 1);
    }
    EXPECT_LE(counts[f], 1);
    // The ids lie one after another without gaps for empty frames, so `next` moves only by the
    // frame's own count.
    for (int i = 0; i < counts[f]; ++i) EXPECT_EQ(ids[next++], 0);
  }
  ASSERT_GE(first, 0);
  EXPECT_LE(first, 3) << "found by the first detections";
  EXPECT_EQ(counts[kFrames - 1], 1) << "back after the cover";
}

}  // namespace
}  // namespace deze::facerec::fld_capturer_client_test
