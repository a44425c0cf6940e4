// The infrared liveness estimator as a user of the engine reaches it: made
// by the service from the test engine root's ir_liveness_cnn.xml, called
// through the filled entry table with the caller's IR buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "api/api_object.h"
#include "deze/dll_handle.h"
#include "ir_liveness_test_root.h"
#include "raw_sample_test_access.h"
#include "sample/raw_sample.h"
#include "service_entries_test.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/temp_dir.h"

namespace deze::facerec::ir_liveness_entries_test {
namespace {

constexpr int kRows = 480, kCols = 640;
const std::string kEnding = " wrap code: 0x92633481. sdk version: 3.22.2.";

struct Call {
  int verdict;
  uint32_t code;
  std::string text;
};

class IRLivenessEntries : public engine_testing::ServiceEntriesTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceEntriesTest::SetUp());
    vud::modules::model_keys::loadFile(root_ + "/keys.json");
    ASSERT_NO_FATAL_FAILURE(engine_testing::addFdaKeyBlock());
    // The astronaut's grey picture in the top left of a 480 x 640 frame.
    frame_ = cv::Mat::zeros(kRows, kCols, CV_8UC1);
    const cv::Mat picture = engine_testing::irPicture();
    picture.rowRange(0, kRows).copyTo(frame_.colRange(0, picture.cols));
    sample_ = std::make_unique<RawSample>(engine_testing::sampleWith(
        engine_testing::irLandmarks(root_ + "/share/fitters/fda.model", frame_)));
  }
  void TearDown() override {
    ServiceEntriesTest::TearDown();
    vud::modules::model_keys::clear();
  }

  void* make(const std::string& path) {
    void* e = nullptr;
    void* estimator = t_->RorurudAreravo_createIRLivenessEstimatorE(service_, path.c_str(), 0,
                                                                    nullptr, nullptr, &e);
    EXPECT_EQ(engine_testing::takeError(e).second, "");
    if (estimator) made_.push_back(estimator);
    return estimator;
  }
  void* make() { return make(root_ + "/conf/facerec/ir_liveness_cnn.xml"); }

  Call estimate(void* estimator, const RawSample& sample, int rows, const void* data,
                int stride = 0) {
    void* e = nullptr;
    Call call{};
    call.verdict = t_->IRLivenessEstimator_estimateLiveness(
        estimator, static_cast<const apiObject*>(&sample), rows, kCols, 1, 2, 3, 4, 5, 6,
        static_cast<const uint16_t*>(data), stride, &e);
    std::tie(call.code, call.text) = engine_testing::takeError(e);
    return call;
  }
  // The frame's bytes at the start of a buffer of `size` bytes, the rest
  // `fill`.
  std::unique_ptr<uint8_t[]> buffer(size_t size, uint8_t fill) const {
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size]);
    std::memset(bytes.get(), fill, size);
    std::memcpy(bytes.get(), frame_.data, frame_.total());
    return bytes;
  }

  cv::Mat frame_;
  std::unique_ptr<RawSample> sample_;
};

TEST_F(IRLivenessEntries, ReadsTheFirstRowsTimesColumnsBytes) {
  void* estimator = make();
  ASSERT_NE(estimator, nullptr);
  const size_t pixels = static_cast<size_t>(kRows) * kCols;
  ASSERT_EQ(pixels, 307200u);
  // A buffer of rows x cols 16-bit values, its second half 0x00 or 0xFF;
  // the stride is not read.
  for (const uint8_t fill : {0x00, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(fill));
    const auto bytes = buffer(2 * pixels, fill);
    for (const int stride : {0, 1280, 7}) {
      const Call call = estimate(estimator, *sample_, kRows, bytes.get(), stride);
      EXPECT_EQ(call.text, "");
      // The generated network's FAKE: the fitter found the sample's
      // landmarks in the bytes read.
      EXPECT_EQ(call.verdict, 2);
    }
  }
  // Exactly the IR image's bytes: nothing beyond them is touched (the
  // address sanitizer watches the end).
  const auto exact = buffer(pixels, 0);
  const Call call = estimate(estimator, *sample_, kRows, exact.get());
  EXPECT_EQ(call.text, "");
  EXPECT_EQ(call.verdict, 2);
}

TEST_F(IRLivenessEntries, FailuresComeBackWithVerdictZero) {
  void* estimator = make();
  ASSERT_NE(estimator, nullptr);
  const auto bytes = buffer(2 * static_cast<size_t>(kRows) * kCols, 0);
  const std::string caller = "IRLivenessEstimator::estimateLiveness: ";
  struct Case {
    int rows;
    const void* data;
    uint32_t code;
    std::string text;
    const char* why;
  };
  const Case cases[] = {
      {481, bytes.get(), 0xb9b5feb2,
       "Assertion 'height % 2 == 0' failed (" + caller +
           "only even size supported for YUV_NV21 and YUV_NV12 ), error code: 0xb9b5feb2.",
       "odd rows"},
      {0, bytes.get(), 0xaaa08ac2,
       "Assertion 'width > 0 && height > 0' failed (" + caller +
           "got wrong image size ), error code: 0xaaa08ac2.",
       "no rows"},
      {kRows, nullptr, 0xdacf2a5b,
       "Assertion 'image_data' failed (" + caller +
           "got NULL data pointer from given IRawImage ), error code: 0xdacf2a5b.",
       "no buffer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Call call = estimate(estimator, *sample_, c.rows, c.data);
    EXPECT_EQ(call.verdict, 0);
    EXPECT_EQ(call.code, c.code);
    EXPECT_EQ(call.text, c.text + kEnding);
  }

  // The estimator's own input check.
  RawSample lbf = *sample_;
  std::vector<cv::Point2d> points(68, cv::Point2d(200, 100));
  points.emplace_back(203, 101);
  points.emplace_back(246, 103);
  RawSampleTestAccess::keypoints(lbf) = vud::fitter::constructLbf68KeyPoints(points);
  const Call call = estimate(estimator, lbf, kRows, bytes.get());
  EXPECT_EQ(call.verdict, 0);
  EXPECT_EQ(call.code, 0x405f8249u);
  EXPECT_EQ(call.text,
            "Assertion 'rgb_keypoints.size() == 21' failed (IRLivenessEstimator only supports fda "
            "fitter ), error code: 0x405f8249." +
                kEnding);
}

TEST_F(IRLivenessEntries, AKindTheEngineDoesNotHave) {
  vud::testing::TempDir folder;
  const std::string path = folder.path() + "/ir.xml";
  std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                         "<ir_liveness_impl_name>the_one</ir_liveness_impl_name>\n"
                         "</opencv_storage>\n";
  void* e = nullptr;
  EXPECT_EQ(t_->RorurudAreravo_createIRLivenessEstimatorE(service_, path.c_str(), 0, nullptr,
                                                          nullptr, &e),
            nullptr);
  const auto [code, text] = engine_testing::takeError(e);
  EXPECT_EQ(code, 0xe9d5151au);
  EXPECT_EQ(text,
            "Error 'error creating IRLivenessEstimator: wrong ir_liveness_impl_name', error code: "
            "0xe9d5151a. wrap code: 0xc13772f1. sdk version: 3.22.2.");
}

}  // namespace
}  // namespace deze::facerec::ir_liveness_entries_test
