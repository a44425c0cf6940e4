/*
 * Turns a configuration into one ready face detector and runs it on images. The constructor
 * settles the capturer type first, because later steps depend on it, then picks a detector builder
 * by name; the builder checks its settings, loads the models with any landmark fitters and leaves
 * the result in `_fld`. Capture sends an image through that detector, reshapes the boxes of
 * profile faces, adds iris points for frontal ones if enabled, and builds samples from what was
 * found. Capture, history reset and run-time settings share one mutex, so the detector is neither
 * reset nor retuned by them in the middle of a detection.
 */
#include "capturer/fld_capturer.h"

#include <limits>
#include <sstream>
#include <utility>

#include <boost/optional.hpp>
#include <opencv2/core.hpp>

#include "capturer/fld_capturer_messages.h"
#include "capturer/network_detectors.h"
#include "detector/face_and_landmarks_detector.h"
#include "fitters/cnn_fitter.h"
#include "fitters/esr_fitter.h"
#include "fitters/iris_fitter.h"
#include "fitters/lbf_fitter.h"
#include "image/image_t.h"
#include "util/config_front.h"
#include "util/load_cnn_params.h"
#include "util/overridden_config.h"
#include "vardotracker/face_tracker_landmarks_detector.h"
#include "vardotracker/tracker_params.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

using vud::fitter::IFitter;
using vud::fitter::VudKeyPoints;
using FitterPtr = cv::Ptr<IFitter>;

using fld_messages::wrongValue;

const std::string kWrongParameter = "error creating Capturer: wrong parameter in config - ";

// Writes reals with every digit they need, so that get<float> and
// get<double> read them back bit-exact: the default translator's precision
// loses the last one.
template <typename Real>
struct ExactTranslator {
  using internal_type = std::string;
  using external_type = Real;

  // The classic locale keeps the decimal point a dot and leaves out digit grouping whatever the
  // global locale is. The precision is 9 digits for float and 17 for double, so 0.1f is written as
  // 0.100000001.
  boost::optional<std::string> put_value(Real value) const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(std::numeric_limits<Real>::max_digits10);
    out << value;
    return out.str();
  }
};

// The number of digits follows the type deduced from `value`: a setting narrowed to float first is
// stored with up to 9 digits, one passed on as a double with up to 17.
template <typename Real>
void putExact(FLDCapturer::ptree& tree, const char* key, Real value) {
  tree.put(key, value, ExactTranslator<Real>());
}

float readFloat(const OverriddenConfig& config, const char* key) {
  return static_cast<float>(config.getDouble(key));
}

constexpr const char kWrongFitterType[] = "error creating Capturer: wrong fitter_type";

// The sides of a profile sample's box against the detected width, and the
// head centre's shift from the detected face's centre.
constexpr double kProfileSide = 2.1;
// Both shifts are fractions of the detected width, not of the enlarged side, and hold for a left
// profile; `capture` mirrors the finished box for a right one.
constexpr double kProfileShiftX = 0.45;
constexpr double kProfileShiftY = 0.25;

// --- the load functions: one required text key each ---

std::string load_fitter_type(const OverriddenConfig& config) {
  return FLDCapturer::requiredText(config, "fitter_type");
}
std::string load_esr_file(const OverriddenConfig& config) {
  return FLDCapturer::requiredText(config, "esr_file");
}
std::string load_lbf_fitter1_file(const OverriddenConfig& config) {
  return FLDCapturer::requiredText(config, "lbf_fitter1_file");
}
std::string load_lbf_fitter2_file(const OverriddenConfig& config) {
  return FLDCapturer::requiredText(config, "lbf_fitter2_file");
}
std::string load_fda_file(const OverriddenConfig& config) {
  return FLDCapturer::requiredText(config, "fda_file");
}
std::string load_mesh_file(const OverriddenConfig& config) {
  return FLDCapturer::requiredText(config, "mesh_file");
}

}  // namespace

// Since a number reads as empty text, a key that holds a bare number is refused here just like an
// absent one.
std::string FLDCapturer::requiredText(const OverriddenConfig& config, const std::string& key) {
  std::string value = config.getString(key);
  if (value.empty()) {
    // All keys share one error code, so the key is put into both the expression and the message to
    // tell them apart: `esr_file` gives `!esr_file.empty()`.
    const std::string expression = "!" + key + ".empty()";
    vud::utils::rassert::failHint(expression.c_str(),
                                  "error creating Capturer: " + key + " not specified", "",
                                  0x1d22dfd6);
  }
  return value;
}

std::string FLDCapturer::load_cascade(const OverriddenConfig& config) {
  return FLDCapturer::requiredText(config, "cascade");
}

std::string FLDCapturer::load_lbf_detector_file(const OverriddenConfig& config) {
  return FLDCapturer::requiredText(config, "lbf_detector_file");
}

