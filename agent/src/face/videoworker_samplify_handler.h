// The node kind "VideoworkerSamplify": rewrites the video-worker handler's
// raw tasks in place into one sample record per face, the record every later
// face node reads, and removes the engine's callback payload.
//
// Links (both input-and-output, no filter, task tracing on):
//   "tracking_event_inout"  RAW_TRACKING|FRAME -> TRACKING|FRAME|SAMP_TRACKING
//       "objects" becomes one record per sample of the callback, in order
//   "lost_event_inout"      RAW_LOST|FRAME -> LOST|FRAME|SAMP_LOST
//       one record of the track's best sample is appended to "objects"
// Both set "image", the engine's working frame as a BGR image blob made on
// its first read (a lost task's is the best sample's frame), and, when
// "module_cropped_rect" is set and not all zero, "full_frame_image", which
// shares the pixels of "full_frame_mat".
//
// A record: "id", "sdk_sample" (a counted handle of the engine sample),
// "confidence", "visibility_score", "angles" {"yaw", "pitch", "roll"},
// "quality", "is_about_to_end", "class" "face" and the box in four forms:
// "bbox" and "__full_frame_bbox" ([left, top, right, bottom] of the full
// frame, clipped, with the module crop's offset), "__unconstrained_bbox"
// (unclipped, no offset) and "__cv_bbox" (clipped pixels of the engine's
// image). Tracking records also carry "is_weak", "__index",
// "detection_meta" {"confirmed", "good_face_size", "good_light_and_blur":
// 1 passed, 0 failed, -1 not computed; "landmarks" when enabled} and, where
// the callback has them, "emotions" and "age_gender".
//
// Settings:
//   {"with_landmarks": 0}   // not 0: "detection_meta"/"landmarks" too
//
// Runs on the node's worker thread; the records' handles may be copied to
// and released on any thread.
#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "deze/raw_sample.h"
#include "pipeline/generic_handler_constructor.h"

GenericHandlerConstructor getVideoworkerSamplifyHandlerConstructor();

// Writes "confidence", "visibility_score" and "angles" of `sample` into
// `record`. Throws deze::Error for a null handle or an engine failure.
void putSampleInfo(const deze::light_shared_ptr<deze::RawSample>& sample,
                   vud::data::context::v2::Context& record);

// `engine_rect` clipped to the width and height of `full_frame`; (0, 0, 0, 0)
// when nothing of it is inside.
cv::Rect adjustFaceBboxForProcessing(const cv::Rect& engine_rect, const cv::Rect& full_frame);

// The sample's original image as an owning matrix, BGR (grey stays one
// channel); empty for a null handle or a sample without one. Throws
// deze::Error for an engine failure, std::runtime_error for an unknown
// format code.
cv::Mat getOriginalImageFromSample(const deze::light_shared_ptr<deze::RawSample>& sample);
