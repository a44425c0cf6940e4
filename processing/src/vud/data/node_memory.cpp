#include "vud/data/node_memory.h"

#include <algorithm>
#include <atomic>

namespace vud::data::context::v2::node_memory {

SlotPool::~SlotPool() {
  while (chunks_ != nullptr) {
    Chunk* next = chunks_->next;
    ::operator delete(chunks_);
    chunks_ = next;
  }
}

void SlotPool::grow() {
  const std::uint32_t slotCount = std::clamp<std::uint32_t>(held_, 4, 256);
  auto* chunk = static_cast<Chunk*>(::operator new(kChunkHeader + slotCount * slotSize_));
  chunk->next = chunks_;
  chunks_ = chunk;
  next_ = reinterpret_cast<unsigned char*>(chunk) + kChunkHeader;
  end_ = next_ + slotCount * slotSize_;
  held_ += slotCount;
}

namespace {

// A run of nodes made by one copy. `live` counts its nodes, plus kFilling
// while a copy may still carve nodes out of it (the copy counts those on
// its own and settles when it lets the chunk go).
struct alignas(kAlign) Chunk {
  std::atomic<std::size_t> live;
};

constexpr std::size_t kHeader = roundUp(sizeof(Chunk*));
constexpr std::size_t kChunkHeader = roundUp(sizeof(Chunk));
constexpr std::size_t kFilling = std::size_t{1} << 40;
// Chunks grow from the first size to the last, so a small copy wastes
// little and one node kept alive holds at most the largest chunk.
constexpr std::size_t kFirstChunk = 1024;
constexpr std::size_t kLastChunk = 8192;

struct Filling {
  Chunk* chunk = nullptr;
  unsigned char* next = nullptr;
  unsigned char* end = nullptr;
  std::size_t made = 0;
  std::size_t chunkBytes = kFirstChunk;
  int depth = 0;
};

thread_local Filling filling;

void release(Chunk* chunk, std::size_t count) noexcept {
  if (chunk->live.fetch_sub(count, std::memory_order_acq_rel) == count) ::operator delete(chunk);
}

void letGo(Filling& f) noexcept {
  if (f.chunk == nullptr) return;
  release(f.chunk, kFilling - f.made);
  f.chunk = nullptr;
  f.next = f.end = nullptr;
  f.made = 0;
}

void* ownBlock(std::size_t total) {
  auto* header = static_cast<unsigned char*>(::operator new(total));
  *reinterpret_cast<Chunk**>(header) = nullptr;
  return header + kHeader;
}

}  // namespace

void* allocateNode(std::size_t bytes) {
  const std::size_t total = kHeader + roundUp(bytes);
  Filling& f = filling;
  if (f.depth == 0 || total > kLastChunk / 2) return ownBlock(total);
  if (static_cast<std::size_t>(f.end - f.next) < total) {
    letGo(f);
    const std::size_t chunkBytes = std::max(f.chunkBytes, kChunkHeader + total);
    auto* chunk = static_cast<Chunk*>(::operator new(chunkBytes));
    ::new (chunk) Chunk{kFilling};
    f.chunk = chunk;
    f.next = reinterpret_cast<unsigned char*>(chunk) + kChunkHeader;
    f.end = reinterpret_cast<unsigned char*>(chunk) + chunkBytes;
    f.chunkBytes = std::min(f.chunkBytes * 2, kLastChunk);
  }
  unsigned char* header = f.next;
  f.next += total;
  ++f.made;
  *reinterpret_cast<Chunk**>(header) = f.chunk;
  return header + kHeader;
}

void freeNode(void* node) noexcept {
  if (node == nullptr) return;
  unsigned char* header = static_cast<unsigned char*>(node) - kHeader;
  Chunk* chunk = *reinterpret_cast<Chunk**>(header);
  if (chunk == nullptr) {
    ::operator delete(header);
  } else {
    release(chunk, 1);
  }
}

CopyScope::CopyScope() noexcept : outermost_(filling.depth++ == 0) {}

CopyScope::~CopyScope() {
  Filling& f = filling;
  if (--f.depth == 0) {
    letGo(f);
    f.chunkBytes = kFirstChunk;
  }
}

}  // namespace vud::data::context::v2::node_memory
