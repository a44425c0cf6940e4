// The engine's processing-block base that keeps the error of its latest
// call (or of its construction) for VUDProcessingBlock_getException.
#pragma once

#include "api/api_object.h"
#include "vud/modules/processing_block.h"

namespace vud {

// Owns its recorded error: recording another frees the one before, and the
// destructor frees the last, so a caller of VUDProcessingBlock_getException
// never releases it (and must not use it after the block's next call or
// destruction). One thread at a time, like the block's calls.
class QRIXProcessingBlock : public modules::ProcessingBlock {
 public:
  QRIXProcessingBlock() = default;
  QRIXProcessingBlock(const QRIXProcessingBlock&) = delete;
  QRIXProcessingBlock& operator=(const QRIXProcessingBlock&) = delete;
  ~QRIXProcessingBlock() override;

  // The recorded error, or null.
  deze::facerec::apiException* exception() const { return _exception; }

 protected:
  // Takes `error` (null clears) over; the error held before is freed.
  void recordException(deze::facerec::apiException* error);

 private:
  deze::facerec::apiException* _exception = nullptr;
};

}  // namespace vud
