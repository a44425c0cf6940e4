// Face preprocessors: an engine image and the face's key points turned into
// a model's input. PreprocessorSimple aligns a face by two points (the eye
// centres) into a crop of fixed size. Preprocess calls are const and keep
// their working data local: one object may serve several threads.
#pragma once

#include <fstream>
#include <memory>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "keypoints/vud_key_points.h"

namespace imaget {
class ImageT;
}

namespace vud::preprocessors {

// The defaults throw std::runtime_error "... not implemented.".
class IPreprocessor {
 public:
  virtual cv::Mat preprocess(std::shared_ptr<imaget::ImageT> image, cv::Point_<double> first,
                             cv::Point_<double> second) const;
  virtual cv::Mat preprocess(std::shared_ptr<imaget::ImageT> image,
                             const vud::fitter::VudKeyPoints& keypoints) const;
  virtual ~IPreprocessor();
  virtual void save(std::ofstream& file) const;
  virtual void load(std::ifstream& file);
};

class PreprocessorSimple : public IPreprocessor {
 public:
  // `antialiasing`: large reductions are warped at an integer multiple of
  // the size and shrunk by area averaging.
  PreprocessorSimple(bool antialiasing, cv::Size size, cv::Point_<double> first_target,
                     cv::Point_<double> second_target);
  ~PreprocessorSimple() override;

  // The colour view of the crop (grey for a grey image).
  cv::Mat preprocess(std::shared_ptr<imaget::ImageT> image, cv::Point_<double> first,
                     cv::Point_<double> second) const override;
  // By the left and right eye features; a set without them fails in
  // VudKeyPoints::operator[].
  cv::Mat preprocess(std::shared_ptr<imaget::ImageT> image,
                     const vud::fitter::VudKeyPoints& keypoints) const override;

  // Warps `source` by the similarity that takes first to first_target and
  // second to second_target into a picture of `size`; returns its grey view
  // when gray_is_enough, else its colour view (RGB when only RGB is at hand,
  // else BGR; grey for a grey image). Throws vud::utils::rassert::Error.
  static cv::Mat preprocess_static(std::shared_ptr<imaget::ImageT> source, cv::Point_<double> first,
                                   cv::Point_<double> second, cv::Size size,
                                   cv::Point_<double> first_target,
                                   cv::Point_<double> second_target, bool gray_is_enough,
                                   bool antialiasing);

 private:
  bool antialiasing;
  cv::Size size;
  cv::Point_<double> first_target;
  cv::Point_<double> second_target;
};

}  // namespace vud::preprocessors
