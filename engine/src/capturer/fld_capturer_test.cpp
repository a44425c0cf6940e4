/*
 * Builds still-image capturers from small XML configurations and compares what comes back: the
 * refusal, the settings that reached the detector, or the samples of a capture. The configurations
 * are put together from the member strings below; make() writes them into a scratch engine root
 * and creates the capturer, and refusal() takes the same path but returns the error's code and
 * text. Separate checks mostly carry separate codes, so a code shows which check spoke, and a
 * configuration that breaks two rules shows which check runs first. FLDCapturerTestAccess reaches
 * the private detector, to read its settings or to put another in its place. Tests that need the
 * mesh or iris network are skipped when its file is absent.
 */
#include "capturer/fld_capturer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "api/api_object.h"
#include "capturer/processing_block_face_detector.h"
#include "capturer/static_face_detector.h"
#include "capturer_samples.h"
#include "cascade_test_files.h"
#include "cnn/adapter_onnx.h"
#include "detector/blf_detector.h"
#include "detector/cascade_face_detector.h"
#include "detector/cv_contrib_face_detector.h"
#include "detector/face_and_landmarks_detector.h"
#include "detector/retinaface_detector.h"
#include "detector/rf_detector.h"
#include "detector/uld_detector.h"
#include "face_tracker_test_access.h"
#include "fda_capturer_test_files.h"
#include "fitters/cnn_fitter.h"
#include "fitters/esr_fitter.h"
#include "fitters/lbf_fitter.h"
#include "fld_capturer_inputs.h"
#include "fld_capturer_test_access.h"
#include "lbf_detector_test_files.h"
#include "still_picture_clip.h"
#include "tracker_seams.h"
#include "vardotracker/face_tracker_landmarks_detector.h"
#include "vud/testing/face_reference.h"
#include "vud/testing/temp_dir.h"
#include "vud/testing/test_models.h"

namespace deze::facerec::fld_capturer_test {

using engine_testing::fldMembers;
using engine_testing::wrapPicture;
using engine_testing::Frame;
using engine_testing::kFldFdaMembers;
using engine_testing::kFldMeshMembers;
using engine_testing::Overrides;
using vud::fitter::IFitter;
using vud::fitter::VudKeyPoints;
using Access = FLDCapturerTestAccess;

// --- expected texts ---

std::string code(uint32_t value) { return vud::utils::rassert::codeText(value); }

// The text is compared character by character, so the blank before the closing bracket belongs to
// the format.
std::string withMessage(const std::string& expression, const std::string& message, uint32_t c) {
  return "Assertion '" + expression + "' failed (" + message + " ), error code: " + code(c) + ".";
}

// The text of a refused value. With "num_threads > 0", "num_threads" and "greater than 0" the
// message reads "error creating Capturer: wrong value for `num_threads`. It must be greater than
// 0", inside the frame withMessage() puts around it.
std::string wrongValue(const std::string& expression, const std::string& key,
                       const std::string& requirement, uint32_t c) {
  return withMessage(expression,
                     "error creating Capturer: wrong value for `" + key + "`. It must be " +
                         requirement,
                     c);
}

// The form of an error raised without a condition, so there is no expression to quote.
std::string plainError(const std::string& message, uint32_t c) {
  return "Error '" + message + "', error code: " + code(c) + ".";
}

// A required text key that is absent or empty. The key appears twice, once as the failed
// expression: "fitter_type" gives "!fitter_type.empty()". All keys share one code, so only the
// text tells them apart.
std::string notSpecified(const std::string& key) {
  return withMessage("!" + key + ".empty()", "error creating Capturer: " + key + " not specified",
                     0x1d22dfd6);
}

// --- configuration blocks ---

const std::string kRfd =
    "<detector_type>rfd</detector_type><rfd_detector_file>rfd-test.bin</rfd_detector_file>\n";
// Names no memory limit; the test of the network builders relies on that and expects 0.
const std::string kRefa =
    "<detector_type>refa</detector_type><refa_filepath>share/engine_detectors/refa/const.enc"
    "</refa_filepath><refa_id>refa-a</refa_id><nms_iou_threshold>0.4</nms_iou_threshold>"
    "<coarse_score_threshold>0.1</coarse_score_threshold>\n";
// Two fitter files, loaded as two fitters whose joint result is marked PS_LBF68_29.
const std::string kDoubleLbf =
    "<fitter_type>doublelbf</fitter_type>"
    "<lbf_fitter1_file>share/fitters/lbf68_zero.model</lbf_fitter1_file>"
    "<lbf_fitter2_file>share/fitters/lbf29_zero.model</lbf_fitter2_file>\n";
// The drawn pattern's search, 640 × 480 pictures searched unshrunk.
const std::string kWithAngles =
    "<detector_type>cc4_with_angles</detector_type>"
    "<lbf_detector_file>share/engine_detectors/lbf/detector.bin</lbf_detector_file>"
    "<min_neighbors>3</min_neighbors><min_size>20</min_size><max_size>1000</max_size>\n";
// Kept apart from kWithAngles so that the refusal tests can use the file and the sizes without the
// search settings, or give these one at a time.
const std::string kWithAnglesSearch =
    "<scale_factor>1.2</scale_factor><lbf_threshold>0.995</lbf_threshold>"
    "<lbf_original_size>22</lbf_original_size><max_processed_width>640</max_processed_width>"
    "<max_processed_height>480</max_processed_height>\n";
// The head tracker waiting for a detection on every frame.
const std::string kTracker =
    "<detector_type>vud_tracker</detector_type><min_neighbors>3</min_neighbors>"
    "<min_size>40</min_size><max_size>600</max_size><max_detection_period>1</max_detection_period>"
    "<max_occlusion_time_wait>2</max_occlusion_time_wait>\n";

// The fixture of the tests here. It adds to the configuration fixture the directory of the ONNX
// runtime, the astronaut picture and two model files linked into the scratch root, along with the
// builders of capturers and refusals.
class FldCapturer : public engine_testing::FdaConfigTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FdaConfigTest::SetUp());
    // The uld, blf and tracker members place this directory in their configuration, so it has to
    // be set before a test asks for them.
    lib_ = vud::testing::onnxRuntimeLinks();
    astronaut_ = cv::imread(pictures_ + "/astronaut.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(astronaut_.empty());
    // Beside the configuration: the region detector's file name is also its
    // key block's name.
    namespace fs = std::filesystem;
    fs::create_symlink(engine_testing::detectorModel("rfd/rfd-test.bin"),
                       scratch_.sdkDir() + "rfd-test.bin");
    // Linked under another name, esr.model, which is the one the esr fitter's member gives in its
    // configuration.
    fs::create_symlink(
        vud::testing::testEnvironment("VUD_ENGINE_TEST_MODELS") + "/esr/esr_zero.esr",
        scratch_.sdkDir() + "esr.model");
  }

  std::string uld() const { return engine_testing::fldUldMembers(lib_); }
  std::string blf() const {
    return "<detector_type>blf</detector_type><num_threads>1</num_threads>"
           "<blf_detector_file>share/engine_detectors/blf/front.enc</blf_detector_file>"
           "<blf_id>blf-front</blf_id><coarse_score_threshold>0.4</coarse_score_threshold>"
           "<nms_iou_threshold>0.3</nms_iou_threshold><score_threshold>0.5</score_threshold>"
           "<path_to_lib_dir>" +
           lib_ + "</path_to_lib_dir>\n";
  }
  // Joins the tracker's own settings with the uld network as the detector below it. Tests of other
  // sub-types start from kTracker instead.
  std::string tracker() const {
    return kTracker + "<detector_sub_type>uld</detector_sub_type>" +
           engine_testing::uldNetworkMembers(lib_);
  }

  // Goes through the same entry as a caller: a configuration file and two parallel arrays of
  // override names and values. The name pointers point into `overrides`, which lives until the
  // call returns. An override wins over the member of the same name in the file, so a test can
  // change one number without touching the text.
  std::unique_ptr<CapturerImpl> make(const std::string& type, const std::string& rest,
                                     const Overrides& overrides = {}) const {
    std::vector<const char*> names;
    std::vector<double> values;
    for (const auto& [name, value] : overrides) {
      names.push_back(name.c_str());
      values.push_back(value);
    }
    // The file name is the same on each call. A test may still hold several capturers at once, as
    // the one for cvc and cvc_tracker does, and use the first after the second was written.
    const std::string path = scratch_.write("capturer", fldMembers(type, rest));
    return Capturer::createCapturer(path.c_str(), static_cast<int>(names.size()), names.data(),
                                    values.data());
  }
  // The capturer itself is dropped at once. A configuration that is accepted gives code 0, which
  // the scale_factor 1.1 row of the cc4 refusals counts on. An assertion can carry code 0 as well,
  // so there the text has to be compared too.
  std::pair<uint32_t, std::string> refusal(const std::string& type, const std::string& rest,
                                           const Overrides& overrides = {}) const {
    return vud::testing::rassertOf([&] { make(type, rest, overrides); });
  }

  bool haveIris() const { return std::ifstream(iris()).good(); }
  // Written apart from the capturer's file, which only names it in iris_config_filepath. The model
  // path may name a file that does not exist, so that the load fails.
  void writeIrisConfig(const std::string& model) const {
    scratch_.write("iris", "<iris_file>" + model + "</iris_file>");
  }

  std::string lib_;
  cv::Mat astronaut_;
};

// One configuration that has to be refused: the capturer type, the members, the overrides on top
// of them and the expected error. `why` is only the trace shown with a failure.
struct Refusal {
  std::string type;
  std::string rest;
  Overrides overrides;
  uint32_t code;
  std::string text;  // checked when not empty
  const char* why;
};

// The code is compared in all cases. An empty expected text leaves the text open, for rows where
// the code already tells which check refused.
void expectRefusal(const Refusal& r, const std::pair<uint32_t, std::string>& got) {
  EXPECT_EQ(got.first, r.code) << got.second;
  if (!r.text.empty()) {
    EXPECT_EQ(got.second, r.text);
  }
}

// The detector cache's entry count of a detector class, all entries ever
// made.
template <typename Cache>
size_t entries() {
  // The cache is shared by all detectors of the class, so it is read under its own mutex.
  std::lock_guard<std::mutex> lock(Cache::cache_mutex);
  return Cache::cache.size();
}

// --- construction ------------------------------------------------------------

