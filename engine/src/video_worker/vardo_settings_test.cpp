/*
 * Runs the settings pass on edited copies of two working configuration files and checks what it
 * returns, what it makes and how it fails. A scratch engine root is written first, then a
 * configuration is opened from it and copied, and the pass runs on that copy with makers that log
 * each call instead of loading anything. Tests change parameters, makers or keys before the pass
 * starts, then compare the log, the settings and the error code with its full text. The last group
 * uses the engine's own makers on a scratch root, so that joined paths, flags and pairs are seen
 * where the factories receive them.
 */
#include "video_worker/vardo_settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "capturer_config_files.h"
#include "fda_capturer_test_files.h"
#include "detector/lbf_detector.h"
#include "fitters/fitter.h"
#include "quality/face_quality_model.h"
#include "standins/standins.h"
#include "vardo_settings_harness.h"
#include "vud/testing/test_models.h"

namespace deze::facerec::vardo_settings_test {
namespace {

using deze::facerec::OverriddenConfig;
namespace standins = deze::facerec::standins;
using deze::facerec::VideoWorker;
using deze::facerec::standins::callText;
using deze::facerec::vardovideoworker::readVardoSettings;
using deze::facerec::vardovideoworker::TrackerType;
using deze::facerec::vardovideoworker::VardoSettings;
using deze::facerec::vw_testing::CapturedClog;
using deze::facerec::vw_testing::creationParams;
using deze::facerec::vw_testing::KeyChange;
using deze::facerec::vw_testing::workerConfigMembers;
using deze::facerec::vw_testing::RecordingMakers;
using deze::facerec::vw_testing::ScopedVariable;
using engine_testing::Overrides;
using vud::testing::rassertOf;
using Strings = std::vector<std::string>;

// The tests change single keys of these two files and take the rest as they stand. Expected values
// such as search_k 10, min_neighbors 3 or the frame limit of 1280 by 720 come from the files
// themselves, so an edit there has to be matched by the expectations here.
constexpr const char kFacetracker[] = "video_worker_facetracker.xml";
constexpr const char kFdatracker[] = "video_worker_fdatracker.xml";

// One settings pass over a written variant of a working file, in a scratch
// engine root that links the test root's share/.
struct Pass {
  // The initialisers run in the order the members are declared: the root exists first, its path is
  // taken, the variant is written and opened, the configuration is copied and the makers get the
  // path. Moving a member above one it is built from would make it read an object that isn't
  // constructed yet.
  explicit Pass(const std::string& base, const std::vector<KeyChange>& changes = {},
                const Overrides& overrides = {})
      : opened(root.write("video_worker", workerConfigMembers(base, changes)), overrides),
        config(*opened),
        makers(sdk) {}

  // Parameters and makers are read only when this is called, so a test may change both after
  // construction. The pass can append pairs to `config`, which stays readable through `run.config`
  // afterwards; a second scenario should therefore start from a new Pass.
  std::unique_ptr<VardoSettings> pass() { return readVardoSettings(config, params, sdk, makers); }