namespace {

// --- the fitters of "fitter_type" ---

// Which fitter types a builder takes; the others are refused with its code.
struct FitterTypes {
  // The tables below fill these fields by position, so reordering the flags would silently change
  // which fitters each builder accepts.
  bool esr, singlelbf, doublelbf, fda, mesh;
  uint32_t refusal;
};
constexpr FitterTypes kCombinedFitters{true, true, true, true, true, 0x1334456e};
// Neither of the single-model types `esr` and `singlelbf` is taken here.
constexpr FitterTypes kWithAnglesFitters{false, false, true, true, true, 0x5073501a};
// `doublelbf` is left out because it is the one type that makes two fitters, while the tracker is
// handed only the front of the list.
constexpr FitterTypes kTrackerFitters{true, true, false, true, true, 0xcf6eb68d};

struct Fitters {
  // A default-constructed value means no landmarks: an undefined source with an empty list.
  // Profile capturers pass exactly this to the combined detector.
  VudKeyPoints::PointsSource source = VudKeyPoints::PS_UNDEFINED;
  std::vector<FitterPtr> list;
};

Fitters makeFitters(const OverriddenConfig& config, const std::string& sdk_dir,
                    const FitterTypes& taken) {
  // Only the file keys of the chosen type are read, so a configuration need not name models for
  // the others. Each accepted branch adds at least one fitter and sets the matching source;
  // callers may therefore take the front of the list without a check.
  const std::string fitter_type = load_fitter_type(config);
  Fitters made;
  if (fitter_type == "esr" && taken.esr) {
    made.list.push_back(cv::makePtr<vud::fitter::EsrFitter>(sdk_dir + load_esr_file(config)));
    made.source = VudKeyPoints::PS_ESR;
  } else if (fitter_type == "singlelbf" && taken.singlelbf) {
    made.list.push_back(
        cv::makePtr<vud::fitter::LbfFitter>(sdk_dir + load_lbf_fitter1_file(config)));
    made.source = VudKeyPoints::PS_LBF29;
  } else if (fitter_type == "doublelbf" && taken.doublelbf) {
    made.list.push_back(
        cv::makePtr<vud::fitter::LbfFitter>(sdk_dir + load_lbf_fitter1_file(config)));
    // The list order matters to keep: the model of `lbf_fitter1_file` goes in first, that of
    // `lbf_fitter2_file` second.
    made.list.push_back(
        cv::makePtr<vud::fitter::LbfFitter>(sdk_dir + load_lbf_fitter2_file(config)));
    made.source = VudKeyPoints::PS_LBF68_29;
  } else if (fitter_type == "fda" && taken.fda) {
    made.list.push_back(cv::makePtr<vud::fitter::CNNFitter>(
        IFitter::FITTER_FDA, sdk_dir + load_fda_file(config), false, false));
    made.source = VudKeyPoints::PS_FDA;
  } else if (fitter_type == "mesh" && taken.mesh) {
    // Read for `mesh` alone; the `fda` branch passes a fixed false in the same place, so the key
    // has no effect there.
    const bool use_mobile_gpu = config.getInt("fitter_use_mobile_gpu") != 0;
    made.list.push_back(cv::makePtr<vud::fitter::CNNFitter>(
        IFitter::FITTER_MESH, sdk_dir + load_mesh_file(config), use_mobile_gpu, false));
    made.source = VudKeyPoints::PS_MESH;
  } else {
    // An unknown name and a known one that this builder does not take both end here. The message
    // is the same for all builders, and the code in `taken` shows which one refused.
    RERROR(taken.refusal, kWrongFitterType);
  }
  return made;
}

// --- run-time settings ---

// A check of setParameter with a message, its tested expression as text.
void checkSetting(bool accepted, const char* expression, uint32_t code, const char* message) {
  if (!accepted) vud::utils::rassert::failHint(expression, message, "", code);
}

}  // namespace

// --- construction ------------------------------------------------------------

