/*
 * Turns a face rectangle in a colour image into a small normalised colour histogram and measures
 * how far two such histograms lie apart. The rectangle is resampled to a fixed crop, converted to
 * hue and saturation, and counted through a mask of face ellipse and usable brightness. Input that
 * gives no histogram yields null, so callers must check before they call distance().
 */
#include "fdatracker/face_look.h"

#include <cmath>

#include <opencv2/imgproc.hpp>

namespace vud::fdatracker {

std::shared_ptr<const FaceLook> FaceLook::of(const std::shared_ptr<imaget::ImageT>& image,
                                             const cv::RotatedRect& rrect) {
  if (!image || !image->colored) return nullptr;
  // The negated comparison also rejects NaN sizes, which a plain "less than 1" test would let
  // through.
  if (!(rrect.size.width >= 1 && rrect.size.height >= 1) || !std::isfinite(rrect.angle) ||
      !std::isfinite(rrect.center.x) || !std::isfinite(rrect.center.y))
    return nullptr;

  // --- the face cut upright: crop pixel centres to image points ---
  const double a = rrect.angle * CV_PI / 180.0;
  const double sx = rrect.size.width / kCropWidth;
  const double sy = rrect.size.height / kCropHeight;
  const double c = std::cos(a);
  const double s = std::sin(a);
  // Offsets of pixel 0's centre from the crop's centre: 0.5 - 20 = -19.5 columns, so column 39
  // lies at +19.5. For a face 80 wide, sx is 2 and the samples span -39 to +39 image pixels.
  const double u0 = 0.5 - kCropWidth / 2.0;
  const double v0 = 0.5 - kCropHeight / 2.0;
  const cv::Matx<float, 2, 3> to_image(
      static_cast<float>(c * sx), static_cast<float>(-s * sy),
      static_cast<float>(rrect.center.x + c * sx * u0 - s * sy * v0), static_cast<float>(s * sx),
      static_cast<float>(c * sy), static_cast<float>(rrect.center.y + s * sx * u0 + c * sy * v0));
  const cv::Mat crop =
      imaget::ImageT::warpAffine(false, image, to_image, cv::Size(kCropWidth, kCropHeight), true,
                                 cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE,
                                 cv::Scalar())
          ->getBGRorGray();
  if (crop.channels() != 3) return nullptr;

  // --- hue by saturation inside the face's ellipse ---
  cv::Mat hsv;
  cv::cvtColor(crop, hsv, cv::COLOR_BGR2HSV);
  // Built on the first call and reused, which works because the crop size is constant.
  static const cv::Mat kEllipse = [] {
    cv::Mat ellipse = cv::Mat::zeros(kCropHeight, kCropWidth, CV_8U);
    cv::ellipse(ellipse,
                cv::RotatedRect(cv::Point2f(kCropWidth / 2.0f, kCropHeight / 2.0f),
                                cv::Size2f(kCropWidth, kCropHeight), 0),
                cv::Scalar(255), cv::FILLED);
    return ellipse;
  }();
  const int channels[] = {0, 1};
  const int bins[] = {kHueBins, kSaturationBins};
  const float hue[] = {0, 180};
  const float saturation[] = {0, 256};
  const float* ranges[] = {hue, saturation};
  // Pixels clipped by the light, or too dark for a hue, carry no colour.
  cv::Mat lit;
  // The hue and saturation bounds span their whole ranges, so the value channel alone decides.
  cv::inRange(hsv, cv::Scalar(0, 0, kDarkest), cv::Scalar(180, 256, kBrightest), lit);
  cv::Mat mask;
  cv::bitwise_and(kEllipse, lit, mask);
  cv::Mat histogram;
  cv::calcHist(&hsv, 1, channels, mask, histogram, 2, bins, ranges);
  if (cv::sum(histogram)[0] <= 0) return nullptr;
  // A sum of 1 makes looks comparable whatever number of pixels the mask let through.
  cv::normalize(histogram, histogram, 1, 0, cv::NORM_L1);
  return std::shared_ptr<const FaceLook>(new FaceLook(histogram));
}

double FaceLook::distance(const FaceLook& other) const {
  return cv::compareHist(histogram_, other.histogram_, cv::HISTCMP_BHATTACHARYYA);
}

}  // namespace vud::fdatracker
