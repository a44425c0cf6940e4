#include "video_worker/vardo_settings.h"

#include <utility>

#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

using vud::utils::rassert::failHint;
using vud::utils::rassert::failPlain;

constexpr const char kCreating[] = "error creating VideoWorker: ";
constexpr const char kFacetracker[] = "facetracker";
constexpr const char kFdatracker[] = "fdatracker";
constexpr int kFdatrackerStages = 3;
constexpr int kFacetrackerStages = 4;
constexpr int kFdaFitter = 0;
constexpr int kMeshFitter = 1;

// The message form of the checks: "Assertion '<expression>' failed
// (<message> ), error code: 0x...".
void check(bool ok, const char* expression, const std::string& message, uint32_t code) {
  if (!ok) failHint(expression, message, "", code);
}
void checkCreating(bool ok, const char* expression, const char* what, uint32_t code) {
  check(ok, expression, std::string(kCreating) + what, code);
}
// The detector form of the "facetracker" checks.
void checkDetector(bool ok, const char* expression, const char* key, const char* ending,
                   uint32_t code) {
  check(ok, expression,
        std::string(kCreating) + "wrong value for `" + key + "`. It must be " + ending, code);
}

OverridePairs pairsOf(const OverriddenConfig::OverridenData& data) {
  return {data.count(), data.keys(), data.valueData()};
}

// ---- Step 3: the creation parameters (checks 1 to 7).
void checkCreation(const VideoWorker::Params& p) {
  checkCreating(p.streams_count > 0, "streams_count > 0",
                "`streams_count` must be greater than 0", 0xbfc72820);
  checkCreating(p.processing_threads_count >= 0, "processing_threads_count >= 0",
                "`processing_threads_count` must be at least 0", 0xe8b6acfc);
  checkCreating(p.matching_threads_count >= 0, "matching_threads_count >= 0",
                "`matching_threads_count` must be at least 0", 0xbaf669fd);
  checkCreating(p.age_gender_threads_count >= 0, "age_gender_threads_count >= 0",
                "`age_gender_threads_count` must be at least 0", 0xacb34d5f);
  checkCreating(p.emotions_threads_count >= 0, "emotions_threads_count >= 0",
                "`emotions_threads_count` must be at least 0", 0x821b4c97);
  check(p.matching_threads_count == 0 || p.processing_threads_count > 0,
        "matching_threads_count == 0 || processing_threads_count > 0",
        "matching requires at least 1 processing thread", 0x17904f29);
  check(p.processing_threads_count > 0 || !p.short_time_identification_enabled,
        "processing_threads_count > 0 || !short_time_identification_enabled",
        "short time identification requires at least 1 processing thread", 0x67b441a6);
}

// The pass over one worker's configuration.
class Pass {
 public:
  Pass(OverriddenConfig& config, const VideoWorker::Params& params, const std::string& sdk_path,
       VardoMakers& makers)
      : c(config),
        p(params),
        sdk(sdk_path),
        makers(makers),
        s(std::make_unique<VardoSettings>(params.streams_count, params.processing_threads_count)),
        o(s->objects) {}

  std::unique_ptr<VardoSettings> run() {
    checkCreation(p);
    storeCounts();
    estimators();
    recognizers();
    blockKeys();
    liveness2D();
    faceQuality();
    trackers();
    depth();
    infrared();
    activeLiveness();
    finish();
    return std::move(s);
  }

 private:
  bool flag(const char* key) const { return c.getInt(key) != 0; }
  float real(const char* key) const { return static_cast<float>(c.getDouble(key)); }
  // Estimator and liveness configurations.
  std::string configPath(const std::string& value) const { return sdk + "/" + value; }
  // Models, fitters and detectors.
  std::string modelPath(const std::string& value) const { return sdk + value; }

