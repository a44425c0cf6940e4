// The two-stage region detector on the generated networks, in the model file
// the build enciphers under the test key "rfd-test.bin": the whole chain
// against numpy's results, the pixel arithmetic, and every refusal of a
// model file.
#include "detector/mrcnn_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>

#include <opencv2/core.hpp>

#include "detector_test_files.h"
#include "mask_rcnn/mask_rcnn_test_support.h"
#include "vud/modules/model_keys.h"
#include "vud/utils/rassert.h"

namespace vud::detector {

struct MRCNNDetectorTestAccess {
  static std::mutex& mutex(const MRCNNDetector& detector) { return *detector._mutex; }
};

}  // namespace vud::detector

namespace mrcnn_detector_test {

using engine_testing::detectorModel;
using vud::detector::MRCNNDetector;
using vud::testing::rassertOf;
using Out = MRCNNDetector::Out;

constexpr const char* kKeyName = "rfd-test.bin";

vud::cnn::LoadCNNParams oneThread() { return vud::cnn::LoadCNNParams(); }

// The generator's picture rfd_NAME.ppm as an engine image.
imaget::ImageT::Ptr scene(const std::string& name) {
  return imaget::ImageT::makeFromMat(
      mask_rcnn_testing::readPpm(mask_rcnn_testing::modelPath("rfd_" + name + ".ppm")), false,
      true);
}

// numpy's results for that picture.
std::vector<Out> expectedResults(const std::string& name) {
  const std::vector<char> bytes =
      tflite_testing::readBytes(mask_rcnn_testing::modelPath("rfd_" + name + ".expected.bin"));
  int32_t count = 0;
  std::memcpy(&count, bytes.data(), 4);
  std::vector<Out> results;
  for (int32_t k = 0; k < count; ++k) {
    const char* at = bytes.data() + 4 + 24 * k;
    int32_t values[6];
    std::memcpy(values, at, sizeof values);
    float score;
    std::memcpy(&score, at + 4, 4);
    results.push_back({values[0], score, {values[2], values[3], values[4], values[5]}});
  }
  return results;
}

void expectResults(const std::vector<Out>& got, const std::vector<Out>& expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t k = 0; k < got.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].class_id, expected[k].class_id);
    EXPECT_EQ(got[k].score, expected[k].score);
    EXPECT_EQ(got[k].rect, expected[k].rect);
  }
}

// The key blocks loaded; the good model file.
class MRCNNDetectorTest : public engine_testing::DetectorTest {
 protected:
  static std::string goodFile() { return detectorModel("rfd/rfd-test.bin"); }
};

