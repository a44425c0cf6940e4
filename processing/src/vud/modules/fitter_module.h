// FitterModule: facial landmarks of each face object, with one network run
// per face. Writes into each object of "objects" (or, for a frame without
// "objects", into one new object {"id": 0, "class": "face", ...} fitted on
// the whole frame) a "keypoints" record:
//   "points": [{"proj": [...]}, ...] fractions of the frame, replacing any
//             earlier points
//   "fitter_type": the point set, "mesh", "tddfa" or "fda"
//   the 21 named face points ("left_eye", "mouth", "chin", ...)
// and, for "tddfa", "pose": {"yaw", "pitch", "roll"} in degrees and the
// square crop it fitted, "roi_bbox" [x1, y1, x2, y2] (fractions).
//
// Settings besides the processing server's ("model_path", "backend", ...):
// "model_version" (any integer type, default 1; the network part reads it
// as int64):
//   1  mesh: the object's "bbox" crop, BGR planes of value / 255, into a
//      network [1, 3, S, S] -> [1, n]: n / 3 points (x, y, z) in pixels of
//      its input; "proj" is [x, y] mapped through the box and z / S;
//   2  morphable model: an enlarged square around "bbox", RGB planes of
//      (value - 127.5) / 128, into a network [1, 3, S, S] -> [1, 62]; the
//      model file carries the face model's tables behind the network (see
//      fitter_geometry.h), so a back-end that keeps no model file
//      ("Sophgo") cannot build it;
//   3  face points with visibility and head pose (fda_fitter_module.h),
//      through its own single-thread processing server, the whole frame in
//      one call;
//   other versions throw std::runtime_error "not supported version".
// Key blocks "mesh_fitter" (1), "tddfa_fitter" (2), "fda_fitter" (3).
//
// One module serves one call at a time, on its caller's thread.
#pragma once

#include "vud/data/context.h"
#include "vud/modules/base_estimation_module.h"
#include "vud/modules/model_keys.h"

namespace vud::modules {

class FitterModule : public BaseEstimationModule {
 public:
  explicit FitterModule(const vud::data::context::v2::Context& config);
  ~FitterModule() override;

  VUD_MODEL_KEY_ACCESSOR(FitterModule)
};

}  // namespace vud::modules