FLDCapturer::FLDCapturer(const OverriddenConfig& config, const std::string& sdk_dir) {
  _iris_enabled = config.getInt("iris_enabled") != 0;

  // Must be settled before the iris model and the detector builders, which read `_type` to decide
  // whether landmarks are wanted and whether the tracker is allowed.
  const std::string capturer_type = config.getString("capturer_type");
  if (capturer_type == "frontal")
    _type = CAPTURER_TYPE_FRONTAL;
  else if (capturer_type == "left_profile")
    _type = CAPTURER_TYPE_LEFT_PROFILE;
  else if (capturer_type == "right_profile")
    _type = CAPTURER_TYPE_RIGHT_PROFILE;
  else
    RERROR(0x29ca2af4,
           wrongValue("capturer_type", "`frontal`, `left_profile` or `right_profile`"));

  // Before any detector: a failing iris model leaves nothing loaded.
  if (_type == CAPTURER_TYPE_FRONTAL && _iris_enabled) {
    // An unopened file reads as empty; the model load then fails.
    cv::FileStorage iris_config;
    openConfigFile(sdk_dir + config.getString("iris_config_filepath"), iris_config);
    const cv::FileNode node = iris_config["iris_file"];
    const std::string iris_file = sdk_dir + (node.isString() ? node.string() : std::string());
    // The load parameters come from the iris file itself, not from the capturer's configuration,
    // so the network settings of the face detector do not carry over to the iris model.
    const vud::cnn::LoadCNNParams params = vud::cnn::utils::makeLoadCNNParams(iris_config);
    RASSERT(!iris_file.empty(), 0x8a47181d);
    _iris_fitter =
        std::make_shared<vud::fitter::IrisFitter>(IFitter::FITTER_IRIS, iris_file, params, false);
  }

  // Kept for `capture`, which hands it to `makeRawSample` with each sample; detection itself does
  // not look at it.
  _downscale = config.getInt("downscale_rawsamples_to_preferred_size") != 0;

  // Names are matched exactly. Some pairs share a builder, such as `cvc` and `cvc_tracker`; the
  // network builder is also given the name itself, because it serves four kinds.
  const std::string detector_type = config.getString("detector_type");
  if (detector_type == "cc") {
    initCascadeClassifier(config, sdk_dir);
  } else if (detector_type == "profile") {
    initVideoCascadeDetector(config, sdk_dir);
  } else if (detector_type == "cvc" || detector_type == "cvc_tracker") {
    initCvContribFaceDetector(config, sdk_dir);
  } else if (detector_type == "cc2") {
    initCascadeClassifier2(config, sdk_dir);
  } else if (detector_type == "cc4") {
    initCascadeClassifierFaceDetector4(config, sdk_dir);
  } else if (detector_type == "static_face") {
    initStaticFaceDetector(config, sdk_dir);
  } else if (detector_type == "pb_fd") {
    initProcessingBlockFaceDetector(sdk_dir, config);
  } else if (detector_type == "refa" || detector_type == "rfd") {
    initNetworkDetector(detector_type, config, sdk_dir);
  } else if (detector_type == "blf" || detector_type == "uld") {
    // Checked before the network builder runs, so a bad thread count is refused before a model is
    // loaded. The two kinds differ only in the error code; `refa` and `rfd` go without this check.
    const int num_threads = config.getInt("num_threads");
    if (detector_type == "blf")
      RASSERT_HINT(num_threads > 0, 0x6e1b3c86, wrongValue("num_threads", "greater than 0"), "");
    else
      RASSERT_HINT(num_threads > 0, 0x85dbe76e, wrongValue("num_threads", "greater than 0"), "");
    initNetworkDetector(detector_type, config, sdk_dir);
  } else if (detector_type == "cc4_with_angles") {
    initLBFFaceDetectorWithAngles(config, sdk_dir);
  } else if (detector_type == "vud_tracker") {
    initFaceTrackerAndLandmarksDetector(config, sdk_dir);
  } else {
    RERROR(0x89dd94c8, "error creating Capturer: wrong detector_type");
  }
  // Holds every builder to its duty of setting `_fld`. The other methods dereference it without a
  // check of their own, so a new branch above must set it too.
  RASSERT(_fld, 0x0c9fd9c6);
}

FLDCapturer::~FLDCapturer() = default;

FLDCapturer::CommonOptions FLDCapturer::loadCommonOptions(const OverriddenConfig& config) {
  CommonOptions options;
  options.min_size = config.getInt("min_size");
  options.max_size = config.getInt("max_size");
  options.min_neighbors = config.getInt("min_neighbors");
  // The locals repeat the key names so that the tested expressions below read like the settings
  // they refer to.
  const int min_neighbors = options.min_neighbors;
  const int min_size = options.min_size;
  const int max_size = options.max_size;
  RASSERT_HINT(min_neighbors > 0, 0x102c0055, wrongValue("min_neighbors", "greater than 0"), "");
  RASSERT_HINT(min_size > 0, 0x602d46c1, wrongValue("min_size", "greater than 0"), "");
  // The comparison is strict: 40 and 40 are refused, 40 and 41 pass. With `min_size` already
  // positive, this also makes `max_size` positive.
  RASSERT_HINT(max_size > min_size, 0x86ad08c7, wrongValue("max_size", "greater than `min_size`"),
               "");
  return options;
}

OverriddenConfig FLDCapturer::getBlfConfig(bool use_second, const OverriddenConfig& first,
                                           const OverriddenConfig& second) {
  // Returns a copy of the chosen configuration, so overriding a parameter on the result goes to a
  // separate object from the argument.
  return use_second ? second : first;
}

// --- option loaders of the network detectors ---------------------------------

