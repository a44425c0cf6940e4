// The face-image quality block: judges every face of a frame against
// fourteen criteria (sharpness, lighting, flare, noise, dynamic range,
// watermark, head pose, open eyes, neutral expression, no mask, uniform
// background, eye distance, framing), each with a score and a verdict, and
// a total score.
//
// Per object it builds an engine face sample from the object's box,
// landmarks and pose over the frame ("image", 8-bit, one or three channels)
// and asks five engine estimators for their measures (image quality,
// emotions, mask, eye openness, background uniformity). It calls the
// engine's factory fronts directly and needs nothing above this library.
//
// Data per object: reads "bbox", "confidence", "keypoints" and "pose";
// replaces "confidence" with the sample's score and writes "quality".
// "objects@current_id" holds the index of the object under way; a run that
// fails leaves it there.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

namespace deze::facerec {

class apiException;
class RawSampleImpl;
class QualityEstimator;
class EmotionsEstimator;
class FaceAttributesEstimator;

namespace kel {

// Throws a copy of `e` (code and text) after releasing `e`, which belongs to
// the caller of the operation that failed; null does nothing.
void checkException(apiException* e);

class QualityAssessmentEstimator : public vud::modules::ProcessingBlock {
 public:
  struct EmotionConfidence {
    int32_t emotion = 0;
    float confidence = 0;
  };

  // The assessment of one face. Scores are integers (percent, pixels or the
  // estimators' own units); the angles are degrees, the pitch adjusted.
  struct QualityState {
    bool is_sharp = false;
    int32_t sharpness = 0;
    bool is_evenly_illuminated = false;
    int32_t illumination = 0;
    bool no_flare = false;
    bool is_left_eye_opened = false;
    int32_t left_eye_openness = 0;
    bool is_right_eye_opened = false;
    int32_t right_eye_openness = 0;
    bool is_rotation_acceptable = false;
    int32_t max_rotation_deviation = 0;
    double yaw = 0;
    double pitch = 0;
    double roll = 0;
    bool not_masked = false;
    int32_t not_masked_score = 0;
    bool is_neutral_emotion = false;
    int32_t neutral_emotion_score = 0;
    std::vector<EmotionConfidence> emotions;
    bool is_eyes_distance_acceptable = false;
    int32_t eyes_distance = 0;
    bool is_background_uniform = false;
    int32_t background_uniformity = 0;
    bool is_margins_acceptable = false;
    int32_t margin_outer_deviation = 0;
    int32_t margin_inner_deviation = 0;
    bool is_not_noisy = false;
    int32_t noise = 0;
    int32_t watermark = 0;
    bool has_watermark = false;
    int32_t dynamic_range = 0;
    bool is_dynamic_range_acceptable = false;
    int32_t total_score = 0;

    // Sharp, no flare, both eyes open, rotation, no mask, lighting, neutral
    // emotion, eye distance and margins all acceptable.
    bool totalVerdict() const;
  };

  // Keys: "config_name" (required: the block's file), "sdk_path" (".."),
  // "facerec_conf_dir" (sdk_path + "/conf/facerec/"; a "/" is added when
  // missing). The file names the five estimators' files and holds the
  // eight thresholds.
  explicit QualityAssessmentEstimator(const vud::data::context::v2::Context& ctx);
  ~QualityAssessmentEstimator() override;
  QualityAssessmentEstimator(const QualityAssessmentEstimator&) = delete;
  QualityAssessmentEstimator& operator=(const QualityAssessmentEstimator&) = delete;

  void operator()(vud::data::context::v2::Context& data) override;
  // The object at "objects@current_id" (0 when absent).
  void processObject(vud::data::context::v2::Context& data);

  // All measures and verdicts of one face in an image of width x height.
  QualityState estimateQuality(const RawSampleImpl& sample, int image_width,
                               int image_height) const;
  int getOverallQuality(QualityState& state) const;

  // The pitch as the criteria see it: small downward tilts count less.
  double adjustPitch(double pitch) const;

 private:
  int32_t threshold_blur = 0;
  int32_t threshold_illumination = 0;
  int32_t pitch_offset = 0;
  int32_t threshold_angles = 0;
  int32_t threshold_eyes_distance = 0;
  int32_t threshold_noise = 0;
  int32_t neutral_emotion_score = 0;
  int32_t mask_score = 0;
  // Released in the reverse order.
  std::unique_ptr<QualityEstimator> _quality;
  std::unique_ptr<EmotionsEstimator> _emotions;
  std::unique_ptr<FaceAttributesEstimator> _mask;
  std::unique_ptr<FaceAttributesEstimator> _eyes;
  std::unique_ptr<FaceAttributesEstimator> _background;
};

}  // namespace kel
}  // namespace deze::facerec
