// Grades a face's image quality from 1 (best) to 5 on lighting, noise,
// sharpness and flare, and overall as the worst of them (0 for a measure
// that is not a number). Lighting is graded by random trees trained at
// construction from the folder's "Train.txt"; the rest by fixed thresholds.
//
// Construction must finish before any use; assessments only read the trees
// and may then run on several threads at once.
#pragma once

#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace cv::ml {
class RTrees;
}

namespace vud {

class QualAssess {
 public:
  struct Result {
    int overall = 0;
    int lighting = 0;  // the trees' class
    int noise = 0;
    int sharpness = 0;
    int flare = 0;
    double lighting_measure = 0;
    double mean = 0;
    double deviation = 0;
    double noise_measure = 0;
    double focus_measure = 0;
    double flare_measure = 0;
  };

  // Trains from folder + "/Train.txt": one sample a line, the lighting
  // measure, the mean and deviation of the grey levels, then the lighting
  // grade. Throws std::logic_error when the folder or the table is missing
  // or the table cannot train.
  explicit QualAssess(const std::string& folder);
  ~QualAssess();

  QualAssess(const QualAssess&) = delete;
  QualAssess& operator=(const QualAssess&) = delete;

  bool empty() const { return _empty; }

  // Grades the face `rect` of an 8-bit grey or BGR image, measured at
  // `size` (its own size when a side is 0) and its noise in the rectangle
  // twice as large. False, with `result` all zeros, for an empty assessor,
  // another image type or a rectangle not wholly inside the image.
  bool quality_assessment(const cv::Mat& image, const cv::Rect& rect, const cv::Size& size,
                          Result& result) const;
  // The overall grade (0 … 5) of a noise region and a face crop, both 8-bit
  // grey, taken as they are.
  int quality_assessment(const cv::Mat& noise_region, const cv::Mat& face_crop) const;

  // `features`: one row of six floats (lighting measure, mean, deviation,
  // noise, focus, flare). Returns the overall grade; writes the five grades
  // into `result` when given.
  int num_assess(const cv::Mat& features, Result* result = nullptr) const;

  // A table of rows × columns floats, columns counted on the first line.
  // False when the file holds fewer values than that.
  static bool read_file(const std::string& path, cv::Mat& table);
  // False for an empty table, a table of other than three features and one
  // value, or a failed training.
  bool random_trees_train(const std::string& folder);

 private:
  // The measures of step 7 into `result`, graded; returns the overall grade.
  int assess(const cv::Mat& noise_region, const cv::Mat& face_crop, Result& result) const;

  cv::Ptr<cv::ml::RTrees> trees;
  bool _empty = true;
};

}  // namespace vud
