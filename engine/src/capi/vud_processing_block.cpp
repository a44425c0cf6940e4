// The entries that run a processing block on a context handle, destroy it,
// and read a wrapped block's recorded error.
#include <stdexcept>

#include "capi/exported_frame.h"
#include "capi/qrix_processing_block.h"
#include "vud/modules/processing_block.h"
#include "vud/modules/processing_block_capi.h"

void VUDProcessingBlock_processContext(void* block, HContext ctx, VUDException** eh) {
  vud::capi::guarded(eh, 0x9398017a, [&] {
    if (block == nullptr) throw std::invalid_argument("null processing block");
    (*static_cast<vud::modules::ProcessingBlock*>(block))(vud::capi::contextOf(ctx));
  });
}

void VUDProcessingBlock_destroyBlock(void* block, VUDException** eh) {
  vud::capi::guarded(eh, 0xfa7b73ff,
                     [&] { delete static_cast<vud::modules::ProcessingBlock*>(block); });
}

void* VUDProcessingBlock_getException(void* handle) {
  if (handle == nullptr) return nullptr;
  // The cell may hold any block: only this base records errors.
  const auto* block = dynamic_cast<const vud::QRIXProcessingBlock*>(
      static_cast<const VUDProcessingBlockHandle*>(handle)->block);
  if (block == nullptr || block->exception() == nullptr) return nullptr;
  return static_cast<deze::facerec::apiObject*>(block->exception());
}