TEST_F(MRCNNDetectorTest, FindsNumpysResultsOnTheGeneratedNetworks) {
  const MRCNNDetector detector(goodFile(), kKeyName, oneThread());
  struct Case {
    const char* scene;
    size_t count;
    const char* why;
  };
  const Case kCases[] = {
      {"one", 1, "a white square: class 1"},
      {"two", 2, "and a green one: class 2, after class 1"},
      {"blank", 0, "one grey: nothing"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    const std::vector<Out> expected = expectedResults(c.scene);
    ASSERT_EQ(expected.size(), c.count);
    expectResults(detector.detect(scene(c.scene)), expected);
  }
  // The white square's 80 pixels, moved by class 1's deltas.
  EXPECT_EQ(expectedResults("one")[0].rect, cv::Rect(238, 164, 77, 77));
}

TEST_F(MRCNNDetectorTest, BoxesBecomePixelsTruncated) {
  struct Case {
    cv::Rect_<float> box;
    cv::Size picture;
    cv::Rect expected;
    const char* why;
  };
  const Case kCases[] = {
      {{0.5f, 0.25f, 0.1f, 0.2f}, {640, 480}, {320, 120, 64, 96}, "the plain case"},
      {{0.999f, 0.001f, 0.0999f, 0.00199f}, {1000, 1000}, {999, 1, 99, 1}, "truncated down"},
      {{-0.0011f, -0.5f, 0.5f, 0.5f}, {1000, 100}, {-1, -50, 500, 50}, "toward zero"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(MRCNNDetector::toPixels(c.box, c.picture.width, c.picture.height), c.expected);
  }
}

TEST_F(MRCNNDetectorTest, RefusesWhatItCannotDetectOn) {
  const MRCNNDetector detector(goodFile(), kKeyName, oneThread());
  EXPECT_EQ(rassertOf([&] { detector.detect(nullptr); }),
            std::make_pair(0xf097bc18u, std::string("Assertion failed, error code: 0xf097bc18.")));
  // A grey picture of no rows (the image constructors refuse one; its
  // grey view is set by hand).
  const imaget::ImageT::Ptr empty =
      imaget::ImageT::make(0, 10, false, false, irawimage::FORMAT_GRAY, true);
  empty->gray_data.m = cv::Mat(0, 10, CV_8UC1);
  empty->gray_data.set.store(true);
  ASSERT_TRUE(empty->getGray().empty());
  EXPECT_EQ(rassertOf([&] { detector.detect(empty); }),
            std::make_pair(0u, std::string("Assertion '!image.empty()' failed, error code: "
                                           "0x00000000.")));
  // The lock is free again: the next call runs.
  expectResults(detector.detect(scene("one")), expectedResults("one"));
}

TEST_F(MRCNNDetectorTest, RefusesModelFiles) {
  const std::string bad = detectorModel("rfd_bad/");
  auto plain = [](uint32_t code) {
    char text[64];
    std::snprintf(text, sizeof text, "Assertion failed, error code: 0x%08x.", code);
    return std::string(text);
  };
  struct Case {
    std::string file;
    std::string key;
    int threads;
    uint32_t code;
    std::string message;
  };
  const std::string missing = path("missing.bin");
  const Case kCases[] = {
      {bad + "label0.bin", kKeyName, 1, 0xbe61f5ed,
       "Assertion 'bin_label0 == loadIntBin(file)' failed (file `" + bad +
           "label0.bin` is broken Try to re-download or reinstall Ruzode.), error code: "
           "0xbe61f5ed."},
      {missing, kKeyName, 1, 0x0d7b458a,
       "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the "
       "file: " +
           missing +
           ". System error description: No such file or directory. \"Model loading error. If you "
           "are using a CUDA/AVX2: make sure the `Accelerated Models` component was selected when "
           "installing the distribution. Alternatively, you can re-download or reinstall "
           "Ruzode.\") Error code: 0x0d7b458a."},
      {bad + "height0.bin", kKeyName, 1, 0x1b50fdee, plain(0x1b50fdee)},
      {bad + "width0.bin", kKeyName, 1, 0x4b6bbf57, plain(0x4b6bbf57)},
      {bad + "scales0.bin", kKeyName, 1, 0x403b4ec6, plain(0x403b4ec6)},
      {bad + "ratios0.bin", kKeyName, 1, 0x403b4ec6, plain(0x403b4ec6)},
      {bad + "label1.bin", kKeyName, 1, 0xa6bb6f14, plain(0xa6bb6f14)},
      {bad + "label2.bin", kKeyName, 1, 0x057645e1, plain(0x057645e1)},
      {bad + "label3.bin", kKeyName, 1, 0xa1b52c66, plain(0xa1b52c66)},
      {bad + "empty_block.bin", kKeyName, 1, 0xea140f34, plain(0xea140f34)},
      {bad + "lane0.bin", kKeyName, 1, 0x1a804cf9, plain(0x1a804cf9)},
      {bad + "lane1.bin", kKeyName, 1, 0x8f857042, plain(0x8f857042)},
      {bad + "lane2.bin", kKeyName, 1, 0x32fa7323, plain(0x32fa7323)},
      {bad + "lane3.bin", kKeyName, 1, 0xb5f6020a, plain(0xb5f6020a)},
      {bad + "changed_byte.bin", kKeyName, 1, 0x1a804cf9, plain(0x1a804cf9)},
      {goodFile(), kKeyName, 0, 0xf5b54188, plain(0xf5b54188)},
      {goodFile(), "rfd-unknown.bin", 1, 0x6ade5b03, plain(0x6ade5b03)},
      {bad + "classes1.bin", kKeyName, 1, 0,
       "Assertion failed (the model file's class count 1 does not exceed the classifier head's "
       "largest class number 2), error code: 0x00000000."},
      {bad + "classes_negative.bin", kKeyName, 1, 0,
       "Assertion failed (the model file's class count -1 does not exceed the classifier head's "
       "largest class number 2), error code: 0x00000000."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file + " " + c.key);
    vud::cnn::LoadCNNParams params;
    params.num_threads = c.threads;
    EXPECT_EQ(rassertOf([&] { MRCNNDetector(c.file, c.key, params); }),
              std::make_pair(c.code, c.message));
  }
  // A count beyond the file is refused before anything is sized by it.
  const auto beyond =
      rassertOf([&] { MRCNNDetector(bad + "beyond_file.bin", kKeyName, oneThread()); });
  EXPECT_EQ(beyond.first, 0xea140f34u);
  EXPECT_EQ(beyond.second.rfind("Assertion failed (block of 1073741824 bytes, ", 0), 0u)
      << beyond.second;
  EXPECT_NE(beyond.second.find(" left in the file), error code: 0xea140f34."), std::string::npos)
      << beyond.second;
  EXPECT_EQ(mask_rcnn_testing::runtimeError(
                [&] { MRCNNDetector(bad + "head_without_box.bin", kKeyName, oneThread()); }),
            "Missing tensor MaskRCNNBox in classifier head model");
}

TEST_F(MRCNNDetectorTest, KeysComeFromTheKeyTable) {
  unsigned long length = 7;
  const unsigned char* key = reinterpret_cast<const unsigned char*>("x");
  MRCNNDetector::getEncriptionKey(kKeyName, length, key);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(key, vud::modules::model_keys::findBlock(kKeyName));

  vud::modules::model_keys::clear();
  EXPECT_EQ(rassertOf([&] { MRCNNDetector::getEncriptionKey(kKeyName, length, key); }).first,
            0x6ade5b03u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(key, nullptr);
}

TEST_F(MRCNNDetectorTest, CallsOnOneDetectorTakeTurns) {
  const MRCNNDetector detector(goodFile(), kKeyName, oneThread());
  std::unique_lock<std::mutex> held(vud::detector::MRCNNDetectorTestAccess::mutex(detector));
  auto call = std::async(std::launch::async, [&] { return detector.detect(scene("two")); });
  // While another holds the detector, a call cannot finish.
  EXPECT_EQ(call.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  held.unlock();
  expectResults(call.get(), expectedResults("two"));
}

}  // namespace mrcnn_detector_test
