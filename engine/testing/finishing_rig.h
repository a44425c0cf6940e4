// The video worker's frame finishing and matching under test without
// tracker stages: a worker whose conveyors do nothing, to which the tests
// hand complete tracking states they built themselves, with the scripted
// recogniser for processing, short-time identification and matching, and
// the harness collecting the callbacks. Included as "finishing_rig.h".
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "scripted_recognizer.h"
#include "video_worker/tracking_state.h"
#include "video_worker/vardo_video_worker.h"
#include "video_worker_harness.h"
#include "worker_rig.h"

namespace deze::facerec::vw_testing {

// One track's entry of a hand-built state.
struct TrackEntry {
  int track_id = 0;
  int delay = 0;
  bool occluded = false;
  // Verdicts: 0 passed, 1 failed.
  int detector = 0;
  int light = 0;
  int angles = 0;
  int size = 0;
  float quality = 1;
  bool remove_by_size = false;
};

// Frame f is taken at f / 10 seconds.
inline int64_t tickOfFrame(int frame_id) {
  return static_cast<int64_t>(frame_id * 0.1 * cv::getTickFrequency());
}

// A complete state of frame `frame_id` with the entries' lists; frames of
// delay d are frame_id - d. Each sample's ids are its track's and frame's.
inline std::shared_ptr<vardovideoworker::TrackingState> stateOf(
    int frame_id, const std::vector<TrackEntry>& entries, int stream_id = 0) {
  namespace vvw = vardovideoworker;
  auto state = vvw::TrackingStateFDATracker::make(stream_id, frame_id);
  int max_delay = 0;
  for (const TrackEntry& entry : entries) max_delay = std::max(max_delay, entry.delay);
  for (int d = 0; d <= max_delay; ++d) {
    vvw::Frame frame;
    frame.frame_id = frame_id - d;
    frame.frame_tick = tickOfFrame(frame_id - d);
    state->last_frames.push_back(frame);
  }
  using V = deze::SampleCheckStatus::Verdict;
  for (const TrackEntry& entry : entries) {
    state->track_res_track_id.push_back(entry.track_id);
    state->track_res_frame_delay.push_back(entry.delay);
    state->track_occluded.push_back(entry.occluded);
    state->track_sample.push_back(sampleOf(entry.track_id, frame_id - entry.delay));
    state->track_detector_confirmed.push_back(V(entry.detector));
    state->track_good_angles.push_back(V(entry.angles));
    state->track_quality.push_back(entry.quality);
    state->track_good_light_and_blur.push_back(V(entry.light));
    state->track_good_face_size.push_back(V(entry.size));
    state->track_remove_by_face_size.push_back(entry.remove_by_size);
  }
  state->track_res_size = entries.size();
  state->track_res_set = state->track_occluded_set = state->track_sample_set = true;
  state->track_detector_confirmed_set = state->track_good_angles_set = true;
  state->track_quality_set = state->track_good_light_and_blur_set = true;
  state->track_sizes_set = true;
  return state;
}

struct FinishRigOptions {
  int streams = 1;
  int processing_threads = 0;
  int matching_threads = 0;
  bool sti = false;
  float sti_threshold = 0.5f;
  float sti_outdate_seconds = 2.5f;
  bool debug_log = false;
  // Changes the settings before the worker is made.
  std::function<void(vardovideoworker::VardoSettings&)> tweak;
};

class FinishRig {
 public:
  class Worker : public vardovideoworker::VardoVideoWorker {
   public:
    using VardoVideoWorker::resetStream;
    using VardoVideoWorker::setDatabase;
    using VardoVideoWorker::setParameter;
    using VardoVideoWorker::toggleSomething;
    using VardoVideoWorker::VardoVideoWorker;
  };

  explicit FinishRig(const FinishRigOptions& options = {})
      : recognizer(std::make_shared<ScriptedRecognizer>()) {
    namespace vvw = vardovideoworker;
    WorkerRigOptions rig;
    rig.streams = options.streams;
    rig.processing_threads = options.processing_threads;
    rig.debug_log = options.debug_log;
    rig.search_k = 1;
    auto settings = rigWorkerSettings(rig);
    settings->worker.matching_threads_count = options.matching_threads;
    settings->tracking.short_time_identification_enabled = options.sti;
    settings->tracking.short_time_identification_distance_threshold = options.sti_threshold;
    settings->tracking.short_time_identification_outdate_time_seconds = options.sti_outdate_seconds;
    settings->tracking.consequent_detector_rejection_count_remove_limit = 2;
    settings->tracking.max_detector_confirm_wait_time = 1.0f;
    settings->matching.consecutive_match_count_for_match_found_callback = 3;
    if (options.processing_threads > 0) settings->objects.free_recognizer = recognizer;
    settings->objects.recognizer4matching = recognizer;
    if (options.tweak) options.tweak(*settings);
    vvw::VardoStages stages;
    for (int k = 0; k < rig.conveyor_size; ++k)
      stages.stages.push_back({[](vvw::TrackingState&) {}});
    stages.state_creator = vvw::TrackingStateFDATracker::make;
    worker = std::make_unique<Worker>(harness.params(), std::move(settings), std::move(stages));
    worker->trackingBlock().sti_clock = [this] { return now; };
    worker->setThisVW(&harness, &error);
    // Deliveries are made only to subscribed kinds.
    void* counting = subscriber(&countingSubscriber);
    worker->addTrackingCallback(counting, &calls, &error);
    worker->addTemplateCreatedCallback(counting, &calls, &error);
    worker->addMatchFoundCallback(counting, &calls, &error);
    worker->addTrackingLostCallback(counting, &calls, &error);
    worker->addStiPersonOutdatedCallback(counting, &calls, &error);
  }
  ~FinishRig() { destroyWorker(); }