TEST_F(FldCapturer, ConstructionRefusals) {
  // The message names all three accepted types. They match exactly: a capital letter, a trailing
  // blank and an empty type are refused alike.
  const std::string bad_type =
      plainError("error creating Capturer: wrong value for `capturer_type`. It must be "
                 "`frontal`, `left_profile` or `right_profile`",
                 0x29ca2af4);
  const std::string lbf_angles = kWithAngles + kWithAnglesSearch;
  // Several rows break more than one rule to fix the order of the checks. The cc row without sizes
  // names a missing cascade too, yet gets the min_neighbors code. The row with both min_neighbors
  // and min_size at 0 gets the first one's. A max_size of 20 against a min_size of 20 is refused,
  // because it has to be greater. The fitter rows are complete up to the fitter, so they show that
  // the detector's settings were accepted before.
  const Refusal cases[] = {
      {"Frontal", uld() + kFldMeshMembers, {}, 0x29ca2af4, bad_type, "capital letter"},
      {"\"frontal \"", uld() + kFldMeshMembers, {}, 0x29ca2af4, bad_type, "trailing blank"},
      {"", uld() + kFldMeshMembers, {}, 0x29ca2af4, bad_type, "no type"},
      {"frontal",
       "<detector_type>CC</detector_type>",
       {},
       0x89dd94c8,
       plainError("error creating Capturer: wrong detector_type", 0x89dd94c8),
       "detector types match exactly"},
      {"frontal",
       "<detector_type>cc</detector_type><cascade>missing.xml</cascade>",
       {},
       0x102c0055,
       "",
       "the common options before the cascade"},
      {"frontal",
       "<detector_type>uld</detector_type>",
       {},
       0x85dbe76e,
       wrongValue("num_threads > 0", "num_threads", "greater than 0", 0x85dbe76e),
       "uld without num_threads"},
      {"frontal", kRfd, {}, 0x1d22dfd6, notSpecified("fitter_type"), "rfd loads its network"},
      {"frontal",
       kWithAngles + "<min_neighbors>0</min_neighbors><min_size>0</min_size>",
       {{"min_neighbors", 0}, {"min_size", 0}},
       0x102c0055,
       wrongValue("min_neighbors > 0", "min_neighbors", "greater than 0", 0x102c0055),
       "min_neighbors before min_size"},
      {"frontal",
       kWithAngles,
       {{"max_size", 20}},
       0x86ad08c7,
       wrongValue("max_size > min_size", "max_size", "greater than `min_size`", 0x86ad08c7),
       "max_size equal to min_size"},
      {"frontal",
       "<detector_type>cc4_with_angles</detector_type><min_neighbors>3</min_neighbors>"
       "<min_size>20</min_size><max_size>100</max_size>",
       {},
       0x1d22dfd6,
       notSpecified("lbf_detector_file"),
       "cc4_with_angles without its file"},
      {"frontal", lbf_angles, {}, 0x1d22dfd6, notSpecified("fitter_type"), "no fitter_type"},
      {"frontal",
       lbf_angles + "<fitter_type>doublelbf</fitter_type>",
       {},
       0x1d22dfd6,
       notSpecified("lbf_fitter1_file"),
       "doublelbf without files"},
      {"frontal",
       lbf_angles +
           "<fitter_type>doublelbf</fitter_type><lbf_fitter1_file>share/fitters/lbf68_zero.model"
           "</lbf_fitter1_file>",
       {},
       0x1d22dfd6,
       notSpecified("lbf_fitter2_file"),
       "doublelbf without its second file"},
      {"frontal",
       lbf_angles + "<fitter_type>fda</fitter_type>",
       {},
       0x1d22dfd6,
       notSpecified("fda_file"),
       "fda without its file"},
      {"frontal",
       lbf_angles + "<fitter_type>mesh</fitter_type>",
       {},
       0x1d22dfd6,
       notSpecified("mesh_file"),
       "mesh without its file"},
      {"frontal",
       kRfd + "<fitter_type>esr</fitter_type>",
       {},
       0x1d22dfd6,
       notSpecified("esr_file"),
       "esr without its file"},
      {"frontal",
       kRfd + "<fitter_type>singlelbf</fitter_type>",
       {},
       0x1d22dfd6,
       notSpecified("lbf_fitter1_file"),
       "singlelbf without its file"},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.why);
    expectRefusal(r, refusal(r.type, r.rest, r.overrides));
  }

  // "blf" refuses before anything is loaded.
  using BlfModel = vud::BlfAdapter::Model;
  // Counted before the refused calls and compared after them. An unchanged count shows that no
  // model reached the cache, so num_threads is checked ahead of any loading.
  const size_t blf_entries = entries<BlfModel>();
  std::string no_threads = blf();
  // 28 is the length of the member being cut out: 13 for the opening tag, 1 for the digit and 14
  // for the closing tag.
  no_threads.replace(no_threads.find("<num_threads>1</num_threads>"), 28, "");
  // An absent num_threads and an explicit 0 are refused with the same text.
  for (const Overrides& overrides : {Overrides{}, Overrides{{"num_threads", 0}}}) {
    const auto got = refusal("frontal", no_threads + kFldMeshMembers, overrides);
    EXPECT_EQ(got.second,
              wrongValue("num_threads > 0", "num_threads", "greater than 0", 0x6e1b3c86));
  }
  EXPECT_EQ(entries<BlfModel>(), blf_entries);
}

// Two things are shown by files that do not exist: a profile capturer is built although its iris
// configuration is missing, and a frontal one fails on its iris model although its detector type
// is wrong as well.
TEST_F(FldCapturer, IrisStageOnlyForFrontalAndFirst) {
  // A profile capturer never opens the iris configuration.
  const auto profile = make("left_profile",
                            "<iris_enabled>1</iris_enabled><iris_config_filepath>conf/facerec/"
                            "missing.xml</iris_config_filepath>" +
                                kRfd);
  // The capturer was built with iris_enabled set, so a null fitter means the whole stage was
  // passed over.
  EXPECT_EQ(Access::irisFitter(*profile), nullptr);
  // A frontal one loads the iris model before the detector type is looked
  // at.
  writeIrisConfig("share/fitters/missing.model");
  const auto got = refusal("frontal",
                           "<iris_enabled>1</iris_enabled><iris_config_filepath>conf/facerec/"
                           "iris.xml</iris_config_filepath><detector_type>CC</detector_type>");
  // 0x89dd94c8 is the code for a wrong detector_type. Getting another error, one that names the
  // model file, proves the iris stage ran first.
  EXPECT_NE(got.first, 0x89dd94c8u) << got.second;
  EXPECT_NE(got.second.find("missing.model"), std::string::npos) << got.second;
}

// --- the combining step ----------------------------------------------------------

TEST_F(FldCapturer, CombiningStepAttachesTheFittersOfFrontalCapturers) {
  // The cast is by reference, so a capturer with any other kind of detector throws std::bad_cast
  // and fails the test instead of giving a null pointer.
  const auto combined = [](CapturerImpl& capturer) -> vud::CombinedFaceAndLandmarksDetector& {
    return dynamic_cast<vud::CombinedFaceAndLandmarksDetector&>(Access::detector(capturer));
  };
  // A profile capturer reads no fitter_type.
  const auto profile = make("left_profile", kRfd);
  EXPECT_EQ(combined(*profile).pointsSource(), VudKeyPoints::PS_UNDEFINED);
  EXPECT_TRUE(combined(*profile).fitterList().empty());
  // The same members without a fitter_type are refused once the type is frontal.
  EXPECT_EQ(refusal("frontal", kRfd).first, 0x1d22dfd6u);

  // Both limits may be 0 but not negative, as the accepted pair below shows. The cc4_with_angles
  // detector differs: it refuses 0.
  EXPECT_EQ(refusal("left_profile", kRfd, {{"max_processed_width", -1}}).second,
            wrongValue("max_processed_size.width >= 0", "max_processed_width", "at least 0",
                       0xaad95172));
  EXPECT_EQ(refusal("left_profile", kRfd, {{"max_processed_height", -1}}).first, 0x9173ed8bu);
  make("left_profile", kRfd, {{"max_processed_width", 0}, {"max_processed_height", 0}});

  // One fitter_type with what the finished detector must report: the mark put on its points, the
  // number of fitters, and the id they share.
  struct Case {
    std::string fitters;
    VudKeyPoints::PointsSource source;
    size_t count;
    IFitter::FITTER_ID first;
  };
  std::vector<Case> cases = {
      {"<fitter_type>esr</fitter_type><esr_file>esr.model</esr_file>", VudKeyPoints::PS_ESR, 1,
       IFitter::FITTER_ESR},
      {"<fitter_type>singlelbf</fitter_type><lbf_fitter1_file>share/fitters/lbf29_zero.model"
       "</lbf_fitter1_file>",
       VudKeyPoints::PS_LBF29, 1, IFitter::FITTER_LBF},
      {kDoubleLbf, VudKeyPoints::PS_LBF68_29, 2, IFitter::FITTER_LBF},
      {kFldFdaMembers, VudKeyPoints::PS_FDA, 1, IFitter::FITTER_FDA},
  };
  // Added only when the mesh network is there, so the other fitters are still tested without it.
  if (haveMesh())
    cases.push_back({kFldMeshMembers, VudKeyPoints::PS_MESH, 1, IFitter::FITTER_MESH});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fitters);
    const auto capturer = make("frontal", kRfd + c.fitters);
    const auto& detector = combined(*capturer);
    EXPECT_EQ(detector.pointsSource(), c.source);
    ASSERT_EQ(detector.fitterList().size(), c.count);
    // With doublelbf this looks at both fitters: they are two of the same kind, and only the
    // points source tells the pair from a single one.
    for (const auto& fitter : detector.fitterList()) EXPECT_EQ(fitter->getID(), c.first);
  }
  // Fitter names match exactly, capitals included.
  EXPECT_EQ(refusal("frontal", kRfd + "<fitter_type>Mesh</fitter_type>").second,
            plainError("error creating Capturer: wrong fitter_type", 0x1334456e));

  // The mobile-GPU flag belongs to the mesh fitter alone.
  const auto gpuFlag = [&](const std::string& fitters) {
    // The override is 2, not 1, so the check on the mesh fitter also shows that the flag is set by
    // a number other than 1. Both fitters asked about here are CNNFitters; the cast would throw
    // for another.
    const auto capturer = make("frontal", kRfd + fitters, {{"fitter_use_mobile_gpu", 2}});
    return dynamic_cast<const vud::fitter::CNNFitter&>(*combined(*capturer).fitterList().at(0))
        .usesMobileGpu();
  };
  EXPECT_FALSE(gpuFlag(kFldFdaMembers));
  if (haveMesh()) {
    EXPECT_TRUE(gpuFlag(kFldMeshMembers));
  }
}

// --- "cc4_with_angles" -------------------------------------------------------------

TEST_F(FldCapturer, LbfWithAnglesRefusals) {
  // The members are split into base, search, all and scale so that a row can leave out a single
  // setting while the others stay valid. Otherwise an earlier check would answer in place of the
  // one meant.
  const std::string base = kWithAngles + kDoubleLbf;
  const std::string search = "<max_processed_width>640</max_processed_width>"
                             "<max_processed_height>480</max_processed_height>";
  const std::string all = "<lbf_threshold>0.995</lbf_threshold>"
                          "<lbf_original_size>22</lbf_original_size>" +
                          search;
  const std::string scale = "<scale_factor>1.2</scale_factor>";
  const std::string one_face = wrongValue("one_face == \"true\" || one_face == \"false\"",
                                          "one_face", "`true` or `false", 0x3e13defd);
  // A missing scale_factor and one of 1 are two checks with two codes. one_face accepts the words
  // true and false only, so "1" is refused like "yes". Width and height have to be above 0 here,
  // and singlelbf and esr, which the combining step accepts, are wrong fitter types for this
  // detector.
  const Refusal cases[] = {
      {"frontal",
       base + all,
       {},
       0x5658e202,
       withMessage("!config.isEmpty(\"scale_factor\")",
                   "error creating Capturer: scale_factor not set", 0x5658e202),
       "no scale_factor"},
      {"frontal",
       base + all,
       {{"scale_factor", 1.0}},
       0x9927459d,
       wrongValue("scale_factor > 1", "scale_factor", "greater than 1", 0x9927459d),
       "scale_factor 1"},
      {"frontal", base + all + scale + "<one_face>yes</one_face>", {}, 0x3e13defd, one_face,
       "one_face yes"},
      {"frontal", base + all + scale + "<one_face>1</one_face>", {}, 0x3e13defd, one_face,
       "one_face as a number"},
      {"frontal",
       base + scale + "<lbf_original_size>22</lbf_original_size>" + search,
       {},
       0xad6fd58d,
       "Assertion '!config.isEmpty(\"lbf_threshold\")' failed, error code: 0xad6fd58d.",
       "no lbf_threshold"},
      {"frontal",
       base + scale + "<lbf_threshold>0.995</lbf_threshold>" + search,
       {},
       0x813e31fb,
       "",
       "no lbf_original_size"},
      {"frontal",
       base + scale + all,
       {{"lbf_original_size", 0}},
       0x32944535,
       wrongValue("lbf_original_size > 0", "lbf_original_size", "greater than 0", 0x32944535),
       "lbf_original_size 0"},
      {"frontal",
       base + scale + all,
       {{"max_processed_width", 0}},
       0xb1c4e109,
       wrongValue("max_processed_width > 0", "max_processed_width", "greater than 0", 0xb1c4e109),
       "width 0"},
      {"frontal", base + scale + all, {{"max_processed_height", 0}}, 0xc7321a76, "", "height 0"},
      {"frontal",
       kWithAngles + scale + all + "<fitter_type>singlelbf</fitter_type>",
       {},
       0x5073501a,
       plainError("error creating Capturer: wrong fitter_type", 0x5073501a),
       "singlelbf"},
      {"frontal", kWithAngles + scale + all + "<fitter_type>esr</fitter_type>", {}, 0x5073501a,
       "", "esr"},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.why);
    expectRefusal(r, refusal(r.type, r.rest, r.overrides));
  }
}