  void storeCounts() {
    WorkerSettings& w = s->worker;
    w.streams_count = p.streams_count;
    w.processing_threads_count = p.processing_threads_count;
    w.matching_threads_count = p.matching_threads_count;
    w.age_gender_threads_count = p.age_gender_threads_count;
    w.emotions_threads_count = p.emotions_threads_count;
    TrackingSettings& t = s->tracking;
    t.short_time_identification_enabled = p.short_time_identification_enabled;
    t.short_time_identification_distance_threshold =
        p.short_time_identification_distance_threshold;
    t.short_time_identification_outdate_time_seconds =
        p.short_time_identification_outdate_time_seconds;
  }

  // ---- Step 4: the estimators, only for threads that use them.
  void estimators() {
    if (p.age_gender_threads_count > 0)
      o.age_gender_estimator =
          makers.ageGenderEstimator(configPath(c.getString("age_gender_estimator_config")));
    if (p.emotions_threads_count > 0)
      o.emotions_estimator =
          makers.emotionsEstimator(configPath(c.getString("emotions_estimator_config")));
  }

  // ---- Step 5: the recognisers (checks 8 and 9), all from the creation
  // parameters' file and pairs; without processing threads none.
  void recognizers() {
    if (p.processing_threads_count <= 0) return;
    const std::string ini_file = p.recognizer_ini_file ? p.recognizer_ini_file : "";
    const OverridePairs pairs{p.recognizer_overrides_count, p.recognizer_override_names,
                              p.recognizer_override_values};
    const bool less_memory = c.getInt("recognizer_processing_less_memory_consumption") == 1;
    // The third flag is set in every call of the worker.
    o.free_recognizer = makers.recognizer(ini_file, pairs, {false, false, true, false});
    for (int i = 0; i < p.processing_threads_count; ++i)
      o.recognizers4processing[i] =
          makers.recognizer(ini_file, pairs, {true, false, true, less_memory});
    o.recognizer4matching = makers.recognizer(ini_file, pairs, {false, true, true, false});

    const std::string method = o.free_recognizer->getMethodName();
    if (method != o.recognizer4matching->getMethodName())
      failPlain("_free_recognizer->getMethodName() == "
                "_matching_block.recognizer4matching->getMethodName()",
                0xa59a6150);
    for (int i = 0; i < p.processing_threads_count; ++i)
      if (method != o.recognizers4processing[i]->getMethodName())
        failPlain("_free_recognizer->getMethodName() == "
                  "_processing_block.recognizers4processing[i]->getMethodName()",
                  0x5dce475f);
  }

