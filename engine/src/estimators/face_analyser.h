// The small face analysers: one network over a grey face crop aligned by the
// two eye centres, reporting one attribute of the face. FaceAnalyser_CNN
// holds an age or a gender network, as its model file says.
//
// Analyser model file (plain; 32-bit little-endian integers and floats):
//   label       0x7ce4e3be gender, 0x61f35a86 age
//   threshold   float, gender only
//   width, height, left eye x, y, right eye x, y   (the crop's geometry)
//   code_2      0x64fa4789 gender, 0xe7b7bb91 age
//   the network container, input (1, height, width)
//   code_3      0xb3fa2e44 gender, 0x4b70625b age
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "cnn/data.h"
#include "keypoints/vud_key_points.h"

namespace imaget {
class ImageT;
}
namespace vud::cnn {
class Module;
}

namespace vud::analysis {

// What an analyser found; every field not determined until an analyser
// fills its own attribute.
struct AnalysisData {
  // The emotion analyser's codes; 2 and 4 never occur.
  enum Expression : int32_t {
    EXPRESSION_UNDEFINED = -1,
    HAPPY = 0,
    NEUTRAL = 1,
    ANGRY = 3,
    SURPRISED = 5,
  };

  // 0 female, 1 male.
  int32_t gender = -1;
  bool gender_determined = false;
  int32_t reserved = -1;
  bool reserved_determined = false;
  // Years, as the network gives them.
  float age = -1.0f;
  bool age_determined = false;
  Expression emotion = EXPRESSION_UNDEFINED;
  bool emotion_determined = false;
};

// The steps that the eye-aligned analysers share.

// The 8-bit grey crop of `size` in which the points FF_LEFT_EYE and
// FF_RIGHT_EYE land on `left` and `right`; the key-point set's error when
// either point is missing.
cv::Mat eyeAlignedCrop(const std::shared_ptr<imaget::ImageT>& image,
                       const vud::fitter::VudKeyPoints& points, const cv::Size& size,
                       const cv::Point2f& left, const cv::Point2f& right);
// The crop's width and height and the two eye targets of a model file, each
// stored as soon as it is read.
void readGeometry(std::ifstream& file, cv::Size& size, cv::Point2f& left, cv::Point2f& right);
// The network's output on such a crop, each pixel multiplied by `scale`.
vud::cnn::Data forwardGrey(const vud::cnn::Module& cnn, const cv::Mat& prepr, float scale);
// The checks of a loaded model file's network input and eye targets, in
// their order; a failure names the network's field as `cnn`.
void checkGeometry(const vud::cnn::Size& input, const cv::Size& size, const cv::Point2f& left,
                   const cv::Point2f& right, const std::string& cnn);

class IFaceAnalyser {
 public:
  virtual ~IFaceAnalyser();
  virtual AnalysisData analyse(std::shared_ptr<imaget::ImageT> image,
                               vud::fitter::VudKeyPoints points) const = 0;
  virtual void save(std::ofstream& file) const = 0;
  virtual void load(std::ifstream& file) = 0;
};

// Loaded once before it is shared; analyse keeps no state, so threads may
// share one analyser as far as its network's forward pass allows.
class FaceAnalyser_CNN : public IFaceAnalyser {
 public:
  enum CnnType : int32_t { GENDER_CNN = 0, AGE_CNN = 1 };

  FaceAnalyser_CNN();
  ~FaceAnalyser_CNN() override;

  // Needs the image and the points FF_LEFT_EYE and FF_RIGHT_EYE.
  AnalysisData analyse(std::shared_ptr<imaget::ImageT> image,
                       vud::fitter::VudKeyPoints points) const override;
  // Always throws "not implemented"; writes nothing.
  void save(std::ofstream& file) const override;
  // Reads a model file from its start. A failure part-way keeps what was
  // read so far; users discard the analyser.
  void load(std::ifstream& file) override;

  // The two steps of analyse on a loaded analyser, open for tests and
  // benchmarks: the 8-bit grey crop of the input size, and the network's
  // output on such a crop.
  cv::Mat crop(const std::shared_ptr<imaget::ImageT>& image,
               const vud::fitter::VudKeyPoints& points) const;
  vud::cnn::Data forward(const cv::Mat& crop) const;

  // The male probability of the gender outputs (o0, o1), softmax(o)[0] in a
  // form that stays finite for any finite difference of the two.
  static float maleProbability(float o0, float o1);

  CnnType type() const { return _cnn_type; }

 private:
  CnnType _cnn_type = GENDER_CNN;
  float _threshold = 0;
  cv::Size _input_size{0, 0};
  cv::Point2f _input_left_eye{0, 0};
  cv::Point2f _input_right_eye{0, 0};
  std::shared_ptr<vud::cnn::Module> _cnn;
};

}  // namespace vud::analysis
