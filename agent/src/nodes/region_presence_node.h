// The node kind "UniversalRoiHandler": decides, frame by frame, whether
// tracked objects are inside configured regions and whether they cross
// trigger regions or lines, and appends presence records to the "presence"
// array of each judged object (ObjectRoiPresenceDetector, one per region and
// watched class, in settings order).
//
// Links (both input-and-output: every task is forwarded as the detectors
// left it):
//   "tracking_inout"  FRAME|DETECTION|TRACKING -> ...|PRESENCE  tracking tasks
//   "lost_inout"      FRAME|DETECTION|LOST     -> ...|PRESENCE  lost-track tasks
//
// Settings:
//   {"regions": [{"id": "door", "name": "Door",
//                 "points": [{"x": 0.4, "y": 0.0}, {"x": 0.6, "y": 0.0},
//                            {"x": 0.6, "y": 1.0}, {"x": 0.4, "y": 1.0}],
//                 "classes": [{"class": "body", "reduction_kind": "BBOX_CENTER"}],
//                 "trigger_settings": {"is_roi": true, "direction": {"x": 1, "y": 0}}}]}
// A region without "classes" watches the class "@UNDEFINED@" by box centre.
// Every settings fetch rebuilds the detectors: open presences are forgotten.
//
// Each crossing of a trigger region or line is logged at INFO with the
// object, the stream, the region and the direction.
//
// A trigger region of fewer than 2 corners is refused (one ERROR line, one
// error task naming its "id"); the other regions are built. A region whose
// detector throws on a task is logged and reported, and the other regions
// still judge the task.
#pragma once

#include "pipeline/generic_handler_constructor.h"

GenericHandlerConstructor getUniversalRoiHandlerNodeConstructor();
