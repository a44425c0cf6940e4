// The public object's own work: the wrapping frame of the API operations,
// the operations it does itself, construction and the error queue.
#include "video_worker/video_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/error_info.hpp>
#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "service_entries_test.h"
#include "video_worker_harness.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::video_worker_test {
namespace {

using engine_testing::takeError;
using vw_testing::FakeWorker;
using vw_testing::Harness;
using Error = vud::utils::rassert::Error;

std::string ending(uint32_t wrap_code) {
  return " wrap code: " + vud::utils::rassert::codeText(wrap_code) + ". sdk version: 3.22.2.";
}

class VideoWorkerObject : public ::testing::Test {
 protected:
  void SetUp() override {
    vw = std::make_unique<FakeWorker>(harness.params());
    vw->setThisVW(&harness, &e);
    ASSERT_EQ(takeError(e).second, "");
  }
  // The error the last operation left, taken.
  std::pair<uint32_t, std::string> error() {
    auto out = takeError(e);
    e = nullptr;
    return out;
  }

  Harness harness;
  std::unique_ptr<FakeWorker> vw;
  apiException* e = nullptr;
};

using BoostDetail = boost::error_info<struct BoostDetailTag, std::string>;
struct BoostOnly : virtual boost::exception {};

TEST_F(VideoWorkerObject, TheWrappingFrameKeepsACheckCodeAndWrapsEverythingElse) {
  const std::string stream_check =
      "Assertion 'stream_id >= 0 && stream_id < _streams_count' failed, error code: 0xfce24805.";
  BoostOnly boost_error;
  boost_error << BoostDetail("detail text");
  const std::string boost_text = boost::diagnostic_information(boost_error, true);
  struct Case {
    const char* why;
    std::function<void()> fault;
    std::function<int()> call;
    uint32_t code;
    std::string text;
    int result;
  };
  const Case cases[] = {
      {"a check keeps its own code", [&] { throw Error(0xfce24805, stream_check); },
       [&] { return vw->toggleSomething(7, 1, &e), 0; }, 0xfce24805,
       stream_check + ending(0x1fb1bc9e), 0},
      {"a standard exception gets the wrap code", [] { throw std::runtime_error("no streams"); },
       [&] { return vw->getStreamsCount(&e); }, 0x523c49dc, "no streams" + ending(0x523c49dc), -1},
      {"a boost exception gets the wrap code and its diagnostics", [&] { throw boost_error; },
       [&] { return vw->resetStream(1, &e); }, 0xadf363f9, boost_text + ending(0xadf363f9), 0},
      {"anything else gets the wrap code and a fixed text", [] { throw 7; },
       [&] { return vw->toggleSomething(1, 2, &e), 0; }, 0x1fb1bc9e,
       "Error: '...' exception, wrap code: 0x1fb1bc9e. sdk version: 3.22.2.", 0},
      {"success leaves the out-parameter null", nullptr,
       [&] { return vw->getTrackingConveyorSize(2, &e); }, 0, "", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    vw->fault = c.fault;
    e = reinterpret_cast<apiException*>(&e);  // cleared by the operation
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(error(), std::make_pair(c.code, c.text));
  }
  EXPECT_NE(boost_text.find("detail text"), std::string::npos);

  try {
    vw->getStreamsCount(nullptr);
    ADD_FAILURE() << "nothing thrown";
  } catch (const Error& check) {
    EXPECT_EQ(check.code, 0xf5c088dbu);
    EXPECT_STREQ(check.what(), "Assertion 'out_exception' failed, error code: 0xf5c088db.");
  }
}

TEST_F(VideoWorkerObject, SetThisVWOnceAndNeverNull) {
  std::atomic<int> other{0};
  vw->setThisVW(&other, &e);
  EXPECT_EQ(error(),
            std::make_pair(0x1a6c4fb1u, "Assertion '!_this_vw' failed, error code: 0x1a6c4fb1." +
                                            ending(0xbacc7d2b)));
  // The first handle stays: deliveries still reach the harness.
  vw->addTemplateCreatedCallback(vw_testing::subscriber(&vw_testing::countingSubscriber), &other,
                                 &e);
  vw->callTemplateCreatedCallback(0, 1, vw_testing::sampleOf(1, 1), 0.5f, nullptr);
  ASSERT_TRUE(harness.waitFor(vw_testing::Kind::template_created, 1));
  EXPECT_EQ(other, 1);

  FakeWorker fresh(harness.params());
  fresh.setThisVW(nullptr, &e);
  EXPECT_EQ(error(),
            std::make_pair(0x6a3d4b59u, "Assertion 'this_vw' failed, error code: 0x6a3d4b59." +
                                            ending(0xbacc7d2b)));
}

// Counts the writes it receives.
class CountingStream : public deze::stl_wraps::WrapOStream {
 public:
  void write(const char* data, size_t size) override {
    ++writes;
    text.append(data, size);
  }
  int writes = 0;
  std::string text;
};

TEST_F(VideoWorkerObject, OperationsItDoesItself) {
  CountingStream name;
  vw->getMethodName(name, &e);
  EXPECT_EQ(name.writes, 1);
  EXPECT_EQ(name.text, "fake method");

  vw->setParameter(nullptr, 1, &e);
  EXPECT_EQ(error(), std::make_pair(0x812e44dbu,
                                    "Assertion 'param_name' failed (parameter name cannot be empty "
                                    "), error code: 0x812e44db." +
                                        ending(0xb7f41ac2)));
  vw->setParameter("", 2, &e);
  EXPECT_EQ(error().second, "");
  EXPECT_EQ(vw->calls().back(), "setParameter '' 2.000000");

  vw_testing::CountedTemplate first(5);
  const TemplateImpl* as_object = &first;
  const void* handles[] = {static_cast<const apiObject*>(as_object), nullptr};
  const uint64_t ids[] = {1, 2};
  const float limits[] = {0.5f, 0.5f};
  vw->setDatabase(0, 2, ids, ids, handles, limits, &e);
  EXPECT_EQ(error().second, "");
  EXPECT_EQ(vw->database, (std::vector<const TemplateImpl*>{&first, nullptr}));
  // A null array for a positive count never reaches the kind.
  vw->setDatabase(0, 1, nullptr, ids, handles, limits, &e);
  EXPECT_EQ(error().first, 0x6b2d9e42u);
  EXPECT_EQ(vw->database, (std::vector<const TemplateImpl*>{&first, nullptr}));

  const uint16_t depth[1] = {};
  vw->addDepthFrame(2, 3, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, depth, 8, 1, 99, &e);
  EXPECT_EQ(error().second, "");
  const deze::DepthMapRaw& d = vw->depth;
  EXPECT_EQ(std::vector<double>({double(d.depth_map_rows), double(d.depth_map_cols),
                                 d.depth_map_2_image_offset_x, d.depth_map_2_image_offset_y,
                                 d.depth_map_2_image_scale_x, d.depth_map_2_image_scale_y,
                                 d.horizontal_fov, d.vertical_fov, d.depth_unit_in_millimeters,
                                 double(d.depth_data_stride_in_bytes)}),
            std::vector<double>({2, 3, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8}));
  EXPECT_EQ(d.depth_data, depth);
  vw->addIRFrame(4, 5, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, depth, 6, 2, 98, &e);
  EXPECT_EQ(error().second, "");
  const deze::IRFrameRaw& ir = vw->ir;
  EXPECT_EQ(
      std::vector<double>(
          {double(ir.ir_frame_rows), double(ir.ir_frame_cols), ir.ir_frame_2_image_offset_x,
           ir.ir_frame_2_image_offset_y, ir.ir_frame_2_image_scale_x, ir.ir_frame_2_image_scale_y,
           ir.ir_horizontal_fov, ir.ir_vertical_fov, double(ir.ir_data_stride_in_bytes)}),
      std::vector<double>({4, 5, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 6}));
  EXPECT_EQ(ir.ir_frame_data, depth);
  const std::vector<std::string> calls = vw->calls();
  const std::vector<std::string> tail(calls.end() - 2, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"addDepthFrame 1 99", "addIRFrame 2 98"}));
}

