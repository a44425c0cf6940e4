// The interface of the face attribute estimator's models, and the lookup of
// the key blocks their enciphered networks are read with.
//
// A model implements the one estimate form that fits its input; the others
// keep the default, which throws "This is the basic method" and writes no
// output. Models are owned through std::shared_ptr<FaceAttribute> by one
// estimator, which calls them one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core/cvstd_wrapper.hpp>
#include <opencv2/core/types.hpp>

#include "keypoints/vud_key_points.h"

namespace cv {
class Mat;
}
namespace imaget {
class ImageT;
}
namespace vud::cnn {
class Module;
struct LoadCNNParams;
struct Size;
}  // namespace vud::cnn

namespace vud::faceattributes {

class FaceAttribute {
 public:
  static constexpr uint32_t kMaskFormCode = 0x59ac1729;
  static constexpr uint32_t kIrisFormCode = 0x4383585e;
  static constexpr uint32_t kImageFormCode = 0x43835851;

  FaceAttribute() = default;
  FaceAttribute(const FaceAttribute&) = delete;
  FaceAttribute& operator=(const FaceAttribute&) = delete;
  virtual ~FaceAttribute();

  // One verdict and score from the whole frame, an 8-bit BGR matrix, with
  // the key points in its coordinates.
  virtual void estimate(const cv::Mat& image, const vud::fitter::VudKeyPoints& keypoints,
                        float score_threshold, bool& verdict, float& score) const;
  // Both eyes from the sample's iris key points (empty or 40), fitting them
  // from the image, face rectangle and key points when empty; `scale` goes
  // to the fitter. Left first.
  virtual void estimate(const vud::fitter::VudKeyPoints& iris_keypoints,
                        std::shared_ptr<imaget::ImageT> image, float scale, cv::RotatedRect rrect,
                        const vud::fitter::VudKeyPoints& keypoints, float score_threshold,
                        bool& left_verdict, bool& right_verdict, float& left_score,
                        float& right_score);
  // Both eyes from the image and the key points' eye centres. Left first.
  virtual void estimate(std::shared_ptr<imaget::ImageT> image,
                        const vud::fitter::VudKeyPoints& keypoints, float score_threshold,
                        bool& left_verdict, bool& right_verdict, float& left_score,
                        float& right_score);
};

namespace faceattributesdetails {

constexpr uint32_t kKeyCode = 0x5134357a;

// The 128-byte block of the model-key table that deciphers the network of
// attribute `name` ("masked_face" or "eyes_openness_v2", the block's name
// too); both outputs are 0 and null first. Throws kKeyCode for any other
// name, and for a table without the block (the text names it). The block
// stays valid until the table is loaded again.
void getEncriptionKeyCommon(const std::string& name, unsigned long& key_length,
                            const unsigned char*& key);

// The network of `model_path` deciphered under the key; `open_code` when the
// file cannot be read (the text names it and the system's reason), and
// `size_code` naming `model` when the network's input is not `input`, whose
// values the caller copies in.
cv::Ptr<vud::cnn::Module> loadKeyedNetwork(const std::string& model_path, unsigned long key_length,
                                           const unsigned char* key,
                                           const vud::cnn::LoadCNNParams& params,
                                           uint32_t open_code, const vud::cnn::Size& input,
                                           uint32_t size_code, const char* model);

}  // namespace faceattributesdetails

}  // namespace vud::faceattributes
