#include "capturer/network_detectors.h"

#include <tuple>
#include <utility>

#include "capturer/fld_capturer.h"
#include "detector/blf_detector.h"
#include "detector/retinaface_detector.h"
#include "detector/rf_detector.h"
#include "detector/uld_detector.h"
#include "util/overridden_config.h"

namespace deze::facerec {

namespace {

template <typename Detector>
NetworkFaceDetector bothViews(std::shared_ptr<Detector> detector) {
  return {detector, detector};
}

float real(const FLDCapturer::ptree& options, const char* key) {
  return options.get_child(key).get_value<float>();
}

std::string text(const FLDCapturer::ptree& options, const char* key) {
  return options.get_child(key).get_value<std::string>();
}

}  // namespace

NetworkFaceDetector makeNetworkFaceDetector(const std::string& kind, const OverriddenConfig& config,
                                            const std::string& sdk_dir) {
  vud::cnn::LoadCNNParams params;
  if (kind == "rfd") {
    const auto options = FLDCapturer::loadRFDOptions(config, params);
    // The unjoined file name is the model's key name.
    const std::string file = text(options, "filepath");
    return bothViews(std::make_shared<vud::RFDetector>(
        sdk_dir + file, file, params, static_cast<int>(real(options, "min_size")),
        static_cast<int>(real(options, "max_size")), real(options, "score_threshold")));
  }
  if (kind == "blf") {
    const auto options = FLDCapturer::loadBLFOptions(config, sdk_dir, params);
    // The tree's sizes are not the detector's business.
    return bothViews(std::make_shared<vud::BlfAdapter>(
        sdk_dir + text(options, "filepath"), text(options, "key_id"), params,
        real(options, "coarse_score_threshold"), real(options, "nms_iou_threshold"),
        real(options, "score_threshold")));
  }
  if (kind == "refa") {
    const auto options = FLDCapturer::loadREFAOptions(config, params);
    return bothViews(std::make_shared<vud::RetinafaceAdapter>(
        sdk_dir + text(options, "filepath"), text(options, "key_id"), params,
        real(options, "min_size"), real(options, "max_size"),
        real(options, "coarse_score_threshold"), real(options, "nms_iou_threshold"),
        real(options, "score_threshold"), real(options, "memory_limit")));
  }
  // "uld": the tree's paths are joined already.
  const auto options = FLDCapturer::loadULDOptions(config, sdk_dir, params);
  return bothViews(std::make_shared<vud::UldAdapter>(
      std::make_tuple(text(options, "filepath1"), text(options, "filepath2"),
                      text(options, "filepath3")),
      std::make_tuple(text(options, "key_id1"), text(options, "key_id2"), text(options, "key_id3")),
      params, real(options, "coarse_score_threshold"), real(options, "nms_iou_threshold"),
      real(options, "mask_score_threshold"), real(options, "score_threshold"),
      real(options, "min_size"), options.get_child("use_old_type_nms").get_value<bool>()));
}

}  // namespace deze::facerec
