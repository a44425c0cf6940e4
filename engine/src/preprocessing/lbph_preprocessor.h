// A face's texture descriptor: for every face area of the key-point layout
// and several scales, the face warped into the area's frame and local binary
// pattern histograms taken over a grid of cells around each base point.
// The face-quality model stores one in its model file (save, load).
// preprocess is const and may run on several threads at once; init and load
// must not run alongside other calls.
#pragma once

#include <fstream>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "preprocessing/features_extractor.h"
#include "preprocessing/landmark_based.h"
#include "preprocessing/preprocessor.h"

namespace vud::preprocessors {

class PreprocessorLBPH : public IPreprocessor, public PreprocessorLandmarkBased {
 public:
  // One per cell.
  struct DescriptorPart {
    cv::Rect_<int>
        rect;  // columns of the cell's histogram in the one-row descriptor: (first, 0, bins, 1)
    int area_index = 0;
    int scale_index = 0;         // the level, 0 for the first
    cv::Point_<float> position;  // cell centre in the area's frame / (30 × the level's scale)
  };

  // `uniform`: 59-bin uniform-pattern histograms, else 256 bins.
  // `float_output`: CV_32FC1 square roots of the counts, else CV_8UC1 counts.
  PreprocessorLBPH(bool uniform, bool float_output);
  PreprocessorLBPH(bool uniform, bool float_output, float start_scale, float scale_factor,
                   int scales_count, int cell_size, int grid_begin, int grid_end);
  ~PreprocessorLBPH() override;

  void init(bool uniform, bool float_output);

  // One row: area, then level, then base point, then grid row, grid column,
  // then bin. `parts`, when given, is replaced by one entry per cell.
  cv::Mat preprocess(std::shared_ptr<imaget::ImageT> source,
                     const vud::fitter::VudKeyPoints& keypoints,
                     std::vector<DescriptorPart>* parts) const;
  cv::Mat preprocess(std::shared_ptr<imaget::ImageT> source,
                     const vud::fitter::VudKeyPoints& keypoints) const override;
  using IPreprocessor::preprocess;

  // A 40-byte little-endian record; load also reads the earlier 16-byte one
  // (the two flags only; the rest get the defaults).
  void save(std::ofstream& file) const override;
  void load(std::ifstream& file) override;

  bool isUniform() const { return uniform; }
  bool isFloatOutput() const { return float_output; }
  float getStartScale() const { return start_scale; }
  float getScaleFactor() const { return scale_factor; }
  int getScalesCount() const { return scales_count; }
  int getCellSize() const { return cell_size; }
  int getGridBegin() const { return grid_begin; }
  int getGridEnd() const { return grid_end; }

 private:
  std::shared_ptr<LBPHExtractor> extractor;
  bool float_output = true;
  bool uniform = true;
  float start_scale = 1.0f;
  float scale_factor = 0.8f;
  int scales_count = 5;
  int cell_size = 10;
  int grid_begin = -2;  // cells run over grid_begin <= g < grid_end both ways
  int grid_end = 2;
};

}  // namespace vud::preprocessors
