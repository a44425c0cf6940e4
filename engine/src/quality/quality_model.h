// The per-factor quality models: one face image graded in dynamic range,
// flare, lighting, noise, sharpness (and, in version 3, watermark), each as
// a class from 1 (best) to the model's number of gradations. The ISO quality
// estimator owns one model, calls `load` with a sample's image and key
// points and then `run_estimate`. One thread at a time per model object.
#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <memory>
#include <string>
#include <vector>

#include "cnn/data.h"
#include "cnn/module.h"
#include "keypoints/vud_key_points.h"

namespace vud {

struct QualityModelTestAccess;

class QualityModel {
 public:
  using Contours = std::vector<std::vector<cv::Point>>;

  // The slot order is part of the estimator's contract: keep it.
  virtual void load(const cv::Mat& image, vud::fitter::VudKeyPoints keypoints) = 0;
  // Writes the version's entries of `outputs`; appends flare outlines to
  // `contours`, which the caller passes empty.
  virtual void run_estimate(int* outputs, Contours& contours) const = 0;
  virtual ~QualityModel();
  // The first output of `model` for `img` (CV_32FC3, the network's rows and
  // cols), with every buffer taken from the model's pool.
  virtual float model_predict(cv::Ptr<vud::cnn::Module> model, const cv::Mat& img) const = 0;
  virtual float dynamic_range() const = 0;
  // The share of the face centre that bright spots cover; appends the
  // outlines of the brightest ones. The same in every version.
  virtual float estimate_flare(Contours& contours) const;
  virtual float estimate_noise() const = 0;
  virtual float estimate_sharpness() const = 0;
  virtual float estimate_lighting() const = 0;

  // (img − (m, 0, 0)) / σ over all channel values, as CV_32FC3. The other
  // two channels are left uncentred, as the networks expect them. A
  // uniform image gives infinite or not-a-number values.
  cv::Mat normalize_image(const cv::Mat& img) const;
  // √(gx² + gy²) per channel, 64-bit, with the border that repeats the edge
  // pixel.
  cv::Mat get_sobel_magnitude(cv::Mat img) const;
  // floor(value × gradations) + 1 within [1, gradations]; not a number is 1.
  int get_class_quality(float value, int gradations) const;
  // Sum of the HSV value channel. Converts the caller's pixels in place.
  double sum_value_pixels(cv::Mat img) const;

 protected:
  QualityModel();

  // A measure's class, or the worst class for a measure that is not a
  // number (a blank face must not grade best).
  int grade(float value, int gradations) const;

  // Refuses a network whose input is not what the image of its measure
  // gives; `file` names it in the message.
  static void checkInput(const cv::Ptr<vud::cnn::Module>& model, const vud::cnn::Size& expected,
                         const std::string& file);
  // The steps of model_predict around the version's size check: the input
  // blob comes first, so that a network with a zero dimension fails there.
  vud::cnn::Data inputBlob(const vud::cnn::Module& model) const;
  float forwardImage(const vud::cnn::Module& model, vud::cnn::Data& input,
                     const cv::Mat& img) const;
  // model_predict with the image's rows and cols checked against the
  // network's (versions 2 and 3).
  float predictAtInputSize(const vud::cnn::Module& model, const cv::Mat& img) const;

  // Steps the versions share. The input as 8-bit BGR (grey is expanded);
  // anything else is refused.
  static cv::Mat colourInput(const cv::Mat& image);
  // The face aligned to a side × side crop by its key points; writes the
  // crop-to-image matrix into `transform`.
  static cv::Mat alignFace(const cv::Mat& image, const vud::fitter::VudKeyPoints& keypoints,
                           int side, cv::Mat& transform);
  // Appends (0, 0, 1) to the 2 × 3 alignment matrix.
  void squareTransform();
  // The number of distinct grey levels of a BGR image.
  static float greyLevels(const cv::Mat& image);
  // The noise badness of versions 1 and 2: 1.5 × the "qm_fne" score of the
  // normalised face, within [0, 1].
  float networkNoise(const cv::Mat& normalized) const;

  cv::Ptr<vud::cnn::Module> model_fne;
  cv::Ptr<vud::cnn::Module> model_ill;
  std::unique_ptr<vud::cnn::FloatsAllocator> allocator;
  cv::Mat cropped_image_reduced;  // the face centre, CV_8UC3
  cv::Mat alignment_transform;    // 3 × 3, crop to image coordinates

  friend struct QualityModelTestAccess;
};

namespace qualityutils {

// The mean of the first three channel means.
float calc_mean_for_img(cv::Mat& img);
// The deviation of all channel values of an 8-bit three-channel image from
// `mean`; not a number without pixels.
float calc_std_for_img(cv::Mat& img, float mean);
// The distinct values of a one-channel float matrix in reading order (every
// not-a-number kept), or ascending with the not-a-numbers last.
std::vector<float> unique(const cv::Mat& img, bool sort);

}  // namespace qualityutils

}  // namespace vud
