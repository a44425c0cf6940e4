/*
 * Runs a capturer over real photographs and checks that the faces it hands back lie where they are
 * on the original frame. Each picture goes through the C-style capture call, whose callback
 * gathers the samples into a Captured, and their rectangles are then compared in frame
 * coordinates. The capturer is created from a service that is destroyed before the first capture,
 * so all the captures here depend on what the capturer holds itself. The last test covers the
 * failing path, where creating the capturer must report a particular error code.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "engine_root_test.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "service/implementer.h"
#include "service/rorurud_areravo.h"
#include "standins/standins.h"

namespace deze::facerec::standins {
namespace {

// Counts the callback's runs apart from the samples, so that "called with no faces" and "not
// called" stay different results. The samples are owned here and go away with the struct.
struct Captured {
  int calls = 0;
  std::vector<std::unique_ptr<RawSampleImpl>> samples;
};

// The callback passed to the capturer; context is the Captured to fill. Each void pointer is
// turned back into apiObject first and only then cast down, because the compiler can adjust the
// address for the derived class only from the right base type. The unique_ptr takes over each
// sample.
void collect(void* context, void* const* samples, int count) {
  auto* captured = static_cast<Captured*>(context);
  ++captured->calls;
  for (int i = 0; i < count; ++i)
    captured->samples.emplace_back(
        static_cast<RawSampleImpl*>(static_cast<apiObject*>(samples[i])));
}

Captured capture(CapturerImpl& capturer, const cv::Mat& bgr) {
  Captured captured;
  apiException* e = nullptr;
  // Only the data pointer, width and height are passed, with no row step, so bgr must be
  // continuous. Matrices fresh from imread or hconcat are; a region cut from a wider one is not.
  capturer.capture(bgr.data, bgr.cols, bgr.rows, 2, false, -1, -1, -1, -1, &captured, collect, &e);
  // The message belongs to the exception, so it is read before the exception is destroyed on the
  // next line.
  EXPECT_EQ(e, nullptr) << (e ? e->message : "");
  apiObject_destructor(e);
  // One call is expected whatever the number of faces, even for a picture without any.
  EXPECT_EQ(captured.calls, 1);
  return captured;
}

// The face's rectangle on the frame, as the sample reports it.
cv::Rect2f onFrame(const RawSampleImpl& sample) {
  int x = 0, y = 0, width = 0, height = 0;
  apiException* e = nullptr;
  sample.getRectangle(x, y, width, height, &e);
  EXPECT_EQ(e, nullptr);
  apiObject_destructor(e);
  return cv::Rect2f(static_cast<float>(x), static_cast<float>(y), static_cast<float>(width),
                    static_cast<float>(height));
}

// The picture placed twice side by side is scaled otherwise into the
// networks' input, so its boxes differ a little more from the single one's.
void expectCentreNear(const cv::Rect2f& found, const cv::Rect2f& expected) {
  // Centres may be 10 pixels apart on each axis. For the face at (179, 63) sized 90 x 110 the
  // centre is (224, 118), so a found centre x from 214 to 234 passes.
  EXPECT_NEAR(found.x + found.width / 2, expected.x + expected.width / 2, 10);
  EXPECT_NEAR(found.y + found.height / 2, expected.y + expected.height / 2, 10);
}

void expectNear(const cv::Rect2f& found, const cv::Rect2f& expected) {
  // Comparing all four edges bounds place and size together: for that same face the right edge
  // must be within 4 of 269 and the bottom within 4 of 173.
  EXPECT_NEAR(found.x, expected.x, 4);
  EXPECT_NEAR(found.y, expected.y, 4);
  EXPECT_NEAR(found.x + found.width, expected.x + expected.width, 4);
  EXPECT_NEAR(found.y + found.height, expected.y + expected.height, 4);
}

class UldCapturerTest : public engine_testing::EngineRootTest {
 protected:
  // A capturer from a service that is gone by the time it is returned.
  std::unique_ptr<CapturerImpl> capturerOfAServiceGone(int overrides, const char* const* names,
                                                       const double* values) {
    void* out = nullptr;
    void* service = capi::Implementer::RorurudAreravo_constructor2(
        (root_ + "/conf/facerec").c_str(), nullptr, (root_ + "/lib/vardorec.so").c_str(), &out);
    // A fatal ASSERT needs a function returning void, so this helper records the failure and
    // returns null; the tests assert on the returned pointer.
    EXPECT_NE(service, nullptr);
    if (!service) return nullptr;
    const auto* impl = static_cast<const RorurudAreravoImpl*>(static_cast<apiObject*>(service));
    apiException* e = nullptr;
    std::unique_ptr<CapturerImpl> capturer(impl->createCapturer(
        (root_ + "/conf/facerec/standin_capturer.xml").c_str(), overrides, names, values, &e));
    EXPECT_EQ(e, nullptr) << (e ? e->message : "");
    apiObject_destructor(e);
    apiObject_destructor(static_cast<apiObject*>(service));
    return capturer;
  }

  cv::Mat picture(const char* name) const {
    // imread reports an unreadable file as an empty Mat, not as an error, hence the empty()
    // assertions in the first test.
    return cv::imread(pictures_ + "/" + name, cv::IMREAD_COLOR);
  }
};

TEST_F(UldCapturerTest, FindsTheFacesOfTheRealPhotographs) {
  const auto log = std::make_shared<CallLog>();
  const kinds::Scoped kind = installUldCapturer(log);
  std::unique_ptr<CapturerImpl> capturer = capturerOfAServiceGone(0, nullptr, nullptr);
  ASSERT_NE(capturer, nullptr);
  const cv::Mat astronaut = picture("astronaut.png");
  const cv::Mat chelsea = picture("chelsea.png");
  ASSERT_FALSE(astronaut.empty());
  ASSERT_FALSE(chelsea.empty());
  const cv::Rect2f face(179, 63, 90, 110);

  Captured one = capture(*capturer, astronaut);
  ASSERT_EQ(one.samples.size(), 1u);
  expectNear(onFrame(*one.samples[0]), face);
  const RawSample& sample = RawSample::cast(*one.samples[0]);
  EXPECT_EQ(sample.getID(), 0);
  EXPECT_EQ(sample.getType(), RawSampleImpl::SAMPLE_TYPE_FRONTAL);
  EXPECT_EQ(sample.getKeypoints().getAllCvPoints().size(), 21u);
  apiException* e = nullptr;
  EXPECT_GE(sample.getScore(&e), 0.7f);

  EXPECT_TRUE(capture(*capturer, chelsea).samples.empty());

  cv::Mat twice;
  // The right-hand copy's face is expected at the same height, with its left edge at 179 +
  // astronaut.cols.
  cv::hconcat(astronaut, astronaut, twice);
  Captured two = capture(*capturer, twice);
  ASSERT_EQ(two.samples.size(), 2u);
  std::vector<float> lefts;
  for (const auto& s : two.samples) {
    const cv::Rect2f r = onFrame(*s);
    lefts.push_back(r.x);
    expectCentreNear(r, r.x < astronaut.cols ? face : face + cv::Point2f(astronaut.cols, 0));
  }
  // Exactly one face must start in each half. Two hits on the same copy, say at 179 and 181, would
  // pass the centre checks but give true twice here and fail.
  EXPECT_NE(lefts[0] < astronaut.cols, lefts[1] < astronaut.cols);

  // The encoded form reaches the same face.
  std::vector<uint8_t> png;
  cv::imencode(".png", astronaut, png);
  Captured encoded;
  capturer->capture(png.data(), static_cast<int>(png.size()), &encoded, collect, &e);
  ASSERT_EQ(e, nullptr);
  ASSERT_EQ(encoded.samples.size(), 1u);
  expectNear(onFrame(*encoded.samples[0]), face);

  // The samples in one, two and encoded are still alive at this point, so the destroyed count must
  // reach 1 without waiting for them.
  capturer.reset();
  EXPECT_EQ(log->destroyed, 1);
}

TEST_F(UldCapturerTest, DownscaledSamplesKeepTheirWayBackToTheFrame) {
  const kinds::Scoped kind = installUldCapturer();
  // Names and values are parallel lists, and the count of 1 passed below must match their length.
  const char* names[] = {"downscale_rawsamples_to_preferred_size"};
  const double values[] = {1};
  std::unique_ptr<CapturerImpl> capturer = capturerOfAServiceGone(1, names, values);
  ASSERT_NE(capturer, nullptr);
  const cv::Mat astronaut = picture("astronaut.png");
  cv::Mat twice;
  cv::hconcat(astronaut, astronaut, twice);
  Captured two = capture(*capturer, twice);
  ASSERT_EQ(two.samples.size(), 2u);
  for (const auto& s : two.samples) {
    RawSample copy = RawSample::cast(*s);
    // These checks show that the sample holds a cut-out: never enlarged, starting to the right of
    // the frame's left edge and narrower than one copy of the picture. The rectangle must still
    // come out in frame coordinates, so the scale and offset have to be undone correctly.
    EXPECT_LE(RawSampleTestAccess::scale(copy), 1.0);
    EXPECT_GT(RawSampleTestAccess::offset(copy).x, 0);
    EXPECT_GE(RawSampleTestAccess::offset(copy).y, 0);
    EXPECT_LT(copy.getImage()->cols, twice.cols / 2);
    const cv::Rect2f r = onFrame(*s);
    expectCentreNear(r, r.x < astronaut.cols ? cv::Rect2f(179, 63, 90, 110)
                                             : cv::Rect2f(179 + astronaut.cols, 63, 90, 110));
  }
}

// The first load of the runtime decides its library for the process, so the
// check runs in a process of its own.
TEST_F(UldCapturerTest, AnOnnxFolderOutsideTheAllowedOnesFailsTheFirstLoad) {
  // In this style the child starts the test program afresh and runs this test up to the death
  // statement, so it inherits no runtime that an earlier test loaded. A plain fork would.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const kinds::Scoped kind = installUldCapturer();
  // The child exits with 0 only for the expected code, and the code is also printed so that a
  // mismatch can be read in the failure text. _Exit ends the process without running static
  // destructors.
  EXPECT_EXIT(
      {
        void* out = nullptr;
        void* service = capi::Implementer::RorurudAreravo_constructor2(
            (root_ + "/conf/facerec").c_str(), nullptr, "/nonexistent/engine/lib/vardorec.so",
            &out);
        const auto* impl = static_cast<const RorurudAreravoImpl*>(static_cast<apiObject*>(service));
        apiException* e = nullptr;
        impl->createCapturer((root_ + "/conf/facerec/standin_capturer.xml").c_str(), 0, nullptr,
                             nullptr, &e);
        std::fprintf(stderr, "code 0x%08x\n", e ? e->code : 0u);
        std::_Exit(e && e->code == 0x032ad038u ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "code 0x032ad038");
}

}  // namespace
}  // namespace deze::facerec::standins
