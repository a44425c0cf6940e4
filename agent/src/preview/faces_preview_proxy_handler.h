// "FacesPreviewProxy": the node kind that marks the tracked faces of a
// stream on its preview. For every tracking task on its gate "tracks_in"
// (content FRAME | TRACKING | SAMP_TRACKING | FACE_ATTENTION) it sends the
// task on as PREVIEW_DRAW_TASK with "proxy_id" and a "drawing_function"
// that draws every face of the task (faces_preview_drawing.h): matched
// faces in descending order of database id, then the faces that matched
// nobody, on top; faces with equal ids in the order of the task.
//
//   {"internal_name": "FacesPreviewProxy", "id": "faces_preview",
//    "quietness": 0, "quality_threshold": 0.5}
//
// "id" (string) is required; "quietness" (0 all text, 1 only the person's
// UUID, 2 or more none) and "quality_threshold" (a quality above it is
// written white, else grey) default to 0. A task is refused (nothing sent)
// when a face object is malformed (faces_preview_record.h), when
// "camera_frame_data" / "crop_rect" is no cv::Rect, or when a
// "module_cropped_rect" is no cv::Rect; the node frame reports it.
//
// A drawing function skips a face whose landmarks the engine cannot give
// and logs that at ERROR at most once a minute per node.
#pragma once

#include "pipeline/generic_handler_constructor.h"

GenericHandlerConstructor getFacesPreviewProxyHandlerConstructor();