// Needs no real face: the zero detector files of the test models answer to a drawn pattern, so
// place and size of the find are known beforehand.
TEST_F(FldCapturer, LbfWithAnglesFindsTheDrawnPatternWithKeyPoints) {
  cv::Mat picture = engine_testing::backgroundPicture(640, 480);
  const cv::Point2f corner(200, 150);
  // With its corner at (200, 150) the pattern's centre is (268, 218).
  const float side = 136;
  engine_testing::drawPattern(picture, corner, side);
  const std::string members = kWithAngles + kWithAnglesSearch + kDoubleLbf;

  const auto capturer = make("frontal", members);
  const Frame found = engine_testing::captureRaw(*capturer, picture);
  ASSERT_EQ(found.size(), 1u);
  const VudKeyPoints& keypoints = found[0].getKeypoints();
  EXPECT_EQ(keypoints.points_source, VudKeyPoints::PS_LBF68_29);
  EXPECT_FALSE(keypoints.empty());
  const cv::Point2f centre = corner + cv::Point2f(side / 2, side / 2);
  // The search moves in steps of position and scale, so the centre may be off by up to a quarter
  // of the side, 34 pixels here.
  EXPECT_LT(cv::norm(found[0].getRRect().center - centre), side / 4);

  // Nothing is kept between images: a reset changes nothing.
  apiException* e = nullptr;
  capturer->resetHistory(&e);
  ASSERT_EQ(e, nullptr);
  const Frame again = engine_testing::captureRaw(*capturer, picture);
  ASSERT_EQ(again.size(), 1u);
  // Compared exactly, since the same picture has to give the same box when nothing is carried over
  // from the first capture.
  EXPECT_EQ(again[0].getRRect().center, found[0].getRRect().center);

  // A profile capturer gets the fitters too, and refuses their points.
  const auto profile = make("left_profile", members);
  // Receives the samples through the callback. It has to stay empty when the call fails, which is
  // checked at the end.
  std::vector<void*> raw;
  profile->capture(picture.data, 640, 480, 0, false, -1, -1, -1, -1, &raw,
                   &deze::stl_wraps::assign_pointers_vector_func, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xab8558c4u);
  // rfind with position 0 tests the beginning only, because the entry point may add more text
  // behind the assertion.
  EXPECT_EQ(e->message.rfind(
                "Assertion 'objects[i].landmarks.empty()' failed, error code: 0xab8558c4.", 0),
            0u)
      << e->message;
  // The error object belongs to the caller and has to be released here.
  apiObject_destructor(e);
  EXPECT_TRUE(raw.empty());
}

// --- "vud_tracker" ----------------------------------------------------------------

TEST_F(FldCapturer, TrackerRefusals) {
  // Holds the members of the fda fitter, so these cases run without the mesh network.
  const std::string mesh = kFldFdaMembers;
  // The order of the checks, shown by rows with two faults: the common options come before the
  // test for a frontal type, and min_detection_period before the sub-type. NaN is refused as a
  // waiting time because NaN >= 0 is false. The doublelbf row is complete otherwise, so its
  // refusal is the fitter's own.
  const Refusal cases[] = {
      {"left_profile",
       tracker() + mesh,
       {{"min_neighbors", 0}},
       0x102c0055,
       "",
       "the common options come first"},
      {"left_profile",
       tracker() + mesh,
       {},
       0xbaa5a090,
       withMessage("_type == CAPTURER_TYPE_FRONTAL",
                   "error creating Capturer: vud_tracker can be only frontal type", 0xbaa5a090),
       "profile"},
      {"frontal",
       kTracker + "<detector_sub_type>refa</detector_sub_type>" + mesh,
       {},
       0x9fbc0694,
       plainError("error creating Capturer: wrong detector_sub_type", 0x9fbc0694),
       "refa sub-type"},
      {"frontal",
       kTracker + "<detector_sub_type>refa</detector_sub_type>" + mesh,
       {{"min_detection_period", -1}},
       0xf707c900,
       wrongValue("min_detection_period >= 0", "min_detection_period", "at least 0", 0xf707c900),
       "min_detection_period before the sub-type"},
      {"frontal",
       tracker() + mesh,
       {{"max_occlusion_time_wait", -1}},
       0x6c3c4d07,
       wrongValue("max_occlusion_time_wait >= 0", "max_occlusion_time_wait", "at least 0",
                  0x6c3c4d07),
       "max_occlusion_time_wait"},
      {"frontal",
       tracker() + mesh,
       {{"max_occlusion_time_wait", std::numeric_limits<double>::quiet_NaN()}},
       0x6c3c4d07,
       "",
       "max_occlusion_time_wait not a number"},
      {"frontal",
       tracker() + mesh,
       {{"max_processed_width", -1}},
       0x5bcaaef5,
       wrongValue("max_processed_size.width >= 0", "max_processed_width", "at least 0",
                  0x5bcaaef5),
       "width"},
      {"frontal", tracker() + mesh, {{"max_processed_height", -1}}, 0xb3b963ae, "", "height"},
      {"frontal",
       tracker() + kDoubleLbf,
       {},
       0xcf6eb68d,
       plainError("error creating Capturer: wrong fitter_type", 0xcf6eb68d),
       "doublelbf"},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.why);
    expectRefusal(r, refusal(r.type, r.rest, r.overrides));
  }
  // The fitter type is looked at after the detector's network was loaded.
  const auto broken = refusal(
      "frontal", kTracker + "<detector_sub_type>uld</detector_sub_type>" +
                     "<uld_part1_filepath>share/engine_detectors/uld/missing.enc"
                     "</uld_part1_filepath><nms_iou_threshold>0.2</nms_iou_threshold>"
                     "<coarse_score_threshold>0.5</coarse_score_threshold>"
                     "<mask_score_threshold>1</mask_score_threshold>" +
                     kDoubleLbf);
  // The doublelbf fitter would be refused with 0xcf6eb68d. Any other error that names the missing
  // part shows the network load came first.
  EXPECT_NE(broken.first, 0xcf6eb68du) << broken.second;
  EXPECT_NE(broken.second.find("missing.enc"), std::string::npos) << broken.second;
}

TEST_F(FldCapturer, TrackerParameters) {
  // Returns what the capturer handed to the tracker, read from inside the adapter, so the test
  // sees the settings after all conversions.
  const auto paramsOf = [](CapturerImpl& capturer) {
    return vud::FaceTrackerAdapterInternals::params(
        dynamic_cast<vud::FaceTrackerAndLandmarksDetector&>(Access::detector(capturer)));
  };
  // A min_size and the smallest head size that has to come of it.
  struct Case {
    double min_size;
    int head;
  };
  // The head is three quarters of min_size, cut to a whole number: 40 gives 30, and 45 gives 33
  // from 33.75. The second pair is there to show the cut.
  for (const Case c : {Case{40, 30}, Case{45, 33}}) {
    const auto capturer =
        make("frontal", tracker() + kFldFdaMembers,
             {{"min_size", c.min_size}, {"lbf_threshold", 0.5}, {"min_detection_period", 0.25}});
    const vardotracker::TrackerParams p = paramsOf(*capturer);
    EXPECT_EQ(p.minHeadSize, c.head);
    EXPECT_EQ(p.trackingMethod, 3);
    // lbf_threshold reaches the search settings even though the detector below the tracker is uld.
    EXPECT_EQ(p.detectParams.threshold, 0.5f);
    EXPECT_EQ(p.detectParams.min_size, cv::Size(int(c.min_size), int(c.min_size)));
    // 0.25 comes from the override, while the next two values, 1 and 2, come from the members in
    // kTracker.
    EXPECT_EQ(p.minDetectionPeriod, 0.25f);
    EXPECT_EQ(p.maxDetectionPeriod, 1);
    EXPECT_EQ(p.maxOcclusionTimeWait, 2.0f);
    EXPECT_FALSE(p.offlineWork);
  }
  // Without an lbf_threshold the setting falls back to 0.995.
  EXPECT_EQ(paramsOf(*make("frontal", tracker() + kFldFdaMembers)).detectParams.threshold, 0.995f);

  // The LBF detector's cache entry lives as long as the capturer.
  const std::string path = scratch_.sdkDir() + "share/engine_detectors/lbf/detector.bin";
  using Handle = vud::lbf_detector_loader::Handle;
  {
    const auto capturer = make("frontal",
                               kTracker +
                                   "<detector_sub_type>lbf</detector_sub_type><lbf_detector_file>"
                                   "share/engine_detectors/lbf/detector.bin</lbf_detector_file>" +
                                   kFldFdaMembers);
    ASSERT_NE(Access::lbfDetectorLoader(*capturer), nullptr);
    // Counted by path, so this is the capturer's own handle on the file. It has to be gone once
    // the block ends and the capturer with it; a handle left behind would still count below.
    EXPECT_EQ(Handle::users(path), 1);
  }
  EXPECT_EQ(Handle::users(path), 0);
}

TEST_F(FldCapturer, TrackerKeepsOneIdPerFaceAndResetStartsAnew) {
  if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  const auto clip = engine_testing::astronautWalk(astronaut_, 20);
  const auto capturer = make("frontal", tracker() + kFldMeshMembers);
  // The clip's length stands for "not found yet", as no frame has that index.
  size_t first = clip.size();
  for (size_t t = 0; t < clip.size(); ++t) {
    SCOPED_TRACE(t);
    const Frame frame = engine_testing::captureRaw(*capturer, clip[t]);
    if (first == clip.size() && frame.size() > 0) first = t;
    // Frames before the first find may be empty. From then on each one must show the face, with
    // the same id.
    if (t < first) continue;
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(frame[0].getID(), 0);
    // The mesh with its two iris points: indices 0 to 469.
    EXPECT_EQ(frame[0].getKeypoints().points.size(), 470u);
  }
  EXPECT_LE(first, 3u);

  apiException* e = nullptr;
  capturer->resetHistory(&e);
  ASSERT_EQ(e, nullptr);
  // Starts at -1, which ends the loop at the first frame with a face, whatever its id.
  int id = -1;
  for (size_t t = 0; t < clip.size() && id < 0; ++t) {
    const Frame frame = engine_testing::captureRaw(*capturer, clip[t]);
    if (frame.size() > 0) id = frame[0].getID();
  }
  // The numbering goes on across a reset, so the same face comes back as 1. Had the reset not
  // reached the tracker, its head would still be known as 0.
  EXPECT_EQ(id, 1) << "the reset reached the tracker";
}

// --- network builders --------------------------------------------------------------

