// The two mask models of the face attribute estimator ("masked_face"). Both
// read a 112 x 112 face crop aligned on the key points:
//   FaceMask             ("the_one") an enciphered network of the engine's
//                        own runtime on the crop's BGR values (0-255); the
//                        score is its first output, at most 1, and a score
//                        at or above the threshold is a mask;
//   FaceMaskMobileNetV2  ("version_2.0") the processing library's mask module
//                        on ONNX Runtime with the crop in RGB; its verdict is
//                        a confidence strictly above the threshold given at
//                        construction, and the score is not limited.
// Neither takes locks; one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "estimators/face_attribute.h"
#include "vud/data/context.h"

namespace vud::cnn {
class FloatsAllocator;
}
namespace vud::modules {
class MaskEstimationModule;
}

namespace vud::faceattributes {

class FaceMask : public FaceAttribute {
 public:
  static constexpr int input_size = 112;
  static constexpr uint32_t kOpenCode = 0xc9c7df25;
  // A network that does not take 3 x 112 x 112 (it would read past the crop).
  static constexpr uint32_t kInputSizeCode = 0x3e51c7a2;

  // Reads the network of `model_path` under the key of `name`. Throws.
  FaceMask(std::string model_path, std::string name, const vud::cnn::LoadCNNParams& params);
  ~FaceMask() override;

  using FaceAttribute::estimate;
  // Outputs are written only on success.
  void estimate(const cv::Mat& image, const vud::fitter::VudKeyPoints& keypoints,
                float score_threshold, bool& verdict, float& score) const override;

  static void getEncriptionKey(std::string name, unsigned long& key_length,
                               const unsigned char*& key);

 private:
  std::unique_ptr<vud::cnn::FloatsAllocator> _allocator;
  cv::Ptr<vud::cnn::Module> _network;
};

class FaceMaskMobileNetV2 : public FaceAttribute {
 public:
  // A relative "onnx_dir": the folder would depend on the working directory.
  static constexpr uint32_t kRelativeOnnxDirCode = 0x2c8e61f5;

  // Builds the module over `model_path`. A non-empty `onnx_dir` must be an
  // absolute folder the runtime may be loaded from (0x032ad038 otherwise).
  // Throws; the module's own errors pass through.
  FaceMaskMobileNetV2(const std::string& model_path, const std::string& onnx_dir,
                      double confidence_threshold, bool use_cuda);
  ~FaceMaskMobileNetV2() override;

  // The module's settings: "model_path", "confidence_threshold", "use_cuda"
  // (at the top, where the processing server reads it, and in the
  // "ONNXRuntime" block) and "ONNXRuntime"/"library_path" from `onnx_dir`,
  // else the process-wide ONNX Runtime folder, else absent.
  static vud::data::context::v2::Context moduleSettings(const std::string& model_path,
                                                        const std::string& onnx_dir,
                                                        double confidence_threshold, bool use_cuda);

  using FaceAttribute::estimate;
  // `score_threshold` is not used. Outputs untouched when the module names
  // no face.
  void estimate(const cv::Mat& image, const vud::fitter::VudKeyPoints& keypoints,
                float score_threshold, bool& verdict, float& score) const override;

 private:
  std::unique_ptr<vud::modules::MaskEstimationModule> _module;
};

}  // namespace vud::faceattributes
