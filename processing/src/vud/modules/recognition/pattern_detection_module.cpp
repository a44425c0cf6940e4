/*
 * Decides whether the brightness of a face in a video follows a given pattern. The process method
 * collects five landmarks per frame, gives up early when faces are too rare, fills and smooths the
 * landmark tracks, and warps each frame onto one template. If the face does not move too much, the
 * median of the warped frames gets a face mesh, whose mask selects the pixels to average in each
 * frame. That series is put on an even time grid, freed of its slow trend and compared with the
 * pattern by spectrum. The outcome goes into "pattern_result", and the reason for an early stop
 * into "info".
 */
#include "vud/modules/recognition/pattern_detection_module.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include <opencv2/imgproc.hpp>

#include "vud/data/context_utils.h"
#include "vud/utils/recognizer_utils.h"

namespace vud::modules {

using vud::data::context::v2::Context;

namespace {

constexpr int kFaceSide = 224;
constexpr int kAlignIterations = 10;
// Half widths in samples: 12 averages up to 25 neighbours and 7 up to 15. The landmark tracks and
// the brightness trend both use this pair.
constexpr int kTrendHalfWide = 12;
constexpr int kTrendHalfNarrow = 7;
// Start value for the nearest-face search, far above any distance between box centres given as
// fractions of the image.
constexpr double kFarAway = 1000000.0;
// Each row holds three indices into the fitted points; createRegionMasks skips rows that name a
// point it was not given.
constexpr int kMeshTriangles[][3] = {
#include "vud/modules/recognition/face_triangles.inc"
};
// The order must match the points in alignTemplate, because the transform pairs the two lists by
// position.
const char* const kLandmarkNames[] = {"left_eye", "right_eye", "nose", "mouth_left",
                                      "mouth_right"};
constexpr int kLandmarks = 5;

// The points are doubled to fit the kFaceSide square: the lowest, at y = 92.37, lands at 184.74 of
// 224. The list is built on the first call and shared afterwards.
const std::vector<cv::Point2f>& alignTemplate() {
  static const std::vector<cv::Point2f> points = [] {
    const cv::Point2f half[] = {
        {38.3f, 51.7f}, {73.53f, 51.5f}, {56.0f, 71.7f}, {41.55f, 92.37f}, {70.73f, 92.2f}};
    std::vector<cv::Point2f> doubled;
    for (const cv::Point2f& p : half) doubled.push_back(p * 2.0f);
    return doubled;
  }();
  return points;
}

// Passes on the model path alone, so the other settings of this module do not reach the fitter.
FitterModule makeFitter(const Context& config) {
  Context settings;
  settings["model_path"] = config.at("model_path").get<std::string>();
  return FitterModule(settings);
}

}  // namespace

// Centred moving average whose window is cut at the ends and divided by the number of values
// really in it, so the ends are not pulled toward zero. With half = 1 the values 1, 2, 6 become
// 1.5, 3, 4. The input stays unchanged, so each mean uses original values.
template <typename T>
std::vector<T> windowSmoothing(const std::vector<T>& values, int half) {
  const long n = static_cast<long>(values.size());
  std::vector<T> out(values.size());
  for (long i = 0; i < n; ++i) {
    const long from = std::max(0L, i - half);
    const long to = std::min(n - 1, i + half);
    if constexpr (std::is_same_v<T, double>) {
      double sum = 0.0;
      for (long j = from; j <= to; ++j) sum += values[j];
      out[i] = sum / static_cast<double>(to - from + 1);
    } else {
      float sx = 0.0f;
      float sy = 0.0f;
      for (long j = from; j <= to; ++j) {
        sx += values[j].x;
        sy += values[j].y;
      }
      const double inv = 1.0 / static_cast<double>(to - from + 1);
      out[i] = T(static_cast<float>(sx * inv), static_cast<float>(sy * inv));
    }
  }
  return out;
}

// The template body is in this source file, so other sources can link just the types instantiated
// here.
template std::vector<double> windowSmoothing(const std::vector<double>&, int);
template std::vector<cv::Point2f> windowSmoothing(const std::vector<cv::Point2f>&, int);

// Works per pixel and channel with a 256-bin histogram, walking up until the count passes half.
// With four frames holding 10, 20, 30 and 40 the half is 2 and the result 30, the upper of the
// middle two. The frames must be 8-bit with three channels and at least as large as the first,
// which sets the output size.
cv::Mat medianImage(const std::vector<cv::Mat>& frames) {
  if (frames.empty()) return cv::Mat();
  // A clone, because the loop writes the result while it still reads the first frame.
  cv::Mat median = frames.front().clone();
  const float half = static_cast<float>(frames.size()) * 0.5f;
  const int h0 = static_cast<int>(std::lround(half));
  const int h12 = static_cast<int>(half);
  const int halves[3] = {h0, h12, h12};
  std::uint16_t hist[3][256];
  for (int y = 0; y < median.rows; ++y) {
    for (int x = 0; x < median.cols; ++x) {
      std::memset(hist, 0, sizeof(hist));
      for (const cv::Mat& frame : frames) {
        const cv::Vec3b& v = frame.at<cv::Vec3b>(y, x);
        for (int c = 0; c < 3; ++c) ++hist[c][v[c]];
      }
      cv::Vec3b& out = median.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) {
        int count = 0;
        int value = 0;
        for (int v = 0; v < 256; ++v) {
          count += hist[c][v];
          if (count > halves[c]) {
            value = v;
            break;
          }
        }
        out[c] = static_cast<unsigned char>(value);
      }
    }
  }
  return median;
}

