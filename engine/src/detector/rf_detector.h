// The face detector over the two-stage region detector: class-1 results at
// or above a score threshold and within size limits become faces, their
// boxes shrunk to the face. Adapters with equal load requests share one
// loaded detector through the model cache.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cnn/module.h"
#include "detector/face_detector.h"
#include "detector/mrcnn_detector.h"
#include "util/cached_loader.h"

namespace vud {

namespace detector {

// Appends a face for each result of class 1 with score ≥ score_threshold,
// width ≥ min_face_size and height ≤ max_face_size: id -1, score 1, no eyes,
// landmarks or angle, the rectangle cut by a tenth at the left and top and
// kept three quarters wide and high (single precision, truncated).
void appendFaces(const std::vector<MRCNNDetector::Out>& results, int min_face_size,
                 int max_face_size, float score_threshold,
                 std::vector<VudFaceDetector::VudObject>& objects);

}  // namespace detector

// One caller at a time per adapter (its setters are plain stores); adapters
// sharing a detector may run on different threads, which then take turns.
class RFDetector : public VudFaceDetector, public detector::FaceDetector {
 public:
  // The cache key and load request: two share a detector when both texts
  // are equal and the load settings compare equal.
  struct CachedLoadParams {
    std::string model_path;  // the file
    std::string model_name;  // the key block's name
    vud::cnn::LoadCNNParams load_params;

    bool operator==(const CachedLoadParams& other) const;
  };

  static std::shared_ptr<detector::MRCNNDetector> cachedLoad(const CachedLoadParams& params);

  // Loads the detector or takes the loaded one; a failed load throws and
  // leaves no adapter.
  RFDetector(const std::string& model_path, const std::string& model_name,
             const vud::cnn::LoadCNNParams& load_params, int min_face_size, int max_face_size,
             float score_threshold);
  ~RFDetector() override;

  using VudFaceDetector::detect;
  // Appends the faces to `objects`; returns true.
  bool detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) override;
  // The faces' rectangles alone; the parameters and the mask are not used.
  std::vector<Object> detect(const imaget::ImageT::Ptr& image, DetectParams params,
                             const cv::Mat_<unsigned char>& mask) override;

  bool empty() override { return false; }
  void setMinNeighbors(int /*min_neighbors*/) override {}
  // Truncated toward zero.
  void setMinFaceSize(double min_size) override { _min_face_size = static_cast<int>(min_size); }
  void setMaxFaceSize(int max_size) override { _max_face_size = max_size; }
  void setScaleFactor(double /*scale_factor*/) override {}
  void setDetectionThreshold(double threshold) override {
    _score_threshold = static_cast<float>(threshold);
  }

  int minFaceSize() const { return _min_face_size; }
  int maxFaceSize() const { return _max_face_size; }
  float scoreThreshold() const { return _score_threshold; }
  // The shared detector; 0x2af73ec5 when the handle holds none.
  const detector::MRCNNDetector& shared() const { return _detector.get(); }

 private:
  int _min_face_size;
  int _max_face_size;
  float _score_threshold;
  vud::utils::CachedLoader<detector::MRCNNDetector, CachedLoadParams, &RFDetector::cachedLoad>
      _detector;
};

}  // namespace vud