TEST_F(VideoWorkerObject, AddVideoFrameQueuesItsOwnCopyOfAColourFrame) {
  std::vector<unsigned char> pixels(8 * 6 * 3, 40);
  EXPECT_EQ(vw->addVideoFrame(pixels.data(), 8, 6, 2, false, -1, -1, -1, -1, 3, 77, &e), 17);
  EXPECT_EQ(error().second, "");
  std::fill(pixels.begin(), pixels.end(), 200);
  ASSERT_NE(vw->image, nullptr);
  const cv::Mat kept = vw->image->getOriginal();
  const cv::Mat changed = kept.reshape(1) != 40;
  EXPECT_EQ(cv::countNonZero(changed), 0);
  EXPECT_EQ(vw->calls().back(), "addVideoFrame 3 77");

  const size_t calls = vw->calls().size();
  EXPECT_EQ(vw->addVideoFrame(pixels.data(), 8, 6, 0, false, -1, -1, -1, -1, 3, 78, &e), -1);
  EXPECT_EQ(error(),
            std::make_pair(
                0xa0556b37u,
                "Assertion 'format == irawimage::FORMAT_RGB || format == irawimage::FORMAT_BGR || "
                "format == irawimage::FORMAT_YUV_NV21 || format == irawimage::FORMAT_YUV_NV12' "
                "failed (VideoWorker::addVideoFrame: got wrong format from given IRawImage (only "
                "RGB, BGR, YUV nv21 and YUV nv12 supported) ), error code: 0xa0556b37." +
                    ending(0x576b4a64)));
  EXPECT_EQ(vw->calls().size(), calls);
}

