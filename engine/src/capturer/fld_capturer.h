// The still-image capturer ("fld_capturer"): one face-and-landmarks
// detector, chosen by "detector_type", finds the faces of each image, an
// optional iris fitter adds iris points, and every face becomes a sample.
// Profile capturers ("left_profile", "right_profile") get no landmarks and
// square boxes around the head; a right profile is searched on the mirror
// image. Every capture is independent apart from what the detector keeps
// (the head tracker of "vud_tracker" keeps its heads).
//
// The capturer owns its detector, iris fitter and LBF detector cache entry.
// A capture, resetHistory and setParameter hold one lock, so a setting or
// reset from another thread waits for the capture under way.
//
// Its option loaders for the network face detectors ("rfd", "refa", "uld",
// "blf") are shared with the FDA tracker's configuration. Tree values are
// written with enough digits that floats and doubles read back bit-exact
// with get<float> and get<double>. The loaders keep no state and may run on
// any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "capturer/capturer.h"
#include "cnn/module.h"
#include "detector/lbf_detector.h"

namespace vud {
class FaceAndLandmarksDetector;
class VudFaceDetector;
namespace fitter {
class IrisFitter;
}  // namespace fitter
}  // namespace vud

namespace deze::facerec {

class OverriddenConfig;

class FLDCapturer : public Capturer {
 public:
  using ptree = boost::property_tree::ptree;

  // The detector options most detector types share.
  struct CommonOptions {
    int min_neighbors = 0;
    int min_size = 0;
    int max_size = 0;
  };

  // Relative paths of the configuration are appended to sdk_dir, which ends
  // with "/". Throws rassert::Error for a refused setting; the errors of
  // the models and detectors it loads pass through. The iris fitter is
  // built before the detector.
  FLDCapturer(const OverriddenConfig& config, const std::string& sdk_dir);
  ~FLDCapturer() override;

  // "min_neighbors" above 0, then "min_size" above 0, then "max_size" above
  // "min_size".
  static CommonOptions loadCommonOptions(const OverriddenConfig& config);
  // A text key that must be present and not empty; refused with
  // 0x1d22dfd6 naming the key.
  static std::string requiredText(const OverriddenConfig& config, const std::string& key);
  // The load functions of the file keys "cascade" and "lbf_detector_file".
  static std::string load_cascade(const OverriddenConfig& config);
  static std::string load_lbf_detector_file(const OverriddenConfig& config);
  // A copy of `second` when use_second, else of `first`.
  static OverriddenConfig getBlfConfig(bool use_second, const OverriddenConfig& first,
                                       const OverriddenConfig& second);

  // "min_size", "max_size", "score_threshold" (floats). The size checks run
  // only when both sizes are given as text; the score must be at least 0.
  static ptree loadSSDOptions(const OverriddenConfig& config, vud::cnn::LoadCNNParams& params);
  // Adds "filepath" ("rfd_detector_file", unchecked and not joined).
  static ptree loadRFDOptions(const OverriddenConfig& config, vud::cnn::LoadCNNParams& params);
  // Adds "coarse_score_threshold", "filepath", "key_id", "nms_iou_threshold"
  // (floats and text) and "memory_limit" (double).
  static ptree loadREFAOptions(const OverriddenConfig& config, vud::cnn::LoadCNNParams& params);
  // Adds the three part paths joined to sdk_dir, their key names, three
  // thresholds and "use_old_type_nms".
  static ptree loadULDOptions(const OverriddenConfig& config, std::string sdk_dir,
                              vud::cnn::LoadCNNParams& params);
  // With "blf_auto" set, every setting (the load settings too) comes from
  // the front or back configuration file chosen by the smallest face against
  // half the width, with the caller's overridden values still winning.
  static ptree loadBLFOptions(const OverriddenConfig& config, std::string sdk_dir,
                              vud::cnn::LoadCNNParams& params);

