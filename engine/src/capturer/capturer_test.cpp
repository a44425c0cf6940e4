/*
 * Drives the capturer factory and the nine entry points through a test kind that logs its calls
 * and can be told to fail. The CapturerTest fixture supplies one picture as raw pixels and as PNG
 * bytes, builds capturers from conf files, and collects what the callback hands over in a
 * Received, which releases it. CapturerEntryTest adds a table of all nine entries, so the same
 * checks run over each with its own wrap code. The tests compare error codes and texts exactly,
 * and read the shared call log to tell whether a call was refused before or after it reached the
 * implementation. Expected errors are destroyed as they are checked, so one error pointer serves
 * several calls in a row.
 */
#include "capturer/capturer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "deze/service.h"
#include "deze/stl_wraps.h"
#include "engine_root_test.h"
#include "image/image_t.h"
#include "raw_sample_test_access.h"
#include "standins/standins.h"
#include "vud/testing/oversized_pictures.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

// The test's way into the sample copies of assignResult.
struct CapturerTestSeam {
  // The hook is static and so shared by all capturers in the process; a test that sets it has to
  // put null back before it ends.
  static void beforeCopy(void (*hook)(int)) { Capturer::_before_copy = hook; }
};

namespace capturer_test {
namespace {

// Pads to eight digits, so 0x79b9e5 becomes "0x0079b9e5", the form the messages use; those ten
// characters and the terminator fit into the buffer.
std::string hex(uint32_t code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", code);
  return text;
}

// The tail added to the text of a wrapped failure. It begins with a blank because it follows that
// text directly, as in "listed failure wrap code: 0x0079b9e5. sdk version: 3.22.2.".
std::string ending(uint32_t wrap) { return " wrap code: " + hex(wrap) + ". sdk version: 3.22.2."; }

// Checks and destroys the error object.
void expectError(apiException*& e, uint32_t code, const std::string& text) {
  // A fatal assertion leaves only this helper, not the test that called it; it is here so that the
  // lines below do not read through a null pointer.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, code) << e->message;
  EXPECT_EQ(e->message, text);
  // The two checks above are non-fatal, so the error object is released even when they fail.
  // Clearing the caller's pointer lets the next call start from null.
  apiObject_destructor(e);
  e = nullptr;
}

// The samples a callback received; the receiver releases them.
struct Received {
  int calls = 0;
  bool null_array = false;
  std::vector<RawSampleImpl*> samples;

  // Releases whatever is still listed, so a test that destroys a sample itself must take it out of
  // the vector first.
  ~Received() {
    for (RawSampleImpl* sample : samples) apiObject_destructor(sample);
  }
  // Static, so that it converts to the plain function pointer SamplesCallback; the Received it
  // fills arrives through the context pointer.
  static void take(void* context, void* const* array, int count) {
    auto& self = *static_cast<Received*>(context);
    ++self.calls;
    self.null_array = array == nullptr;
    // With a null array the count is 0 and nothing is read. Each void pointer goes back to
    // apiObject first and is cast down from there, since only a cast to the pointer's original
    // type is valid.
    for (int i = 0; i < count; ++i)
      self.samples.push_back(static_cast<RawSampleImpl*>(static_cast<apiObject*>(array[i])));
  }
};

// PNG is lossless, so the raw and the encoded entries see the same 640 x 480 pixels. The test kind
// is registered while the fixture is constructed, before SetUp and before any capturer is made.
class CapturerTest : public engine_testing::EngineRootTest {
 protected:
  void SetUp() override {
    EngineRootTest::SetUp();
    picture_ = cv::Mat(480, 640, CV_8UC3);
    cv::randu(picture_, 0, 255);
    cv::imencode(".png", picture_, png_);
  }

  // The path has to contain slashes, because the factory derives the engine root from it before it
  // opens the file.
  std::string conf(const std::string& name) const { return root_ + "/conf/facerec/" + name; }

