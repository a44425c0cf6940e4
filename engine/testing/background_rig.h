// The video worker's background blocks (estimators, template processing)
// under test: hand-made tracks of the real astronaut face in a tracking
// block of its own, a tick clock that counts its readings, and a wait for
// what the threads do. Included as "background_rig.h".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "astronaut_sample.h"
#include "image/image_t.h"
#include "recognizer/recognizer.h"
#include "sample/raw_sample.h"
#include "video_worker/frames.h"
#include "video_worker/tracking_block.h"
#include "video_worker/worker_threads.h"
#include "video_worker_harness.h"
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

namespace deze::facerec::vw_testing {

// Makes counted templates carrying the sample's track id, which the
// harness reads out of the payloads; with `fail` set it throws a check
// error without a code of its own. Counts what it made per track.
class CountingRecognizer : public Recognizer {
 public:
  CountingRecognizer() : Recognizer(true, false) {}

  std::string getMethodName() const override { return "Method_counting"; }
  TemplateImpl* processing(const RawSample& sample) const override {
    ++made;
    if (fail) throw vud::utils::rassert::Error(0, "counting recogniser failure");
    if (pause_microseconds > 0)
      std::this_thread::sleep_for(std::chrono::microseconds(pause_microseconds));
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ++made_for_[sample.getID()];
    }
    return new CountedTemplate(sample.getID());
  }
  TemplateImpl* cloneTemplate(const TemplateImpl& templ) const override {
    return new CountedTemplate(static_cast<const CountedTemplate&>(templ).id);
  }
  int madeFor(int track_id) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto found = made_for_.find(track_id);
    return found == made_for_.end() ? 0 : found->second;
  }

  TemplateImpl* loadTemplate(deze::stl_wraps::WrapIStream&) const override { return refuse(); }
  ROCCurvePoint verifyMatch(const TemplateImpl&, const TemplateImpl&) const override {
    return refuse();
  }
  VerifyMatchFree getVerifyMatchFree() const override { return refuse(); }
  TemplatesIndexImpl* createIndex(bool, int, uint64_t, const TemplateImpl* const*) const override {
    return refuse();
  }
  void search(bool, uint64_t, const TemplateImpl* const*, const TemplatesIndexImpl&, int64_t,
              const SearchResultPtrs&) const override {
    refuse();
  }
  ROCCurvePoint getROCCurvePointByDistanceThreshold(double) const override { return refuse(); }
  ROCCurvePoint getROCCurvePointByFAR(double) const override { return refuse(); }
  ROCCurvePoint getROCCurvePointByFRR(double) const override { return refuse(); }
  ROCCurvePoint getROCCurvePointByScoreThreshold(double) const override { return refuse(); }
  void chooseRepresentativeTemplatesSet(const TemplateImpl* const*, const signed char*, int, int*,
                                        int) const override {
    refuse();
  }

  mutable std::atomic<int> made{0};
  std::atomic<bool> fail{false};
  int pause_microseconds = 0;

 private:
  // Template processing uses nothing else.
  struct Refused {
    template <typename T>
    operator T() const {
      throw std::logic_error("not for template processing");
    }
  };
  static Refused refuse() { return {}; }

  mutable std::mutex mutex_;
  mutable std::map<int, int> made_for_;
};

}  // namespace deze::facerec::vw_testing
