/*
 * Rates how well each face in a data tree suits recognition and writes the verdicts and scores
 * under the object's "quality". The call operator walks the objects; for each one processObject
 * turns the relative box, key points and pose into a sample in pixels, estimateQuality runs the
 * five estimators on it and compares their figures with the thresholds, and getOverallQuality
 * blends the figures into one total. The estimators and their thresholds are set up once, in the
 * constructor. Estimator calls report errors through a pointer, which checkException must look at
 * before their results are used.
 */
#include "blocks/quality_assessment_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "api/api_object.h"
#include "deze/stl_wraps.h"
#include "estimators/estimators.h"
#include "image/image_t.h"
#include "keypoints/vud_key_points.h"
#include "sample/raw_sample.h"
#include "util/config_front.h"
#include "util/overridden_config.h"
#include "vud/data/context_utils.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::kel {

using vud::data::context::v2::Context;
// Takes ownership of the reported error: code and message are copied first, because the object is
// destroyed before the throw. A null pointer means success.
void checkException(apiException* e) {
  if (e == nullptr) return;
  apiException copy(e->code, e->message);
  apiObject_destructor(e);
  throw copy;
}

namespace quality_helpers {

// Truncated toward zero; out-of-range values saturate and NaN gives 0, so
// that odd inputs cannot make the conversion undefined.
int32_t truncInt(double value) {
  // NaN has to go first: it fails both comparisons below and would reach the cast. Otherwise the
  // fraction is dropped, so -2.9 gives -2.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// The logistic curve, used as a soft step: 0.5 at z = 0, towards 0 below and towards 1 above. In a
// term such as sigma(a - b * x) the step therefore lies at x = a / b.
double sigma(double z) { return 1.0 / (1.0 + std::exp(-z)); }

// The emotion records as the estimator writes them.
class BytesOStream : public deze::stl_wraps::WrapOStream {
 public:
  void write(const char* data, size_t size) override { bytes.append(data, size); }
  std::string bytes;
};

// FDA point i comes from element kTddfaToFda[i] of a 68-point set; -1 has
// no counterpart.
constexpr int kTddfaToFda[21] = {17, 19, 21, 22, 24, 26, 36, -1, 39, 42, -1,
                                 45, 2,  31, 30, 35, 14, 48, 62, 54, 8};

// The picture size in pixels, by which the relative coordinates of the tree are multiplied. It is
// kept in double so that narrowing to float comes after the product.
struct Scale {
  double width;
  double height;
};

cv::Point2f point2f(const Context& proj, const Scale& s) {
  return {static_cast<float>(proj[0].get<double>() * s.width),
          static_cast<float>(proj[1].get<double>() * s.height)};
}

cv::Point2d point2d(const Context& proj, const Scale& s) {
  return {proj[0].get<double>() * s.width, proj[1].get<double>() * s.height};
}

// Builds the key point set that matches "fitter_type". The order and number of the points are the
// fitter's own, so a set must go to the constructor of its own kind.
vud::fitter::VudKeyPoints keyPoints(const Context& keypoints, const Scale& s) {
  const std::string fitter = keypoints.at("fitter_type").get<std::string>();
  const Context& points = keypoints.at("points");
  if (fitter == "mesh_3d") {
    std::vector<cv::Point3f> p;
    for (const Context& point : points) {
      const Context& proj = point.at("proj");
      // Depth is scaled by the width, like x: on a 1000 x 500 picture (0.5, 0.5, 0.1) becomes
      // (500, 250, 100).
      p.emplace_back(static_cast<float>(proj[0].get<double>() * s.width),
                     static_cast<float>(proj[1].get<double>() * s.height),
                     static_cast<float>(proj[2].get<double>() * s.width));
    }
    return vud::fitter::constructMeshKeyPoints(p, std::vector<float>(p.size(), 1.f));
  }
  if (fitter == "fda" || fitter == "mesh") {
    std::vector<cv::Point2f> p;
    for (const Context& point : points) p.push_back(point2f(point.at("proj"), s));
    const std::vector<float> visibility(p.size(), 1.f);
    return fitter == "fda" ? vud::fitter::constructFdaKeyPoints(p, visibility)
                           : vud::fitter::constructMeshKeyPoints(p, visibility);
  }
  if (fitter == "tddfa") {
    std::vector<cv::Point2f> p;
    // The largest index in the table is 62, so a tddfa set must hold at least 63 points.
    for (const int index : kTddfaToFda) {
      // The placeholder keeps the later points in their slots; the two slots concerned, 7 and 10,
      // are filled below.
      if (index < 0)
        p.emplace_back(-1.f, -1.f);
      else
        p.push_back(point2f(points[index].at("proj"), s));
    }
    // Eyes and mouth come from their own entries of the tree. Slots 7 and 10 had no counterpart,
    // while slot 18 replaces the point already taken from element 62.
    p[7] = point2f(keypoints.at("left_eye").at("proj"), s);
    p[10] = point2f(keypoints.at("right_eye").at("proj"), s);
    p[18] = point2f(keypoints.at("mouth").at("proj"), s);
    return vud::fitter::constructFdaKeyPoints(p, std::vector<float>(p.size(), 1.f));
  }
  std::vector<cv::Point2d> p;
  for (const Context& point : points) p.push_back(point2d(point.at("proj"), s));
  if (fitter == "lbf29") return vud::fitter::constructLbf29KeyPoints(p);
  if (fitter == "lbf68") return vud::fitter::constructLbf68KeyPoints(p);
  if (fitter == "esr") return vud::fitter::constructEsrKeyPoints(p);
  // An unknown fitter is no error here: it gives a default-constructed set.
  return vud::fitter::VudKeyPoints();
}

}  // namespace quality_helpers

// Background, noise, watermark and dynamic range are reported but have no say in this verdict.
bool QualityAssessmentEstimator::QualityState::totalVerdict() const {
  return is_sharp && no_flare && is_left_eye_opened && is_right_eye_opened &&
         is_rotation_acceptable && not_masked && is_evenly_illuminated && is_neutral_emotion &&
         is_eyes_distance_acceptable && is_margins_acceptable;
}

QualityAssessmentEstimator::QualityAssessmentEstimator(const Context& ctx) {
  RASSERT_HINT(ctx.find("config_name") != ctx.end(), 0xffeecc00,
               "Tag(config_name) could not be found. Wrap code 0xffeecc00", "");
  const std::string sdk_path = ctx.get("sdk_path", "..");
  // An explicit "facerec_conf_dir" wins over "sdk_path"; with neither given the folder is
  // "../conf/facerec/".
  std::string dir = ctx.get<std::string>("facerec_conf_dir", sdk_path + "/conf/facerec/");
  // File names are appended directly, so the folder must end in a slash.
  if (dir.empty() || dir.back() != '/') dir += '/';

  // Not checked for having opened: every name then reads empty, and the
  // first estimator's front reports the bare directory.
  cv::FileStorage file;
  openConfigFile(dir + ctx.at("config_name").get<std::string>(), file);
  const OverriddenConfig config(file, 0, nullptr, nullptr);
  const auto path = [&](const char* key) { return dir + config.getString(key); };

  // The string from `path` is a temporary: it lives until the create call returns, so its
  // characters must not be kept in a variable.
  _quality = QualityEstimator::createQualityEstimator(path("quality_config").c_str());
  _emotions = EmotionsEstimator::createEmotionsEstimator(path("emotion_config").c_str(), false);
  _mask = FaceAttributesEstimator::createFaceAttributesEstimator(path("face_mask_config").c_str(),
                                                                 0, nullptr, nullptr, false);
  _eyes = FaceAttributesEstimator::createFaceAttributesEstimator(
      path("eyes_openness_config").c_str(), 0, nullptr, nullptr, false);
  _background = FaceAttributesEstimator::createFaceAttributesEstimator(
      path("background_config").c_str(), 0, nullptr, nullptr, false);

  // Whole numbers in the units estimateQuality compares them with: scores on a scale of 100,
  // angles in degrees, the eye distance in pixels.
  threshold_blur = config.getInt("threshold_blur");
  threshold_illumination = config.getInt("threshold_illumination");
  pitch_offset = config.getInt("pitch_offset");
  threshold_angles = config.getInt("threshold_angles");
  threshold_eyes_distance = config.getInt("threshold_eyes_distance");
  threshold_noise = config.getInt("threshold_noise");
  neutral_emotion_score = config.getInt("neutral_emotion_score");
  mask_score = config.getInt("mask_score");
}

QualityAssessmentEstimator::~QualityAssessmentEstimator() {
  // Released in the reverse order of creation, spelled out so that it does not depend on the order
  // in which the members are declared.
  _background.reset();
  _eyes.reset();
  _mask.reset();
  _emotions.reset();
  _quality.reset();
}

void QualityAssessmentEstimator::operator()(Context& data) {
  if (!data.contains("objects")) {
    processObject(data);
    return;
  }
  for (int32_t i = 0; static_cast<size_t>(i) < data["objects"].size(); ++i) {
    // processObject receives nothing but the tree, so the index travels in it; the key is removed
    // after the loop to keep it out of the result.
    data["objects@current_id"] = i;
    processObject(data);
  }
  data.erase("objects@current_id");
}

void QualityAssessmentEstimator::processObject(Context& data) {
  using namespace quality_helpers;
  // Without a picture the object stays as it is, and no error is raised.
  if (!data.contains("image")) return;
  // Read through the constant form: the frame's blob is only looked at.
  const Context& frame = *static_cast<const Context&>(data).findMember("image");
  const cv::Mat mat = vud::data::bsmToCvMat(frame, false);
  const auto image = imaget::ImageT::makeFromMat(mat, true, true);
  const int width = mat.cols;
  const int height = mat.rows;
  const Scale s{static_cast<double>(width), static_cast<double>(height)};

  const int32_t index = data.get<int32_t>("objects@current_id", 0);
  Context& object = data["objects"][static_cast<long>(index)];

  Context& bbox = object["bbox"];
  const int x1 = truncInt(bbox[0].get<double>() * width);
  const int y1 = truncInt(bbox[1].get<double>() * height);
  const int x2 = truncInt(bbox[2].get<double>() * width);
  const int y2 = truncInt(bbox[3].get<double>() * height);
  // The corners may come in either order, so left and top are the smaller values and the sizes
  // cannot be negative.
  const int left = std::min(x1, x2);
  const int top = std::min(y1, y2);
  // Wide: saturated corners must not overflow the difference.
  const int64_t box_width = int64_t{std::max(x1, x2)} - left;
  const int64_t box_height = int64_t{std::max(y1, y2)} - top;

  const auto confidence = static_cast<float>(object["confidence"].get<double>());

  const Context& keypoints = object["keypoints"];
  const vud::fitter::VudKeyPoints main_points = keyPoints(keypoints, s);
  // The eyes also go to the sample as a set of their own, whatever fitter produced the main
  // points.
  const vud::fitter::VudKeyPoints eyes =
      vud::fitter::constructEyesKeyPoints(point2f(keypoints.at("left_eye").at("proj"), s),
                                          point2f(keypoints.at("right_eye").at("proj"), s));

  Context& pose = object["pose"];
  RawSample::Angles angles;
  angles.yaw = pose["yaw"].get<double>();
  angles.pitch = pose["pitch"].get<double>();
  angles.roll = pose["roll"].get<double>();

  // The rectangle is given by centre and size: left 100 and width 51 put the centre at 125.5. Its
  // angle stays 0, as the pose is passed separately.
  const cv::RotatedRect rect(
      cv::Point2f(static_cast<float>(left) + static_cast<float>(box_width) / 2.f,
                  static_cast<float>(top) + static_cast<float>(box_height) / 2.f),
      cv::Size2f(static_cast<float>(box_width), static_cast<float>(box_height)), 0);
  bool rejected = false;
  const RawSample sample =
      RawSample::makeRawSample(image, main_points, rect, 0, RawSampleImpl::SAMPLE_TYPE_FRONTAL,
                               angles, rejected, confidence, eyes, 0.f);

  // Emptied before the first estimator call, so that a failure leaves no results of an earlier run
  // behind.
  object["quality"] = Context();
  apiException* e = nullptr;
  const float score = sample.getScore(&e);
  checkException(e);
  // The incoming confidence has already gone into the sample; from here on the tree holds the
  // sample's score instead.
  object["confidence"] = static_cast<double>(score);
  int rx = 0, ry = 0, rw = 0, rh = 0;
  sample.getRectangle(rx, ry, rw, rh, &e);
  checkException(e);

  const QualityState q = estimateQuality(sample, width, height);
  Context& out = object["quality"];
  // Scores are whole numbers on a scale of 100 and are written as fractions, 87 as 0.87. Angle
  // deviation, eye distance and margins keep their degrees and pixels.
  out["total_score"] = q.total_score / 100.0;
  out["is_sharp"] = q.is_sharp;
  out["sharpness_score"] = q.sharpness / 100.0;
  out["is_evenly_illuminated"] = q.is_evenly_illuminated;
  out["illumination_score"] = q.illumination / 100.0;
  out["no_flare"] = q.no_flare;
  out["is_left_eye_opened"] = q.is_left_eye_opened;
  out["left_eye_openness_score"] = q.left_eye_openness / 100.0;
  out["is_right_eye_opened"] = q.is_right_eye_opened;
  out["right_eye_openness_score"] = q.right_eye_openness / 100.0;
  out["is_background_uniform"] = q.is_background_uniform;
  out["background_uniformity_score"] = q.background_uniformity / 100.0;
  out["is_rotation_acceptable"] = q.is_rotation_acceptable;
  out["max_rotation_deviation"] = static_cast<int64_t>(q.max_rotation_deviation);
  out["not_masked"] = q.not_masked;
  out["not_masked_score"] = q.not_masked_score / 100.0;
  out["is_neutral_emotion"] = q.is_neutral_emotion;
  out["neutral_emotion_score"] = q.neutral_emotion_score / 100.0;
  out["is_eyes_distance_acceptable"] = q.is_eyes_distance_acceptable;
  out["eyes_distance"] = static_cast<int64_t>(q.eyes_distance);
  out["is_margins_acceptable"] = q.is_margins_acceptable;
  out["margin_outer_deviation"] = static_cast<int64_t>(q.margin_outer_deviation);
  out["margin_inner_deviation"] = static_cast<int64_t>(q.margin_inner_deviation);
  out["is_not_noisy"] = q.is_not_noisy;
  out["noise_score"] = q.noise / 100.0;
  out["watermark_score"] = q.watermark / 100.0;
  out["has_watermark"] = q.has_watermark;
  out["dynamic_range_score"] = q.dynamic_range / 100.0;
  out["is_dynamic_range_acceptable"] = q.is_dynamic_range_acceptable;
}

// Eases strongly negative pitch. With a threshold of 15 and an offset of 20, -10 stays -10, -18
// becomes -1.8 and -30 becomes -10. The middle band exists only while the offset is larger than
// the threshold.
double QualityAssessmentEstimator::adjustPitch(double pitch) const {
  if (pitch >= -threshold_angles) return pitch;
  if (pitch >= -pitch_offset) return pitch * 0.1;
  return pitch + pitch_offset;
}

QualityAssessmentEstimator::QualityState QualityAssessmentEstimator::estimateQuality(
    const RawSampleImpl& sample, int image_width, int image_height) const {
  using namespace quality_helpers;
  QualityState state;
  apiException* e = nullptr;
  float lx = 0, ly = 0, rx = 0, ry = 0;
  sample.getLeftEye(lx, ly, &e);
  checkException(e);
  sample.getRightEye(rx, ry, &e);
  checkException(e);
  float yaw = 0, pitch = 0, roll = 0;
  sample.getAngles(yaw, pitch, roll, &e);
  checkException(e);
  state.yaw = yaw;
  // The eased pitch is stored, so both the rotation verdict and the total work with it and not
  // with the raw angle.
  state.pitch = adjustPitch(pitch);
  state.roll = roll;

  int lighting = 0, noise = 0, sharpness = 0, flare = 0, dynamic_range = 0, watermark = 0;
  _quality->estimateQuality(sample, lighting, noise, sharpness, flare, dynamic_range, watermark,
                            &e);
  checkException(e);

  BytesOStream records;
  const int count = _emotions->estimateEmotions(sample, records, &e);
  checkException(e);
  // Records lie back to back without padding, a 4-byte integer and then a 4-byte float: record 2
  // has its emotion at byte 16 and its confidence at byte 20.
  constexpr size_t kRecord = sizeof(int32_t) + sizeof(float);
  // A count beyond what was written must not read past the bytes.
  if (count < 0 || records.bytes.size() < static_cast<size_t>(count) * kRecord)
    throw std::runtime_error("the emotions estimator reported " + std::to_string(count) +
                             " records but wrote " + std::to_string(records.bytes.size()) +
                             " bytes");
  for (int i = 0; i < count; ++i) {
    EmotionConfidence record;
    // Copied byte by byte, since the string does not promise the alignment that reading through a
    // typed pointer would need.
    std::memcpy(&record.emotion, records.bytes.data() + i * kRecord, sizeof(int32_t));
    std::memcpy(&record.confidence, records.bytes.data() + i * kRecord + sizeof(int32_t),
                sizeof(float));
    state.emotions.push_back(record);
  }

  int mask_verdict = 0;
  float mask = 0;
  _mask->estimateMaskedFace(sample, mask_verdict, mask, &e);
  checkException(e);
  int left_verdict = 0, right_verdict = 0;
  float left_score = 0, right_score = 0;
  _eyes->estimateEyesOpenness(sample, left_verdict, right_verdict, left_score, right_score, &e);
  checkException(e);
  int background_verdict = 0;
  float background = 0;
  _background->estimateBackgroundUniformity(sample, background_verdict, background, &e);
  checkException(e);

  // The raw figure is turned round, so that 30 becomes 70 and higher is better; lighting is
  // treated the same way.
  state.sharpness = 100 - sharpness;
  state.is_sharp = state.sharpness > threshold_blur;
  state.illumination = 100 - lighting;
  state.is_evenly_illuminated = state.illumination > threshold_illumination;
  // The value 1 stands for no flare; anything else counts as flare.
  state.no_flare = flare == 1;
  // Not turned round: a larger value means less noise, as the verdict below and the factor in the
  // total both take it.
  state.noise = noise;
  state.is_not_noisy = noise > threshold_noise;
  state.is_left_eye_opened = left_verdict != 0;
  state.left_eye_openness = truncInt(left_score * 100.f);
  state.is_right_eye_opened = right_verdict != 0;
  state.right_eye_openness = truncInt(right_score * 100.f);

  const double largest =
      std::max({std::abs(state.yaw), std::abs(state.pitch), std::abs(state.roll)});
  // Negative while there is room left. Truncation also lets a fraction of a degree pass: with a
  // threshold of 15, an angle of 15.9 gives 0 and is still acceptable.
  state.max_rotation_deviation = truncInt(largest - threshold_angles);
  state.is_rotation_acceptable = state.max_rotation_deviation <= 0;

  // A mask value of 0.25 gives 75. The verdict compares this score with the configured limit and
  // does not use the estimator's own verdict.
  state.not_masked_score = truncInt((1.f - mask) * 100.f);
  state.not_masked = state.not_masked_score > mask_score;
  state.background_uniformity = truncInt((1.f - background) * 100.f);
  state.is_background_uniform = background_verdict != 0;

  // Neutral counts whole, happy not at all, any other emotion half.
  float neutral = 0;
  // Confidences of 0.5 neutral, 0.25 happy and 0.25 for another emotion add up to 0.625, a score
  // of 62.
  for (const auto& record : state.emotions) {
    if (record.emotion == 0)
      neutral += record.confidence;
    else if (record.emotion != 1)
      neutral += record.confidence * 0.5f;
  }
  state.neutral_emotion_score = truncInt(100.f * neutral);
  state.is_neutral_emotion = state.neutral_emotion_score > neutral_emotion_score;

  const float dx = lx - rx;
  const float dy = ly - ry;
  state.eyes_distance = truncInt(std::sqrt(static_cast<double>(dx * dx + dy * dy)));
  state.is_eyes_distance_acceptable = state.eyes_distance >= threshold_eyes_distance;

  // Framing: room of 91, 145 and 175 eye distances per 60 to the sides, the
  // top and the bottom.
  const float w = static_cast<float>(image_width);
  const float h = static_cast<float>(image_height);
  // Eyes 120 pixels apart give k = 2 and so ask for 182 pixels at the sides, 290 above and 350
  // below. At distance 0 the eyes merely have to lie inside the picture.
  const float k = static_cast<float>(state.eyes_distance) / 60.f;
  // The room left over on the tighter side; a negative value is the number of pixels missing.
  const float horizontal = std::min(lx - 91 * k, (w - rx) - 91 * k);
  const float upper = std::min(ly - 145 * k, ry - 145 * k);
  const float lower = std::min((h - ly) - 175 * k, (h - ry) - 175 * k);
  state.is_margins_acceptable = lx >= 91 * k && rx + 91 * k <= w && ly >= 145 * k &&
                                ry >= 145 * k && ly + 175 * k <= h && ry + 175 * k <= h;
  // At most one of the two deviations is non-zero. Spare room of 20, 5 and 40 gives an outer
  // deviation of 40; -12.5, 3 and 40 give an inner one of 12, the worst shortfall without its
  // sign.
  if (state.is_margins_acceptable) {
    state.margin_outer_deviation = truncInt(std::max({horizontal, upper, lower}));
    state.margin_inner_deviation = 0;
  } else {
    state.margin_outer_deviation = 0;
    state.margin_inner_deviation = truncInt(std::abs(std::min({horizontal, upper, lower})));
  }

  state.watermark = watermark;
  state.has_watermark = watermark > 60;
  // Not on a scale of 100: an acceptable value lies above 128, so the score written for it is
  // above 1.28.
  state.dynamic_range = dynamic_range;
  state.is_dynamic_range_acceptable = dynamic_range > 128;
  // Has to come last, because it reads the figures set above.
  state.total_score = getOverallQuality(state);
  return state;
}

int QualityAssessmentEstimator::getOverallQuality(QualityState& state) const {
  using namespace quality_helpers;
  const double t = threshold_angles;
  const int64_t distance = state.eyes_distance;
  // The total starts from the eye distance: half of 100 is reached at about 29 pixels, and 60
  // pixels give about 99. The factors below then scale it down.
  double q = 100 * sigma(0.17 * static_cast<double>(distance) - 5);
  // The shortfall is restated for eyes 60 pixels apart: 20 missing pixels at distance 40 count as
  // 30. The product is 64 bits wide because a saturated deviation times 60 would overflow 32;
  // distance 0 skips the division.
  const int64_t inner = 60 * static_cast<int64_t>(state.margin_inner_deviation);
  const int64_t x = distance == 0 ? inner : inner / distance;
  q *= sigma(5 - 0.07 * static_cast<double>(x));
  // The roll gets 30 degrees more room here than in the rotation verdict.
  const auto r = static_cast<float>(std::max(
      {std::abs(state.yaw) - t, std::abs(state.pitch) - t, std::abs(state.roll) - 30 - t}));
  // Close to 1 up to the limit, and down to one half at 35 degrees beyond it.
  q *= sigma(7 - 0.2 * r);
  // A plain proportion: a noise figure of 0 wipes out the product and leaves the minimum of 1.
  q *= state.noise / 100.0;
  // From here each factor takes off a limited share. An illumination of 40 puts sigma at 0.5 and
  // costs 20 percent, and the loss stays below 40 percent however dark it is.
  q *= 1 - 0.4 * sigma(4 - 0.1 * state.illumination);
  // Without a scale on the openness this is nearly a switch at 50: 45 costs almost the full 10
  // percent for that eye, 55 almost nothing.
  q *= (1 - 0.1 * sigma(50.0 - state.right_eye_openness)) *
       (1 - 0.1 * sigma(50.0 - state.left_eye_openness));
  q *= 1 - 0.05 * sigma(90.0 - state.background_uniformity);
  q *= 1 - 0.1 * sigma(7 - 0.1 * state.neutral_emotion_score);
  q *= 1 - 0.1 * sigma(3 - 0.27 * state.not_masked_score);
  q *= 1 - 0.6 * sigma(15 - 0.15 * state.dynamic_range);
  // The step lies at a watermark of 65, where the factor is 0.85.
  q *= 1 - 0.3 * sigma(0.2 * state.watermark - 13);
  // Flare costs a flat 5 points, so it is taken off after the products.
  if (!state.no_flare) q -= 5;
  // Written as a negation so that NaN, which fails the comparison, also gives the minimum of 1.
  if (!(q >= 1)) return 1;
  return truncInt(std::round(q));
}

}  // namespace deze::facerec::kel
