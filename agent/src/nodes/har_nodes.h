// The three node kinds of action recognition, one after the other:
//
//   "HarContainerProcessingBlock"  keeps each tracked person's key points
//       and, on every frame, sends the task on with "har_container_data"
//       (the windows that are due) and "objects" (their persons, numeric
//       ids), or with empty "objects" when no window is due. One history per
//       stream ("stream_uuid"; tasks without one share one).
//       Links: "skeleton_in" (the newest waiting task per stream),
//       "skeleton_tensors_out".
//       {"internal_name": "HarContainerProcessingBlock", "har_window_size": 24,
//        "har_time_interval": 2.3, "har_forgetting_time": 0.7, "har_step": 0.3,
//        "har_min_confidence": 0.0}
//   "HarPoseC3DModule"  scores the windows on the accelerator and adds
//       "har_data" (the windows with each person's "action_scores").
//       Link: "skeletons_inout". Files under "modelzoo_path":
//       har_skel/skeleton_har.enc and har_skel/action_label_map.txt.
//       {"internal_name": "HarPoseC3DModule", "modelzoo_path": "/models"}
//   "HarHllProcessingBlock"  reduces the scores to the classes of
//       "har_classes" (of "sit", "lie", "fall", "fight") and replaces
//       "har_data" by the action processes {"processes": [...]}, each with
//       "numerical_id" and "bbox" of its person. Link: "actions_score_inout".
//       {"internal_name": "HarHllProcessingBlock", "har_classes": ["fall"],
//        "fall_treshold": 0.6, "max_merge_time_gap": 2.0}
//
// A settings fetch rebuilds a node's block: histories and open processes
// start over. Every functor runs on its node's worker thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pipeline/generic_handler_constructor.h"
#include "vud/data/context.h"
#include "vud/modules/action/action_aggregator.h"
#include "vud/modules/action/har_container.h"
#include "vud/modules/action/process_merger.h"
#include "vud/modules/processing_block.h"

GenericHandlerConstructor getHarContainerConstructor();
GenericHandlerConstructor getHarPoseConstructor();
GenericHandlerConstructor getHarHllConstructor();

namespace har_nodes {

using Context = vud::data::context::v2::Context;

// The skeleton history node's block: one container per stream, made at the
// stream's first task from the node's settings.
class HarContainerProcessingBlock : public vud::modules::ProcessingBlock {
 public:
  explicit HarContainerProcessingBlock(const Context& settings);
  void operator()(Context& task) override;
  Context getBlockInfo() override;

  // The stream's container; null before its first task.
  const vud::modules::HarContainer* containerOf(const std::string& stream) const;
  const vud::modules::HarContainer::ContainerParams& parameters() const {
    return prototype.parameters();
  }

 private:
  // An empty container of the settings, copied for every new stream.
  vud::modules::HarContainer prototype;
  std::map<std::string, std::shared_ptr<vud::modules::HarContainer>> containers;
  std::string type = "har_container";
  std::string modification = "har_poseC3D";
  std::string id;
  std::int32_t version = 1;
  Context config;
};

// The classifier's configuration from the classifier node's settings.
Context classifierConfiguration(const Context& settings);

// The map of every enabled class the aggregator and the merger take.
Context aggregationConfiguration(const Context& blockConfiguration);

class HarHllProcessingBlock : public vud::modules::ProcessingBlock {
 public:
  explicit HarHllProcessingBlock(const Context& configuration);
  void operator()(Context& task) override;
  Context getBlockInfo() override;

 private:
  std::unique_ptr<vud::modules::ActionAggregator> aggregator;
  std::unique_ptr<vud::modules::ProcessMerger> merger;
  std::string type = "HarHll";
  std::string modification = "HarHll";
  std::string id;
  std::int32_t version = 1;
  Context config;
};

}  // namespace har_nodes