TEST_F(FldCapturer, NetworkBuildersPassTheirSettings) {
  // Goes from the capturer through the combining detector to the face detector inside it. The
  // reference is into the capturer, which has to stay alive while it is used.
  const auto faceDetector = [](CapturerImpl& capturer) -> vud::VudFaceDetector& {
    return *dynamic_cast<vud::CombinedFaceAndLandmarksDetector&>(Access::detector(capturer))
                .faceDetector();
  };
  // The file name is the key block's name: a joined one would find none.
  const auto rfd = make("left_profile", kRfd, {{"min_size", 20.9}, {"max_size", 300}});
  const auto& region = dynamic_cast<vud::RFDetector&>(faceDetector(*rfd));
  // 20.9 is cut to 20, not rounded.
  EXPECT_EQ(region.minFaceSize(), 20);
  EXPECT_EQ(region.maxFaceSize(), 300);
  // The members give no score_threshold, and the detector then gets 0.
  EXPECT_EQ(region.scoreThreshold(), 0.0f);

  const auto refa = make("left_profile", kRefa);
  EXPECT_EQ(dynamic_cast<vud::RetinafaceAdapter&>(faceDetector(*refa)).memoryLimit(), 0.0f);

  // Of the two numbers tried, only 1 turns the old suppression on; 2 leaves it off, unlike the
  // fitter's mobile-GPU flag, where 2 counts as set.
  for (const int old_type : {1, 2}) {
    const auto capturer = make("left_profile", uld(), {{"use_old_type_nms", old_type}});
    EXPECT_EQ(dynamic_cast<vud::UldAdapter&>(faceDetector(*capturer)).usesOldTypeNms(),
              old_type == 1);
  }
  // An absent part is the engine root itself (the loader's tree), a folder
  // whose read fails in the part's load.
  const std::string no_part2 =
      "<detector_type>uld</detector_type><num_threads>1</num_threads>"
      "<uld_part1_filepath>share/engine_detectors/uld/part1.enc</uld_part1_filepath>"
      "<uld_part3_filepath>share/engine_detectors/uld/part3.enc</uld_part3_filepath>"
      "<uld1_id>uld-part1</uld1_id><uld2_id>uld-part2</uld2_id><uld3_id>uld-part3</uld3_id>"
      "<coarse_score_threshold>0.5</coarse_score_threshold><nms_iou_threshold>0.2"
      "</nms_iou_threshold><mask_score_threshold>1</mask_score_threshold>";
  // This assertion carries the code 0, so the comparison with the text is what proves the refusal.
  EXPECT_EQ(refusal("left_profile", no_part2),
            std::make_pair(0u, std::string("Assertion 'file.good()' failed, error code: "
                                           "0x00000000.")));

  // "blf" takes no size limits: a face far above max_size is found.
  const auto limited =
      make("left_profile", blf(), {{"min_size", 10}, {"max_size", 20}});
  // The face is about 90 pixels wide, far beyond a max_size of 20, and is still found.
  EXPECT_EQ(engine_testing::captureRaw(*limited, astronaut_).size(), 1u);
}

// --- capture on the real networks -----------------------------------------------------

class FldCapturerMesh : public FldCapturer {
 protected:
  void SetUp() override {
    // A fatal failure in a called SetUp ends only that function. This passes it on, so the mesh is
    // not looked for in a fixture that is only half set up.
    ASSERT_NO_FATAL_FAILURE(FldCapturer::SetUp());
    // A skip in SetUp keeps the test body from running at all.
    if (!haveMesh()) GTEST_SKIP() << "no face mesh network: run scripts/setup.sh";
  }
};

// Looks up the point that stands for an eye through the key points' own feature table, as its
// index differs between points sources. at() throws for an index outside the list; a negative one
// becomes a huge size_t and is caught the same way.
cv::Point2f eye(const VudKeyPoints& k, int feature) {
  const auto& p = k.points.at(static_cast<size_t>(k.feature2index[feature]));
  return {static_cast<float>(p.x), static_cast<float>(p.y)};
}

// Both eye centres inside the face box and inside the eyes the eye cascade
// finds there.
void expectEyesInTheCascadesEyes(const VudKeyPoints& k, const cv::Rect& box,
                                 const cv::Mat& picture) {
  const cv::Point2f left = eye(k, VudKeyPoints::FF_LEFT_EYE);
  const cv::Point2f right = eye(k, VudKeyPoints::FF_RIGHT_EYE);
  EXPECT_TRUE(box.contains(left) && box.contains(right)) << box << left << right;
  // The eye cascade is a reference that has nothing to do with the networks under test.
  std::vector<cv::Rect> eyes = vud::testing::cascadeEyes(picture, box);
  ASSERT_EQ(eyes.size(), 2u);
  // The cascade gives its finds in no promised order. Sorted by x, the first is the eye on the
  // left of the picture, to match FF_LEFT_EYE.
  if (eyes[0].x > eyes[1].x) std::swap(eyes[0], eyes[1]);
  EXPECT_TRUE(eyes[0].contains(left)) << eyes[0] << left;
  EXPECT_TRUE(eyes[1].contains(right)) << eyes[1] << right;
}

// Runs the whole chain with a real network: find the face, fit the mesh, make the sample. It is
// then checked against three references: the eye cascade, the detector called directly, and the
// other network.
TEST_F(FldCapturerMesh, AstronautThroughUldAndBlf) {
  const auto capturer = make("frontal", uld() + kFldMeshMembers);
  apiException* e = nullptr;
  EXPECT_EQ(capturer->getType(&e), 0);
  const Frame frame = engine_testing::captureRaw(*capturer, astronaut_);
  ASSERT_EQ(frame.size(), 1u);
  const RawSample& sample = frame[0];
  const VudKeyPoints& k = sample.getKeypoints();
  EXPECT_EQ(k.points.size(), 470u);
  EXPECT_EQ(k.points_source, VudKeyPoints::PS_MESH);
  const cv::Rect box = sample.getRRect().boundingRect();
  expectEyesInTheCascadesEyes(k, box, astronaut_);
  const cv::Point2f left = eye(k, VudKeyPoints::FF_LEFT_EYE);
  const cv::Point2f right = eye(k, VudKeyPoints::FF_RIGHT_EYE);
  // The score is the detector's, the visibility score the mesh's.
  auto direct = engine_testing::makeUld(
      engine_testing::uldParts(engine_testing::detectorModel("uld")),
      engine_testing::detectorLoadParams(), {0.5f, 0.2f, 1.0f, 0.7f, 0.3f, false});
  std::vector<vud::VudFaceDetector::VudObject> found;
  // The same picture through a detector built by hand with the same networks, to learn which score
  // the sample has to carry.
  direct->detect(imaget::ImageT::makeFromMat(astronaut_, false, true), found);
  ASSERT_EQ(found.size(), 1u);
  const RawSampleImpl& impl = sample;
  // Compared exactly: the score has to pass through the capturer unchanged.
  EXPECT_EQ(impl.getScore(&e), found[0].score);
  EXPECT_EQ(impl.getFaceVisibilityScore(&e), k.face_visibility_score);
  EXPECT_GT(k.face_visibility_score, 0.0f);
  EXPECT_EQ(e, nullptr);

  const auto blf_capturer = make("frontal", blf() + kFldMeshMembers);
  const Frame blf_frame = engine_testing::captureRaw(*blf_capturer, astronaut_);
  ASSERT_EQ(blf_frame.size(), 1u);
  // The two networks give slightly different boxes, so the mesh starts from different crops. The
  // left eye may differ by a tenth of the distance between the eyes.
  EXPECT_LT(cv::norm(eye(blf_frame[0].getKeypoints(), VudKeyPoints::FF_LEFT_EYE) - left),
            0.1 * cv::norm(right - left));

  // No face: the callback once, with no array.
  const cv::Mat chelsea = cv::imread(pictures_ + "/chelsea.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(chelsea.empty());
  // The starting values cannot be results: a pointer of 1 and a count of -1. The null array and
  // the count of 0 checked below can therefore come only from the callback.
  struct Seen {
    int calls = 0;
    void* const* array = reinterpret_cast<void* const*>(1);
    int count = -1;
  } seen;
  // The callback is a plain function pointer, so the lambda captures nothing and gets `seen`
  // through the context argument.
  capturer->capture(
      chelsea.data, chelsea.cols, chelsea.rows, 2, false, -1, -1, -1, -1, &seen,
      [](void* context, void* const* array, int count) {
        auto* s = static_cast<Seen*>(context);
        ++s->calls;
        s->array = array;
        s->count = count;
      },
      &e);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.array, nullptr);
  EXPECT_EQ(seen.count, 0);
}

TEST_F(FldCapturerMesh, IrisPointsLieOnTheMeshIrises) {
  if (!haveIris()) GTEST_SKIP() << "no iris network: run scripts/setup.sh";
  // The configuration has to exist before make(), which reads it while the capturer is built.
  writeIrisConfig("share/fitters/iris.model");
  const auto capturer = make("frontal",
                             "<iris_enabled>1</iris_enabled><iris_config_filepath>conf/facerec/"
                             "iris.xml</iris_config_filepath>" +
                                 uld() + kFldMeshMembers);
  const Frame frame = engine_testing::captureRaw(*capturer, astronaut_);
  ASSERT_EQ(frame.size(), 1u);
  const VudKeyPoints& mesh = frame[0].getKeypoints();
  const VudKeyPoints& iris = frame[0].getIrisKeypoints();
  ASSERT_EQ(iris.points.size(), 40u);
  const auto at = [](const VudKeyPoints& k, size_t i) {
    return cv::Point2f(k.points[i].x, k.points[i].y);
  };
  // The distance between the two iris points of the mesh serves as the measure, so the limits hold
  // for any size of face. At 40 pixels between the eyes, the limits below are 6 and 12 pixels.
  const double eyes = cv::norm(at(mesh, 469) - at(mesh, 468));
  // Point 0 of the iris points is held against mesh point 468, and point 20, the first of the
  // second half, against 469. Swapped eyes would be off by about the whole distance.
  EXPECT_LT(cv::norm(at(iris, 0) - at(mesh, 468)), 0.15 * eyes);
  EXPECT_LT(cv::norm(at(iris, 20) - at(mesh, 469)), 0.3 * eyes);
}

// Fixed faces with eyes only, whatever the image.
class FixedFaces : public vud::FaceAndLandmarksDetector {
 public:
  explicit FixedFaces(std::vector<Object> faces) : faces_(std::move(faces)) {}
  // Returns a copy, so repeated captures get the same faces whatever is done with the earlier
  // ones.
  std::vector<Object> detect(const imaget::ImageT::Ptr& /*image*/) override { return faces_; }
  void resetHistory() override {}
  void setMinNeighbors(int) override {}
  void setMinFaceSize(double) override {}
  void setMaxFaceSize(int) override {}
  void setScaleFactor(double) override {}
  void setDetectionThreshold(double) override {}

 private:
  std::vector<Object> faces_;
};

// A face as a detector would report it, with an upright square box centred between the eyes. Eyes
// at (100, 100) and (140, 100) with side 100 give a box around (120, 100).
vud::FaceAndLandmarksDetector::Object eyesFace(cv::Point2f left, cv::Point2f right, float side,
                                               int id) {
  vud::FaceAndLandmarksDetector::Object face;
  face.id = id;
  face.keypoints = vud::fitter::constructEyesKeyPoints(left, right);
  face.rect = cv::RotatedRect((left + right) * 0.5f, cv::Size2f(side, side), 0);
  return face;
}