FLDCapturer::ptree FLDCapturer::loadSSDOptions(const OverriddenConfig& config,
                                               vud::cnn::LoadCNNParams& params) {
  // The common base of the network loaders: each of the others calls this first and adds its own
  // keys to the returned tree. A bad size or score is therefore reported before any setting
  // particular to one network.
  const float min_size = readFloat(config, "min_size");
  const float max_size = readFloat(config, "max_size");
  const float score_threshold = readFloat(config, "score_threshold");
  // Sizes given as numbers are taken as they are.
  if (!config.getString("min_size").empty() && !config.getString("max_size").empty()) {
    // A size given as a number reads as empty text, so one numeric size is enough to skip both
    // checks. For two text sizes the maximum must be strictly greater.
    RASSERT_HINT(min_size > 0, 0x9bc911e8, wrongValue("min_size", "greater than 0"), "");
    RASSERT_HINT(max_size > min_size, 0x33e7d0f1, wrongValue("max_size", "greater than min_size"),
                 "");
  }
  // Zero is allowed at this level. `loadBLFOptions` is stricter, since there the score must exceed
  // a positive coarse threshold.
  RASSERT_HINT(score_threshold >= 0, 0x6af90580, wrongValue("score_threshold", "at least 0"), "");
  // The second result of the loader, filled through the reference. In automatic BLF mode the
  // configuration passed in is the chosen file's view, so the load parameters come from there as
  // well.
  params = vud::cnn::utils::makeLoadCNNParams(config);

  ptree tree;
  putExact(tree, "min_size", min_size);
  putExact(tree, "max_size", max_size);
  putExact(tree, "score_threshold", score_threshold);
  return tree;
}

FLDCapturer::ptree FLDCapturer::loadRFDOptions(const OverriddenConfig& config,
                                               vud::cnn::LoadCNNParams& params) {
  ptree tree = loadSSDOptions(config, params);
  // The path is stored as configured, because this loader is not given the SDK directory.
  // `loadULDOptions` is the one loader that stores joined paths, so whoever reads the tree must
  // not treat them alike.
  tree.put("filepath", config.getString("rfd_detector_file"));
  return tree;
}

FLDCapturer::ptree FLDCapturer::loadREFAOptions(const OverriddenConfig& config,
                                                vud::cnn::LoadCNNParams& params) {
  ptree tree = loadSSDOptions(config, params);
  const float coarse_score_threshold = readFloat(config, "coarse_score_threshold");
  const std::string filepath = config.getString("refa_filepath");
  const std::string key_id = config.getString("refa_id");
  const float nms_iou_threshold = readFloat(config, "nms_iou_threshold");
  // Zero is refused for both thresholds, unlike `score_threshold`, which the common loader accepts
  // at 0.
  RASSERT_HINT(nms_iou_threshold > 0, 0x2becbc26, kWrongParameter + " nms_iou_threshold", "");
  RASSERT_HINT(coarse_score_threshold > 0, 0x5861c757, kWrongParameter + " coarse_score_threshold",
               "");
  putExact(tree, "coarse_score_threshold", coarse_score_threshold);
  tree.put("filepath", filepath);
  tree.put("key_id", key_id);
  putExact(tree, "nms_iou_threshold", nms_iou_threshold);
  // Stored straight from the double without passing through `readFloat`, so large limits keep
  // digits that a float would lose.
  putExact(tree, "memory_limit", config.getDouble("memory_limit"));
  return tree;
}

FLDCapturer::ptree FLDCapturer::loadULDOptions(const OverriddenConfig& config, std::string sdk_dir,
                                               vud::cnn::LoadCNNParams& params) {
  ptree tree = loadSSDOptions(config, params);
  const std::string parts[] = {config.getString("uld_part1_filepath"),
                               config.getString("uld_part2_filepath"),
                               config.getString("uld_part3_filepath")};
  const std::string key_ids[] = {config.getString("uld1_id"), config.getString("uld2_id"),
                                 config.getString("uld3_id")};
  const float coarse_score_threshold = readFloat(config, "coarse_score_threshold");
  const float nms_iou_threshold = readFloat(config, "nms_iou_threshold");
  const float mask_score_threshold = readFloat(config, "mask_score_threshold");
  // Only the exact value 1 turns this on. The other integer switches accept any nonzero value, so
  // a 2 that would enable them leaves this one off.
  const bool use_old_type_nms = config.getInt("use_old_type_nms") == 1;
  RASSERT_HINT(nms_iou_threshold > 0, 0x6a5e143f, kWrongParameter + " nms_iou_threshold", "");
  RASSERT_HINT(coarse_score_threshold > 0, 0x6eefba80, kWrongParameter + " coarse_score_threshold",
               "");
  RASSERT_HINT(mask_score_threshold > 0, 0x96ef80ba, kWrongParameter + " mask_score_threshold", "");
  // The array index counts from 0 and the tree keys from 1: `uld_part1_filepath` ends up as
  // `filepath1`, prefixed with the SDK directory, and `uld1_id` as `key_id1`. The order of the two
  // arrays must stay in step for each part to meet its own id.
  for (int i = 0; i < 3; ++i) tree.put("filepath" + std::to_string(i + 1), sdk_dir + parts[i]);
  for (int i = 0; i < 3; ++i) tree.put("key_id" + std::to_string(i + 1), key_ids[i]);
  putExact(tree, "coarse_score_threshold", coarse_score_threshold);
  putExact(tree, "nms_iou_threshold", nms_iou_threshold);
  putExact(tree, "mask_score_threshold", mask_score_threshold);
  tree.put("use_old_type_nms", use_old_type_nms);
  return tree;
}

