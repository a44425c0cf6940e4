// The FLD capturer's builders of the detectors without a network of their
// own: OpenCV cascades, the detection-based tracker, the LBF detector file,
// a fixed face rectangle and the face-detection processing block.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "capturer/fld_capturer.h"
#include "capturer/fld_capturer_messages.h"
#include "capturer/processing_block_face_detector.h"
#include "capturer/static_face_detector.h"
#include "detector/cascade_face_detector.h"
#include "detector/cv_contrib_face_detector.h"
#include "detector/lbf_detector.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

using fld_messages::wrongValue;

constexpr const char kCascadeNotOpened[] = "error creating Capturer: cascade not opened";

// The cascade detectors refuse a file they cannot load in their
// constructors; here that is a detector left empty, refused with the
// builder's own code. Other failures pass through.
template <typename Detector, typename... Args>
std::shared_ptr<Detector> makeCascadeDetector(uint32_t not_opened_code, const char* message,
                                              Args&&... args) {
  std::shared_ptr<Detector> face_detector;
  try {
    face_detector = std::make_shared<Detector>(std::forward<Args>(args)...);
  } catch (const std::logic_error&) {
  } catch (const cv::Exception& e) {
    if (e.code != cv::Error::StsBadArg) throw;
  }
  const bool opened = face_detector && !face_detector->empty();
  if (!opened)
    vud::utils::rassert::failHint("!face_detector->empty()", message, "", not_opened_code);
  return face_detector;
}

}  // namespace

void FLDCapturer::initCascadeClassifier(const OverriddenConfig& config,
                                        const std::string& sdk_dir) {
  const CommonOptions options = loadCommonOptions(config);
  const std::string path = sdk_dir + load_cascade(config);
  auto face_detector = makeCascadeDetector<vud::CascadeClassifierFaceDetector>(
      0xac20a618, kCascadeNotOpened, path.c_str(), options.min_size, options.max_size);
  face_detector->setMinNeighbors(options.min_neighbors);
  initCombinedFaceAndLandmarksDetector(std::move(face_detector), config, sdk_dir);
}

void FLDCapturer::initVideoCascadeDetector(const OverriddenConfig& config,
                                           const std::string& sdk_dir) {
  const CommonOptions options = loadCommonOptions(config);
  const std::string path = sdk_dir + load_cascade(config);
  auto face_detector = makeCascadeDetector<vud::VideoCascadeDetector>(
      0xa8962eb3, kCascadeNotOpened, path.c_str(), options.min_size, options.max_size);
  face_detector->setMinNeighbors(options.min_neighbors);
  initCombinedFaceAndLandmarksDetector(std::move(face_detector), config, sdk_dir);
}

void FLDCapturer::initCvContribFaceDetector(const OverriddenConfig& config,
                                            const std::string& sdk_dir) {
  const CommonOptions options = loadCommonOptions(config);
  const std::string path = sdk_dir + load_cascade(config);
  // Full-frame searches at most once a second; the tracker follows the
  // faces in between.
  constexpr int kDetectionPeriodMs = 1000;
  auto face_detector = makeCascadeDetector<vud::CvContribFaceDetector>(
      0x9c5d2410, kCascadeNotOpened, path.c_str(), options.min_size, options.max_size,
      kDetectionPeriodMs, vud::CvContribFaceDetector::BIGGER_FIRST);
  face_detector->setMinNeighbors(options.min_neighbors);
  initCombinedFaceAndLandmarksDetector(std::move(face_detector), config, sdk_dir);
}

void FLDCapturer::initCascadeClassifier2(const OverriddenConfig& config,
                                         const std::string& sdk_dir) {
  const CommonOptions options = loadCommonOptions(config);
  const std::string path = sdk_dir + load_cascade(config);
  const std::string path2 = sdk_dir + requiredText(config, "cascade2");
  auto face_detector = makeCascadeDetector<vud::CascadeClassifierFaceDetector2>(
      0x9f88ecc2, "error creating Capturer: cascade or cascade2 not opened", path.c_str(),
      path2.c_str(), options.min_size, options.max_size);
  face_detector->setMinNeighbors(options.min_neighbors);
  initCombinedFaceAndLandmarksDetector(std::move(face_detector), config, sdk_dir);
}

void FLDCapturer::initCascadeClassifierFaceDetector4(const OverriddenConfig& config,
                                                     const std::string& sdk_dir) {
  const CommonOptions options = loadCommonOptions(config);
  const std::string path = sdk_dir + load_lbf_detector_file(config);

  vud::detector::FaceDetector::DetectParams params = lbfSearch(options);

  if (!config.isEmpty("scale_factor")) {
    // Checked as stored: a value that rounds to 1 is refused.
    const auto scale_factor = static_cast<float>(config.getDouble("scale_factor"));
    RASSERT_HINT(scale_factor > 1, 0x7692885e, wrongValue("scale_factor", "greater than 1"), "");
    params.scale_factor = scale_factor;
  }
  loadOneFace(config, 0x85c1450a, params);
  if (!config.isEmpty("lbf_threshold"))
    params.threshold = static_cast<float>(config.getDouble("lbf_threshold"));
  if (!config.isEmpty("lbf_original_size")) {
    const int lbf_original_size = config.getInt("lbf_original_size");
    RASSERT_HINT(lbf_original_size > 0, 0xe300d5cf,
                 wrongValue("lbf_original_size", "greater than 0"), "");
    params.original_size = {lbf_original_size, lbf_original_size};
  }

  // An unloadable file fails in the constructor, with its own error.
  auto face_detector = std::make_shared<vud::CascadeClassifierFaceDetector4>(path, params);
  RASSERT_HINT(!face_detector->empty(), 0xbf020efb, "error creating Capturer: lbf config not opened",
               "");
  initCombinedFaceAndLandmarksDetector(std::move(face_detector), config, sdk_dir);
}

void FLDCapturer::initStaticFaceDetector(const OverriddenConfig& config,
                                         const std::string& sdk_dir) {
  const int image_width = config.getInt("image_width");
  const int image_height = config.getInt("image_height");
  const int rect_x = config.getInt("rect_x");
  const int rect_y = config.getInt("rect_y");
  const int rect_width = config.getInt("rect_width");
  const int rect_height = config.getInt("rect_height");
  RASSERT_HINT(image_width > 0, 0x672a4541, wrongValue("image_width", "greater than 0"), "");
  RASSERT_HINT(image_height > 0, 0x8a6e4e65, wrongValue("image_height", "greater than 0"), "");
  RASSERT_HINT(rect_width > 0, 0x22ed44c4, wrongValue("rect_width", "greater than 0"), "");
  RASSERT_HINT(rect_height > 0, 0x83f742df, wrongValue("rect_height", "greater than 0"), "");

  const cv::Rect image_rect(0, 0, image_width, image_height);
  const cv::Rect face_rect(rect_x, rect_y, rect_width, rect_height);
  RASSERT_HINT((image_rect & face_rect).area() > 0, 0xa577d40a,
               "error creating Capturer: face rect out of image", "");
  // Kept unclipped: a face partly outside the image keeps its size.
  initCombinedFaceAndLandmarksDetector(
      std::make_shared<vud::StaticFaceDetector>(image_rect.size(), face_rect), config, sdk_dir);
}

void FLDCapturer::initProcessingBlockFaceDetector(const std::string& sdk_dir,
                                                  const OverriddenConfig& config) {
  initCombinedFaceAndLandmarksDetector(
      std::make_shared<ProcessingBlockFaceDetector>(sdk_dir, config), config, sdk_dir);
}

}  // namespace deze::facerec
