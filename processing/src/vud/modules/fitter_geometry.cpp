#include "vud/modules/fitter_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vud::modules {

namespace {

constexpr unsigned char kContainerSignature[4] = {0xE2, 0xDB, 0x34, 0x80};
constexpr double kDegreesPerRadian = 57.29577951308232;

struct Block {
  const char* name;
  std::size_t minimumFloats;
};

std::string blockText(int index, const Block& block) {
  return "the landmark fitter's model file: block " + std::to_string(index) + " (" + block.name +
         ")";
}

cv::Mat floatMatrix(const unsigned char* data, int rows, int cols) {
  cv::Mat m(rows, cols, CV_32F);
  std::memcpy(m.data, data, static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * 4);
  return m;
}

std::vector<float> floatVector(const unsigned char* data, std::size_t count) {
  std::vector<float> v(count);
  std::memcpy(v.data(), data, count * sizeof(float));
  return v;
}

}  // namespace

MorphableFaceModel readMorphableFaceModel(const unsigned char* buffer, std::size_t size,
                                          std::size_t outputCount) {
  if (buffer == nullptr || size < 8 ||
      std::memcmp(buffer, kContainerSignature, sizeof(kContainerSignature)) != 0) {
    throw std::runtime_error(
        "the landmark fitter's model file carries no tables behind its network");
  }
  const std::int64_t network = getIntFromBuffer(buffer, 4);
  if (network < 0 || static_cast<std::uint64_t>(network) > size - 8) {
    throw std::runtime_error("the landmark fitter's model file: its network of " +
                             std::to_string(network) + " bytes runs past the file's " +
                             std::to_string(size) + " bytes");
  }
  const std::size_t parameters = std::max<std::size_t>(outputCount, kMorphableParameters);
  const Block blocks[5] = {
      {"mean shape", static_cast<std::size_t>(kMorphableRows)},
      {"shape basis", static_cast<std::size_t>(kMorphableRows) * kMorphableShapeCoefficients},
      {"expression basis",
       static_cast<std::size_t>(kMorphableRows) * kMorphableExpressionCoefficients},
      {"parameter scale", parameters},
      {"parameter offset", parameters}};
  const unsigned char* data[5] = {};
  std::size_t floats[5] = {};
  std::size_t cursor = 8 + static_cast<std::size_t>(network);
  for (int i = 0; i < 5; ++i) {
    const Block& block = blocks[i];
    if (size - cursor < 4) {
      throw std::runtime_error(blockText(i + 1, block) + " starts past the end of the file");
    }
    const std::int32_t length = getIntFromBuffer(buffer, cursor);
    cursor += 4;
    if (length < 0 || static_cast<std::size_t>(length) > size - cursor) {
      throw std::runtime_error(blockText(i + 1, block) + " of " + std::to_string(length) +
                               " bytes runs past the end of the file");
    }
    if (length % 4 != 0) {
      throw std::runtime_error(blockText(i + 1, block) + ": its length " + std::to_string(length) +
                               " is not a multiple of 4");
    }
    floats[i] = static_cast<std::size_t>(length) / 4;
    if (floats[i] < block.minimumFloats) {
      throw std::runtime_error(blockText(i + 1, block) + " holds " + std::to_string(floats[i]) +
                               " floats, " + std::to_string(block.minimumFloats) + " needed");
    }
    data[i] = buffer + cursor;
    cursor += static_cast<std::size_t>(length);
  }
  MorphableFaceModel model;
  model.meanShape = floatMatrix(data[0], kMorphableRows, 1);
  model.shapeBasis = floatMatrix(data[1], kMorphableRows, kMorphableShapeCoefficients);
  model.expressionBasis = floatMatrix(data[2], kMorphableRows, kMorphableExpressionCoefficients);
  model.paramScale = floatVector(data[3], floats[3]);
  model.paramOffset = floatVector(data[4], floats[4]);
  return model;
}

void parseParam(const std::vector<float>& param, cv::Mat& R, cv::Mat& t, cv::Mat& alphaShape,
                cv::Mat& alphaExpression) {
  if (param.size() < static_cast<std::size_t>(kMorphableParameters)) {
    throw std::invalid_argument("the landmark fitter needs " +
                                std::to_string(kMorphableParameters) + " parameters, got " +
                                std::to_string(param.size()));
  }
  R.create(3, 3, CV_32F);
  t.create(3, 1, CV_32F);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) R.at<float>(r, c) = param[static_cast<std::size_t>(4 * r + c)];
    t.at<float>(r) = param[static_cast<std::size_t>(4 * r + 3)];
  }
  alphaShape.create(kMorphableShapeCoefficients, 1, CV_32F);
  std::memcpy(alphaShape.data, param.data() + 12, kMorphableShapeCoefficients * sizeof(float));
  alphaExpression.create(kMorphableExpressionCoefficients, 1, CV_32F);
  std::memcpy(alphaExpression.data, param.data() + 12 + kMorphableShapeCoefficients,
              kMorphableExpressionCoefficients * sizeof(float));
}