TEST_F(FldCapturer, FacesTooSmallForASampleAreLeftOut) {
  // Only a valid frontal capturer is needed. Its own detector is replaced below, so the picture's
  // content plays no part.
  const auto capturer = make("frontal", kRfd + kFldFdaMembers);
  // A face whose sample crop would span a few pixels, between two others.
  Access::replaceDetector(*capturer, std::make_shared<FixedFaces>(std::vector{
                                         eyesFace({100, 100}, {140, 100}, 100, 3),
                                         eyesFace({300.2f, 300}, {300.8f, 300}, 1, 4),
                                         eyesFace({400, 200}, {440, 200}, 100, 5)}));
  const Frame frame = engine_testing::captureRaw(*capturer, astronaut_);
  // The middle face has its eyes 0.6 pixels apart in a box of one pixel. It is dropped without an
  // error, and the ids 3 and 5 show that the others keep their order.
  ASSERT_EQ(frame.size(), 2u);
  EXPECT_EQ(frame[0].getID(), 3);
  EXPECT_EQ(frame[1].getID(), 5);
}

TEST_F(FldCapturer, RightProfileBoxesMirrorTheLeftOnes) {
  cv::Mat mirrored;
  // Flip code 1 turns the picture about its vertical axis. A right profile is searched on the
  // mirror image, so here the detector should see the original pixels again.
  cv::flip(astronaut_, mirrored, 1);
  // The capturer is a temporary and is gone after this statement; the samples are used without it.
  const Frame left = engine_testing::captureRaw(*make("left_profile", uld()), astronaut_);
  const Frame right = engine_testing::captureRaw(*make("right_profile", uld()), mirrored);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(right.size(), 1u);
  const cv::RotatedRect l = left[0].getRRect();
  const cv::RotatedRect r = right[0].getRRect();
  // Mirroring maps pixel 0 to the last column, so x becomes cols - 1 - x, without the -1 only if
  // pixels were counted from their edges. The angle changes its sign for the same reason, while y
  // and the size stay.
  EXPECT_FLOAT_EQ(r.center.x, static_cast<float>(astronaut_.cols - 1) - l.center.x);
  EXPECT_FLOAT_EQ(r.center.y, l.center.y);
  EXPECT_EQ(r.size, l.size);
  EXPECT_EQ(r.angle, -l.angle);
  EXPECT_EQ(r.size.width, r.size.height) << "a square around the head";
  apiException* e = nullptr;
  EXPECT_EQ(make("right_profile", uld())->getType(&e), 2);
}

TEST_F(FldCapturer, ManualCaptureAndNullImagesAreRefused) {
  const auto capturer = make("left_profile", kRfd);
  // 64 by 64 pixels of three bytes, a complete image, so that the refusal cannot be blamed on the
  // input.
  const std::vector<unsigned char> pixels(64 * 64 * 3, 100);
  // Two points of x, y and z each; the 2 in the call below counts points, not numbers.
  const float points[] = {10, 10, 0, 30, 10, 0};
  const std::string text = "Capturer::manualCapture not supported for this capturer";
  apiException* e = nullptr;
  EXPECT_EQ(capturer->manualCapture(pixels.data(), 64, 64, 2, false, -1, -1, -1, -1, 10, 10, 30,
                                    10, &e),
            nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message.rfind(plainError(text, 0xf882d67c), 0), 0u) << e->message;
  apiObject_destructor(e);
  // The overload with a list of points has a code of its own, which tells the two refusals apart.
  EXPECT_EQ(
      capturer->manualCapture(pixels.data(), 64, 64, 2, false, -1, -1, -1, -1, points, 2, &e),
      nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xa695f6dcu);
  apiObject_destructor(e);
  // Calls the protected capture directly, as the entry points take pixels and not an image
  // pointer.
  EXPECT_EQ(vud::testing::rassertOf([&] { Access::capture(*capturer, nullptr); }),
            std::make_pair(0x643eccabu,
                           std::string("Assertion 'image' failed, error code: 0x643eccab.")));
}

// --- run-time settings -------------------------------------------------------------

TEST_F(FldCapturer, RuntimeSettingsAreCheckedThenHandedOn) {
  const auto capturer = make("left_profile", uld());
  // A reference to the detector inside the capturer, so the test can see whether an accepted value
  // arrived and whether a refused one left things alone.
  const auto& uld_detector = dynamic_cast<vud::UldAdapter&>(
      *dynamic_cast<vud::CombinedFaceAndLandmarksDetector&>(Access::detector(*capturer))
           .faceDetector());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double value;
    uint32_t code;  // 0: accepted
    const char* why;
  };
  // The rows run in this order on one capturer, and their effects add up. Whole-number settings
  // are cut before the check, so a max_size of 0.9 counts as 0 and is refused while 1.9 sets 1.
  // Thresholds have to lie strictly between 0 and 1. NaN is refused for all five names tried.
  const Case cases[] = {
      {"max_size", 0.9, 0x579b4117, "truncated to 0"},
      {"max_size", 1.9, 0, "sets 1"},
      {"max_size", 1e12, 0, "beyond the int range"},
      {"scale_factor", 1.0, 0xde68dbd5, "not above 1"},
      {"score_threshold", 0, 0xc73da2ac, "threshold 0"},
      {"score_threshold", 1, 0xc73da2ac, "threshold 1"},
      {"lbf_threshold", 0.5, 0, "a threshold by either name"},
      {"MIN_SIZE", 30, 0x5bab8758, "names match exactly"},
      {"min_size", 0, 0xfb1ca83a, "min_size 0"},
      {"min_neighbors", 0.5, 0x9e691eb6, "min_neighbors truncated to 0"},
      {"min_size", nan, 0xfb1ca83a, "not a number"},
      {"max_size", nan, 0x579b4117, "not a number"},
      {"min_neighbors", nan, 0x9e691eb6, "not a number"},
      {"scale_factor", nan, 0xde68dbd5, "not a number"},
      {"score_threshold", nan, 0xc73da2ac, "not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    apiException* e = nullptr;
    capturer->setParameter(c.name, c.value, &e);
    // A null error stands for an accepted value, matching the 0 in the table.
    EXPECT_EQ(e ? e->code : 0u, c.code) << (e ? e->message : "");
    if (e) apiObject_destructor(e);
  }
  // The last accepted max_size was 1e12, which is limited to the largest int. The NaN after it was
  // refused and changed nothing.
  EXPECT_EQ(uld_detector.maxFaceSize(), std::numeric_limits<int>::max());
  // Set by the lbf_threshold row: this detector takes the threshold under either name. The refused
  // score_threshold rows left it as it was.
  EXPECT_EQ(uld_detector.scoreThreshold(), 0.5f);

  apiException* e = nullptr;
  // Set again on its own, because in the table the 1 was overwritten by the row that follows it.
  capturer->setParameter("max_size", 1.9, &e);
  EXPECT_EQ(uld_detector.maxFaceSize(), 1);
  capturer->setParameter("score_threshold", 0.25, &e);
  EXPECT_EQ(uld_detector.scoreThreshold(), 0.25f);
  capturer->setParameter("MIN_SIZE", 30, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->message.rfind(plainError("Capturer::setParameter runtime changing parameter "
                                        "'MIN_SIZE' is not supported",
                                        0x5bab8758),
                             0),
            0u)
      << e->message;
  apiObject_destructor(e);
  // The pointer was just released. Cleared, it cannot make the next check pass by its old value.
  e = nullptr;
  capturer->setParameter("scale_factor", 1.0, &e);
  ASSERT_NE(e, nullptr);
  // Run-time refusals have a wording of their own, different from the one at construction, and
  // speak of param_value.
  EXPECT_EQ(e->message.rfind(withMessage("param_value > 1",
                                         "Capturer::setParameter: scale_factor must be greater "
                                         "than one",
                                         0xde68dbd5),
                             0),
            0u)
      << e->message;
  apiObject_destructor(e);
}

// Settings and resets from another thread while the head tracker captures:
// each waits for the capture under way.
TEST_F(FldCapturerMesh, SettingsBesideACaptureLoop) {
  const auto capturer = make("frontal", tracker() + kFldMeshMembers);
  constexpr int kCalls = 200;
  // The capturing thread and this one share the three counters below, so they are atomic.
  std::atomic<bool> done{false};
  std::atomic<int> captures{0};
  std::atomic<int> bad_ids{0};
  // Captures without pause until told to stop. The face has to keep a valid id although resets
  // keep arriving between the captures.
  std::thread capturing([&] {
    while (!done.load()) {
      const Frame frame = engine_testing::captureRaw(*capturer, astronaut_);
      for (size_t i = 0; i < frame.size(); ++i)
        if (frame[i].getID() < 0) ++bad_ids;
      ++captures;
    }
  });
  int refused = 0;
  for (int i = 0; i < kCalls; ++i) {
    apiException* e = nullptr;
    // The tracker takes no setting: refused after the capturer's check.
    capturer->setParameter("min_neighbors", 3, &e);
    if (e) {
      // Adds 1 only for the tracker's own refusal. The value 3 passes the capturer's check, so at
      // the end the count has to equal the number of calls.
      refused += e->code == 0x8afb9bd0u;
      apiObject_destructor(e);
    }
    e = nullptr;
    capturer->resetHistory(&e);
    // Not a fatal check: leaving the test here would destroy a thread that is still joinable,
    // which ends the program.
    EXPECT_EQ(e, nullptr);
    if (e) apiObject_destructor(e);
    // Every 20th turn waits for one more capture to finish. Without it all 200 calls could be over
    // before the thread has captured anything; with it they are spread over at least ten captures.
    if (i % 20 == 0) {
      const int seen = captures.load();
      while (captures.load() == seen) std::this_thread::yield();
    }
  }
  // The thread leaves its loop after the capture it is in. It is joined before the counters are
  // read, so they are final.
  done = true;
  capturing.join();
  EXPECT_EQ(refused, kCalls);
  EXPECT_EQ(bad_ids.load(), 0);
  EXPECT_GT(captures.load(), 0);
}

// --- "static_face" -------------------------------------------------------------

std::string staticFace(int image_width, int image_height, cv::Rect rect) {
  // The numbers are written as they are, negative ones and empty rectangles included, because the
  // tests use them to provoke refusals.
  return "<detector_type>static_face</detector_type><image_width>" + std::to_string(image_width) +
         "</image_width><image_height>" + std::to_string(image_height) +
         "</image_height><rect_x>" + std::to_string(rect.x) + "</rect_x><rect_y>" +
         std::to_string(rect.y) + "</rect_y><rect_width>" + std::to_string(rect.width) +
         "</rect_width><rect_height>" + std::to_string(rect.height) + "</rect_height>\n";
}

// Reaches the face detector as its own class. Both casts are by reference, so a capturer built
// with another detector throws std::bad_cast. The result lives only as long as the capturer.
template <typename Detector>
Detector& faceDetectorOf(CapturerImpl& capturer) {
  return dynamic_cast<Detector&>(
      *dynamic_cast<vud::CombinedFaceAndLandmarksDetector&>(Access::detector(capturer))
           .faceDetector());
}

