#include "calibration_views.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <mutex>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

namespace engine_testing::calibration {

namespace {

// Texels of the drawn pattern per model unit, and the white margin around
// the pattern in elements.
constexpr double kTexelsPerUnit = 2.0;
constexpr double kMargin = 1.0;
constexpr int kBackground = 170;
// The pattern and its margin stay this far inside the image.
constexpr double kInset = 6.0;

double elementSize(Pattern pattern) {
  const cv::Size size = patternSize(pattern);
  return pattern == Pattern::kChessboard
             ? 80.0
             : static_cast<double>(std::min(kImageSize.width, kImageSize.height)) /
                   std::max(size.width, size.height);
}

// The pattern's model points, row by row, as the engine centres them.
std::vector<cv::Point3f> modelPoints(Pattern pattern) {
  const cv::Size size = patternSize(pattern);
  const double e = elementSize(pattern);
  std::vector<cv::Point3f> points;
  for (int i = 0; i < size.height; ++i) {
    for (int j = 0; j < size.width; ++j) {
      const double x = pattern == Pattern::kAsymmetricCircles ? 2 * (j - size.width * 0.5) + (i % 2)
                                                              : j - size.width * 0.5;
      points.emplace_back(static_cast<float>(x * e),
                          static_cast<float>((i - size.height * 0.5) * e), 0.f);
    }
  }
  return points;
}

// The printed sheet: the pattern with its white margin, as a grey texture,
// and the model coordinates of its top left texel.
struct Sheet {
  cv::Mat texture;
  cv::Point2d origin;
};

Sheet drawSheet(Pattern pattern) {
  const double e = elementSize(pattern);
  const cv::Size size = patternSize(pattern);
  const auto model = modelPoints(pattern);
  double min_x = model[0].x, max_x = model[0].x, min_y = model[0].y, max_y = model[0].y;
  for (const auto& p : model) {
    min_x = std::min<double>(min_x, p.x), max_x = std::max<double>(max_x, p.x);
    min_y = std::min<double>(min_y, p.y), max_y = std::max<double>(max_y, p.y);
  }
  // A chessboard's outer squares lie one element beyond its inner corners.
  const double border = (pattern == Pattern::kChessboard ? 1.0 : 0.0) + kMargin;
  Sheet sheet;
  sheet.origin = {min_x - border * e, min_y - border * e};
  const int cols = static_cast<int>(std::ceil((max_x - min_x + 2 * border * e) * kTexelsPerUnit));
  const int rows = static_cast<int>(std::ceil((max_y - min_y + 2 * border * e) * kTexelsPerUnit));
  sheet.texture = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(255));
  const auto texel = [&](double x, double y) {
    return cv::Point2d((x - sheet.origin.x) * kTexelsPerUnit,
                       (y - sheet.origin.y) * kTexelsPerUnit);
  };
  // Sub-texel positions for the anti-aliased circles.
  constexpr int kShift = 4;
  if (pattern == Pattern::kChessboard) {
    for (int b = -1; b < size.height; ++b) {
      for (int a = -1; a < size.width; ++a) {
        if ((a + b) % 2 != 0) continue;
        const cv::Point2d top_left = texel(min_x + a * e, min_y + b * e);
        const cv::Point2d bottom_right = texel(min_x + (a + 1) * e, min_y + (b + 1) * e);
        cv::rectangle(sheet.texture,
                      cv::Rect(cv::Point(cvRound(top_left.x), cvRound(top_left.y)),
                               cv::Point(cvRound(bottom_right.x), cvRound(bottom_right.y))),
                      cv::Scalar(0), cv::FILLED);
      }
    }
  } else {
    const double radius = 0.3 * e * kTexelsPerUnit;
    for (const auto& p : model) {
      const cv::Point2d c = texel(p.x, p.y);
      cv::circle(sheet.texture,
                 cv::Point(cvRound(c.x * (1 << kShift)), cvRound(c.y * (1 << kShift))),
                 cvRound(radius * (1 << kShift)), cv::Scalar(0), cv::FILLED, cv::LINE_AA, kShift);
    }
  }
  return sheet;
}

// The ray (x, y, 1) of every pixel centre through the true camera, shared
// by every view.
const cv::Mat& pixelRays() {
  static const cv::Mat rays = [] {
    std::vector<cv::Point2f> pixels;
    pixels.reserve(static_cast<size_t>(kImageSize.area()));
    for (int v = 0; v < kImageSize.height; ++v)
      for (int u = 0; u < kImageSize.width; ++u)
        pixels.emplace_back(static_cast<float>(u), static_cast<float>(v));
    cv::Mat normalised;
    cv::undistortPoints(
        pixels, normalised, trueCameraMatrix(), trueDistortion(), cv::noArray(), cv::noArray(),
        cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-10));
    return normalised.reshape(2, kImageSize.height).clone();
  }();
  return rays;
}

