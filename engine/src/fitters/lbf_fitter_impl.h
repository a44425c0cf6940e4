// The regression model behind the LBF landmark fitter: a cascade of stages
// in which every landmark's random trees compare pairs of pixels placed
// relative to the current shape, the leaves reached form a sparse binary
// feature vector, and a per-stage linear regression turns it into a
// displacement of every landmark. Eight 3-D model points give a head
// rotation for 29 fitted landmarks.
//
// Model block (little-endian): the main and the 29-point parameter blocks;
// L, T, D, S; S forests (per landmark and tree the 2^D - 1 node offsets as
// four doubles each, then their float thresholds); rows, cols, K and K float
// matrices of rows × cols; P and P float (x, y, z) model points. Counts are
// screened against the bytes left before anything is allocated; load also
// checks the model's invariants after reading, so that a fit of a loaded
// model never indexes past a list (the older paths screen the counts only).
//
// Filled once by load (or the older paths) and optionally by prepareAngles;
// every other operation only reads it, so any number of threads may fit
// with one model at once. Failed checks throw vud::utils::rassert::Error with
// code 0 unless said otherwise.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "fitters/lbf_forest.h"
#include "fitters/lbf_params.h"
#include "fitters/lbf_utils.h"

namespace vud::fitter {

// One stage's regression: row l holds, for every global leaf index g, the x
// displacement of landmark l at 2g and its y displacement at 2g + 1, in
// units of the box.
struct RegressionWeights {
  std::vector<std::vector<float>> data;
};

// The rotation (3 × 3 CV_32F, columns: the image axes and the view axis in
// model coordinates) and translation (3 × 1 CV_32F, for a focal length of
// 2000 pixels) of a scaled orthographic projection B (3 × 2 CV_32F) of
// centred model points, the image points' centroid being `centre`.
void get_R_t(const cv::Mat& B, cv::Point2f centre, cv::Mat& R, cv::Mat& t);

class LbfFitterImpl {
 public:
  using Shape = lbfutils::Shape;
  using Forests = std::vector<lbftypes::RandomForest>;
  using Weights = std::vector<RegressionWeights>;

  // Takes the process's pixel-difference table (built on first use).
  LbfFitterImpl();

  // The model block at the stream's position. Besides the counts and sizes,
  // the main block's mean shape, as the model places it, must pass
  // lbfutils::checkPlacedShape (named "meanshape").
  void load(std::ifstream& in);
  void save(std::ofstream& out) const;
  // Forests (L, T, D, S and the forests) from one file and the regression
  // matrices (rows, cols, K and the matrices) from another; K 0 is taken
  // without the rows check. Opening failures: 0x5bd993d9, 0xf02e79ef.
  void load_data(std::string forest_path, std::string weights_path);
  // The parameter blocks from a folder of text files: suffix, then "29".
  void load_params(std::string dir, std::string suffix);
  // Appends the (x, y, z) triples of a text file and keeps the eight after
  // the first two (the last six are dropped). Opening failure: 0x689e6456.
  void initPOSIT(std::string path);
  // Rotated copies of the forests and matrices for first, first + step, ...
  // up to last (degrees); a call appends to the earlier copies.
  void prepareAngles(float first, float last, float step);

  // The landmarks in image pixels. `image` is 8-bit grey, or three channels
  // in BGR or RGB order as the flags say; `angle` (radians) turns the start
  // shape about `centre`. Refuses a box, angle or centre that is not finite.
  Shape fit(const cv::Mat& image, const lbftypes::bbox_t& box, float angle, cv::Point2f centre,
            bool bgr, bool rgb) const;
  // The evaluation path: grey images, no similarity transform; the stage
  // models of prepared angle `index` when angle is not 0 and index names
  // one.
  void estimateShape(const cv::Mat& image, lbftypes::bbox_t box, Shape& shape, float angle,
                     int index) const;
  void estimateShapeByStage(const cv::Mat& image, lbftypes::bbox_t box, Shape& shape,
                            int stage) const;

  // One stage of fit: binfeat[l × T + t] becomes twice the global leaf
  // index that tree t of landmark l reaches; the shape then moves by the
  // regression, both scaled by the box and turned by the transform's linear
  // part (2 × 3 CV_64F).
  void derive_binaryfeat_fit(int stage, const cv::Mat& image, std::vector<unsigned>& binfeat,
                             const Forests& forests, const Shape& shape,
                             const lbftypes::bbox_t& box, const cv::Mat& transform, bool bgr,
                             bool rgb) const;
  void predict_newshape_fit(int stage, const std::vector<unsigned>& binfeat, const Weights& weights,
                            Shape& shape, const lbftypes::bbox_t& box,
                            const cv::Mat& transform) const;
  // One stage of the evaluation path; the matrix is not used.
  void derive_binaryfeat(int stage, const cv::Mat& image, std::vector<unsigned>& binfeat,
                         const Forests& forests, const Shape& shape, const lbftypes::bbox_t& box,
                         const cv::Mat& unused) const;
  void predict_newshape(int stage, const std::vector<unsigned>& binfeat, const Weights& weights,
                        Shape& shape, const lbftypes::bbox_t& box, const cv::Mat& unused) const;

  // R and t of 29 landmarks in image pixels against the model points.
  void runPOSIT(const Shape& points29, cv::Mat& R, cv::Mat& t) const;

  lbftypes::Params getParams() const { return params; }
  const lbftypes::Params& params29Block() const { return params29; }
  const std::vector<cv::Point3f>& getModelPoints() const { return modelPoints; }
  // (i - j) / (i + j), 0 for i = j.
  float pixelDiff(int i, int j) const { return pixel_diff_table[i][j]; }

  Forests randfs;
  Weights ws;
  std::vector<Forests> randfs_by_angle;
  std::vector<Weights> ws_by_angle;

 private:
  // Returns L as read.
  int loadForests(std::ifstream& in);
  // `landmarks` is L, against which the rows are checked.
  void loadWeights(std::ifstream& in, int landmarks, bool check_rows);
  void checkInvariants() const;
  void sortIndexesAndProjectMeanshape();

  // [i][j] = (i - j) / (i + j), 0 on the diagonal.
  const float (*pixel_diff_table)[256] = nullptr;
  lbftypes::Params params;
  lbftypes::Params params29;
  std::vector<cv::Point3f> modelPoints;
};

}  // namespace vud::fitter
