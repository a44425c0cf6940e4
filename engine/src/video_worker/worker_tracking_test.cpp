// The tracker and check stages bound to a worker, over the real trackers:
// the packs made from the settings pass's objects, and whole clips through
// a worker's conveyors with a finishing step that records what each
// finished frame holds. No real video of a moving human face can be had
// here, so the face clip moves the real astronaut photograph over a real
// photograph of a cat (make_video_worker_clips.sh); "fdatracker" runs the
// real ULD detector and the real face-mesh network on it.
#include "video_worker/worker_tracking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "conveyor_rig.h"
#include "fda_capturer_test_files.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "service_entries_test.h"
#include "vardo_settings_harness.h"
#include "vardotracker/face_tracker_separate_landmarks.h"
#include "video_worker/check_stages.h"
#include "video_worker/tracker_packs.h"
#include "video_worker/tracker_stages.h"
#include "video_worker/tracking_state.h"
#include "video_worker/vardo_video_worker.h"
#include "video_worker_harness.h"
#include "whole_road_rig.h"

namespace deze::facerec::vardovideoworker {
namespace {

using vw_testing::KeyChange;

constexpr const char kFacetrackerBase[] = "video_worker_facetracker.xml";
constexpr const char kFdatrackerBase[] = "video_worker_fdatracker.xml";
constexpr int kFps = 25;
// The clips' square leaves the picture from 5.0 s to 6.0 s.
constexpr int kAwayFirst = 5 * kFps;
constexpr int kAwayEnd = 6 * kFps;

std::string clip(const std::string& name) { return std::string(VUD_VIDEO_WORKER_CLIPS) + "/" + name; }

// One track of a finished frame, as the finishing step read it.
struct Track {
  int id = 0;
  int delay = 0;
  bool occluded = true;
  int detector = 2;
  int angles = 2;
  int size = 2;
  bool removed = false;
  float quality = kNoQuality;
  int light = 2;
  int sample_id = -1;
  int sample_frame_id = -1;
  // last_frames[delay]'s frame id.
  int delayed_frame_id = -1;
};

struct Finished {
  int stream = 0;
  int frame_id = 0;
  std::vector<Track> tracks;
};

// A worker of the real tracker and check stages whose finishing step
// records every finished frame and then runs `on_finish`.
class TrackingRun {
 public:
  using OnFinish = std::function<void(TrackingState&, int stream_id)>;

  TrackingRun(std::unique_ptr<VardoSettings> settings, OnFinish on_finish = {})
      : _on_finish(std::move(on_finish)) {
    VardoStages stages = trackingStages(*settings);
    stages.finisher = [this](TrackingState& state, int stream_id) { note(state, stream_id); };
    worker = std::make_unique<VardoVideoWorker>(harness.params(), std::move(settings),
                                                std::move(stages));
    worker->setThisVW(&harness, &error);
  }
  ~TrackingRun() { worker.reset(); }

