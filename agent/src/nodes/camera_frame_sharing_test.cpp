// Published frames share their pixels with the camera's decoding buffers,
// which the camera decodes into again once no task holds them. A subscriber
// that holds frames while the camera reads on must find them unchanged.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Camera/frame_buffer_pool.h"
#include "nodes/camera_handler.h"
#include "pipeline/module_registry.h"
#include "pipeline/node_spawner.h"
#include "pipeline_rig.h"
#include "queue_test_workers.h"
#include "vud/data/context_utils.h"
#include "vud/testing/child_process.h"
#include "vud/testing/temp_dir.h"

namespace camera_frame_sharing_test {

using Context = vud::data::context::v2::Context;
using node_testing::arrayOf;
using node_testing::compiledSettings;

constexpr int kFrames = 100;
const char* const kFrameType = "cam1.out";

// 320 x 240, lossless, frame n a flat grey of luma 20 + 2n: every frame's
// pixels tell which frame they belong to.
const std::string& indexedClip() {
  static const std::string* path = [] {
    static vud::testing::TempDir dir;
    auto* p = new std::string(dir.path() + "/indexed.mkv");
    const std::vector<std::string> argv = {
        "ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
        "color=c=black:s=320x240:r=25,format=yuv444p,geq=lum='20+2*N':cb=128:cr=128",
        "-frames:v", std::to_string(kFrames), "-c:v", "ffv1", *p};
    if (vud::testing::runProgram(argv) != 0) throw std::runtime_error("ffmpeg failed");
    return p;
  }();
  return *path;
}

// Holds the last `window` frames; each frame is checked when it comes (flat,
// brighter than the frame before) and again when it leaves the window, by
// which time the camera has read `window` frames past it.
class FrameHolder {
 public:
  explicit FrameHolder(std::size_t window) : window(window) {}

  void take(Queue::Task& task) {
    const cv::Mat pixels = vud::data::bsmToCvMat(task.at("image"), false);
    const auto index = task.at("camera_frame_data").at("frame_index").get<std::uint64_t>();
    const cv::Vec3b value = pixels.at<cv::Vec3b>(0, 0);
    if (!isFlat(pixels, value)) fail("frame " + std::to_string(index) + " is not flat");
    // At the clip's end the last frame comes once more, then the camera
    // starts the clip again.
    if (!held.empty() && index > held.back().index && value[1] <= held.back().value[1])
      fail("frame " + std::to_string(index) + " is not brighter than the one before");
    held.push_back({std::move(task), index, value});
    while (held.size() > window) {
      const Held& oldest = held.front();
      const cv::Mat kept = vud::data::bsmToCvMat(oldest.task.at("image"), false);
      if (!isFlat(kept, oldest.value))
        fail("frame " + std::to_string(oldest.index) + " changed while it was held");
      std::lock_guard<std::mutex> lock(mutex);
      buffers.insert(kept.data);
      ++checked;
      held.pop_front();
    }
  }

  std::vector<std::string> failures() const {
    std::lock_guard<std::mutex> lock(mutex);
    return failed;
  }
  std::size_t checkedCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return checked;
  }
  std::size_t distinctBuffers() const {
    std::lock_guard<std::mutex> lock(mutex);
    return buffers.size();
  }

 private:
  struct Held {
    Queue::Task task;
    std::uint64_t index;
    cv::Vec3b value;
  };

  static bool isFlat(const cv::Mat& pixels, const cv::Vec3b& value) {
    cv::Mat difference;
    cv::absdiff(pixels, cv::Scalar(value[0], value[1], value[2]), difference);
    return cv::countNonZero(difference.reshape(1)) == 0;
  }
  void fail(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    failed.push_back(text);
  }

  const std::size_t window;
  std::deque<Held> held;  // the holder's thread only
  mutable std::mutex mutex;
  std::vector<std::string> failed;
  std::set<const unsigned char*> buffers;
  std::size_t checked = 0;
};

TEST(CameraFrameSharingTest, AHeldFrameKeepsItsPixelsWhileTheCameraReadsOn) {
  struct Case {
    bool direct;
    std::size_t window;
    const char* why;
  };
  const Case kCases[] = {
      {true, 2, "direct reading, fewer frames held than the camera keeps buffers"},
      {true, 12, "direct reading, more frames held than the camera keeps buffers"},
      {false, 2, "the grabbing thread decodes while the holder reads"},
      {false, 12, "the grabbing thread runs out of free buffers"},
  };
  ModuleRegistry::getInstance().registerClassicModule<CameraHandler>("");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    Context camera{{"provider", "native"},
                   {"stream", indexedClip()},
                   {"id", "cam1"},
                   {"is_nonlocking_camera", c.direct}};
    Context entry{{"id", "cam1"}, {"internal_name", "CameraHandler"}, {"color_camera", camera}};
    entry["gates"] = arrayOf(
        {Context{{"internal_link", "frame_update"}, {"id", kFrameType}, {"kind", "out"}}});
    // Made first: the rig's end stops the holder's thread.
    FrameHolder holder(c.window);
    node_testing::PipelineRig rig(compiledSettings({entry}));
    auto subscriber =
        std::make_shared<queue_testing::InboxWorker>(rig.queue, "FrameHolder", rig.logger);
    subscriber->handle(kFrameType, [&holder](Queue::Task& task) { holder.take(task); });
    rig.queue->addWorker(subscriber);
    addNodeSpawnerHandler(rig.queue, rig.logger, rig.paths);

    // The detached camera skips frames it decodes faster than they are
    // taken, so the count is what every mode delivers at least.
    ASSERT_TRUE(subscriber->waitForTaken(c.window + 30));
    rig.queue->purgeQueueRuntime();
    EXPECT_EQ(holder.failures(), std::vector<std::string>());
    EXPECT_GE(holder.checkedCount(), 30u);
    // Fewer buffers than frames: the camera decodes into freed ones again.
    // Only for direct reading: a grabbing thread that runs ahead of a
    // starved subscriber may find every buffer still queued and rightly
    // take fresh ones each time.
    if (FrameBufferPool::kReuses && c.direct && c.window < FrameBufferPool::kDefaultCapacity) {
      EXPECT_LT(holder.distinctBuffers(), holder.checkedCount());
    }
  }
}

}  // namespace camera_frame_sharing_test
