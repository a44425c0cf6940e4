// The node kinds that give tracked bodies their skeletons:
//
//   "HpeResnetV1DModule"     the top-down pose estimator behind the tracking
//                            node: keeps the "body" objects of a tracking
//                            task and writes their "keypoints"
//   "SkeletonJointsTracker"  turns each confident key point of a tracked
//                            skeleton into a small joint object of its own,
//                            and reports the joints no longer seen as lost
//
// Pose node links: "tracking_inout" (tracking tasks, the newest waiting one
// per stream), "lost_inout" (lost tasks pass unchanged). Its settings name
// the model folder, which holds human_pose_estimator/heavy/topdown_hpe.enc
// and label_map_keypoints.txt; "library_path" may name the ONNX Runtime
// folder (one the program allows):
//
//   {"internal_name": "HpeResnetV1DModule", "modelzoo_path": "/models"}
//
// Joints node links: "skeletons_in" (tasks with skeletons, the newest
// waiting one per stream; forwarded after the joints are added),
// "joints_track_out" (the same task), "joints_lost_out" (a copy of the task
// whose "objects" are the lost joints {"id", "class", "type"}), "lost_inout"
// (passes lost tasks):
//
//   {"internal_name": "SkeletonJointsTracker",
//    "keypoint_confidence_threshold": 0.5, "keypoint_bbox_size_scale": 0.2}
//
// A joint object: "id" and "_parent_id" the body's track, "class" and
// "type" the joint's name, "confidence", "proj", "bbox" (a box around the
// point, `scale` times the body's size, at least 0.01 each way from it),
// "_parent_bbox" and "processing_only" true.
//
// Every functor runs on its node's worker thread.
#pragma once

#include <cstdint>

#include "pipeline/generic_handler_constructor.h"
#include "vud/data/context.h"

GenericHandlerConstructor getTopDownHpeConstructor();
GenericHandlerConstructor getSkeletonJointsTrackerConstructor();

namespace keypoint_nodes {

using Context = vud::data::context::v2::Context;

// The estimator's configuration for the pose node's settings.
Context estimatorConfiguration(const Context& settings);

// A track identifier of any numeric type as a signed 64-bit integer:
// floating values truncated toward zero, negative ones 0. Throws
// "(retype_as): Bad conversion error!" for anything else.
int64_t trackIdentifier(const Context& id);

}  // namespace keypoint_nodes