  // The listed capturer with these overridden values.
  std::unique_ptr<CapturerImpl> make(std::vector<const char*> names = {},
                                     std::vector<double> values = {}) const {
    // The two vectors are parallel: the count comes from the names alone, so a caller must give at
    // least as many values.
    return Capturer::createCapturer(conf("standin_listed_capturer.xml").c_str(),
                                    static_cast<int>(names.size()), names.data(), values.data());
  }

  // The pixels are passed without a row stride, which works because a freshly allocated cv::Mat
  // has no gaps between its rows. The crop values are -1 because with_crop is false.
  void captureRaw(CapturerImpl& c, Received& received, apiException** e) const {
    c.capture(picture_.data, picture_.cols, picture_.rows, 2, false, -1, -1, -1, -1, &received,
              &Received::take, e);
  }

  // Declaration order matters here: kind_ is built from log_ and from a lambda that reads hook_,
  // so both must be constructed before it, and they are destroyed after it.
  std::shared_ptr<standins::CallLog> log_ = std::make_shared<standins::CallLog>();
  std::function<void()> hook_;
  // The lambda looks at hook_ when it is called, so a test can set or clear the hook long after
  // the kind was installed.
  kinds::Scoped kind_ = standins::installListedCapturer(log_, [this] {
    if (hook_) hook_();
  });
  cv::Mat picture_;
  std::vector<uchar> png_;
};

// What a text file under a scratch engine root holds.
class ScratchConf {
 public:
  // The process id keeps parallel test processes apart. Two objects in one process would share the
  // directory, and the first to go would remove the other's files.
  ScratchConf()
      : dir_(std::filesystem::temp_directory_path() /
             ("capturer-test-" + std::to_string(::getpid())) / "conf" / "facerec") {
    std::filesystem::create_directories(dir_);
  }
  // Two levels up from conf/facerec is the capturer-test directory itself, so the whole scratch
  // root goes, not just the innermost folder.
  ~ScratchConf() { std::filesystem::remove_all(dir_.parent_path().parent_path()); }

  // Replaces an earlier file of the same name. The stream is a temporary that closes at the end of
  // its statement, so the contents are written out before the path is returned.
  std::string write(const std::string& name, const std::string& members) const {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
                        << members << "</opencv_storage>\n";
    return path;
  }
  // The directory exists but no test writes this name, so opening it fails on the file alone.
  std::string missing() const { return (dir_ / "missing.xml").string(); }

