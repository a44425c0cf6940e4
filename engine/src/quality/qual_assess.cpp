/*
 * Grades a face image from 1 (best) to 5 by its worst property: lighting, noise, sharpness or
 * flare. The constructor reads a table of graded examples and trains a random forest on it; after
 * that the const methods only predict. An image passes through cropping and grey conversion, the
 * measures, a row of six floats and finally the grades. The forest judges lighting from the first
 * three floats, and fixed thresholds judge the other three. Grade 0 stands for a measure that is
 * not a number, or for no result.
 */
#include "quality/qual_assess.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <opencv2/imgproc.hpp>
#include <opencv2/ml.hpp>

#include "quality/image_measures.h"

namespace vud {

namespace {

// The trees' settings.
constexpr int kMaxDepth = 15;
constexpr int kMinSampleCount = 5;
constexpr int kMaxCategories = 15;
constexpr int kClasses = 5;
constexpr int kActiveVars = 4;
constexpr int kMaxTrees = 100;
constexpr double kForestAccuracy = 0.01;

// The table: three features (lighting measure, mean, deviation) and the
// lighting grade.
constexpr int kFeatures = 3;

// Upper bounds of grades 1 … 4; above the last is grade 5. The thresholds
// are compared at the features' own float precision, so that a measure
// stored as the threshold's float gets the threshold's grade.
constexpr float kNoiseBounds[] = {8, 15, 20, 27};
// Lower bounds of grades 1 … 4; below the last is grade 5.
constexpr float kFocusBounds[] = {80, 60, 40, 20};
constexpr float kFlareBounds[] = {0.91f, 0.88f, 0.8f, 0.7f};

// A value on a bound keeps the better grade: 15 is grade 2, anything just above it 3, and over 27
// is 5. Not-a-number needs its own exit, since every comparison with it is false and it would come
// out as grade 1. The grade test comes first in the loop so that bounds[4] is never read.
int gradeAtMost(float value, const float (&bounds)[4]) {
  if (std::isnan(value)) return 0;
  int grade = 1;
  while (grade <= 4 && value > bounds[grade - 1]) ++grade;
  return grade;
}

// The mirror case, where larger is better: 60 is grade 2, 59.9 is 3 and below 20 is 5.
int gradeAtLeast(float value, const float (&bounds)[4]) {
  if (std::isnan(value)) return 0;
  int grade = 1;
  while (grade <= 4 && value < bounds[grade - 1]) ++grade;
  return grade;
}

}  // namespace

QualAssess::QualAssess(const std::string& folder) {
  _empty = true;
  if (!std::filesystem::exists(folder)) {
    throw std::logic_error("QualAssess: " + folder + " folder not exists");
  }
  if (!random_trees_train(folder)) {
    throw std::logic_error("QualAssess: error training trees, path=" + folder);
  }
  // Cleared only after training has succeeded; every failure before this throws, so no untrained
  // object comes out of this constructor.
  _empty = false;
}

QualAssess::~QualAssess() = default;

bool QualAssess::read_file(const std::string& path, cv::Mat& table) {
  std::ifstream file(path);
  // A file that cannot be opened yields an empty text and so zero rows, which random_trees_train
  // rejects.
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Rows are counted by line ends, so a last line without one is not read;
  // columns by the blanks of the first line.
  const int rows = static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  const std::string first_line = text.substr(0, text.find('\n'));
  // Four values with single blanks have three blanks, hence the + 1. A doubled or trailing blank
  // in the first line counts as a further column.
  const int cols = static_cast<int>(std::count(first_line.begin(), first_line.end(), ' ')) + 1;

  table = cv::Mat::zeros(rows, cols, CV_32FC1);
  // Tokens are split at any white space and line ends are not checked, so a short row takes its
  // missing cells from the next one. Only running out of tokens is reported.
  std::istringstream tokens(text);
  std::string token;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Every cell must come from the file.
      if (!(tokens >> token)) return false;
      std::istringstream value(token);
      float v = 0;
      // A token that is no number is stored as 0 and reading goes on, unlike a missing token,
      // which fails the whole table.
      if (!(value >> v)) v = 0;
      table.at<float>(r, c) = v;
    }
  }
  return true;
}

