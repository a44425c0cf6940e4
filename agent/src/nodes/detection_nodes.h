// The node kinds of the frame road from the camera to the tracks:
//
//   "FrameCropper"                       drops frames above a rate and cuts
//                                        the configured region of each frame
//   "YoloV5BodyDetectionProcessingBlock" writes the people of a frame under
//                                        "objects" (the YOLOv5 body detector)
//   "ByteTrackerProcessingBlock"         turns detections of one class into
//                                        tracks ("tracks_out") and ended
//                                        tracks ("lost_out")
//
// The detector node reports a model it cannot load (one error task, which
// the agent logs at ERROR, and the agent status message until a model
// loads); the
// tracking node logs each track's start and end at INFO.
//
// Every functor runs on its node's worker thread; the blocks lock nothing.
// A tracking node serves one stream: its tracker matches every task it gets
// against the same tracks, so each camera needs a tracking node of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core/types.hpp>

#include "pipeline/generic_handler_constructor.h"
#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

GenericHandlerConstructor getFrameCropperConstructor();
GenericHandlerConstructor getYoloV5BodyDetectorNodeConstructor();
GenericHandlerConstructor getByteTrackerHandlerNodeConstructor();

namespace detection_nodes {

using Context = vud::data::context::v2::Context;

// The steady clock of the cropper's rate gate and of the tracking node's
// detection time-out. Tests install a clock of their own; the source is
// read atomically, so it may change while nodes run.
class NodeClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Source = TimePoint (*)();

  static TimePoint now();
  // Null puts the steady clock back.
  static void setSource(Source source);
};

// The region of the frame the cropper cuts, as fractions of the frame.
struct CropParams {
  float x = 0;
  float y = 0;
  float width = 1;
  float height = 1;
  // The cut width is a multiple of this many pixels; 0 or less: any width.
  int32_t widthAlign = 64;

  bool operator==(const CropParams& other) const;
};

// One gate per node, shared by every stream that reaches the node.
struct FpsGate {
  bool enabled = false;
  NodeClock::TimePoint nextAllowed;
  int64_t periodNs = 0;
};

// The cut of a `frameWidth` x `frameHeight` frame (left, top, width,
// height in pixels); empty when nothing of the region lies in the frame.
cv::Rect computeCut(const CropParams& params, int frameWidth, int frameHeight);

// The body detector of the detector node, made from the node's settings.
class YoloV5BodyDetectionProcessingBlock : public vud::modules::ProcessingBlock {
 public:
  // Loads the model; throws what the detection module throws.
  explicit YoloV5BodyDetectionProcessingBlock(const Context& settings);

  // Replaces "objects" of the frame with the detected people.
  void operator()(Context& frame) override;

  // The detection module's configuration for the node's settings.
  static Context moduleConfiguration(const Context& settings);

 private:
  std::shared_ptr<vud::modules::ProcessingBlock> detector;
  Context configuration;
};

// One ByteTrack tracker over the detections of one class ("objects_class_name"
// element 0). Tracked detections get the track identifier as "id" (and, with
// "make_crop", "__cv_bbox" and "__cropped_area"); those of the class that no
// track took over are removed; ended tracks are appended to "lost_tracks" as
// {"id", "class"}.
class ByteTrackerProcessingBlock : public vud::modules::ProcessingBlock {
 public:
  explicit ByteTrackerProcessingBlock(const Context& settings);

  void operator()(Context& frame) override;
  Context getBlockInfo() override;

  // The tracker's configuration for the node's settings.
  static Context trackerConfiguration(const Context& settings);

 private:
  std::shared_ptr<vud::modules::ProcessingBlock> tracker;
  std::string typeName = "byte_tracker";
  std::string modificationName = "low_score_tracker";
  std::string blockId;
  int32_t version = 1;
  Context configuration;
};

}  // namespace detection_nodes