MoveDetector::MoveDetector(double threshold) : threshold_(threshold) {}

// Stores how far each landmark moved since the previous frame, divided by the mean distance
// between the landmarks. This makes the measure independent of the face's size in the image: 5
// pixels on a face with a mean distance of 50 count as 0.1. The first frame has no predecessor and
// adds no shifts.
void MoveDetector::addFrame(const std::vector<cv::Point2f>& landmarks) {
  const std::size_t m = landmarks.size();
  double size = 0.0;
  if (m >= 2) {
    double sum = 0.0;
    for (std::size_t a = 0; a < m; ++a) {
      for (std::size_t b = a + 1; b < m; ++b) {
        const cv::Point2f d = landmarks[a] - landmarks[b];
        sum += std::sqrt(static_cast<double>(d.x) * d.x + static_cast<double>(d.y) * d.y);
      }
    }
    // m * (m - 1) / 2 is the number of pairs, 10 for five landmarks.
    size = sum / static_cast<double>(m * (m - 1) / 2);
  }
  if (has_previous_) {
    // Coinciding landmarks give size 0; the shift then stays in pixels instead of being divided by
    // zero.
    const double inv = size != 0.0 ? 1.0 / size : 1.0;
    for (std::size_t j = 0; j < m && j < previous_.size(); ++j) {
      cv::Point2f d = landmarks[j] - previous_[j];
      if (size != 0.0) d = cv::Point2f(static_cast<float>(d.x * inv), static_cast<float>(d.y * inv));
      shifts_.push_back(d);
    }
  }
  previous_ = landmarks;
  has_previous_ = 1;
}

// Averages the shifts as vectors within a sliding window and keeps the longest mean. Jitter
// cancels out, since +0.1 and -0.1 average to 0, while steady drift in one direction remains. With
// too few entries for a window the measure stays 0.
bool MoveDetector::checkMove() {
  const long entries = static_cast<long>(shifts_.size());
  double measure = 0.0;
  for (long s = 0; s + window_ < entries; ++s) {
    double sx = 0.0;
    double sy = 0.0;
    for (long j = s; j < s + window_; ++j) {
      sx += shifts_[j].x;
      sy += shifts_[j].y;
    }
    const double inv = 1.0 / window_;
    const double mx = sx * inv;
    const double my = sy * inv;
    const double length = std::sqrt(mx * mx + my * my);
    if (length > measure) measure = length;
  }
  last_measure_ = measure;
  return threshold_ < measure;
}

PatternDetectionModule::PatternDetectionModule(const Context& config) : fitter_(makeFitter(config)) {
  // A missing key keeps the member's default. The types are strict, so an integer given for a
  // double setting throws.
  if (config.contains("confidence_threshold"))
    confidence_threshold_ = config.at("confidence_threshold").get<double>();
  if (config.contains("max_allowed_empty_frames"))
    max_empty_share_ = config.at("max_allowed_empty_frames").get<double>();
  if (config.contains("move_threshold")) move_threshold_ = config.at("move_threshold").get<double>();
  if (config.contains("min_frames_count"))
    min_frames_count_ = static_cast<int>(config.at("min_frames_count").get<std::int64_t>());
  if (config.contains("is_copy_frame")) copy_frames_ = config.at("is_copy_frame").get<bool>();
}