FLDCapturer::ptree FLDCapturer::loadBLFOptions(const OverriddenConfig& config, std::string sdk_dir,
                                               vud::cnn::LoadCNNParams& params) {
  // --- the working view: the chosen file with the caller's overrides ---
  cv::FileStorage file_storage;
  // Without `blf_auto` the caller's configuration is used unchanged. `file_storage` is declared
  // outside the branch so that it stays alive for as long as this view is read.
  OverriddenConfig working = config;
  if (config.getInt("blf_auto") != 0) {
    const int min_face_size = config.getInt("min_face_size");
    const int resolution_width = config.getInt("resolution_width");
    // The front model is for faces wider than half the picture. At a width of 640 the limit is
    // 320: a `min_face_size` of 321 selects the front file, while exactly 320 selects the back
    // one.
    const float half_width = static_cast<float>(resolution_width) * 0.5f;
    const std::string name = static_cast<float>(min_face_size) > half_width
                                 ? config.getString("blf_front_config")
                                 : config.getString("blf_back_config");
    const std::string failure = openConfigFile(sdk_dir + name, file_storage);
    RASSERT_HINT(file_storage.isOpened(), 0x6f7885e2,
                 "Cannot open blf config '" + name + "'. System error description: " + failure, "");
    // Replaces the whole view, so from here on an entry of `config` counts only if it is among the
    // overrides copied below. That is why the file names and face size are read from `config`
    // before this point.
    working = OverriddenConfig(file_storage, 0, nullptr, nullptr);
    const OverriddenConfig::OverridenData overridden = config.getOverridenDataByPrefix("");
    for (int i = 0; i < overridden.count(); ++i)
      working.overrideParameter(overridden.names[i], overridden.values[i]);
  }

  // From here everything is read through `working`, not `config`; mixing the two would combine one
  // model's file with another's thresholds in automatic mode.
  ptree results = loadSSDOptions(working, params);
  results.put("filepath", working.getString("blf_detector_file"));
  results.put("key_id", working.getString("blf_id"));
  putExact(results, "coarse_score_threshold", working.getDouble("coarse_score_threshold"));
  putExact(results, "nms_iou_threshold", working.getDouble("nms_iou_threshold"));

  // The checks read the values back from the tree, so they test what the detector will be given.
  // Together they demand 0 < coarse < final: 0.4 with 0.6 passes, 0.6 with 0.4 does not, and a
  // `score_threshold` of 0 cannot pass.
  RASSERT_HINT(results.get<double>("coarse_score_threshold") > 0, 0xcb6725d1,
               wrongValue("coarse_score_threshold", "greater than 0"), "");
  RASSERT_HINT(
      results.get<double>("score_threshold") > results.get<double>("coarse_score_threshold"),
      0xd04ba25f, wrongValue("score_threshold", "greater than coarse_score_threshold"), "");
  RASSERT_HINT(results.get<double>("nms_iou_threshold") > 0, 0x6bffe83d,
               wrongValue("nms_iou_threshold", "greater than 0"), "");
  return results;
}

// --- detector builders ---------------------------------------------------------

void FLDCapturer::initCombinedFaceAndLandmarksDetector(
    std::shared_ptr<vud::VudFaceDetector> face_detector, const OverriddenConfig& config,
    const std::string& sdk_dir) {
  // The null check has to come first, since the next one dereferences the pointer.
  RASSERT(face_detector, 0xe57e57e4);
  RASSERT(!face_detector->empty(), 0x399f4c80);
  // Zero is accepted for either side here and in the tracker builder, whereas
  // `initLBFFaceDetectorWithAngles` insists on positive values.
  const cv::Size max_processed_size(config.getInt("max_processed_width"),
                                    config.getInt("max_processed_height"));
  RASSERT_HINT(max_processed_size.width >= 0, 0xaad95172,
               wrongValue("max_processed_width", "at least 0"), "");
  RASSERT_HINT(max_processed_size.height >= 0, 0x9173ed8b,
               wrongValue("max_processed_height", "at least 0"), "");
  // Profile samples carry no landmarks.
  const Fitters fitters = _type == CAPTURER_TYPE_FRONTAL
                              ? makeFitters(config, sdk_dir, kCombinedFitters)
                              : Fitters();
  // For a profile type `fitter_type` is not even read, so a profile configuration may omit it. The
  // detector is moved in as the last use of the parameter.
  _fld = std::make_shared<vud::CombinedFaceAndLandmarksDetector>(
      cv::Ptr<vud::VudFaceDetector>(std::move(face_detector)), fitters.source, fitters.list,
      max_processed_size);
}

