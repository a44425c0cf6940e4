// The age network of the second age-gender version: an enciphered network
// over a 112 x 112 colour face crop aligned by the key points, whose first
// output is the age in years. Its key block, "age_model_second", comes from
// the process's model-key table.
//
// One estimate is load then run_estimate with nothing between: the object
// keeps the prepared input in between, so its user serialises the pair.
#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>

#include "keypoints/vud_key_points.h"

namespace vud::cnn {
class Module;
}

namespace vud {

class AgeGenderV2 {
 public:
  // The side of the prepared crop; the network reads 3 x input_size x
  // input_size.
  static constexpr int input_size = 112;
  // A network of another input size (it would read past the prepared crop).
  static constexpr uint32_t kInputSizeCode = 0x1af3ae44;

  // Reads the network of `model_path` under the key of `impl_name`. Throws.
  AgeGenderV2(const std::string& model_path, const std::string& impl_name);
  ~AgeGenderV2();
  AgeGenderV2(const AgeGenderV2&) = delete;
  AgeGenderV2& operator=(const AgeGenderV2&) = delete;

  // The key block of `impl_name` in the model-key table; both outputs are
  // zero and null first. Throws 0x9fe076b for any other name than
  // "age_model_second" and for a table without that block.
  static void getEncriptionKey(const std::string& impl_name, uint64_t& key_length,
                               const unsigned char*& key);

  // Prepares the crop and the network input from an 8-bit BGR or grey image.
  void load(const cv::Mat& image, const vud::fitter::VudKeyPoints& points);
  // The age of the last load.
  float run_estimate() const;
  // The first output of `network` on a prepared 112 x 112 CV_32FC3 image.
  float model_predict(const cv::Ptr<vud::cnn::Module>& network, const cv::Mat& img) const;

  const cv::Mat& faceCrop() const { return _face_crop; }
  const cv::Ptr<vud::cnn::Module>& network() const { return _cnn; }

 private:
  cv::Ptr<vud::cnn::Module> _cnn;
  cv::Mat _face_crop;
  cv::Mat _input;
};

}  // namespace vud