  using Capturer::capture;
  using Capturer::getType;
  using Capturer::manualCapture;
  using Capturer::resetHistory;
  using Capturer::setParameter;

 protected:
  // Forwards to the detector, after a running capture.
  void resetHistory() override;
  // One sample per detection in the detector's order; detections too small
  // for a sample are left out. Any failure returns no sample.
  std::vector<RawSample> capture(const ImagePtr& image) override;
  // Refused.
  RawSample manualCapture(const ImagePtr& image, const cv::Point2f& left_eye,
                          const cv::Point2f& right_eye) override;
  RawSample manualCapture(const ImagePtr& image, const std::vector<cv::Point3f>& points) override;
  int getType() const override { return _type; }
  // "min_size", "max_size", "min_neighbors", "scale_factor", "lbf_threshold"
  // or "score_threshold", checked here and then handed to the detector,
  // which may refuse it too; a refused value changes nothing.
  void setParameter(const std::string& name, double value) override;

 private:
  friend struct FLDCapturerTestAccess;

  // The LBF detector's search from the common options: both sizes, the
  // neighbours and scale factor 1.2; the rest at their defaults.
  static vud::detector::FaceDetector::DetectParams lbfSearch(const CommonOptions& options);
  // "one_face", when present, must read exactly "true" or "false" (else
  // refused with `code`); it sets the one-face flag.
  static void loadOneFace(const OverriddenConfig& config, uint32_t code,
                          vud::detector::FaceDetector::DetectParams& params);

  // --- detector builders; each leaves _fld set or throws ---
  // Attaches the fitters of "fitter_type" (frontal capturers only).
  void initCombinedFaceAndLandmarksDetector(std::shared_ptr<vud::VudFaceDetector> face_detector,
                                            const OverriddenConfig& config,
                                            const std::string& sdk_dir);
  // "rfd", "refa", "uld" or "blf", through the combining step.
  void initNetworkDetector(const std::string& kind, const OverriddenConfig& config,
                           const std::string& sdk_dir);
  // "cc4_with_angles".
  void initLBFFaceDetectorWithAngles(const OverriddenConfig& config, const std::string& sdk_dir);
  // "vud_tracker".
  void initFaceTrackerAndLandmarksDetector(const OverriddenConfig& config,
                                           const std::string& sdk_dir);
  // The detectors without a network of their own (fld_classic_detectors.cpp).
  // "cc".
  void initCascadeClassifier(const OverriddenConfig& config, const std::string& sdk_dir);
  // "profile".
  void initVideoCascadeDetector(const OverriddenConfig& config, const std::string& sdk_dir);
  // "cvc" and "cvc_tracker".
  void initCvContribFaceDetector(const OverriddenConfig& config, const std::string& sdk_dir);
  // "cc2".
  void initCascadeClassifier2(const OverriddenConfig& config, const std::string& sdk_dir);
  // "cc4".
  void initCascadeClassifierFaceDetector4(const OverriddenConfig& config,
                                          const std::string& sdk_dir);
  // "static_face"; reads none of the common options.
  void initStaticFaceDetector(const OverriddenConfig& config, const std::string& sdk_dir);
  // "pb_fd"; reads none of the common options.
  void initProcessingBlockFaceDetector(const std::string& sdk_dir, const OverriddenConfig& config);

  std::shared_ptr<vud::FaceAndLandmarksDetector> _fld;
  int _type = CAPTURER_TYPE_FRONTAL;
  bool _iris_enabled = false;
  std::shared_ptr<vud::fitter::IrisFitter> _iris_fitter;
  // Only for "vud_tracker" over the LBF detector.
  std::shared_ptr<vud::lbf_detector_loader::Handle> _lbf_detector_loader;
  bool _downscale = false;
  // Held by a capture, resetHistory and setParameter: the detector's
  // settings and a tracker's heads are not changed under a running detect.
  std::mutex _detector_mutex;
};

}  // namespace deze::facerec
