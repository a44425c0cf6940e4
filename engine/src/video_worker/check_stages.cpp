/*
 * Judges tracked faces by head angles, size, quality, light and sharpness, one stage function per
 * group of checks. A stage first applies the deletions of a finished state, asserts the flags of
 * the stages it depends on, refills its per-track results and raises its own flag last. The angle
 * and size stages must both run before the quality stage, which uses their verdicts to skip faces.
 * Results stay at their not-computed value for skipped tracks, so a verdict of failed means that
 * the check really ran. The stages share the TrackingState they are given and take no lock here.
 */
#include "video_worker/check_stages.h"

#include <array>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "preprocessing/similarity.h"
#include "quality/face_quality_model.h"
#include "video_worker/tracking_state.h"
#include "video_worker/vardo_settings.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::vardovideoworker {

namespace {

using Verdict = deze::SampleCheckStatus::Verdict;
constexpr Verdict kPassed = deze::SampleCheckStatus::PASSED;
constexpr Verdict kFailed = deze::SampleCheckStatus::FAILED;
constexpr Verdict kNotComputed = deze::SampleCheckStatus::NOT_COMPUTED;

constexpr int kCropWidth = 40;
constexpr int kCropHeight = 44;

// The level at which the running count, taken from `first` towards `last`,
// reaches `k`; `none` when it never does.
int levelReaching(const std::array<int, 256>& hist, int first, int last, int k, int none) {
  const int step = first <= last ? 1 : -1;
  int total = 0;
  // `last` is still counted before giving up. Going up from 0 to 255 thus covers the whole
  // histogram, going down from 255 to 1 leaves out level 0.
  for (int v = first;; v += step) {
    total += hist[static_cast<size_t>(v)];
    if (total >= k) return v;
    if (v == last) return none;
  }
}

// Detail left in the crop after a box blur, relative to the detail before:
// near 1 for a blurred face, lower for a sharp one; not a number for a crop
// without any detail.
float blurMeasure(const cv::Mat& crop) {
  cv::Mat small;
  // A crop of 40 by 44 pixels shrinks to 17 by 18 (16.8 and 18.48 rounded).
  cv::resize(crop, small, cv::Size(), 0.42f, 0.42f, cv::INTER_LINEAR);
  cv::Mat blurred;
  cv::blur(small, blurred, cv::Size(7, 7));
  // The twelve outer weights add up to -12/128 and the four inner ones to 12/128. The sum is zero,
  // so an evenly lit area gives no response, however bright it is.
  const float a = -1.f / 128, b = 3.f / 128;
  const cv::Mat kernel = (cv::Mat_<float>(4, 4) << a, a, a, a, a, b, b, a, a, b, b, a, a, a, a, a);
  cv::Mat detail, blurred_detail;
  // Float output keeps the negative responses, which an 8-bit result would cut to zero.
  cv::filter2D(small, detail, CV_32F, kernel);
  cv::filter2D(blurred, blurred_detail, CV_32F, kernel);
  // A uniform crop gives zero for both norms, and 0/0 is the not-a-number case.
  return static_cast<float>(cv::norm(blurred_detail, cv::NORM_L2) /
                            cv::norm(detail, cv::NORM_L2));
}

template <typename T>
void fill(std::vector<T>& values, uint64_t size, T value) {
  // Replaces size and contents, so nothing of the previous frame's results survives.
  values.assign(static_cast<size_t>(size), value);
}

}  // namespace