  engine_testing::ScratchEngineRoot root;
  // Ends in "/", as the pass requires. That is why a path joined with a further "/" appears in the
  // logs as "<sdk>//conf/..." and one joined directly as "<sdk>/share/...".
  const std::string sdk = root.sdkDir();
  engine_testing::OpenedConfig opened;
  // The worker's own copy.
  OverriddenConfig config;
  // The defaults give one stream, one processing thread and no matching, age and gender or
  // emotions threads. Rows that leave them alone therefore expect three recognisers and no
  // estimator for those threads.
  VideoWorker::Params params = creationParams();
  RecordingMakers makers;
};

// Keeps the order of the parts and any repeated names, because the result is compared with a call
// sequence in which both count.
Strings join(std::initializer_list<Strings> parts) {
  Strings all;
  for (const Strings& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// With one processing thread the calls are the free recogniser, the processing one and the
// matching one, which is made even when there are no matching threads. Each further processing
// thread adds one call.
const Strings kRecognizers = {"recognizer", "recognizer", "recognizer"};
// Everything a facetracker pass makes with the default parameters. It is built from kRecognizers
// during start-up, which works because objects of one source file are initialised from top to
// bottom; it has to stay below that constant.
const Strings kFacetrackerObjects = join({kRecognizers, {"faceQualityModel", "cnnFitter", "lbfDetector"}});

// Builds the text of a failed check that carries the worker's prefix. The blank before the closing
// bracket belongs to the expected text. The code is passed as a string so that its spelling is
// tested as well: 0x08b95463 must keep its leading zero, which a plain hexadecimal conversion of
// the number would drop.
std::string creating(const std::string& expression, const std::string& message,
                     const char* code) {
  return "Assertion '" + expression + "' failed (error creating VideoWorker: " + message +
         " ), error code: " + code + ".";
}
// The longer message shared by the detector and head tracker checks. For min_neighbors and
// "greater than 0" the message part reads "wrong value for `min_neighbors`. It must be greater
// than 0". The expression is separate from the key because they can differ, as with
// max_processed_size.width and max_processed_width.
std::string detectorForm(const std::string& expression, const std::string& key,
                         const std::string& ending, const char* code) {
  return creating(expression, "wrong value for `" + key + "`. It must be " + ending, code);
}

// One broken setting and the failure it must cause. `code` and `text` both hold the error code,
// once as a number and once spelled out, and they have to agree within a row.
struct FailureRow {
  const char* why;
  // A key given std::nullopt is taken out of the file, while a string replaces its value. Taking a
  // key out shows what the pass does without a configured value.
  std::vector<KeyChange> changes;
  // Runs after the Pass is built, so it can still change parameters and makers, but the
  // configuration file has already been written and opened by then. May be null when the file
  // changes alone cause the failure.
  std::function<void(Pass&)> setup;
  uint32_t code;
  std::string text;
  // The makers' operations until the failure.
  Strings made;
};

// Each row lets the checks before its own succeed, so the code shows which check fired and the
// list of calls shows where the pass stopped. Some rows break a later step too, which pins the
// order: check 20 also lacks the liveness file that check 21 asks for, and must still report the
// matching threads.
TEST(VardoSettings, EveryCheckFailsWithItsTextAndCodeAndMakesNothingAfter) {
  // Turns a change to the creation parameters into a setup function for a row. The inner lambda
  // captures the change by value, since the outer call has returned long before the loop runs the
  // setup.
  const auto params = [](auto change) { return [change](Pass& r) { change(r.params); }; };
  // One text serves every row of check 11, because both angle ranges are tested in a single
  // expression. Both comparisons are strict. An absent limit reads as 0, so the other one is set
  // to make the check fail: without the yaw minimum and with a maximum of -5, 0 < -5 is false;
  // with 20 and 20 the range is empty and fails too.
  const std::string kAngles = creating(
      "_tracking_block.recognition_yaw_min_threshold < "
      "_tracking_block.recognition_yaw_max_threshold && "
      "_tracking_block.recognition_pitch_min_threshold < "
      "_tracking_block.recognition_pitch_max_threshold",
      "wrong angles thresholds", "0x71da21a0");
  // This failure has no tested expression, so its text begins with "Error" and not with
  // "Assertion", and it can't be built with `creating`.
  const std::string kTrackerType =
      "Error 'error creating VideoWorker: invalid tracker_type', error code: 0x71777748.";
  // The expression counts the fitter files that are named and wants exactly one. Adding an LBF
  // file beside the configured FDA file gives 2, and removing the FDA file gives 0; both fail with
  // this same text.
  const std::string kFitterFile = creating(
      "(mesh_file.empty() ? 0 : 1) + (fda_file.empty() ? 0 : 1) + (esr_file.empty() ? 0 : 1) + "
      "(lbf_fitter_file.empty() ? 0 : 1) == 1",
      "incorrect fitter file", "0x9d8f411f");
  // The rows follow the order of the checks, and the list of made objects grows with them: empty
  // for the parameter checks, then the recognisers, the quality model, the fitter, the detector
  // and at last the estimators. A check that moves in the pass changes the expected list of its
  // row.
  const FailureRow rows[] = {
      {"check 1", {}, params([](auto& p) { p.streams_count = 0; }), 0xbfc72820,
       creating("streams_count > 0", "`streams_count` must be greater than 0", "0xbfc72820"), {}},
      {"check 2", {}, params([](auto& p) { p.processing_threads_count = -1; }), 0xe8b6acfc,
       creating("processing_threads_count >= 0", "`processing_threads_count` must be at least 0",
                "0xe8b6acfc"),
       {}},
      {"check 3", {}, params([](auto& p) { p.matching_threads_count = -1; }), 0xbaf669fd,
       creating("matching_threads_count >= 0", "`matching_threads_count` must be at least 0",
                "0xbaf669fd"),
       {}},
      {"check 4", {}, params([](auto& p) { p.age_gender_threads_count = -1; }), 0xacb34d5f,
       creating("age_gender_threads_count >= 0", "`age_gender_threads_count` must be at least 0",
                "0xacb34d5f"),
       {}},
      {"check 5", {}, params([](auto& p) { p.emotions_threads_count = -2; }), 0x821b4c97,
       creating("emotions_threads_count >= 0", "`emotions_threads_count` must be at least 0",
                "0x821b4c97"),
       {}},
      {"check 6: matching without processing",
       {},
       params([](auto& p) {
         // No processing thread is allowed by check 2 on its own; one matching thread beside it
         // makes both halves of the condition false, 1 == 0 and 0 > 0.
         p.processing_threads_count = 0;
         p.matching_threads_count = 1;
       }),
       0x17904f29,
       "Assertion 'matching_threads_count == 0 || processing_threads_count > 0' failed (matching "
       "requires at least 1 processing thread ), error code: 0x17904f29.",
       {}},
      {"check 7: short-time identification without processing",
       {},
       params([](auto& p) {
         // Matching stays at 0 here, so check 6 lets the parameters through and the short-time
         // identification check is the one that fails.
         p.processing_threads_count = 0;
         p.short_time_identification_enabled = true;
         // Before any estimator is made.
         p.age_gender_threads_count = 1;
       }),
       0x67b441a6,
       "Assertion 'processing_threads_count > 0 || !short_time_identification_enabled' failed "
       "(short time identification requires at least 1 processing thread ), error code: "
       "0x67b441a6.",
       {}},
      {"check 8: the matching recogniser's method differs",
       {},
       [](Pass& r) { r.makers.method_names = {"Method_9.1000", "Method_9.1000", "Method_7.6"}; },
       0xa59a6150,
       "Assertion '_free_recognizer->getMethodName() == "
       "_matching_block.recognizer4matching->getMethodName()' failed, error code: 0xa59a6150.",
       kRecognizers},
      {"check 9: the second processing recogniser's method differs",
       {},
       [](Pass& r) {
         // Two processing threads make four recognisers: the free one, processing 0, processing 1
         // and matching. Only the third name differs, so the comparison with the matching
         // recogniser succeeds and the loop over the processing ones fails at index 1. All four
         // have been made by that time.
         r.params.processing_threads_count = 2;
         r.makers.method_names = {"Method_6", "Method_6", "Method_7", "Method_6"};
       },
       0x5dce475f,
       "Assertion '_free_recognizer->getMethodName() == "
       "_processing_block.recognizers4processing[i]->getMethodName()' failed, error code: "
       "0x5dce475f.",
       join({kRecognizers, {"recognizer"}})},
      {"check 10: consecutive_match_count_for_match_found_callback has no default",
       {{"consecutive_match_count_for_match_found_callback", std::nullopt}}, nullptr, 0x7ab2d2df,
       creating("_matching_block.consecutive_match_count_for_match_found_callback > 0",
                "wrong consecutive_match_count_for_match_found_callback", "0x7ab2d2df"),
       kRecognizers},
      {"check 11: yaw minimum has no default (maximum below 0)",
       {{"recognition_yaw_min_threshold", std::nullopt}, {"recognition_yaw_max_threshold", "-5"}},
       nullptr, 0x71da21a0, kAngles, kRecognizers},
      {"check 11: yaw maximum has no default (minimum above 0)",
       {{"recognition_yaw_max_threshold", std::nullopt}, {"recognition_yaw_min_threshold", "5"}},
       nullptr, 0x71da21a0, kAngles, kRecognizers},
      {"check 11: pitch minimum has no default",
       {{"recognition_pitch_min_threshold", std::nullopt},
        {"recognition_pitch_max_threshold", "-5"}},
       nullptr, 0x71da21a0, kAngles, kRecognizers},
      {"check 11: pitch maximum has no default",
       {{"recognition_pitch_max_threshold", std::nullopt},
        {"recognition_pitch_min_threshold", "5"}},
       nullptr, 0x71da21a0, kAngles, kRecognizers},
      {"check 11: yaw minimum equal to the maximum",
       {{"recognition_yaw_min_threshold", "20."}, {"recognition_yaw_max_threshold", "20."}},
       nullptr, 0x71da21a0, kAngles, kRecognizers},
      {"check 12", {{"consequent_detector_rejection_count_remove_limit", std::nullopt}}, nullptr,
       0x14994b98,
       creating("_tracking_block.consequent_detector_rejection_count_remove_limit > 0",
                "wrong consequent_detector_rejection_count_remove_limit", "0x14994b98"),
       kRecognizers},
      {"check 13: max_detector_confirm_wait_time has no default",
       {{"max_detector_confirm_wait_time", std::nullopt}}, nullptr, 0xb7cbddf0,
       creating("_tracking_block.max_detector_confirm_wait_time > 0",
                "wrong max_detector_confirm_wait_time", "0xb7cbddf0"),
       kRecognizers},
      {"check 14", {{"max_frame_delay_store", "-1"}}, nullptr, 0x14116cc0,
       creating("_tracking_block.max_frame_delay_store >= 0", "wrong max_frame_delay_store",
                "0x14116cc0"),
       kRecognizers},
      {"check 15", {{"good_light_dark_threshold", "0"}}, nullptr, 0x1e11e479,
       creating("_tracking_block.good_light_dark_threshold > 0", "wrong good_light_dark_threshold",
                "0x1e11e479"),
       kRecognizers},
      {"check 16", {{"good_light_range_threshold", std::nullopt}}, nullptr, 0x4fec6be4,
       creating("_tracking_block.good_light_range_threshold > 0",
                "wrong good_light_range_threshold", "0x4fec6be4"),
       kRecognizers},
      {"check 17: good_blur_threshold has no default", {{"good_blur_threshold", std::nullopt}},
       nullptr, 0x337d05e5,
       creating("_tracking_block.good_blur_threshold > 0", "wrong good_blur_threshold",
                "0x337d05e5"),
       kRecognizers},
      {"check 18: single match mode without matching", {{"single_match_mode", "1"}}, nullptr,
       0xa7287b68,
       creating("(_matching_threads_count > 0) || !_matching_block.single_match_mode",
                "single_match_mode can't be enabled without matching", "0xa7287b68"),
       kRecognizers},
      {"check 19: search_k has no default", {{"search_k", std::nullopt}}, nullptr, 0x207a40f0,
       creating("_matching_block.search_k > 0", "wrong search_k", "0x207a40f0"), kRecognizers},
      {"check 20: 2D liveness without matching, before its file is read",
       {{"enable_liveness_2d", "1"}, {"liveness_2d_config", std::nullopt}}, nullptr, 0x55b3aa22,
       "Assertion '_matching_threads_count > 0' failed (2d liveness work only with matching ), "
       "error code: 0x55b3aa22.",
       kRecognizers},
      {"check 21", {{"enable_liveness_2d", "1"}, {"liveness_2d_config", std::nullopt}},
       params([](auto& p) { p.matching_threads_count = 1; }), 0xe383ce47,
       creating("!liveness_2d_config.empty()", "liveness_2d config not specified", "0xe383ce47"),
       kRecognizers},
      {"check 22", {{"face_quality_model", std::nullopt}}, nullptr, 0x4af7f0bc,
       creating("!face_quality_model.empty()", "face_quality_model not specified", "0x4af7f0bc"),
       kRecognizers},
      {"check 23: the value as configured and the system's reason",
       {{"face_quality_model", "share/quality/missing.bin"}}, nullptr, 0x3c3a23b8,
       "Assertion 'file.is_open() && file.good()' failed (An error occurred while opening the "
       "file: share/quality/missing.bin. System error description: " +
           std::string(std::strerror(ENOENT)) + ". \"\") Error code: 0x3c3a23b8.",
       kRecognizers},
      {"check 24: the tracker type in another case", {{"tracker_type", "FaceTracker"}}, nullptr,
       0x71777748, kTrackerType, join({kRecognizers, {"faceQualityModel"}})},
      {"check 24: no tracker type", {{"tracker_type", std::nullopt}}, nullptr, 0x71777748,
       kTrackerType, join({kRecognizers, {"faceQualityModel"}})},
      {"check 25: two fitter files", {{"lbf_fitter_file", "share/fitters/lbf68_zero.model"}},
       nullptr, 0x9d8f411f, kFitterFile, join({kRecognizers, {"faceQualityModel"}})},
      {"check 25: no fitter file", {{"fda_file", std::nullopt}}, nullptr, 0x9d8f411f, kFitterFile,
       join({kRecognizers, {"faceQualityModel"}})},
      {"check 26", {{"lbf_detector_file", std::nullopt}}, nullptr, 0x72d7c990,
       creating("!lbf_detector_file.empty()", "lbf_detector_file not specified", "0x72d7c990"),
       join({kRecognizers, {"faceQualityModel", "cnnFitter"}})},
      {"check 27: the cache holds no detector", {},
       [](Pass& r) { r.makers.detector_loaded = false; }, 0xe95140f2,
       "Assertion failed, error code: 0xe95140f2.", kFacetrackerObjects},
      {"check 28", {{"min_neighbors", "0"}}, nullptr, 0x2210b775,
       detectorForm("min_neighbors > 0", "min_neighbors", "greater than 0", "0x2210b775"),
       kFacetrackerObjects},
      {"check 29", {{"min_size", std::nullopt}}, nullptr, 0x7aa64141,
       detectorForm("min_size > 0", "min_size", "greater than 0", "0x7aa64141"),
       kFacetrackerObjects},
      {"check 30: min_size 48 and max_size 48", {{"min_size", "48"}, {"max_size", "48"}}, nullptr,
       0xbd0ae5d1,
       detectorForm("max_size > min_size", "max_size", "greater than min_size", "0xbd0ae5d1"),
       kFacetrackerObjects},
      {"check 31", {{"min_detection_period", "-0.5"}}, nullptr, 0x08b95463,
       detectorForm("min_detection_period >= 0", "min_detection_period", "at least 0",
                    "0x08b95463"),
       kFacetrackerObjects},
      {"check 32", {{"max_processed_width", "-1"}}, nullptr, 0xf2564e17,
       detectorForm("max_processed_size.width >= 0", "max_processed_width", "at least 0",
                    "0xf2564e17"),
       kFacetrackerObjects},
      {"check 33", {{"max_processed_height", "-1"}}, nullptr, 0x9dd9fcb9,
       detectorForm("max_processed_size.height >= 0", "max_processed_height", "at least 0",
                    "0x9dd9fcb9"),
       kFacetrackerObjects},
      {"check 34", {{"max_occlusion_time_wait", "-0.1"}}, nullptr, 0xbd71bdf9,
       detectorForm("max_occlusion_time_wait >= 0", "max_occlusion_time_wait", "at least 0",
                    "0xbd71bdf9"),
       kFacetrackerObjects},
      {"check 35", {{"max_occlusion_count_wait", "-1"}}, nullptr, 0xc84448df,
       detectorForm("max_occlusion_count_wait >= 0", "max_occlusion_count_wait", "at least 0",
                    "0xc84448df"),
       kFacetrackerObjects},
      {"check 36", {{"depth_data_flag", "1"}, {"depth_liveness_config", std::nullopt}}, nullptr,
       0x6c2b8ae6,
       creating("!depth_liveness_config.empty()", "depth_liveness_config not specified",
                "0x6c2b8ae6"),
       kFacetrackerObjects},
      {"check 37", {{"ir_data_flag", "1"}, {"ir_liveness_config", std::nullopt}}, nullptr,
       0xa411e2e8,
       creating("!ir_liveness_config.empty()", "IR_liveness_config not specified", "0xa411e2e8"),
       kFacetrackerObjects},
      {"check 38",
       {{"enable_active_liveness", "1"}, {"active_liveness_estimator_config", std::nullopt}},
       nullptr, 0xb20f3f99,
       creating("!active_liveness_estimator_config.empty()",
                "active_liveness_estimator_config not specified", "0xb20f3f99"),
       kFacetrackerObjects},
      {"check 39: depth and infrared both on, after both estimators",
       {{"depth_data_flag", "1"}, {"ir_data_flag", "1"}}, nullptr, 0x1cbfd720,
       "Assertion '!_tracking_block.depth_data_flag || !_tracking_block.ir_data_flag' failed "
       "(Simultaneous work with an IR and depth is not provided ), error code: 0x1cbfd720.",
       join({kFacetrackerObjects, {"depthLivenessEstimator", "irLivenessEstimator"}})},
      {"a maker's failure passes through unchanged", {},
       [](Pass& r) { r.makers.fail_on = "cnnFitter"; }, RecordingMakers::kFailureCode,
       "recorded failure", join({kRecognizers, {"faceQualityModel", "cnnFitter"}})},
  };
  // Every row gets its own Pass, with a fresh root, configuration, parameters and call log, so
  // nothing a failed pass left behind can reach the next row.
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.why);
    Pass run(kFacetracker, row.changes);
    // Calling an empty std::function throws std::bad_function_call, and many rows pass nullptr
    // here.
    if (row.setup) row.setup(run);
    // The whole text is compared, not a part of it, so wording, blanks and the printed code are
    // fixed along with the numeric code.
    EXPECT_EQ(rassertOf([&] { run.pass(); }), std::make_pair(row.code, row.text));
    // The log belongs to the makers and survives the exception. A call that throws is listed too:
    // the row that fails on cnnFitter expects that name as its last entry.
    EXPECT_EQ(run.makers.operations(), row.made);
  }
}


// The recogniser line of the recording makers for the creation parameters'
// file and pairs of these tests.
std::string recognizerCall(int processing, int matching, int less_memory) {
  // Must match the recording makers' own format character for character. `third=1` is fixed
  // because every recogniser is expected with it, whatever its role; the three arguments are the
  // flags that vary. The pairs are those of RecognizerPairs, so a caller has to put them into the
  // parameters first.
  return "recognizer(\"recognizer.xml\", [rec_a=1.5, rec_b=2], processing=" +
         std::to_string(processing) + ", matching=" + std::to_string(matching) +
         ", third=1, less_memory=" + std::to_string(less_memory) + ")";
}

// The creation parameters' own pairs, as the factory hands them over.
struct RecognizerPairs {
  // The parameters receive plain pointers to these arrays and no copy. The object must therefore
  // outlive every pass that uses the parameters, which is why the tests declare it before the
  // Pass.
  const char* names[2] = {"rec_a", "rec_b"};
  double values[2] = {1.5, 2};
  void into(VideoWorker::Params& p) const {
    // The count must equal the length of both arrays, since the lists carry no end mark of their
    // own.
    p.recognizer_overrides_count = 2;
    p.recognizer_override_names = names;
    p.recognizer_override_values = values;
  }
};

// Three streams and two processing threads tell apart what is made per stream, per thread or once.
// The processing recogniser appears twice, the fitter and the detector once each. The whole log is
// compared, so an additional call fails the test as well as one out of order.
TEST(VardoSettings, FacetrackerMakesItsObjectsInOrderFromJoinedPaths) {
  const RecognizerPairs pairs;
  // The pair belongs to the depth liveness estimator, which this file leaves off. It must not
  // cause that estimator to be made, nor show up in any other maker's call.
  Pass run(kFacetracker, {}, {{"depth_liveness.max_median_mm", 300}});
  run.params.streams_count = 3;
  run.params.processing_threads_count = 2;
  run.params.age_gender_threads_count = 1;
  run.params.emotions_threads_count = 1;
  pairs.into(run.params);
  const auto settings = run.pass();

  EXPECT_EQ(run.makers.log,
            (Strings{
                // sdk_path + "/" + value for the estimator configurations,
                // without their overridden pairs.
                "ageGenderEstimator(\"<sdk>//conf/facerec/age_gender_estimator_v3.xml\")",
                "emotionsEstimator(\"<sdk>//conf/facerec/emotions_estimator_v2.xml\")",
                // Free, each processing thread's, matching (without matching
                // threads too).
                recognizerCall(0, 0, 0),
                recognizerCall(1, 0, 0),
                recognizerCall(1, 0, 0),
                recognizerCall(0, 1, 0),
                "faceQualityModel(true)",
                // sdk_path + value for the model files; one fitter and one
                // detector for the three streams.
                "cnnFitter(0, \"<sdk>/share/fitters/fda.model\", false, false)",
                "lbfDetector(\"<sdk>/share/engine_detectors/lbf/detector.bin\")",
            }));
  EXPECT_EQ(settings->worker.tracker_type, TrackerType::facetracker);
  EXPECT_EQ(settings->worker.conveyor_size, 4);
  const auto& o = settings->objects;
  EXPECT_EQ(o.recognizers4processing.size(), 2);
  EXPECT_TRUE(o.free_recognizer && o.recognizers4processing[0] && o.recognizers4processing[1] &&
              o.recognizer4matching);
  EXPECT_TRUE(o.face_quality_model);
  // The list is sized by the number of streams for both tracker types. Its length therefore says
  // nothing about which tracker is in use; here the entries stay null.
  EXPECT_EQ(o.fda_trackers.size(), 3);
  EXPECT_FALSE(o.fda_trackers[0]);
  // The head trackers' parameters share the one detector.
  ASSERT_TRUE(o.vardotracker.detector);
  // Compares the pointers themselves: a second detector with the same content would fail. Each
  // stream's head tracker is made from these parameters, so this is what keeps the streams on one
  // detector.
  EXPECT_EQ(o.vardotracker.tracker_params.faceDetector, o.vardotracker.detector);
  EXPECT_EQ(o.vardotracker.tracker_params.trackingMethod, 3);
  EXPECT_EQ(o.vardotracker.tracker_params.lostCheckMethod, 2);
  EXPECT_EQ(o.vardotracker.max_processed_width, 1280);
  EXPECT_EQ(o.vardotracker.max_processed_height, 720);

  // The file's values in their blocks.
  const auto& t = settings->tracking;
  EXPECT_EQ(t.recognition_yaw_min_threshold, -35.f);
  // The setting is a 32-bit float, and 0.15 has no exact binary form, so it equals 0.15f but not
  // the double 0.15. The suffix has to stay.
  EXPECT_EQ(t.good_blur_threshold, 0.15f);
  EXPECT_EQ(t.max_frame_delay_store, 3);
  EXPECT_EQ(t.max_frames_queue_size, 3);
  EXPECT_TRUE(t.downscale_rawsamples_to_preferred_size);
  EXPECT_FALSE(t.depth_data_flag);
  // Read only when depth or infrared is on.
  EXPECT_EQ(t.timestamp_distance_threshold_in_microsecs, 0);
  EXPECT_EQ(settings->matching.search_k, 10);
  EXPECT_EQ(settings->matching.matching_queue_size_limit, 1000);
  EXPECT_EQ(settings->processing.processing_queue_size_limit, 1000);
  EXPECT_FALSE(settings->debug_log.enabled());
}

TEST(VardoSettings, FdatrackerMakesOneTrackerPerStreamFromTheWorkersConfiguration) {
  // Turns on 2D, depth and active liveness together to show where each falls between the other
  // objects: 2D after the recognisers and before the quality model, depth and active liveness
  // after the trackers. Infrared stays off because it can't be combined with depth.
  Pass run(kFdatracker,
          {{"enable_liveness_2d", "1"},
           {"depth_data_flag", "1"},
           {"enable_active_liveness", "1"},
           {"base_angle", "2"},
           {"timestamp_distance_threshold_in_microsecs", "-40000"},
           // The FDA tracker ignores the video worker's fitter rule.
           {"lbf_fitter_file", "share/fitters/lbf68_zero.model"}},
          {{"active_liveness.check_smile", 1}, {"liveness_2d.threshold", 0.25}});
  run.params.streams_count = 2;
  // 2D liveness is refused without a matching thread, so the default of 0 would end the pass
  // before any tracker is made.
  run.params.matching_threads_count = 1;
  std::vector<const OverriddenConfig*> seen;
  // Keeps the address each tracker call received. Both must be the address of `run.config`,
  // because a copy taken earlier in the pass could lack pairs appended later.
  run.makers.on_fda_config = [&](const OverriddenConfig& c) { seen.push_back(&c); };
  const auto settings = run.pass();

  const std::string tracker = callText("fdaTracker", &run.config, "<sdk>/", false);
  EXPECT_EQ(run.makers.log,
            (Strings{
                "recognizer(\"recognizer.xml\", [], processing=0, matching=0, third=1, "
                "less_memory=0)",
                "recognizer(\"recognizer.xml\", [], processing=1, matching=0, third=1, "
                "less_memory=0)",
                "recognizer(\"recognizer.xml\", [], processing=0, matching=1, third=1, "
                "less_memory=0)",
                "liveness2DEstimator(\"<sdk>//conf/facerec/liveness_2d_the_one.xml\", "
                "[threshold=0.25])",
                "faceQualityModel(true)",
                tracker,
                tracker,
                "depthLivenessEstimator(\"<sdk>//conf/facerec/depth_liveness_the_one.xml\", [])",
                "activeLivenessConfig(\"<sdk>//conf/facerec/active_liveness.xml\", "
                "[check_smile=1])",
            }));
  EXPECT_EQ(seen, (std::vector<const OverriddenConfig*>{&run.config, &run.config}));
  EXPECT_EQ(settings->worker.tracker_type, TrackerType::fdatracker);
  EXPECT_EQ(settings->worker.conveyor_size, 3);
  EXPECT_TRUE(settings->worker.enable_liveness_2d);
  EXPECT_TRUE(settings->tracking.depth_data_flag);
  // A negative distance is accepted and stored with its sign.
  EXPECT_EQ(settings->tracking.timestamp_distance_threshold_in_microsecs, -40000);
  EXPECT_EQ(settings->tracking.max_frames_number_to_synch_depth, 3);
  // The frame limits for synchronising depth and infrared are separate settings. With only depth
  // on, the infrared one keeps its initial 0.
  EXPECT_EQ(settings->tracking.max_frames_number_to_synch_ir, 0);
  // The maker's Context with the engine root and the base angle added.
  auto& active = settings->objects.active_liveness_config;
  // This entry was put there by the recording maker. Finding it next to the engine root and the
  // base angle shows that the pass adds to the maker's Context and doesn't replace it.
  EXPECT_EQ(active["made_by"].get<std::string>(), "recording");
  EXPECT_EQ(active["sdk_path"].get<std::string>(), run.sdk);
  EXPECT_EQ(active["base_angle"].get<int32_t>(), 2);
  EXPECT_FALSE(settings->objects.vardotracker.fitter || settings->objects.vardotracker.detector);
}

TEST(VardoSettings, RecognisersOnlyWithProcessingThreadsAndLessMemoryOnlyForOne) {
  const RecognizerPairs pairs;
  struct Case {
    // Without a value the key is taken out of the file, which is a different case from writing
    // "0".
    std::optional<std::string> less_memory;
    int processing;
    Strings log;
    const char* why;
  };
  const Case cases[] = {
      {std::nullopt, 1, {recognizerCall(0, 0, 0), recognizerCall(1, 0, 0), recognizerCall(0, 1, 0)},
       "absent reads 0"},
      {"1",
       2,
       {recognizerCall(0, 0, 0), recognizerCall(1, 0, 1), recognizerCall(1, 0, 1),
        recognizerCall(0, 1, 0)},
       "1: the processing recognisers alone"},
      {"2", 1, {recognizerCall(0, 0, 0), recognizerCall(1, 0, 0), recognizerCall(0, 1, 0)},
       "2 is not 1"},
      {"1", 0, {}, "no processing thread: no recogniser, and their names are not compared"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Pass run(kFacetracker, {{"recognizer_processing_less_memory_consumption", c.less_memory}});
    run.params.processing_threads_count = c.processing;
    // Two names that differ, for the row without processing threads: a comparison there would end
    // the pass with an error, so its success shows that none takes place.
    run.makers.method_names = {"Method_6", "Method_7"};
    // Rows with processing threads need equal names to pass checks 8 and 9. Four cover the largest
    // row, which has two processing threads, plus the free and the matching recogniser; the
    // smaller rows use three.
    if (c.processing > 0) run.makers.method_names.assign(4, "Method_6");
    pairs.into(run.params);
    const auto settings = run.pass();
    Strings recognizers;
    for (const std::string& call : run.makers.log)
      if (call.rfind("recognizer(", 0) == 0) recognizers.push_back(call);
    EXPECT_EQ(recognizers, c.log);
    EXPECT_EQ(static_cast<bool>(settings->objects.free_recognizer), c.processing > 0);
  }
}

TEST(VardoSettings, EstimatorsOnlyForTheirThreads) {
  // Unlike the liveness configurations, an absent emotions file fails no check of the pass. The
  // empty value is joined as it is and reaches the maker, whose business any failure then is.
  Pass run(kFacetracker, {{"emotions_estimator_config", std::nullopt}});
  run.params.emotions_threads_count = 2;
  run.pass();
  // An empty value reaches the factory as the engine root and "/".
  EXPECT_EQ(run.makers.log.front(), "emotionsEstimator(\"<sdk>//\")");
  EXPECT_EQ(run.makers.operations()[1], "recognizer");
}

TEST(VardoSettings, TheOneFitterFileChoosesTheFitter) {
  struct Case {
    std::vector<KeyChange> changes;
    std::string fitter;
  };
  const std::vector<KeyChange> no_fda{{"fda_file", std::nullopt}};
  // Each row names exactly one fitter file, since the pass refuses any other number. The file
  // decides the maker, and for the network fitters also the id: 0 for fda_file, 1 for mesh_file.
  // The mobile GPU switch is set in two rows and reaches the call only for the mesh file; the FDA
  // fitter is still asked for with false.
  const Case cases[] = {
      {{{"fitter_use_mobile_gpu", "1"}},
       "cnnFitter(0, \"<sdk>/share/fitters/fda.model\", false, false)"},
      {{{"fda_file", std::nullopt}, {"esr_file", "share/fitters/esr.bin"}},
       "esrFitter(\"<sdk>/share/fitters/esr.bin\")"},
      {{{"fda_file", std::nullopt}, {"lbf_fitter_file", "/share/fitters/lbf68_zero.model"}},
       // A leading "/" is joined all the same.
       "lbfFitter(\"<sdk>//share/fitters/lbf68_zero.model\")"},
      {{{"fda_file", std::nullopt}, {"mesh_file", "share/fitters/mesh.model"}},
       "cnnFitter(1, \"<sdk>/share/fitters/mesh.model\", false, false)"},
      {{{"fda_file", std::nullopt},
        {"mesh_file", "share/fitters/mesh.model"},
        {"fitter_use_mobile_gpu", "1"}},
       "cnnFitter(1, \"<sdk>/share/fitters/mesh.model\", true, false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fitter);
    Pass run(kFacetracker, c.changes);
    run.pass();
    // The quality model and the detector are logged too, so the fitter calls are picked out by
    // name. Comparing with a list of one also catches a second fitter.
    Strings fitters;
    for (const std::string& call : run.makers.log)
      if (call.find("Fitter(") != std::string::npos) fitters.push_back(call);
    EXPECT_EQ(fitters, Strings{c.fitter});
  }
}

// Follows configured values into the detection parameters and the head tracker's parameters,
// including those that are replaced, rounded or ignored on the way. Each row lists the complete
// expected result, so a change to one key that disturbs another value is noticed.
TEST(VardoSettings, DetectionAndHeadTrackerParameters) {
  struct Case {
    std::vector<KeyChange> changes;
    Overrides overrides;
    float threshold;
    float scale_factor;
    // One configured number that becomes both the width and the height of the detector's window.
    int window;
    // Three quarters of min_size with the fraction dropped: 50 gives 37.5 and so 37, while 48
    // gives exactly 36.
    int min_head_size;
    bool offline;
    float occlusion_time;
    int occlusion_count;
    int max_detection_period;
    const char* why;
  };
  // The first two rows show that a configured value replaces the detector's default only when it
  // is in range: threshold 0, scale factor 1.0 and window 0 leave 0.995, 1.2 and 22, whereas 0.9,
  // 1.1 and 30 are taken. In the last row the file says 25 and the caller's pair says 9 for the
  // detection period, yet 1 is expected, because stable results outrank both.
  const Case cases[] = {
      {{{"lbf_threshold", "0"}, {"scale_factor", "1.0"}, {"lbf_original_size", "0"}},
       {}, 0.995f, 1.2f, 22, 45, false, 1.f, 10, 3,
       "the detector's defaults stay"},
      {{{"lbf_threshold", "0.9"}, {"scale_factor", "1.1"}, {"lbf_original_size", "30"}},
       {}, 0.9f, 1.1f, 30, 45, false, 1.f, 10, 3,
       "values in range replace them"},
      {{{"min_size", "50"}}, {}, 0.995f, 1.2f, 22, 37, false, 1.f, 10, 3, "37.5 truncated"},
      {{{"min_size", "48"}}, {}, 0.995f, 1.2f, 22, 36, false, 1.f, 10, 3, "three quarters"},
      {{{"tracking_offline_work_i_e_dont_use_time", "1"}, {"max_occlusion_count_wait", "7"}},
       {}, 0.995f, 1.2f, 22, 45, true, 2.f, 7, 3,
       "offline: the count, the default time"},
      {{{"need_stable_results", "1"}, {"max_detection_period", "25"}, {"max_occlusion_count_wait", "7"}},
       {{"tracking_offline_work_i_e_dont_use_time", 0}, {"max_detection_period", 9}},
       0.995f, 1.2f, 22, 45, true, 2.f, 7, 1,
       "stable results win over the file and the caller's pairs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Pass run(kFacetracker, c.changes, c.overrides);
    const auto settings = run.pass();
    const auto& v = settings->objects.vardotracker;
    const auto& tp = v.tracker_params;
    EXPECT_EQ(v.detect_params.threshold, c.threshold);
    EXPECT_EQ(v.detect_params.scale_factor, c.scale_factor);
    EXPECT_EQ(v.detect_params.original_size.width, c.window);
    EXPECT_EQ(v.detect_params.original_size.height, c.window);
    // The detection parameters are held twice, in the template and inside the head tracker's
    // parameters, and both have to carry the same threshold.
    EXPECT_EQ(tp.detectParams.threshold, c.threshold);
    EXPECT_EQ(tp.minHeadSize, c.min_head_size);
    EXPECT_EQ(tp.offlineWork, c.offline);
    // The offline switch goes to two places as well, the tracking settings and the head tracker.
    // They must agree, also when stable results force it on against the caller's pair of 0.
    EXPECT_EQ(settings->tracking.tracking_offline_work_i_e_dont_use_time, c.offline);
    EXPECT_EQ(tp.maxOcclusionTimeWait, c.occlusion_time);
    EXPECT_EQ(tp.maxOcclusionCountWait, c.occlusion_count);
    EXPECT_EQ(tp.maxDetectionPeriod, c.max_detection_period);
    // Read back from the configuration because some rows change min_size, so no single number fits
    // them all.
    EXPECT_EQ(v.detect_params.min_size.width, run.config.getInt("min_size"));
    EXPECT_EQ(v.detect_params.max_size.height, 1000);
    EXPECT_EQ(v.detect_params.min_neighbors, 3);
  }
}

TEST(VardoSettings, StableResultsReachTheFdaTrackersConfiguration) {
  Pass run(kFdatracker, {{"need_stable_results", "1"}, {"max_detection_period", "25"}},
          {{"max_detection_period", 9}});
  std::vector<int> periods;
  // Runs inside the maker's call, so it sees the configuration as the tracker would. The stable
  // results pairs must be in place by then; appending them after the trackers are made would give
  // 9 here.
  run.makers.on_fda_config = [&](const OverriddenConfig& c) {
    periods.push_back(c.getInt("max_detection_period"));
    periods.push_back(c.getInt("tracking_offline_work_i_e_dont_use_time"));
  };
  const auto settings = run.pass();
  EXPECT_TRUE(settings->worker.need_stable_results);
  // Exactly two entries also means a single call, for the one default stream.
  EXPECT_EQ(periods, (std::vector<int>{1, 1}));
}

TEST(VardoSettings, OverriddenPairsReachTheLivenessMakersByPrefix) {
  struct Case {
    Overrides overrides;
    std::string depth;
    std::string liveness_2d;
    const char* why;
  };
  // Pairs are chosen by the prefix with its dot, so a bare "liveness_2d" selects nothing. Names
  // that repeat are all handed on in the order they were added: b=2, a=1, b=3 stays so, with
  // neither sorting nor merging.
  const Case cases[] = {
      {{{"depth_liveness.max_median_mm", 300}}, "[max_median_mm=300]", "[]", "prefix cut off"},
      {{{"liveness_2d", 4}, {"depth_liveness", 1}}, "[]", "[]", "without the dot: none"},
      {{{"depth_liveness.b", 2}, {"liveness_2d.x", 1}, {"depth_liveness.a", 1}, {"depth_liveness.b", 3}},
       "[b=2, a=1, b=3]", "[x=1]", "in the order added"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Pass run(kFacetracker, {{"depth_data_flag", "1"}, {"enable_liveness_2d", "1"}}, c.overrides);
    run.params.matching_threads_count = 1;
    run.pass();
    // Entries 0 to 2 are the recognisers of the one processing thread, which puts the 2D estimator
    // at 3. Another processing thread would move it.
    EXPECT_EQ(run.makers.log[3],
              "liveness2DEstimator(\"<sdk>//conf/facerec/liveness_2d_the_one.xml\", " +
                  c.liveness_2d + ")");
    // Depth liveness comes last because infrared and active liveness, which would be made after
    // it, are off in this file.
    EXPECT_EQ(run.makers.log.back(),
              "depthLivenessEstimator(\"<sdk>//conf/facerec/depth_liveness_the_one.xml\", " +
                  c.depth + ")");
  }
}

// The constructor's block as written, with the engine root and the time
// masked.
std::string maskedBlock(const std::string& block, const std::string& sdk_path) {
  // Replaces only the rest of the line after the label; the label itself is kept by the group, so
  // a change to it still shows up in the comparison.
  std::string masked = std::regex_replace(block, std::regex("(- - - time: )[^\n]*"), "$1<time>");
  // Searches from the start again after each replacement until no path is left. The path must not
  // be empty or occur inside "<sdk>/", or the loop would not end. The replacement carries the "/"
  // with which the path ends.
  for (size_t at; (at = masked.find(sdk_path)) != std::string::npos;)
    masked.replace(at, sdk_path.size(), "<sdk>/");
  return masked;
}

TEST(VardoSettings, ConstructorBlockAsTheGoldenFile) {
  const RecognizerPairs pairs;
  // The values are chosen to show how the block prints them: a switch given as 5, a size with a
  // fraction, a file value of 25 that stable results override, and caller's pairs that replace
  // file values. Plain values would look the same whichever way they were read.
  Pass run(kFacetracker,
          {{"debug_log_enabled", "1"},
           {"need_stable_results", "1"},
           {"max_detection_period", "25"},
           {"downscale_rawsamples_to_preferred_size", "5"},
           {"max_size", "1000.75"}},
          {{"search_k", 7}, {"good_blur_threshold", 0.25}, {"depth_liveness.max_median_mm", 300}});
  run.params.streams_count = 2;
  run.params.processing_threads_count = 3;
  run.params.matching_threads_count = 1;
  run.params.short_time_identification_enabled = true;
  // Both this and 30.25 have exact binary forms, so the golden file holds no digits that come from
  // rounding.
  run.params.short_time_identification_distance_threshold = 0.5f;
  run.params.short_time_identification_outdate_time_seconds = 30.25f;
  pairs.into(run.params);
  // Has to exist before the pass, which writes the block while it is still running.
  const CapturedClog clog;
  run.pass();
  // The block must go out in one piece and be flushed once. Output assembled from several writes
  // could be mixed with that of other threads.
  ASSERT_EQ(clog.writes().size(), 1u);
  EXPECT_EQ(clog.flushes(), 1);
  EXPECT_EQ(maskedBlock(clog.text(), run.sdk),
            deze::facerec::vw_testing::testDataText("vardo_constructor_block.txt"));
}

TEST(VardoSettings, BlockWrittenBeforeALaterCheckFails) {
  // Check 22 comes after the debug switch is read, so the pass fails with the block already
  // written.
  Pass run(kFacetracker, {{"face_quality_model", std::nullopt}});
  // Turns the log on through the variable and not through the configuration key, so this also
  // covers the second way of enabling it. The setting ends with the scope and doesn't reach later
  // tests.
  const ScopedVariable on(deze::facerec::vardovideoworker::kDebugLogVariable, "1");
  const CapturedClog clog;
  EXPECT_EQ(rassertOf([&] { run.pass(); }).first, 0x4af7f0bcu);
  const std::string text = clog.text();
  // rfind with position 0 looks only at the start of the text, so this tests that the block begins
  // with the opening.
  EXPECT_EQ(text.rfind(deze::facerec::vardovideoworker::kConstructorOpening, 0), 0u);
  // The key is listed although it was taken out of the file, so the block can be used to find the
  // reason for the failure that follows.
  EXPECT_NE(text.find("\n  config: face_quality_model"), std::string::npos);
  // The closing line is four characters long with its two line breaks. Its presence shows a
  // finished block, not one cut off by the exception.
  EXPECT_EQ(text.substr(text.size() - 4), "\n]]\n");
}

// The engine's makers on the test engine root: recording kinds behind the
// fronts, the real FDA fitter, LBF detector, face quality model and FDA
// trackers.
class VardoSettingsEngine : public engine_testing::FdaConfigTest {
 protected:
  // A recording kind's file in the scratch root's conf/facerec/; the value
  // the worker's configuration names it by.
  std::string recordingFile(const std::string& name, const std::string& impl_key) {
    // The key serves as both the opening and the closing tag, and its value selects the recording
    // kind in that factory. The estimators use different keys, so each caller passes the one its
    // factory looks for.
    scratch_.write(name, "<" + impl_key + ">standin_recording</" + impl_key + ">\n");
    // Relative to the engine root, since the pass puts the root in front. A complete path here
    // would be joined a second time.
    return "conf/facerec/" + name + ".xml";
  }
  // The handles that share the scratch root's LBF detector.
  int lbfUsers() const {
    // The count is looked up by path, so this string must come out the same as the one the pass
    // joins from the root and the configured value.
    return vud::lbf_detector_loader::Handle::users(scratch_.sdkDir() +
                                                   "share/engine_detectors/lbf/detector.bin");
  }
};

// Runs both tracker types in turn, with shared files and one shared log. The recording kinds stand
// behind the factories of the recogniser and the estimators, while the quality model, the fitter,
// the detector and the FDA trackers are loaded for real.
TEST_F(VardoSettingsEngine, EngineMakersBuildEveryObject) {
  auto log = std::make_shared<standins::CallLog>();
  const auto kinds = standins::installRecording(log);
  // Kept in a named variable because the parameters are given a pointer to its characters and are
  // used until the end of the loop.
  const std::string recognizer =
      scratch_.write("recording_recognizer", "<recognizer_impl_name>standin_recording"
                                             "</recognizer_impl_name>\n");
  const std::vector<KeyChange> estimators = {
      {"age_gender_estimator_config", recordingFile("recording_age_gender", "age_gender_impl_name")},
      {"emotions_estimator_config", recordingFile("recording_emotions", "emotion_impl_name")},
      {"enable_liveness_2d", "1"},
      {"liveness_2d_config", recordingFile("recording_liveness_2d", "liveness_2d_impl_name")},
      {"depth_data_flag", "1"},
      {"depth_liveness_config",
       recordingFile("recording_depth_liveness", "depth_liveness_impl_name")}};
  const RecognizerPairs pairs;
  VideoWorker::Params params = creationParams(recognizer.c_str());
  params.streams_count = 2;
  params.matching_threads_count = 1;
  params.age_gender_threads_count = 1;
  params.emotions_threads_count = 1;
  pairs.into(params);

  for (const char* base : {kFacetracker, kFdatracker}) {
    SCOPED_TRACE(base);
    const engine_testing::OpenedConfig opened(
        scratch_.write("video_worker", workerConfigMembers(base, estimators)),
        {{"depth_liveness.max_median_mm", 300}});
    // A copy for each round, as the pass may append to the configuration it is given.
    OverriddenConfig config = *opened;
    deze::facerec::vardovideoworker::EngineMakers makers;
    // The log runs on through both rounds. Remembering its length lets the second round look only
    // at its own calls.
    const size_t logged = log->calls().size();
    const auto settings = readVardoSettings(config, params, scratch_.sdkDir(), makers);

    const auto& o = settings->objects;
    EXPECT_TRUE(o.age_gender_estimator && o.emotions_estimator && o.free_recognizer &&
                o.recognizers4processing[0] && o.recognizer4matching &&
                o.liveness_2d_estimator && o.depth_liveness_estimator);
    ASSERT_TRUE(o.face_quality_model);
    // An existing but empty model would mean that nothing was read from the stream the pass had
    // opened.
    EXPECT_FALSE(o.face_quality_model->empty());
    if (settings->worker.tracker_type == TrackerType::facetracker) {
      ASSERT_TRUE(o.vardotracker.fitter && o.vardotracker.detector);
      EXPECT_EQ(o.vardotracker.fitter->getID(), vud::fitter::IFitter::FITTER_FDA);
      // One user although there are two streams: the detector's share is held by the common
      // template and not by each stream.
      EXPECT_EQ(lbfUsers(), 1);
      EXPECT_FALSE(o.fda_trackers[0]);
    } else {
      ASSERT_TRUE(o.fda_trackers[0] && o.fda_trackers[1]);
      // Trackers keep state from frame to frame, so two streams must not be given the same one.
      EXPECT_NE(o.fda_trackers[0], o.fda_trackers[1]);
      EXPECT_FALSE(o.vardotracker.fitter);
    }

    // What the fronts received: flags, pairs and paths.
    Strings created;
    const Strings calls = log->calls();
    for (size_t i = logged; i < calls.size(); ++i)
      if (calls[i].rfind("create ", 0) == 0) created.push_back(calls[i]);
    // Seven in both rounds: age and gender, emotions, three recognisers, 2D liveness and depth
    // liveness. The count is asserted because the fixed indexes below depend on it.
    ASSERT_EQ(created.size(), 7u);
    const auto ends = [](const std::string& text, const std::string& end) {
      return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_EQ(created[0].rfind("create AgeGenderEstimator(", 0), 0u) << created[0];
    EXPECT_TRUE(ends(created[1], "\"[]\", true)")) << created[1];
    const std::string recognizer_pairs = "\"[rec_a=1.5, rec_b=2]\", ";
    // Comparing the three recogniser lines shows the order of the flags: the first is true only
    // for the processing recogniser and the second only for the matching one, while the third is
    // true for all. The free recogniser has neither role.
    EXPECT_TRUE(ends(created[2], recognizer_pairs + "false, false, true, false, 0)")) << created[2];
    EXPECT_TRUE(ends(created[3], recognizer_pairs + "true, false, true, false, 0)")) << created[3];
    EXPECT_TRUE(ends(created[4], recognizer_pairs + "false, true, true, false, 0)")) << created[4];
    EXPECT_EQ(created[5].rfind("create Liveness2DEstimator(", 0), 0u) << created[5];
    EXPECT_TRUE(ends(created[6], "\"[max_median_mm=300]\")")) << created[6];
  }
  // The settings of each round are destroyed at the end of its loop body, so a count above 0 here
  // would mean that something still holds the detector.
  EXPECT_EQ(lbfUsers(), 0);
}

TEST_F(VardoSettingsEngine, ActiveLivenessSettingsComeFromTheirFileWithTheirOverrides) {
  // The scratch root gets a copy of the real settings file. Without further options copy_file
  // fails when the target exists, so this also relies on the scratch root having no such file yet.
  std::filesystem::copy_file(
      vud::testing::testEnvironment("VUD_ENGINE_TEST_ROOT") + "/conf/facerec/active_liveness.xml",
      scratch_.sdkDir() + "conf/facerec/active_liveness.xml");
  const engine_testing::OpenedConfig opened(
      scratch_.write("video_worker",
                     workerConfigMembers(kFdatracker, {{"enable_active_liveness", "1"}})),
      {{"active_liveness.check_count", 1}});
  OverriddenConfig config = *opened;
  deze::facerec::vardovideoworker::EngineMakers makers;
  VideoWorker::Params no_recognizers = creationParams();
  // Without processing threads no recogniser is made, so the real recogniser factory isn't needed
  // in this test. Matching and short-time identification must be off as well for the pass to
  // accept this.
  no_recognizers.processing_threads_count = 0;
  const auto settings = readVardoSettings(config, no_recognizers, scratch_.sdkDir(), makers);
  const vud::data::context::v2::Context& made = settings->objects.active_liveness_config;
  // The pair reaches the settings under another name: active_liveness.check_count loses its prefix
  // on the way to the maker and is found in the Context as liveness_check_count.
  EXPECT_EQ(made.at("liveness_check_count").get<int>(), 1);
  // No pair touches this entry, so it shows that applying an override leaves the other settings as
  // they were.
  EXPECT_EQ(made.at("max_frames_wait").get<int>(), 30);
}
}  // namespace
}  // namespace deze::facerec::vardo_settings_test