// The sheet's outline in model units, densely, for the fit check.
std::vector<cv::Point3f> outline(const Sheet& sheet) {
  const double w = sheet.texture.cols / kTexelsPerUnit;
  const double h = sheet.texture.rows / kTexelsPerUnit;
  std::vector<cv::Point3f> points;
  constexpr int kSteps = 24;
  for (int k = 0; k <= kSteps; ++k) {
    const double f = static_cast<double>(k) / kSteps;
    const auto add = [&](double x, double y) {
      points.emplace_back(static_cast<float>(sheet.origin.x + x),
                          static_cast<float>(sheet.origin.y + y), 0.f);
    };
    add(f * w, 0), add(f * w, h), add(0, f * h), add(w, f * h);
  }
  return points;
}

bool fits(const std::vector<cv::Point3f>& outline, const cv::Vec3d& rvec, const cv::Vec3d& tvec) {
  std::vector<cv::Point2f> projected;
  cv::projectPoints(outline, rvec, tvec, trueCameraMatrix(), trueDistortion(), projected);
  return std::all_of(projected.begin(), projected.end(), [](const cv::Point2f& p) {
    return p.x >= kInset && p.x <= kImageSize.width - 1 - kInset && p.y >= kInset &&
           p.y <= kImageSize.height - 1 - kInset;
  });
}

cv::Vec3d rotation(double about_x, double about_y, double about_z) {
  const cv::Matx33d rx(1, 0, 0, 0, std::cos(about_x), -std::sin(about_x), 0, std::sin(about_x),
                       std::cos(about_x));
  const cv::Matx33d ry(std::cos(about_y), 0, std::sin(about_y), 0, 1, 0, -std::sin(about_y), 0,
                       std::cos(about_y));
  const cv::Matx33d rz(std::cos(about_z), -std::sin(about_z), 0, std::sin(about_z),
                       std::cos(about_z), 0, 0, 0, 1);
  cv::Vec3d rvec;
  cv::Rodrigues(cv::Mat(rz * ry * rx), rvec);
  return rvec;
}

}  // namespace

int patternType(Pattern pattern) {
  switch (pattern) {
    case Pattern::kChessboard:
      return 0;
    case Pattern::kCirclesGrid:
      return 1;
    case Pattern::kAsymmetricCircles:
      return 2;
  }
  return -1;
}

cv::Size patternSize(Pattern pattern) {
  switch (pattern) {
    case Pattern::kChessboard:
      return {9, 6};
    case Pattern::kCirclesGrid:
      return {7, 6};
    case Pattern::kAsymmetricCircles:
      return {4, 11};
  }
  return {};
}

cv::Matx33d trueCameraMatrix() { return {900, 0, 640, 0, 900, 360, 0, 0, 1}; }

std::vector<double> trueDistortion() { return {-0.2, 0.05, 0, 0, 0}; }

