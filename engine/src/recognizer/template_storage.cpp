#include "recognizer/template_storage.h"

#include <atomic>

namespace deze::facerec::buf_templ_impl {

namespace {
std::atomic<ChunkObserver*> observer{nullptr};
}  // namespace

void setChunkObserver(ChunkObserver* value) { observer.store(value); }
ChunkObserver* chunkObserver() { return observer.load(std::memory_order_acquire); }

}  // namespace deze::facerec::buf_templ_impl