PatternDetectionModule::~PatternDetectionModule() = default;

void PatternDetectionModule::operator()(Context& data) { process(data); }

// Follows one face through frames with several: it picks the box whose centre is nearest to the
// reference and moves the reference there. From (0.5, 0.5), centres at (0.3, 0.5) and (0.6, 0.5)
// are 0.2 and 0.1 away, so index 1 is returned and the reference becomes (0.6, 0.5). The first of
// equal distances wins.
int PatternDetectionModule::findFaceAndLandmarks(const Context& objects, Context& reference) {
  const double rx = reference["x"].get<double>();
  const double ry = reference["y"].get<double>();
  double best = kFarAway;
  int chosen = 0;
  double cx_best = 0.0;
  double cy_best = 0.0;
  const long count = static_cast<long>(objects.size());
  for (long i = 0; i < count; ++i) {
    const Context& box = objects[i]["bbox"];
    const double cx = (box[0].get_as<double>() + box[2].get_as<double>()) / 2;
    const double cy = (box[1].get_as<double>() + box[3].get_as<double>()) / 2;
    const float dx = static_cast<float>(cx - rx);
    const float dy = static_cast<float>(cy - ry);
    const double distance =
        std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy);
    if (distance < best) {
      best = distance;
      chosen = static_cast<int>(i);
      cx_best = cx;
      cy_best = cy;
    }
  }
  reference["x"] = cx_best;
  reference["y"] = cy_best;
  return chosen;
}

// Paints the union of the mesh triangles in 255 on a zero mask of the image's size. Point
// coordinates are fractions, so x = 0.5 in a 224 pixel wide image is column 112. Without points
// the mask stays empty.
cv::Mat PatternDetectionModule::createRegionMasks(cv::Mat& image, Context& points) {
  cv::Mat mask = cv::Mat::zeros(image.rows, image.cols, CV_8UC1);
  const std::size_t count = points.size();
  std::vector<cv::Point2f> pixels;
  pixels.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const Context& proj = points[static_cast<long>(i)]["proj"];
    pixels.emplace_back(static_cast<float>(image.cols * proj[0].get_as<double>()),
                        static_cast<float>(image.rows * proj[1].get_as<double>()));
  }
  for (const auto& row : kMeshTriangles) {
    if (static_cast<std::size_t>(row[0]) >= count || static_cast<std::size_t>(row[1]) >= count ||
        static_cast<std::size_t>(row[2]) >= count) {
      continue;
    }
    const cv::Point corners[3] = {
        cv::Point(static_cast<int>(pixels[row[0]].x), static_cast<int>(pixels[row[0]].y)),
        cv::Point(static_cast<int>(pixels[row[1]].x), static_cast<int>(pixels[row[1]].y)),
        cv::Point(static_cast<int>(pixels[row[2]].x), static_cast<int>(pixels[row[2]].y))};
    cv::fillConvexPoly(mask, corners, 3, cv::Scalar(255), cv::LINE_8, 0);
  }
  return mask;
}