  // A BGR frame through the public object; waits until the conveyor took
  // it, however long a starved machine takes.
  int feed(const cv::Mat& bgr, int stream_id) {
    const int id = worker->addVideoFrame(bgr.data, bgr.cols, bgr.rows, 2, false, 0, 0, 0, 0,
                                         stream_id, kNoTimestamp, &error);
    TrackingBlock& block = worker->trackingBlock();
    for (;;) {
      {
        const std::lock_guard<std::mutex> lock(block.frames_queue_mutex[stream_id]);
        if (block.frames_queue[stream_id].empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return id;
  }

  std::vector<Finished> finished(int stream_id) const {
    const std::lock_guard<std::mutex> lock(_mutex);
    std::vector<Finished> out;
    for (const Finished& f : _finished)
      if (f.stream == stream_id) out.push_back(f);
    return out;
  }
  // The first error a stage reported, {0, ""} for none.
  std::pair<uint32_t, std::string> workerError() {
    worker->checkExceptions(&error);
    const auto out = engine_testing::takeError(error);
    error = nullptr;
    return out;
  }

  vw_testing::Harness harness;
  std::unique_ptr<VardoVideoWorker> worker;
  apiException* error = nullptr;

 private:
  void note(TrackingState& state, int stream_id) {
    // Every stage has filled its lists, also on frames without faces.
    EXPECT_TRUE(state.track_res_set && state.track_occluded_set && state.track_sample_set &&
                state.track_detector_confirmed_set && state.track_good_angles_set &&
                state.track_sizes_set && state.track_quality_set &&
                state.track_good_light_and_blur_set);
    Finished f{stream_id, state.frame_id, {}};
    for (size_t i = 0; i < state.track_res_size; ++i) {
      Track t;
      t.id = state.track_res_track_id[i];
      t.delay = state.track_res_frame_delay[i];
      t.occluded = state.track_occluded[i];
      t.detector = state.track_detector_confirmed[i];
      t.angles = state.track_good_angles[i];
      t.size = state.track_good_face_size[i];
      t.removed = state.track_remove_by_face_size[i];
      t.quality = state.track_quality[i];
      t.light = state.track_good_light_and_blur[i];
      if (state.track_sample[i].hasImage()) {
        t.sample_id = state.track_sample[i].getID();
        t.sample_frame_id = state.track_sample[i].getFrameID();
      }
      t.delayed_frame_id = state.last_frames.at(static_cast<size_t>(t.delay)).frame_id;
      f.tracks.push_back(t);
    }
    {
      const std::lock_guard<std::mutex> lock(_mutex);
      _finished.push_back(f);
    }
    if (_on_finish) _on_finish(state, stream_id);
  }

  OnFinish _on_finish;
  mutable std::mutex _mutex;
  std::vector<Finished> _finished;
};

class VardoWorkerTracking : public engine_testing::FdaConfigTest {
 protected:
  std::unique_ptr<VardoSettings> settings(const std::string& base,
                                          const std::vector<KeyChange>& changes, int streams,
                                          const std::string& extra_members = "") {
    const engine_testing::OpenedConfig opened(
        scratch_.write("video_worker", vw_testing::workerConfigMembers(base, changes) + extra_members));
    OverriddenConfig config = *opened;
    VideoWorker::Params params = vw_testing::creationParams();
    params.streams_count = streams;
    params.processing_threads_count = 0;
    EngineMakers makers;
    return readVardoSettings(config, params, scratch_.sdkDir(), makers);
  }
  // "fdatracker" with the real ULD detector and face-mesh fitter.
  std::unique_ptr<VardoSettings> meshSettings(int streams,
                                              std::vector<KeyChange> more = {}) {
    std::vector<KeyChange> changes = engine_testing::road::clipFaceChanges();
    changes.insert(changes.end(), more.begin(), more.end());
    return settings(kFdatrackerBase, changes, streams,
                    engine_testing::uldNetworkMembers(vud::testing::onnxRuntimeLinks()));
  }
};

TEST_F(VardoWorkerTracking, PacksOfBothFamilies) {
  {
    const auto s = settings(kFacetrackerBase, {}, 3);
    WorkerTracking tracking(*s);
    ASSERT_EQ(tracking.packs().size(), 3);
    std::set<const void*> trackers, fitters, detectors;
    for (int i = 0; i < 3; ++i) {
      const auto pack = TrackerPackVardotracker::cast(tracking.packs()[i]);
      ASSERT_TRUE(pack->tracker);
      trackers.insert(pack->tracker.get());
      fitters.insert(pack->fitter.get());
      detectors.insert(pack->detector.get());
      EXPECT_EQ(pack->fitter_stage_index, 1);
    }
    EXPECT_EQ(trackers.size(), 3u);
    EXPECT_EQ(fitters, std::set<const void*>{s->objects.vardotracker.fitter.get()});
    EXPECT_EQ(detectors, std::set<const void*>{s->objects.vardotracker.detector.get()});
  }
  {
    const auto s = settings(kFdatrackerBase, {}, 2);
    WorkerTracking tracking(*s);
    ASSERT_EQ(tracking.packs().size(), 2);
    for (int i = 0; i < 2; ++i)
      EXPECT_EQ(TrackerPackFDATracker::cast(tracking.packs()[i])->tracker.get(),
                s->objects.fda_trackers[i].get());
    EXPECT_NE(s->objects.fda_trackers[0], s->objects.fda_trackers[1]);
  }
}

// The face walks in from x 20 at 30 px/s as a 240 × 240 square of the
// 640 × 480 frame: wholly in view on every frame but those of its absence.
TEST_F(VardoWorkerTracking, RealFaceClipThroughTheFdaTrackerConveyor) {
  if (!haveMesh()) GTEST_SKIP() << "no face-mesh model";
  // After this frame the finishing step deletes the face's track.
  constexpr int kDeleteAt = 220;
  std::set<int> deleted;
  TrackingRun run(meshSettings(1), [&](TrackingState& state, int) {
    if (state.frame_id != kDeleteAt) return;
    for (const int id : state.track_res_track_id) state.delete_track_ids.push_back(id);
    deleted.insert(state.track_res_track_id.begin(), state.track_res_track_id.end());
  });
  cv::VideoCapture capture(clip("face_walk_480p.mp4"));
  ASSERT_TRUE(capture.isOpened());
  int frames = 0;
  for (cv::Mat frame; capture.read(frame); ++frames) run.feed(frame, 0);
  ASSERT_EQ(frames, 12 * kFps);
  EXPECT_EQ(run.workerError().second, "");

  const std::vector<Finished> finished = run.finished(0);
  // Everything but the last frames, which are still inside the conveyor.
  ASSERT_GE(finished.size(), static_cast<size_t>(frames - 3));
  // The ids on the frames of a stretch, with the number of frames each
  // is a visible track with every verdict of a good face.
  struct Ids {
    std::map<int, int> seen, good;
    // The id good on the most frames.
    int main() const {
      int best = -1;
      for (const auto& [id, count] : good)
        if (best < 0 || count > good.at(best)) best = id;
      return best;
    }
  };
  const auto stretch = [&](int first, int end) {
    Ids ids;
    for (const Finished& f : finished) {
      if (f.frame_id < first || f.frame_id >= end) continue;
      for (const Track& t : f.tracks) {
        ++ids.seen[t.id];
        EXPECT_EQ(t.sample_id, t.occluded ? -1 : t.id);
        if (!t.occluded) {
          EXPECT_EQ(t.sample_frame_id, t.delayed_frame_id);
        }
        if (!t.occluded && t.detector == 0 && t.angles == 0 && t.size == 0 && !t.removed &&
            t.quality > kNoQuality && t.light != 2)
          ++ids.good[t.id];
      }
    }
    return ids;
  };
  const Ids before = stretch(0, kAwayFirst);
  const Ids after = stretch(kAwayEnd, kDeleteAt + 1);
  // The tracker may carry the face a few frames into its absence.
  const Ids away = stretch(kAwayFirst + 10, kAwayEnd);
  const Ids late = stretch(kDeleteAt + 1, frames);
  ASSERT_GE(before.main(), 0);
  ASSERT_GE(after.main(), 0);
  EXPECT_GE(before.good.at(before.main()), kAwayFirst * 9 / 10);
  EXPECT_GE(after.good.at(after.main()), (kDeleteAt + 1 - kAwayEnd) * 9 / 10);
  EXPECT_TRUE(away.seen.empty());
  EXPECT_GT(after.main(), before.main());
  EXPECT_EQ(deleted, std::set<int>{after.main()});
  // The deleted id never returns; the face found again has a new one.
  ASSERT_FALSE(late.seen.empty());
  for (const auto& [id, count] : late.seen) EXPECT_GT(id, after.main());
  EXPECT_GE(run.worker->trackingBlock().max_track_id[0], late.seen.rbegin()->first);
}

// The head tracker's own detector exists only as trees for the drawn
// pattern, so "facetracker" is shown on the pattern clip (360 × 360 in
// 1280 × 720, walking like the face), with the generated FDA network as
// its fitter. The pattern's test verifier scores a box made from eye
// centres below plain background (its trees find the pattern, its box
// convention is the mean face's), so the detector check rejects the
// pattern's track: no quality and no light-and-blur verdict follow.
TEST_F(VardoWorkerTracking, PatternClipThroughTheHeadTrackerConveyor) {
  TrackingRun run(settings(kFacetrackerBase, {}, 1));
  cv::VideoCapture capture(clip("pattern_walk_720p.mp4"));
  ASSERT_TRUE(capture.isOpened());
  int frames = 0;
  for (cv::Mat frame; frames < kAwayFirst && capture.read(frame); ++frames) run.feed(frame, 0);
  EXPECT_EQ(run.workerError().second, "");
  const std::vector<Finished> finished = run.finished(0);
  ASSERT_GE(finished.size(), static_cast<size_t>(frames - 4));
  std::map<int, int> ids;
  for (const Finished& f : finished) {
    for (const Track& t : f.tracks) {
      ++ids[t.id];
      EXPECT_FALSE(t.occluded);
      EXPECT_EQ(t.sample_id, t.id);
      EXPECT_EQ(t.detector, 1);
      EXPECT_EQ(t.angles, 0);
      EXPECT_EQ(t.size, 0);
      EXPECT_EQ(t.quality, kNoQuality);
      EXPECT_EQ(t.light, 2);
    }
  }
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_GE(ids.begin()->second, frames * 9 / 10);
  EXPECT_EQ(run.worker->trackingBlock().max_track_id[0], ids.begin()->first);
}

std::vector<cv::Mat> clipFrames(const std::string& name, int count) {
  cv::VideoCapture capture(clip(name));
  std::vector<cv::Mat> frames;
  for (cv::Mat frame; static_cast<int>(frames.size()) < count && capture.read(frame);)
    frames.push_back(frame.clone());
  return frames;
}

// Both families at once on four streams each: the "facetracker" streams
// share one fitter and one detector, every stream has its own tracker.
TEST_F(VardoWorkerTracking, FourStreamsOfEachFamilyAtOnce) {
  if (!haveMesh()) GTEST_SKIP() << "no face-mesh model";
  constexpr int kStreams = 4;
  constexpr int kFrames = 30;
  const std::vector<cv::Mat> faces = clipFrames("face_walk_480p.mp4", kFrames);
  const std::vector<cv::Mat> patterns = clipFrames("pattern_walk_720p.mp4", kFrames);
  ASSERT_EQ(faces.size(), static_cast<size_t>(kFrames));
  ASSERT_EQ(patterns.size(), static_cast<size_t>(kFrames));
  TrackingRun fda(meshSettings(kStreams));
  TrackingRun head(settings(kFacetrackerBase, {}, kStreams));
  // Each feeder waits for every stream to take a frame before the next,
  // so that no frame is thinned out.
  std::thread fda_feeder([&] {
    for (const cv::Mat& frame : faces)
      for (int s = 0; s < kStreams; ++s) fda.feed(frame, s);
  });
  std::thread head_feeder([&] {
    for (const cv::Mat& frame : patterns)
      for (int s = 0; s < kStreams; ++s) head.feed(frame, s);
  });
  fda_feeder.join();
  head_feeder.join();
  EXPECT_EQ(fda.workerError().second, "");
  EXPECT_EQ(head.workerError().second, "");
  for (int s = 0; s < kStreams; ++s) {
    const auto fda_finished = fda.finished(s);
    EXPECT_GE(fda_finished.size(), static_cast<size_t>(kFrames - 3));
    EXPECT_GE(head.finished(s).size(), static_cast<size_t>(kFrames - 4));
    // Every stream finds the face on its own.
    ASSERT_FALSE(fda_finished.empty());
    EXPECT_EQ(fda_finished.back().tracks.size(), 1u) << s;
  }
}

// A worker destroyed while frames flow on four streams joins every stage
// thread and every tracker's own thread, and finishes nothing afterwards.
TEST_F(VardoWorkerTracking, DestroyedWhileFramesFlow) {
  if (!haveMesh()) GTEST_SKIP() << "no face-mesh model";
  constexpr int kStreams = 4;
  const std::vector<cv::Mat> faces = clipFrames("face_walk_480p.mp4", 40);
  ASSERT_EQ(faces.size(), 40u);
  // A first run as wide as the measured one loads the networks and starts
  // the pools that the runtimes and OpenCV keep for the process.
  {
    TrackingRun warm(meshSettings(kStreams));
    for (int s = 0; s < kStreams; ++s) warm.feed(faces[0], s);
  }
  const int threads = vw_testing::processThreads();
  std::atomic<bool> destroyed{false};
  std::atomic<int> late{0};
  auto run = std::make_unique<TrackingRun>(meshSettings(kStreams), [&](TrackingState&, int) {
    if (destroyed) ++late;
  });
  for (int s = 0; s < kStreams; ++s)
    for (int t = 0; t < 20; ++t) run->feed(faces[static_cast<size_t>(t)], s);
  // Frames left queued on every stream, the stages busy with others.
  for (int t = 20; t < 40; ++t)
    for (int s = 0; s < kStreams; ++s)
      run->worker->addVideoFrame(faces[static_cast<size_t>(t)].data, 640, 480, 2, false, 0, 0, 0,
                                 0, s, kNoTimestamp, &run->error);
  run.reset();
  destroyed = true;
  EXPECT_EQ(late, 0);
  EXPECT_EQ(vw_testing::threadCountSettledAt(threads), threads);
}

// The FDA tracker stage on the real tracker, frame by frame: a reset marked
// on a state forgets the face before that frame is tracked, and an id the
// finishing step deleted is removed from the tracker; the face found again
// gets a new id each time.
TEST_F(VardoWorkerTracking, FdaTrackerStageResetsAndRemovesOnTheRealTracker) {
  if (!haveMesh()) GTEST_SKIP() << "no face-mesh model";
  const auto s = meshSettings(1);
  WorkerTracking tracking(*s);
  const std::shared_ptr<TrackerPack>& pack = tracking.packs()[0];
  const std::vector<cv::Mat> clip_frames = clipFrames("face_walk_480p.mp4", 120);
  ASSERT_EQ(clip_frames.size(), 120u);
  std::deque<Frame> last_frames;
  int32_t max_track_id = -1;
  std::shared_ptr<TrackingState> finished;
  int frame_id = 0;
  // Tracks frames until the face is a track; its id (-1 when not found).
  const auto track = [&](bool reset_first) {
    for (int tries = 0; tries < 25 && frame_id < 120; ++tries, ++frame_id) {
      Frame frame;
      frame.frame_id = frame_id;
      frame.frame_tick = frame_id;
      frame.image = imaget::ImageT::makeFromMat(clip_frames[static_cast<size_t>(frame_id)], false, false);
      last_frames.push_front(frame);
      if (last_frames.size() > 4) last_frames.pop_back();
      std::shared_ptr<TrackingState> state = TrackingStateFDATracker::make(0, frame_id);
      state->frame = frame;
      state->last_frames = last_frames;
      state->reset_tracker = reset_first && tries == 0;
      fdaTrackerWork(*state, pack, finished.get(), max_track_id);
      EXPECT_TRUE(state->track_res_set);
      // Only the first state after a deletion carries it.
      finished.reset();
      if (state->track_res_size > 0) {
        // A face found now also comes on the kept frames it was carried
        // through, oldest first.
        const std::vector<int>& ids = state->track_res_track_id;
        EXPECT_EQ(std::count(ids.begin(), ids.end(), ids[0]), static_cast<long>(ids.size()));
        EXPECT_EQ(state->track_res_frame_delay.back(), 0);
        ++frame_id;
        return ids[0];
      }
    }
    return -1;
  };
  const int first = track(false);
  ASSERT_GE(first, 0);
  EXPECT_EQ(track(false), first);
  const int after_reset = track(true);
  EXPECT_GT(after_reset, first);
  EXPECT_EQ(track(false), after_reset);
  finished = TrackingStateFDATracker::make(0, frame_id - 1);
  finished->delete_track_ids = {after_reset};
  const int after_removal = track(false);
  EXPECT_GT(after_removal, after_reset);
  EXPECT_EQ(max_track_id, after_removal);
}

}  // namespace
}  // namespace deze::facerec::vardovideoworker
