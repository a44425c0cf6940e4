/*
 * Builds trackers from strings of XML members plus numeric overrides, and checks the refusal's
 * code and text, the fields of the finished tracker, or the user counts of the shared model
 * caches. The fixture's configure() carries a case from its strings to a tracker or an exception,
 * and vud::testing::rassertOf turns the exception into a code and a text. Sharing is tested by
 * holding trackers, dropping some and counting again, so the tests depend on how long each shared
 * pointer lives. Cache paths start with the scratch root, as the configured files do.
 */
#include "capturer/fda_config_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "capturer/processing_block_face_detector.h"
#include "detector/blf_detector.h"
#include "detector/lbf_detector.h"
#include "detector/retinaface_detector.h"
#include "detector/rf_detector.h"
#include "detector/uld_detector.h"
#include "engine_test_files.h"
#include "fda_capturer_test_files.h"
#include "fdatracker/fda_tracker_with_state.h"
#include "fitters/cnn_fitter.h"
#include "fitters/iris_fitter.h"
#include "vud/modules/model_keys.h"
#include "vud/testing/test_models.h"

namespace deze::facerec::fda_config_utils_test {

using engine_testing::kFdaMembers;
using engine_testing::Overrides;
using vud::fdatracker::FDATrackerWithState;
using vud::fitter::IFitter;
using Tracker = std::shared_ptr<FDATrackerWithState>;

// One fixed rectangle takes the place of a detector, so a case with this member gets to the later
// checks without naming or loading any detector.
const std::string kFake = "<fake_detections_cnt>1</fake_detections_cnt>";
// kLbf below is built from this string while the file's globals are initialised, in the order they
// are written. Moved under kLbf, it would be read before it is constructed.
const std::string kLbfFile = "share/engine_detectors/lbf/detector.bin";
// Sizes and neighbours that pass the LBF checks together: 0 < 40 < 400 and 2 > 0. A row can then
// break one of them with one override and be sure which check answers.
const std::string kLbf = "<lbf_detector_file>" + kLbfFile +
                         "</lbf_detector_file><min_size>40</min_size><max_size>400</max_size>"
                         "<min_neighbors>2</min_neighbors>";
// The counts pass their checks (10 >= 5 >= 0), but the three fractional thresholds are absent.
// thresholds() appends them; a row that uses the model file alone shows what their absence gives.
const std::string kThresholds =
    "<fda_file>share/fitters/fda.model</fda_file>"
    "<fda_max_weak_count_wait>10</fda_max_weak_count_wait>"
    "<fda_max_bad_count_wait>5</fda_max_bad_count_wait>";

// Rebuilds the whole message of a refused setting, down to the blank before the closing bracket.
// With "min_size > 0", "wrong min_size" and "0x21c94b53" it gives: Assertion 'min_size > 0' failed
// (error creating FDATracker: wrong min_size ), error code: 0x21c94b53.
std::string reason(const std::string& expression, const std::string& text, const char* code) {
  return "Assertion '" + expression + "' failed (error creating FDATracker: " + text +
         " ), error code: " + code + ".";
}

// The values go into the XML as written. An accepted set keeps 0 <= vis < cont < good < 1, so
// "0.9", "0.5", "0" passes, while "0.9", "0.5", "0.5" fails on the visibility.
std::string thresholds(const std::string& good, const std::string& cont, const std::string& vis) {
  return kThresholds + "<fda_good_threshold>" + good + "</fda_good_threshold>" +
         "<fda_continue_tracking_threshold>" + cont + "</fda_continue_tracking_threshold>" +
         "<fda_bad_visibility_threshold>" + vis + "</fda_bad_visibility_threshold>";
}

class FdaConfig : public engine_testing::FdaConfigTest {
 protected:
  // Asks the loader how many hold the detector of this file. The path has to be spelled as the
  // configuration spells it, root followed by the configured name, because it is what the entry is
  // looked up by.
  int lbfUsers() const {
    return vud::lbf_detector_loader::Handle::users(scratch_.sdkDir() + kLbfFile);
  }
  // Trackers holding the network of this id and file of the scratch root.
  int fitterUsers(IFitter::FITTER_ID id, const std::string& file) const {
    // The key is the id, the full path and a flag, and has to equal the one the configuration
    // loads with; a difference in any of the three would ask about another entry.
    return vud::fitter::CNNFitter::Cache::users({id, scratch_.sdkDir() + file, false});
  }
};

// Each row starts from members that are otherwise accepted, or lack just the key under test, and
// spoils one thing, so the code tells which check answered. The order of the checks shows too:
// with the model file alone, the absent counts pass and the good threshold is the first to refuse.
TEST_F(FdaConfig, Refusals) {
  struct Case {
    std::string members;
    Overrides overrides;
    bool allow;
    // 0 stands for a configuration that is accepted, as in the row with visibility 0, the lowest
    // value allowed.
    uint32_t code;
    std::string text;  // checked when not empty
    const char* why;
  };
  // A comparison with NaN is false, so a check that states the accepted range refuses it: NaN > 0
  // && NaN < 1 does not hold. Rewritten as a test for values outside the range, the check would
  // let NaN through, and the three NaN rows would fail.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string ok = kFdaMembers + kFake;
  // Keeps the FDA network loaded from row to row.
  const Tracker holder = configure(ok);
  // An override wins over the member of the same name in the file. A max_size of 40 replaces the
  // 400 of kLbf and fails 40 > 40; a weak count of 4 fails against the bad count of 5. The rerun
  // count is refused in two ways: 3 where the caller does not allow the mode, and -1 whether the
  // caller allows it or not, with the same code.
  const Case cases[] = {
      {"",
       {},
       true,
       0xdeeb387a,
       reason("!config.isEmpty(\"fda_file\")", "fda_file not set. Check config", "0xdeeb387a"),
       "no fitter_type builds an FDA tracker, which needs fda_file"},
      {"<fitter_type>FDA</fitter_type>" + ok,
       {},
       true,
       0x1409a9f4,
       "Assertion 'false' failed, error code: 0x1409a9f4.",
       "letter case"},
      {"<fitter_type>\"fda \"</fitter_type>" + ok, {}, true, 0x1409a9f4, "", "trailing blank"},
      {ok, {{"fitter_type", 0}}, true, 0x1409a9f4, "", "only overridden: not empty, reads \"\""},
      {"<fitter_type>mesh</fitter_type>" + ok,
       {},
       true,
       0x0a0ce386,
       reason("!config.isEmpty(\"mesh_file\")", "mesh_file not set. Check config", "0x0a0ce386"),
       "mesh without mesh_file"},
      {thresholds("1.0", "0.5", "0") + kFake,
       {},
       true,
       0xc6e869ad,
       reason("fda_good_threshold > 0 && fda_good_threshold < 1", "wrong fda_good_threshold",
              "0xc6e869ad"),
       "good threshold 1"},
      {thresholds("0.98", "0.98", "0") + kFake,
       {},
       true,
       0xd7e449a8,
       reason("fda_continue_tracking_threshold > 0 && fda_continue_tracking_threshold < "
              "fda_good_threshold",
              "wrong fda_continue_tracking_threshold", "0xd7e449a8"),
       "continue equal to good"},
      {thresholds("0.9", "0.5", "0.5") + kFake,
       {},
       true,
       0x7ad5bac8,
       reason("fda_bad_visibility_threshold >= 0 && fda_bad_visibility_threshold < "
              "fda_continue_tracking_threshold",
              "wrong bad_visibility_threshold", "0x7ad5bac8"),
       "visibility equal to continue"},
      {thresholds("0.9", "0.5", "0") + kFake, {}, true, 0, "", "visibility 0"},
      {"<fda_file>share/fitters/fda.model</fda_file>" + kFake,
       {},
       true,
       0xc6e869ad,
       "",
       "none of the five: the counts pass, the good threshold does not"},
      {ok,
       {{"fda_max_bad_count_wait", -1}},
       true,
       0x8ae37ffa,
       reason("fda_max_bad_count_wait >= 0", "wrong fda_max_bad_count_wait", "0x8ae37ffa"),
       "bad count -1"},
      {ok,
       {{"fda_max_weak_count_wait", 4}},
       true,
       0xa6ba4141,
       reason("fda_max_weak_count_wait >= fda_max_bad_count_wait", "wrong fda_max_weak_count_wait",
              "0xa6ba4141"),
       "weak below bad"},
      {ok, {{"fda_good_threshold", nan}}, true, 0xc6e869ad, "", "NaN good threshold"},
      {ok, {{"fda_continue_tracking_threshold", nan}}, true, 0xd7e449a8, "", "NaN continue"},
      {ok, {{"fda_bad_visibility_threshold", nan}}, true, 0x7ad5bac8, "", "NaN visibility"},
      {kFdaMembers,
       {},
       true,
       0xcebd3514,
       reason("!config.isEmpty(\"lbf_detector_file\")", "lbf_detector_file not set", "0xcebd3514"),
       "LBF: no file key"},
      {kFdaMembers + kLbf,
       {{"max_processed_width", -1}},
       true,
       0xa79b97f4,
       reason("max_processed_size.width >= 0", "wrong max_processed_width", "0xa79b97f4"),
       "LBF: width -1"},
      {kFdaMembers + kLbf, {{"max_processed_height", -1}}, true, 0xa5dc72ad, "", "LBF: height -1"},
      {kFdaMembers + kLbf,
       {{"min_neighbors", 0}},
       true,
       0x5de4bbbb,
       reason("min_neighbors > 0", "wrong min_neighbors", "0x5de4bbbb"),
       "LBF: min_neighbors 0"},
      {kFdaMembers + kLbf,
       {{"min_size", 0}},
       true,
       0x21c94b53,
       reason("min_size > 0", "wrong min_size", "0x21c94b53"),
       "LBF: min_size 0"},
      {kFdaMembers + kLbf,
       {{"max_size", 40}},
       true,
       0xa743a535,
       reason("max_size > min_size", "wrong max_size", "0xa743a535"),
       "LBF: max_size = min_size"},
      {ok,
       {{"min_detection_period", -0.5}},
       true,
       0x57f3827c,
       reason("min_detection_period >= 0", "wrong min_detection_period", "0x57f3827c"),
       "negative minimal detection period"},
      {ok,
       {{"fakedetector_singleface_rerun_fitter_count", 3}},
       false,
       0x8ea3477c,
       "Assertion 'fakedetector_singleface_rerun_fitter_count == 0' failed, error code: "
       "0x8ea3477c.",
       "rerun from the video worker"},
      {ok,
       {{"fakedetector_singleface_rerun_fitter_count", -1}},
       true,
       0x8ea3477c,
       "",
       "rerun -1 from the capturer"},
      {ok,
       {{"fakedetector_singleface_rerun_fitter_count", -1}},
       false,
       0x8ea3477c,
       "",
       "rerun -1 from the video worker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The tracker of an accepted row is dropped inside the lambda, so a row leaves nothing behind
    // for the next one. Only holder lives through the whole loop.
    const auto [code, text] =
        vud::testing::rassertOf([&] { configure(c.members, c.overrides, c.allow); });
    EXPECT_EQ(code, c.code) << text;
    // Rows with an empty text are checked by code alone, mostly where a neighbouring row already
    // pins the message of the same check.
    if (!c.text.empty()) {
      EXPECT_EQ(text, c.text);
    }
  }
  // Several LBF rows throw from inside configure(). A share that was taken and not returned on the
  // way out would leave the count above 0 here.
  EXPECT_EQ(lbfUsers(), 0) << "every LBF detector taken was given back";
}

TEST_F(FdaConfig, AFailureAfterTheDetectorReleasesIt) {
  // This tracker keeps the cache entry alive, so that a leak can be counted: the failing call may
  // raise the users from 1 to 2, and has to bring them back to 1 as it throws.
  const Tracker kept = configure(kFdaMembers + kLbf);
  ASSERT_EQ(lbfUsers(), 1);
  const auto [code, text] = vud::testing::rassertOf([&] {
    configure(kFdaMembers + kLbf, {{"min_detection_period", -0.5}});
  });
  EXPECT_EQ(code, 0x57f3827cu) << text;
  EXPECT_EQ(lbfUsers(), 1) << "the failed tracker's share is back";
}

TEST_F(FdaConfig, ThresholdsScheduleAndAngle) {
  // Phase 1 gets the value 2 on purpose: a plain test for non-zero would switch it off, and the
  // check below expects it to stay on.
  const Tracker tracker =
      configure(kFdaMembers + kFake +
                "<fda_disable_tracking_phase1>2</fda_disable_tracking_phase1>"
                "<base_angle>3</base_angle><max_detection_period>5</max_detection_period>"
                "<min_detection_period>0.25</min_detection_period>"
                "<move_detection_threshold>12</move_detection_threshold>");
  // One user of the FDA network shows that an absent fitter_type chooses FDA. The "mesh" value has
  // to be asked for by name.
  EXPECT_EQ(fitterUsers(IFitter::FITTER_FDA, "share/fitters/fda.model"), 1) << "no fitter_type";
  // The f suffix matters in these comparisons: 0.8f widened to double is not 0.8, so a float field
  // compared with the plain literal would not match.
  EXPECT_EQ(tracker->params.good_threshold, 0.8f);
  EXPECT_EQ(tracker->params.continue_tracking_threshold, 0.5f);
  EXPECT_EQ(tracker->params.bad_visibility_threshold, 0.2f);
  EXPECT_EQ(tracker->params.max_weak_count_wait, 10);
  EXPECT_EQ(tracker->params.max_bad_count_wait, 5);
  EXPECT_FALSE(tracker->params.disable_tracking_phase1) << "only 1 switches phase 1 off";
  EXPECT_EQ(tracker->detection_params.detect_params.base_angle, 3);
  EXPECT_EQ(tracker->detection_params.max_detection_period, 5);
  EXPECT_EQ(tracker->detection_params.min_detection_period, 0.25f);
  EXPECT_EQ(tracker->detection_params.move_detection_threshold, 12);
  EXPECT_FALSE(tracker->singleface_rerun);
  // -1 is what the tracker holds while the rerun mode is off. It is not a value to configure:
  // Refusals shows that -1 in the configuration is refused.
  EXPECT_EQ(tracker->rerun_fitter_count, -1);
  EXPECT_FALSE(tracker->hasSecondStageFitter());

  // An angle out of range is not refused but stored as 0: 4 and -1 both become 0, while 1 here and
  // 3 above are kept as given.
  struct AngleCase {
    double value;
    int stored;
    const char* why;
  };
  for (const AngleCase& c : {AngleCase{4, 0, "past a half turn and more"},
                             AngleCase{-1, 0, "negative"}, AngleCase{1, 1, "a quarter"}}) {
    SCOPED_TRACE(c.why);
    // The tracker is a temporary that lives to the end of the full expression, long enough for the
    // comparison to read the angle through it.
    EXPECT_EQ(configure(kFdaMembers + kFake,
                        {{"base_angle", c.value}, {"fda_disable_tracking_phase1", 1}})
                  ->detection_params.detect_params.base_angle,
              c.stored);
  }
  EXPECT_TRUE(configure(kFdaMembers + kFake, {{"fda_disable_tracking_phase1", 1}})
                  ->params.disable_tracking_phase1);
}

TEST_F(FdaConfig, FixedRectanglesReplaceTheDetector) {
  // The digit at the end of a key is the index of its rectangle. Rectangle 1 leaves out its centre
  // y and its angle, to show that an absent coordinate reads as 0. The uld sub type comes without
  // any of the keys that name its models, so trying to build that detector could not go unnoticed.
  const Tracker tracker = configure(
      std::string(kFdaMembers) +
      "<fake_detections_cnt>2</fake_detections_cnt><fake_detections_period>7</"
      "fake_detections_period>"
      "<fake_rect_center_x0>0.25</fake_rect_center_x0><fake_rect_center_y0>0.5</"
      "fake_rect_center_y0>"
      "<fake_rect_angle0>10</fake_rect_angle0><fake_rect_size0>0.3</fake_rect_size0>"
      "<fake_rect_center_x1>0.75</fake_rect_center_x1><fake_rect_size1>0.1</fake_rect_size1>"
      "<detector_sub_type>uld</detector_sub_type>");
  EXPECT_FALSE(tracker->detector) << "no detector key is read";
  EXPECT_FALSE(tracker->detector_loader);
  // Fatal, because the two elements are indexed right below.
  ASSERT_EQ(tracker->fake_detections.size(), 2u);
  const auto& first = tracker->fake_detections[0];
  EXPECT_EQ(first.center_x, 0.25f);
  EXPECT_EQ(first.center_y, 0.5f);
  EXPECT_EQ(first.angle, 10.0f);
  EXPECT_EQ(first.size, 0.3f);
  const auto& second = tracker->fake_detections[1];
  EXPECT_EQ(second.center_x, 0.75f);
  EXPECT_EQ(second.center_y, 0.0f) << "absent";
  EXPECT_EQ(second.size, 0.1f);
  EXPECT_EQ(tracker->fake_detections_period, 7);
}

TEST_F(FdaConfig, SingleFaceRerunOverridesTheFile) {
  // The file sets a period of 7, leaves phase 1 on and has waits of 10 and 5. The rerun mode
  // replaces all four: with a count of 3 both waits become 103, the period becomes 1 and phase 1
  // goes off, although the file says 0.
  const Tracker tracker = configure(kFdaMembers + kFake +
                                    "<fake_detections_period>7</fake_detections_period>"
                                    "<fakedetector_singleface_rerun_fitter_count>3"
                                    "</fakedetector_singleface_rerun_fitter_count>"
                                    "<fda_disable_tracking_phase1>0</fda_disable_tracking_phase1>");
  EXPECT_TRUE(tracker->singleface_rerun);
  EXPECT_EQ(tracker->rerun_fitter_count, 3);
  EXPECT_EQ(tracker->params.max_weak_count_wait, 103);
  EXPECT_EQ(tracker->params.max_bad_count_wait, 103);
  EXPECT_EQ(tracker->fake_detections_period, 1);
  EXPECT_TRUE(tracker->params.disable_tracking_phase1);
}

TEST_F(FdaConfig, LbfDetectorFromTheCache) {
  struct Case {
    Overrides overrides;
    float threshold;
    float scale_factor;
    int original_size;
    const char* why;
  };
  // The first two rows expect the same numbers by different routes. In the second, 0, 1.0 and 0
  // are present but unusable, and are passed over without an error, unlike min_size or
  // min_neighbors, which are refused. Whoever changes one of these tests has to decide which of
  // the two behaviours the key should have.
  const Case cases[] = {
      {{}, 0.7f, 1.2f, 22, "no lbf_threshold: 0.7; the defaults"},
      {{{"lbf_threshold", 0}, {"scale_factor", 1.0}, {"lbf_original_size", 0}},
       0.7f,
       1.2f,
       22,
       "values that fail their tests keep the previous ones"},
      {{{"lbf_threshold", 0.5}, {"scale_factor", 1.5}, {"lbf_original_size", 30}},
       0.5f,
       1.5f,
       30,
       "replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // The table is const, so the row's overrides are copied before the two size limits are added.
    Overrides overrides = c.overrides;
    overrides.push_back({"max_processed_width", 320});
    overrides.push_back({"max_processed_height", 240});
    const Tracker tracker = configure(kFdaMembers + kLbf, overrides);
    const auto& search = tracker->detection_params.detect_params;
    EXPECT_EQ(search.threshold, c.threshold);
    EXPECT_EQ(search.scale_factor, c.scale_factor);
    EXPECT_EQ(search.original_size, cv::Size(c.original_size, c.original_size));
    EXPECT_EQ(search.min_size, cv::Size(40, 40));
    EXPECT_EQ(search.max_size, cv::Size(400, 400));
    EXPECT_EQ(search.min_neighbors, 2);
    // Element 0 is the width and element 1 the height. The values differ, 320 and 240, so that a
    // swap would show.
    EXPECT_EQ(tracker->detection_params.max_processed_size[0], 320);
    EXPECT_EQ(tracker->detection_params.max_processed_size[1], 240);
  }

  // Two trackers on one file share the cached detector.
  Tracker first = configure(kFdaMembers + kLbf);
  const Tracker second = configure(kFdaMembers + kLbf);
  EXPECT_EQ(lbfUsers(), 2);
  ASSERT_TRUE(first->detector);
  // Equal addresses prove that one detector object serves both trackers; equal settings or a count
  // of 2 alone would not.
  EXPECT_EQ(first->detector.get(), second->detector.get());
  EXPECT_TRUE(dynamic_cast<vud::detector::LBFDetector*>(first->detector.get()));
  // Dropping one tracker gives back its share and no more: the count goes from 2 to 1, and second
  // goes on using the detector.
  first.reset();
  EXPECT_EQ(lbfUsers(), 1);
}

TEST_F(FdaConfig, NetworkDetectorKinds) {
  // The two-stage detector's key block under the name its configured path
  // gives it.
  const std::string rfd_file = "share/engine_detectors/rfd/rfd-test.bin";
  // Key blocks are found by name, and the configuration asks by the path as it is written there,
  // not by the bare file name. The known block is therefore copied under that path, which has to
  // happen before the rfd row is configured.
  vud::modules::model_keys::Block rfd_key;
  const unsigned char* bytes = vud::modules::model_keys::findBlock("rfd-test.bin");
  ASSERT_NE(bytes, nullptr);
  // findBlock gives a bare pointer without a length, so the size of the destination sets how much
  // is copied. The null check above has to come first.
  std::copy(bytes, bytes + rfd_key.size(), rfd_key.begin());
  vud::modules::model_keys::setBlock(rfd_file, rfd_key);

  const std::string lib =
      "<path_to_lib_dir>" + vud::testing::onnxRuntimeLinks() + "</path_to_lib_dir>";
  struct Case {
    std::string members;
    // dynamic_cast of a null pointer gives null, so a tracker without a detector fails this test
    // just like one with a detector of the wrong kind.
    std::function<bool(vud::detector::FaceDetector*)> is;
    const char* why;
  };
  // The limits are particular to a kind: the rfd row is accepted with min_size and max_size 0,
  // values that the LBF checks refuse, and the processing block row gives a min_size without a
  // max_size.
  const Case cases[] = {
      {engine_testing::uldMembers(),
       [](auto* d) { return dynamic_cast<vud::UldAdapter*>(d) != nullptr; }, "uld"},
      {"<detector_sub_type>blf</detector_sub_type><blf_detector_file>share/engine_detectors/blf/"
       "front.enc</blf_detector_file><blf_id>blf-front</blf_id><score_threshold>0.7"
       "</score_threshold><coarse_score_threshold>0.5</coarse_score_threshold>"
       "<nms_iou_threshold>0.3</nms_iou_threshold>" +
           lib,
       [](auto* d) { return dynamic_cast<vud::BlfAdapter*>(d) != nullptr; }, "blf"},
      {"<detector_sub_type>refa</detector_sub_type><refa_filepath>share/engine_detectors/refa/"
       "const.enc</refa_filepath><refa_id>refa-a</refa_id><nms_iou_threshold>0.4"
       "</nms_iou_threshold><coarse_score_threshold>0.3</coarse_score_threshold>" +
           lib,
       [](auto* d) { return dynamic_cast<vud::RetinafaceAdapter*>(d) != nullptr; }, "refa"},
      {"<detector_sub_type>rfd</detector_sub_type><rfd_detector_file>" + rfd_file +
           "</rfd_detector_file><min_size>0</min_size><max_size>0</max_size>" + lib,
       [](auto* d) { return dynamic_cast<vud::RFDetector*>(d) != nullptr; }, "rfd"},
      {"<detector_sub_type>pb_fd</detector_sub_type><modification>uld</modification>"
       "<confidence_threshold>0.7</confidence_threshold><min_size>200</min_size>",
       [](auto* d) { return dynamic_cast<ProcessingBlockFaceDetector*>(d) != nullptr; },
       "processing block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Declared outside the lambda so that the tracker outlives rassertOf and can be examined
    // below.
    Tracker tracker;
    const auto [code, text] =
        vud::testing::rassertOf([&] { tracker = configure(kFdaMembers + c.members); });
    // Fatal, because after a refusal the tracker is null and the next line goes through it. It
    // ends the test, so the kinds after the failed one are not tried.
    ASSERT_EQ(code, 0u) << text;
    EXPECT_TRUE(c.is(tracker->detector.get()));
    EXPECT_FALSE(tracker->detector_loader) << "not from the LBF cache";
  }
}

TEST_F(FdaConfig, IrisStage) {
  if (!haveMesh()) GTEST_SKIP() << "no iris network: run scripts/setup.sh";
  // The iris stage has a configuration file of its own, which names the model. The second file
  // written here is readable but leaves that name out.
  scratch_.write("iris", "<iris_file>share/fitters/iris.model</iris_file>");
  scratch_.write("iris_without_file", "<num_threads>1</num_threads>");
  const std::string members = kFdaMembers + kFake + "<iris_enabled>1</iris_enabled>";
  EXPECT_TRUE(configure(members + "<iris_config_filepath>conf/facerec/iris.xml"
                                  "</iris_config_filepath>")
                  ->hasSecondStageFitter());
  // Without "iris_file" the model path is the engine root itself: the iris
  // fitter's cache is asked for that folder, whose read fails.
  using IrisKey = vud::fitter::IrisFitter::FitterCnnLoadParams;
  // The key the fitter would ask for when the configured name is empty: the root followed by
  // nothing, with default load parameters.
  const IrisKey folder{IFitter::FITTER_IRIS, scratch_.sdkDir(), vud::cnn::LoadCNNParams()};
  // -1 means that the cache has no entry for the key. Checked before the load as well, so that the
  // same answer afterwards speaks of the failed load.
  ASSERT_EQ(vud::fitter::IrisFitter::Cache::users(folder), -1);
  const auto [code, text] = vud::testing::rassertOf([&] {
    configure(members +
              "<iris_config_filepath>conf/facerec/iris_without_file.xml"
              "</iris_config_filepath>");
  });
  EXPECT_EQ(text, engine_testing::modelFileRefusal(
                      scratch_.sdkDir(),
                      "Assertion 'file.good()' failed, error code: 0x00000000."));
  EXPECT_EQ(vud::fitter::IrisFitter::Cache::users(folder), -1) << "a failed load leaves no entry";
}

TEST_F(FdaConfig, StreamsOfAVideoWorkerShareTheNetworks) {
  if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  const std::string members = engine_testing::kMeshMembers + engine_testing::uldMembers();
  // The counter covers the whole process, and earlier tests may have left networks loaded, so the
  // test compares with this starting value.
  const int64_t loaded = vud::fitter::CNNFitter::loaded_networks();
  std::vector<Tracker> streams;
  // The last argument is false, as the video worker passes it. The trackers stay in the vector so
  // that their shares of the networks are alive when they are counted.
  for (int i = 0; i < 4; ++i) streams.push_back(configure(members, {}, false));
  // Four streams may add one network at most; without sharing they would add four.
  EXPECT_LE(vud::fitter::CNNFitter::loaded_networks(), loaded + 1);
  const auto uld = [](const Tracker& t) {
    return dynamic_cast<vud::UldAdapter*>(t->detector.get());
  };
  EXPECT_EQ(fitterUsers(IFitter::FITTER_MESH, "share/fitters/mesh.model"), 4);
  for (const Tracker& stream : streams) {
    // Fatal and done for stream 0 first, so uld(streams[0]) is known not to be null when the later
    // streams are compared with it.
    ASSERT_TRUE(uld(stream));
    // The detector has three parts, and each must be the very object that stream 0 uses. The
    // adapters around them may differ from stream to stream.
    for (int part = 1; part <= 3; ++part)
      EXPECT_EQ(&uld(stream)->part(part).get(), &uld(streams[0])->part(part).get());
  }
}

}  // namespace deze::facerec::fda_config_utils_test
