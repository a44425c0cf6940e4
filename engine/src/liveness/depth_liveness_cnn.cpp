/*
 * Judges a face by running one network over a depth crop aligned by the eyes. Construction reads
 * the model file front to back and checks it together with the configuration, so later calls can
 * rely on level eyes inside the crop and on positive depth bounds. A call maps the eyes from the
 * image into the depth map, cuts the crop, shifts its depths to the distance the model expects and
 * compares the resulting probability with the threshold. An empty crop means too little data and
 * ends the call before the network runs. The members are set during construction and later only
 * read.
 */
#include "liveness/depth_liveness_cnn.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "cnn/binaryio.h"
#include "cnn/module.h"
#include "keypoints/vud_key_points.h"
#include "liveness/depth_liveness_simple.h"
#include "preprocessing/similarity.h"
#include "sample/raw_sample.h"
#include "util/overridden_config.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

// For checks whose text names an expression that would compare signed and
// unsigned values as written.
void require(bool ok, const char* expression, uint32_t code) {
  if (!ok) vud::utils::rassert::failPlain(expression, code);
}

void requireConfig(bool ok, const char* expression, const char* key, uint32_t code) {
  if (ok) return;
  std::string message = "error creating DepthLivenessEstimator: wrong value for `%s` parametr";
  message.replace(message.find("%s"), 2, key);
  vud::utils::rassert::failHint(expression, message, "", code);
}

}  // namespace

DepthLivenessEstimatorCNN::DepthLivenessEstimatorCNN(const OverriddenConfig& config,
                                                     const std::string& sdk_root) {
  using vud::utils::binaryio::loadFloatBin;
  using vud::utils::binaryio::loadIntBin;
  const std::string path = sdk_root + "/" + config.getString("depth_liveness_cnn");
  std::ifstream file(path, std::ios::in | std::ios::binary);
  // Checked before the first read, so that a missing file is reported with its path and not as a
  // wrong label.
  RASSERT_FILE(file.is_open() && file.good(), 0x87d61107, path, "");

  RASSERT(vud::utils::binaryio::loadIntBin(file) == 0x520a6ac4, 0xc1d4ac46);
  // These eight reads must keep the order of the file, since each takes the next value; the label
  // after them catches a shift.
  _target_size.width = loadIntBin(file);
  _target_size.height = loadIntBin(file);
  _target_left_eye.x = loadFloatBin(file);
  _target_left_eye.y = loadFloatBin(file);
  _target_right_eye.x = loadFloatBin(file);
  _target_right_eye.y = loadFloatBin(file);
  _target_median_mm = loadFloatBin(file);
  _max_face_depth_range_mm = loadFloatBin(file);
  RASSERT(vud::utils::binaryio::loadIntBin(file) == 0x3093d33f, 0xc4d74703);
  _liveness_cnn = vud::cnn::loadCNN(file, vud::cnn::LoadCNNParams());
  // This label exceeds 2147483647, so as a signed 32-bit value it is negative; the cast makes the
  // comparison one of bit patterns.
  require(static_cast<uint32_t>(loadIntBin(file)) == 0x9582d4b2,
          "vud::utils::binaryio::loadIntBin(file) == 0x9582d4b2", 0x84d39721);

  RASSERT(_liveness_cnn, 0x4edfc2a1);
  const vud::cnn::Size input = _liveness_cnn->input_size();
  // A negative size in the file counts as 0 here; converted directly to unsigned it would become a
  // huge number.
  require(input.rows == static_cast<uint64_t>(std::max(_target_size.height, 0)),
          "_liveness_cnn->input_size().rows == _target_size.height", 0x6dc714aa);
  require(input.cols == static_cast<uint64_t>(std::max(_target_size.width, 0)),
          "_liveness_cnn->input_size().cols == _target_size.width", 0xbab90655);
  require(input.channels == 1, "_liveness_cnn->input_size().channels == 1", 0x51234f43);

  // Left strictly before right keeps the eye distance above zero, on which the face ellipse is
  // scaled. Level eyes put the ellipse's long axis upright, the position for which
  // FaceEllipse::around computes its box of rows and columns.
  RASSERT(_target_left_eye.x < _target_right_eye.x, 0x93536645);
  RASSERT(_target_left_eye.x > 0, 0xe9e61220);
  RASSERT(_target_right_eye.x < _target_size.width, 0x4e5bb0cf);
  RASSERT(_target_left_eye.y == _target_right_eye.y, 0x1b314aea);
  RASSERT(_target_left_eye.y > 0, 0xa82b789d);
  RASSERT(_target_right_eye.y < _target_size.height, 0x53841877);

  _liveness_threshold = static_cast<float>(config.getDouble("liveness_threshold"));
  _min_valid_depth_proportion = static_cast<float>(config.getDouble("min_valid_depth_proportion"));
  _min_median_mm = static_cast<float>(config.getDouble("min_median_mm"));
  _max_median_mm = static_cast<float>(config.getDouble("max_median_mm"));
  // The checks see the values already rounded to float, the ones used later. NaN fails both
  // comparisons and is refused too.
  requireConfig(_liveness_threshold >= 0.f && _liveness_threshold <= 1.f,
                "_liveness_threshold >= 0.f && _liveness_threshold <= 1.f", "liveness_threshold",
                0x86df3f41);
  requireConfig(_min_valid_depth_proportion > 0.4f, "_min_valid_depth_proportion > 0.4f",
                "min_valid_depth_proportion", 0x909fd7f9);
  requireConfig(_min_median_mm > 0.f, "_min_median_mm > 0.f", "min_median_mm", 0x950b780f);
  requireConfig(_max_median_mm > 0.f, "_max_median_mm > 0.f", "max_median_mm", 0x05faaec4);
  RASSERT_HINT(_min_median_mm < _max_median_mm, 0xc6805ef4,
               "error creating DepthLivenessEstimator: min_median_mm must be less than "
               "max_median_mm",
               "");

  RASSERT(_target_median_mm > 0.f, 0x0df25fee);
  RASSERT(_max_face_depth_range_mm > 0.f, 0x8abd79e1);
}

