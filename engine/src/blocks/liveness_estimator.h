// The single-image liveness block: finds the faces of one colour picture
// with an engine capturer and, when there is exactly one, asks a 2D liveness
// estimator whether it is a live person.
//
// The block reaches the engine as an outside program does, through the
// client wrapper over the engine's own C entries. Those entries live in the
// service library, above this one, so the block never links them: whoever
// creates it passes the entry-table filler (the service passes its own,
// tests the fake engine's or the service's).
//
// Data: reads "image", an 8-bit three-channel blob in R, G, B order. The
// agent's frames are BGR: a caller converts them first. The block does not
// swap channels itself, which would change what the engine's networks see.
// Writes "objects": one map per face ("id", "class" "face", "bbox" relative
// to the image) and, on the first, "liveness" ("value", "confidence" and,
// unless the verdict is REAL, "info").
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "blocks/entry_table_filler.h"
#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

namespace deze::facerec::kel {

// The names of the 2D liveness verdicts; a verdict not listed is
// "UNKNOWN_STATE".
extern const std::map<int32_t, std::string> LivenessToStr;

class LivenessEstimator : public vud::modules::ProcessingBlock {
 public:
  // Keys (texts): "sdk_path" (".."), "facerec_conf_dir" (sdk_path +
  // "/conf/facerec"), "capturer_config_name" ("common_capturer_uld_fda.xml"),
  // "config_name" ("liveness_2d_estimator_v3.xml"). Creates a service over
  // a table `fill` fills, a capturer and an estimator, and keeps all three:
  // the service gives the estimated sample the frame as its original image.
  // Engine errors are deze::Error; nothing is left built on failure.
  LivenessEstimator(const vud::data::context::v2::Context& config, EntryTableFiller fill);
  ~LivenessEstimator() override;
  LivenessEstimator(const LivenessEstimator&) = delete;
  LivenessEstimator& operator=(const LivenessEstimator&) = delete;

  void operator()(vud::data::context::v2::Context& data) override;
  void process(vud::data::context::v2::Context& data);

  class LivenessEstimatorImpl;

 private:
  std::unique_ptr<LivenessEstimatorImpl> _impl;
};

}  // namespace deze::facerec::kel
