// Template storage: the two element types and the allocator that packs the
// features of all templates of one recogniser into shared, counted chunks.
// A template holds a counted handle of its chunk and a slot number; memory
// comes back a whole chunk at a time, when the last handle goes.
//
// Threads: alloc() locks, since extraction and template loading of one
// recogniser may run at once. Chunk handles may be copied and dropped on any
// thread. A slot is written once by its taker before anyone else reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "deze/light_shared_ptr.h"
#include "deze/stl_wraps.h"
#include "vud/utils/int4_codes.h"
#include "vud/utils/rassert.h"

namespace deze::facerec {

struct float32_template_type {
  static constexpr uint32_t bitsize = 32;
  using handle_type = float;
};

// Signed four-bit codes, two to a byte: element 2k in the low nibble of
// byte k, element 2k + 1 in the high one.
struct int4_template_type {
  static constexpr uint32_t bitsize = 4;
  using handle_type = uint8_t;

  // trunc(x * scale + 0.5) with one rounding, clamped to -7 ... 7 (NaN
  // gives 0); writes count / 2 bytes. Throws rassert::Error 0xa0d220da for
  // an odd count before writing anything.
  static void convert_from_floats(const float* values, unsigned char* codes, unsigned long count,
                                  int scale) {
    RASSERT(count % 2 == 0, 0xa0d220da);
    vud::utils::int4_codes::quantisePairs(values, codes, count / 2, static_cast<float>(scale));
  }

  // count / 2 bytes of packed codes, as they were saved, in one read. The
  // stream cannot report a short read, so the bytes are zeroed first: a cut
  // record leaves zeros, never the slot's earlier codes.
  static void load(deze::stl_wraps::WrapIStream& stream, unsigned char* codes, unsigned long count,
                   vud::utils::binaryio::BinarySerializer&) {
    std::memset(codes, 0, count / 2);
    stream.read(reinterpret_cast<char*>(codes), count / 2);
  }
};

namespace buf_templ_impl {

// Tests watch chunk making and freeing through this; onMake may throw to
// stand for a failed allocation. Null (the default) costs one atomic load
// per chunk.
class ChunkObserver {
 public:
  virtual ~ChunkObserver() = default;
  virtual void onMake(std::size_t bytes) = 0;
  virtual void onFree() = 0;
};
void setChunkObserver(ChunkObserver* observer);
ChunkObserver* chunkObserver();

// Asks the system to back the whole 2 MB pages inside a fresh buffer with
// large pages where it can: the search reads its candidates' features
// scattered over the chunks, each a miss of the address cache with small
// pages. Advice only; nothing happens where the system has no such pages.
void adviseLargePages(unsigned char* buffer, std::size_t bytes);

// Bytes of a chunk buffer: the elements, whole bytes, plus room to align the
// start to 32 bytes, rounded up to whole 4-byte words.
constexpr std::size_t chunkBufferBytes(uint32_t chunk_size, uint32_t bitsize) {
  const std::size_t bytes = (std::size_t{chunk_size} * bitsize + 7) / 8;
  return (bytes + 32 + 3) / 4 * 4;
}

template <typename T>
class Allocator {
 public:
  using handle_type = typename T::handle_type;

  struct Chunk : object_with_ref_counter<Chunk> {
    // The buffer is not cleared: every slot is written by its taker.
    explicit Chunk(uint32_t chunk_size) {
      const std::size_t bytes = chunkBufferBytes(chunk_size, T::bitsize);
      if (ChunkObserver* observer = chunkObserver()) observer->onMake(bytes);
      raw_data = new unsigned char[bytes];
      adviseLargePages(raw_data, bytes);
      const auto address = reinterpret_cast<std::uintptr_t>(raw_data);
      data = raw_data + ((32 - address % 32) % 32);
    }
    ~Chunk() {
      delete[] raw_data;
      if (ChunkObserver* observer = chunkObserver()) observer->onFree();
    }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    // Set on large chunks of a method with small features: the small chunk
    // and the place in it of slot 0's small feature.
    light_shared_ptr<Chunk> small_feature_chunk;
    uint32_t small_feature_offset = 0;
    unsigned char* raw_data = nullptr;
    unsigned char* data = nullptr;  // 32-byte aligned
  };

  struct Slot {
    uint32_t index = 0;
    light_shared_ptr<Chunk> chunk;
  };

