#include "detector/rf_detector.h"

#include "util/load_cnn_params.h"
#include "vud/utils/rassert.h"

namespace vud {

namespace detector {

void appendFaces(const std::vector<MRCNNDetector::Out>& results, int min_face_size,
                 int max_face_size, float score_threshold,
                 std::vector<VudFaceDetector::VudObject>& objects) {
  constexpr float kCut = 0.1f;    // of the width and height, at the left and top
  constexpr float kKept = 0.75f;  // of the width and height
  for (const MRCNNDetector::Out& result : results) {
    if (!(result.score >= score_threshold) || result.class_id != 1 ||
        result.rect.width < min_face_size || result.rect.height > max_face_size)
      continue;
    const auto x = static_cast<float>(result.rect.x), y = static_cast<float>(result.rect.y);
    const auto width = static_cast<float>(result.rect.width);
    const auto height = static_cast<float>(result.rect.height);
    objects.emplace_back(
        cv::Rect(static_cast<int>(x + kCut * width), static_cast<int>(y + kCut * height),
                 static_cast<int>(kKept * width), static_cast<int>(kKept * height)));
  }
}

}  // namespace detector

bool RFDetector::CachedLoadParams::operator==(const CachedLoadParams& other) const {
  return model_path == other.model_path && model_name == other.model_name &&
         vud::cnn::utils::sameLoadSettings(load_params, other.load_params) &&
         vud::cnn::utils::sameLoadId(load_params, other.load_params);
}

std::shared_ptr<detector::MRCNNDetector> RFDetector::cachedLoad(const CachedLoadParams& params) {
  return std::make_shared<detector::MRCNNDetector>(params.model_path, params.model_name,
                                                   params.load_params);
}

RFDetector::RFDetector(const std::string& model_path, const std::string& model_name,
                       const vud::cnn::LoadCNNParams& load_params, int min_face_size,
                       int max_face_size, float score_threshold)
    : _min_face_size(min_face_size),
      _max_face_size(max_face_size),
      _score_threshold(score_threshold),
      _detector(CachedLoadParams{model_path, model_name, load_params}) {}

RFDetector::~RFDetector() = default;

bool RFDetector::detect(const imaget::ImageT::Ptr& image, std::vector<VudObject>& objects) {
  const std::vector<detector::MRCNNDetector::Out> results = _detector.get().detect(image);
  detector::appendFaces(results, _min_face_size, _max_face_size, _score_threshold, objects);
  return true;
}

std::vector<detector::FaceDetector::Object> RFDetector::detect(
    const imaget::ImageT::Ptr& image, DetectParams /*params*/,
    const cv::Mat_<unsigned char>& /*mask*/) {
  std::vector<VudObject> faces;
  std::vector<Object> objects;
  if (static_cast<VudFaceDetector*>(this)->detect(image, faces))
    for (const VudObject& face : faces) objects.emplace_back(face.rect);
  RASSERT_NOEXPR(objects.size() == faces.size(), 0xc139b03e);
  return objects;
}

}  // namespace vud
