// One score for how much a face looks like the training faces: the sum over
// the scored texture cells of minus the squared Mahalanobis distance of the
// cell's histogram from the cell's normal distribution. 0 is best; larger
// is better. The video worker keeps the best-scored sample of each track.
//
// get_quality only reads the model and may run on several threads at once;
// load, save and train must not overlap any other call.
#pragma once

#include <fstream>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "keypoints/vud_key_points.h"
#include "preprocessing/lbph_preprocessor.h"

namespace imaget {
class ImageT;
}

namespace vud {

class FaceQualityModel {
 public:
  struct NormalDistribution {
    cv::Mat _mean;     // CV_32FC1, 1 × n
    cv::Mat _inv_cov;  // CV_32FC1, n × n; only the lower triangle is read
  };

  bool empty() const { return !preprocessor || _distributions.empty(); }

  // Reads from the stream's position, in the current or the earlier layout.
  // Throws rassert::Error (code 0); a failed load leaves the model partly
  // replaced.
  void load(std::ifstream& file);
  // Always the current layout.
  void save(std::ofstream& file) const;

  // The face the key points locate in the image, in the landmark set the
  // model was trained on.
  float get_quality(std::shared_ptr<imaget::ImageT> image,
                    vud::fitter::VudKeyPoints keypoints) const;
  // A descriptor row and its parts as the preprocessor made them.
  float get_quality(
      cv::Mat descriptor,
      const std::vector<preprocessors::PreprocessorLBPH::DescriptorPart>& descs) const;

  // Minus the full quadratic form (no ½, no normalising constant).
  static float getLogProb(const NormalDistribution& distribution, cv::Mat data);
  // From one part's rows (1 × n each, at least three, n > 1). The scatter
  // is divided by n, the row length.
  static NormalDistribution computeND(const std::vector<cv::Mat>& data);

  // Multiplies every later score by `factor` (> 0; the inverse covariances
  // are scaled), so that a model's scores can be put on a given scale. The
  // order of scores does not change.
  void scaleScores(float factor);

  // A model of the preprocessor's descriptors with the given distributions:
  // distribution i belongs to part i × sparse_k (sparse_k > 0, at least one
  // distribution, each a 1 × n mean and an n × n inverse covariance of
  // 32-bit floats). For models trained outside the class.
  void assign(std::shared_ptr<preprocessors::PreprocessorLBPH> preprocessor_,
              std::vector<NormalDistribution> distributions, int sparse_k);

  // Uniform float histograms with the given scales and grid; distribution i
  // belongs to part i × sparse_k.
  void train(float start_scale, float scale_factor, int scales_count, int cell_size, int grid_begin,
             int grid_end, const std::vector<cv::Mat>& images,
             const std::vector<vud::fitter::VudKeyPoints>& keypoints, int sparse_k);

 private:
  std::shared_ptr<preprocessors::PreprocessorLBPH> preprocessor;
  std::vector<NormalDistribution> _distributions;
  int _sparse_k = 1;
};

}  // namespace vud