  // Sizes in elements; throws rassert::Error on sizes no slot layout fits.
  Allocator(uint32_t chunk_size, uint32_t large_feature_size, uint32_t small_feature_size)
      : _chunk_size(chunk_size),
        _large_feature_size(large_feature_size),
        _small_feature_size(small_feature_size) {
    RASSERT(_chunk_size >= _large_feature_size, 0xad04253d);
    RASSERT(_chunk_size % _large_feature_size == 0, 0x6aa1b973);
    if (T::bitsize < 8 * sizeof(handle_type)) {
      RASSERT(_large_feature_size * T::bitsize % (8 * sizeof(handle_type)) == 0, 0x2c3b4406);
    }
    if (_small_feature_size == 0) return;
    RASSERT(_chunk_size % _small_feature_size == 0, 0x99583670);
    RASSERT(_large_feature_size > _small_feature_size, 0x937d6d16);
    if (T::bitsize < 8 * sizeof(handle_type)) {
      RASSERT(_small_feature_size * T::bitsize % (8 * sizeof(handle_type)) == 0, 0x99f9b3fe);
    }
  }
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;
  ~Allocator() {
    _small_feature_chunk.reset();
    _large_feature_chunk.reset();
  }

  // The next unused slot. Both new chunks are made before either is
  // installed, so a failed allocation leaves the allocator as it was.
  Slot alloc() {
    std::lock_guard<std::mutex> lock(_mutex);
    const uint64_t chunk = _chunk_size;
    const bool new_small =
        _small_feature_size > 0 &&
        (!_small_feature_chunk || (uint64_t{_small_feature_count} + 1) * _small_feature_size > chunk);
    if (!new_small && _large_feature_chunk &&
        (uint64_t{_large_feature_count} + 1) * _large_feature_size <= chunk) {
      Slot slot{_large_feature_count, _large_feature_chunk};
      ++_large_feature_count;
      ++_small_feature_count;
      return slot;
    }
    // A new small chunk always starts a new large chunk.
    light_shared_ptr<Chunk> small =
        new_small ? makeChunk() : light_shared_ptr<Chunk>(_small_feature_chunk);
    light_shared_ptr<Chunk> large = makeChunk();
    const uint32_t small_count = new_small ? 0 : _small_feature_count;
    if (_small_feature_size > 0) {
      if (!small) vud::utils::rassert::failPlain("_small_feature_chunk", 0xa8e1ddcf);
      large->small_feature_chunk = small;
      large->small_feature_offset = small_count;
    }
    _small_feature_chunk = std::move(small);
    _large_feature_chunk = std::move(large);
    _large_feature_count = 1;
    _small_feature_count = small_count + 1;
    _chunks_made += new_small ? 2 : 1;
    return Slot{0, _large_feature_chunk};
  }

  uint32_t chunkSize() const { return _chunk_size; }
  uint32_t largeFeatureSize() const { return _large_feature_size; }
  uint32_t smallFeatureSize() const { return _small_feature_size; }
  // Chunks installed so far, large and small.
  std::size_t chunksMade() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _chunks_made;
  }

  // Where slot `index` of `chunk` keeps its features.
  unsigned char* largeFeature(const Chunk& chunk, uint32_t index) const {
    return largeFeatureAt(chunk, index, _large_feature_size);
  }
  unsigned char* smallFeature(const Chunk& chunk, uint32_t index) const {
    return smallFeatureAt(chunk, index, _small_feature_size);
  }
  static unsigned char* largeFeatureAt(const Chunk& chunk, uint32_t index, uint32_t size) {
    return chunk.data + std::size_t{index} * size * T::bitsize / 8;
  }
  // Throws rassert::Error when the chunk has no small chunk.
  static unsigned char* smallFeatureAt(const Chunk& chunk, uint32_t index, uint32_t size) {
    RASSERT(chunk.small_feature_chunk, 0xabec7f4b);
    const uint32_t place = chunk.small_feature_offset + index;
    return chunk.small_feature_chunk.get()->data + std::size_t{place} * size * T::bitsize / 8;
  }

 private:
  light_shared_ptr<Chunk> makeChunk() {
    return light_shared_ptr<Chunk>::make(_chunk_size);
  }

  const uint32_t _chunk_size;
  const uint32_t _large_feature_size;
  const uint32_t _small_feature_size;
  light_shared_ptr<Chunk> _large_feature_chunk;
  light_shared_ptr<Chunk> _small_feature_chunk;
  uint32_t _large_feature_count = 0;
  uint32_t _small_feature_count = 0;
  std::size_t _chunks_made = 0;
  mutable std::mutex _mutex;
};

}  // namespace buf_templ_impl
}  // namespace deze::facerec
