#include "capturer/fld_capturer.h"

#include <limits>
#include <sstream>

#include <boost/optional.hpp>
#include <opencv2/core.hpp>

#include "util/config_front.h"
#include "util/load_cnn_params.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

const std::string base_error_string = "error creating Capturer: wrong value for `%s`. It must be";
const std::string kWrongParameter = "error creating Capturer: wrong parameter in config - ";

std::string wrongValue(const char* key, const char* requirement) {
  return cv::format(base_error_string.c_str(), key) + " " + requirement;
}

// Writes reals with every digit they need, so that get<float> and
// get<double> read them back bit-exact: the default translator's precision
// loses the last one.
template <typename Real>
struct ExactTranslator {
  using internal_type = std::string;
  using external_type = Real;

  boost::optional<std::string> put_value(Real value) const {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(std::numeric_limits<Real>::max_digits10);
    out << value;
    return out.str();
  }
};

template <typename Real>
void putExact(FLDCapturer::ptree& tree, const char* key, Real value) {
  tree.put(key, value, ExactTranslator<Real>());
}

float readFloat(const OverriddenConfig& config, const char* key) {
  return static_cast<float>(config.getDouble(key));
}

}  // namespace

FLDCapturer::ptree FLDCapturer::loadSSDOptions(const OverriddenConfig& config,
                                               vud::cnn::LoadCNNParams& params) {
  const float min_size = readFloat(config, "min_size");
  const float max_size = readFloat(config, "max_size");
  const float score_threshold = readFloat(config, "score_threshold");
  // Sizes given as numbers are taken as they are.
  if (!config.getString("min_size").empty() && !config.getString("max_size").empty()) {
    RASSERT_HINT(min_size > 0, 0x9bc911e8, wrongValue("min_size", "greater than 0"), "");
    RASSERT_HINT(max_size > min_size, 0x33e7d0f1, wrongValue("max_size", "greater than min_size"),
                 "");
  }
  RASSERT_HINT(score_threshold >= 0, 0x6af90580, wrongValue("score_threshold", "at least 0"), "");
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
  RASSERT_HINT(nms_iou_threshold > 0, 0x2becbc26, kWrongParameter + " nms_iou_threshold", "");
  RASSERT_HINT(coarse_score_threshold > 0, 0x5861c757, kWrongParameter + " coarse_score_threshold",
               "");
  putExact(tree, "coarse_score_threshold", coarse_score_threshold);
  tree.put("filepath", filepath);
  tree.put("key_id", key_id);
  putExact(tree, "nms_iou_threshold", nms_iou_threshold);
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
  const bool use_old_type_nms = config.getInt("use_old_type_nms") == 1;
  RASSERT_HINT(nms_iou_threshold > 0, 0x6a5e143f, kWrongParameter + " nms_iou_threshold", "");
  RASSERT_HINT(coarse_score_threshold > 0, 0x6eefba80, kWrongParameter + " coarse_score_threshold",
               "");
  RASSERT_HINT(mask_score_threshold > 0, 0x96ef80ba, kWrongParameter + " mask_score_threshold", "");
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
  OverriddenConfig working = config;
  if (config.getInt("blf_auto") != 0) {
    const int min_face_size = config.getInt("min_face_size");
    const int resolution_width = config.getInt("resolution_width");
    const float half_width = static_cast<float>(resolution_width) * 0.5f;
    const std::string name = static_cast<float>(min_face_size) > half_width
                                 ? config.getString("blf_front_config")
                                 : config.getString("blf_back_config");
    const std::string failure = openConfigFile(sdk_dir + name, file_storage);
    RASSERT_HINT(file_storage.isOpened(), 0x6f7885e2,
                 "Cannot open blf config '" + name + "'. System error description: " + failure, "");
    working = OverriddenConfig(file_storage, 0, nullptr, nullptr);
    const OverriddenConfig::OverridenData overridden = config.getOverridenDataByPrefix("");
    for (int i = 0; i < overridden.count(); ++i)
      working.overrideParameter(overridden.names[i], overridden.values[i]);
  }

  ptree results = loadSSDOptions(working, params);
  results.put("filepath", working.getString("blf_detector_file"));
  results.put("key_id", working.getString("blf_id"));
  putExact(results, "coarse_score_threshold", working.getDouble("coarse_score_threshold"));
  putExact(results, "nms_iou_threshold", working.getDouble("nms_iou_threshold"));

  RASSERT_HINT(results.get<double>("coarse_score_threshold") > 0, 0xcb6725d1,
               wrongValue("coarse_score_threshold", "greater than 0"), "");
  RASSERT_HINT(
      results.get<double>("score_threshold") > results.get<double>("coarse_score_threshold"),
      0xd04ba25f, wrongValue("score_threshold", "greater than coarse_score_threshold"), "");
  RASSERT_HINT(results.get<double>("nms_iou_threshold") > 0, 0x6bffe83d,
               wrongValue("nms_iou_threshold", "greater than 0"), "");
  return results;
}

}  // namespace deze::facerec