 private:
  std::filesystem::path dir_;
};

// The cases follow the factory's order of checks: the null path, the engine root, opening the
// file, then the name. Each input passes the checks ahead of the one it is meant to fail.
TEST_F(CapturerTest, FactoryChecksInOrderAndMatchesNamesExactly) {
  const ScratchConf scratch;
  const auto named = [&](const std::string& value) {
    return scratch.write("named.xml", "<capturer_impl_name>" + value + "</capturer_impl_name>\n");
  };
  const std::string missing = scratch.missing();
  // The path is a function so that its file is written when its case is reached. The last two
  // cases both use named.xml; writing them while the table is built would leave both with the
  // later contents.
  const struct {
    std::function<std::string()> path;  // null: a null path
    uint32_t code;
    std::string text;  // empty: not checked
    const char* why;
  } cases[] = {
      {nullptr, 0x9281c888,
       "Assertion 'ini_file != __null' failed (error creating Capturer: got NULL instead of the "
       "path to the configuration file ), error code: 0x9281c888.",
       "null path"},
      {[] { return std::string("conf.xml"); }, 0x9a9b427f,
       "Assertion 'index >= 0' failed (no slash in the ini file path ), error code: 0x9a9b427f.",
       "no slash: the engine root fails before the file is opened"},
      {[&] { return missing; }, 0x6b1ae8c5,
       "Assertion 'file_storage.isOpened()' failed (error creating Capturer: ini file '" + missing +
           "' not opened. System error description: No such file or directory ), error code: "
           "0x6b1ae8c5.",
       "missing file"},
      {[&] { return scratch.write("nokey.xml", ""); }, 0xe69124c7,
       "Error 'error creating Capturer: wrong capturer_impl_name', error code: 0xe69124c7.",
       "no key"},
      {[&] { return named("Fld_capturer"); }, 0xe69124c7, "", "letter case differs"},
      {[&] { return named("\"fld_capturer \""); }, 0xe69124c7, "", "trailing blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string path = c.path ? c.path() : "";
    // The factory reports by throwing, unlike the entry points, which fill an error object; hence
    // no wrap code in these texts.
    try {
      Capturer::createCapturer(c.path ? path.c_str() : nullptr, 0, nullptr, nullptr);
      ADD_FAILURE() << "nothing thrown";
    } catch (const vud::utils::rassert::Error& e) {
      EXPECT_EQ(e.code, c.code) << e.what();
      if (!c.text.empty()) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
    }
  }

  // The engine's own kinds are built from their files.
  try {
    // The file holds the name and nothing else. An error other than 0xe69124c7 shows that the name
    // was recognized and that construction failed afterwards, inside the capturer.
    Capturer::createCapturer(named("fld_capturer").c_str(), 0, nullptr, nullptr);
    ADD_FAILURE() << "nothing thrown";
  } catch (const vud::utils::rassert::Error& e) {
    EXPECT_EQ(e.code, 0x29ca2af4u) << "the still-image capturer reads its type first";
  }

  // The test kind, from its file and an overridden value.
  apiException* e = nullptr;
  // Each capturer is a temporary that is destroyed at the end of its statement, which is why the
  // log below counts two created and two destroyed.
  EXPECT_EQ(make()->getType(&e), 0);
  EXPECT_EQ(make({"standin_type"}, {2})->getType(&e), 2);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(log_->created, 2);
  EXPECT_EQ(log_->destroyed, 2);
}

// One call of each entry point; returns what getType returns, else 0.
struct Entry {
  const char* name;
  uint32_t wrap;
  std::function<int(CapturerImpl&, Received&, apiException**)> call;
};

// The entries keep a pointer to the fixture and read picture_ and png_ when called, so a test can
// swap the encoded bytes and run the same table on them.
class CapturerEntryTest : public CapturerTest {
 protected:
  std::vector<Entry> entries() {
    // Two x, y, z triples. The lambdas copy the array, because this local is gone by the time they
    // are called.
    const float points[] = {100, 200, 1, 160, 200, 2};
    return {
        {"capture raw", 0x0079b9e5,
         [this](CapturerImpl& c, Received& r, apiException** e) {
           captureRaw(c, r, e);
           return 0;
         }},
        {"capture encoded", 0x8b25c593,
         [this](CapturerImpl& c, Received& r, apiException** e) {
           c.capture(png_.data(), static_cast<int>(png_.size()), &r, &Received::take, e);
           return 0;
         }},
        {"manual raw eyes", 0xe918c280,
         [this](CapturerImpl& c, Received& r, apiException** e) {
           keep(r, c.manualCapture(picture_.data, 640, 480, 2, false, -1, -1, -1, -1, 100, 200, 160,
                                   200, e));
           return 0;
         }},
        {"manual raw points", 0x4e69451b,
         [this, points](CapturerImpl& c, Received& r, apiException** e) {
           keep(r,
                c.manualCapture(picture_.data, 640, 480, 2, false, -1, -1, -1, -1, points, 2, e));
           return 0;
         }},
        {"manual encoded eyes", 0x7df96daf,
         [this](CapturerImpl& c, Received& r, apiException** e) {
           keep(r,
                c.manualCapture(png_.data(), static_cast<int>(png_.size()), 100, 200, 160, 200, e));
           return 0;
         }},
        {"manual encoded points", 0xda24ad10,
         [this, points](CapturerImpl& c, Received& r, apiException** e) {
           keep(r, c.manualCapture(png_.data(), static_cast<int>(png_.size()), points, 2, e));
           return 0;
         }},
        {"resetHistory", 0x2e8a48bf,
         [](CapturerImpl& c, Received&, apiException** e) {
           c.resetHistory(e);
           return 0;
         }},
        {"getType", 0x26b008d8,
         [](CapturerImpl& c, Received&, apiException** e) { return c.getType(e); }},
        {"setParameter", 0xd09a428d,
         [](CapturerImpl& c, Received&, apiException** e) {
           c.setParameter("some_parameter", 1.5, e);
           return 0;
         }},
    };
  }

  // A manual capture's sample, or null on failure: nothing to release.
  static void keep(Received& r, RawSampleImpl* sample) {
    // Hands the sample to Received, so that a manual capture's result is released in the same way
    // as a callback's.
    if (sample) r.samples.push_back(sample);
  }
};

TEST_F(CapturerEntryTest, EveryEntryWrapsFailuresWithItsOwnCode) {
  for (const Entry& entry : entries()) {
    SCOPED_TRACE(entry.name);
    // A new capturer for each entry, so the failure set for one entry does not carry over to the
    // next.
    const auto capturer = make();
    const size_t before = log_->calls().size();

    // Success clears a stale error pointer.
    apiException* e = reinterpret_cast<apiException*>(&e);
    Received received;
    // The pointer starts with a non-null value that is no error object, so the null seen
    // afterwards must have been written by the entry.
    entry.call(*capturer, received, &e);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(log_->calls().size(), before + 1);

    // A check error keeps its code and text; a std exception takes the wrap
    // code.
    capturer->setParameter("standin_throw", 1, &e);
    ASSERT_EQ(e, nullptr);
    const int type = entry.call(*capturer, received, &e);
    // The code stays that of the check; the entry's wrap code shows only in the text.
    expectError(e, 0x5a7d0c11, "listed failure" + ending(entry.wrap));
    if (std::string(entry.name) == "getType") {
      EXPECT_EQ(type, -1);
    }
    // Setting standin_throw works even while failure 1 is in force, as the assertion below
    // requires, whereas the setParameter entry, which uses another name, does fail.
    capturer->setParameter("standin_throw", 2, &e);
    ASSERT_EQ(e, nullptr);
    entry.call(*capturer, received, &e);
    // Here the wrap code appears twice: as the error's code and in the tail of its text.
    expectError(e, entry.wrap, "listed std failure" + ending(entry.wrap));

    // A null out_exception is raised to the caller and calls nothing.
    const size_t calls = log_->calls().size();
    // With nowhere to put an error object, the entry throws the check itself, and its text has no
    // wrap tail.
    try {
      entry.call(*capturer, received, nullptr);
      ADD_FAILURE() << "nothing thrown";
    } catch (const vud::utils::rassert::Error& error) {
      EXPECT_EQ(error.code, 0xf5c088dbu);
      EXPECT_EQ(std::string(error.what()),
                "Assertion 'out_exception' failed, error code: 0xf5c088db.");
    }
    EXPECT_EQ(log_->calls().size(), calls);
  }
}

TEST_F(CapturerEntryTest, ArgumentChecksAndWhatReachesTheImplementation) {
  const auto capturer = make();
  apiException* e = nullptr;

  // getType accepts only the three capturer types.
  EXPECT_EQ(make({"standin_type"}, {3})->getType(&e), -1);
  // The error object outlives the temporary capturer that produced it.
  expectError(e, 0x9d5d883f,
              "Assertion 'type == CAPTURER_TYPE_FRONTAL || type == CAPTURER_TYPE_LEFT_PROFILE || "
              "type == CAPTURER_TYPE_RIGHT_PROFILE' failed, error code: 0x9d5d883f." +
                  ending(0x26b008d8));

  capturer->setParameter(nullptr, 1, &e);
  expectError(e, 0x145e0734,
              "Assertion 'param_name' failed, error code: 0x145e0734." + ending(0xd09a428d));

  // Points counts below 1; encoded bytes are not even decoded.
  const float points[] = {1, 2, 3};
  // These bytes are no picture, so a decoding error here would mean that the points count was
  // checked too late.
  const unsigned char garbage[] = {1, 2, 3, 4};
  for (const int count : {0, -1}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(capturer->manualCapture(picture_.data, 640, 480, 2, false, -1, -1, -1, -1, points,
                                      count, &e),
              nullptr);
    expectError(e, 0x6786bebc,
                "Assertion 'points_count > 0' failed (Capturer::manualCapture: got wrong points "
                "count ), error code: 0x6786bebc." +
                    ending(0x4e69451b));
    // The encoded overload gives the same text under a different code, which tells the two checks
    // apart.
    EXPECT_EQ(capturer->manualCapture(garbage, 4, points, count, &e), nullptr);
    expectError(e, 0xdcf22db2,
                "Assertion 'points_count > 0' failed (Capturer::manualCapture: got wrong points "
                "count ), error code: 0xdcf22db2." +
                    ending(0xda24ad10));
  }
  // The log is shared by the fixture's capturers. Type 3 was refused after the implementation had
  // returned it, so getType is logged; the null name and the bad counts were refused before the
  // implementation was called.
  EXPECT_EQ(log_->calls(), std::vector<std::string>{"getType()"});

  // Eyes as (left, right), triples in order; the raw capture without crop
  // ignores its -1 crop values.
  Received received;
  keep(received, capturer->manualCapture(picture_.data, 640, 480, 2, false, -1, -1, -1, -1, 100,
                                         200, 160, 210, &e));
  ASSERT_EQ(e, nullptr);
  ASSERT_EQ(received.samples.size(), 1u);
  const float triples[] = {100, 200, 1, 160, 210, 2, 130, 260, 3};
  RawSampleImpl* by_points =
      capturer->manualCapture(png_.data(), static_cast<int>(png_.size()), triples, 3, &e);
  ASSERT_EQ(e, nullptr);
  ASSERT_NE(by_points, nullptr);
  received.samples.push_back(by_points);
  float x = 0, y = 0;
  // The second triple is the right eye, which shows that the order left, right also holds for
  // points.
  by_points->getRightEye(x, y, &e);
  EXPECT_EQ(cv::Point2f(x, y), cv::Point2f(160, 210));
  captureRaw(*capturer, received, &e);
  ASSERT_EQ(e, nullptr);
  const auto calls = log_->calls();
  // The getType call from above is entry 0; the two manual captures and the raw capture follow it
  // in order.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1], "manualCapture(100, 200, 160, 210)");
  EXPECT_EQ(calls[2], "manualCapture(100, 200, 1)(160, 210, 2)(130, 260, 3)");
  EXPECT_EQ(calls[3], "capture(640, 480)");

  // Undecodable bytes: the image maker's error under the entry's wrap code.
  capturer->capture(garbage, 4, &received, &Received::take, &e);
  ASSERT_NE(e, nullptr);
  const std::string text = e->message;
  // Only the caller's name and the tail are compared; the wording between them is left open.
  EXPECT_NE(text.find("Capturer::capture"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - ending(0x8b25c593).size()), ending(0x8b25c593));
  apiObject_destructor(e);
}

TEST_F(CapturerTest, SamplesAreHandedOverOnceAndBelongToTheReceiver) {
  apiException* e = nullptr;
  {
    // No face: one call with a null array.
    const ScratchConf scratch;
    // The file names the kind but lists no faces. The path string is a temporary that lives until
    // the full statement ends, so its c_str() stays valid during the call.
    const auto empty = Capturer::createCapturer(
        scratch
            .write("empty.xml",
                   "<capturer_impl_name>standin_listed_capturer</capturer_impl_name>\n")
            .c_str(),
        0, nullptr, nullptr);
    Received received;
    received.null_array = false;
    captureRaw(*empty, received, &e);
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(received.calls, 1);
    EXPECT_TRUE(received.null_array);
    EXPECT_TRUE(received.samples.empty());
  }

  const auto capturer = make();
  {
    // Three new samples, each with its own image that goes with it.
    Received received;
    captureRaw(*capturer, received, &e);
    ASSERT_EQ(e, nullptr);
    EXPECT_EQ(received.calls, 1);
    ASSERT_EQ(received.samples.size(), 3u);
    std::vector<std::weak_ptr<imaget::ImageT>> images;
    // Weak pointers watch the images without keeping them alive; a shared pointer here would make
    // the check below fail.
    for (RawSampleImpl* sample : received.samples)
      images.push_back(RawSample::cast(*sample).getImage());
    for (RawSampleImpl*& sample : received.samples) {
      apiObject_destructor(sample);
      sample = nullptr;
    }
    // The vector is emptied so that the destructor of Received does not go over samples that are
    // already destroyed.
    received.samples.clear();
    // An image still alive here would mean that something besides the sample, such as the
    // capturer, also holds it.
    for (const auto& image : images) EXPECT_TRUE(image.expired());
  }

  // Null receivers are reported after the implementation ran once; the
  // callback is not called.
  const size_t before = log_->calls().size();
  Received received;
  capturer->capture(picture_.data, 640, 480, 2, false, -1, -1, -1, -1, &received, nullptr, &e);
  expectError(e, 0x90870725,
              "Assertion 'assign_pointers_vector_func' failed, error code: 0x90870725." +
                  ending(0x0079b9e5));
  capturer->capture(png_.data(), static_cast<int>(png_.size()), nullptr, &Received::take, &e);
  expectError(
      e, 0xffaf47b3,
      "Assertion 'result_pointers_vector' failed, error code: 0xffaf47b3." + ending(0x8b25c593));
  // One more logged call for each of the two captures: the receivers are checked only when the
  // results are handed over.
  EXPECT_EQ(log_->calls().size(), before + 2);
  EXPECT_EQ(received.calls, 0);

  // A copy that fails frees the copies made before it (LeakSanitizer).
  CapturerTestSeam::beforeCopy([](int index) {
    if (index == 1) throw std::bad_alloc();
  });
  captureRaw(*capturer, received, &e);
  // Cleared before the checks, so that no later capture in the process runs into the hook.
  CapturerTestSeam::beforeCopy(nullptr);
  expectError(e, 0x0079b9e5, "std::bad_alloc" + ending(0x0079b9e5));
  EXPECT_EQ(received.calls, 0);
}

// Goes through the public service and its client-side wrapper instead of calling the factory
// directly, with both a raw image and encoded bytes.
TEST_F(CapturerTest, TheClientWrapperReceivesTheSamples) {
  const auto service =
      deze::RorurudAreravo::createService(root_ + "/lib/vardorec.so", root_ + "/conf/facerec");
  const auto capturer = service->createCapturer(deze::Config("standin_listed_capturer.xml"));
  const auto from_raw = capturer->capture(
      deze::RawImage(picture_.cols, picture_.rows, deze::IRawImage::FORMAT_BGR, picture_.data));
  ASSERT_EQ(from_raw.size(), 3u);
  // The last of the three samples is looked at, so a wrong order or a repeated sample would show
  // as well as a wrong count.
  EXPECT_EQ(from_raw[2]->getLeftEye().x, 490);
  EXPECT_EQ(capturer->capture(png_.data(), png_.size()).size(), 3u);
}

TEST_F(CapturerTest, ASecondCaptureWhileOneRunsIsRefused) {
  // The capture that holds the flag waits until the other has been refused.
  std::mutex mutex;
  std::condition_variable changed;
  int refused = 0;
  std::atomic<bool> timed_out{false};
  // Runs inside the implementation while the busy flag is held. If both captures got past the
  // guard, neither would be refused and both would wait out the 20 seconds; that is how the fault
  // is detected.
  hook_ = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return refused > 0; }))
      timed_out = true;
  };
  const auto capturer = make();
  constexpr int kRounds = 200;
  // Stops at the first failing round, since each broken one could cost the full 20 seconds.
  for (int round = 0; round < kRounds && !HasFailure(); ++round) {
    // Written without the mutex, which is fine because the threads of the previous round are
    // joined and the new ones have not started.
    refused = 0;
    std::atomic<int> ready{0};
    uint32_t codes[2] = {0, 0};
    size_t counts[2] = {0, 0};
    const auto run = [&](int i) {
      // Both threads spin until the other has arrived, so that they reach the guard as close
      // together as possible.
      ++ready;
      while (ready < 2) std::this_thread::yield();
      Received received;
      apiException* e = nullptr;
      captureRaw(*capturer, received, &e);
      counts[i] = received.samples.size();
      if (e) {
        codes[i] = e->code;
        apiObject_destructor(e);
        // The counter is changed under the mutex the hook waits with, so the wake-up cannot slip
        // in between the hook's test of the counter and its sleep.
        std::lock_guard<std::mutex> lock(mutex);
        ++refused;
        changed.notify_all();
      }
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();
    ASSERT_FALSE(timed_out) << "both captures ran at once in round " << round;
    // Exactly one refusal: one code is 0 and the other 0xb0d7dc14, in either order. Likewise one
    // side receives 3 samples and the other 0.
    EXPECT_EQ(codes[0] + codes[1], 0xb0d7dc14u) << "round " << round;
    EXPECT_EQ(counts[0] + counts[1], 3u) << "round " << round;
  }
  // The hook refers to locals of this test body, while hook_ belongs to the fixture and outlives
  // them.
  hook_ = nullptr;

  // Afterwards, and after failed captures, the object is free again.
  apiException* e = nullptr;
  Received received;
  const unsigned char garbage[] = {1, 2, 3};
  // This failure comes from decoding and the next one from the implementation; the flag has to be
  // released on both paths.
  capturer->capture(garbage, 3, &received, &Received::take, &e);
  ASSERT_NE(e, nullptr);
  apiObject_destructor(e);
  capturer->setParameter("standin_throw", 1, &e);
  captureRaw(*capturer, received, &e);
  expectError(e, 0x5a7d0c11, "listed failure" + ending(0x0079b9e5));
  capturer->setParameter("standin_throw", 0, &e);
  captureRaw(*capturer, received, &e);
  EXPECT_EQ(e, nullptr);
  // The two failed captures handed over nothing, so the 3 samples are those of the last capture
  // alone.
  EXPECT_EQ(received.samples.size(), 3u);
}