  // ---- Step 6: the blocks' keys (checks 10 to 19), then the debug switch
  // and the constructor's block.
  void blockKeys() {
    WorkerSettings& w = s->worker;
    TrackingSettings& t = s->tracking;
    MatchingSettings& m = s->matching;

    w.need_stable_results = flag("need_stable_results");
    if (w.need_stable_results) {
      // Being the last pairs added, they win over the file and the caller's
      // pairs for every later reading, the FDA tracker's included.
      c.overrideParameter("tracking_offline_work_i_e_dont_use_time", 1);
      c.overrideParameter("max_detection_period", 1);
    }
    m.report_all_search_results = flag("report_all_search_results");
    m.consecutive_match_count_for_match_found_callback =
        c.getInt("consecutive_match_count_for_match_found_callback");
    checkCreating(m.consecutive_match_count_for_match_found_callback > 0,
                  "_matching_block.consecutive_match_count_for_match_found_callback > 0",
                  "wrong consecutive_match_count_for_match_found_callback", 0x7ab2d2df);
    t.downscale_rawsamples_to_preferred_size = flag("downscale_rawsamples_to_preferred_size");
    t.recognition_yaw_min_threshold = real("recognition_yaw_min_threshold");
    t.recognition_yaw_max_threshold = real("recognition_yaw_max_threshold");
    t.recognition_pitch_min_threshold = real("recognition_pitch_min_threshold");
    t.recognition_pitch_max_threshold = real("recognition_pitch_max_threshold");
    checkCreating(t.recognition_yaw_min_threshold < t.recognition_yaw_max_threshold &&
                      t.recognition_pitch_min_threshold < t.recognition_pitch_max_threshold,
                  "_tracking_block.recognition_yaw_min_threshold < "
                  "_tracking_block.recognition_yaw_max_threshold && "
                  "_tracking_block.recognition_pitch_min_threshold < "
                  "_tracking_block.recognition_pitch_max_threshold",
                  "wrong angles thresholds", 0x71da21a0);
    t.min_template_generation_face_size = real("min_template_generation_face_size");
    t.min_tracking_face_size = real("min_tracking_face_size");
    t.max_tracking_face_size = real("max_tracking_face_size");
    t.consequent_detector_rejection_count_remove_limit =
        c.getInt("consequent_detector_rejection_count_remove_limit");
    checkCreating(t.consequent_detector_rejection_count_remove_limit > 0,
                  "_tracking_block.consequent_detector_rejection_count_remove_limit > 0",
                  "wrong consequent_detector_rejection_count_remove_limit", 0x14994b98);
    t.max_detector_confirm_wait_time = real("max_detector_confirm_wait_time");
    checkCreating(t.max_detector_confirm_wait_time > 0,
                  "_tracking_block.max_detector_confirm_wait_time > 0",
                  "wrong max_detector_confirm_wait_time", 0xb7cbddf0);
    t.tracking_offline_work_i_e_dont_use_time = flag("tracking_offline_work_i_e_dont_use_time");
    t.max_frame_delay_store = c.getInt("max_frame_delay_store");
    checkCreating(t.max_frame_delay_store >= 0, "_tracking_block.max_frame_delay_store >= 0",
                  "wrong max_frame_delay_store", 0x14116cc0);
    t.good_light_dark_threshold = c.getInt("good_light_dark_threshold");
    checkCreating(t.good_light_dark_threshold > 0, "_tracking_block.good_light_dark_threshold > 0",
                  "wrong good_light_dark_threshold", 0x1e11e479);
    t.good_light_range_threshold = c.getInt("good_light_range_threshold");
    checkCreating(t.good_light_range_threshold > 0,
                  "_tracking_block.good_light_range_threshold > 0",
                  "wrong good_light_range_threshold", 0x4fec6be4);
    t.good_blur_threshold = real("good_blur_threshold");
    checkCreating(t.good_blur_threshold > 0, "_tracking_block.good_blur_threshold > 0",
                  "wrong good_blur_threshold", 0x337d05e5);
    m.single_match_mode = flag("single_match_mode");
    checkCreating(p.matching_threads_count > 0 || !m.single_match_mode,
                  "(_matching_threads_count > 0) || !_matching_block.single_match_mode",
                  "single_match_mode can't be enabled without matching", 0xa7287b68);
    m.not_found_match_found_callback = flag("not_found_match_found_callback");
    t.delayed_samples_in_tracking_callback = flag("delayed_samples_in_tracking_callback");
    t.weak_tracks_in_tracking_callback = flag("weak_tracks_in_tracking_callback");
    t.store_original_frame_in_raw_sample = flag("store_original_frame_in_raw_sample");
    t.use_legacy_sti = flag("use_legacy_sti");
    m.search_k = c.getInt("search_k");
    checkCreating(m.search_k > 0, "_matching_block.search_k > 0", "wrong search_k", 0x207a40f0);
    m.matching_queue_size_limit = c.getInt("matching_queue_size_limit");
    s->processing.processing_queue_size_limit = c.getInt("processing_queue_size_limit");
    m.squeeze_match_found_callback_groups = flag("squeeze_match_found_callback_groups");

    s->debug_log = DebugLog(debugLogSwitch(c.getInt("debug_log_enabled")));
    s->debug_log.write(kConstructorOpening,
                       [&](DebugBlock& block) { constructorDebugLines(block, c, p, sdk); });
  }

