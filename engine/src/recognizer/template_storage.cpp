/*
 * Holds the process-wide chunk observer in an atomic, readable from any thread without a lock, and
 * gives the large page advice for new chunk buffers.
 */
#include "recognizer/template_storage.h"

#include <atomic>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace deze::facerec::buf_templ_impl {

namespace {
std::atomic<ChunkObserver*> observer{nullptr};
}  // namespace

void setChunkObserver(ChunkObserver* value) { observer.store(value); }
ChunkObserver* chunkObserver() { return observer.load(std::memory_order_acquire); }

void adviseLargePages([[maybe_unused]] unsigned char* buffer, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto address = reinterpret_cast<std::uintptr_t>(buffer);
  // The start is rounded up and the end down: a 4 MB buffer at 3 MB ends at 7 MB, so only 4 to 6
  // MB is advised.
  const std::uintptr_t first = (address + kLargePage - 1) / kLargePage * kLargePage;
  const std::uintptr_t last = (address + bytes) / kLargePage * kLargePage;
  // The advice may be refused (no large pages configured): the buffer
  // works the same either way.
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace deze::facerec::buf_templ_impl
