/*
 * Holds the steps that estimation inferences share between a decoded frame and the network's raw
 * output. An image is cropped to the current object, resized to a square, laid out as planes and
 * stored in the work tree as the input buffer; after the run the output is copied into a vector.
 * The crop helpers find their object through "objects@current_id", which must be set before they
 * are called.
 */
#include "vud/modules/base_estimation_inference.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/data/face_crop.h"
#include "vud/utils/rassert.h"

namespace vud::modules::estimation_detail {

namespace {

constexpr std::uint32_t kEstimationDepthCode = 0x7a11d233;
constexpr std::uint32_t kEstimationChannelsCode = 0x11561384;

// The enlarged square of ROI_SQUARE: its side against the box's mean side,
// and how far its centre sits below the box's.
constexpr double kEstimationRoiSideScale = 1.58;
constexpr double kEstimationRoiCentreDrop = 0.14;

const Context& objectInWork(const Context& work) {
  return work.at("objects").at(static_cast<long>(work.at("objects@current_id").get<int>()));
}

// Box fractions become whole pixels, cut toward zero and held inside the frame: in a frame 200
// wide, 0.333 gives 66 and -0.1 gives 0. Taking the smaller and larger of each pair accepts
// swapped corners. The result is a view that shares the frame's pixels; a box without area gives
// an empty one, which cv::resize rejects.
void cropBox(cv::Mat& image, const Context& work) {
  const Context& box = objectInWork(work).at("bbox");
  const double cols = image.cols;
  const double rows = image.rows;
  const auto edge = [&](long i, double size) {
    const double pixels = std::trunc(box.at(i).get_as<double>() * size);
    return static_cast<int>(std::clamp(pixels, 0.0, size));
  };
  const int x1 = edge(0, cols), y1 = edge(1, rows), x2 = edge(2, cols), y2 = edge(3, rows);
  const int left = std::min(x1, x2), top = std::min(y1, y2);
  image = image(cv::Rect(left, top, std::max(x1, x2) - left, std::max(y1, y2) - top));
}

// Cuts an enlarged square around the box and records it in the object as "roi_bbox". For a box of
// 100 by 100 pixels, half is 158 / 2 = 79 and the centre moves down by 14 pixels.
void cropRoiSquare(cv::Mat& image, Context& work) {
  Context& object = work["objects"][work.at("objects@current_id").get<int>()];
  const Context& box = object.at("bbox");
  const double cols = image.cols;
  const double rows = image.rows;
  const double x1 = box.at(0L).get<double>() * cols, y1 = box.at(1L).get<double>() * rows;
  const double x2 = box.at(2L).get<double>() * cols, y2 = box.at(3L).get<double>() * rows;
  const double meanSide = ((x2 - x1) + (y2 - y1)) / 2;
  const int half = static_cast<int>(std::trunc(kEstimationRoiSideScale * meanSide)) / 2;
  const double cx = (x1 + x2) / 2;
  const double cy = (y1 + y2) / 2 + kEstimationRoiCentreDrop * meanSide;
  // A second fit replaces the square: the projection reads its first four.
  object["roi_bbox"] = Context({});
  Context& roi = object["roi_bbox"];
  roi.reserve(4);
  // Stored as fractions of the frame and not clamped, so values below 0 or above 1 occur when the
  // square reaches over an edge.
  roi.push_back((cx - half) / cols);
  roi.push_back((cy - half) / rows);
  roi.push_back((cx + half) / cols);
  roi.push_back((cy + half) / rows);

  const int X0 = static_cast<int>(std::round(cx - half)),
            Y0 = static_cast<int>(std::round(cy - half));
  const int X1 = static_cast<int>(std::round(cx + half)),
            Y1 = static_cast<int>(std::round(cy + half));
  // Starts all black, so the parts of the square outside the frame stay black and the face keeps
  // its place and scale.
  cv::Mat canvas(Y1 - Y0, X1 - X0, CV_MAKETYPE(image.depth(), image.channels() == 3 ? 3 : 1),
                 cv::Scalar::all(0));
  const cv::Rect square(X0, Y0, X1 - X0, Y1 - Y0);
  const cv::Rect inside = square & cv::Rect(0, 0, image.cols, image.rows);
  if (!inside.empty()) {
    // Shifts the overlap from frame to canvas coordinates: with X0 at -10, frame column 0 lands in
    // canvas column 10. The target already has the right size and type, so copyTo fills the canvas
    // rather than a new buffer. A square wholly outside the frame skips this and stays black.
    image(inside).copyTo(canvas(inside - square.tl()));
  }
  image = canvas;
}

}  // namespace

cv::Mat decodeImage(const Context& work) { return vud::data::bsmToCvMat(work.at("image"), false); }

// The crop replaces image in place. FULL_FRAME leaves it as it is, and ROI_SQUARE also writes to
// the current object in work.
void cropObject(TypeCrop crop, cv::Mat& image, Context& work) {
  switch (crop) {
    case TypeCrop::BBOX:
      cropBox(image, work);
      break;
    case TypeCrop::KEYPOINTS:
      vud::data::keypointsBasedCrop(image, work);
      break;
    case TypeCrop::ROI_SQUARE:
      cropRoiSquare(image, work);
      break;
    case TypeCrop::FULL_FRAME:
      break;
  }
}

void checkDepth(const cv::Mat& image) {
  RASSERT_MSG(image.depth() == CV_8U || image.depth() == CV_32F, kEstimationDepthCode,
              "only 8U and 32F image types are suported");
}

// The positions depend on the model's layout: for {1, 3, 64, 64} with sideDim 2 and channelsDim 1
// this gives side 64 and 3 channels. A position outside the shape throws std::out_of_range.
void inputSide(const std::vector<std::int64_t>& shape, int sideDim, int channelsDim, int& side,
               int& channels) {
  side = static_cast<int>(shape.at(static_cast<std::size_t>(sideDim)));
  channels = static_cast<int>(shape.at(static_cast<std::size_t>(channelsDim)));
}

// Stretches both axes to side without keeping proportions. The swap needs an image with colour
// channels, as cvtColor rejects a single one.
cv::Mat resizedSquare(const cv::Mat& image, int side, bool swapRB) {
  cv::Mat square;
  cv::resize(image, square, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  if (swapRB) cv::cvtColor(square, square, cv::COLOR_BGR2RGB);
  return square;
}

// Turns interleaved pixels into a 1 x channels x rows x cols blob. The caller's image may be
// replaced on the way by its three-channel or float form.
cv::Mat planarBlob(cv::Mat& image, int channels, int depth, bool normalize,
                   const std::vector<double>& mean, const std::vector<double>& stdDev) {
  if (image.channels() == 1) cv::cvtColor(image, image, cv::COLOR_GRAY2BGR);
  if (image.depth() == CV_8U && depth == CV_32F) {
    // Only 8-bit input is scaled, from 0..255 to 0..1; float input is taken to be in the wanted
    // range already.
    image.convertTo(image, CV_32F, static_cast<double>(1.0f / 255.0f));
  }
  RASSERT_MSG(channels == 3 && image.channels() == 3, kEstimationChannelsCode,
              "Need 1 or 3 channels image (Gray or RGB)");
  const int sizes[] = {1, channels, image.rows, image.cols};
  cv::Mat blob(4, sizes, CV_MAKETYPE(depth, 1));
  // The split writes straight into the blob's planes.
  std::vector<cv::Mat> planes;
  planes.reserve(static_cast<std::size_t>(channels));
  for (int j = 0; j < channels; ++j) {
    // These are headers over the blob's memory and own nothing. cv::split keeps them only if size
    // and type match, so image must have the requested depth by now; otherwise it would allocate
    // new planes and leave the blob unfilled.
    planes.emplace_back(image.rows, image.cols, CV_MAKETYPE(depth, 1), blob.ptr(0, j));
  }
  cv::split(image, planes);
  if (normalize) {
    // (plane - mean) / stdDev in one pass, in place.
    for (std::size_t j = 0; j < planes.size(); ++j) {
      // convertTo computes x * alpha + beta, so with mean 0.5 and stdDev 0.25 a value of 0.75
      // becomes 0.75 * 4 - 2 = 1. The type -1 keeps the plane's type and thus its place in the
      // blob.
      planes[j].convertTo(planes[j], -1, 1.0 / stdDev.at(j), -mean.at(j) / stdDev.at(j));
    }
  }
  return blob;
}

// Gives the larger of the prepared square and the model's declared input, both in bytes of float.
// The batch dimension is left out; {1, 3, 64, 64} gives 3 * 64 * 64 * 4 = 49152.
std::size_t inputBytes(const std::vector<std::int64_t>& shape, int side, int channels) {
  const std::size_t square = static_cast<std::size_t>(side) * static_cast<std::size_t>(side) *
                             static_cast<std::size_t>(channels) * sizeof(float);
  std::size_t model = sizeof(float);
  for (std::size_t i = 1; i < shape.size(); ++i) {
    if (shape[i] <= 0) return square;  // an open dimension: nothing more is known
    model *= static_cast<std::size_t>(shape[i]);
  }
  return std::max(square, model);
}

// Copies the blob into a buffer of the requested size, so the input does not depend on the blob's
// lifetime. The blob must be contiguous, because it is copied in one piece.
void storeInput(Context& work, const cv::Mat& blob, std::size_t bytes) {
  const std::size_t blobBytes = blob.total() * blob.elemSize();
  void* raw = std::malloc(bytes);
  if (raw == nullptr) throw std::bad_alloc();
  // Memory from malloc has to be released with free, hence the explicit deleter.
  std::shared_ptr<unsigned char> buffer(static_cast<unsigned char*>(raw), std::free);
  const std::size_t copied = std::min(bytes, blobBytes);
  std::memcpy(buffer.get(), blob.data, copied);
  // Zeroes whatever the blob does not cover, so the network never reads uninitialised memory.
  std::memset(buffer.get() + copied, 0, bytes - copied);
  Context& inputs = work["objects@input"];
  // The first object creates the input entry; later ones only swap its pointer, which drops this
  // entry's hold on the previous buffer.
  if (inputs.empty()) {
    Context input;
    input["input_ptr"] = std::move(buffer);
    inputs.push_back(std::move(input));
  } else {
    inputs[0]["input_ptr"] = std::move(buffer);
  }
}

// Expects a non-null output of floats, and copies the values so that the result outlives the
// buffer. A shape of {1, 5} gives five values, and {1} gives one.
std::vector<float> firstOutputValues(ProcessingServerWrapper& server,
                                     const std::shared_ptr<unsigned char>& output,
                                     std::uint32_t code) {
  const vud::inference::Shape& shape = server.legacyAccessToInferSession()->getOutputShapes().at(0);
  RASSERT_MSG(shape.at(0) == 1, code, "batch output not supported yet");
  const std::size_t count = shape.size() > 1 ? static_cast<std::size_t>(shape[1]) : 1;
  const auto* values = reinterpret_cast<const float*>(output.get());
  return std::vector<float>(values, values + count);
}

}  // namespace vud::modules::estimation_detail