TEST_F(FldCapturer, StaticFaceSettings) {
  // Accepted rectangles are kept as given, even partly outside the image.
  for (const cv::Rect rect : {cv::Rect(600, 400, 100, 100), cv::Rect(-20, 0, 30, 10)}) {
    // Part of the rectangle has to lie in the image, not all of it. (600, 400, 100, 100) still
    // covers 40 by 80 pixels of 640 by 480, and (-20, 0, 30, 10) covers 10 by 10.
    const auto capturer = make("frontal", staticFace(640, 480, rect) + kFldFdaMembers);
    const auto& detector = faceDetectorOf<vud::StaticFaceDetector>(*capturer);
    EXPECT_EQ(detector.faceRect(), rect);
    EXPECT_EQ(detector.imageSize(), cv::Size(640, 480));
  }

  const std::string all = staticFace(640, 480, {10, 10, 50, 50}) + kFldFdaMembers;
  // The overlap has to have an area. A rectangle that starts at x 640, or ends at y 0, only
  // touches the image and is refused.
  const std::string out = withMessage("(image_rect & face_rect).area() > 0",
                                      "error creating Capturer: face rect out of image", 0xa577d40a);
  // The image size is checked first, width before height, then the rectangle's size, then the
  // overlap. An image_width of -1 therefore hides the rect_x that lies outside, and a rect_height
  // of 0.9 is cut to 0.
  const Refusal cases[] = {
      {"frontal", staticFace(640, 480, {640, 0, 10, 10}), {}, 0xa577d40a, out, "right of it"},
      {"frontal", staticFace(640, 480, {0, -10, 10, 10}), {}, 0xa577d40a, out, "touching above"},
      // Every key absent: the checks' order shows.
      {"frontal",
       "<detector_type>static_face</detector_type>",
       {},
       0x672a4541,
       wrongValue("image_width > 0", "image_width", "greater than 0", 0x672a4541),
       "nothing"},
      {"frontal", "<detector_type>static_face</detector_type><image_width>640</image_width>", {},
       0x8a6e4e65, wrongValue("image_height > 0", "image_height", "greater than 0", 0x8a6e4e65),
       "width only"},
      {"frontal", all, {{"rect_width", 0}, {"rect_height", 0}}, 0x22ed44c4,
       wrongValue("rect_width > 0", "rect_width", "greater than 0", 0x22ed44c4), "no rectangle"},
      {"frontal", all, {{"rect_height", 0.9}}, 0x83f742df,
       wrongValue("rect_height > 0", "rect_height", "greater than 0", 0x83f742df),
       "height truncated to 0"},
      {"frontal", all, {{"image_width", -1}, {"rect_x", -100}}, 0x672a4541, "", "width -1 first"},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.why);
    expectRefusal(r, refusal(r.type, r.rest, r.overrides));
  }
}

TEST_F(FldCapturer, StaticFaceGivesItsRectangleWhateverThePicture) {
  // Its centre is (200 + 120, 100 + 120), the (320, 220) expected below.
  const cv::Rect rect(200, 100, 240, 240);
  const auto capturer = make("frontal", staticFace(640, 480, rect) + kFldFdaMembers);
  cv::Mat astronaut;
  // Brought to the configured 640 by 480, since the detector refuses any other size.
  cv::resize(astronaut_, astronaut, cv::Size(640, 480));
  // A black picture and one with a face: the box has to be the same, as the detector never looks
  // for anything.
  for (const cv::Mat& picture : {cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(0)), astronaut}) {
    const Frame frame = engine_testing::captureRaw(*capturer, picture);
    ASSERT_EQ(frame.size(), 1u);
    const RawSample& sample = frame[0];
    EXPECT_EQ(sample.getRRect().center, cv::Point2f(320, 220));
    EXPECT_EQ(sample.getRRect().size, cv::Size2f(240, 240));
    EXPECT_EQ(sample.getRRect().angle, 0);
    // No id and no score are known for a face that was not searched for; the sample carries -1 and
    // 0.
    EXPECT_EQ(sample.getID(), -1);
    apiException* e = nullptr;
    EXPECT_EQ(static_cast<const RawSampleImpl&>(sample).getScore(&e), 0.0f);
    const VudKeyPoints& k = sample.getKeypoints();
    EXPECT_EQ(k.points_source, VudKeyPoints::PS_FDA);
    // The fitter runs on the box even when there is only black in it.
    EXPECT_FALSE(k.points.empty());
  }

  // A picture of another size: refused by the detector, wrapped by the
  // entry point.
  const cv::Mat turned(640, 480, CV_8UC3, cv::Scalar::all(0));
  // cv::Mat takes rows first, so this picture is 480 wide and 640 high. Both sides are wrong, and
  // the width is the one reported.
  EXPECT_EQ(
      vud::testing::rassertOf([&] { Access::capture(*capturer, wrapPicture(turned)); }),
      std::make_pair(0xf7514dfdu,
                     std::string("Assertion 'image->cols == _image_size.width' failed, error "
                                 "code: 0xf7514dfd.")));
  std::vector<void*> raw;
  apiException* e = nullptr;
  capturer->capture(turned.data, turned.cols, turned.rows, 2, false, -1, -1, -1, -1, &raw,
                    &deze::stl_wraps::assign_pointers_vector_func, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xf7514dfdu);
  // The entry point keeps the detector's code and adds its own as the wrap code in the text.
  EXPECT_NE(e->message.find("wrap code: 0x0079b9e5."), std::string::npos) << e->message;
  apiObject_destructor(e);
  EXPECT_TRUE(raw.empty());
}

TEST_F(FldCapturer, StaticFaceDetectorKeepsACallersObject) {
  // Used without a capturer, because the objects passed in are of interest here. The rectangle
  // begins left of the image and has to come back uncut.
  vud::StaticFaceDetector detector({64, 48}, {-5, 10, 20, 30});
  const auto image = wrapPicture(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(9)));
  // Three objects go in and one has to come out, so the list is resized and its first object
  // reused.
  std::vector<vud::VudFaceDetector::VudObject> objects(3);
  objects[0].id = 7;
  objects[0].score = 0.5f;
  objects[0].eyes_flag = true;
  objects[0].angle_flag = true;
  objects[0].angle = 12;
  ASSERT_TRUE(detector.detect(image, objects));
  ASSERT_EQ(objects.size(), 1u);
  // The id, the rectangle and the eyes flag are written anew; the score and the angle are left as
  // the caller had them.
  EXPECT_EQ(objects[0].id, -1);
  EXPECT_EQ(objects[0].rect, cv::Rect(-5, 10, 20, 30));
  EXPECT_FALSE(objects[0].eyes_flag);
  EXPECT_EQ(objects[0].score, 0.5f) << "the caller's";
  EXPECT_EQ(objects[0].angle, 12);
  // With an empty list the object is a new one and shows the default values where the caller's
  // stood before.
  objects.clear();
  ASSERT_TRUE(detector.detect(image, objects));
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].score, 0.0f);
  EXPECT_FALSE(objects[0].angle_flag);
  // One row too many with the right width, so this reaches the check on the height.
  const auto taller = wrapPicture(cv::Mat(49, 64, CV_8UC3, cv::Scalar::all(9)));
  EXPECT_EQ(vud::testing::rassertOf([&] { detector.detect(taller, objects); }).first, 0xaf6638fcu);
}

TEST_F(FldCapturer, StaticFaceTakesNoSettingsAndResets) {
  const auto capturer = make("frontal", staticFace(640, 480, {0, 0, 100, 100}) + kFldFdaMembers);
  apiException* e = nullptr;
  // 0 is refused by the capturer before the detector is asked, although the detector would refuse
  // any value.
  capturer->setParameter("min_size", 0, &e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xfb1ca83au) << "the capturer's own check first";
  apiObject_destructor(e);
  e = nullptr;
  for (const char* name : {"min_size", "max_size", "min_neighbors", "scale_factor", "lbf_threshold"}) {
    SCOPED_TRACE(name);
    // The value has to pass the capturer's own check for the detector to be reached. 30 does for
    // sizes, neighbours and scale, but a threshold has to be below 1. The name is compared as a
    // std::string, as comparing the pointers would not compare the text.
    capturer->setParameter(name, name == std::string("lbf_threshold") ? 0.5 : 30, &e);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->message.rfind(plainError("static capturer has no parameters to set in runtime",
                                          0x063749b4),
                               0),
              0u)
        << e->message;
    apiObject_destructor(e);
    e = nullptr;
  }
  // Unlike a setting, a reset is accepted even though there is nothing to forget.
  capturer->resetHistory(&e);
  EXPECT_EQ(e, nullptr);
}

// Fixes the numbers of the profile box with a face whose place is known exactly, for both sides.
TEST_F(FldCapturer, ProfileBoxesAroundAStaticFace) {
  const cv::Mat picture(480, 640, CV_8UC3, cv::Scalar::all(60));
  const std::string members = staticFace(640, 480, {80, 35, 40, 30});
  const Frame left = engine_testing::captureRaw(*make("left_profile", members), picture);
  ASSERT_EQ(left.size(), 1u);
  // The face is 40 wide with its centre at (100, 50). The box moves by 0.45 of the width to the
  // right and 0.25 up, to (118, 40), and its side is 2.1 times the width, 84.
  EXPECT_EQ(left[0].getRRect().center, cv::Point2f(118, 40));
  EXPECT_EQ(left[0].getRRect().size, cv::Size2f(84, 84));
  EXPECT_EQ(left[0].getRRect().angle, 0);
  const Frame right = engine_testing::captureRaw(*make("right_profile", members), picture);
  ASSERT_EQ(right.size(), 1u);
  // The same box found in the mirror image and turned back: 639 - 118 = 521.
  EXPECT_EQ(right[0].getRRect().center, cv::Point2f(521, 40));
  EXPECT_EQ(right[0].getRRect().size, cv::Size2f(84, 84));
}

// --- the cascades ---------------------------------------------------------------

// OpenCV's cascade `name` linked into the test engine root under its own
// name; the "cascade" member naming it.
std::string cascadeMember(const std::string& sdk_dir, const std::string& name,
                          const char* key = "cascade") {
  namespace fs = std::filesystem;
  // create_symlink throws when the link is already there, so a cascade that was linked before in
  // the same root is left alone.
  if (!fs::exists(sdk_dir + name)) fs::create_symlink(engine_testing::cascadeFile(name), sdk_dir + name);
  return std::string("<") + key + ">" + name + "</" + key + ">";
}

// cascadeFinds() repeats these numbers in its direct search, as it does those of kProfileSearch.
// They have to be changed together, or the comparison with the detector loses its meaning.
const std::string kCascadeSearch =
    "<min_neighbors>5</min_neighbors><min_size>60</min_size><max_size>600</max_size>\n";
// The profile cascade finds the astronaut's turned face only so.
const std::string kProfileSearch =
    "<min_neighbors>2</min_neighbors><min_size>30</min_size><max_size>600</max_size>\n";
const char kFrontalCascade[] = "haarcascade_frontalface_default.xml";

// What the cascade finds with the settings of kCascadeSearch, or those of
// kProfileSearch (the scale factor is the detectors' own, 1.1).
std::vector<cv::Rect> cascadeFinds(const std::string& file, const cv::Mat& picture,
                                   bool profile = false) {
  // A second classifier on the same file, searched by OpenCV alone. Its boxes are what the
  // capturer's have to agree with.
  cv::CascadeClassifier cascade(file);
  EXPECT_FALSE(cascade.empty()) << file;
  cv::Mat grey;
  // The cascade is run on grey values, made from the BGR order in which imread stores a picture.
  cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  std::vector<cv::Rect> found;
  if (profile)
    cascade.detectMultiScale(grey, found, 1.1, 2, cv::CASCADE_SCALE_IMAGE, {30, 30}, {600, 600});
  else
    cascade.detectMultiScale(grey, found, 1.1, 5, cv::CASCADE_SCALE_IMAGE, {60, 60}, {600, 600});
  return found;
}

