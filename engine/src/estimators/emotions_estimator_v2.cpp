/*
 * Turns a face sample into an emotions record by aligning the face, running a processing module on
 * the crop and copying the module's list out. Building from a configuration file goes through
 * moduleConfig, which checks the model path before the module is made. Both estimateEmotions and
 * the call operator run that same module; the operator leaves alignment and conversion to its
 * caller.
 */
#include "estimators/emotions_estimator_v2.h"

#include <fstream>

#include <opencv2/core.hpp>

#include "estimators/network_module_config.h"
#include "image/image_t.h"
#include "preprocessing/face_alignment.h"
#include "sample/raw_sample.h"
#include "vud/data/context_utils.h"
#include "vud/modules/emotions_estimation_module.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

constexpr int kCropSize = 224;

}  // namespace

// estimateEmotions looks these names up by exact text, so they have to match what the module
// writes. The seven entries equal Emotions::max_count; an eighth emotion needs both raised.
const std::map<std::string, int32_t> EmotionsEstimatorV2::emotionsMap = {
    {"NEUTRAL", 0},   {"HAPPY", 1},  {"ANGRY", 2}, {"SURPRISED", 3},
    {"DISGUSTED", 4}, {"SCARED", 5}, {"SAD", 6}};

EmotionsEstimatorV2::EmotionsEstimatorV2(const cv::FileStorage& config, const std::string& sdk_root,
                                         bool flag)
    : EmotionsEstimatorV2(moduleConfig(config, sdk_root), flag) {}

EmotionsEstimatorV2::EmotionsEstimatorV2(const vud::data::context::v2::Context& module_config,
                                         bool /*flag*/)
    : module_(std::make_unique<vud::modules::EmotionsEstimationModule>(module_config)) {}

EmotionsEstimatorV2::EmotionsEstimatorV2(std::unique_ptr<vud::modules::ProcessingBlock> module)
    : module_(std::move(module)) {}

// Defined here because the header merely declares ProcessingBlock, and destroying the unique_ptr
// needs the complete type.
EmotionsEstimatorV2::~EmotionsEstimatorV2() = default;

std::unique_ptr<EmotionsEstimatorV2> EmotionsEstimatorV2::createEmotionsEstimator(
    const vud::data::context::v2::Context& module_config, bool flag) {
  return std::make_unique<EmotionsEstimatorV2>(module_config, flag);
}

vud::data::context::v2::Context EmotionsEstimatorV2::moduleConfig(const cv::FileStorage& config,
                                                                  const std::string& sdk_root) {
  const std::string analysis = configText(config, "analysis");
  RASSERT_HINT(!analysis.empty(), 0x4e4ce806,
               "error creating EmotionsEstimator: analysis not specified", "");
  // Plain concatenation: "/sdk/" and "share/e.onnx" give "/sdk/share/e.onnx", while a root without
  // its slash would run into the file name.
  const std::string model_path = sdk_root + analysis;
  {
    std::ifstream analysis_file(model_path, std::ios::binary);
    RASSERT_HINT(analysis_file.is_open() && analysis_file.good(), 0x8c654468,
                 "error creating EmotionsEstimator: analysis file not opened", "");
  }
  return networkModuleConfig(model_path, configText(config, "use_cuda"),
                             configText(config, "use_legacy"), configText(config, "onnx_dir"));
}

EmotionsEstimator::Emotions EmotionsEstimatorV2::estimateEmotions(const RawSample& sample) const {
  using vud::data::context::v2::Context;
  // 1, 2. The face aligned by its key points.
  const RawSample::ImagePtr image = sample.getImage();
  const vud::fitter::VudKeyPoints keypoints = sample.getKeypoints();
  cv::Mat matrix;
  const cv::Mat crop = vud::preprocessing_utils::face_alignment(
      image->getRGBorGray(), keypoints, kCropSize, vud::crop_by_fda::FACE_CROP_INSIGHTFACE, matrix,
      true, true);

  // 3. The module on the crop alone.
  Context ctx;
  vud::data::cvMatToBsm(ctx["image"], crop, false);
  (*module_)(ctx);

  // 4, 5. Its list as the record.
  Context& list = ctx["objects"][0]["emotions"];
  // count starts at 0, so an empty or absent list gives an empty record, not an error.
  Emotions to_return;
  for (std::size_t i = 0; i < list.size(); ++i) {
    Context& entry = list[static_cast<long>(i)];
    // Checked before the write because count is the next index: with seven entries stored, 7 < 7
    // fails and the arrays are not overrun.
    RASSERT(to_return.count < to_return.max_count, 0x757e4367);
    to_return.confidences[to_return.count] = static_cast<float>(entry["confidence"].get<double>());
    // at() throws std::out_of_range for an unknown name; the half-filled record is local, so the
    // caller gets none of it.
    to_return.codes[to_return.count] = emotionsMap.at(entry["emotion"].get<std::string>());
    ++to_return.count;
  }
  return to_return;
}

void EmotionsEstimatorV2::operator()(vud::data::context::v2::Context& ctx) { (*module_)(ctx); }

}  // namespace deze::facerec