// Reduces each frame to one number, the weighted channel mean under the mask, and scores the
// series against the pattern. The mask must be as large as the frames, because its rows are read
// at the same coordinates. The pattern is not const: checkFourier may shorten it.
double PatternDetectionModule::checkVideoByFourier(const std::vector<cv::Mat>& frames,
                                                   const cv::Mat& mask,
                                                   std::vector<double>& pattern,
                                                   const std::vector<double>& weights,
                                                   const std::vector<std::int64_t>& times) {
  const double w0 = weights.at(0);
  const double w1 = weights.at(1);
  const double w2 = weights.at(2);
  std::vector<double> values;
  values.reserve(frames.size());
  for (const cv::Mat& frame : frames) {
    // A skipped frame makes the series shorter than the times, and timeStraightening then returns
    // it as it is.
    if (frame.rows == 0) continue;
    double sum = 0.0;
    long pixels = 0;
    for (int y = 0; y < frame.rows; ++y) {
      const cv::Vec3b* row = frame.ptr<cv::Vec3b>(y);
      const unsigned char* m = mask.ptr<unsigned char>(y);
      for (int x = 0; x < frame.cols; ++x) {
        if (!m[x]) continue;
        sum = (w0 * row[x][0] + w1 * row[x][1]) + (w2 * row[x][2] + sum);
        ++pixels;
      }
    }
    // An empty mask yields 0 for the frame instead of a division by zero.
    values.push_back(pixels ? sum / static_cast<double>(pixels) : 0.0);
  }
  // This must come before the smoothing, whose windows count samples and match a fixed duration
  // just when the samples are evenly spaced.
  std::vector<double> even = timeStraightening(std::move(values), times);
  const std::vector<double> trend =
      windowSmoothing(windowSmoothing(even, kTrendHalfWide), kTrendHalfNarrow);
  // Subtracting the twice smoothed series removes slow changes of light and keeps the fast ones
  // that the pattern is compared with.
  for (std::size_t i = 0; i < even.size(); ++i) even[i] -= trend[i];
  return checkFourier(even, pattern);
}

// Resamples the signal to n evenly spaced times by linear interpolation. For times 0, 30, 70 the
// step is 70 / 3 = 23 in whole units and the targets are 23, 46 and 69. Target 23 lies 23 after
// the first sample and 7 before the second, so the result is (7 * s0 + 23 * s1) / 30. Missing
// times, or a count that differs from the signal's, leave the signal unchanged.
std::vector<double> PatternDetectionModule::timeStraightening(
    std::vector<double> signal, const std::vector<std::int64_t>& times) {
  if (times.empty() || signal.empty() || times.size() != signal.size()) return signal;
  const long n = static_cast<long>(signal.size());
  const std::int64_t last = times[n - 1];
  const double step = static_cast<double>(static_cast<std::uint64_t>(last) /
                                          static_cast<std::uint64_t>(n));
  std::vector<double> out(signal.size());
  for (long i = 0; i < n; ++i) {
    const std::int64_t target = static_cast<std::int64_t>(static_cast<double>(i + 1) * step);
    long a = -1;
    long b = -1;
    std::int64_t da = 0;
    std::int64_t db = 0;
    // Finds the nearest sample at or after the target (a) and at or before it (b). On an exact hit
    // both name the same sample.
    for (long j = 0; j < n; ++j) {
      if (times[j] >= target) {
        const std::int64_t d = times[j] - target;
        if (d < last && (a < 0 || d < da)) {
          a = j;
          da = d;
        }
      }
      if (times[j] <= target) {
        const std::int64_t d = target - times[j];
        if (d < last && (b < 0 || d < db)) {
          b = j;
          db = d;
        }
      }
    }
    if (a < 0) {
      a = n - 1;
      da = last;
    }
    // No sample lies before the target, so the first one stands in. With times 40 and 70 the first
    // target is 35: both neighbours are then sample 0, and its value is used as it is.
    if (b < 0) {
      b = 0;
      db = last;
    }
    const double fa = static_cast<double>(da);
    const double fb = static_cast<double>(db);
    // Each neighbour is weighted by the distance to the other one, so the closer sample counts
    // more. On an exact hit both distances are 0 and the sample is taken directly, which avoids 0
    // / 0.
    out[i] = fa + fb > 0 ? (signal[b] * fa + signal[a] * fb) / (fa + fb) : signal[b];
  }
  return out;
}

// Plain discrete Fourier transform without scaling, by direct summation. The time grows with the
// square of the length, but any length works, not just powers of two.
std::vector<std::complex<long double>> PatternDetectionModule::fourierTransform(
    const std::vector<double>& values) {
  const std::size_t n = values.size();
  std::vector<std::complex<long double>> out(n);
  if (n == 0) return out;
  const long double c = -6.28318530718L / static_cast<long double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    long double re = 0.0L;
    long double im = 0.0L;
    for (std::size_t j = 0; j < n; ++j) {
      const long double theta = static_cast<long double>(j) * (static_cast<long double>(k) * c);
      re += values[j] * std::cos(theta);
      im += values[j] * std::sin(theta);
    }
    out[k] = {re, im};
  }
  return out;
}

