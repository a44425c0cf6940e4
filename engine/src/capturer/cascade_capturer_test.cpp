#include "capturer/cascade_capturer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "engine_root_test.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "standins/standins.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::cascade_capturer_test {
namespace {

// The tail of an error message that passed through a cascade entry. The width of eight keeps
// leading zeros: 0x0079b9e5 is printed in full, not as 0x79b9e5.
std::string ending(uint32_t wrap) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", wrap);
  return std::string(" wrap code: ") + code + ". sdk version: 3.22.2.";
}

struct Released {
  void operator()(RawSampleImpl* s) const { apiObject_destructor(s); }
};
using SamplePtr = std::unique_ptr<RawSampleImpl, Released>;

// The samples of one capture; the receiver releases them.
struct Received {
  // Tells an empty answer from a failed call: a capture that finds nothing still calls back once
  // with no samples, while a failing one leaves this at 0.
  int calls = 0;
  std::vector<SamplePtr> samples;
  static void take(void* context, void* const* array, int count) {
    auto& self = *static_cast<Received*>(context);
    ++self.calls;
    for (int i = 0; i < count; ++i)
      self.samples.emplace_back(static_cast<RawSampleImpl*>(array[i]));
  }
};

// Capturer files in a scratch conf/facerec folder: "recording" is the
// recording kind (finds nothing, logs every call with its creation, counts
// releases), "one" and "two" list that many faces, "manual" is the manual
// capturer without fitters.
class CascadeCapturerTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time out of each other's files. The
  // folder ends two levels down, in conf/facerec, because the engine root is reached from a
  // capturer file by "../../".
  CascadeCapturerTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("cascade-capturer-test-" + std::to_string(::getpid())) / "conf" / "facerec") {
    std::filesystem::create_directories(dir_);
    write("recording.xml", "<capturer_impl_name>standin_recording</capturer_impl_name>\n");
    write("recording2.xml", "<capturer_impl_name>standin_recording</capturer_impl_name>\n");
    const std::string listed = "<capturer_impl_name>standin_listed_capturer</capturer_impl_name>\n";
    write("one.xml", listed + "<standin_faces>90 220 150 220 120 250 150 150</standin_faces>\n");
    // Eight numbers for each face. The second face starts with 290 220, the left eye that a later
    // test reads back to show that the samples keep their order.
    write("two.xml", listed +
                         "<standin_faces>90 220 150 220 120 250 150 150 "
                         "290 220 350 220 320 250 150 150</standin_faces>\n");
    write("throwing.xml", listed + "<standin_throw>2</standin_throw>\n");
    write("manual.xml",
          "<capturer_impl_name>manual_capturer</capturer_impl_name>\n<DONOTHING>1</DONOTHING>\n");
    picture_ = cv::Mat(480, 640, CV_8UC3);
    cv::randu(picture_, 0, 255);
  }
  // Two parents up from conf/facerec is the folder with the process id, so the whole scratch tree
  // goes and not just the files.
  ~CascadeCapturerTest() override { std::filesystem::remove_all(dir_.parent_path().parent_path()); }

  // The temporary stream closes at the end of its statement, so the file is complete when the path
  // is returned. Writing to an existing name replaces it, which is how every cascade() call reuses
  // cascade.xml.
  std::string write(const std::string& name, const std::string& members) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                        << members << "</opencv_storage>\n";
    return path;
  }
  // A cascade of these files, with these overridden values.
  std::unique_ptr<CapturerImpl> cascade(const std::vector<std::string>& files,
                                        std::vector<const char*> names = {},
                                        std::vector<double> values = {}) const {
    // Files one.xml and manual.xml give ` "one.xml" "manual.xml"`; the quotes make each name a
    // separate string in the node. No files leave the node empty.
    std::string list;
    for (const std::string& file : files) list += " \"" + file + "\"";
    const std::string path = write("cascade.xml",
                                   "<capturer_impl_name>cascade_capturer</capturer_impl_name>\n"
                                   "<cascade>" +
                                       list + "</cascade>\n");
    // The count comes from `names` alone, so `values` must have an entry for each name.
    return Capturer::createCapturer(path.c_str(), static_cast<int>(names.size()), names.data(),
                                    values.data());
  }

  void capture(CapturerImpl& capturer, Received& received, apiException** e) const {
    capturer.capture(picture_.data, picture_.cols, picture_.rows, 2, false, -1, -1, -1, -1,
                     &received, &Received::take, e);
  }
  // Both eyes lie at height 200, `gap` pixels apart from x = 100. A gap of 60 puts them at 100 and
  // 160, with the middle at (130, 200); a gap of 1 is too small for the manual capturer.
  SamplePtr eyes(CapturerImpl& capturer, float gap, apiException** e) const {
    return SamplePtr(capturer.manualCapture(picture_.data, 640, 480, 2, false, -1, -1, -1, -1, 100,
                                            200, 100 + gap, 200, e));
  }

  // The recording kind's calls that start with `op`.
  int count(const std::string& op) const {
    // The match is at the start of the entry, so "capture" counts neither "manualCapture" nor
    // "create Capturer".
    const auto calls = log_->calls();
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
      return c.compare(0, op.size(), op) == 0;
    }));
  }

  std::filesystem::path dir_;
  cv::Mat picture_;
  std::shared_ptr<standins::CallLog> log_ = std::make_shared<standins::CallLog>();
  std::shared_ptr<standins::CallLog> listed_log_ = std::make_shared<standins::CallLog>();
  // Members are initialized in the order of declaration, so both installations must stay below the
  // logs they are given.
  std::vector<kinds::Scoped> kinds_ = standins::installRecording(log_);
  kinds::Scoped listed_ = standins::installListedCapturer(listed_log_);
};

