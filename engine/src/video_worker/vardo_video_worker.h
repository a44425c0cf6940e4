// The video worker's implementation: one object that owns the per-stream
// tracking block, the stream gates, frame intake and one tracking conveyor
// per stream, the template processing, matching and estimator blocks, and
// answers the public object's operations. The engine's constructor runs the
// settings pass, binds the tracker, check and liveness stages and the
// finishing step, and starts every thread last; a second constructor takes
// hand-made settings and stages (the tests' rigs). A worker exists whole or
// not at all: one shutdown, run by the destructor and by a construction that
// fails, stops the callbacker first (no delivery reaches into what is torn
// down), then the conveyors, the estimator threads, processing and matching.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "util/farray.h"
#include "video_worker/conveyor.h"
#include "video_worker/debug_log.h"
#include "video_worker/estimator_block.h"
#include "video_worker/frames.h"
#include "video_worker/matching.h"
#include "video_worker/processing.h"
#include "video_worker/track_records.h"
#include "video_worker/tracking_block.h"
#include "video_worker/vardo_settings.h"
#include "video_worker/video_worker.h"

namespace deze::facerec {
class Recognizer;
class Liveness2DEstimatorImpl;
}  // namespace deze::facerec

namespace deze::facerec::vardovideoworker {

class VardoVideoWorker;

// What the conveyors run: `stages[k]` are stage k's functions
// (conveyor_size lists), `state_creator` makes the first stage's states,
// and `finisher`, when given, replaces frame finishing's work: it gets
// every finished state of a frame at or after the stream's threshold, on
// the last stage's thread with the stream's shared work lock held.
struct VardoStages {
  std::vector<std::vector<StageFunction>> stages;
  // When set, replaces `stages`: called by the constructor just before the
  // conveyors start, for stage functions that reach the worker.
  std::function<std::vector<std::vector<StageFunction>>(VardoVideoWorker&)> bind_stages;
  StateCreator state_creator;
  std::function<void(TrackingState& state, int stream_id)> finisher;
  TickClock tick_clock;
  // Also start the processing and estimator threads, in the engine's order
  // (processing, conveyors, matching, age and gender, emotions); otherwise
  // only the conveyors and matching, and startBackgroundThreads the rest.
  bool start_all_threads = false;
};

class VardoVideoWorker : public VideoWorker {
 public:
  // The engine's worker: the settings pass over `config` (the worker's own
  // copy) with `makers`, the real stages and finishing, every thread;
  // frames, tasks and tracker periods stamped by `tick_clock` (empty: the
  // machine's ticks).
  VardoVideoWorker(const Params& params, OverriddenConfig config, const std::string& sdk_path,
                   VardoMakers& makers, TickClock tick_clock = {});
  // The streams, threads and objects come from `settings`; `params` gives
  // the static callback entries.
  VardoVideoWorker(const Params& params, std::unique_ptr<VardoSettings> settings,
                   VardoStages stages);
  ~VardoVideoWorker() override;

  // The public object's operations, which the implementation's hide.
  using VideoWorker::addDepthFrame;
  using VideoWorker::addIRFrame;
  using VideoWorker::addVideoFrame;
  using VideoWorker::getMethodName;
  using VideoWorker::getStreamsCount;
  using VideoWorker::getTrackingConveyorSize;
  using VideoWorker::resetStream;
  using VideoWorker::resetTrackerOnStream;
  using VideoWorker::setParameter;
  using VideoWorker::toggleSomething;

  // The last step of a frame of the stream, on the stream's finishing
  // thread: keeps the stream's track records in step with the tracker's
  // result, takes the tracks' best samples for template processing, ends
  // tracks, runs short-time identification and queues the frame's
  // tracking, person-outdated and tracking-lost callbacks. A frame from
  // before the stream's last reset changes nothing. Failed checks throw.
  void finishFrameTracking(TrackingState& state, int stream_id);

  TrackingBlock& trackingBlock() { return _tracking_block; }
  StreamGates& streamGates() { return _stream_gates; }
  // The stream's conveyor, for its slots; stage threads only.
  Conveyor& conveyor(int stream_id) { return (*_conveyors_view)[stream_id]; }
  // Read by the matching thread and the estimator threads.
  MatchingBlock& matchingBlock() { return _matching_block; }
  const MatchingBlock& matchingBlock() const { return _matching_block; }
  const AgeGenderBlock& ageGenderBlock() const { return _age_gender_block; }
  const EmotionsBlock& emotionsBlock() const { return _emotions_block; }
  ProcessingBlock& processingBlock() { return _processing_block; }

  // Starts the template processing threads, then the age and gender and
  // the emotions threads; their failures go to the error queue. Once only.
  void startBackgroundThreads();