TEST_F(FldCapturer, CascadeRefusals) {
  const std::string sdk = scratch_.sdkDir();
  const std::string face = cascadeMember(sdk, kFrontalCascade);
  const std::string missing = "<cascade>missing.xml</cascade>";
  // The assertion's expression is the same for all cascade detectors; the code tells which builder
  // refused.
  const auto notOpened = [](const char* message, uint32_t c) {
    return withMessage("!face_detector->empty()", message, c);
  };
  const char* cascade = "error creating Capturer: cascade not opened";
  const std::string common = kCascadeSearch + kFldFdaMembers;
  // A missing file and a folder both count as a cascade that was not opened, while an absent key
  // and an empty one count as not specified. cvc and cvc_tracker share one code. In the row
  // without cascade2 the first cascade is missing as well, yet the key is reported, so both keys
  // are read before a file is opened.
  const Refusal cases[] = {
      {"frontal", "<detector_type>cc</detector_type>" + missing + common, {}, 0xac20a618,
       notOpened(cascade, 0xac20a618), "cc: no such file"},
      {"frontal", "<detector_type>cc</detector_type><cascade>conf</cascade>" + common, {},
       0xac20a618, "", "cc: a folder"},
      {"frontal", "<detector_type>cc</detector_type><cascade></cascade>" + common, {}, 0x1d22dfd6,
       notSpecified("cascade"), "cc: empty key"},
      {"frontal", "<detector_type>cc</detector_type>" + common, {}, 0x1d22dfd6,
       notSpecified("cascade"), "cc: no key"},
      {"left_profile", "<detector_type>profile</detector_type>" + missing + kCascadeSearch, {},
       0xa8962eb3, notOpened(cascade, 0xa8962eb3), "profile"},
      {"frontal", "<detector_type>cvc</detector_type>" + missing + common, {}, 0x9c5d2410,
       notOpened(cascade, 0x9c5d2410), "cvc"},
      {"frontal", "<detector_type>cvc_tracker</detector_type>" + missing + common, {}, 0x9c5d2410,
       "", "cvc_tracker"},
      // Refused before any cascade is loaded: the first one is missing too.
      {"frontal", "<detector_type>cc2</detector_type>" + missing + common, {}, 0x1d22dfd6,
       notSpecified("cascade2"), "cc2: no cascade2"},
      {"frontal",
       "<detector_type>cc2</detector_type>" + face + "<cascade2>missing.xml</cascade2>" + common,
       {},
       0x9f88ecc2,
       notOpened("error creating Capturer: cascade or cascade2 not opened", 0x9f88ecc2),
       "cc2: cascade2 missing"},
      {"frontal", "<detector_type>cc</detector_type>" + face + common, {{"max_size", 60}},
       0x86ad08c7, "", "common options still checked"},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.why);
    expectRefusal(r, refusal(r.type, r.rest, r.overrides));
  }
}