// The sheet of each pattern, drawn once.
const Sheet& sheetOf(Pattern pattern) {
  static std::mutex mutex;
  static std::map<Pattern, Sheet> sheets;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = sheets.find(pattern);
  if (it == sheets.end()) it = sheets.emplace(pattern, drawSheet(pattern)).first;
  return it->second;
}

View renderView(Pattern pattern, int index) {
  const Sheet& sheet = sheetOf(pattern);
  // Tilts of up to 0.44 rad about x and y and a little roll; the pattern's
  // centre aimed at a 5 x 5 spread of image positions, each tilt at another
  // position, from a distance that varies and grows until the whole sheet
  // is in the picture.
  const int a = index % 5;
  const int b = index / 5;
  const int column = (a + 2 * b) % 5;
  const int row = (2 * a + b + 1) % 5;
  View view;
  view.rvec = rotation((b - 2) * 0.22, (a - 2) * 0.22, ((index * 3) % 5 - 2) * 0.08);
  const double aim_x = (column - 2) * 180 / 900.0;
  const double aim_y = (row - 2) * 100 / 900.0;
  const auto sheet_outline = outline(sheet);
  for (double z = 1150 + 250 * ((a + 3 * b) % 5); z < 6000; z *= 1.03) {
    view.tvec = cv::Vec3d(aim_x * z, aim_y * z, z);
    if (fits(sheet_outline, view.rvec, view.tvec)) break;
  }

  // Each pixel's ray cut with the sheet's plane (the plane's homography
  // [r1 r2 t] taken back), in texels.
  cv::Matx33d r;
  cv::Rodrigues(view.rvec, r);
  const cv::Matx33d plane(r(0, 0), r(0, 1), view.tvec[0], r(1, 0), r(1, 1), view.tvec[1], r(2, 0),
                          r(2, 1), view.tvec[2]);
  const cv::Matx33d to_texels(kTexelsPerUnit, 0, -sheet.origin.x * kTexelsPerUnit, 0,
                              kTexelsPerUnit, -sheet.origin.y * kTexelsPerUnit, 0, 0, 1);
  cv::Mat texels;
  cv::perspectiveTransform(pixelRays(), texels, cv::Mat(to_texels * plane.inv()));
  cv::Mat maps[2];
  cv::split(texels, maps);
  cv::Mat gray;
  cv::remap(sheet.texture, gray, maps[0], maps[1], cv::INTER_LINEAR, cv::BORDER_CONSTANT,
            cv::Scalar(kBackground));
  cv::cvtColor(gray, view.bgr, cv::COLOR_GRAY2BGR);
  cv::projectPoints(modelPoints(pattern), view.rvec, view.tvec, trueCameraMatrix(),
                    trueDistortion(), view.points);
  return view;
}

const std::vector<View>& views(Pattern pattern) {
  static std::mutex mutex;
  static std::map<Pattern, std::vector<View>> drawn;
  std::lock_guard<std::mutex> lock(mutex);
  auto& list = drawn[pattern];
  if (list.empty())
    for (int i = 0; i < kViewCount; ++i) list.push_back(renderView(pattern, i));
  return list;
}

cv::Mat toGray(const cv::Mat& bgr) {
  cv::Mat gray;
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  return gray;
}

cv::Mat toNv21(const cv::Mat& bgr) {
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  // I420 keeps U and V as planes; NV21 interleaves them, V first.
  const int rows = bgr.rows, cols = bgr.cols;
  cv::Mat nv21(rows * 3 / 2, cols, CV_8UC1);
  i420.rowRange(0, rows).copyTo(nv21.rowRange(0, rows));
  const uchar* u = i420.ptr<uchar>(rows);
  const uchar* v = u + (rows / 2) * (cols / 2);
  uchar* vu = nv21.ptr<uchar>(rows);
  for (int k = 0; k < (rows / 2) * (cols / 2); ++k) {
    vu[2 * k] = v[k];
    vu[2 * k + 1] = u[k];
  }
  return nv21;
}

}  // namespace engine_testing::calibration
