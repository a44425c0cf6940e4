// LivenessPadPipeline: whether each face of a frame is live, from four
// network stages chained per face: the two-scale check gives a first
// confidence, the PAD network and CB1 a score of the face crop, and CB2
// fuses (1 - that score, the first confidence) into the final confidence.
// Each object's "liveness" gets {"confidence": the final one, "value":
// "REAL" when it is at least the threshold, else "FAKE" (also for NaN)}.
//
// Settings: "models_folder_path" (string, required; the folder of
// part1.enc to part5.enc, the name appended after a "/"),
// "confidence_threshold" (number, default 0.8); the rest reaches every
// stage. Data: "image" and "objects" as the two-scale check and the PAD
// stage read them. A successful call leaves no working key
// ("objects@current_id", "output_data"); a stage that fails leaves the
// caller's tree as it was before that stage ran. One caller at a time.
#pragma once

#include <memory>

#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

namespace vud::modules {

class LivenessPadPipeline : public ProcessingBlock {
 public:
  // Throws what reading the settings and building the stages throw, and
  // std::runtime_error when the PAD network's output is not the size CB1
  // takes.
  explicit LivenessPadPipeline(const vud::data::context::v2::Context& settings);
  ~LivenessPadPipeline() override;

  void operator()(vud::data::context::v2::Context& data) override;
  void processDetection(vud::data::context::v2::Context& data);

 private:
  std::unique_ptr<ProcessingBlock> pad_;
  std::unique_ptr<ProcessingBlock> cb1_;
  std::unique_ptr<ProcessingBlock> cb2_;
  std::unique_ptr<ProcessingBlock> twoScale_;
  double threshold_ = 0.8;
};

}  // namespace vud::modules
