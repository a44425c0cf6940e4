// The two-stage region detector: a feature-pyramid backbone proposes
// regions, a classifier head classifies and refines them. Both networks
// (TensorFlow Lite) and every setting come from one model file, enciphered
// under the key block named by the model name.
//
// Model file, as deciphered: little-endian int32 and float32 fields
//   int 0x8f12cff7; int input height; int input width (both at least 1);
//   int S; S floats anchor scales (one per pyramid level);
//   int R; R floats anchor ratios (S and R at least 1);
//   int anchor stride; int proposals before and int proposals after the
//   region suppression; float its overlap threshold; int detection limit,
//   float overlap threshold and float score floor of the head; int class
//   count (larger than every class the head reports);
//   int 0xb9c9433f; backbone block; int 0xa7131c05; head block;
//   int 0x69fda579.
// A block is int N (at least 1), N bytes of the network, and four int lanes
// of integrity::regionBlockDigest over the N bytes. Nothing after the last
// label is read.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "cnn/module.h"
#include "image/image_t.h"

namespace vud::processing {
class MeanStdNormalizer;
class MoldingModifier;
class BackboneAndRPNTFLite;
class ClassifierHeadTFLite;
}  // namespace vud::processing

namespace vud::detector {

// Complete after construction and unchanged afterwards. detect may be
// called from any thread; calls on one detector run one at a time.
class MRCNNDetector {
 public:
  struct Out {
    int32_t class_id;  // 1 and up; 0 is background and never reported
    float score;
    cv::Rect rect;  // pixels of the input image
  };

  // Reads and checks the whole file; every failure throws (rassert::Error
  // with the file's codes, or the stages' std::runtime_error).
  MRCNNDetector(std::string model_path, std::string model_name,
                const vud::cnn::LoadCNNParams& params);
  ~MRCNNDetector();
  MRCNNDetector(const MRCNNDetector&) = delete;
  MRCNNDetector& operator=(const MRCNNDetector&) = delete;

  // Every class the head reports, in its order: by class, best first.
  std::vector<Out> detect(imaget::ImageT::Ptr picture) const;

  // The model's input size, in pixels.
  int inputHeight() const { return _input_height; }
  int inputWidth() const { return _input_width; }

  // The 128-byte block of the model-key table named `model_name`
  // (0x6ade5b03 when the table has none); length and key are reset first.
  // The address stays valid until the table is loaded again.
  static void getEncriptionKey(std::string model_name, unsigned long& length,
                               const unsigned char*& key);

  // A detection's box, relative to the picture, in the picture's pixels:
  // each product single precision, truncated toward zero.
  static cv::Rect toPixels(const cv::Rect_<float>& box, int width, int height);

 private:
  friend struct MRCNNDetectorTestAccess;

  int32_t _input_height = 0;
  int32_t _input_width = 0;
  // The stages' networks run on these bytes in place.
  std::vector<char> _backbone_model;
  std::vector<char> _classifier_model;
  vud::cnn::LoadCNNParams _params;
  std::shared_ptr<std::mutex> _mutex;
  // Destroyed head first, normaliser last.
  std::shared_ptr<vud::processing::MeanStdNormalizer> _normalizer;
  std::shared_ptr<vud::processing::MoldingModifier> _molding;
  std::shared_ptr<vud::processing::BackboneAndRPNTFLite> _backbone;
  std::shared_ptr<vud::processing::ClassifierHeadTFLite> _head;
};

}  // namespace vud::detector