DepthLivenessEstimatorCNN::~DepthLivenessEstimatorCNN() = default;

DepthLivenessEstimator::Verdict DepthLivenessEstimatorCNN::estimate(const RawSampleImpl& sample,
                                                                    const DepthFrame& frame) const {
  // 1. Input checks, named as the frame's members.
  const DepthFrame& depth_frame = frame;
  const float depth_unit_in_millimeters = frame.depth_unit_in_millimeters;
  const float depth_map_2_image_scale_x = frame.depth_map_2_image_scale_x;
  const float depth_map_2_image_scale_y = frame.depth_map_2_image_scale_y;
  RASSERT(!depth_frame.depth.empty(), 0xc92f8377);
  RASSERT(depth_frame.depth.type() == CV_16UC1, 0x9a953d65);
  RASSERT(depth_unit_in_millimeters > 0, 0x6467fd52);
  RASSERT(depth_map_2_image_scale_x > 0, 0xf19231bc);
  RASSERT(depth_map_2_image_scale_y > 0, 0xc65155cc);
  const vud::fitter::VudKeyPoints keypoints = RawSample::cast(sample).getKeypointsOnOriginal();
  RASSERT(keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_LEFT_EYE), 0xdcdb6ee8);
  RASSERT(keypoints.isAvailable(vud::fitter::VudKeyPoints::FF_RIGHT_EYE), 0x73559cab);

  // 2. The eyes in the map.
  const auto toMap = [&](cv::Point2d p) {
    return cv::Point2d(
        static_cast<float>((p.x - frame.depth_map_2_image_offset_x) / depth_map_2_image_scale_x),
        static_cast<float>((p.y - frame.depth_map_2_image_offset_y) / depth_map_2_image_scale_y));
  };
  // Eyes outside the map are not refused here: the warp fills whatever lies beyond the map with 0,
  // and a region without a measurement ends as NOT_ENOUGH_DATA.
  const cv::Point2d left = toMap(keypoints[vud::fitter::VudKeyPoints::FF_LEFT_EYE]);
  const cv::Point2d right = toMap(keypoints[vud::fitter::VudKeyPoints::FF_RIGHT_EYE]);

  // 3.
  const cv::Mat img = make_face_img(frame.depth, left, right, depth_unit_in_millimeters);
  if (img.empty()) return NOT_ENOUGH_DATA;

  // 4.
  const vud::cnn::Module& cnn = *_liveness_cnn;
  const vud::cnn::Size in = cnn.input_size();
  RASSERT(cnn.input_size().channels == 1, 0x41d96427);
  require(in.rows == static_cast<uint64_t>(img.rows), "cnn.input_size().rows == img.rows",
          0x19c2911e);
  require(in.cols == static_cast<uint64_t>(img.cols), "cnn.input_size().cols == img.cols",
          0x988456e9);
  // The output shape is checked here and not at construction, so a model with another count of
  // outputs can be built and fails at the first face with enough depth.
  RASSERT(cnn.output_size().channels == 6, 0x1393e325);
  RASSERT(cnn.output_size().rows == 1, 0xc5dbc3b0);
  RASSERT(cnn.output_size().cols == 1, 0xfcde5a0e);
  RASSERT(img.type() == CV_32FC1, 0x6a27652d);

  // 5. Own blobs and no pool: calls may overlap.
  vud::cnn::Data input, output;
  input.resize(in, nullptr);
  float* to = input.ptr();
  // Copied row by row because a cv::Mat may pad its rows, while the blob is filled as one run of
  // rows * cols floats.
  for (int r = 0; r < img.rows; ++r, to += img.cols) std::copy_n(img.ptr<float>(r), img.cols, to);
  cnn.forward(input, output, nullptr);

  // 6-7. A probability that is not a number is no live face.
  const float p = liveProbability(output.ptr()[0], output.ptr()[1]);
  // A probability equal to the threshold is REAL. Written the other way round, as p < threshold ?
  // FAKE : REAL, the test would let NaN through as REAL.
  return p >= _liveness_threshold ? REAL : FAKE;
}