// Returns the correlation, from -1 to 1, between the magnitude spectra of the two series.
// Magnitudes drop the phase, so the pattern need not start at the same moment as the video. Both
// arguments are cut in place to the shorter length, so that bin k means the same frequency in
// both.
double PatternDetectionModule::checkFourier(std::vector<double>& signal,
                                            std::vector<double>& pattern) {
  if (signal.empty() || pattern.empty()) return 0.0;
  const std::size_t length = std::min(signal.size(), pattern.size());
  signal.resize(length);
  pattern.resize(length);
  std::vector<std::complex<long double>> s = fourierTransform(signal);
  std::vector<std::complex<long double>> p = fourierTransform(pattern);
  // Bin 0 is the sum of the series. Clearing it keeps a constant offset, such as a pattern of
  // positive values, from dominating the comparison.
  s[0] = 0.0L;
  p[0] = 0.0L;
  std::vector<long double> a(length);
  std::vector<long double> b(length);
  long double mean_a = 0.0L;
  long double mean_b = 0.0L;
  for (std::size_t k = 0; k < length; ++k) {
    a[k] = std::abs(s[k]);
    b[k] = std::abs(p[k]);
    mean_a += a[k];
    mean_b += b[k];
  }
  mean_a /= static_cast<long double>(length);
  mean_b /= static_cast<long double>(length);
  long double cov = 0.0L;
  long double var_a = 0.0L;
  long double var_b = 0.0L;
  for (std::size_t k = 0; k < length; ++k) {
    cov += (a[k] - mean_a) * (b[k] - mean_b);
    var_a += (a[k] - mean_a) * (a[k] - mean_a);
    var_b += (b[k] - mean_b) * (b[k] - mean_b);
  }
  // A flat series has no variance, and dividing by it would be meaningless; such input scores 0. A
  // single sample ends here too, since its one bin was cleared.
  if (var_a * var_b > 1e-10L) return static_cast<double>(cov / std::sqrt(var_a * var_b));
  return 0.0;
}

