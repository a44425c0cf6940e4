/*
 * Turns an image for a detector that expects upright faces and carries what was found back to the
 * unturned frame. detect_turned ties the two overloads of base_angle_apply together: the first
 * makes the copy the detector reads, the second maps each rectangle back using that copy's size.
 * The resize, overlap suppression and float conversion are independent helpers, and no state is
 * kept between calls.
 */
#include "detector/detection_utils.h"

#include <algorithm>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "vud/utils/rassert.h"

namespace vud::detector::utils {

imaget::ImageT::Ptr base_angle_apply(const imaget::ImageT::Ptr& image,
                                     FaceDetector::DetectParams params) {
  const cv::Mat view = image->getBGRorGray();
  cv::Mat turned;
  switch (params.base_angle) {
    case 1:
      // Transposing and then mirroring left to right gives the clockwise quarter; mirroring top to
      // bottom instead gives the counter-clockwise one.
      cv::transpose(view, turned);
      cv::flip(turned, turned, 1);
      break;
    case 2:
      cv::transpose(view, turned);
      cv::flip(turned, turned, 0);
      break;
    case 3:
      cv::flip(view, turned, -1);
      break;
    default:
      // Assigning one cv::Mat to another shares its pixels, so the unturned case needs a clone to
      // be a fresh image.
      turned = view.clone();
  }
  return imaget::ImageT::makeFromMat(turned, false, true);
}

cv::Rect base_angle_apply(const imaget::ImageT::Ptr& turned, cv::Rect rect,
                          FaceDetector::DetectParams params) {
  // These are the sides of the turned image, already swapped for a quarter turn. With base angle 1
  // and a 64x48 frame, cols is 48, so a box at (10, 4) of 30x40 returns to x 4, y 48 - 10 - 30 =
  // 8, with size 40x30.
  const int rows = turned->rows;
  const int cols = turned->cols;
  switch (params.base_angle) {
    case 1:
      return {rect.y, cols - rect.x - rect.width, rect.height, rect.width};
    case 2:
      return {rows - rect.y - rect.height, rect.x, rect.height, rect.width};
    case 3:
      return {cols - rect.x - rect.width, rows - rect.y - rect.height, rect.width, rect.height};
    default:
      return rect;
  }
}

void NMS(std::vector<FaceInfo>& input, std::vector<FaceInfo>& output, float iou_threshold,
         int nms_type) {
  vud::utils::uld::NMS(input, output, iou_threshold, nms_type, "Wrong nms_type");
}

bool scaledToNothing(cv::Size size, double scale) {
  // The size cv::resize computes from a factor.
  return cvRound(size.width * scale) <= 0 || cvRound(size.height * scale) <= 0;
}

ResizedImage resizeWithAspectRatio(const cv::Mat& image, cv::Size target, int pad_value) {
  cv::Mat resized = image;
  if (!image.empty()) {
    const float scale =
        std::min(static_cast<float>(target.width) / static_cast<float>(image.cols),
                 static_cast<float>(target.height) / static_cast<float>(image.rows));
    // cv::resize refuses a factor that leaves no row or column.
    if (scaledToNothing(image.size(), scale)) return {};
    cv::resize(image, resized, cv::Size(), scale, scale, cv::INTER_LINEAR);
  }
  // Taking the second border as the remainder makes the sum exactly the target. A 200x94 image for
  // 100x100 becomes 100x47, leaving 53 rows: 26 above, 27 below.
  const int down = target.height - resized.rows;
  const int across = target.width - resized.cols;
  const int top = down / 2;
  const int left = across / 2;
  ResizedImage result;
  cv::copyMakeBorder(resized, result.image, top, down - top, left, across - left,
                     cv::BORDER_CONSTANT, cv::Scalar(pad_value, 0, 0, 0));
  result.placement = cv::Rect2f(static_cast<float>(left), static_cast<float>(top),
                                static_cast<float>(resized.cols), static_cast<float>(resized.rows));
  return result;
}

std::vector<FaceDetector::Object> detect_turned(VudFaceDetector& detector,
                                                const imaget::ImageT::Ptr& image,
                                                const FaceDetector::DetectParams& params, bool eyes,
                                                uint32_t mismatch_code) {
  // Without a turn the detector reads the frame in place: a detector only
  // reads its input, and the frame's converted views serve every reader.
  const bool turns = params.base_angle >= 1 && params.base_angle <= 3;
  const imaget::ImageT::Ptr turned = turns ? base_angle_apply(image, params) : image;
  std::vector<VudFaceDetector::VudObject> faces;
  std::vector<FaceDetector::Object> objects;
  // A detector that reports failure gives the same empty list as one that finds nothing.
  if (!detector.detect(turned, faces)) return objects;
  for (const VudFaceDetector::VudObject& face : faces) {
    FaceDetector::Object object;
    object.rect = base_angle_apply(turned, face.rect, params);
    object.score = face.score;
    if (eyes) {
      object.left_eye = face.points[0];
      object.right_eye = face.points[1];
    }
    objects.push_back(object);
  }
  RASSERT_NOEXPR(objects.size() == faces.size(), mismatch_code);
  return objects;
}

int truncate_to_int(float value) {
  if (!(value == value)) return 0;
  // The largest int rounds up to 2147483648 as a float, which no longer fits, so the comparison
  // below must include equality.
  constexpr auto kMax = static_cast<float>(std::numeric_limits<int>::max());
  constexpr auto kMin = static_cast<float>(std::numeric_limits<int>::min());
  if (value >= kMax) return std::numeric_limits<int>::max();
  if (value <= kMin) return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

}  // namespace vud::detector::utils
