#include "capi/qrix_processing_block.h"

namespace vud {

QRIXProcessingBlock::~QRIXProcessingBlock() { delete _exception; }

void QRIXProcessingBlock::recordException(deze::facerec::apiException* error) {
  if (error == _exception) return;
  delete _exception;
  _exception = error;
}

}  // namespace vud