  // ---- Step 7: 2D liveness (checks 20, 21).
  void liveness2D() {
    s->worker.enable_liveness_2d = flag("enable_liveness_2d");
    if (!s->worker.enable_liveness_2d) return;
    check(p.matching_threads_count > 0, "_matching_threads_count > 0",
          "2d liveness work only with matching", 0x55b3aa22);
    const std::string liveness_2d_config = c.getString("liveness_2d_config");
    checkCreating(!liveness_2d_config.empty(), "!liveness_2d_config.empty()",
                  "liveness_2d config not specified", 0xe383ce47);
    o.liveness_2d_estimator =
        makers.liveness2DEstimator(configPath(liveness_2d_config),
                                   pairsOf(c.getOverridenDataByPrefix("liveness_2d.")));
  }

  // ---- Step 8: the face quality model (checks 22, 23).
  void faceQuality() {
    const std::string face_quality_model = c.getString("face_quality_model");
    checkCreating(!face_quality_model.empty(), "!face_quality_model.empty()",
                  "face_quality_model not specified", 0x4af7f0bc);
    std::ifstream file(modelPath(face_quality_model), std::ios::binary);
    // The text names the value as configured, not the resolved path.
    RASSERT_FILE(file.is_open() && file.good(), 0x3c3a23b8, face_quality_model, "");
    o.face_quality_model = makers.faceQualityModel(file);
  }

  // ---- Step 9: the trackers (check 24, and 25 to 35 for "facetracker").
  void trackers() {
    const std::string tracker_type = c.getString("tracker_type");
    if (tracker_type == kFdatracker) {
      s->worker.tracker_type = TrackerType::fdatracker;
      s->worker.conveyor_size = kFdatrackerStages;
      // Each stream has its own tracker, all from the worker's configuration.
      for (int i = 0; i < p.streams_count; ++i)
        o.fda_trackers[i] = makers.fdaTracker(c, sdk, false);
    } else if (tracker_type == kFacetracker) {
      s->worker.tracker_type = TrackerType::facetracker;
      s->worker.conveyor_size = kFacetrackerStages;
      vardotrackerTemplate();
    } else {
      RERROR(0x71777748, "error creating VideoWorker: invalid tracker_type");
    }
  }

