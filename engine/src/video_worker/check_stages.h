// The per-track check stages of the tracking conveyor: head angles, face
// size, and quality with light and sharpness. Each judges every track of
// the frame from the frame's own samples and the worker's settings, fills
// its verdicts with "not computed" first, and sets its flags; a track it
// skips keeps that default. The worker binds them to its settings, its
// quality model and the stream's finished slot.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <opencv2/core/types.hpp>

namespace imaget {
class ImageT;
}
namespace vud {
class FaceQualityModel;
namespace fitter {
class VudKeyPoints;
}
}  // namespace vud

namespace deze::facerec::vardovideoworker {

class TrackingState;
struct TrackingSettings;

// Quality of a track that was not scored.
constexpr float kNoQuality = -1e9f;

// Light and sharpness of the face whose eye centres (features 10 and 11)
// `points` give on `image`: true when both are good. The face is cut to a
// 40 × 44 grey crop with the eyes on (8, 12) and (32, 12); light is good
// when its mean grey level reaches `dark_threshold` and the spread between
// its darkest and brightest tenth reaches `range_threshold`; sharpness is
// good when the crop loses little detail to a box blur (measure below
// `blur_threshold`). Blur is measured only when light is good or
// `compute_all` asks for every measure; the outputs are written (and must
// be given) only with `compute_all`.
bool checkLightAndBlur(const std::shared_ptr<imaget::ImageT>& image,
                       const vud::fitter::VudKeyPoints& points, int32_t dark_threshold,
                       int32_t range_threshold, float blur_threshold, bool compute_all,
                       int32_t* out_brightness, int32_t* out_brightness_range,
                       float* out_blur_measure);

// The face size of a key-point set: twice the mean distance of the points
// from their centroid, times a factor of the point layout (21 or 470
// points 2.1, 31 points 2.5, 47 points 1.9). Another count throws
// 0x5acc63b2, none 0x81154e7d.
double faceSizeOfPoints(const std::vector<cv::Point2d>& points);

// Drops from `state` the tracks that the finishing step deleted in
// `finished`, the state that last left the conveyor (null on the first
// frames of a stream).
void applyFinishedDeletions(TrackingState& state, const TrackingState* finished);

// Yaw and pitch of every visible track's sample within the recognition
// thresholds, bounds included; roll is not looked at.
void anglesCheckWork(TrackingState& state, const TrackingSettings& settings,
                     const TrackingState* finished);
// Every visible track's face size against the tracking range (outside it:
// marked for removal, no verdict) and the template-generation minimum.
void faceSizeCheckWork(TrackingState& state, const TrackingSettings& settings,
                       const TrackingState* finished);
// The quality score of every visible, detector-confirmed track that is not
// removed by size, and its light and sharpness when its angles and size
// passed too. `model` is shared by all streams; get_quality only reads it.
void qualityWork(TrackingState& state, const TrackingSettings& settings,
                 const vud::FaceQualityModel& model, const TrackingState* finished);

}  // namespace deze::facerec::vardovideoworker
