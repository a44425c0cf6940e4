// The engine's own processing blocks, as the block factory builds them.
#pragma once

#include <memory>

#include "blocks/entry_table_filler.h"
#include "vud/data/context.h"
#include "vud/modules/processing_block.h"

namespace deze::facerec::kel {

// The single-image liveness block over the configuration `config`; `fill`
// fills the entry table of the service it creates.
std::unique_ptr<vud::modules::ProcessingBlock> makeLivenessBlock(
    const vud::data::context::v2::Context& config, EntryTableFiller fill);

// The face-image quality block over the configuration `config`.
std::unique_ptr<vud::modules::ProcessingBlock> makeQualityBlock(
    const vud::data::context::v2::Context& config);

}  // namespace deze::facerec::kel