bool checkLightAndBlur(const std::shared_ptr<imaget::ImageT>& image,
                       const vud::fitter::VudKeyPoints& points, int32_t dark_threshold,
                       int32_t range_threshold, float blur_threshold, bool compute_all,
                       int32_t* out_brightness, int32_t* out_brightness_range,
                       float* out_blur_measure) {
  RASSERT(image, 0x90d9e2c8);
  const cv::Point2d left_eye = points[vud::fitter::VudKeyPoints::FF_LEFT_EYE];
  const cv::Point2d right_eye = points[vud::fitter::VudKeyPoints::FF_RIGHT_EYE];
  // Puts the eyes at (8, 12) and (32, 12), 24 pixels apart and 8 from either side of the crop. The
  // crop positions are passed first because the warp below uses the matrix from crop to image.
  const cv::Mat transform =
      vud::preprocessors::common::getTransf({8, 12}, {32, 12}, left_eye, right_eye);
  const auto warped = imaget::ImageT::warpAffine(
      true, image, transform, cv::Size(kCropWidth, kCropHeight), false,
      cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, cv::Scalar(0));
  const cv::Mat crop = warped->getGray();
  // The histogram loop reads the pixels as one flat array, which is right only without padding
  // between rows.
  RASSERT(crop.isContinuous(), 0x51f824c5);

  const int n = static_cast<int>(crop.total());
  std::array<int, 256> hist{};
  for (int i = 0; i < n; ++i) ++hist[crop.data[i]];
  int64_t sum = 0;
  for (int v = 0; v < 256; ++v) sum += static_cast<int64_t>(v) * hist[static_cast<size_t>(v)];
  const int brightness = static_cast<int>(sum / n);
  // A tenth of the pixels, 176 of 1760. The range below runs between the levels where the
  // brightest and the darkest 176 are reached, so a few extreme pixels do not widen it. With half
  // the crop at 50 and half at 200, brightness is 125 and range 150.
  const int k = static_cast<int>(n * 0.1);
  const int upper = levelReaching(hist, 255, 1, k, 255);
  const int lower = levelReaching(hist, 0, 255, k, 0);
  const int range = upper - lower;

  const bool light_good = brightness >= dark_threshold && range >= range_threshold;
  // Bad light settles the verdict, so the costlier blur measure is skipped unless the caller wants
  // all numbers.
  if (!light_good && !compute_all) return false;

  const float measure = blurMeasure(crop);
  // A not-a-number measure is not below anything.
  const bool sharp = measure < blur_threshold;
  if (compute_all) {
    // The outputs are needed only in this mode; otherwise they may be null, as qualityWork passes
    // them.
    RASSERT(out_brightness, 0x1be65dec);
    RASSERT(out_brightness_range, 0x596c4603);
    RASSERT(out_blur_measure, 0xab0fb107);
    *out_brightness = brightness;
    *out_brightness_range = range;
    *out_blur_measure = measure;
  }
  return light_good && sharp;
}

// Twice the mean distance of the points from their centroid, times a factor for the point set.
// With 21 points at a mean distance of 20 the size is 20 * 2.1 * 2 = 84; with 31 points it would
// be 100.
double faceSizeOfPoints(const std::vector<cv::Point2d>& points) {
  RASSERT(points.size() > 0, 0x81154e7d);
  const size_t n = points.size();
  double factor = 0;
  if (n == 21 || n == 470)
    factor = 2.1;
  else if (n == 31)
    factor = 2.5;
  else if (n == 47)
    factor = 1.9;
  else
    RERROR(0x5acc63b2, "unknown points set in videoworker");
  const double inv_n = 1.0 / static_cast<double>(n);
  cv::Point2d sum(0, 0);
  for (const auto& p : points) sum += p;
  const cv::Point2d centroid = sum * inv_n;
  double distances = 0;
  for (const auto& p : points) distances += cv::norm(p - centroid);
  return distances / static_cast<double>(n) * factor * 2;
}

void applyFinishedDeletions(TrackingState& state, const TrackingState* finished) {
  // Comes before any result array is sized, so a stage reads the track count after the removal.
  // Null means that there is nothing to remove.
  if (finished) state.removeTrackIds(finished->delete_track_ids);
}

