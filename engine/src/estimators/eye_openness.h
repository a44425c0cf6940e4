// The two eye-openness models of the face attribute estimator:
//   EyeOpenness     ("eyes_openness") the eyelid geometry of the 40 iris
//                   key points, fitted by the iris fitter when the sample
//                   has none; score (heights / width - 0.4) limited to
//                   [0, 1], -1 for an eye that was not fitted;
//   EyeOpennessCNN  ("eyes_openness_v2") an enciphered network of the
//                   engine's own runtime on a 64 x 64 grey patch of each
//                   eye in a 200 x 200 frame aligned on the eye centres;
//                   score 1 - its first output (0 from an output of 1 up).
// A score strictly above the threshold is an open eye. Neither takes locks;
// one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "cnn/module.h"
#include "estimators/face_attribute.h"

namespace vud::fitter {
class IrisFitter;
}

namespace vud::faceattributes {

// The distance of x and y, in double precision.
float distance(const vud::fitter::VudKeyPoints::VudPoint& a,
               const vud::fitter::VudKeyPoints::VudPoint& b);

class EyeOpenness : public FaceAttribute {
 public:
  static constexpr size_t kIrisPointsCount = 40;

  // Opens nothing: the fitter's network is loaded by the first estimate
  // that has to fit.
  EyeOpenness(std::string model_path, const vud::cnn::LoadCNNParams& params);
  ~EyeOpenness() override;

  using FaceAttribute::estimate;
  // Throws 0x37fdc89d before any output for other than 40 iris points; the
  // fitter's errors pass through.
  void estimate(const vud::fitter::VudKeyPoints& iris_keypoints,
                std::shared_ptr<imaget::ImageT> image, float scale, cv::RotatedRect rrect,
                const vud::fitter::VudKeyPoints& keypoints, float score_threshold,
                bool& left_verdict, bool& right_verdict, float& left_score,
                float& right_score) override;

  // One eye's 20 points (at least 18).
  static void estimateEyeState(const std::vector<vud::fitter::VudKeyPoints::VudPoint>& points,
                               float score_threshold, bool& verdict, float& score);

  // The fitter once made, else null.
  const vud::fitter::IrisFitter* irisFitter() const { return _iris_fitter.get(); }

 private:
  std::string _model_path;
  vud::cnn::LoadCNNParams _params;
  std::shared_ptr<vud::fitter::IrisFitter> _iris_fitter;
};

class EyeOpennessCNN : public FaceAttribute {
 public:
  static constexpr int input_size = 64;
  static constexpr uint32_t kOpenCode = 0xc9c7df23;
  // A network that does not take 1 x 64 x 64 (it would read past the patch).
  static constexpr uint32_t kInputSizeCode = 0x7b02d94e;

  // Reads the network of `model_path` under the key of `name`. Throws.
  EyeOpennessCNN(std::string model_path, std::string name, const vud::cnn::LoadCNNParams& params);
  ~EyeOpennessCNN() override;

  using FaceAttribute::estimate;
  void estimate(std::shared_ptr<imaget::ImageT> image, const vud::fitter::VudKeyPoints& keypoints,
                float score_threshold, bool& left_verdict, bool& right_verdict, float& left_score,
                float& right_score) override;

  // The left and right eye patches (views of one 200 x 200 grey frame) of
  // the eye centres L and R in `image`.
  static std::pair<cv::Mat, cv::Mat> eyePatches(const std::shared_ptr<imaget::ImageT>& image,
                                                const cv::Point2f& left, const cv::Point2f& right);
  // One patch's openness.
  float estimateEyeState(const cv::Mat& patch);

  static void getEncriptionKey(const std::string& name, unsigned long& key_length,
                               const unsigned char*& key);

 private:
  std::unique_ptr<vud::cnn::FloatsAllocator> _allocator;
  cv::Ptr<vud::cnn::Module> _network;
};

}  // namespace vud::faceattributes
