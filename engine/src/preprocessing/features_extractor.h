// Feature extractors: a picture turned into a feature matrix. The local
// binary pattern extractor counts the 8-neighbour patterns of a grey picture
// into histograms, over the whole picture or per rectangle; the dummy one
// flattens the picture. Fixed after construction: one object may serve any
// number of threads.
#pragma once

#include <fstream>
#include <memory>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace vud::preprocessors {

class FeaturesExtractor {
 public:
  virtual cv::Mat extract(cv::Mat image) const = 0;
  // The defaults below throw vud::utils::rassert::Error (code 0): no
  // extractor here can be inverted, written or read back.
  virtual cv::Mat inverseExtract(cv::Mat features) const;
  virtual void saveToXMLFile(const char* file_name) const;
  virtual void save(std::ofstream& file) const;
  virtual void load(std::ifstream& file);
  virtual ~FeaturesExtractor();

  // False for an empty list; otherwise whether every matrix holds elements,
  // with the first one's rows, columns and type.
  static bool allEqualSizeTypeAndNotEmpty(const std::vector<cv::Mat>& matrices);
};

class LBPHExtractor : public FeaturesExtractor {
 public:
  // `uniform`: count the 58 uniform patterns apart and every other pattern
  // in bin 0 (59 bins), instead of one bin per pattern (256).
  explicit LBPHExtractor(bool uniform);
  ~LBPHExtractor() override;

  int getBinsCount() const { return bins_count; }
  // The (rows − 2) × (cols − 2) CV_8UC1 map of the inner pixels' patterns
  // (labels when uniform). Bit 0 is the top-left neighbour, then clockwise;
  // a bit is set when that neighbour is strictly brighter.
  cv::Mat compute_lbp_mat(cv::Mat image) const;
  // 1 × bins CV_32SC1 raw counts over the picture's inner pixels.
  cv::Mat extract(cv::Mat image) const override;
  // One histogram per rectangle, over its pixels without the one-pixel rim;
  // rectangles must lie inside the picture. One pattern map serves all.
  std::vector<std::vector<int>> extract(cv::Mat image,
                                        const std::vector<cv::Rect_<int>>& rects) const;

 private:
  bool uniform;
  int bins_count;
  std::vector<int> labels;
};

class FeaturesExtractorDummy : public FeaturesExtractor {
 public:
  ~FeaturesExtractorDummy() override;
  // All elements of all channels in one single-channel row, owned.
  cv::Mat extract(cv::Mat image) const override;
};

std::shared_ptr<FeaturesExtractor> createDummyExtractor();

}  // namespace vud::preprocessors
