// Flare: bright specular spots in the face centre, the same for every
// version of the per-factor quality model.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "quality/quality_model.h"

namespace vud {

namespace {

// The face-centre ellipse's semi-axes.
constexpr int kEllipseHalfWidth = 60;
constexpr int kEllipseHalfHeight = 90;
// Below this grey maximum nothing shines.
constexpr double kBrightnessGate = 170;
// The share of the brightest value a spot must pass, in colour and in grey.
constexpr double kColourFactor = 0.9;
constexpr double kGreyFactor = 0.97;
constexpr int kBlurSide = 11;
constexpr int kErosions = 2;
constexpr int kDilations = 4;
// A spot needs more pixels than this after the opening …
constexpr int kMinSpotPixels = 50;
// … and a mean grey brightness above this to be reported.
constexpr double kSpotBrightness = 235;

bool allChannelsEqual(const cv::Mat& img) {
  for (int y = 0; y < img.rows; ++y) {
    const cv::Vec3b* row = img.ptr<cv::Vec3b>(y);
    for (int x = 0; x < img.cols; ++x) {
      if (row[x][0] != row[x][1] || row[x][1] != row[x][2]) return false;
    }
  }
  return true;
}

}  // namespace

float QualityModel::estimate_flare(Contours& contours) const {
  const cv::Mat img = cropped_image_reduced.clone();
  const bool grey_image = allChannelsEqual(img);

  // 1. The face centre inside the ellipse.
  cv::Mat mask = cv::Mat::zeros(img.size(), img.type());
  cv::ellipse(mask, cv::Point(img.cols / 2, img.rows / 2),
              cv::Size(kEllipseHalfWidth, kEllipseHalfHeight), 0, 0, 360, cv::Scalar(255, 255, 255),
              -1, cv::LINE_8, 0);
  cv::Mat masked;
  img.copyTo(masked, mask);
  cv::Mat grey, blurred;
  cv::cvtColor(masked, grey, cv::COLOR_BGR2GRAY);
  cv::GaussianBlur(grey, blurred, cv::Size(kBlurSide, kBlurSide), 0, 0);

  double max_colour = 0, max_grey = 0;
  cv::minMaxLoc(masked.reshape(1), nullptr, &max_colour);
  cv::minMaxLoc(grey, nullptr, &max_grey);
  if (max_grey <= kBrightnessGate) return 0;

  // 2. Candidate spots: near the brightest value, opened.
  const double t = max_colour * (grey_image ? kGreyFactor : kColourFactor);
  cv::Mat bright;
  cv::threshold(blurred, bright, t, max_colour, cv::THRESH_BINARY);
  for (int i = 0; i < kErosions; ++i) cv::erode(bright, bright, cv::Mat());
  for (int i = 0; i < kDilations; ++i) cv::dilate(bright, bright, cv::Mat());

  // 3. Components large enough.
  cv::Mat labels, label_values;
  cv::connectedComponents(bright, labels, 8, CV_32S);
  labels.convertTo(label_values, CV_32F);
  cv::Mat spots = cv::Mat::zeros(bright.size(), CV_8UC1);
  for (const float v : qualityutils::unique(label_values, true)) {
    if (v == 0) continue;
    const cv::Mat component = label_values == v;
    if (cv::countNonZero(component) > kMinSpotPixels) spots += component;
  }

  // 4. Outlines of the bright ones, in the coordinates of the inverse
  //    alignment; the brightness is judged on the unmapped outline.
  Contours found;
  cv::findContours(spots.clone(), found, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  const cv::Mat inverse = alignment_transform.inv(cv::DECOMP_LU);
  double area = 0;
  for (size_t k = 0; k < found.size(); ++k) {
    std::vector<cv::Point2f> points(found[k].begin(), found[k].end());
    std::vector<cv::Point2f> mapped_points;
    cv::perspectiveTransform(points, mapped_points, inverse);
    std::vector<cv::Point> mapped;
    mapped.reserve(mapped_points.size());
    for (const cv::Point2f& p : mapped_points) {
      mapped.emplace_back(static_cast<int>(p.x), static_cast<int>(p.y));
    }
    cv::Mat canvas = cv::Mat::zeros(grey.size(), grey.type());
    cv::drawContours(canvas, found, static_cast<int>(k), cv::Scalar(255), -1, cv::LINE_8);
    if (cv::mean(grey, canvas)[0] > kSpotBrightness) contours.push_back(std::move(mapped));
    area += cv::contourArea(found[k]);
  }
  return static_cast<float>(area) / static_cast<float>(img.cols * img.rows);
}

}  // namespace vud
