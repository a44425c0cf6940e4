// The video worker's settings pass: everything that shapes a worker, fixed
// when it is made. The constructor runs readVardoSettings once, on its
// caller's thread, before it starts any thread: it checks the creation
// parameters, reads the worker's configuration keys through its own
// OverriddenConfig (every read and every check in a fixed order, the first
// failing check ending the pass), and has every object the settings ask
// for made at its step through a VardoMakers seam. What the pass returns
// is the worker's to move into its blocks; threads and conveyors are not
// its business.
//
// Files named in the configuration are found under the engine root
// `sdk_path` (which ends in "/"): the estimator and liveness configurations
// as sdk_path + "/" + value, the quality model, fitter and detector files as
// sdk_path + value; a value beginning with "/" is joined all the same.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "detector/face_detector.h"
#include "recognizer/recognizer.h"
#include "util/farray.h"
#include "util/overridden_config.h"
#include "vardotracker/tracker_params.h"
#include "video_worker/debug_log.h"
#include "video_worker/video_worker.h"
#include "vud/data/context.h"

namespace vud {
class FaceQualityModel;
namespace fdatracker {
class FDATrackerWithState;
}
namespace fitter {
class IFitter;
}
}  // namespace vud

namespace deze::facerec {
class AgeGenderEstimator;
class EmotionsEstimator;
class Liveness2DEstimatorImpl;
class DepthLivenessEstimatorImpl;
class IRLivenessEstimatorImpl;
}  // namespace deze::facerec

namespace deze::facerec::vardovideoworker {

// Overridden (name, value) pairs in the form the engine's factories take:
// `count` pairs, or count 0 with null lists.
struct OverridePairs {
  int count = 0;
  const char* const* names = nullptr;
  const double* values = nullptr;
};

// One share of the process-wide LBF detector cache: `loader` keeps the
// detector loaded while it is held; `detector` is the cache's detector, or
// null when the cache holds none.
struct DetectorShare {
  std::shared_ptr<void> loader;
  vud::detector::FaceDetector* detector = nullptr;
};

// Makes the objects the settings ask for, one operation per kind of object.
// Paths come complete. Every operation throws its own failures, which the
// pass lets through unchanged. Called on the constructing thread only.
class VardoMakers {
 public:
  virtual ~VardoMakers();

