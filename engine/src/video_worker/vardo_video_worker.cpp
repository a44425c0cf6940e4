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

VardoVideoWorker::VardoVideoWorker(const Params& params, std::unique_ptr<VardoSettings> settings,
                                   VardoStages stages)
    : VideoWorker(params.tracking_callback, params.template_created_callback,
                  params.match_found_callback, params.tracking_lost_callback,
                  params.sti_person_outdated_callback),
      _streams_count(checked(settings).worker.streams_count),
      _processing_threads_count(settings->worker.processing_threads_count),
      _matching_threads_count(settings->worker.matching_threads_count),
      _conveyor_size(settings->worker.conveyor_size),
      _debug_log(settings->debug_log),
      _free_recognizer(settings->objects.free_recognizer),
      _enable_liveness_2d(settings->worker.enable_liveness_2d),
      _liveness_2d_estimator(settings->objects.liveness_2d_estimator),
      _tracking_block(_streams_count, settings->tracking.short_time_identification_enabled,
                      settings->tracking.short_time_identification_distance_threshold,
                      settings->tracking.short_time_identification_outdate_time_seconds),
      _stream_gates(_streams_count),
      _intake(_tracking_block, _stream_gates, _streams_count, _debug_log,
              std::move(stages.tick_clock)),
      _processing_block(settings->processing.processing_queue_size_limit),
      _matching_block(settings->matching, settings->objects.recognizer4matching),
      _age_gender_block(_streams_count),
      _emotions_block(_streams_count),
      _finisher(std::move(stages.finisher)) {
  need_stable_results = settings->worker.need_stable_results;
  _tracking_block.takeIntakeSettings(settings->tracking);
  _tracking_block.takeFinishingSettings(settings->tracking);
  // The threads start last: a worker either exists completely or not at all.
  _conveyors = std::make_unique<farray<Conveyor>>(_streams_count);
  _conveyors_view = _conveyors.get();
  buildConveyors(_host, *_conveyors, stages.stages, stages.state_creator);
  startMatchingThread();
}

VardoVideoWorker::~VardoVideoWorker() {
  _conveyors.reset();
  stopMatchingThread();
  stopCallbacker();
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
