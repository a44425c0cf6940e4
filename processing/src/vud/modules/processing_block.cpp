/*
 * Gives the block interface its out-of-line destructor and a default description, whose id differs
 * between two calls on the same block.
 */
#include "vud/modules/processing_block.h"

#include "vud/utils/uuid.h"

namespace vud::modules {

ProcessingBlock::~ProcessingBlock() = default;

vud::data::context::v2::Context ProcessingBlock::getBlockInfo() {
  vud::data::context::v2::Context info;
  info["id"] = vud::utils::generateUUID();
  info["modification"] = "_modification";
  info["type"] = "_type";
  info["version"] = "_version";
  info["config"] = "_config";
  return info;
}

}  // namespace vud::modules