cv::Mat getRotationMatrix(const cv::Mat& R) {
  cv::Mat r0 = R.row(0).clone();
  cv::Mat r1 = R.row(1).clone();
  r0 /= cv::norm(r0, cv::NORM_L2);
  r1 /= cv::norm(r1, cv::NORM_L2);
  cv::Mat out;
  cv::vconcat(std::vector<cv::Mat>{r0, r1, r0.cross(r1)}, out);
  return out;
}

cv::Mat reconstructLandmarks(const MorphableFaceModel& model, const std::vector<float>& params,
                             cv::Mat& rotation) {
  cv::Mat t;
  cv::Mat alpha;
  cv::Mat beta;
  parseParam(params, rotation, t, alpha, beta);
  // Two small matrix-vector products and a 3 x 3 per landmark: plain loops
  // beat the calls' set-up at these sizes.
  const float* a = alpha.ptr<float>();
  const float* b = beta.ptr<float>();
  float vertex[kMorphableRows];
  for (int i = 0; i < kMorphableRows; ++i) {
    float v = model.meanShape.at<float>(i);
    const float* s = model.shapeBasis.ptr<float>(i);
    for (int j = 0; j < kMorphableShapeCoefficients; ++j) v += s[j] * a[j];
    const float* e = model.expressionBasis.ptr<float>(i);
    for (int j = 0; j < kMorphableExpressionCoefficients; ++j) v += e[j] * b[j];
    vertex[i] = v;
  }
  cv::Mat q(3, kMorphableLandmarks, CV_32F);
  const cv::Matx33f R(rotation.ptr<float>());
  for (int r = 0; r < 3; ++r) {
    float* out = q.ptr<float>(r);
    const float shift = t.at<float>(r);
    for (int k = 0; k < kMorphableLandmarks; ++k) {
      const float* p = vertex + 3 * k;
      out[k] = R(r, 0) * p[0] + R(r, 1) * p[1] + R(r, 2) * p[2] + shift;
    }
  }
  q.row(0) -= 1.0f;
  q.row(1) = kMorphableFlipSide - q.row(1);
  return q;
}

std::vector<std::array<double, 2>> projectLandmarks(const cv::Mat& q, const double* roi, int side,
                                                    int cols, int rows) {
  double r0 = 0, r1 = 0;
  float scaleX = 0, scaleY = 0;
  const auto sideF = static_cast<double>(side);
  if (roi != nullptr) {
    r0 = roi[0];
    r1 = roi[1];
    scaleX = static_cast<float>((roi[2] - roi[0]) * cols / sideF) / static_cast<float>(cols);
    scaleY = static_cast<float>((roi[3] - roi[1]) * rows / sideF) / static_cast<float>(rows);
  } else {
    scaleX = static_cast<float>(1.0 / sideF) / 1.0f;
    scaleY = scaleX;
  }
  std::vector<std::array<double, 2>> points(static_cast<std::size_t>(q.cols));
  const float* x = q.ptr<float>(0);
  const float* y = q.ptr<float>(1);
  for (int k = 0; k < q.cols; ++k) {
    points[static_cast<std::size_t>(k)] = {r0 + static_cast<double>(scaleX * x[k]),
                                           r1 + static_cast<double>(scaleY * y[k])};
  }
  return points;
}

}  // namespace vud::modules

void matrix2Angle(const cv::Mat& R, float& yaw, float& pitch, float& roll) {
  const auto at = [&](int r, int c) { return static_cast<double>(R.at<float>(r, c)); };
  yaw = static_cast<float>(std::atan2(at(0, 2), at(0, 0)) * vud::modules::kDegreesPerRadian);
  pitch = static_cast<float>(-std::atan2(at(2, 1), at(1, 1)) * vud::modules::kDegreesPerRadian);
  // A row scaled past unit length by rounding must not make asin NaN.
  roll = static_cast<float>(std::asin(std::clamp(at(0, 1), -1.0, 1.0)) *
                            vud::modules::kDegreesPerRadian);
}

std::int32_t getIntFromBuffer(const unsigned char* buffer, std::size_t offset) {
  std::int32_t value = 0;
  std::memcpy(&value, buffer + offset, sizeof(value));
  return value;
}

void readMat(cv::Mat& mat, const std::string& path, bool /*flag*/) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  const std::size_t bytes = mat.total() * sizeof(float);
  if (!mat.isContinuous() || mat.type() != CV_32F) {
    throw std::runtime_error("readMat needs an allocated continuous float matrix");
  }
  in.read(reinterpret_cast<char*>(mat.data), static_cast<std::streamsize>(bytes));
  if (static_cast<std::size_t>(in.gcount()) != bytes) {
    throw std::runtime_error(path + " holds fewer than " + std::to_string(bytes) + " bytes");
  }
}
