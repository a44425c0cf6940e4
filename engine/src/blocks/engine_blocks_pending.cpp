// Placeholders until the blocks themselves are in the build.
#include <stdexcept>

#include "blocks/engine_blocks.h"

namespace deze::facerec::kel {

std::unique_ptr<vud::modules::ProcessingBlock> makeLivenessBlock(
    const vud::data::context::v2::Context& /*config*/, EntryTableFiller /*fill*/) {
  throw std::runtime_error("the liveness block is not in this build");
}

std::unique_ptr<vud::modules::ProcessingBlock> makeQualityBlock(
    const vud::data::context::v2::Context& /*config*/) {
  throw std::runtime_error("the quality block is not in this build");
}

}  // namespace deze::facerec::kel