void FLDCapturer::initNetworkDetector(const std::string& kind, const OverriddenConfig& config,
                                      const std::string& sdk_dir) {
  // The built network comes with two interfaces: `face` is what the combined detector takes, while
  // the tracker builder uses `lower` from the same function.
  initCombinedFaceAndLandmarksDetector(makeNetworkFaceDetector(kind, config, sdk_dir).face, config,
                                       sdk_dir);
}

vud::detector::FaceDetector::DetectParams FLDCapturer::lbfSearch(const CommonOptions& options) {
  vud::detector::FaceDetector::DetectParams params;
  // Faces are searched as squares, so each configured size serves as both width and height.
  params.min_size = {options.min_size, options.min_size};
  params.max_size = {options.max_size, options.max_size};
  params.min_neighbors = options.min_neighbors;
  // A starting value only: `initLBFFaceDetectorWithAngles` overwrites it with the required
  // `scale_factor` setting.
  params.scale_factor = 1.2f;
  return params;
}

void FLDCapturer::loadOneFace(const OverriddenConfig& config, uint32_t code,
                              vud::detector::FaceDetector::DetectParams& params) {
  // An absent key leaves the default of `params` untouched. A present one must be exactly the text
  // `true` or `false`, so a bare 1 is refused. The caller supplies the error code.
  if (config.isEmpty("one_face")) return;
  // A number reads as empty text.
  const std::string one_face = config.getString("one_face");
  RASSERT_HINT(one_face == "true" || one_face == "false", code,
               wrongValue("one_face", "`true` or `false"), "");
  params.one_face = one_face == "true";
}

void FLDCapturer::initLBFFaceDetectorWithAngles(const OverriddenConfig& config,
                                                const std::string& sdk_dir) {
  const CommonOptions options = loadCommonOptions(config);
  const std::string path = sdk_dir + load_lbf_detector_file(config);

  vud::detector::FaceDetector::DetectParams params = lbfSearch(options);
  params.with_angles = true;

  // Absence is tested apart from the range, so a forgotten key is reported as not set rather than
  // as a wrong value.
  RASSERT_HINT(!config.isEmpty("scale_factor"), 0x5658e202,
               "error creating Capturer: scale_factor not set", "");
  const auto scale_factor = static_cast<float>(config.getDouble("scale_factor"));
  // A factor of exactly 1 is refused: repeated scaling by it would never change the size searched
  // for.
  RASSERT_HINT(scale_factor > 1, 0x9927459d, wrongValue("scale_factor", "greater than 1"), "");
  params.scale_factor = scale_factor;

  loadOneFace(config, 0x3e13defd, params);

  RASSERT(!config.isEmpty("lbf_threshold"), 0xad6fd58d);
  params.threshold = static_cast<float>(config.getDouble("lbf_threshold"));

  RASSERT(!config.isEmpty("lbf_original_size"), 0x813e31fb);
  const int lbf_original_size = config.getInt("lbf_original_size");
  RASSERT_HINT(lbf_original_size > 0, 0x32944535, wrongValue("lbf_original_size", "greater than 0"),
               "");
  params.original_size = {lbf_original_size, lbf_original_size};

  const int max_processed_width = config.getInt("max_processed_width");
  const int max_processed_height = config.getInt("max_processed_height");
  RASSERT_HINT(max_processed_width > 0, 0xb1c4e109,
               wrongValue("max_processed_width", "greater than 0"), "");
  RASSERT_HINT(max_processed_height > 0, 0xc7321a76,
               wrongValue("max_processed_height", "greater than 0"), "");

  // Whatever the capturer type: a profile capturer then refuses the
  // landmarks at capture.
  const Fitters fitters = makeFitters(config, sdk_dir, kWithAnglesFitters);
  _fld = std::make_shared<vud::LBFFaceDetectorWithAngles>(
      fitters.source, fitters.list, params, path, max_processed_width, max_processed_height);
}

