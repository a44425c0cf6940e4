// The depth liveness estimators as a user of the engine reaches them: made
// by the service from the test engine root's configuration files, called
// through the filled entry table with the caller's depth buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "api/api_object.h"
#include "astronaut_sample.h"
#include "depth_frames.h"
#include "deze/dll_handle.h"
#include "service_entries_test.h"
#include "sample/raw_sample.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::depth_liveness_entries_test {
namespace {

using engine_testing::DepthScene;

const std::string kEnding = " wrap code: 0x92633481. sdk version: 3.22.2.";

struct Call {
  int verdict;
  uint32_t code;
  std::string text;
};

class DepthLivenessEntries : public engine_testing::ServiceEntriesTest {
 protected:
  void* make(const char* file, std::vector<const char*> names = {},
             std::vector<double> values = {}) {
    void* e = nullptr;
    void* estimator = t_->RorurudAreravo_createDepthLivenessEstimatorE(
        service_, (root_ + "/conf/facerec/" + file).c_str(), static_cast<int>(names.size()),
        names.data(), values.data(), &e);
    EXPECT_EQ(e, nullptr);
    if (estimator) made_.push_back(estimator);
    return estimator;
  }

  // The C form over `frame`'s values at `data` with `rows` and `stride`.
  Call estimate(void* estimator, const DepthFrame& frame, const uint16_t* data, int rows,
                int stride) {
    void* e = nullptr;
    Call call{};
    call.verdict = t_->DepthLivenessEstimator_estimateLiveness(
        estimator, static_cast<const apiObject*>(&sample_), rows, frame.depth.cols,
        frame.depth_map_2_image_offset_x, frame.depth_map_2_image_offset_y,
        frame.depth_map_2_image_scale_x, frame.depth_map_2_image_scale_y, frame.horizontal_fov,
        frame.vertical_fov, frame.depth_unit_in_millimeters, data, stride, &e);
    if (e) {
      auto* error = static_cast<apiException*>(static_cast<apiObject*>(e));
      call.code = error->code;
      call.text = error->message;
      t_->apiObject_destructor(e);
    }
    return call;
  }
  Call packed(void* estimator, const DepthFrame& frame, int stride = 0) {
    return estimate(estimator, frame, frame.depth.ptr<uint16_t>(), frame.depth.rows, stride);
  }

  const RawSample sample_ = engine_testing::astronautSample();
};

TEST_F(DepthLivenessEntries, VerdictsThroughTheCallersBuffer) {
  void* the_one = make("depth_liveness_the_one.xml");
  ASSERT_NE(the_one, nullptr);
  const DepthFrame head = engine_testing::astronautDepth({});
  DepthScene board_scene;
  board_scene.shape = DepthScene::Shape::kBoard;
  const DepthFrame board = engine_testing::astronautDepth(board_scene);

  // Stride 0 is 1,280 bytes for 640 columns.
  for (const int stride : {0, 1280}) {
    SCOPED_TRACE(stride);
    const Call real = packed(the_one, head, stride);
    EXPECT_EQ(real.verdict, 1) << real.text;
    const Call fake = packed(the_one, board, stride);
    EXPECT_EQ(fake.verdict, 2) << fake.text;
  }

  // Rows 2,000 bytes apart; the padding of 0xFFFF is never read.
  for (const DepthFrame* frame : {&head, &board}) {
    std::vector<uint16_t> padded(1000 * 480, 0xFFFF);
    for (int j = 0; j < 480; ++j)
      std::copy_n(frame->depth.ptr<uint16_t>(j), 640, padded.begin() + j * 1000);
    const Call call = estimate(the_one, *frame, padded.data(), 480, 2000);
    EXPECT_EQ(call.verdict, packed(the_one, *frame).verdict) << call.text;
  }

  // The file's threshold gives way to the caller's.
  void* lenient = make("depth_liveness_the_one.xml", {"plane_error_threshold"}, {50});
  EXPECT_EQ(packed(lenient, head).verdict, 2);
}

TEST_F(DepthLivenessEntries, RefusedBuffersComeBackAsErrorsOfBothKinds) {
  const DepthFrame head = engine_testing::astronautDepth({});
  DepthFrame unscaled = head;
  unscaled.depth_map_2_image_scale_x = 0;
  const uint16_t* data = head.depth.ptr<uint16_t>();
  struct Case {
    const char* why;
    std::function<Call(void*)> call;
    const char* expression;
    uint32_t code;
  };
  const Case cases[] = {
      {"an odd stride", [&](void* x) { return estimate(x, head, data, 480, 1281); },
       "depth_data_stride_in_bytes % sizeof(uint16_t) == 0", 0x60a94c76},
      {"a stride shorter than a row", [&](void* x) { return estimate(x, head, data, 480, 1278); },
       "depth_data_stride_in_bytes >= depth_map_cols * sizeof(uint16_t)", 0xb3e15d0a},
      {"a negative stride", [&](void* x) { return estimate(x, head, data, 480, -1280); },
       "depth_data_stride_in_bytes >= depth_map_cols * sizeof(uint16_t)", 0xb3e15d0a},
      {"no buffer", [&](void* x) { return estimate(x, head, nullptr, 480, 0); }, "depth_data",
       0x7e12df77},
      {"no rows", [&](void* x) { return estimate(x, head, data, 0, 0); }, "depth_map_rows > 0",
       0x5f012548},
      {"no columns",
       [&](void* x) {
         DepthFrame narrow = head;
         narrow.depth = head.depth.colRange(0, 0);
         return estimate(x, narrow, data, 480, 0);
       },
       "depth_map_cols > 0", 0xfc004902},
  };
  for (const char* file : {"depth_liveness_the_one.xml", "depth_liveness_cnn.xml"}) {
    SCOPED_TRACE(file);
    void* estimator = make(file);
    ASSERT_NE(estimator, nullptr);
    EXPECT_EQ(packed(estimator, head).verdict, 1);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.why);
      const Call call = c.call(estimator);
      EXPECT_EQ(call.verdict, 0);
      EXPECT_EQ(call.code, c.code);
      EXPECT_EQ(call.text, std::string("Assertion '") + c.expression + "' failed, error code: " +
                               vud::utils::rassert::codeText(c.code) + "." + kEnding);
    }
  }
  // The kinds' own input checks come back the same way.
  const Call simple = packed(make("depth_liveness_the_one.xml"), unscaled);
  EXPECT_EQ(simple.verdict, 0);
  EXPECT_EQ(simple.text,
            "Assertion 'depth_map_2_image_scale_x > 0' failed, error code: 0x827a5cc8." + kEnding);
  const Call cnn = packed(make("depth_liveness_cnn.xml"), unscaled);
  EXPECT_EQ(cnn.verdict, 0);
  EXPECT_EQ(cnn.text,
            "Assertion 'depth_map_2_image_scale_x > 0' failed, error code: 0xf19231bc." + kEnding);
}

}  // namespace
}  // namespace deze::facerec::depth_liveness_entries_test
