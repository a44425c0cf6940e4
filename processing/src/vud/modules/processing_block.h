// ProcessingBlock: the interface of every processing module: detectors,
// estimators, the tracker, recognisers and the blocks that pipeline nodes
// wrap.
//
// A block is called with one tree, reads what it needs from it and writes its
// results into the same tree. Blocks are owned through std::shared_ptr by the
// node (or service) that created them; a block guards its own state, if any,
// and says so.
#pragma once

#include "vud/data/context.h"

namespace vud::modules {

class ProcessingBlock {
 public:
  virtual ~ProcessingBlock();

  // Runs the block on `data` in place; failures are exceptions.
  virtual void operator()(vud::data::context::v2::Context& data) = 0;

  // A description of the block: "id", "modification", "type", "version" and
  // "config". The base gives a fresh random "id" on every call and
  // placeholder texts for the rest; blocks that know themselves override it.
  virtual vud::data::context::v2::Context getBlockInfo();
};

}  // namespace vud::modules