 protected:
  // ---- stream control and questions (stream_control.cpp)
  std::string getMethodName() const override;
  int getStreamsCount() const override;
  int getTrackingConveyorSize(int stream_id) const override;
  void setParameter(const std::string& name, double value) override;
  int resetStream(int stream_id) override;
  void resetTrackerOnStream(int stream_id) override;
  TemplateImpl* cloneTemplate(const TemplateImpl& templ) const override;
  void toggleSomething(int stream_id, int code) override;

  // ---- intake
  int addVideoFrame(const std::shared_ptr<imaget::ImageT>& image, int stream_id,
                    uint64_t timestamp_microsec) override;
  void addDepthFrame(const deze::DepthMapRaw& depth_map, int stream_id,
                     uint64_t timestamp_microsec) override;
  void addIRFrame(const deze::IRFrameRaw& ir_frame, int stream_id,
                  uint64_t timestamp_microsec) override;

  // ---- matching (matching.cpp)
  // Builds the new index first; the thread is stopped only to swap the
  // database and index, so on a failure the old ones stay in use.
  void setDatabase(int acceleration, int elements_count, const uint64_t* element_ids,
                   const uint64_t* person_ids, const TemplateImpl* const* templates,
                   const float* distance_thresholds) override;
  // Polling is the public object's.
  void* poolTrackResults(int timeout) override;

 private:
  struct Assembly {
    std::unique_ptr<VardoSettings> settings;
    VardoStages stages;
  };
  static Assembly engineAssembly(const Params& params, OverriddenConfig& config,
                                 const std::string& sdk_path, VardoMakers& makers,
                                 TickClock tick_clock);
  VardoVideoWorker(const Params& params, Assembly assembly);

  void startProcessingThreads();
  void startEstimatorThreads();
  // Stops every thread in the teardown order; more calls do nothing more.
  void shutdown();
  // The processing and estimator blocks' recognisers, estimators and limits.
  void takeBackgroundSettings(const VardoSettings& settings);
  // Short-time identification after the frame's records were dropped
  // (sti.cpp): gives `lost` their persons and lists the persons outdated.
  void shortTimeIdentification(int stream_id, std::vector<TrackingCallbackLostSampleData>& lost,
                               std::vector<int>& outdated_person_ids);
  void startMatchingThread();
  void stopMatchingThread();
  void matchingThreadFunc();
  // One cycle of the matching thread; its failures are the thread's to
  // report.
  void matchingCycle();

  const int _streams_count;
  const int _processing_threads_count;
  const int _matching_threads_count;
  const int _conveyor_size;
  const DebugLog _debug_log;
  // Made only when there are processing threads.
  const std::shared_ptr<Recognizer> _free_recognizer;
  const bool _enable_liveness_2d;
  const std::shared_ptr<Liveness2DEstimatorImpl> _liveness_2d_estimator;

  TrackingBlock _tracking_block;
  StreamGates _stream_gates;
  FrameIntake _intake;
  ProcessingBlock _processing_block;
  MatchingBlock _matching_block;
  // One setDatabase at a time stops and starts the matching thread.
  std::mutex _set_database_mutex;
  // Stopped before the callbacker, after the conveyors.
  AgeGenderBlock _age_gender_block;
  EmotionsBlock _emotions_block;
  std::function<void(TrackingState&, int)> _finisher;

  // What the stage threads call. It is not the worker itself: a class
  // derived from the worker changes the worker's virtual table while it is
  // made and destroyed, when stage threads run.
  class Host final : public ConveyorHost {
   public:
    explicit Host(VardoVideoWorker& worker) : _worker(worker) {}
    TrackingBlock& trackingBlock() override { return _worker._tracking_block; }
    StreamGates& streamGates() override { return _worker._stream_gates; }
    int conveyorSize() const override { return _worker._conveyor_size; }
    bool needStableResults() const override { return _worker.need_stable_results; }
    Conveyor& conveyor(int stream_id) override { return (*_worker._conveyors_view)[stream_id]; }
    void reportError(const vud::utils::rassert::Error& error) override;
    // The finishing step: frames from before the stream's last reset are
    // not finished.
    void finishFrameTracking(TrackingState& state, int stream_id) override;

   private:
    VardoVideoWorker& _worker;
  };
  Host _host{*this};
  // Destroyed first: no stage runs on what the members above hold. The
  // stages reach their conveyor through the view while they are joined.
  std::unique_ptr<farray<Conveyor>> _conveyors;
  farray<Conveyor>* _conveyors_view = nullptr;
};

// The factory's kind "vardo_video_worker": the engine's worker made with
// the engine's makers from the front's configuration and engine root.
std::unique_ptr<VideoWorker> makeVardoVideoWorker(const kinds::ConfigArgs& args,
                                                  const VideoWorker::Params& params);
// The same worker on a clock of the caller's (a clip's time in the tests
// and benches, so that periods count frames, not the machine's speed).
std::unique_ptr<VardoVideoWorker> makeVardoVideoWorkerOnClock(const kinds::ConfigArgs& args,
                                                              const VideoWorker::Params& params,
                                                              TickClock tick_clock);

}  // namespace deze::facerec::vardovideoworker