  virtual std::shared_ptr<AgeGenderEstimator> ageGenderEstimator(const std::string& path) = 0;
  virtual std::shared_ptr<EmotionsEstimator> emotionsEstimator(const std::string& path) = 0;
  // `overrides` are the creation parameters' own pairs, passed unchanged.
  virtual std::shared_ptr<Recognizer> recognizer(const std::string& ini_file,
                                                 const OverridePairs& overrides,
                                                 const Recognizer::Flags& flags) = 0;
  // `overrides` are the worker's pairs of the estimator's prefix, the prefix
  // cut off.
  virtual std::shared_ptr<Liveness2DEstimatorImpl> liveness2DEstimator(
      const std::string& path, const OverridePairs& overrides) = 0;
  virtual std::shared_ptr<DepthLivenessEstimatorImpl> depthLivenessEstimator(
      const std::string& path, const OverridePairs& overrides) = 0;
  virtual std::shared_ptr<IRLivenessEstimatorImpl> irLivenessEstimator(
      const std::string& path, const OverridePairs& overrides) = 0;
  // Reads the model from the stream, which the pass opened (binary) and
  // closes afterwards.
  virtual std::shared_ptr<vud::FaceQualityModel> faceQualityModel(std::ifstream& file) = 0;
  // One stream's tracker from the worker's own configuration (its
  // need_stable_results overrides included).
  virtual std::shared_ptr<vud::fdatracker::FDATrackerWithState> fdaTracker(
      const OverriddenConfig& config, const std::string& sdk_path,
      bool allow_singleface_rerun) = 0;
  // `fitter_id` 0 is the FDA fitter, 1 the mesh fitter.
  virtual std::shared_ptr<vud::fitter::IFitter> cnnFitter(int fitter_id, const std::string& path,
                                                          bool use_mobile_gpu,
                                                          bool load_flag) = 0;
  virtual std::shared_ptr<vud::fitter::IFitter> esrFitter(const std::string& path) = 0;
  virtual std::shared_ptr<vud::fitter::IFitter> lbfFitter(const std::string& path) = 0;
  virtual DetectorShare lbfDetector(const std::string& path) = 0;
  // The active-liveness settings made from the file with the pairs applied.
  virtual vud::data::context::v2::Context activeLivenessConfig(const std::string& path,
                                                               const OverridePairs& overrides) = 0;
};

// The engine's own makers: the factory fronts of the recogniser, the
// estimators and the liveness estimators, the fitters' constructors, the
// detector cache, the face quality model, the FDA tracker configuration
// and the active-liveness settings.
class EngineMakers : public VardoMakers {
 public:
  std::shared_ptr<AgeGenderEstimator> ageGenderEstimator(const std::string& path) override;
  std::shared_ptr<EmotionsEstimator> emotionsEstimator(const std::string& path) override;
  std::shared_ptr<Recognizer> recognizer(const std::string& ini_file,
                                         const OverridePairs& overrides,
                                         const Recognizer::Flags& flags) override;
  std::shared_ptr<Liveness2DEstimatorImpl> liveness2DEstimator(
      const std::string& path, const OverridePairs& overrides) override;
  std::shared_ptr<DepthLivenessEstimatorImpl> depthLivenessEstimator(
      const std::string& path, const OverridePairs& overrides) override;
  std::shared_ptr<IRLivenessEstimatorImpl> irLivenessEstimator(
      const std::string& path, const OverridePairs& overrides) override;
  std::shared_ptr<vud::FaceQualityModel> faceQualityModel(std::ifstream& file) override;
  std::shared_ptr<vud::fdatracker::FDATrackerWithState> fdaTracker(
      const OverriddenConfig& config, const std::string& sdk_path,
      bool allow_singleface_rerun) override;
  std::shared_ptr<vud::fitter::IFitter> cnnFitter(int fitter_id, const std::string& path,
                                                  bool use_mobile_gpu, bool load_flag) override;
  std::shared_ptr<vud::fitter::IFitter> esrFitter(const std::string& path) override;
  std::shared_ptr<vud::fitter::IFitter> lbfFitter(const std::string& path) override;
  DetectorShare lbfDetector(const std::string& path) override;
  vud::data::context::v2::Context activeLivenessConfig(const std::string& path,
                                                       const OverridePairs& overrides) override;
};

enum class TrackerType { fdatracker, facetracker };

// The worker's own settings.
struct WorkerSettings {
  int streams_count = 0;
  int processing_threads_count = 0;
  int matching_threads_count = 0;
  int age_gender_threads_count = 0;
  int emotions_threads_count = 0;
  // For the public object's member of that name.
  bool need_stable_results = false;
  bool enable_liveness_2d = false;
  TrackerType tracker_type = TrackerType::fdatracker;
  // Stages of every stream's conveyor: 3 for "fdatracker", 4 for
  // "facetracker".
  int conveyor_size = -1;
};

// What the tracking block keeps; reals of the file as 32-bit floats.
struct TrackingSettings {
  bool short_time_identification_enabled = false;
  float short_time_identification_distance_threshold = 0;
  float short_time_identification_outdate_time_seconds = 0;

  bool downscale_rawsamples_to_preferred_size = false;
  float recognition_yaw_min_threshold = 0;
  float recognition_yaw_max_threshold = 0;
  float recognition_pitch_min_threshold = 0;
  float recognition_pitch_max_threshold = 0;
  float min_template_generation_face_size = 0;
  float min_tracking_face_size = 0;
  float max_tracking_face_size = 0;
  int consequent_detector_rejection_count_remove_limit = 0;
  float max_detector_confirm_wait_time = 0;  // seconds
  bool tracking_offline_work_i_e_dont_use_time = false;
  int max_frame_delay_store = 0;
  int good_light_dark_threshold = 0;
  int good_light_range_threshold = 0;
  float good_blur_threshold = 0;
  bool delayed_samples_in_tracking_callback = false;
  bool weak_tracks_in_tracking_callback = false;
  bool store_original_frame_in_raw_sample = false;
  bool use_legacy_sti = false;