void PatternDetectionModule::process(Context& data) {
  Context& frames = data["video_frames"];
  Context& pattern_in = data["pattern"];
  Context& colour_in = data["color_value"];
  Context& pts_in = data["pts"];
  const long n = static_cast<long>(frames.size());

  Context reference;
  reference["x"] = 0.5;
  reference["y"] = 0.5;
  MoveDetector mover(move_threshold_);

  // Written before any check, so each early return below leaves a complete negative result and has
  // just "info" to fill in.
  data["pattern_result"]["confidence"] = 0.0;
  data["pattern_result"]["value"] = false;
  data["info"] = std::string();

  std::vector<cv::Mat> images;
  std::vector<std::array<cv::Point2f, kLandmarks>> points;
  std::vector<bool> has_face;
  int face_frames = 0;
  for (long i = 0; i < n; ++i) {
    Context& frame = frames[i];
    cv::Mat image = vud::data::bsmToCvMat(frame.at("image"), copy_frames_);
    const Context& objects = frame["objects"];
    // Frames without a face keep zeros here to hold their place; the gap filling below replaces
    // them.
    std::array<cv::Point2f, kLandmarks> five{};
    const bool face = objects.size() > 0;
    if (face) {
      ++face_frames;
      // With a single object the search is skipped and the reference stays where the last frame
      // with several faces left it.
      const int chosen = objects.size() == 1 ? 0 : findFaceAndLandmarks(objects, reference);
      const Context& keypoints = objects[chosen]["keypoints"];
      for (int k = 0; k < kLandmarks; ++k) {
        const Context& proj = keypoints[kLandmarkNames[k]]["proj"];
        five[k] = cv::Point2f(static_cast<float>(image.cols * proj[0].get_as<double>()),
                              static_cast<float>(image.rows * proj[1].get_as<double>()));
      }
    }
    images.push_back(image);
    points.push_back(five);
    has_face.push_back(face);
  }

  // A run without any face has nothing to measure, whatever the settings.
  if (face_frames == 0 || face_frames < min_frames_count_) {
    data["info"] = std::string("FEW_FRAMES_WITH_FACE");
    return;
  }
  // At least one frame has a face at this point, so n is not 0. With 24 faces in 30 frames the
  // share is 0.2; a share equal to the limit is still accepted.
  const float empty_share =
      static_cast<float>(n - face_frames) / static_cast<float>(n);
  if (empty_share > max_empty_share_) {
    data["info"] = std::string("MANY_EMPTY_FRAMES");
    return;
  }

  for (int k = 0; k < kLandmarks; ++k) {
    std::vector<cv::Point2f> track(static_cast<std::size_t>(n));
    for (long i = 0; i < n; ++i) track[i] = points[i][k];
    // Fills each gap between the nearest frames with a face. With faces at 2 and 5, frame 3 takes
    // 2/3 of frame 2 and 1/3 of frame 5. The neighbours are read from points and the result goes
    // to track, so filled values are not used to fill others.
    for (long i = 0; i < n; ++i) {
      if (has_face[i]) continue;
      long p = i - 1;
      while (p >= 0 && !has_face[p]) --p;
      long q = i + 1;
      while (q < n && !has_face[q]) ++q;
      if (p >= 0 && q < n) {
        const float w = 1.0f / static_cast<float>(q - p);
        const float wp = static_cast<float>(q - i) * w;
        const float wq = static_cast<float>(i - p) * w;
        track[i] = points[p][k] * wp + points[q][k] * wq;
      } else if (p >= 0) {
        // After the last face its position is held, and before the first face the first position
        // is used. One of the two exists because face_frames is above 0.
        track[i] = points[p][k];
      } else {
        track[i] = points[q][k];
      }
    }
    // Smoothing has to follow the filling, or the zeros of empty frames would pull their
    // neighbours toward the image corner.
    track = windowSmoothing(windowSmoothing(track, kTrendHalfWide), kTrendHalfNarrow);
    for (long i = 0; i < n; ++i) points[i][k] = track[i];
  }

  for (long i = 0; i < n; ++i) {
    const std::vector<cv::Point2f> five(points[i].begin(), points[i].end());
    // The detector gets the smoothed landmarks in pixels of the source frame, before the alignment
    // takes the movement out of the picture.
    mover.addFrame(five);
    const cv::Matx<float, 2, 3> m =
        vud::utils::recognizer_utils::estimate_scaled_rigid_transform(alignTemplate(), five,
                                                                      kAlignIterations);
    // Into a new image: without the copy flag the frame is a view of the
    // request's pixels, which the warp must neither read back nor write.
    cv::Mat aligned;
    vud::utils::recognizer_utils::warpAffine(images[i], aligned, m, cv::Size(kFaceSide, kFaceSide));
    images[i] = aligned;
  }
  // Asked after the loop because the measure needs the shifts of all frames; stopping here also
  // saves the median and the mesh fit.
  if (mover.checkMove()) {
    data["info"] = std::string("STRONG_FACE_MOVEMENT");
    return;
  }

  // Once the frames are aligned, one mesh fitted to their median gives a mask that serves all of
  // them, so the same region is averaged throughout.
  cv::Mat median = medianImage(images);
  Context fit;
  vud::data::cvMatToBsm(fit["image"], median, false);
  fitter_(fit);
  cv::Mat mask = createRegionMasks(median, fit["objects"][0]["keypoints"]["points"]);

  std::vector<double> pattern;
  for (long i = 0; i < static_cast<long>(pattern_in.size()); ++i)
    pattern.push_back(pattern_in[i].get_as<double>());
  // Up to three given values replace the defaults from the front; with fewer, the remaining
  // channels keep 0.33.
  std::vector<double> weights = {0.33, 0.33, 0.33};
  for (long i = 0; i < static_cast<long>(colour_in.size()) && i < 3; ++i)
    weights[i] = colour_in[i].get_as<double>();
  std::vector<std::int64_t> times;
  for (long i = 0; i < static_cast<long>(pts_in.size()); ++i)
    times.push_back(pts_in[i].get_as<std::int64_t>());

  const double confidence = checkVideoByFourier(images, mask, pattern, weights, times);
  // A negative correlation is reported as 0, while the verdict compares the raw value. A
  // confidence equal to the threshold does not pass.
  data["pattern_result"]["confidence"] = confidence > 0.0 ? confidence : 0.0;
  data["pattern_result"]["value"] = confidence_threshold_ < confidence;
}

}  // namespace vud::modules
