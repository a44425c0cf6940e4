// The video worker's background blocks (estimators, template processing)
// under test: hand-made tracks of the real astronaut face in a tracking
// block of its own, a tick clock that counts its readings, and a wait for
// what the threads do. Included as "background_rig.h".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "astronaut_sample.h"
#include "image/image_t.h"
#include "sample/raw_sample.h"
#include "video_worker/frames.h"
#include "video_worker/tracking_block.h"
#include "video_worker/worker_threads.h"
#include "vud/utils/rassert.h"

namespace engine_testing {

// The astronaut's face with `id` as its track id; all share one image.
inline deze::facerec::RawSample trackedAstronaut(int id) {
  static const auto image = imaget::ImageT::makeFromMat(astronautPicture(), false, true);
  bool rejected = true;
  deze::facerec::RawSample sample = deze::facerec::RawSample::makeRawSample(
      image, astronautFda(), kAstronautFace, id, deze::facerec::RawSampleImpl::SAMPLE_TYPE_FRONTAL,
      {0, 0, 0}, rejected, 0.99f, vud::fitter::VudKeyPoints(), -1);
  EXPECT_FALSE(rejected);
  return sample;
}

// True once `done` holds; false after 10 s.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A tick clock that counts its readings: every reading is one tick later.
struct CountingClock {
  std::shared_ptr<std::atomic<int64_t>> ticks = std::make_shared<std::atomic<int64_t>>(0);
  deze::facerec::vardovideoworker::TickClock clock() const {
    return [ticks = ticks] { return ++*ticks; };
  }
  int64_t read() const { return ticks->load(); }
  // Waits until `count` more readings were taken.
  bool waitReadings(int64_t count) const {
    const int64_t target = read() + count;
    return eventually([&] { return read() >= target; });
  }
};

// A tracking block of `streams` streams and the tracks put into it.
class TrackLists {
 public:
  using TrackedFacePtr = deze::facerec::vardovideoworker::TrackedFacePtr;

  explicit TrackLists(int streams) : streams_(streams), block(streams_, off_, zero_, zero_) {}

  // A track of the stream with its sample as best and last good sample.
  TrackedFacePtr add(int stream, int track_id, float best_quality = 0.8f) {
    auto face = std::make_shared<deze::facerec::vardovideoworker::TrackedFace>();
    face->track_id = track_id;
    face->in_tracking = true;
    face->best_quality_init = true;
    face->best_quality = best_quality;
    face->best_quality_frame_id = 0;
    face->best_quality_sample = trackedAstronaut(track_id);
    face->last_good_sample_set = true;
    face->last_good_sample = face->best_quality_sample;
    face->good_sample_count = 1;
    const std::lock_guard<std::mutex> lock(block.tracked_face_lists_mutex[stream]);
    block.tracked_face_lists[stream].push_back(face);
    return face;
  }
  // Runs `change` on the track under its stream's lock.
  template <typename Change>
  void locked(int stream, Change&& change) {
    const std::lock_guard<std::mutex> lock(block.tracked_face_lists_mutex[stream]);
    change();
  }

 private:
  const int streams_;
  const bool off_ = false;
  const float zero_ = 0;

 public:
  deze::facerec::vardovideoworker::TrackingBlock block;
};

// The errors a block reported, safe from any thread.
class ErrorList {
 public:
  deze::facerec::vardovideoworker::ErrorSink sink() {
    return [this](const vud::utils::rassert::Error& e) {
      const std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(e);
    };
  }
  std::vector<vud::utils::rassert::Error> errors() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<vud::utils::rassert::Error> errors_;
};

}  // namespace engine_testing
