#include "blocks/processing_block.h"

#include <algorithm>
#include <stdexcept>

#include "blocks/engine_blocks.h"
#include "cnn/adapter_onnx.h"
#include "vud/modules/age_estimation_module.h"
#include "vud/modules/detection/blf_detection_module.h"
#include "vud/modules/detection/detection_modules.h"
#include "vud/modules/detection/object_detection_yoloxl_module.h"
#include "vud/modules/detection/uld_cnn_detector_module.h"
#include "vud/modules/emotions_estimation_module.h"
#include "vud/modules/fitter_module.h"
#include "vud/modules/gender_estimation_module.h"
#include "vud/modules/mask_estimation_module.h"
#include "vud/modules/pose/hpe_resnet_v1d_module.h"
#include "vud/modules/recognition/face_recognizer_module.h"
#include "vud/modules/recognition/liveness_pad_pipeline.h"
#include "vud/modules/recognition/matcher_module.h"
#include "vud/modules/recognition/pad_estimation_module.h"
#include "vud/modules/recognition/pattern_detection_module.h"
#include "vud/modules/recognition/template_index.h"
#include "vud/modules/recognition/verification_module.h"
#include "vud/modules/total_quality_face_estimation_module.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::kel {

using vud::data::context::v2::Context;

const std::unordered_map<std::string, std::string> type_to_unit_type = {
    {"HUMAN_BODY_DETECTOR", "body_detector"},
    {"FACE_DETECTOR", "face_detector"},
    {"FACE_FITTER", "face_fitter"},
    {"OBJECT_DETECTOR", "object_detector"},
    {"EMOTION_ESTIMATOR", "emotion_estimator"},
    {"AGE_ESTIMATOR", "age_estimator"},
    {"GENDER_ESTIMATOR", "gender_estimator"},
    {"MASK_ESTIMATOR", "mask_estimator"},
    {"LIVENESS_ESTIMATOR", "liveness_estimator"},
    {"PATTERN_DETECTOR", "pattern_detector"},
    {"HUMAN_POSE_ESTIMATOR", "human_pose_estimator"},
    {"QUALITY_ASSESSMENT_ESTIMATOR", "quality_face_estimation"},
    {"FACE_TEMPLATE_EXTRACTOR", "face_template_extractor"},
    {"MATCHER_MODULE", "matcher_module"},
    {"TEMPLATE_INDEX", "template_index"},
    {"VERIFICATION_MODULE", "verification_module"},
};

const std::vector<std::string> recognition_unit_types = {
    "FACE_TEMPLATE_EXTRACTOR", "MATCHER_MODULE", "TEMPLATE_INDEX", "VERIFICATION_MODULE"};

namespace {

using Row = std::pair<std::vector<std::string>, std::vector<int32_t>>;
const Row kTemplateMethods = {{"1000", "100", "50", "30"}, {1, 1, 1, 1}};

}  // namespace

const std::map<std::string, Row> type_to_path_models = {
    {"body_detector", {{"ssyv"}, {1}}},
    {"face_detector", {{"ssyv", "uld", "blf_front", "blf_back"}, {4, 1, 1, 1}}},
    {"face_fitter", {{"fda", "tddfa_faster", "tddfa", "mesh"}, {1, 1, 1, 1}}},
    {"object_detector", {{"ssyx"}, {1}}},
    {"emotion_estimator", {{"heavy"}, {1}}},
    {"age_estimator", {{"heavy", "light"}, {2, 2}}},
    {"gender_estimator", {{"heavy", "light"}, {3, 2}}},
    {"mask_estimator", {{"light"}, {2}}},
    {"liveness_estimator", {{"2d_additional_check", "2d", "2d_light"}, {1, 2, 2}}},
    {"pattern_detector", {{"one_color"}, {1}}},
    {"human_pose_estimator", {{"heavy"}, {1}}},
    {"quality_face_estimation", {{"assessment", "estimation"}, {1, 1}}},
    {"face_template_extractor", kTemplateMethods},
    {"matcher_module", kTemplateMethods},
    {"template_index", kTemplateMethods},
    {"verification_module", kTemplateMethods},
};

const std::string default_path_pb = "/share/processing_block/";

const std::map<std::string, std::string> backend_name_to_model_ext = {{"ONNXRuntime", ".enc"},
                                                                      {"Sophgo", ".bmodel"}};

const std::string default_pb_backend = "ONNXRuntime";