bool QualAssess::random_trees_train(const std::string& folder) {
  const std::string path = folder + "/Train.txt";
  if (!std::filesystem::exists(path)) {
    throw std::logic_error("QualAssess: " + path + " not exists");
  }
  cv::Mat table;
  if (!read_file(path, table)) return false;
  if (table.rows == 0 || table.cols == 0) return false;
  // Grading predicts from three features; another count would train and
  // then fail every prediction.
  if (table.cols != kFeatures + 1) return false;

  const cv::Mat samples = table.colRange(0, kFeatures).clone();
  const cv::Mat responses = table.col(kFeatures).clone();
  cv::Mat var_type(kFeatures + 1, 1, CV_8U, cv::Scalar(cv::ml::VAR_NUMERICAL));
  // A categorical response makes the forest classify instead of averaging, so predict returns one
  // of the grades in the table and num_assess can cast it to int.
  var_type.at<uchar>(kFeatures) = cv::ml::VAR_CATEGORICAL;

  trees = cv::ml::RTrees::create();
  trees->setMaxDepth(kMaxDepth);
  trees->setMinSampleCount(kMinSampleCount);
  trees->setRegressionAccuracy(0);
  trees->setUseSurrogates(false);
  trees->setMaxCategories(kMaxCategories);
  // Equal priors keep grades that are frequent in the table from being favoured for their number
  // of rows.
  trees->setPriors(cv::Mat(1, kClasses, CV_32FC1, cv::Scalar(1.0)));
  trees->setCalculateVarImportance(false);
  trees->setActiveVarCount(kActiveVars);
  // Growth stops at 100 trees, or earlier once the forest's error estimate is below 0.01.
  trees->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER + cv::TermCriteria::EPS,
                                          kMaxTrees, kForestAccuracy));
  const cv::Ptr<cv::ml::TrainData> data =
      cv::ml::TrainData::create(samples, cv::ml::ROW_SAMPLE, responses, cv::noArray(),
                                cv::noArray(), cv::noArray(), var_type);
  return trees->train(data, 0);
}

int QualAssess::num_assess(const cv::Mat& features, Result* result) const {
  const float* f = features.ptr<float>(0);
  // The row must begin with lighting measure, mean and deviation, in the column order of the
  // training table; noise, focus and flare follow at 3, 4 and 5.
  const int lighting = static_cast<int>(trees->predict(features.colRange(0, kFeatures)));
  const int noise = gradeAtMost(f[3], kNoiseBounds);
  const int sharpness = gradeAtLeast(f[4], kFocusBounds);
  const int flare = gradeAtLeast(f[5], kFlareBounds);
  // The worst grade decides: 1, 3, 2 and 1 give 3. A grade of 0 never wins against a real one, so
  // a measure that could not be taken is passed over.
  const int overall = std::max({lighting, noise, sharpness, flare});
  if (result != nullptr) {
    result->overall = overall;
    result->lighting = lighting;
    result->noise = noise;
    result->sharpness = sharpness;
    result->flare = flare;
  }
  return overall;
}

int QualAssess::assess(const cv::Mat& noise_region, const cv::Mat& face_crop,
                       Result& result) const {
  // Both must start at 0, because histogram_calculation adds to what they hold.
  double mean = 0, deviation = 0;
  const double lighting = lighting_assessment(face_crop);
  histogram_calculation(face_crop, mean, deviation, false);
  const double noise = fast_noise_variance_estimation(noise_region);
  const double focus = ImFocus().getFocus(face_crop);
  const double flare = flare_assessment(face_crop);

  // Narrowed to float to match the training table and the bounds; the result keeps the measures as
  // doubles.
  const cv::Mat features =
      (cv::Mat_<float>(1, 6) << static_cast<float>(lighting), static_cast<float>(mean),
       static_cast<float>(deviation), static_cast<float>(noise), static_cast<float>(focus),
       static_cast<float>(flare));
  const int overall = num_assess(features, &result);
  result.lighting_measure = lighting;
  result.mean = mean;
  result.deviation = deviation;
  result.noise_measure = noise;
  result.focus_measure = focus;
  result.flare_measure = flare;
  return overall;
}

bool QualAssess::quality_assessment(const cv::Mat& image, const cv::Rect& rect,
                                    const cv::Size& size, Result& result) const {
  // Reset before the checks, so a refused call leaves no values from an earlier one.
  result = Result();
  if (empty() || image.empty() || image.data == nullptr) return false;
  if (rect.width == 0 || rect.height == 0) return false;
  const cv::Rect whole(0, 0, image.cols, image.rows);
  const cv::Rect inside = rect & whole;
  // A rectangle that reaches outside the image is refused, not trimmed: after the intersection it
  // no longer equals itself.
  if (inside.empty() || inside != rect) return false;

  cv::Mat grey;
  if (image.type() == CV_8UC1) {
    grey = image;
  } else if (image.type() == CV_8UC3) {
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
  } else {
    return false;
  }

  // Twice the face's size around the same centre: a 40 × 40 face at (100, 100) gives 80 × 80 at
  // (80, 80). This may leave the image, so it is cut to it below.
  const cv::Rect around(rect.x - rect.width / 2, rect.y - rect.height / 2, 2 * rect.width,
                        2 * rect.height);
  const cv::Mat noise_region = grey(around & whole);
  cv::Mat crop = grey(rect);
  if (size.width > 0 && size.height > 0) {
    // Only the crop is scaled. The noise region keeps its original pixels, since interpolation
    // would alter the noise to be measured.
    cv::resize(crop, crop, size, 0, 0, cv::INTER_LINEAR);
  }
  return assess(noise_region, crop, result) != 0;
}

// Takes regions that are already cut and grey, and checks neither; the single measures are dropped
// and only the overall grade is returned.
int QualAssess::quality_assessment(const cv::Mat& noise_region, const cv::Mat& face_crop) const {
  if (empty()) return 0;
  Result result;
  return assess(noise_region, face_crop, result);
}

}  // namespace vud