// Calls the static helper directly, so it needs neither the engine root nor a capturer.
TEST(CapturerMakeRawSample, DownscalesOnlyWhatWasKept) {
  cv::Mat picture(1200, 1600, CV_8UC3);
  cv::randu(picture, 0, 255);
  const auto image = imaget::ImageT::makeFromMat(picture, false, true);
  const auto eyes = vud::fitter::constructEyesKeyPoints({700, 500}, {900, 500});
  const cv::RotatedRect face({800, 600}, {400, 400}, 0);
  // Samples are compared by the bytes they save. The lambda returns a value, so it has to use
  // EXPECT; a fatal ASSERT compiles only in functions returning void.
  const auto bytes = [](const RawSample& sample) {
    std::ostringstream out;
    deze::stl_wraps::WrapOStreamImpl stream(out);
    apiException* e = nullptr;
    sample.save(stream, 1, false, 0, 0, 1, &e);
    EXPECT_EQ(e, nullptr);
    return out.str();
  };
  // Starts as true so that the assertion after the call proves that the flag was cleared, not
  // merely left alone.
  bool fail_low_size = true;
  const RawSample plain = Capturer::makeRawSample(false, image, eyes, face, 4, 0, {1, 2, 3},
                                                  fail_low_size, 0.5f, {}, 0.25f);
  ASSERT_FALSE(fail_low_size);
  fail_low_size = true;
  const RawSample small = Capturer::makeRawSample(true, image, eyes, face, 4, 0, {1, 2, 3},
                                                  fail_low_size, 0.5f, {}, 0.25f);
  ASSERT_FALSE(fail_low_size);
  EXPECT_EQ(bytes(small), bytes(plain.downscaleToPreferredSize()));
  // Without this check, the equality above would also hold if downscaling changed nothing for this
  // face.
  EXPECT_NE(bytes(small), bytes(plain));

  // A face in the corner whose crop is too small: empty, not downscaled.
  RawSample refused = Capturer::makeRawSample(
      true, image, vud::fitter::constructEyesKeyPoints({1, 1}, {3, 1}),
      cv::RotatedRect({2, 2}, {4, 4}, 0), 4, 0, {}, fail_low_size, 0.5f, {}, 0.25f);
  // The flag was false before this call, so the call itself set it. The face spans only pixels 0
  // to 4 in both directions, with the eyes 2 pixels apart.
  EXPECT_TRUE(fail_low_size);
  EXPECT_EQ(RawSampleTestAccess::image(refused), nullptr);
}

