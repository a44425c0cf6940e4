/*
 * Classifies the gesture of one hand and writes the result to all hands in the call data. Before
 * the network run, preprocess finds the last hand, cuts a square around it and stores a normalised
 * grey blob as the input. After the run, postprocess turns the scores into a winning class and
 * labels the objects. The two steps share only the call data and the server, and the score count
 * is checked against the class table before a score index is used to look up a name.
 */
#include "vud/modules/gesture_estimation_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/modules/base_estimation_inference.h"
#include "vud/modules/session_output_shape.h"
#include "vud/utils/rassert.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

constexpr std::uint32_t kGestureNoHandCode = 0x5a5dd233;
constexpr std::uint32_t kGestureChannelsCode = 0x11561384;
constexpr std::uint32_t kGestureBatchOutputCode = 0x7b64809c;

const std::vector<std::string> gestureClasess = {
    "background", "one",         "two",         "three",         "four",       "five",
    "thumbs_up",  "thumbs_down", "okay_symbol", "middle_finger", "closed_fist"};

constexpr float kGestureSquareScale = 1.1f;
const double kGestureMean[] = {0.485, 0.456, 0.406};
const double kGestureStdDev[] = {0.229, 0.224, 0.225};
constexpr int kGesturePlanes = 3;

// A score beyond the table would have no class name.
void checkGestureScoreCount(std::int64_t count) {
  if (count > static_cast<std::int64_t>(gestureClasess.size())) {
    throw std::runtime_error("the gesture network gives " + std::to_string(count) +
                             " scores, the class table has " +
                             std::to_string(gestureClasess.size()));
  }
}

bool isHand(const Context& object) {
  // An object without "class" counts as no hand, so its box is never read.
  const Context* kind = object.findMember("class");
  return kind != nullptr && kind->get<std::string>() == "hand";
}

// The last hand's box in pixels; false when there is no hand.
bool lastHand(const Context& objects, const cv::Mat& frame, cv::Rect& box) {
  bool found = false;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const Context& object = objects.at(static_cast<long>(i));
    if (!isHand(object)) continue;
    const Context& bbox = object.at("bbox");
    const auto corner = [&](long k, int size) {
      // nearbyint follows the current rounding mode, by default halves to even: 12.5 becomes 12.
      return static_cast<int>(std::nearbyint(size * bbox.at(k).get<double>()));
    };
    const int x1 = corner(0, frame.cols), y1 = corner(1, frame.rows);
    const int x2 = corner(2, frame.cols), y2 = corner(3, frame.rows);
    // Taking the minimum and the absolute difference accepts corners in either order. In a 400 x
    // 200 frame, [0.9, 0.6, 0.65, 0.3] gives x 360 and 260, y 120 and 60, hence a box at (260, 60)
    // of 100 x 60. A later hand overwrites this one.
    box = cv::Rect(std::min(x1, x2), std::min(y1, y2), std::abs(x2 - x1), std::abs(y2 - y1));
    found = true;
  }
  return found;
}

}  // namespace

namespace gesture_detail {

CropSquare cropSquare(int left, int top, int w, int h, int cols, int rows) {
  CropSquare square;
  square.side = std::max(static_cast<int>(static_cast<float>(w) * kGestureSquareScale),
                         static_cast<int>(static_cast<float>(h) * kGestureSquareScale));
  // The start is computed from the full side, before any shrinking. For a 100 x 50 box at (540,
  // 200) in a 640 x 480 frame the side is 110, x is 540 + 50 - 55 = 535 and y is 200 + 25 - 55 =
  // 170; the side then shrinks to 640 - 535 = 105.
  square.x = std::max(left + w / 2 - square.side / 2, 0);
  square.y = std::max(top + h / 2 - square.side / 2, 0);
  // The side comes out zero or negative when the start lies at or past the right or bottom edge,
  // so callers must test it before cropping.
  square.side = std::min({square.side, cols - square.x, rows - square.y});
  return square;
}

}  // namespace gesture_detail

GestureEstimationModule::GestureEstimationModule(const Context& config)
    : LegacyInferenceModule(config) {
  // A network with open shapes is checked on every output instead.
  const vud::inference::Shape shape = firstOutputShape(server());
  // The second dimension is the number of classes. Checking it here makes an oversized network
  // fail at construction and not on the first frame.
  if (shape.size() > 1) checkGestureScoreCount(shape[1]);
}