TEST_F(FldCapturerMesh, CascadeFindsTheAstronaut) {
  const std::string members = "<detector_type>cc</detector_type>" +
                              cascadeMember(scratch_.sdkDir(), kFrontalCascade) + kCascadeSearch +
                              kFldMeshMembers;
  const auto capturer = make("frontal", members);
  // The settings are read back from the detector first, so that a wrong box further down cannot
  // come from a lost setting.
  const auto& detector = faceDetectorOf<vud::CascadeClassifierFaceDetector>(*capturer);
  EXPECT_EQ(detector.minNeighbors(), 5);
  EXPECT_EQ(detector.minFaceSize(), 60);
  EXPECT_EQ(detector.maxFaceSize(), 600);

  const Frame frame = engine_testing::captureRaw(*capturer, astronaut_);
  ASSERT_EQ(frame.size(), 1u);
  const std::vector<cv::Rect> direct =
      cascadeFinds(engine_testing::cascadeFile(kFrontalCascade), astronaut_);
  ASSERT_EQ(direct.size(), 1u);
  const cv::Rect box = direct[0];
  const cv::RotatedRect rrect = frame[0].getRRect();
  // A frontal box is passed on as the cascade found it. Centre and size are exact, because halves
  // are represented exactly in a float.
  EXPECT_EQ(rrect.center, (cv::Point2f(box.tl()) + cv::Point2f(box.br())) * 0.5f);
  EXPECT_EQ(rrect.size, cv::Size2f(box.size()));
  const VudKeyPoints& k = frame[0].getKeypoints();
  EXPECT_EQ(k.points.size(), 470u);
  // The mesh is fitted in the cascade's box here, not in a network's, and still has to hit both
  // eyes.
  expectEyesInTheCascadesEyes(k, box, astronaut_);

  // No face: no sample.
  const cv::Mat chelsea = cv::imread(pictures_ + "/chelsea.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(chelsea.empty());
  EXPECT_EQ(engine_testing::captureRaw(*capturer, chelsea).size(), 0u);
}

TEST_F(FldCapturer, VerifiedCascadeFindsTheAstronaut) {
  const std::string sdk = scratch_.sdkDir();
  const auto capturer =
      make("frontal", "<detector_type>cc2</detector_type>" + cascadeMember(sdk, kFrontalCascade) +
                          cascadeMember(sdk, "haarcascade_frontalface_alt2.xml", "cascade2") +
                          kCascadeSearch + kFldFdaMembers);
  // Read through the detector's own class, which also proves that cc2 does not end up as the plain
  // cascade detector.
  EXPECT_EQ(faceDetectorOf<vud::CascadeClassifierFaceDetector2>(*capturer).minNeighbors(), 5);
  const Frame frame = engine_testing::captureRaw(*capturer, astronaut_);
  ASSERT_EQ(frame.size(), 1u);
  const std::vector<cv::Rect> direct =
      cascadeFinds(engine_testing::cascadeFile(kFrontalCascade), astronaut_);
  ASSERT_EQ(direct.size(), 1u);
  // The box is the one the first cascade finds by itself. The second cascade takes part but does
  // not move or resize it.
  EXPECT_EQ(frame[0].getRRect().boundingRect2f(), cv::Rect2f(direct[0]));
}

TEST_F(FldCapturer, ProfileCascadeBoxesAroundTheHead) {
  const char* name = "haarcascade_profileface.xml";
  const auto capturer = make("left_profile", "<detector_type>profile</detector_type>" +
                                                 cascadeMember(scratch_.sdkDir(), name) +
                                                 kProfileSearch);
  // Taken from kProfileSearch, so the expected boxes are computed below with 2 neighbours as well.
  EXPECT_EQ(faceDetectorOf<vud::VideoCascadeDetector>(*capturer).minNeighbors(), 2);
  cv::Mat mirrored;
  cv::flip(astronaut_, mirrored, 1);
  // Either picture may give no find, and the comparison then passes without comparing anything.
  // The sum over both is checked at the end.
  size_t seen = 0;
  for (const cv::Mat& picture : {astronaut_, mirrored}) {
    std::vector<cv::Rect> expected = cascadeFinds(engine_testing::cascadeFile(name), picture, true);
    const Frame frame = engine_testing::captureRaw(*capturer, picture);
    ASSERT_EQ(frame.size(), expected.size());
    seen += expected.size();
    for (size_t i = 0; i < frame.size(); ++i) {
      const cv::RotatedRect r = frame[i].getRRect();
      // The samples may come in another order than the direct search, so a matching box is looked
      // for among all of them.
      const auto match = std::find_if(expected.begin(), expected.end(), [&](const cv::Rect& b) {
        const float w = static_cast<float>(b.width);
        const cv::Point2f c = (cv::Point2f(b.tl()) + cv::Point2f(b.br())) * 0.5f;
        // The box around the head, from the width of the find: 0.45 to the right, 0.25 up and a
        // side of 2.1. A find 100 wide moves by 45 and 25 pixels and becomes 210 on each side. The
        // limit of a thousandth of a pixel only allows for float rounding.
        return std::abs(r.center.x - (c.x + 0.45f * w)) < 1e-3f &&
               std::abs(r.center.y - (c.y - 0.25f * w)) < 1e-3f &&
               std::abs(r.size.width - 2.1f * w) < 1e-3f && r.size.height == r.size.width;
      });
      EXPECT_NE(match, expected.end()) << r.center << r.size;
      // A profile gets no landmarks, and asking its sample for them throws instead of returning an
      // empty set.
      EXPECT_THROW(frame[i].getKeypoints(), std::exception)
          << "no key points";
    }
  }
  EXPECT_GT(seen, 0u) << "the profile cascade finds something to compare";
}

// --- "pb_fd" ---------------------------------------------------------------------

TEST_F(FldCapturerMesh, ProcessingBlockDetectorFindsTheAstronaut) {
  // The members of this detector give no path_to_lib_dir, so the runtime's file is named here,
  // before the capturer is built.
  vud::cnn::AdapterONNX::setONNXDllPath(lib_ + "/libonnxruntime.so");
  // min_size 200 runs the block's one-network level.
  const auto capturer = make("frontal",
                             "<detector_type>pb_fd</detector_type><modification>uld</modification>"
                             "<confidence_threshold>0.7</confidence_threshold>"
                             "<iou_threshold>0.2</iou_threshold>"
                             "<coarse_confidence_threshold>0.3</coarse_confidence_threshold>"
                             "<min_size>200</min_size>" +
                                 kFldMeshMembers);
  // The cast inside faceDetectorOf is the check: it throws if the capturer holds another detector.
  EXPECT_NO_THROW(faceDetectorOf<ProcessingBlockFaceDetector>(*capturer));
  const Frame frame = engine_testing::captureRaw(*capturer, astronaut_);
  ASSERT_EQ(frame.size(), 1u);
  // The astronaut's face lies about (179, 63) - (269, 173).
  const cv::Rect box = frame[0].getRRect().boundingRect();
  // All four edges are held to five pixels, so a box of the right centre but the wrong size fails
  // too.
  EXPECT_NEAR(box.x, 179, 5);
  EXPECT_NEAR(box.y, 63, 5);
  EXPECT_NEAR(box.br().x, 269, 5);
  EXPECT_NEAR(box.br().y, 173, 5);
  const VudKeyPoints& k = frame[0].getKeypoints();
  EXPECT_EQ(k.points.size(), 470u);
  EXPECT_TRUE(box.contains(eye(k, VudKeyPoints::FF_LEFT_EYE)));
  apiException* e = nullptr;
  // No sample may come below the configured confidence_threshold.
  EXPECT_GE(static_cast<const RawSampleImpl&>(frame[0]).getScore(&e), 0.7f);

  const cv::Mat chelsea = cv::imread(pictures_ + "/chelsea.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(chelsea.empty());
  EXPECT_EQ(engine_testing::captureRaw(*capturer, chelsea).size(), 0u) << "a cat, no face";
}

// --- "cc4" -------------------------------------------------------------------------

const std::string kCc4 =
    "<detector_type>cc4</detector_type>"
    "<lbf_detector_file>share/engine_detectors/lbf/detector.bin</lbf_detector_file>"
    "<min_neighbors>3</min_neighbors><min_size>20</min_size><max_size>1000</max_size>\n";

// The same settings as for cc4_with_angles are refused here with codes of their own, which shows
// the two builders check separately.
TEST_F(FldCapturer, LbfDetectorFileRefusals) {
  const std::string base = kCc4 + kDoubleLbf;
  const std::string scale = wrongValue("scale_factor > 1", "scale_factor", "greater than 1",
                                       0x7692885e);
  const std::string one_face = wrongValue("one_face == \"true\" || one_face == \"false\"",
                                          "one_face", "`true` or `false", 0x85c1450a);
  // scale_factor is checked as a float. 1.00000001 is above 1 as a double, but the next float
  // above 1 is about 1.00000012, so it becomes 1 and is refused. The row with 1.1 is accepted,
  // hence its code 0. "True" with a capital is refused like a number.
  const Refusal cases[] = {
      {"frontal", base, {{"scale_factor", 1.0}}, 0x7692885e, scale, "scale_factor 1"},
      {"frontal", base, {{"scale_factor", 1.00000001}}, 0x7692885e, scale, "1 as a float"},
      {"frontal", base, {{"scale_factor", 1.1}}, 0, "", "scale_factor 1.1"},
      {"frontal", base + "<one_face>True</one_face>", {}, 0x85c1450a, one_face, "True"},
      {"frontal", base + "<one_face>1</one_face>", {}, 0x85c1450a, one_face, "a number"},
      {"frontal", base, {{"lbf_original_size", 0}}, 0xe300d5cf,
       wrongValue("lbf_original_size > 0", "lbf_original_size", "greater than 0", 0xe300d5cf),
       "lbf_original_size 0"},
      {"frontal", "<detector_type>cc4</detector_type>" + kCascadeSearch + kDoubleLbf, {},
       0x1d22dfd6, notSpecified("lbf_detector_file"), "no file"},
      {"frontal", base, {{"min_neighbors", 0}}, 0x102c0055, "", "common options first"},
  };
  for (const Refusal& r : cases) {
    SCOPED_TRACE(r.why);
    expectRefusal(r, refusal(r.type, r.rest, r.overrides));
  }

  // A file that cannot be loaded fails in the detector's constructor.
  const std::string bad = scratch_.write("not_a_detector", "<a>1</a>");
  // The detector's own error for this file, taken without a capturer, to compare the other one
  // with.
  const auto own = vud::testing::rassertOf([&] {
    vud::CascadeClassifierFaceDetector4(bad, vud::detector::FaceDetector::DetectParams());
  });
  const auto through = refusal(
      "frontal", "<detector_type>cc4</detector_type><lbf_detector_file>conf/facerec/"
                 "not_a_detector.xml</lbf_detector_file>" +
                     kCascadeSearch + kDoubleLbf);
  // Guards the comparison below: two empty results would be equal as well.
  EXPECT_FALSE(own.second.empty()) << "the file is refused";
  // Code and text are the same, so the capturer passes the error on without wrapping it.
  EXPECT_EQ(through, own);
}

TEST_F(FldCapturer, LbfDetectorFileParameters) {
  using Params = vud::detector::FaceDetector::DetectParams;
  // Returns a copy of the settings, as the capturer and its detector are gone when the lambda
  // ends.
  const auto paramsOf = [&](const std::string& rest, const Overrides& overrides = {}) {
    const auto capturer = make("frontal", kCc4 + kDoubleLbf + rest, overrides);
    return faceDetectorOf<vud::CascadeClassifierFaceDetector4>(*capturer).getParams();
  };
  // Only the sizes and the neighbours come from the members. The rest are the values a
  // configuration gets when it leaves the keys out, including a scale factor of 1.2 and a window
  // of 22.
  const Params defaults = paramsOf("");
  EXPECT_EQ(defaults.min_size, cv::Size(20, 20));
  EXPECT_EQ(defaults.max_size, cv::Size(1000, 1000));
  EXPECT_EQ(defaults.min_neighbors, 3);
  EXPECT_EQ(defaults.scale_factor, 1.2f);
  EXPECT_EQ(defaults.threshold, 0.995f);
  EXPECT_EQ(defaults.original_size, cv::Size(22, 22));
  EXPECT_FALSE(defaults.one_face);
  EXPECT_FALSE(defaults.with_angles);
  EXPECT_EQ(defaults.base_angle, 0);

  // Values other than the defaults, so that a setting that was not passed on would show. 24.7 is
  // cut to 24 and used for both sides of the window.
  const Params given = paramsOf("<one_face>true</one_face>",
                                {{"scale_factor", 1.3}, {"lbf_threshold", 0.9},
                                 {"lbf_original_size", 24.7}});
  EXPECT_EQ(given.scale_factor, 1.3f);
  EXPECT_EQ(given.threshold, 0.9f);
  EXPECT_EQ(given.original_size, cv::Size(24, 24));
  EXPECT_TRUE(given.one_face);
  // The word false is accepted and does turn the flag off; it is not taken as set just because the
  // key is there.
  EXPECT_FALSE(paramsOf("<one_face>false</one_face>").one_face);
}

TEST_F(FldCapturer, LbfDetectorFileFindsTheDrawnFacesWithKeyPoints) {
  cv::Mat picture = engine_testing::backgroundPicture(640, 480);
  // With a side of 136 the patterns cover x from 60 to 196 and from 360 to 496, so their finds
  // cannot be merged into one.
  const std::vector<cv::Point2f> corners = {{60, 120}, {360, 150}};
  const float side = 136;
  for (const auto& corner : corners) engine_testing::drawPattern(picture, corner, side);
  const auto capturer = make("frontal", kCc4 + kDoubleLbf);
  const Frame found = engine_testing::captureRaw(*capturer, picture);
  // Exactly as many as were drawn: a stray find in the background or a double one on a pattern
  // would fail here.
  ASSERT_EQ(found.size(), corners.size());
  for (const auto& corner : corners) {
    const cv::Point2f centre = corner + cv::Point2f(side / 2, side / 2);
    // The finds have no promised order, so the one that lies within a quarter of the side, 34
    // pixels, is looked for.
    bool seen = false;
    for (size_t i = 0; i < found.size(); ++i) {
      if (cv::norm(found[i].getRRect().center - centre) >= side / 4) continue;
      seen = true;
      const VudKeyPoints& k = found[i].getKeypoints();
      EXPECT_EQ(k.points_source, VudKeyPoints::PS_LBF68_29);
      EXPECT_FALSE(k.points.empty());
    }
    EXPECT_TRUE(seen) << corner;
  }
}

// --- "cvc" and "cvc_tracker" ---------------------------------------------------------

TEST_F(FldCapturer, DetectionBasedTrackerByEitherName) {
  const std::string rest = cascadeMember(scratch_.sdkDir(), kFrontalCascade) + kCascadeSearch +
                           kFldFdaMembers;
  // Keeps both capturers alive together while their detectors are read.
  std::vector<std::unique_ptr<CapturerImpl>> capturers;
  for (const char* type : {"cvc", "cvc_tracker"})
    capturers.push_back(
        make("frontal", std::string("<detector_type>") + type + "</detector_type>" + rest));
  std::vector<cv2::DetectionBasedTracker::Parameters> params;
  for (const auto& capturer : capturers) {
    auto& detector = faceDetectorOf<vud::CvContribFaceDetector>(*capturer);
    EXPECT_FALSE(detector.empty());
    // Read from the tracker that does the work, not from the capturer's settings, so it shows what
    // arrived there.
    params.push_back(detector.tracker().getParameters());
  }
  for (const auto& p : params) {
    EXPECT_EQ(p.minObjectSize, 60);
    EXPECT_EQ(p.maxObjectSize, 600);
    EXPECT_EQ(p.minNeighbors, 5) << "set after construction";
    // Neither this nor the interval below is in the members; both are the builder's own choice.
    EXPECT_EQ(p.scaleFactor, 1.2);
    EXPECT_EQ(p.minDetectionInterval, 1000);
    // Held against the first capturer's value, as only agreement between the two names matters
    // here.
    EXPECT_EQ(p.maxTrackLifetime, params[0].maxTrackLifetime);
  }
}

// The tracker's clock held, so that one full-frame search feeds the whole
// clip; the detector is built as the builder builds it and swapped in.
TEST_F(FldCapturer, DetectionBasedTrackerKeepsTheFaceInPlace) {
  const vud::testing::TempDir dir;
  // Thirty frames of one unchanging picture, so any movement of the box comes from the tracker
  // itself.
  const std::vector<cv::Mat> frames = engine_testing::stillPictureClip(
      pictures_ + "/astronaut.png", "null", 30, dir.path() + "/astronaut.avi");
  ASSERT_EQ(frames.size(), 30u);

  const auto capturer = make("frontal", "<detector_type>cvc</detector_type>" +
                                            cascadeMember(scratch_.sdkDir(), kFrontalCascade) +
                                            kCascadeSearch + kFldFdaMembers);
  // Kept to prove that the detector made by hand below has the settings the builder would have
  // given it.
  const auto built =
      faceDetectorOf<vud::CvContribFaceDetector>(*capturer).tracker().getParameters();
  // The tracker searches whole frames on a thread of its own and by the clock. Holding the clock
  // and watching the worker makes the frame of the first find the same on each run.
  engine_testing::HeldClock clock;
  engine_testing::WorkerGate gate;
  auto detector = std::make_shared<vud::CvContribFaceDetector>(
      engine_testing::cascadeFile(kFrontalCascade).c_str(), 60, 600, 1000,
      vud::CvContribFaceDetector::BIGGER_FIRST, gate.seams(clock));
  // The constructor takes no number of neighbours, so it is set afterwards.
  detector->setMinNeighbors(5);
  const auto seamed = detector->tracker().getParameters();
  EXPECT_EQ(seamed.minObjectSize, built.minObjectSize);
  EXPECT_EQ(seamed.maxObjectSize, built.maxObjectSize);
  EXPECT_EQ(seamed.minNeighbors, built.minNeighbors);
  EXPECT_EQ(seamed.minDetectionInterval, built.minDetectionInterval);
  // From here on the captures use the seamed tracker; the capturer's fitter and the making of
  // samples stay as built.
  Access::replaceFaceDetector(*capturer, detector);

  // The first frame only starts the search, so there is nothing to show yet.
  EXPECT_EQ(engine_testing::captureRaw(*capturer, frames[0]).size(), 0u);
  // Waits until the worker has stored its result. Without it, the frame that picks the result up
  // would depend on thread timing.
  ASSERT_TRUE(gate.waitStored(1));
  const std::vector<cv::Rect> reference =
      cascadeFinds(engine_testing::cascadeFile(kFrontalCascade), frames[0]);
  ASSERT_EQ(reference.size(), 1u);

  // The search's result creates the object with frame 1; the tracker shows
  // it from the 6th update after that one, then in the same place.
  cv::Rect first;
  int id = -1;
  for (size_t k = 1; k < frames.size(); ++k) {
    SCOPED_TRACE(k);
    const Frame frame = engine_testing::captureRaw(*capturer, frames[k]);
    // The object is created with frame 1 and shown from the 6th update after it, which is frame 7.
    // Frames 1 to 6 therefore have to be empty, and from then on none may be.
    if (k < 7) {
      EXPECT_EQ(frame.size(), 0u);
      continue;
    }
    ASSERT_EQ(frame.size(), 1u);
    const cv::Rect box = frame[0].getRRect().boundingRect();
    apiException* e = nullptr;
    // The first frame with the face sets the box and the id that all later ones are compared with.
    if (id < 0) {
      first = box;
      id = frame[0].getID(&e);
      // The tracker's box need not equal the cascade's, but it has to cover its centre.
      EXPECT_TRUE(box.contains((reference[0].tl() + reference[0].br()) / 2)) << box;
      EXPECT_EQ(frame[0].getKeypoints().points_source, VudKeyPoints::PS_FDA);
    }
    EXPECT_EQ(frame[0].getID(&e), id);
    // The tracker refines the box inside the face region of each frame:
    // a few pixels of play, no drift.
    const cv::Point2f centre = (cv::Point2f(box.tl()) + cv::Point2f(box.br())) * 0.5f;
    const cv::Point2f first_centre = (cv::Point2f(first.tl()) + cv::Point2f(first.br())) * 0.5f;
    // Measured against the first box and not the previous one, so that small steps in one
    // direction would add up and fail. For a box 100 wide the centre may move 5 pixels and the
    // width may change by 10.
    EXPECT_LE(cv::norm(centre - first_centre), 0.05 * first.width) << box << first;
    EXPECT_NEAR(box.width, first.width, 0.1 * first.width) << box << first;
  }
  // The face was followed over all the frames from one search result; a second search could have
  // hidden a lost object by finding it again.
  EXPECT_EQ(gate.stored(), 1) << "one full-frame search";
}

}  // namespace deze::facerec::fld_capturer_test
