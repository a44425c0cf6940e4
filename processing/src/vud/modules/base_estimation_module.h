// BaseEstimationModule: the frame of the per-object estimators. A concrete
// estimator installs one estimation inference (a block that handles one
// object of a frame, or the whole frame) and the frame runs it once per
// element of the data's "objects", naming the element in the work member
// "objects@current_id" (int), or once for the whole data.
//
// Owned and called by one thread at a time, like every block.
#pragma once

#include <memory>

#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

namespace vud::modules {

class BaseEstimationModule : public ProcessingBlock {
 public:
  // Reads nothing; the concrete estimator installs the inference.
  explicit BaseEstimationModule(const vud::data::context::v2::Context& config);
  ~BaseEstimationModule() override;

  // The inference gets the caller's data itself, so what it writes stays.
  // Throws std::runtime_error when no inference is installed. When the
  // inference throws, the data keeps what was estimated before, loses
  // "objects@current_id", and the exception passes on.
  void operator()(vud::data::context::v2::Context& data) override;

 protected:
  std::unique_ptr<ProcessingBlock> inference_;
  int modelVersion_ = 0;
  // Cleared by estimators whose inference handles all objects in one call.
  bool perObject_ = true;
};

}  // namespace vud::modules