float DepthLivenessEstimatorCNN::liveProbability(float live_output, float fake_output) {
  // e^o0 / (e^o0 + e^o1) without the overflow of e^o past about 709.
  const double difference = static_cast<double>(fake_output) - static_cast<double>(live_output);
  // For outputs ln 3 and 0 the exponential is 1/3 and the result 1 / (4/3) = 0.75. A difference of
  // 1000 makes it infinite and the result 0; a difference of -1000 makes it 0 and the result 1.
  return static_cast<float>(1.0 / (1.0 + std::exp(difference)));
}

cv::Mat DepthLivenessEstimatorCNN::make_face_img(const cv::Mat& depth, cv::Point2d left_eye,
                                                 cv::Point2d right_eye, float depth_unit) const {
  // 1. The crop, nearest depth-map pixel per crop pixel, 0 outside the map.
  const cv::Mat transform = vud::preprocessors::common::getTransf(
      _target_left_eye, _target_right_eye, left_eye, right_eye);
  cv::Mat crop;
  // WARP_INVERSE_MAP takes the matrix as leading from crop to map, which is why the target eyes
  // are passed first. Nearest-neighbour sampling keeps measured values and holes apart: blending
  // 600 with a hole's 0 could give 300, a distance that was not measured.
  cv::warpAffine(depth, crop, transform, _target_size, cv::INTER_NEAREST | cv::WARP_INVERSE_MAP,
                 cv::BORDER_CONSTANT, cv::Scalar(0));

  // 2-4. The face region of the crop: its pixels and their measured values.
  const FaceEllipse region =
      FaceEllipse::around(_target_left_eye, _target_right_eye, 0.25f, 1.05f, 2.3f, true,
                          _target_size.width, _target_size.height);
  int region_pixels = 0;
  std::vector<uint16_t> values;
  for (int j = region.row0; j < region.row1; ++j) {
    const uint16_t* row = crop.ptr<uint16_t>(j);
    for (int i = region.col0; i < region.col1; ++i) {
      if (!region.holds(i, j)) continue;
      // Holes count here as well, so missing depth lowers the proportion tested below.
      ++region_pixels;
      if (row[i] != 0) values.push_back(row[i]);
    }
  }
  // 5.
  if (values.empty()) return cv::Mat();

  // 6-7. The upper middle value.
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  // Only the middle element has to be in its sorted place. For 500, 510, 520, 530 the index is 4 /
  // 2 = 2, which gives 520. The others may be reordered, which the count below does not mind.
  std::nth_element(values.begin(), middle, values.end());
  const float median = static_cast<float>(*middle) * depth_unit;
  if (median < _min_median_mm || median > _max_median_mm) return cv::Mat();

  // 8-9. Enough of the region near the median.
  const float half = _max_face_depth_range_mm / 2;
  int within = 0;
  for (const uint16_t v : values) {
    const float z = static_cast<float>(v) * depth_unit;
    // Both ends are excluded, while processDepth includes them. With a median of 600 and a range
    // of 200, 501 and 699 count but 500 and 700 do not.
    within += median - half < z && z < median + half;
  }
  if (static_cast<float>(within) < static_cast<float>(region_pixels) * _min_valid_depth_proportion)
    return cv::Mat();

  // 10.
  return processDepth(crop, median, depth_unit);
}

// Works on the whole crop, not just the ellipse, so background outside the window is flattened to
// the target median. A hole reads as 0 mm and is flattened with it as long as the median exceeds
// half the window's width.
cv::Mat DepthLivenessEstimatorCNN::processDepth(const cv::Mat& crop, float median_mm,
                                                float depth_unit) const {
  const float half = _max_face_depth_range_mm / 2;
  cv::Mat result(crop.size(), CV_32FC1);
  for (int j = 0; j < crop.rows; ++j) {
    const uint16_t* in = crop.ptr<uint16_t>(j);
    float* out = result.ptr<float>(j);
    for (int i = 0; i < crop.cols; ++i) {
      const float z = static_cast<float>(in[i]) * depth_unit;
      // A pure shift, so the relief in millimetres is kept. With median 600, target 500 and range
      // 200, 650 becomes 550 and 701 becomes 500.
      out[i] = median_mm - half <= z && z <= median_mm + half ? z - median_mm + _target_median_mm
                                                              : _target_median_mm;
    }
  }
  return result;
}

}  // namespace deze::facerec
