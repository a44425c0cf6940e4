#include "video_worker/vardo_video_worker.h"

#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "recognizer/recognizer.h"
#include "video_worker/tracking_state.h"

namespace deze::facerec::vardovideoworker {

namespace {

const VardoSettings& checked(const std::unique_ptr<VardoSettings>& settings) {
  RASSERT(settings, 0x3e1d9a70);
  return *settings;
}

}  // namespace

VardoVideoWorker::VardoVideoWorker(const Params& params, OverriddenConfig config,
                                   const std::string& sdk_path, VardoMakers& makers,
                                   TickClock tick_clock)
    : VardoVideoWorker(params,
                       engineAssembly(params, config, sdk_path, makers, std::move(tick_clock))) {}

VardoVideoWorker::VardoVideoWorker(const Params& params, std::unique_ptr<VardoSettings> settings,
                                   VardoStages stages)
    : VardoVideoWorker(params, Assembly{std::move(settings), std::move(stages)}) {}

VardoVideoWorker::VardoVideoWorker(const Params& params, Assembly assembly)
    : VideoWorker(params.tracking_callback, params.template_created_callback,
                  params.match_found_callback, params.tracking_lost_callback,
                  params.sti_person_outdated_callback),
      _streams_count(checked(assembly.settings).worker.streams_count),
      _processing_threads_count(assembly.settings->worker.processing_threads_count),
      _matching_threads_count(assembly.settings->worker.matching_threads_count),
      _conveyor_size(assembly.settings->worker.conveyor_size),
      _debug_log(assembly.settings->debug_log),
      _free_recognizer(assembly.settings->objects.free_recognizer),
      _enable_liveness_2d(assembly.settings->worker.enable_liveness_2d),
      _liveness_2d_estimator(assembly.settings->objects.liveness_2d_estimator),
      _tracking_block(_streams_count, assembly.settings->tracking.short_time_identification_enabled,
                      assembly.settings->tracking.short_time_identification_distance_threshold,
                      assembly.settings->tracking.short_time_identification_outdate_time_seconds),
      _stream_gates(_streams_count),
      _intake(_tracking_block, _stream_gates, _streams_count, _debug_log,
              assembly.stages.tick_clock),
      _processing_block(_streams_count, _processing_threads_count, assembly.stages.tick_clock),
      _matching_block(assembly.settings->matching, assembly.settings->objects.recognizer4matching),
      _age_gender_block(_streams_count, assembly.settings->worker.age_gender_threads_count,
                        assembly.stages.tick_clock),
      _emotions_block(_streams_count, assembly.settings->worker.emotions_threads_count,
                      assembly.stages.tick_clock),
      _finisher(std::move(assembly.stages.finisher)) {
  need_stable_results = assembly.settings->worker.need_stable_results;
  _tracking_block.takeIntakeSettings(assembly.settings->tracking);
  _tracking_block.takeFinishingSettings(assembly.settings->tracking);
  takeBackgroundSettings(*assembly.settings);
  // The threads start last: a worker either exists completely or not at
  // all, so a failure from here on stops what already runs before the
  // members it uses go.
  VardoStages& stages = assembly.stages;
  try {
    if (stages.start_all_threads) startProcessingThreads();
    _conveyors = std::make_unique<farray<Conveyor>>(_streams_count);
    _conveyors_view = _conveyors.get();
    if (stages.bind_stages) stages.stages = stages.bind_stages(*this);
    buildConveyors(_host, *_conveyors, stages.stages, stages.state_creator);
    startMatchingThread();
    if (stages.start_all_threads) startEstimatorThreads();
  } catch (...) {
    shutdown();
    throw;
  }
}

VardoVideoWorker::~VardoVideoWorker() { shutdown(); }

void VardoVideoWorker::shutdown() {
  // A queued delivery clones templates with the free recogniser and reads
  // what the blocks hold: none runs once teardown has begun, and what is
  // still queued is dropped.
  stopCallbacker();
  // No stage and no finishing step runs on the blocks below any more.
  _conveyors.reset();
  _age_gender_block.stop();
  _emotions_block.stop();
  // Processing hands its templates to matching, so it stops first.
  _processing_block.stop();
  stopMatchingThread();
}

void VardoVideoWorker::takeBackgroundSettings(const VardoSettings& settings) {
  const VardoObjects& objects = settings.objects;
  for (int i = 0; i < _processing_threads_count; ++i)
    _processing_block.recognizers4processing[i] = objects.recognizers4processing[i];
  _processing_block.processing_queue_size_limit = settings.processing.processing_queue_size_limit;
  _processing_block.consecutive_match_count_for_match_found_callback =
      settings.matching.consecutive_match_count_for_match_found_callback;
  _processing_block.matching_threads_count = settings.worker.matching_threads_count;
  _age_gender_block.estimator = objects.age_gender_estimator;
  _emotions_block.estimator = objects.emotions_estimator;
}

void VardoVideoWorker::startBackgroundThreads() {
  startProcessingThreads();
  startEstimatorThreads();
}

void VardoVideoWorker::startProcessingThreads() {
  ProcessingHost host;
  host.tracking_block = &_tracking_block;
  host.stream_gates = &_stream_gates;
  host.worker = this;
  host.report = [this](const vud::utils::rassert::Error& error) {
    VideoWorker::reportError(error);
  };
  host.debug_log = &_debug_log;
  host.to_matching = [this](FaceTemplate4Matching&& task) {
    _matching_block.enqueue(std::move(task));
  };
  _processing_block.start(std::move(host));
}

void VardoVideoWorker::startEstimatorThreads() {
  const ErrorSink report = [this](const vud::utils::rassert::Error& error) {
    VideoWorker::reportError(error);
  };
  _age_gender_block.start(_tracking_block, report);
  _emotions_block.start(_tracking_block, report);
}

void VardoVideoWorker::Host::reportError(const vud::utils::rassert::Error& error) {
  _worker.VideoWorker::reportError(error);
}

void VardoVideoWorker::Host::finishFrameTracking(TrackingState& state, int stream_id) {
  _worker.finishFrameTracking(state, stream_id);
}

int VardoVideoWorker::addVideoFrame(const std::shared_ptr<imaget::ImageT>& image, int stream_id,
                                    uint64_t timestamp_microsec) {
  return _intake.addVideoFrame(image, stream_id, timestamp_microsec);
}

void VardoVideoWorker::addDepthFrame(const deze::DepthMapRaw& depth_map, int stream_id,
                                     uint64_t timestamp_microsec) {
  _intake.addDepthFrame(depth_map, stream_id, timestamp_microsec);
}

void VardoVideoWorker::addIRFrame(const deze::IRFrameRaw& ir_frame, int stream_id,
                                  uint64_t timestamp_microsec) {
  _intake.addIRFrame(ir_frame, stream_id, timestamp_microsec);
}

void* VardoVideoWorker::poolTrackResults(int) { return nullptr; }

}  // namespace deze::facerec::vardovideoworker
