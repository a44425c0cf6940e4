// Two detector node kinds on the accelerator, each one block over a
// detection module, built again at every settings fetch:
//
//   "ObjectDetectionModule"      the multi-class object detector; keeps the
//                                objects whose "class" is one of "classes"
//   "RarizidEveProcessingBlock"  the body-and-pose detector; people with
//                                named key points, "body" objects only
//
// Both have one link "detector_inout" (frame tasks in, the same tasks out
// with "objects"), keep the newest waiting frame of each stream, and let
// frames pass untouched while they have no block (before the first settings
// or after a model that did not load, which the frame reports as a worker
// error).
//
//   {"internal_name": "ObjectDetectionModule", "classes": ["car", "bus"],
//    "modelzoo_path": "/models", "model_file_name": "/objects.accmodel",
//    "detector_min_confidence": 0.4, "iou_threshold": 0.5}
//   {"internal_name": "RarizidEveProcessingBlock", "modelzoo_path": "/models",
//    "model_file_name": "/bodies.accmodel", "detector_min_confidence": 0.1}
//
// The RarizidEve node hands "image" on in array-blob form; the blob shares
// the frame's pixels (no copy) and keeps them alive itself.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "pipeline/generic_handler_constructor.h"
#include "vud/data/context.h"
#include "vud/modules/detection/base_detection_module.h"
#include "vud/modules/processing_block.h"

GenericHandlerConstructor getObjectDetectionHandlerNodeConstructor();
GenericHandlerConstructor getRarizidEveNodeConstructor();

namespace class_detectors {

using Context = vud::data::context::v2::Context;

// The detector's class table without a "class_mapping": 80 names, "body" 0.
using vud::modules::DEFAULT_CLASS_MAPPING;

// The object detector of the node, made from the node's settings.
class ObjectDetectionModule : public vud::modules::ProcessingBlock {
 public:
  // Loads the model; throws what the detection module throws, and the
  // settings' type errors.
  explicit ObjectDetectionModule(const Context& settings);

  // Replaces "objects" of the frame with the detections of "classes".
  void operator()(Context& frame) override;

  // The detection module's configuration for the node's settings.
  static Context detectorConfiguration(const Context& settings);

 private:
  std::shared_ptr<vud::modules::ProcessingBlock> detector;
  Context configuration;
};

// The body-and-pose detector of the node, made from the node's settings.
class RarizidEveProcessingBlock : public vud::modules::ProcessingBlock {
 public:
  explicit RarizidEveProcessingBlock(const Context& settings);

  // Detects people in the frame ("image" in array-blob form) and keeps the
  // "body" objects.
  void operator()(Context& frame) override;
  Context getBlockInfo() override;

  static Context detectorConfiguration(const Context& settings);
  // Keeps the objects whose "class" is exactly "body"; a frame without
  // "objects" gets an empty array.
  static void keepBodies(Context& frame);

 private:
  std::shared_ptr<vud::modules::ProcessingBlock> detector;
  std::string typeName = "body_detector";
  std::string modificationName = "RarizidEve";
  std::string blockId;
  int32_t version = 1;
  Context configuration;
};

}  // namespace class_detectors
