// The arithmetic of the morphable-model landmark fitter: its tables in the
// model file, the 62 parameters (a 3 x 4 pose [R | t], 40 shape and 10
// expression coefficients), the 68 landmarks they rebuild, their projection
// into the frame and the head pose of the rotation.
//
// Included by the fitter's source, its tests and benchmarks: it brings
// OpenCV's core. All functions may run on any number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace vud::modules {

constexpr int kMorphableLandmarks = 68;
constexpr int kMorphableRows = 3 * kMorphableLandmarks;  // x, y, z per landmark
constexpr int kMorphableShapeCoefficients = 40;
constexpr int kMorphableExpressionCoefficients = 10;
constexpr int kMorphableParameters =
    12 + kMorphableShapeCoefficients + kMorphableExpressionCoefficients;
// The landmarks' y is flipped about this side, whatever the network's input.
constexpr float kMorphableFlipSide = 120.0f;

// The tables of the morphable face model, owned copies.
struct MorphableFaceModel {
  cv::Mat meanShape;        // 204 x 1 float
  cv::Mat shapeBasis;       // 204 x 40 float, row-major
  cv::Mat expressionBasis;  // 204 x 10 float, row-major
  std::vector<float> paramScale;
  std::vector<float> paramOffset;
};

// Reads the five length-prefixed float blocks behind the network of a
// container model file (signature, int32 network length, network). Every
// block must lie inside the buffer with a length that is a multiple of 4;
// the matrices need at least 204 x 1, 204 x 40 and 204 x 10 floats, scale
// and offset at least `outputCount` and 62 values. Throws
// std::runtime_error naming the block otherwise, or when the file is no
// container.
MorphableFaceModel readMorphableFaceModel(const unsigned char* buffer, std::size_t size,
                                          std::size_t outputCount);

// Splits 62 parameters (throws std::invalid_argument when fewer): R 3 x 3,
// t 3 x 1, shape 40 x 1 and expression 10 x 1, all float.
void parseParam(const std::vector<float>& param, cv::Mat& R, cv::Mat& t, cv::Mat& alphaShape,
                cv::Mat& alphaExpression);

// Rows 0 and 1 of R scaled to unit length, and their cross product.
cv::Mat getRotationMatrix(const cv::Mat& R);

// The 3 x 68 landmarks (float) in pixels of the network input from 62
// de-normalised parameters: R (mean + shape basis . alpha + expression
// basis . beta) + t, with x - 1 and y flipped (120 - y); row 2 is the depth.
// `rotation` receives R (3 x 3 float).
cv::Mat reconstructLandmarks(const MorphableFaceModel& model, const std::vector<float>& params,
                             cv::Mat& rotation);

// The landmarks (rows 0 and 1 of `q`) as fractions of a cols x rows frame:
// through the square crop `roi` ([x1, y1, x2, y2] fractions) of a side x
// side input, or, without one, as q / side.
std::vector<std::array<double, 2>> projectLandmarks(const cv::Mat& q, const double* roi, int side,
                                                    int cols, int rows);

}  // namespace vud::modules

// Yaw, pitch and roll in degrees of a 3 x 3 float rotation.
void matrix2Angle(const cv::Mat& R, float& yaw, float& pitch, float& roll);

// The int32 at a byte offset, without alignment requirement.
std::int32_t getIntFromBuffer(const unsigned char* buffer, std::size_t offset);

// Reads rows x cols floats from a binary file into an allocated float
// matrix; `flag` is not used. Throws std::runtime_error when the file is
// missing or short. Nothing in the fitter calls it: its tables travel in
// the model file.
void readMat(cv::Mat& mat, const std::string& path, bool flag);