void FLDCapturer::initFaceTrackerAndLandmarksDetector(const OverriddenConfig& config,
                                                      const std::string& sdk_dir) {
  // Called for its checks alone; the returned options are dropped, and the tracker takes its
  // settings from `config` through `fillTrackerParams`.
  loadCommonOptions(config);
  RASSERT_HINT(_type == CAPTURER_TYPE_FRONTAL, 0xbaa5a090,
               "error creating Capturer: vud_tracker can be only frontal type", "");

  // The tracker's schedule; fillTrackerParams reads the same keys.
  const auto min_detection_period = static_cast<float>(config.getDouble("min_detection_period"));
  RASSERT_HINT(min_detection_period >= 0, 0xf707c900,
               wrongValue("min_detection_period", "at least 0"), "");
  const auto max_occlusion_time_wait =
      static_cast<float>(config.getDouble("max_occlusion_time_wait"));
  RASSERT_HINT(max_occlusion_time_wait >= 0, 0x6c3c4d07,
               wrongValue("max_occlusion_time_wait", "at least 0"), "");

  // --- the tracker's detector ---
  const std::string detector_sub_type = config.getString("detector_sub_type");
  std::shared_ptr<vud::detector::FaceDetector> detector;
  if (detector_sub_type == "lbf") {
    const std::string path = sdk_dir + load_lbf_detector_file(config);
    _lbf_detector_loader = std::make_shared<vud::lbf_detector_loader::Handle>(path);
    // This pointer does not own the detector. The shared pointer made from it counts references on
    // the loader handle and merely points at the detector, so releasing it never deletes the
    // detector directly.
    vud::detector::FaceDetector* cached = &_lbf_detector_loader->get();
    RASSERT_NOEXPR(cached != nullptr, 0xe95140f2);
    // Shares the entry, so the cached detector lives as long as the tracker.
    detector = std::shared_ptr<vud::detector::FaceDetector>(_lbf_detector_loader, cached);
  } else if (detector_sub_type == "rfd" || detector_sub_type == "blf" ||
             detector_sub_type == "uld") {
    // No "num_threads" check here: the loaders refuse only a present bad one.
    detector = makeNetworkFaceDetector(detector_sub_type, config, sdk_dir).lower;
  } else {
    // `refa` ends here as well: it is valid as a `detector_type` of its own but not inside the
    // tracker.
    RERROR(0x9fbc0694, "error creating Capturer: wrong detector_sub_type");
  }

  // After the detector: its network is loaded before the fitter type is
  // checked.
  const Fitters fitters = makeFitters(config, sdk_dir, kTrackerFitters);

  const cv::Size max_processed_size(config.getInt("max_processed_width"),
                                    config.getInt("max_processed_height"));
  RASSERT_HINT(max_processed_size.width >= 0, 0x5bcaaef5,
               wrongValue("max_processed_width", "at least 0"), "");
  RASSERT_HINT(max_processed_size.height >= 0, 0xb3b963ae,
               wrongValue("max_processed_height", "at least 0"), "");

  // `front()` needs a nonempty list, which `makeFitters` guarantees for every type it accepts. The
  // detector is handed over to the tracker parameters and must not be used here afterwards.
  _fld = std::make_shared<vud::FaceTrackerAndLandmarksDetector>(
      fitters.list.front(), vardotracker::fillTrackerParams(config, std::move(detector), false),
      max_processed_size, 0);
}

// --- capture -----------------------------------------------------------------

std::vector<RawSample> FLDCapturer::capture(const ImagePtr& image) {
  // Refused before the lock and before mirroring; the width of the caller's image is also needed
  // later to map right profiles back.
  RASSERT(image, 0x643eccab);
  // Held until the samples are built, so concurrent captures on one object run one after another,
  // iris fitting included.
  const std::lock_guard<std::mutex> lock(_detector_mutex);
  const bool profile = _type != CAPTURER_TYPE_FRONTAL;
  // A right profile is found as a left one on the mirror image.
  const ImagePtr working =
      _type == CAPTURER_TYPE_RIGHT_PROFILE ? imaget::ImageT::makeFlipX(image) : image;
  // Detection sees the working image, which for a right profile is the mirrored copy. Its
  // coordinates must be mirrored back before use, because samples are cut from the caller's image.
  const std::vector<vud::FaceAndLandmarksDetector::Object> objects = _fld->detect(working);

  std::vector<RawSample> samples;
  for (const auto& object : objects) {
    // The detector gives roll, yaw, pitch, but `Angles` takes yaw, pitch, roll. Naming the parts
    // here keeps the reordering on the next line visible.
    const auto& [roll, yaw, pitch] = object.pose_angles;
    const RawSample::Angles angles{degrees(yaw), degrees(pitch), degrees(roll)};
    cv::RotatedRect rrect = object.rect;

    // --- profile boxes: a square around the whole head ---
    if (profile) {
      // Landmarks are refused for profiles because only the box is mirrored back below; points
      // found on a flipped image would stay in the wrong place.
      if (!object.keypoints.empty())
        vud::utils::rassert::failPlain("objects[i].landmarks.empty()", 0xab8558c4);
      // The new box is computed along the image axes, which is valid only for an upright
      // detection.
      RASSERT(rrect.angle == 0, 0xabb345c0);
      const double width = rrect.size.width;
      // Only the detected width counts; the height is ignored. A box 100 wide centred at (200,
      // 150) becomes a square of side 210 centred at (245, 125): right by 45 and up by 25.
      const double side = kProfileSide * width;
      rrect.center = cv::Point2f(static_cast<float>(rrect.center.x + kProfileShiftX * width),
                                 static_cast<float>(rrect.center.y - kProfileShiftY * width));
      rrect.size = cv::Size2f(static_cast<float>(side), static_cast<float>(side));
      if (_type == CAPTURER_TYPE_RIGHT_PROFILE) {
        // Back in the caller's image.
        rrect.angle = -rrect.angle;
        // Pixel columns run from 0 to cols - 1, so x becomes cols - 1 - x. In an image 640 wide,
        // 245 maps to 394. As the shift was added before this, it points left in the caller's
        // image.
        rrect.center.x = (static_cast<float>(image->cols) - 1.0f) - rrect.center.x;
      }
    }

    // --- iris points ---
    VudKeyPoints iris;
    // The same condition under which the constructor creates `_iris_fitter`, so the pointer is set
    // whenever it is used. In other cases `iris` is passed on empty.
    if (_type == CAPTURER_TYPE_FRONTAL && _iris_enabled)
      iris = _iris_fitter->fit(working, 0, rrect, object.keypoints)->getKeyPoints();

    // Reset for each object, since `makeRawSample` reports through it that a sample is to be
    // dropped. One dropped face does not stop the rest, so the result may be shorter than the
    // detection list but keeps its order.
    bool fail_low_size = false;
    RawSample sample =
        makeRawSample(_downscale, image, object.keypoints, rrect, object.id, _type, angles,
                      fail_low_size, object.score, iris, object.keypoints.face_visibility_score);
    if (!fail_low_size) samples.push_back(std::move(sample));
  }
  return samples;
}

