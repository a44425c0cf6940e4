// The video worker's whole road: the client wrapper's service and worker,
// the entry table, the real factory front and public object, and a test
// implementation whose results reach the user's callbacks.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "deze/service.h"
#include "deze/video_worker.h"
#include "engine_root_test.h"
#include "video_worker/video_worker.h"
#include "video_worker_harness.h"

namespace deze::facerec::video_worker_road_test {
namespace {

using Data = deze::VideoWorker::TrackingCallbackData;

struct Seen {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Data> data;

  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, std::chrono::minutes(1), [&] { return data.size() >= count; });
  }
};

void keep(const Data& data, void* user) {
  auto& seen = *static_cast<Seen*>(user);
  {
    const std::lock_guard<std::mutex> lock(seen.mutex);
    seen.data.push_back(data);
  }
  seen.arrived.notify_all();
}

void failOnStreamOne(const Data& data, void*) {
  if (data.stream_id == 1) throw std::runtime_error("user failure");
}

class VideoWorkerRoadTest : public engine_testing::EngineRootTest {};

TEST_F(VideoWorkerRoadTest, AQueuedResultReachesTheUsersCallbackAndItsFailureTheErrorQueue) {
  vw_testing::FakeWorker* made = nullptr;
  const auto kind = facerec::VideoWorker::installKind(
      "harness_video_worker",
      [&](const kinds::ConfigArgs&, const facerec::VideoWorker::Params& params) {
        auto worker = std::make_unique<vw_testing::FakeWorker>(params);
        made = worker.get();
        return std::unique_ptr<facerec::VideoWorker>(std::move(worker));
      });
  // Outlives the worker, whose callbacker may still be notifying it.
  Seen seen;
  const auto s =
      deze::RorurudAreravo::createService(root_ + "/lib/vardorec.so", root_ + "/conf/facerec");
  deze::VideoWorker::Params params;
  params.video_worker_config = deze::Config("harness_video_worker.xml");
  params.recognizer_ini_file = "recording_recognizer.xml";
  params.streams_count = 3;
  const auto vw = s->createVideoWorker(params);
  ASSERT_NE(made, nullptr);

  vw->addTrackingCallbackU(&keep, &seen);
  auto face = vw_testing::faceOf(21, 7);
  face.weak = true;
  face.quality = 0.25f;
  face.good_light_and_blur = 0;
  face.good_angles = 1;
  face.good_face_size = 2;
  face.detector_confirmed = 1;
  face.depth_liveness_confirmed = 3;
  face.ir_liveness_confirmed = 2;
  made->callTrackingCallback(2, 7, {face, vw_testing::faceOf(22, 7)});
  ASSERT_TRUE(seen.waitFor(1));
  {
    const Data& d = seen.data[0];
    EXPECT_EQ(d.stream_id, 2);
    EXPECT_EQ(d.frame_id, 7);
    EXPECT_EQ(d.samples_track_id, (std::vector<int32_t>{21, 22}));
    EXPECT_EQ(d.samples_weak, (std::vector<bool>{true, false}));
    EXPECT_EQ(d.samples_quality, (std::vector<float>{0.25f, 0}));
    EXPECT_EQ(d.samples_good_light_and_blur[0], deze::SampleCheckStatus::Verdict(0));
    EXPECT_EQ(d.samples_good_angles[0], deze::SampleCheckStatus::Verdict(1));
    EXPECT_EQ(d.samples_good_face_size[0], deze::SampleCheckStatus::Verdict(2));
    EXPECT_EQ(d.samples_detector_confirmed[0], deze::SampleCheckStatus::Verdict(1));
    EXPECT_EQ(d.samples_depth_liveness_confirmed[0], deze::DepthLivenessEstimator::Liveness(3));
    EXPECT_EQ(d.samples_ir_liveness_confirmed[0], deze::IRLivenessEstimator::Liveness(2));
    ASSERT_EQ(d.samples.size(), 2u);
    EXPECT_EQ(d.samples[0]->getID(), 21);
  }

  // A user's failure reaches the error queue through the wrapper's error
  // stream; stream 2's result, queued after it, shows it was delivered.
  vw->addTrackingCallbackU(&failOnStreamOne, nullptr);
  made->callTrackingCallback(1, 8, {vw_testing::faceOf(1, 8)});
  made->callTrackingCallback(2, 9, {vw_testing::faceOf(2, 9)});
  ASSERT_TRUE(seen.waitFor(3));
  void* exception = nullptr;
  s->dll_handle->VideoWorker_checkExceptions(vw->impl, &exception);
  try {
    deze::checkException(exception, *s->dll_handle);
    ADD_FAILURE() << "nothing reported";
  } catch (const deze::Error& e) {
    EXPECT_EQ(e.code, 0xfcbd4026u);
    EXPECT_STREQ(e.what(),
                 "Error in TrackingCallback: VideoWorker TrackingCallbackU catch std::excetion: "
                 "'user failure'. wrap code: 0x2433fe99. sdk version: 3.22.2.");
  }
}

}  // namespace
}  // namespace deze::facerec::video_worker_road_test
