// The engine's own face detector: a cascade of shallow random trees scores
// square windows of the grey image by normalised differences of two pixels
// placed relative to a mean face shape, so the same trees serve every window
// size and every in-plane rotation of the sampling pattern. Windows are
// scanned over scales, positions and angles without an image pyramid; the
// hits of each angle are grouped and each group is verified by the small
// network of torch_cnn.h, which also places the eyes.
//
// Detector file (little-endian int32 and float32): start label 0xF7878B0E;
// the LBF parameter block (fitters/lbf_params.h); tree count T; depth D; T
// trees in the binary tree form (fitters/lbf_forest.h) with sample points
// stored as offsets from their landmarks; the verifier's network container.
// The text tree form holds T, D and the trees as numbers.
//
// A loaded detector is only read by detect and checkFace, so one detector
// (shared through the cache of lbf_detector_loader) serves concurrent
// searches. Failures throw vud::utils::rassert::Error.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "detector/face_detector.h"
#include "detector/torch_cnn.h"
#include "fitters/lbf_forest.h"
#include "fitters/lbf_params.h"
#include "util/cached_loader.h"

namespace vud {
namespace detector {

constexpr int32_t detector_start_label = static_cast<int32_t>(0xF7878B0Eu);

// The working record of one face during a search.
struct FaceDetectionInfo {
  std::vector<cv::Point2f> l_points;
  float score = 0;
  float angle = 0;  // radians
};

// The verified candidates that become faces, best first: a candidate is
// dropped when it scores no more than `threshold`, or when its points 0 and
// 1 both lie within half the smaller eye distance of a face kept before.
// Equal scores put the later candidate first.
std::vector<size_t> selectFaces(const std::vector<FaceDetectionInfo>& faceDetectionInfo,
                                float threshold);
// The face rectangle reported for a candidate window: grown by 0.225 of its
// size on each side.
cv::Rect faceRect(const cv::Rect& candidate);

class LBFDetector : public FaceDetector {
 public:
  // The rotation angles of one search, in radians.
  struct PreparedAngles {
    // from, to and step in degrees; to is included.
    PreparedAngles(float base, float from, float to, float step);

    float base;
    std::vector<float> angles;
    std::vector<float> sin_values;
    std::vector<float> cos_values;
  };

  // What one search did; for tests and benchmarks.
  struct SearchStats {
    int64_t windows = 0;     // window and angle pairs the cascade ran on
    int64_t scales = 0;      // scales scanned
    int64_t candidates = 0;  // grouped windows given to the verifier
  };

  LBFDetector();

  // The whole file. The block's mean shape, as the search places it, must
  // pass lbfutils::checkPlacedShape (named "meanshape").
  void load(const std::string& path);
  // T, D and the trees from an open binary stream, attached to the mean
  // shape. D must lie in 1..20, T must not be negative, every landmark
  // index must name a point of the mean shape, and every sample offset must
  // be finite and within 4 window sides: "tree 3 node 1 dx1 = nan is not in
  // -4 to 4" in the form of lbfutils::refuseStoredValue.
  void load_detector(std::ifstream& in_rtree);
  // The same from the text form.
  void load_detector(const char* path);
  // The whole file, the verifier's container included.
  void save_detector(std::ofstream& out) const;

  std::vector<Object> detect(const imaget::ImageT::Ptr& image, DetectParams params,
                             const cv::Mat_<unsigned char>& mask) override;
  std::vector<Object> detect(const imaget::ImageT::Ptr& image, const DetectParams& params,
                             const cv::Mat_<unsigned char>& mask, SearchStats* stats) const;
  float checkFaceResponse(const imaget::ImageT::Ptr& image, cv::Point2f left_eye,
                          cv::Point2f right_eye) const;
  bool checkFace(const imaget::ImageT::Ptr& image, cv::Point2f left_eye, cv::Point2f right_eye,
                 const DetectParams& params) const override;

  // (a - b) / (a + b), 0 for a == b.
  float diff(int a, int b) const { return diff_table[static_cast<size_t>(a * 256 + b)]; }

  bool is_loaded = false;
  lbftypes::Params params;
  std::vector<lbftypes::RandomTree> rtrees;
  std::vector<float> diff_table;
  cnn::TorchCNN verifier;
};

// The setters' rule for the size limits: both sides from one value, the
// minimum truncated.
void setMinFaceSize(FaceDetector::DetectParams& params, double min_size);
void setMaxFaceSize(FaceDetector::DetectParams& params, int max_size);

}  // namespace detector

namespace lbf_detector_loader {

std::shared_ptr<detector::FaceDetector> load_lbf_detector(const std::string& path);

// The process-wide cache of loaded detectors, keyed by file path.
using Handle = vud::utils::CachedLoader<detector::FaceDetector, std::string, &load_lbf_detector>;

// The handle's detector; 0x85D781B8 when there is none.
detector::FaceDetector* cachedDetector(const Handle* handle);

}  // namespace lbf_detector_loader

// The random-forest detector offered as a VudFaceDetector with a fixed set
// of search parameters, which the setters change. Faces carry rectangle and
// eyes (points 0 and 1), not score or direction.
class CascadeClassifierFaceDetectorsBased : public VudFaceDetector {
 public:
  using DetectParams = detector::FaceDetector::DetectParams;

  ~CascadeClassifierFaceDetectorsBased() override;

  using VudFaceDetector::detect;
  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override;
  bool empty() override { return false; }
  void setMinNeighbors(int min_neighbors) override;
  void setMinFaceSize(double min_size) override;
  void setMaxFaceSize(int max_size) override;
  void setScaleFactor(double scale_factor) override;
  void setDetectionThreshold(double threshold) override;

  DetectParams getParams() const { return params; }

  virtual detector::FaceDetector* getImpl() = 0;

 protected:
  DetectParams params;
};

class CascadeClassifierFaceDetector4 : public CascadeClassifierFaceDetectorsBased {
 public:
  // Loads the file into the cache on first use; a path that cannot be
  // loaded fails here.
  CascadeClassifierFaceDetector4(const std::string& lbf_detector_file,
                                 const DetectParams& detect_params);
  ~CascadeClassifierFaceDetector4() override;

  detector::FaceDetector* getImpl() override;

 private:
  std::unique_ptr<lbf_detector_loader::Handle> handle;
};

}  // namespace vud