  void vardotrackerTemplate() {
    VardotrackerTemplate& v = o.vardotracker;

    // The one landmark fitter, of the one file named.
    const std::string esr_file = c.getString("esr_file");
    const std::string lbf_fitter_file = c.getString("lbf_fitter_file");
    const std::string fda_file = c.getString("fda_file");
    const std::string mesh_file = c.getString("mesh_file");
    checkCreating((mesh_file.empty() ? 0 : 1) + (fda_file.empty() ? 0 : 1) +
                          (esr_file.empty() ? 0 : 1) + (lbf_fitter_file.empty() ? 0 : 1) ==
                      1,
                  "(mesh_file.empty() ? 0 : 1) + (fda_file.empty() ? 0 : 1) + (esr_file.empty() "
                  "? 0 : 1) + (lbf_fitter_file.empty() ? 0 : 1) == 1",
                  "incorrect fitter file", 0x9d8f411f);
    if (!fda_file.empty()) {
      v.fitter = makers.cnnFitter(kFdaFitter, modelPath(fda_file), false, false);
    } else if (!esr_file.empty()) {
      v.fitter = makers.esrFitter(modelPath(esr_file));
    } else if (!lbf_fitter_file.empty()) {
      v.fitter = makers.lbfFitter(modelPath(lbf_fitter_file));
    } else {
      const bool mobile_gpu = flag("fitter_use_mobile_gpu");
      v.fitter = makers.cnnFitter(kMeshFitter, modelPath(mesh_file), mobile_gpu, false);
    }

    // The detector, shared through the process-wide cache.
    const std::string lbf_detector_file = c.getString("lbf_detector_file");
    checkCreating(!lbf_detector_file.empty(), "!lbf_detector_file.empty()",
                  "lbf_detector_file not specified", 0x72d7c990);
    DetectorShare share = makers.lbfDetector(modelPath(lbf_detector_file));
    RASSERT_NOEXPR(share.detector != nullptr, 0xe95140f2);
    v.detector_loader = std::move(share.loader);
    v.detector = std::shared_ptr<vud::detector::FaceDetector>(v.detector_loader, share.detector);

    // The detection and head-tracker keys that are checked, all read
    // before the first check.
    const int min_size = c.getInt("min_size");
    const int max_size = c.getInt("max_size");
    const int min_neighbors = c.getInt("min_neighbors");
    const float min_detection_period = real("min_detection_period");
    v.max_processed_width = c.getInt("max_processed_width");
    v.max_processed_height = c.getInt("max_processed_height");
    const int max_occlusion_count_wait = c.getInt("max_occlusion_count_wait");
    const float max_occlusion_time_wait = real("max_occlusion_time_wait");
    constexpr const char* kAboveZero = "greater than 0";
    constexpr const char* kAtLeastZero = "at least 0";
    checkDetector(min_neighbors > 0, "min_neighbors > 0", "min_neighbors", kAboveZero, 0x2210b775);
    checkDetector(min_size > 0, "min_size > 0", "min_size", kAboveZero, 0x7aa64141);
    checkDetector(max_size > min_size, "max_size > min_size", "max_size", "greater than min_size",
                  0xbd0ae5d1);
    checkDetector(min_detection_period >= 0, "min_detection_period >= 0", "min_detection_period",
                  kAtLeastZero, 0x08b95463);
    checkDetector(v.max_processed_width >= 0, "max_processed_size.width >= 0",
                  "max_processed_width", kAtLeastZero, 0xf2564e17);
    checkDetector(v.max_processed_height >= 0, "max_processed_size.height >= 0",
                  "max_processed_height", kAtLeastZero, 0x9dd9fcb9);
    checkDetector(max_occlusion_time_wait >= 0, "max_occlusion_time_wait >= 0",
                  "max_occlusion_time_wait", kAtLeastZero, 0xbd71bdf9);
    checkDetector(max_occlusion_count_wait >= 0, "max_occlusion_count_wait >= 0",
                  "max_occlusion_count_wait", kAtLeastZero, 0xc84448df);

    // The detection parameters (a threshold above 0, a scale factor above 1
    // and a window above 0 replace the detector's defaults) and the head
    // tracker's: hybrid Kalman, no appearance check, the offline switch
    // choosing between the occlusion count and time.
    v.tracker_params = vardotracker::fillTrackerParams(c, v.detector, true);
    v.detect_params = v.tracker_params.detectParams;
  }

  // ---- Step 10: depth liveness (check 36).
  void depth() {
    TrackingSettings& t = s->tracking;
    t.depth_data_flag = flag("depth_data_flag");
    if (!t.depth_data_flag) return;
    const std::string depth_liveness_config = c.getString("depth_liveness_config");
    checkCreating(!depth_liveness_config.empty(), "!depth_liveness_config.empty()",
                  "depth_liveness_config not specified", 0x6c2b8ae6);
    o.depth_liveness_estimator =
        makers.depthLivenessEstimator(configPath(depth_liveness_config),
                                      pairsOf(c.getOverridenDataByPrefix("depth_liveness.")));
    t.timestamp_distance_threshold_in_microsecs =
        c.getInt("timestamp_distance_threshold_in_microsecs");
    t.max_frames_number_to_synch_depth = c.getInt("max_frames_number_to_synch_depth");
  }

