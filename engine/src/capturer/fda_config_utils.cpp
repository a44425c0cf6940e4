/*
 * Turns configuration values into a complete FDATrackerWithState. The tracker is created as soon
 * as its landmark model is known; the later steps then fill its params, detection_params and
 * source of face rectangles in place. A failed check leaves by exception, so the caller gets
 * either a fully configured tracker or none. The order matters, because the single-face rerun at
 * the end replaces values that earlier steps stored. Model and configuration file names are
 * appended to sdk_dir as they are, with no separator added.
 */
#include "capturer/fda_config_utils.h"

#include <opencv2/core.hpp>

#include "capturer/network_detectors.h"
#include "capturer/processing_block_face_detector.h"
#include "detector/lbf_detector.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "fitters/iris_fitter.h"
#include "util/config_front.h"
#include "util/load_cnn_params.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

using vud::detector::FaceDetector;
using vud::fdatracker::FDATrackerWithState;
using vud::fitter::IFitter;

// The LBF detector's threshold unless "lbf_threshold" replaces it.
constexpr float kLbfThreshold = 0.7f;

std::string wrong(const char* key) {
  return std::string("error creating FDATracker: wrong ") + key;
}

// The LBF detector from the process-wide cache, with its search settings.
void lbfDetector(FDATrackerWithState& tracker, const OverriddenConfig& config,
                 const std::string& sdk_dir) {
  RASSERT_HINT(!config.isEmpty("lbf_detector_file"), 0xcebd3514,
               "error creating FDATracker: lbf_detector_file not set", "");
  using Handle = vud::lbf_detector_loader::Handle;
  const auto handle = std::make_shared<Handle>(sdk_dir + config.getString("lbf_detector_file"));
  // The tracker keeps the handle here and, below, a second time through a pointer that shares the
  // handle's ownership but points at the detector. Dropping that pointer never deletes the
  // detector directly; it only gives up a share of the handle.
  tracker.detector_loader = handle;
  FaceDetector* cached = &handle->get();
  RASSERT_NOEXPR(cached != nullptr, 0xe95140f2);
  // Shares the handle's ownership, so the cached detector outlives neither.
  tracker.detector = cv::Ptr<FaceDetector>(std::shared_ptr<FaceDetector>(handle, cached));

  const int min_size = config.getInt("min_size");
  const int max_size = config.getInt("max_size");
  const int min_neighbors = config.getInt("min_neighbors");
  const cv::Size max_processed_size(config.getInt("max_processed_width"),
                                    config.getInt("max_processed_height"));
  // Zero is accepted for the processed width and height, whereas the neighbour count and smallest
  // size must be positive.
  RASSERT_HINT(max_processed_size.width >= 0, 0xa79b97f4, wrong("max_processed_width"), "");
  RASSERT_HINT(max_processed_size.height >= 0, 0xa5dc72ad, wrong("max_processed_height"), "");
  RASSERT_HINT(min_neighbors > 0, 0x5de4bbbb, wrong("min_neighbors"), "");
  RASSERT_HINT(min_size > 0, 0x21c94b53, wrong("min_size"), "");
  // Strictly greater: with min_size 40, a max_size of 40 is refused and 41 passes.
  RASSERT_HINT(max_size > min_size, 0xa743a535, wrong("max_size"), "");

  auto& detection = tracker.detection_params;
  auto& search = detection.detect_params;
  search.min_size = {min_size, min_size};
  search.max_size = {max_size, max_size};
  search.min_neighbors = min_neighbors;
  detection.max_processed_size[0] = max_processed_size.width;
  detection.max_processed_size[1] = max_processed_size.height;
  search.threshold = kLbfThreshold;

  // These three are optional. A value outside its range is ignored rather than refused:
  // lbf_threshold 0 keeps 0.7, and a scale_factor of 1 or an original size of 0 leaves what the
  // search settings already hold.
  const double threshold = config.getDouble("lbf_threshold");
  const double scale_factor = config.getDouble("scale_factor");
  const int original_size = config.getInt("lbf_original_size");
  if (threshold > 0) search.threshold = static_cast<float>(threshold);
  if (scale_factor > 1) search.scale_factor = static_cast<float>(scale_factor);
  if (original_size > 0) search.original_size = {original_size, original_size};
}

}  // namespace

