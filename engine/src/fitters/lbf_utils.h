// Shape and box arithmetic of the LBF models (the LBF landmark fitter and the
// random-forest face detector): the landmark index table of each supported
// point count, extents and scaling into a box, the face rectangle implied by
// two eye centres, eye centres, projection onto a landmark subset, the
// least-squares similarity between two shapes and the grouping of
// overlapping detections. The second group below serves model preparation
// only; nothing in the engine calls it.
//
// A shape is a list of float points. No function keeps state; the random
// helpers use the C library's global generator (not thread-safe). Failed
// checks throw vud::utils::rassert::Error with code 0 unless said otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core/types.hpp>

namespace cv {
class Mat;
}

namespace vud::lbftypes {

struct Params;

// An axis-parallel box: left, top, width, height.
struct bbox_t {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

}  // namespace vud::lbftypes

namespace vud::lbfutils {

using Shape = std::vector<cv::Point2f>;
// First point and one past the last point.
using Range = std::array<int, 2>;

// Refuses a count read from `in` that is negative or whose count ×
// element_size bytes would pass the end of the stream, before the caller
// allocates for it: "Assertion 'count >= 0 && count * <element_size> <=
// remaining' failed, ...". An element of no bytes fits any count.
void checkStreamCount(std::ifstream& in, int64_t count, int64_t element_size);

// The refusal of a value read from a model that is not finite or lies
// outside [-limit, limit], naming its field: "Assertion failed (<field> =
// <value> is not in -<limit> to <limit>), error code: 0x00000000.", the
// value as a stream prints it (1e+37, nan).
[[noreturn]] void refuseStoredValue(const std::string& field, float value, float limit);
// Refuses a mean shape as a model stores it (in the unit box: saving
// writes it so) with a coordinate that is not finite or lies outside
// [-4, 4], or an extent below 0.01 in x or y: "<field>[3].x = nan is not in
// -4 to 4", "<field> height = 0 is below 0.01", in the form above. An empty
// shape fails as getShapeMinMax says.
void checkStoredShape(const Shape& shape, const std::string& field);
// Refuses a mean shape as a model places it (its own points, taken from the
// stored shape) that checkStoredShape refuses, or whose eye centres
// (get_eyes_poses) lie less than 0.01 apart: "<field> eye distance = 0 is
// below 0.01". The face box of two eyes scales the shape by their distance
// over this one.
void checkPlacedShape(const Shape& shape, const std::string& field);

// For each model point its index in the 68-point layout, and the eye ranges
// in the model's own numbering; step is always 1. Throws std::runtime_error
// "number of points is incorrect!\n" unless n is 19, 29, 37, 48, 51 or 68.
std::vector<int> getFacialPointsIndexes(int n, Range& left_eye_range, Range& right_eye_range,
                                        int& eye_point_step);

// The extent, starting from the first point; refuses an empty shape.
void getShapeMinMax(const Shape& shape, double& min_x, double& max_x, double& min_y, double& max_y);
// The shape stretched so that its extent is the unit square.
Shape resetshape_to_unitbox(const Shape& shape);
// The shape stretched so that its extent fills the box.
Shape resetshape(const lbftypes::bbox_t& box, const Shape& shape);
// The square of the mean extent side about the extent's centre.
lbftypes::bbox_t getbbox(const Shape& shape);
// The square of the box's larger side about its centre, in whole pixels,
// clipped to a width × height image; a box wholly outside the image has
// side 0. Refuses a box with a field that is not finite.
lbftypes::bbox_t get_square_box(lbftypes::bbox_t box, int width, int height);

// Eye centres by the shape's point count (68 and any count not named: rows
// 36-41 and 42-47; 51 or 31; 29; 48 or 37; 19). Refuses a shape that lacks
// the rows.
void get_eyes_poses(const Shape& shape, cv::Point2f& left, cv::Point2f& right);
// The face rectangle (angle in degrees) of two eye centres in a width ×
// height image, from the block's mean shape. Refuses eyes that are equal or
// not finite, and a mean shape whose eye centres are equal.
cv::RotatedRect getRotatedRectFromEyes(const lbftypes::Params& params, cv::Point2f left,
                                       cv::Point2f right, int width, int height);
// `out` becomes the points at `indexes` in order, negative indexes skipped;
// an empty shape leaves `out` untouched. Refuses an index past the shape.
void projectShape(const Shape& shape, Shape& out, const std::vector<int>& indexes);

// Similarity transforms of src onto dst (forward) and dst onto src
// (inverse), each shape centred on its centroid first, as 2 × 3 CV_64F
// matrices; null for one not wanted. Refuses shapes of unequal sizes.
void cp2tform(const Shape& src_shape, const Shape& dst_shape, cv::Mat* forward, cv::Mat* inverse);
// The least-squares similarity (no reflection) carrying src onto dst, as a
// 2 × 3 CV_64F matrix [[a, b, tx], [-b, a, ty]]; the zero matrix for fewer
// than two points or when all source points are equal.
void my_estimateRigidTransform(const Shape& src_shape, const Shape& dst_shape, cv::Mat& M);
// dst[i] = M × (src[i], 1) into the existing points of dst; M is 2 × 3 CV_64F.
void tformfwd(const cv::Mat& M, const Shape& src, Shape& dst);

// Merges overlapping detections in place: classes of similar rectangles
// (cv::SimilarRects(eps)) become their rounded mean rectangle with the class
// size in `weights` and, when given, the mean score and mean shape. A class
// is kept when its size is at least group_threshold and no class of more
// than group_threshold rectangles, larger than it, holds it. The optional
// lists must match `rectList` in size; every shape must have the size of the
// first one.
void groupRects(std::vector<cv::Rect>& rectList, int group_threshold, double eps,
                std::vector<int>* weights, std::vector<float>* scores, std::vector<Shape>* shapes);

// Model preparation only.

// Seeds the C generator with the current time.
void initRandom();
// Uniform in [0, r).
float getRandom(float r);
// The box grown by the factor f about its centre, in whole pixels, clipped
// to the image.
lbftypes::bbox_t enlargingbbox(const lbftypes::bbox_t& box, float f, int width, int height);
// The box scaled about its centre by one factor uniform in [lo, hi).
lbftypes::bbox_t scalebbox_eqxy_rand(const lbftypes::bbox_t& box, float lo, float hi);
// The extent widened by f of its size on every side, clipped to the image.
cv::Rect getBoundingRect(const Shape& shape, int width, int height, float f);
// The shape moved by a fifth of its extent in a random direction.
Shape translateshape(const Shape& shape);
// Mirror orders (coordinates unchanged) of 68-, 19- and 48-point shapes.
Shape flipshape(const Shape& shape);
Shape flipAFLWShape(const Shape& shape);
Shape flipEsrShape(const Shape& shape);
void swap_points(Shape& shape, int i, int j);
// Eye centres from explicit ranges walked by `step`; both sums are divided
// by the left range's point count. Refuses rows past the shape.
void get_eyes_poses(const Shape& shape, const Range& left_range, const Range& right_range, int step,
                    cv::Point2f& left, cv::Point2f& right);
// getbbox of `mean` moved and scaled so that its eye midpoint and eye
// distance match those of `shape` (the block's eye ranges), x and y raised to
// 1 and the far edges clipped to the image; an empty box for a point count
// without eye ranges. The two factors are not used by this form.
lbftypes::bbox_t gethaarbox(const Shape& shape, Shape mean, const lbftypes::Params& params,
                            int width, int height, float scale_x, float scale_y);
// Annotation files: 68 points after three header lines (0x6292c090), 19
// points likewise (0xd06261df), 48 lines of "index x y" (0x19ba2723).
Shape getShapeFromFile(const std::string& path);
Shape getAFLWShapeFromFile(const std::string& path);
Shape getESRShapeFromFile(const std::string& path);
// Every white-space-separated word of an open stream.
std::vector<std::string> getStringListFromFile(std::ifstream& in);
// The words of the stream, each paired with is_face (1 or -1).
std::vector<std::pair<std::string, int>> get_names(std::ifstream& in, int is_face);
// n random pairs of distinct cells of a polar grid (radii in [0, 1], angles
// in [0, 2π)): the radii of each pair's cells into r1 and r2, their angles
// into a1 and a2.
void getproposals(int n, std::vector<double>& r1, std::vector<double>& r2, std::vector<double>& a1,
                  std::vector<double>& a2);
// Samples with value < t go left, the others right.
void divide_set(const std::vector<float>& values, const std::vector<int>& labels,
                const std::vector<double>& weights, float t, std::vector<int>& left_labels,
                std::vector<double>& left_weights, std::vector<int>& right_labels,
                std::vector<double>& right_weights);
// The weighted binary entropy in bits of labels 1 (face) and -1 (non-face).
double get_entropy(const std::vector<int>& labels, const std::vector<double>& weights);
// Half the log of the smoothed positive over negative weight of the samples
// at `indexes`; prints both sums to std::clog.
double get_leafscore(const std::vector<int>& indexes, const std::vector<int>& labels,
                     const std::vector<double>& weights);

// Mean and mean square of residual pairs.
struct ResidualStats {
  int count = 0;
  cv::Point2d mean;
  cv::Point2d mean_square;
};
// Over the samples whose value is below t.
ResidualStats getstat_lc_rc(const std::vector<float>& values,
                            const std::vector<cv::Point2d>& residuals, float t);
// Over all samples.
ResidualStats getstat_shapes_residual(const std::vector<cv::Point2d>& residuals);

// The best split of a candidate set: feature index, threshold and gain.
struct Split {
  int feature = -1;
  float threshold = 0;
  double gain = 0;
};
// values[f][i]: candidate feature f on sample i. The threshold of a feature
// is its value at a quantile drawn uniformly from [0.05, 0.95]; the gain is
// the reduction of the residuals' summed variance times the sample count.
Split reduce_inc_variance(const std::vector<std::vector<float>>& values,
                          const std::vector<cv::Point2d>& residuals);
// Three drawn thresholds per feature; the gain is the weighted entropy gain.
Split reduce_bin_entropy(const std::vector<std::vector<float>>& values,
                         const std::vector<int>& labels, const std::vector<double>& weights);

}  // namespace vud::lbfutils