void anglesCheckWork(TrackingState& state, const TrackingSettings& settings,
                     const TrackingState* finished) {
  applyFinishedDeletions(state, finished);
  RASSERT(state.track_occluded_set, 0xad18445e);
  RASSERT(state.track_sample_set, 0xaa1b72fb);
  // Not read in this stage; the assertion pins the order of the stages.
  RASSERT(state.track_detector_confirmed_set, 0xd56a1ba3);
  fill(state.track_good_angles, state.track_res_size, kNotComputed);
  for (size_t i = 0; i < state.track_good_angles.size(); ++i) {
    // An occluded track keeps the not-computed verdict.
    if (state.track_occluded[i]) continue;
    const auto angles = state.track_sample[i].getAngles();
    // Written so that a yaw or pitch that is not a number fails.
    const bool good =
        angles.yaw >= double{settings.recognition_yaw_min_threshold} &&
        angles.yaw <= double{settings.recognition_yaw_max_threshold} &&
        angles.pitch >= double{settings.recognition_pitch_min_threshold} &&
        angles.pitch <= double{settings.recognition_pitch_max_threshold};
    state.track_good_angles[i] = good ? kPassed : kFailed;
  }
  state.track_good_angles_set = true;
}

void faceSizeCheckWork(TrackingState& state, const TrackingSettings& settings,
                       const TrackingState* finished) {
  applyFinishedDeletions(state, finished);
  RASSERT(state.track_occluded_set, 0x782c4805);
  RASSERT(state.track_sample_set, 0x80c55214);
  fill(state.track_good_face_size, state.track_res_size, kNotComputed);
  // Marks tracks only; they stay in the arrays here, so the indices of all results keep matching.
  state.track_remove_by_face_size.assign(static_cast<size_t>(state.track_res_size), false);
  for (size_t i = 0; i < state.track_good_face_size.size(); ++i) {
    if (state.track_occluded[i]) continue;
    const double size = faceSizeOfPoints(state.track_sample[i].getKeypoints().getAllCvPoints());
    const double min_tracking = settings.min_tracking_face_size;
    const double max_tracking = settings.max_tracking_face_size;
    // A limit of zero or less is switched off. With a tracking minimum of 50 and a template
    // minimum of 80, size 40 is marked for removal without a verdict, 60 fails and 90 passes.
    if ((min_tracking > 0 && size < min_tracking) || (max_tracking > 0 && size > max_tracking)) {
      state.track_remove_by_face_size[i] = true;
      continue;
    }
    state.track_good_face_size[i] =
        size < double{settings.min_template_generation_face_size} ? kFailed : kPassed;
  }
  state.track_sizes_set = true;
}

void qualityWork(TrackingState& state, const TrackingSettings& settings,
                 const vud::FaceQualityModel& model, const TrackingState* finished) {
  applyFinishedDeletions(state, finished);
  RASSERT(state.track_occluded_set, 0x9b631947);
  RASSERT(state.track_sample_set, 0x174e648a);
  RASSERT(state.track_detector_confirmed_set, 0x54f855dd);
  RASSERT(state.track_good_angles_set, 0xc2136e73);
  RASSERT(state.track_sizes_set, 0xcde343ab);
  fill(state.track_quality, state.track_res_size, kNoQuality);
  fill(state.track_good_light_and_blur, state.track_res_size, kNotComputed);
  for (size_t i = 0; i < state.track_quality.size(); ++i) {
    // The confirmation must be an explicit pass; a face whose check was not computed is skipped
    // too.
    if (state.track_occluded[i] || state.track_detector_confirmed[i] != kPassed ||
        state.track_remove_by_face_size[i])
      continue;
    const RawSample& sample = state.track_sample[i];
    const vud::fitter::VudKeyPoints points = sample.getKeypoints();
    const auto image = sample.getImage();
    // Quality is measured before the angle and size verdicts are consulted, so a turned or small
    // face still gets a value but no light verdict.
    state.track_quality[i] = model.get_quality(image, points);
    if (state.track_good_angles[i] != kPassed || state.track_good_face_size[i] != kPassed)
      continue;
    state.track_good_light_and_blur[i] =
        checkLightAndBlur(image, points, settings.good_light_dark_threshold,
                          settings.good_light_range_threshold, settings.good_blur_threshold,
                          false, nullptr, nullptr, nullptr)
            ? kPassed
            : kFailed;
  }
  // Raised after the loop, so an exception on the way does not leave half-filled results flagged
  // as ready by this call.
  state.track_quality_set = true;
  state.track_good_light_and_blur_set = true;
}

}  // namespace deze::facerec::vardovideoworker
