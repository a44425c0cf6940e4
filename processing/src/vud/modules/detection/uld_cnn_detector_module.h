// UldCNNDetectorModule: faces found by one, two or three ULD face networks
// (UldCNNDetectorInference) on the same picture, merged into one list.
// Every network appends its candidates to "objects@data"; the module keeps
// the best of each group overlapping by more than "iou_threshold" and
// reports those scoring at least "confidence_threshold" as "objects":
// {"bbox": corners as fractions of the picture, "id": 0, 1, ...,
//  "class": "face", "confidence"}. Earlier "objects" are dropped.
//
// Settings (numbers read with conversion):
//   "confidence_threshold" default 0.7
//   "iou_threshold"        default 0.2
//   "precision_level"      default 1: one network at 1 or below, two at 2,
//                          three from 3 on
//   "model_path_part_1" .. "model_path_part_3": the networks' model files
// The rest goes to every network and its processing server.
// One caller at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "vud/modules/processing_block.h"

namespace vud::modules {

class UldCNNDetectorModule : public ProcessingBlock {
 public:
  explicit UldCNNDetectorModule(vud::data::context::v2::Context settings);
  // Over networks of one's own (each a block that appends candidates to
  // "objects@data"), in the order they run.
  UldCNNDetectorModule(std::vector<std::unique_ptr<ProcessingBlock>> networks,
                       float confidenceThreshold, float iouThreshold);
  ~UldCNNDetectorModule() override;

  void operator()(vud::data::context::v2::Context& data) override;

  // "model_path_part_" + part, a string.
  static std::string getModelPath(const vud::data::context::v2::Context& settings,
                                  unsigned long part);

  std::size_t networkCount() const { return networks.size(); }

 private:
  std::vector<std::unique_ptr<ProcessingBlock>> networks;
  float confidenceThreshold;
  float iouThreshold;
};

}  // namespace vud::modules