namespace {

// A number the caller may give (any numeric type), written back as T.
template <typename T>
void numberOr(Context& config, const std::string& key, T fallback) {
  config[key] = config.get_as<T>(key, fallback);
}

void failCheck(const char* expression, const std::string& message, uint32_t code) {
  vud::utils::rassert::failHint(expression, message, "", code);
}

// The working copy with the modification and version it was completed for.
struct Completed {
  Context work;
  std::string modification;
  int64_t version;
};

Completed complete(const Context& config, const std::string& engine_root) {
  const std::string unit_type = config.at("unit_type").get<std::string>();
  Context work = config;

  const auto unit = type_to_unit_type.find(unit_type);
  if (unit == type_to_unit_type.end())
    failCheck("type_to_unit_type.count(unit_type)",
              "Unknown unit type " + unit_type + " for deze::ProcessingBlock", 0xdb764015);
  const std::string& new_unit_type = unit->second;
  const Row& row = type_to_path_models.at(new_unit_type);

  const std::string modification = work.get<std::string>("modification", row.first.front());
  const auto found = std::find(row.first.begin(), row.first.end(), modification);
  if (found == row.first.end())
    failCheck("it_modification != modifications.end()",
              "Unknown modification " + modification + " for " + unit_type, 0x18ba1f8e);
  const int32_t highest = row.second[static_cast<std::size_t>(found - row.first.begin())];
  const int64_t version = work.get_as<int64_t>("version", int64_t{highest});
  if (!(version <= highest && version > 0))
    failCheck(
        "(version <= type_to_path_models[new_unit_type].second[ps_modification] && "
        "version > 0)",
        "Unknown version " + std::to_string(version) + " for " + modification, 0xc0bd450f);
  const std::string version_text = std::to_string(version);

  const bool recognition = std::find(recognition_unit_types.begin(), recognition_unit_types.end(),
                                     unit_type) != recognition_unit_types.end();
  if (recognition && !work.contains("template_extractor_method"))
    work["template_extractor_method"] = modification + "_" + version_text;

  if (!work.contains("backend")) work["backend"] = default_pb_backend;
  const auto backend = backend_name_to_model_ext.find(work.get<std::string>("backend", ""));
  const std::string extension =
      backend == backend_name_to_model_ext.end() ? std::string() : backend->second;

  const std::string root = work.get<std::string>("@sdk_path", engine_root);
  const std::string folder = root + default_path_pb + new_unit_type + "/" + modification + "/";

  if (!work.contains("model_path")) {
    work["model_path"] = unit_type == "FACE_TEMPLATE_EXTRACTOR" ? folder + version_text + "/"
                                                                : folder + version_text + extension;
  }
  work["model_version"] = version;

  const Context* onnx = work.findMember("ONNXRuntime");
  const std::string library_path = onnx ? onnx->get<std::string>("library_path", "") : "";
  if (library_path.empty()) {
    const std::string process_wide = vud::cnn::AdapterONNX::onnxDllPath();
    if (!process_wide.empty()) work["ONNXRuntime"]["library_path"] = process_wide;
  }

  // The unit's own keys.
  if (unit_type == "FACE_DETECTOR") {
    if (modification == "uld") {
      for (int part = 1; part <= 3; ++part) {
        work["model_path_part_" + std::to_string(part)] =
            folder + version_text + "/part" + std::to_string(part) + extension;
      }
      numberOr<int64_t>(work, "precision_level", 1);
    } else if (modification == "blf_front") {
      numberOr<double>(work, "confidence_threshold", 0.5);
      numberOr<double>(work, "iou_threshold", 0.3);
    }
  } else if (unit_type == "FACE_FITTER") {
    const int64_t fitter = modification == "fda" ? 3 : modification == "mesh" ? 1 : 2;
    work["model_version"] = fitter;
  } else if (unit_type == "LIVENESS_ESTIMATOR") {
    if (modification == "2d" && version == 1) {
      work["models_folder_path"] = folder + "1/";
    } else if (modification == "2d" || modification == "2d_light") {
      // 2d version 2 and the two light versions are variants of one module.
      const bool light = modification == "2d_light";
      const int64_t variant = !light ? 1 : version == 1 ? 3 : 2;
      const double threshold = !light ? 0.7 : version == 1 ? 0.56 : 0.42;
      work["model_version"] = variant;
      numberOr<double>(work, "confidence_threshold", threshold);
    }
  } else if (unit_type == "PATTERN_DETECTOR") {
    work["model_path"] = root + default_path_pb + "/face_fitter/mesh/1" + extension;
  } else if (unit_type == "HUMAN_POSE_ESTIMATOR") {
    if (!work.contains("label_map")) work["label_map"] = folder + "label_map_keypoints.txt";
  } else if (unit_type == "QUALITY_ASSESSMENT_ESTIMATOR" && modification == "assessment") {
    if (!work.contains("sdk_path"))
      work["sdk_path"] = work.get<std::string>("@sdk_path", engine_root);
  }
  return {std::move(work), modification, version};
}

std::unique_ptr<vud::modules::ProcessingBlock> buildModule(const std::string& unit_type,
                                                           const Completed& completed,
                                                           EntryTableFiller fill) {
  using namespace vud::modules;
  const Context& work = completed.work;
  const std::string& modification = completed.modification;
  if (unit_type == "HUMAN_BODY_DETECTOR")
    return std::make_unique<BodyDetectionModule>(work, nullptr);
  if (unit_type == "FACE_DETECTOR") {
    if (modification == "uld") return std::make_unique<UldCNNDetectorModule>(work);
    if (modification == "blf_front" || modification == "blf_back")
      return std::make_unique<BLFDetectionModule>(work);
    return std::make_unique<FaceDetectionModule>(work, nullptr);
  }
  if (unit_type == "EMOTION_ESTIMATOR") return std::make_unique<EmotionsEstimationModule>(work);
  if (unit_type == "FACE_FITTER") return std::make_unique<FitterModule>(work);
  if (unit_type == "AGE_ESTIMATOR") return std::make_unique<AgeEstimationModule>(work);
  if (unit_type == "GENDER_ESTIMATOR") return std::make_unique<GenderEstimationModule>(work);
  if (unit_type == "MASK_ESTIMATOR") return std::make_unique<MaskEstimationModule>(work);
  if (unit_type == "FACE_TEMPLATE_EXTRACTOR") return std::make_unique<FaceRecognizerModule>(work);
  if (unit_type == "MATCHER_MODULE") return std::make_unique<MatcherModule>(work);
  if (unit_type == "TEMPLATE_INDEX") return std::make_unique<TemplateIndexModule2>(work);
  if (unit_type == "VERIFICATION_MODULE") return std::make_unique<VerificationModule>(work);
  if (unit_type == "LIVENESS_ESTIMATOR") {
    if (modification == "2d_additional_check") return makeLivenessBlock(work, fill);
    if (modification == "2d" && completed.version == 1)
      return std::make_unique<LivenessPadPipeline>(work);
    return std::make_unique<PadEstimationModule>(work);
  }
  if (unit_type == "PATTERN_DETECTOR") return std::make_unique<PatternDetectionModule>(work);
  if (unit_type == "OBJECT_DETECTOR")
    return std::make_unique<ObjectDetectionYOLOXLModule>(work, nullptr, nullptr);
  if (unit_type == "QUALITY_ASSESSMENT_ESTIMATOR") {
    if (modification == "assessment") return makeQualityBlock(work);
    return std::make_unique<TotalQualityFaceEstimationModule>(work);
  }
  if (unit_type == "HUMAN_POSE_ESTIMATOR") return std::make_unique<HpeResnetV1DModule>(work);
  // Every unit type of the table is dispatched above.
  throw std::logic_error("no module for the unit type " + unit_type);
}

}  // namespace

Context completeBlockConfiguration(const Context& config, const std::string& engine_root) {
  return complete(config, engine_root).work;
}

ProcessingBlock::ProcessingBlock(const Context& config, const std::string& engine_root,
                                 EntryTableFiller fill)
    : unit_type_(config.at("unit_type").get<std::string>()) {
  // The working copy goes with the module's construction.
  module_ = buildModule(unit_type_, complete(config, engine_root), fill);
}

ProcessingBlock::ProcessingBlock(std::string unit_type,
                                 std::unique_ptr<vud::modules::ProcessingBlock> module)
    : unit_type_(std::move(unit_type)), module_(std::move(module)) {}

ProcessingBlock::~ProcessingBlock() = default;

void ProcessingBlock::operator()(Context& data) {
  if (!enter())
    failCheck("success",
              "ProcessingBlock " + unit_type_ +
                  " can't be run in two threads by the same object in the same time.",
              0xff837ac1);
  try {
    (*module_)(data);
  } catch (const std::exception& e) {
    leave();
    throw std::runtime_error(e.what());
  } catch (...) {
    leave();
    throw;
  }
  leave();
}

void ProcessingBlock::process(Context& data) { (*module_)(data); }

}  // namespace deze::facerec::kel
