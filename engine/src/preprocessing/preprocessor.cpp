/*
 * Supplies throwing defaults for the preprocessor interface and a two-point alignment built on it.
 * In PreprocessorSimple the key-point overload looks up both eyes and hands them to the point
 * overload, which adds the stored size and targets and calls preprocess_static, where the image is
 * warped. The static function uses no object state, so it can also be called directly with its own
 * targets.
 */
#include "preprocessing/preprocessor.h"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "preprocessing/similarity.h"
#include "vud/utils/rassert.h"

namespace vud::preprocessors {

// IPreprocessor

cv::Mat IPreprocessor::preprocess(std::shared_ptr<imaget::ImageT>, cv::Point_<double>,
                                  cv::Point_<double>) const {
  // A derived class overrides only the forms it supports; a call to another form through the
  // interface ends here.
  throw std::runtime_error("preprocess(ImageT, point, point) not implemented.");
}

cv::Mat IPreprocessor::preprocess(std::shared_ptr<imaget::ImageT>,
                                  const vud::fitter::VudKeyPoints&) const {
  throw std::runtime_error("preprocess(ImageT, keypoints) not implemented.");
}

IPreprocessor::~IPreprocessor() = default;

void IPreprocessor::save(std::ofstream&) const {
  throw std::runtime_error("IPreprocessor::save not implemented.");
}

void IPreprocessor::load(std::ifstream&) {
  throw std::runtime_error("IPreprocessor::load not implemented.");
}

// PreprocessorSimple

PreprocessorSimple::PreprocessorSimple(bool antialiasing_, cv::Size size_,
                                       cv::Point_<double> first_target_,
                                       cv::Point_<double> second_target_)
    : antialiasing(antialiasing_),
      size(size_),
      first_target(first_target_),
      second_target(second_target_) {}

PreprocessorSimple::~PreprocessorSimple() = default;

cv::Mat PreprocessorSimple::preprocess(std::shared_ptr<imaget::ImageT> image,
                                       cv::Point_<double> first, cv::Point_<double> second) const {
  // The false asks for the colour view, so this path keeps colour even though the static function
  // can deliver grey.
  return preprocess_static(std::move(image), first, second, size, first_target, second_target,
                           false, antialiasing);
}

cv::Mat PreprocessorSimple::preprocess(std::shared_ptr<imaget::ImageT> image,
                                       const vud::fitter::VudKeyPoints& keypoints) const {
  // Both look-ups come before the warp, so a set lacking an eye fails without any image work.
  const cv::Point2d left = keypoints[vud::fitter::VudKeyPoints::FF_LEFT_EYE];
  const cv::Point2d right = keypoints[vud::fitter::VudKeyPoints::FF_RIGHT_EYE];
  return preprocess(std::move(image), left, right);
}

cv::Mat PreprocessorSimple::preprocess_static(std::shared_ptr<imaget::ImageT> source,
                                              cv::Point_<double> first, cv::Point_<double> second,
                                              cv::Size size, cv::Point_<double> first_target,
                                              cv::Point_<double> second_target, bool gray_is_enough,
                                              bool antialiasing) {
  // Checked first because the warp needs an image; a null pointer becomes a reported failure.
  RASSERT(source, 0x00000000);
  // Two point pairs fix rotation, uniform scale and shift. The order matters: swapping only the
  // source points would turn the face by 180 degrees.
  const cv::Mat m =
      vud::preprocessors::common::getTransf(first, second, first_target, second_target);
  // The constant border of zero is the fill asked for where the crop reaches beyond the source.
  const auto warped =
      imaget::ImageT::warpAffine(gray_is_enough, source, m, size, antialiasing, cv::INTER_LINEAR,
                                 cv::BORDER_CONSTANT, cv::Scalar(0));
  // The view follows the same flag that was passed to the warp, so grey is requested in both
  // places or in neither.
  return gray_is_enough ? warped->getGray() : warped->getBGRorRGBorGray();
}

}  // namespace vud::preprocessors