TEST(VideoWorkerConstruction, NullEntriesFailInOrderButThePersonOutdatedOne) {
  Harness harness;
  const VideoWorker::Params all = harness.params();
  struct Case {
    const char* why;
    std::function<void(VideoWorker::Params&)> change;
    uint32_t code;
    const char* name;
  };
  const Case cases[] = {
      {"all null: tracking is tested first", [](auto& p) { p = VideoWorker::Params(); }, 0x9a50692a,
       "_trackingCallback"},
      {"template created next",
       [](auto& p) {
         p.template_created_callback = nullptr;
         p.match_found_callback = nullptr;
         p.tracking_lost_callback = nullptr;
       },
       0xa32b4bef, "_templateCreatedCallback"},
      {"match found next",
       [](auto& p) {
         p.match_found_callback = nullptr;
         p.tracking_lost_callback = nullptr;
       },
       0x2a314fd1, "_matchFoundCallback"},
      {"tracking lost last", [](auto& p) { p.tracking_lost_callback = nullptr; }, 0xa54cb09f,
       "_trackingLostCallback"},
      {"person outdated is not tested", [](auto& p) { p.sti_person_outdated_callback = nullptr; },
       0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    VideoWorker::Params p = all;
    c.change(p);
    try {
      FakeWorker made(p);
      EXPECT_EQ(c.code, 0u);
    } catch (const Error& check) {
      EXPECT_EQ(check.code, c.code);
      EXPECT_EQ(check.message,
                std::string("Assertion '") + (c.name ? c.name : "") +
                    "' failed, error code: " + vud::utils::rassert::codeText(c.code) + ".");
    }
  }
}

TEST_F(VideoWorkerObject, TheErrorQueueHandsOutOneErrorPerCallOldestFirst) {
  vw->checkExceptions(&e);
  EXPECT_EQ(e, nullptr);
  const std::vector<std::function<void()>> reports = {
      [&] { vw->reportError(Error(0x11, "first")); },
      [&] { vw->reportError(std::runtime_error("second"), 0x22, "std: "); },
      [&] { vw->reportError(0x33, "third"); },
  };
  // One thread after the other, so that the order is known.
  for (const auto& report : reports) std::thread(report).join();
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {0x11, "first" + ending(0x2433fe99)},
      {0x22, "std: second" + ending(0x2433fe99)},
      {0x33, "third" + ending(0x2433fe99)},
      {0, ""},
  };
  for (const auto& want : expected) {
    vw->checkExceptions(&e);
    EXPECT_EQ(error(), want);
  }
}

// A caller that does not collect them keeps the newest errors only.
TEST_F(VideoWorkerObject, TheErrorQueueKeepsTheNewestErrors) {
  const size_t kept = VideoWorker::kMaxQueuedErrors;
  for (size_t i = 0; i < kept + 10; ++i)
    vw->reportError(static_cast<uint32_t>(i + 1), "failure " + std::to_string(i));
  for (size_t i = 10; i < kept + 10; ++i) {
    vw->checkExceptions(&e);
    ASSERT_EQ(error(), std::make_pair(static_cast<uint32_t>(i + 1),
                                      "failure " + std::to_string(i) + ending(0x2433fe99)));
  }
  vw->checkExceptions(&e);
  EXPECT_EQ(e, nullptr);
}

TEST_F(VideoWorkerObject, ReportErrorFormsAndTheCodeZeroSubstitution) {
  struct Case {
    const char* why;
    std::function<void()> report;
    uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {"a check as it is", [&] { vw->reportError(Error(0x10, "kept")); }, 0x10, "kept"},
      {"a check of code 0 takes the given code",
       [&] { vw->reportError(Error(0, "msg"), 0xfcbd4026, "Error in TrackingCallback: "); },
       0xfcbd4026, "Error in TrackingCallback: msg"},
      {"a check of its own code keeps it",
       [&] { vw->reportError(Error(0x856ae3ea, "msg"), 0xfcbd4026, "p: "); }, 0x856ae3ea, "p: msg"},
      {"a standard exception takes the given code",
       [&] { vw->reportError(std::logic_error("what"), 0xa2c89cf1, "std: "); }, 0xa2c89cf1,
       "std: what"},
      {"code and message", [&] { vw->reportError(0x34707b5f, "plain"); }, 0x34707b5f, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    c.report();
    vw->checkExceptions(&e);
    EXPECT_EQ(error(), std::make_pair(c.code, c.text + ending(0x2433fe99)));
  }
}

}  // namespace
}  // namespace deze::facerec::video_worker_test