  // The callbacker stops first, as in the worker's own teardown: this
  // class derives from the worker, whose destruction changes the virtual
  // table the callbacker's deliveries call through.
  void destroyWorker() {
    if (!worker) return;
    worker->stopCallbacker();
    worker.reset();
  }

  void finishState(const std::shared_ptr<vardovideoworker::TrackingState>& state,
                   int stream_id = 0) {
    worker->finishFrameTracking(*state, stream_id);
    ++finished;
  }
  // Finishes frame `frame_id` with these entries.
  void finish(int frame_id, const std::vector<TrackEntry>& entries, int stream_id = 0) {
    finishState(stateOf(frame_id, entries, stream_id), stream_id);
  }
  // Waits until everything queued so far has been delivered: a marker
  // queued last is seen.
  void settle() {
    worker->callTemplateCreatedCallback(0, 1 << 30, sampleOf(0, 0), 0, nullptr);
    ASSERT_TRUE(harness.waitFor(Kind::template_created, ++markers));
  }
  std::vector<Delivery> delivered(Kind kind) {
    settle();
    return harness.deliveries(kind);
  }
  // The stream's track records.
  std::vector<vardovideoworker::TrackedFacePtr> records(int stream_id = 0) {
    auto& block = worker->trackingBlock();
    const std::lock_guard<std::mutex> lock(block.tracked_face_lists_mutex[stream_id]);
    return block.tracked_face_lists[stream_id];
  }
  vardovideoworker::TrackedFacePtr record(int track_id, int stream_id = 0) {
    for (const auto& face : records(stream_id))
      if (face->track_id == track_id) return face;
    return nullptr;
  }
  // Takes the processing queue's tasks.
  std::vector<vardovideoworker::Face4Processing> takeTasks() {
    auto& block = worker->processingBlock();
    const std::lock_guard<std::mutex> lock(block.tasks_mutex);
    std::vector<vardovideoworker::Face4Processing> tasks;
    tasks.swap(block.processing_task);
    return tasks;
  }
  // What a processing thread does with a task: a template of the given
  // id (default: the track id), kept as the track's best and STI template
  // as template processing keeps them, and queued for matching with
  // matching threads.
  std::shared_ptr<const TemplateImpl> process(const vardovideoworker::Face4Processing& task,
                                              int template_id = -1, bool to_matching = false) {
    auto templ =
        std::make_shared<CountedTemplate>(template_id < 0 ? task.sample.getID() : template_id);
    auto& face = *task.tracked_face;
    {
      auto& block = worker->trackingBlock();
      const std::lock_guard<std::mutex> lock(block.tracked_face_lists_mutex[task.stream_id]);
      if (to_matching) face.templates_in_matching.fetch_add(1);
      if (face.best_quality_frame_id == task.frame_id && face.best_quality == task.quality)
        face.best_quality_face_template = templ;
      if (!face.sti_template || face.sti_template_quality < task.quality) {
        face.sti_template = templ;
        face.sti_template_quality = task.quality;
      }
      face.in_template_processing.fetch_sub(1);
    }
    if (to_matching) queueForMatching(task, templ);
    return templ;
  }
  void queueForMatching(const vardovideoworker::Face4Processing& task,
                        std::shared_ptr<const TemplateImpl> templ) {
    worker->matchingBlock().enqueue({task.stream_id, task.frame_id, task.quality, task.sample,
                                     std::move(templ), task.tracked_face, task.frame});
  }

  Harness harness;
  std::shared_ptr<ScriptedRecognizer> recognizer;
  std::unique_ptr<Worker> worker;
  apiException* error = nullptr;
  std::atomic<int> calls{0};
  // Short-time identification's clock.
  std::chrono::steady_clock::time_point now{std::chrono::seconds(1000)};
  int finished = 0;

 private:
  size_t markers = 0;
};

}  // namespace deze::facerec::vw_testing