  // ---- Step 11: infrared liveness (check 37).
  void infrared() {
    TrackingSettings& t = s->tracking;
    t.ir_data_flag = flag("ir_data_flag");
    if (!t.ir_data_flag) return;
    const std::string ir_liveness_config = c.getString("ir_liveness_config");
    checkCreating(!ir_liveness_config.empty(), "!ir_liveness_config.empty()",
                  "IR_liveness_config not specified", 0xa411e2e8);
    o.ir_liveness_estimator =
        makers.irLivenessEstimator(configPath(ir_liveness_config),
                                   pairsOf(c.getOverridenDataByPrefix("ir_liveness.")));
    t.timestamp_distance_threshold_in_microsecs =
        c.getInt("timestamp_distance_threshold_in_microsecs");
    t.max_frames_number_to_synch_ir = c.getInt("max_frames_number_to_synch_ir");
  }

  // ---- Step 12: active liveness (check 38).
  void activeLiveness() {
    TrackingSettings& t = s->tracking;
    t.enable_active_liveness = flag("enable_active_liveness");
    if (!t.enable_active_liveness) return;
    const std::string active_liveness_estimator_config =
        c.getString("active_liveness_estimator_config");
    const OverriddenConfig::OverridenData pairs = c.getOverridenDataByPrefix("active_liveness.");
    checkCreating(!active_liveness_estimator_config.empty(),
                  "!active_liveness_estimator_config.empty()",
                  "active_liveness_estimator_config not specified", 0xb20f3f99);
    o.active_liveness_config =
        makers.activeLivenessConfig(configPath(active_liveness_estimator_config), pairsOf(pairs));
    o.active_liveness_config["sdk_path"] = sdk;
    o.active_liveness_config["base_angle"] = static_cast<int32_t>(c.getInt("base_angle"));
  }

  // ---- Step 13: check 39 and the frame queue.
  void finish() {
    TrackingSettings& t = s->tracking;
    check(!t.depth_data_flag || !t.ir_data_flag,
          "!_tracking_block.depth_data_flag || !_tracking_block.ir_data_flag",
          "Simultaneous work with an IR and depth is not provided", 0x1cbfd720);
    t.max_frames_queue_size = c.getInt("max_frames_queue_size");
  }

  OverriddenConfig& c;
  const VideoWorker::Params& p;
  const std::string& sdk;
  VardoMakers& makers;
  std::unique_ptr<VardoSettings> s;
  VardoObjects& o;
};

// The configuration lines of the constructor's block, in their order.
enum class Reading { integer, real, text };
struct BlockKey {
  const char* key;
  Reading reading;
};
constexpr Reading kInt = Reading::integer;
constexpr Reading kReal = Reading::real;
constexpr Reading kText = Reading::text;
constexpr BlockKey kBlockKeys[] = {
    {"recognizer_processing_less_memory_consumption", kInt},
    {"report_all_search_results", kInt},
    {"consecutive_match_count_for_match_found_callback", kInt},
    {"downscale_rawsamples_to_preferred_size", kInt},
    {"recognition_yaw_min_threshold", kReal},
    {"recognition_yaw_max_threshold", kReal},
    {"recognition_pitch_min_threshold", kReal},
    {"recognition_pitch_max_threshold", kReal},
    {"min_template_generation_face_size", kReal},
    {"min_tracking_face_size", kReal},
    {"max_tracking_face_size", kReal},
    {"consequent_detector_rejection_count_remove_limit", kInt},
    {"max_detector_confirm_wait_time", kReal},
    {"tracking_offline_work_i_e_dont_use_time", kInt},
    {"max_frame_delay_store", kInt},
    {"good_light_dark_threshold", kInt},
    {"good_light_range_threshold", kInt},
    {"good_blur_threshold", kReal},
    {"single_match_mode", kInt},
    {"not_found_match_found_callback", kInt},
    {"delayed_samples_in_tracking_callback", kInt},
    {"weak_tracks_in_tracking_callback", kInt},
    {"store_original_frame_in_raw_sample", kInt},
    {"search_k", kInt},
    {"matching_queue_size_limit", kInt},
    {"processing_queue_size_limit", kInt},
    {"squeeze_match_found_callback_groups", kInt},
    {"debug_log_enabled", kInt},
    {"face_quality_model", kText},
    {"esr_file", kText},
    {"fda_file", kText},
    {"lbf_fitter_file", kText},
    {"lbf_detector_file", kText},
    {"depth_data_flag", kInt},
    {"depth_liveness_config", kText},
    {"timestamp_distance_threshold_in_microsecs", kInt},
    {"max_frames_number_to_synch_depth", kInt},
    {"max_frames_queue_size", kInt},
    {"ir_data_flag", kInt},
    {"ir_liveness_config", kText},
    {"max_frames_number_to_synch_ir", kInt},
    {"min_size", kInt},
    {"max_size", kInt},
    {"min_neighbors", kInt},
    {"max_detection_period", kInt},
    {"min_detection_period", kReal},
    {"move_detection_threshold", kInt},
    {"max_processed_width", kInt},
    {"max_processed_height", kInt},
    {"max_occlusion_count_wait", kInt},
    {"max_occlusion_time_wait", kReal},
    {"lbf_threshold", kReal},
    {"scale_factor", kReal},
    {"lbf_original_size", kInt},
    {"tracker_type", kText},
    {"fda_max_bad_count_wait", kInt},
    {"fda_max_weak_count_wait", kInt},
    {"fda_good_threshold", kReal},
    {"fda_continue_tracking_threshold", kReal},
    {"base_angle", kInt},
    {"age_gender_estimator_config", kText},
    {"emotions_estimator_config", kText},
    {"enable_liveness_2d", kInt},
};
static_assert(sizeof kBlockKeys / sizeof kBlockKeys[0] == 63);
constexpr int kParamWidth = 64;
constexpr int kKeyWidth = 57;

}  // namespace