  bool depth_data_flag = false;
  int64_t timestamp_distance_threshold_in_microsecs = 0;
  int max_frames_number_to_synch_depth = 0;
  bool ir_data_flag = false;
  int max_frames_number_to_synch_ir = 0;
  bool enable_active_liveness = false;
  int max_frames_queue_size = 0;
};

// What the matching block keeps.
struct MatchingSettings {
  bool report_all_search_results = false;
  int consecutive_match_count_for_match_found_callback = 0;
  bool single_match_mode = false;
  bool not_found_match_found_callback = false;
  // Changeable later at run time; the block stores it atomically.
  int search_k = 0;
  // Below 1: no limit.
  int matching_queue_size_limit = 0;
  bool squeeze_match_found_callback_groups = false;
};

// What the processing block keeps.
struct ProcessingSettings {
  // Below 1: no limit.
  int processing_queue_size_limit = 0;
};

// The "facetracker" packs' common part: every stream's pack copies it and
// gets a head tracker of its own made from `tracker_params`; all streams
// share the one fitter and the one detector.
struct VardotrackerTemplate {
  std::shared_ptr<vud::fitter::IFitter> fitter;
  std::shared_ptr<void> detector_loader;
  // Shares the loader's ownership.
  std::shared_ptr<vud::detector::FaceDetector> detector;
  vud::detector::FaceDetector::DetectParams detect_params;
  vardotracker::TrackerParams tracker_params;
  int max_processed_width = 0;
  int max_processed_height = 0;
};

// The objects the settings asked for, in the order they were made; empty
// where the settings asked for none.
struct VardoObjects {
  VardoObjects(int streams_count, int processing_threads_count)
      : recognizers4processing(processing_threads_count), fda_trackers(streams_count) {}

  std::shared_ptr<AgeGenderEstimator> age_gender_estimator;
  std::shared_ptr<EmotionsEstimator> emotions_estimator;
  // None of the recognisers exists without processing threads.
  std::shared_ptr<Recognizer> free_recognizer;
  farray<std::shared_ptr<Recognizer>> recognizers4processing;
  std::shared_ptr<Recognizer> recognizer4matching;
  std::shared_ptr<Liveness2DEstimatorImpl> liveness_2d_estimator;
  std::shared_ptr<vud::FaceQualityModel> face_quality_model;
  // "fdatracker": one per stream.
  farray<std::shared_ptr<vud::fdatracker::FDATrackerWithState>> fda_trackers;
  // "facetracker".
  VardotrackerTemplate vardotracker;
  std::shared_ptr<DepthLivenessEstimatorImpl> depth_liveness_estimator;
  std::shared_ptr<IRLivenessEstimatorImpl> ir_liveness_estimator;
  // With "sdk_path" and "base_angle" added; a null Context when active
  // liveness is off.
  vud::data::context::v2::Context active_liveness_config;
};

struct VardoSettings {
  VardoSettings(int streams_count, int processing_threads_count)
      : objects(streams_count, processing_threads_count) {}
  VardoSettings(const VardoSettings&) = delete;
  VardoSettings& operator=(const VardoSettings&) = delete;

  WorkerSettings worker;
  TrackingSettings tracking;
  MatchingSettings matching;
  ProcessingSettings processing;
  // The debug-log switch, with its writer.
  DebugLog debug_log;
  VardoObjects objects;
};

// The settings pass. `config` is the worker's own copy; the pass appends
// the need_stable_results overrides to it. `params`' callbacks are not
// read. Throws the first failing check (rassert::Error with the check's
// code and text) or a maker's failure; what was made until then is
// released. With the debug log on, the constructor's block goes to
// std::clog as soon as the switch is read.
std::unique_ptr<VardoSettings> readVardoSettings(OverriddenConfig& config,
                                                 const VideoWorker::Params& params,
                                                 const std::string& sdk_path,
                                                 VardoMakers& makers);

// The opening of the constructor's debug block.
inline constexpr const char kConstructorOpening[] =
    "\n\n\n VideoWorker::VideoWorker created, debug log enabled --[[\n  - - - time: ";
// Its lines: the creation parameters, then the configuration's values read
// afresh from `config` (after every override).
void constructorDebugLines(DebugBlock& block, const OverriddenConfig& config,
                           const VideoWorker::Params& params, const std::string& sdk_path);

}  // namespace deze::facerec::vardovideoworker