GestureEstimationModule::~GestureEstimationModule() = default;

void GestureEstimationModule::preprocess(Context& work) {
  // Only read: the grey conversion below makes the first new matrix.
  const cv::Mat frame = vud::data::bsmToCvMat(work.at("image"), false);
  estimation_detail::checkDepth(frame);
  cv::Rect box;
  const Context* objects = work.findMember("objects");
  const bool found = objects != nullptr && lastHand(*objects, frame, box);
  RASSERT_MSG(found && box.area() != 0, kGestureNoHandCode, "no hand object with bbox found");
  const gesture_detail::CropSquare square =
      gesture_detail::cropSquare(box.x, box.y, box.width, box.height, frame.cols, frame.rows);
  // A box wholly outside the frame leaves no pixels to look at.
  RASSERT_MSG(square.side > 0, kGestureNoHandCode, "no hand object with bbox found");

  const std::vector<std::int64_t>& shape = server().getInputShapes().at(0);
  const int channels = static_cast<int>(shape.at(1));
  const int side = static_cast<int>(shape.at(2));
  // The grey square fills exactly three planes.
  RASSERT_MSG(channels == kGesturePlanes, kGestureChannelsCode,
              "Need 1 or 3 channels image (Gray or RGB)");

  cv::Mat grey;
  // cropSquare keeps the start at 0 or above and the end within the frame, which this view of the
  // frame's pixels requires.
  cv::cvtColor(frame(cv::Rect(square.x, square.y, square.side, square.side)), grey,
               cv::COLOR_BGR2GRAY);
  cv::Mat resized;
  cv::resize(grey, resized, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  // Only 8-bit pixels are scaled to 0..1. Float frames pass unscaled, so they must already use
  // that range for the mean and deviation to fit.
  if (resized.depth() == CV_8U) {
    resized.convertTo(resized, CV_32F, static_cast<double>(1.0f / 255.0f));
  }
  const int sizes[] = {1, channels, side, side};
  cv::Mat blob(4, sizes, CV_32FC1);
  for (int k = 0; k < kGesturePlanes; ++k) {
    // This header points into the blob's own memory. Its size and type must match what convertTo
    // produces, or OpenCV would allocate a new matrix and leave the blob unfilled.
    cv::Mat plane(side, side, CV_32FC1, blob.ptr(0, k));
    // Computes (v - mean) / deviation as one scale and one shift; a white pixel in plane 0 gives
    // (1 - 0.485) / 0.229, about 2.249.
    resized.convertTo(plane, CV_32F, 1.0 / kGestureStdDev[k], -kGestureMean[k] / kGestureStdDev[k]);
  }
  estimation_detail::storeInput(work, blob, blob.total() * blob.elemSize());
}

void GestureEstimationModule::postprocess(std::shared_ptr<unsigned char> output, Context& work) {
  if (!output) return;
  const std::vector<float> scores =
      estimation_detail::firstOutputValues(server(), output, kGestureBatchOutputCode);
  checkGestureScoreCount(static_cast<std::int64_t>(scores.size()));
  // max_element on an empty range returns the end, which must not be read.
  if (scores.empty()) return;
  // Stable softmax: p = exp(score - L), L = m + ln(sum exp(score - m)).
  const double top = *std::max_element(scores.begin(), scores.end());
  double sum = 0;
  for (float s : scores) sum += std::exp(static_cast<double>(s) - top);
  const double logTotal = top + std::log(sum);
  std::size_t winner = 0;
  double best = -1;
  for (std::size_t k = 0; k < scores.size(); ++k) {
    const double p = std::exp(static_cast<double>(scores[k]) - logTotal);
    // The strict comparison keeps the lower index on a tie. A not-a-number score spoils the sum
    // and with it every p, so no comparison succeeds and class 0, "background", stays the winner.
    if (p > best) {
      best = p;
      winner = k;
    }
  }
  Context& objects = work["objects"];
  for (std::size_t i = 0; i < objects.size(); ++i) {
    Context& object = objects[static_cast<long>(i)];
    if (isHand(object)) object["gesture"] = gestureClasess[winner];
  }
}

}  // namespace vud::modules