// When several settings are wrong, the order of the steps decides which error is reported. The
// tracker is built with its model before the thresholds are checked, so a model that cannot be
// loaded hides a bad threshold.
std::shared_ptr<FDATrackerWithState> configureFDATrackerWithState(const OverriddenConfig& config,
                                                                  const std::string& sdk_dir,
                                                                  bool allow_singleface_rerun) {
  // --- 1. the landmark model ---
  const std::string fitter_type =
      config.isEmpty("fitter_type") ? std::string("fda") : config.getString("fitter_type");
  std::string model_file;
  IFitter::FITTER_ID fitter_id = IFitter::FITTER_FDA;
  // Only the chosen type's file key is required: a "mesh" configuration need not set fda_file. An
  // empty fitter_type has already become "fda" above.
  if (fitter_type == "fda") {
    RASSERT_HINT(!config.isEmpty("fda_file"), 0xdeeb387a,
                 "error creating FDATracker: fda_file not set. Check config", "");
    model_file = config.getString("fda_file");
  } else if (fitter_type == "mesh") {
    RASSERT_HINT(!config.isEmpty("mesh_file"), 0x0a0ce386,
                 "error creating FDATracker: mesh_file not set. Check config", "");
    model_file = config.getString("mesh_file");
    fitter_id = IFitter::FITTER_MESH;
  } else {
    // An unknown name is an error; only an empty one falls back to "fda".
    vud::utils::rassert::failPlain("false", 0x1409a9f4);
  }

  // --- 2, 3. the tracker with its network fitter ---
  const bool use_legacy_tracker = config.getInt("use_legacy_tracker") != 0;
  const bool fitter_use_mobile_gpu = config.getInt("fitter_use_mobile_gpu") != 0;
  auto tracker = std::make_shared<FDATrackerWithState>(fitter_id, sdk_dir + model_file,
                                                       use_legacy_tracker, fitter_use_mobile_gpu);

  // --- 4. the iris stage ---
  if (config.getInt("iris_enabled") != 0) {
    // The iris stage has a configuration file of its own. Both the model name and the network's
    // loading parameters are read from it, not from `config`, yet the model path is still relative
    // to sdk_dir and not to that file's folder.
    cv::FileStorage iris_config;
    openConfigFile(sdk_dir + config.getString("iris_config_filepath"), iris_config);
    const cv::FileNode node = iris_config["iris_file"];
    const std::string iris_file = sdk_dir + (node.isString() ? node.string() : std::string());
    const vud::cnn::LoadCNNParams params = vud::cnn::utils::makeLoadCNNParams(iris_config);
    RASSERT(!iris_file.empty(), 0x9525532c);
    tracker->setSecondStageFitter(cv::Ptr<IFitter>(
        new vud::fitter::IrisFitter(IFitter::FITTER_IRIS, iris_file, params, false)));
  }

  // --- 5, 6. tracking thresholds, all read before any check ---
  const int fda_max_weak_count_wait = config.getInt("fda_max_weak_count_wait");
  const int fda_max_bad_count_wait = config.getInt("fda_max_bad_count_wait");
  const double fda_good_threshold = config.getDouble("fda_good_threshold");
  const double fda_continue_tracking_threshold =
      config.getDouble("fda_continue_tracking_threshold");
  const double fda_bad_visibility_threshold = config.getDouble("fda_bad_visibility_threshold");
  // The two limits must satisfy 0 <= bad <= weak; equal values pass.
  RASSERT_HINT(fda_max_bad_count_wait >= 0, 0x8ae37ffa, wrong("fda_max_bad_count_wait"), "");
  RASSERT_HINT(fda_max_weak_count_wait >= fda_max_bad_count_wait, 0xa6ba4141,
               wrong("fda_max_weak_count_wait"), "");
  // Together the three threshold checks demand 0 <= bad visibility < continue < good < 1. For
  // example 0.1, 0.3 and 0.5 pass, while 0.1, 0.5 and 0.5 fail at the second check. A NaN fails as
  // well, since every comparison with it is false.
  RASSERT_HINT(fda_good_threshold > 0 && fda_good_threshold < 1, 0xc6e869ad,
               wrong("fda_good_threshold"), "");
  RASSERT_HINT(
      fda_continue_tracking_threshold > 0 && fda_continue_tracking_threshold < fda_good_threshold,
      0xd7e449a8, wrong("fda_continue_tracking_threshold"), "");
  RASSERT_HINT(fda_bad_visibility_threshold >= 0 &&
                   fda_bad_visibility_threshold < fda_continue_tracking_threshold,
               0x7ad5bac8, wrong("bad_visibility_threshold"), "");
  // A reference into the tracker, which the rerun step at the end writes through again.
  auto& params = tracker->params;
  params.good_threshold = static_cast<float>(fda_good_threshold);
  params.continue_tracking_threshold = static_cast<float>(fda_continue_tracking_threshold);
  params.bad_visibility_threshold = static_cast<float>(fda_bad_visibility_threshold);
  params.max_weak_count_wait = fda_max_weak_count_wait;
  params.max_bad_count_wait = fda_max_bad_count_wait;
  // Only exactly 1 switches this on; the flags read above accept any non-zero value.
  params.disable_tracking_phase1 = config.getInt("fda_disable_tracking_phase1") == 1;

  // --- 7-9. a detector, or fixed rectangles instead ---
  const int fake_detections_cnt = config.getInt("fake_detections_cnt");
  const std::string detector_sub_type = config.getString("detector_sub_type");
  // Fixed rectangles take the detector's place: with a positive count no detector is made here and
  // detector_sub_type has no effect.
  if (fake_detections_cnt <= 0) {
    if (detector_sub_type == "rfd" || detector_sub_type == "blf" || detector_sub_type == "refa" ||
        detector_sub_type == "uld") {
      tracker->detector =
          cv::Ptr<FaceDetector>(makeNetworkFaceDetector(detector_sub_type, config, sdk_dir).lower);
    } else if (detector_sub_type == "pb_fd") {
      tracker->detector = cv::Ptr<FaceDetector>(new ProcessingBlockFaceDetector(sdk_dir, config));
    } else {
      // Every other name lands here, the empty one included, so a misspelled type is treated as a
      // request for the LBF detector and needs lbf_detector_file.
      lbfDetector(*tracker, config, sdk_dir);
    }
  } else {
    for (int i = 0; i < fake_detections_cnt; ++i) {
      // The index is glued to the key: a count of 2 reads fake_rect_center_x0 and
      // fake_rect_center_x1, and likewise for the other three values.
      const std::string index = std::to_string(i);
      FDATrackerWithState::FakeDetection fake;
      fake.center_x = static_cast<float>(config.getDouble("fake_rect_center_x" + index));
      fake.center_y = static_cast<float>(config.getDouble("fake_rect_center_y" + index));
      fake.angle = static_cast<float>(config.getDouble("fake_rect_angle" + index));
      fake.size = static_cast<float>(config.getDouble("fake_rect_size" + index));
      tracker->fake_detections.push_back(fake);
    }
    tracker->fake_detections_period = config.getInt("fake_detections_period");
  }

  // --- 10, 11. base angle and detection schedule ---
  auto& detection = tracker->detection_params;
  const int base_angle = config.getInt("base_angle");
  // Values outside 1 to 3 quietly become 0, so 4 and -1 mean the same as 0.
  detection.detect_params.base_angle = base_angle >= 1 && base_angle <= 3 ? base_angle : 0;
  const int max_detection_period = config.getInt("max_detection_period");
  const float min_detection_period = static_cast<float>(config.getDouble("min_detection_period"));
  const int move_detection_threshold = config.getInt("move_detection_threshold");
  RASSERT_HINT(min_detection_period >= 0, 0x57f3827c, wrong("min_detection_period"), "");
  detection.max_detection_period = max_detection_period;
  detection.min_detection_period = min_detection_period;
  detection.move_detection_threshold = move_detection_threshold;

  // --- 12. single-face rerun ---
  const int fakedetector_singleface_rerun_fitter_count =
      config.getInt("fakedetector_singleface_rerun_fitter_count");
  // The state without rerun, set first so that the branch below only has to describe the
  // exception.
  tracker->singleface_rerun = false;
  tracker->rerun_fitter_count = -1;
  // Must stay after the steps above, whose results it replaces. A count of 5 sets both waiting
  // limits to 105, whatever was configured and checked, and the fixed rectangles' period to 1.
  if (fakedetector_singleface_rerun_fitter_count > 0 && allow_singleface_rerun) {
    tracker->fake_detections_period = 1;
    tracker->singleface_rerun = true;
    tracker->rerun_fitter_count = fakedetector_singleface_rerun_fitter_count;
    params.max_weak_count_wait = fakedetector_singleface_rerun_fitter_count + 100;
    params.max_bad_count_wait = fakedetector_singleface_rerun_fitter_count + 100;
    params.disable_tracking_phase1 = true;
  } else {
    // Reached with a count of zero or less, or when the caller does not allow the rerun. A
    // positive count in the second case is an error and is not silently dropped, and so is a
    // negative one.
    RASSERT(fakedetector_singleface_rerun_fitter_count == 0, 0x8ea3477c);
  }
  return tracker;
}

}  // namespace deze::facerec