TEST_F(CascadeCapturerTest, SubCapturersComeFromTheCascadesFolderWithoutItsOverrides) {
  {
    // The override goes to the cascade only. The "[]" at the end of each logged creation shows
    // that it was not passed on.
    const auto capturer = cascade({"recording.xml", "recording2.xml"}, {"standin_number"}, {7});
    const std::string root = dir_.string() + "/../../";
    EXPECT_EQ(log_->calls(), (std::vector<std::string>{
                                 "create Capturer(\"" + (dir_ / "recording.xml").string() +
                                     "\", \"" + root + "\", \"[]\")",
                                 "create Capturer(\"" + (dir_ / "recording2.xml").string() +
                                     "\", \"" + root + "\", \"[]\")",
                             }));
    apiException* e = nullptr;
    capturer->resetHistory(&e);
    EXPECT_EQ(count("resetHistory"), 2);
    EXPECT_EQ(capturer->getType(&e), 0);
    // Two sub-capturers, but one logged call: the first alone decides the type.
    EXPECT_EQ(count("getType"), 1);
    EXPECT_EQ(e, nullptr);
  }
  // The block has ended and taken the cascade with it, so both sub-capturers must be gone by now.
  EXPECT_EQ(log_->created, 2);
  EXPECT_EQ(log_->destroyed, 2);

  // None at all: nothing found, the frontal type.
  const auto empty = cascade({});
  apiException* e = nullptr;
  Received received;
  capture(*empty, received, &e);
  EXPECT_EQ(received.calls, 1);
  EXPECT_TRUE(received.samples.empty());
  EXPECT_EQ(empty->getType(&e), 0);
  EXPECT_EQ(e, nullptr);
}

TEST_F(CascadeCapturerTest, TheFirstSubCapturerThatFindsSomethingAnswers) {
  apiException* e = nullptr;
  {
    Received received;
    capture(*cascade({"recording.xml", "two.xml"}), received, &e);
    ASSERT_EQ(e, nullptr);
    ASSERT_EQ(received.samples.size(), 2u);
    float x = 0, y = 0;
    received.samples[1]->getLeftEye(x, y, &e);
    EXPECT_EQ(cv::Point2f(x, y), cv::Point2f(290, 220));
    // The recording kind was asked first and found nothing, which is why the second file's two
    // faces are the answer.
    EXPECT_EQ(count("capture"), 1);
    EXPECT_EQ(listed_log_->calls(), std::vector<std::string>{"capture(640, 480)"});
  }
  {
    Received received;
    capture(*cascade({"one.xml", "recording.xml"}), received, &e);
    EXPECT_EQ(received.samples.size(), 1u);
    // Still the 1 from the block above; had the recording kind been asked here as well, it would
    // be 2.
    EXPECT_EQ(count("capture"), 1) << "the recording kind after a finding one is never asked";
  }
  {
    const auto none = cascade({"recording.xml", "recording2.xml"});
    Received received;
    capture(*none, received, &e);
    EXPECT_EQ(received.calls, 1);
    EXPECT_TRUE(received.samples.empty());
    const SamplePtr sample = eyes(*none, 60, &e);
    // The entry point returns an object even when nobody found anything; the missing image is what
    // marks it as empty.
    ASSERT_NE(sample, nullptr);
    EXPECT_FALSE(RawSample::cast(*sample).hasImage());
    EXPECT_EQ(count("manualCapture"), 2);
  }
  {
    // The recording kind gives no sample; the manual capturer's is the answer.
    const SamplePtr sample = eyes(*cascade({"recording.xml", "manual.xml"}), 60, &e);
    ASSERT_EQ(e, nullptr);
    ASSERT_NE(sample, nullptr);
    EXPECT_EQ(RawSample::cast(*sample).getRRect().center, cv::Point2f(130, 200));
    const float points[] = {100, 200, 0, 160, 200, 0};
    const SamplePtr by_points(
        cascade({"manual.xml"})
            ->manualCapture(picture_.data, 640, 480, 2, false, -1, -1, -1, -1, points, 2, &e));
    ASSERT_NE(by_points, nullptr);
    // The points are 60 apart and the square's side is 180, the same ratio of three as 20 and 60
    // in the last test.
    EXPECT_EQ(RawSample::cast(*by_points).getRRect().size, cv::Size2f(180, 180));
  }
  EXPECT_EQ(e, nullptr);
}