RawSample FLDCapturer::manualCapture(const ImagePtr& /*image*/, const cv::Point2f& /*left_eye*/,
                                     const cv::Point2f& /*right_eye*/) {
  // Both overloads refuse without looking at their arguments. The message is shared, so the code
  // tells which overload was called; nothing is returned because `RERROR` does not come back.
  RERROR(0xf882d67c, kNoManualCapture);
}

RawSample FLDCapturer::manualCapture(const ImagePtr& /*image*/,
                                     const std::vector<cv::Point3f>& /*points*/) {
  RERROR(0xa695f6dc, kNoManualCapture);
}

// --- run-time settings ---------------------------------------------------------

void FLDCapturer::resetHistory() {
  // Waits for a running capture to finish, so that the history is not cleared while the detector
  // is using it.
  const std::lock_guard<std::mutex> lock(_detector_mutex);
  _fld->resetHistory();
}

void FLDCapturer::setParameter(const std::string& name, double param_value) {
  const std::lock_guard<std::mutex> lock(_detector_mutex);
  // Every check fails for not a number.
  const int whole = OverriddenConfig::truncatedInt(param_value);
  if (name == "min_size") {
    // Tests the untruncated value, since this setter receives the double: 0.5 is accepted here,
    // while the same number fails for `max_size`.
    checkSetting(param_value > 0, "param_value > 0", 0xfb1ca83a,
                 "Capturer::setParameter: min_size must be positive");
    _fld->setMinFaceSize(param_value);
  } else if (name == "max_size") {
    // The text names the conversion that `whole` already holds, so the reported expression shows
    // that truncation came before the test.
    checkSetting(whole > 0, "int(param_value) > 0", 0x579b4117,
                 "Capturer::setParameter: max_size must be positive");
    _fld->setMaxFaceSize(whole);
  } else if (name == "min_neighbors") {
    checkSetting(whole > 0, "int(param_value) > 0", 0x9e691eb6,
                 "Capturer::setParameter: min_neighbors must be positive");
    _fld->setMinNeighbors(whole);
  } else if (name == "scale_factor") {
    // The same strict bound as when the detector with angles is built: exactly 1 is refused.
    checkSetting(param_value > 1, "param_value > 1", 0xde68dbd5,
                 "Capturer::setParameter: scale_factor must be greater than one");
    _fld->setScaleFactor(param_value);
  } else if (name == "lbf_threshold" || name == "score_threshold") {
    // Two names for one detector setting. Both ends are excluded, so a `score_threshold` of 0,
    // which `loadSSDOptions` accepts at construction, cannot be set here.
    checkSetting(param_value > 0 && param_value < 1, "param_value > 0 && param_value < 1",
                 0xc73da2ac, "Capturer::setParameter: wrong threshold");
    _fld->setDetectionThreshold(param_value);
  } else {
    // Names are matched exactly, and any other setting can be chosen only at construction. The
    // name goes into the message because one code covers all of them.
    RERROR(0x5bab8758,
           "Capturer::setParameter runtime changing parameter '" + name + "' is not supported");
  }
}

}  // namespace deze::facerec
