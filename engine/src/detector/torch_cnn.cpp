/*
 * Scores image crops with a small network read from a stream. load checks the network's shape,
 * then stores it with its side length and raw bytes, and save writes those bytes out again. run
 * and check_face both build a matrix with cropTransform, warp the candidate to a square of
 * input_side pixels and pass it to predict. run also carries the points back through the inverse
 * matrix, while check_face drops them. A load has to come first, since predict refuses to work
 * without a module.
 */
#include "detector/torch_cnn.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include <opencv2/imgproc.hpp>

#include "cnn/data.h"
#include "cnn/module.h"
#include "vud/utils/rassert.h"

namespace vud::cnn {

namespace {

// The transform that maps the rectangle's centre to the crop's centre,
// scaled by k and turned by the angle about it.
cv::Matx23f cropTransform(float k, float side, float cx, float cy, float angle) {
  // With k = 1, side = 32, centre (66, 86) and angle 0 the offsets are 16 - 66 = -50 and 16 - 86 =
  // -70, so image pixel (50, 70) lands on crop pixel (0, 0).
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  return {k * c, -k * s, side / 2 - k * c * cx + k * s * cy,
          k * s, k * c,  side / 2 - k * s * cx - k * c * cy};
}

}  // namespace

void TorchCNN::load(const std::string& /*unused*/, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  load(in);
}

void TorchCNN::load(std::ifstream& in) {
  // Taken before loadCNN moves the stream, because the container's length is known only as the
  // distance between the two positions.
  const std::streampos start = in.tellg();
  LoadCNNParams params;
  cv::Ptr<Module> loaded = loadCNN(in, params);
  const Size& input_size = loaded->input_size();
  RASSERT(input_size.rows == input_size.cols, 0);
  // A crop has one channel; more would make predict read past it.
  RASSERT_HINT(input_size.channels == 1, 0, std::to_string(input_size.channels), "input channels");
  // Keep the container's bytes: the runtime cannot write a loaded network.
  std::streampos end = in.tellg();
  if (end == std::streampos(-1)) {
    // The container ended the file and the reader met its end.
    in.clear();
    // seekg does nothing while the fail bit is set, hence the clear before it.
    in.seekg(0, std::ios::end);
    end = in.tellg();
  }
  // Stays empty when either position is unknown; the network still loads, but save then writes
  // nothing.
  std::string bytes;
  if (start != std::streampos(-1) && end != std::streampos(-1) && end > start) {
    bytes.resize(static_cast<size_t>(end - start));
    // Reading the same span again also leaves the stream just behind the container.
    in.seekg(start);
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    RASSERT(in.good(), 0);
  }
  // The members change only after every check and the second read have passed, so a refused
  // network does not replace the one in use.
  module = loaded;
  input_side = static_cast<int32_t>(input_size.rows);
  record = std::move(bytes);
}

void TorchCNN::save(std::ofstream& out) const {
  if (record.empty()) return;
  out.write(record.data(), static_cast<std::streamsize>(record.size()));
  RASSERT(out.good(), 0);
}

cv::Mat TorchCNN::preprocess(const cv::Mat& crop) const {
  cv::Mat f;
  crop.convertTo(f, CV_32F, 1.0, 0.0);
  return f;
}

float TorchCNN::predict(const cv::Mat& crop, std::vector<cv::Point2f>& points) const {
  RASSERT(module != nullptr, 0);
  const cv::Mat f = preprocess(crop);
  const Size& size = module->input_size();
  RASSERT(size.channels > 0, 0);
  RASSERT(size.rows > 0, 0);
  RASSERT(size.cols > 0, 0);
  // Never read past the crop.
  RASSERT(f.isContinuous() && f.total() * static_cast<size_t>(f.channels()) == size.total(), 0);
  // Input and output are locals and no shared allocator is passed, which lets const calls overlap.
  Data input;
  input.resize(size, nullptr);
  std::memcpy(input.ptr(), f.ptr<float>(), size.total() * sizeof(float));
  Data output;
  module->forward(input, output, nullptr);
  const Size& output_size = output.size();
  RASSERT(output_size.channels == 6 || output_size.channels == 12, 0);
  const float* o = output.ptr();
  // Two scores come first and the rest are pairs: 6 values give 2 points, 12 give 5.
  points.resize((output_size.channels - 2) / 2);
  for (size_t k = 0; k < points.size(); ++k) points[k] = {o[2 + 2 * k], o[3 + 2 * k]};
  // Softmax over the two scores; equal scores give 0.5.
  const float e0 = std::exp(o[0]);
  const float e1 = std::exp(o[1]);
  return e0 / (e0 + e1);
}

float TorchCNN::run(const cv::Mat& gray, const cv::Rect& rect, std::vector<cv::Point2f>& points,
                    float angle) const {
  const float side = static_cast<float>(input_side);
  // The longer side sets the scale. A 40 x 20 rectangle with side 32 gets k = 0.8 and covers 32 x
  // 16 crop pixels; the remaining rows show the picture around it.
  const float k = side / static_cast<float>(std::max(rect.width, rect.height));
  const float cx = static_cast<float>(rect.x) + static_cast<float>(rect.width) / 2;
  const float cy = static_cast<float>(rect.y) + static_cast<float>(rect.height) / 2;
  const cv::Matx23f m = cropTransform(k, side, cx, cy, angle);
  cv::Mat crop;
  cv::warpAffine(gray, crop, m, cv::Size(input_side, input_side), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar(0));
  const float p = predict(crop, points);
  cv::Matx23f mi;
  cv::invertAffineTransform(m, mi);
  // With k = 0.8, no turn and centre (80, 90), crop point (24, 16) goes back to x = 80 + 8 / 0.8 =
  // 90, y = 90.
  for (cv::Point2f& q : points) {
    q = {mi(0, 0) * q.x + mi(0, 1) * q.y + mi(0, 2), mi(1, 0) * q.x + mi(1, 1) * q.y + mi(1, 2)};
  }
  return p;
}

float TorchCNN::check_face(const imaget::ImageT::Ptr& img, const cv::RotatedRect& rect) const {
  RASSERT(img, 0);
  const float side = static_cast<float>(input_side);
  // RotatedRect counts degrees clockwise on the image, so the negated angle turns the content back
  // upright: 90 becomes -pi/2.
  const float a = static_cast<float>(-rect.angle * CV_PI / 180);
  const float k = side / std::max(rect.size.width, rect.size.height);
  const cv::Matx23f m = cropTransform(k, side, rect.center.x, rect.center.y, a);
  const imaget::ImageT::Ptr warped =
      imaget::ImageT::warpAffine(true, img, m, cv::Size(input_side, input_side), false,
                                 cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0));
  const cv::Mat rotated = warped->getGray();
  RASSERT(rotated.channels() == 1, 0x75B04143);
  std::vector<cv::Point2f> points;
  return predict(rotated, points);
}

float TorchCNN::check_face(const cv::Mat& image, const cv::RotatedRect& rect) const {
  return check_face(imaget::ImageT::makeFromMat(image, true, true), rect);
}

}  // namespace vud::cnn