TEST_F(CascadeCapturerTest, ASubCapturersFailureEndsTheCall) {
  apiException* e = nullptr;
  // Frees the error and clears `e`, so the next call starts from null. The ASSERT leaves only this
  // lambda, before a null `e` could be dereferenced.
  const auto expectError = [&](uint32_t code, const std::string& text) {
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, code);
    EXPECT_EQ(e->message, text);
    apiObject_destructor(e);
    e = nullptr;
  };
  const auto capturer = cascade({"recording.xml", "manual.xml", "recording2.xml"});
  // The manual capturer refuses at once: the recording kind after it is not
  // asked, and the error keeps its code and text under the cascade's entry.
  capturer->setParameter("some_parameter", 1, &e);
  expectError(0xbc76fb8f,
              "Error 'manual capturer has no parameters to set in runtime', error code: "
              "0xbc76fb8f." +
                  ending(0xd09a428d));
  // The one call is from recording.xml, ahead of the manual capturer; recording2.xml behind it
  // would have made it 2.
  EXPECT_EQ(count("setParameter"), 1);
  Received received;
  capture(*capturer, received, &e);
  expectError(0x7578920a,
              "Error 'Capturer::capture not implemented in manual_capturer', error code: "
              "0x7578920a." +
                  ending(0x0079b9e5));
  EXPECT_EQ(count("capture"), 1);
  EXPECT_EQ(received.calls, 0);
  EXPECT_EQ(eyes(*capturer, 1, &e), nullptr);
  expectError(0x09cbab10,
              "Assertion '!fail_low_size' failed (Capturer::manualCapture error: too low size ), "
              "error code: 0x09cbab10." +
                  ending(0xe918c280));
  EXPECT_EQ(count("manualCapture"), 1);

  // A failure that is no check takes the cascade's own wrap code.
  capture(*cascade({"throwing.xml", "recording.xml"}), received, &e);
  // Here the error's code and the wrap code are the same number, unlike the checks above, which
  // kept a code of their own.
  expectError(0x0079b9e5, "listed std failure" + ending(0x0079b9e5));
}

TEST_F(CascadeCapturerTest, ASubFileThatFailsReleasesTheSubCapturersMadeBefore) {
  const std::string missing = (dir_ / "missing.xml").string();
  try {
    // Construction has no apiException argument, so the failure arrives as a C++ exception.
    cascade({"recording.xml", "recording2.xml", "missing.xml"});
    ADD_FAILURE() << "built";
  } catch (const vud::utils::rassert::Error& error) {
    EXPECT_EQ(error.code, 0x6b1ae8c5u);
    EXPECT_EQ(std::string(error.what()),
              "Assertion 'file_storage.isOpened()' failed (error creating Capturer: ini file '" +
                  missing +
                  "' not opened. System error description: No such file or directory ), error "
                  "code: 0x6b1ae8c5.");
  }
  // The cascade's destructor does not run for a constructor that threw. Its already built member
  // vector is still destroyed, and that releases the two.
  EXPECT_EQ(log_->created, 2);
  EXPECT_EQ(log_->destroyed, 2);
}

// The engine root's cascade of a manual capturer, as a user's file names it.
class CascadeCapturerFiles : public engine_testing::EngineRootTest {};

TEST_F(CascadeCapturerFiles, TheEngineRootsCascadeCapturesThroughItsManualCapturer) {
  const auto capturer = Capturer::createCapturer(
      (root_ + "/conf/facerec/cascade_capturer.xml").c_str(), 0, nullptr, nullptr);
  cv::Mat picture(480, 640, CV_8UC3, cv::Scalar(20, 40, 60));
  apiException* e = nullptr;
  const SamplePtr sample(capturer->manualCapture(picture.data, 640, 480, 2, false, -1, -1, -1, -1,
                                                 10, 20, 30, 20, &e));
  ASSERT_EQ(e, nullptr);
  ASSERT_NE(sample, nullptr);
  const RawSample& made = RawSample::cast(*sample);
  // Eyes at x = 10 and 30 have their middle at 20 and are 20 apart, which gives a side of 60. The
  // rectangle may reach past the picture's edge: it runs from -10 to 50.
  EXPECT_EQ(made.getRRect().center, cv::Point2f(20, 20));
  EXPECT_EQ(made.getRRect().size, cv::Size2f(60, 60));
  EXPECT_EQ(made.getImage()->cols, 640);
}

}  // namespace
}  // namespace deze::facerec::cascade_capturer_test
