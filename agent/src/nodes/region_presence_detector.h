// ObjectRoiPresenceDetector: one region of the image watched for one object
// class. Given every tracking task and every lost-tracks task of the region
// presence node, it follows each tracked object of its class from sighting
// to sighting and appends presence records to the object's "presence" array:
// an ongoing record while the object is inside, a final one when it leaves,
// and, for a trigger region, a crossing record ("in" along the configured
// direction, "out" against it) when the object passes through the region or
// jumps over it between two sightings.
//
// The region is a polygon in fractions of the full frame; a polygon of two
// corners is a line. Each object is reduced to one point (the box centre or
// the middle of its bottom edge), mapped back to the full frame when the
// task carries the cut of a frame cropper ("module_cropped_rect").
//
// Region description (see the node for how it is completed):
//   {"id": "door", "name": "Door", "target_class": "body",
//    "reduction_kind": "BBOX_BOTTOM_CENTER",
//    "points": [{"x": 0.4, "y": 0}, {"x": 0.6, "y": 0}, ...],
//    "trigger_settings": {"is_roi": true, "direction": {"x": 1, "y": 0}}}
//
// Owned by the node through cv::Ptr and used by its worker thread only.
// Failures throw std::runtime_error; records written for earlier objects of
// the task stay.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencv2/core/types.hpp>

#include "crop_helpers.h"
#include "vud/data/context.h"

// What the detector remembers of one object between sightings.
struct ObjectPresenceState {
  cv::Point_<float> lastPoint{0.0f, 0.0f};
  uint64_t lastTimestamp = UINT64_MAX;
  uint64_t lastFrameIndex = UINT64_MAX;
  // The detector had trigger settings when the current presence began.
  bool startedWithTrigger = false;
  // The object moved along / against the trigger direction when it entered.
  bool enteredForward = false;
  bool enteredBackward = false;
  uint64_t startFrameIndex = UINT64_MAX;
  uint64_t startTimestamp = UINT64_MAX;
  // No presence is open.
  bool closed = true;
  std::string presenceUuid;
  // Not judged by this detector yet.
  bool fresh = true;
};

class ObjectRoiPresenceDetector {
 public:
  using Context = vud::data::context::v2::Context;

  // Reads the region description. Throws "Unknown reduction kind" and the
  // lookup errors of Context for a missing "id", "name", "points", corner
  // coordinate or direction coordinate.
  explicit ObjectRoiPresenceDetector(const Context& region);

  // Judges the objects of a tracking task ("timestamp_millisec" and
  // "camera_frame_data"/"frame_index" as unsigned long, "crop_rect",
  // optional "module_cropped_rect", "objects") and writes their records.
  void onTracking(Context& task);
  // Closes and forgets the objects of a lost-tracks task; an open presence
  // of a region without trigger settings gets its final record.
  void onLost(Context& task);

  // One presence record; "direction" only when not empty.
  Context makePresenceData(unsigned long begin, unsigned long end, unsigned long beginFrame,
                           unsigned long endFrame, const std::string& uuid, bool finalised,
                           const std::string& direction);

  // The region test: half-open bounding box, then the even-odd rule.
  bool pointInConcavePolygon(const cv::Point_<float>& point) const;

  // The object's point in fractions of the full frame ("bbox" as four
  // doubles x1, y1, x2, y2 in fractions of the module's image).
  cv::Point_<float> extractRepresentativePointFromObject(Context& object,
                                                         CroppNormalizer normalizer);

  const std::string& getRegionId() const { return regionId; }
  const std::string& getTargetClass() const { return targetClass; }

 private:
  // Whether the movement from `from` to `to` crosses an edge of the polygon
  // (both points outside). Throws for a polygon of fewer than 2 corners.
  bool jumpsOver(const cv::Point_<float>& from, const cv::Point_<float>& to) const;

  std::unordered_map<uint64_t, ObjectPresenceState> objectStates;
  bool hasTrigger = false;
  bool isRoi = false;
  cv::Point_<float> triggerDirection{0.0f, 0.0f};
  std::vector<cv::Point_<float>> polygon;
  cv::Rect_<float> boundingRect;
  std::string targetClass;
  std::string regionId;
  std::string regionName;
  // 1: box centre; 2: middle of the bottom edge.
  int reductionKind = 2;
};