VardoMakers::~VardoMakers() = default;

std::unique_ptr<VardoSettings> readVardoSettings(OverriddenConfig& config,
                                                 const VideoWorker::Params& params,
                                                 const std::string& sdk_path,
                                                 VardoMakers& makers) {
  return Pass(config, params, sdk_path, makers).run();
}

void constructorDebugLines(DebugBlock& block, const OverriddenConfig& config,
                           const VideoWorker::Params& p, const std::string& sdk_path) {
  const char* indent = "   ";
  block.line(indent, "recognizer_ini_file", kParamWidth,
             p.recognizer_ini_file ? p.recognizer_ini_file : "", ": ");
  block.line(indent, "sdk_path", kParamWidth, sdk_path, ": ");
  block.line(indent, "streams_count", kParamWidth, p.streams_count, ": ");
  block.line(indent, "processing_threads_count", kParamWidth, p.processing_threads_count, ": ");
  block.line(indent, "matching_threads_count", kParamWidth, p.matching_threads_count, ": ");
  block.line(indent, "age_gender_threads_count", kParamWidth, p.age_gender_threads_count, ": ");
  block.line(indent, "emotions_threads_count", kParamWidth, p.emotions_threads_count, ": ");
  block.line(indent, "short_time_identification_enabled", kParamWidth,
             p.short_time_identification_enabled, ": ");
  block.line(indent, "short_time_identification_distance_threshold", kParamWidth,
             p.short_time_identification_distance_threshold, ": ");
  block.line(indent, "short_time_identification_outdate_time_seconds", kParamWidth,
             p.short_time_identification_outdate_time_seconds, ": ");
  block.raw("\n ");
  for (const BlockKey& k : kBlockKeys) {
    switch (k.reading) {
      case Reading::integer:
        block.line("  config: ", k.key, kKeyWidth, config.getInt(k.key), ": ");
        break;
      case Reading::real:
        block.line("  config: ", k.key, kKeyWidth, config.getDouble(k.key), ": ");
        break;
      case Reading::text:
        block.line("  config: ", k.key, kKeyWidth, config.getString(k.key), ": ");
        break;
    }
  }
}

}  // namespace deze::facerec::vardovideoworker