// The encoded entries read a picture's sides before decoding it: nothing is
// allocated for a picture beyond the bound, nothing reaches the capturer.
TEST_F(CapturerEntryTest, OversizedAndCutPicturesAreRefusedBeforeDecoding) {
  // The bound is 8192 x 8192 pixels; 32768 x 32768 is 1073741824 pixels, 16 times as many.
  const std::string tooLarge =
      " pixels, above the bound of 67108864 pixels ), error code: 0x6d1c3e57.";
  const struct {
    const char* why;
    std::vector<uchar> bytes;
    uint32_t code;
    std::string text;  // after the caller's name
  } pictures[] = {
      {"a JPEG header of 32768 x 32768", vud::testing::oversizedJpeg(), 0x6d1c3e57,
       ": the header gives a JPEG picture of 32768 x 32768" + tooLarge},
      {"a whole PNG of 32768 x 32768", vud::testing::oversizedPng(), 0x6d1c3e57,
       ": the header gives a PNG picture of 32768 x 32768" + tooLarge},
      {"a JPEG cut in its scan", vud::testing::cutJpeg(), 0x2b94f0a6,
       ": the data of the JPEG picture of 64 x 48 pixels ends before its end-of-image marker ), "
       "error code: 0x2b94f0a6."},
  };
  for (const auto& picture : pictures) {
    // The encoded entries read png_ when called, so replacing it feeds this picture to all three
    // of them.
    png_ = picture.bytes;
    // The asserted expression goes with the code: the two oversized pictures fail the bound, while
    // the 64 x 48 JPEG is well within it and fails for its missing end marker.
    const std::string expression =
        picture.code == 0x6d1c3e57 ? "width * height <= 67108864" : "!ends_early";
    for (const Entry& entry : entries()) {
      const std::string name = entry.name;
      // Leaves the capture and the two manual captures that take encoded bytes; the other entries
      // do not use png_.
      if (name.find("encoded") == std::string::npos) continue;
      SCOPED_TRACE(std::string(picture.why) + ", " + name);
      const auto capturer = make();
      const size_t before = log_->calls().size();
      apiException* e = nullptr;
      Received received;
      entry.call(*capturer, received, &e);
      // Both manual entries report the same caller name, so only the wrap code at the end tells
      // them apart.
      const std::string caller =
          name == "capture encoded" ? "Capturer::capture" : "Capturer::manualCapture";
      expectError(
          e, picture.code,
          "Assertion '" + expression + "' failed (" + caller + picture.text + ending(entry.wrap));
      EXPECT_EQ(log_->calls().size(), before);
    }
  }
}

}  // namespace
}  // namespace capturer_test
}  // namespace deze::facerec
