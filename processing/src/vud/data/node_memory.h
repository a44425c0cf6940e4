// Memory for the members of Context's map and array nodes.
//
// Trees are built on one thread and often freed on another (a publisher's
// task taken apart by its receivers), so every heap block costs an
// allocation and a cross-thread free. A map node keeps its members' tree
// nodes in slots it owns, most of them in the node's own heap block; an
// array node keeps its elements in its own block when it was made with room
// for them. References to members stay valid exactly as with the standard
// allocator: the containers are the standard ones.
//
// The pool and the space belong to one node and are used only by whoever
// may change that node (its single holder), never concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

namespace vud::data::context::v2::node_memory {

inline constexpr std::size_t kAlign = alignof(std::max_align_t);

constexpr std::size_t roundUp(std::size_t bytes) noexcept {
  return (bytes + kAlign - 1) / kAlign * kAlign;
}

// Fixed-size slots: first a run of fresh ones (room given at construction,
// then chunks of growing size), then whatever was given back.
class SlotPool {
 public:
  // `room` holds `slotCount` slots of `slotSize` bytes (kAlign-aligned; may be
  // null when `slotCount` is 0); it stays the caller's.
  SlotPool(std::size_t slotSize, void* room, std::size_t slotCount) noexcept
      : next_(static_cast<unsigned char*>(room)),
        end_(next_ + slotSize * slotCount),
        slotSize_(static_cast<std::uint32_t>(slotSize)),
        held_(static_cast<std::uint32_t>(slotCount)) {}
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;
  ~SlotPool();

  void* take() {
    if (free_ != nullptr) {
      FreeSlot* slot = free_;
      free_ = slot->next;
      return slot;
    }
    if (next_ == end_) grow();
    void* slot = next_;
    next_ += slotSize_;
    return slot;
  }
  void give(void* slot) noexcept {
    if (!closing_) free_ = ::new (slot) FreeSlot{free_};
  }
  // Slots given back from now on are not kept: the owner is going away, and
  // listing them would write into each (see Context's holder destructor).
  void close() noexcept { closing_ = true; }

 private:
  struct FreeSlot {
    FreeSlot* next;
  };
  struct Chunk {
    Chunk* next;
  };
  static constexpr std::size_t kChunkHeader = roundUp(sizeof(Chunk));

  // A new chunk as large as everything held so far (at least 4 slots, at
  // most 256), so building a map of n members takes about log2(n) blocks.
  void grow();

  unsigned char* next_;
  unsigned char* end_;
  FreeSlot* free_ = nullptr;
  Chunk* chunks_ = nullptr;
  std::uint32_t slotSize_;
  std::uint32_t held_;
  bool closing_ = false;
};

// The allocator of a map node's members: single objects that fit a slot
// come from the pool; anything else (and everything, without a pool) from
// operator new. Copies of a container made with it get no pool.
// What the allocators below tell their containers: the memory belongs to
// one node, so it never goes along with an assignment or a swap.
struct StaysWithItsNode {
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::false_type;
  using propagate_on_container_swap = std::false_type;
  using is_always_equal = std::false_type;
};

template <typename T, std::size_t Slot>
class SlotAllocator : public StaysWithItsNode {
 public:
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = SlotAllocator<U, Slot>;
  };

  SlotAllocator() noexcept = default;
  explicit SlotAllocator(SlotPool* pool) noexcept : pool_(pool) {}
  template <typename U>
  SlotAllocator(const SlotAllocator<U, Slot>& other) noexcept : pool_(other.pool()) {}

  T* allocate(std::size_t n) {
    if (pooled(n)) return static_cast<T*>(pool_->take());
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (pooled(n)) {
      pool_->give(p);
    } else {
      ::operator delete(p);
    }
  }
  SlotAllocator select_on_container_copy_construction() const noexcept { return {}; }

  SlotPool* pool() const noexcept { return pool_; }
  friend bool operator==(const SlotAllocator& a, const SlotAllocator& b) noexcept {
    return a.pool_ == b.pool_;
  }
  friend bool operator!=(const SlotAllocator& a, const SlotAllocator& b) noexcept {
    return a.pool_ != b.pool_;
  }

 private:
  bool pooled(std::size_t n) const noexcept {
    return pool_ != nullptr && n == 1 && sizeof(T) <= Slot && alignof(T) <= kAlign;
  }

  SlotPool* pool_ = nullptr;
};

// One stretch of memory an array node may lend its vector once at a time.
struct Room {
  void* begin = nullptr;
  std::size_t bytes = 0;
  bool lent = false;
};

// The allocator of an array node's elements: a buffer that fits the room
// (while it is free) goes there, others to operator new.
template <typename T>
class RoomAllocator : public StaysWithItsNode {
 public:
  using value_type = T;
  template <typename U>
  struct rebind {
    using other = RoomAllocator<U>;
  };

  RoomAllocator() noexcept = default;
  explicit RoomAllocator(Room* room) noexcept : room_(room) {}
  template <typename U>
  RoomAllocator(const RoomAllocator<U>& other) noexcept : room_(other.room()) {}

  T* allocate(std::size_t n) {
    if (room_ != nullptr && !room_->lent && n * sizeof(T) <= room_->bytes && alignof(T) <= kAlign) {
      room_->lent = true;
      return static_cast<T*>(room_->begin);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t /*n*/) noexcept {
    if (room_ != nullptr && p == room_->begin) {
      room_->lent = false;
    } else {
      ::operator delete(p);
    }
  }
  RoomAllocator select_on_container_copy_construction() const noexcept { return {}; }

  Room* room() const noexcept { return room_; }
  friend bool operator==(const RoomAllocator& a, const RoomAllocator& b) noexcept {
    return a.room_ == b.room_;
  }
  friend bool operator!=(const RoomAllocator& a, const RoomAllocator& b) noexcept {
    return a.room_ != b.room_;
  }

 private:
  Room* room_ = nullptr;
};

// Extra bytes after a node's own object, asked of its class operator new.
struct Trailing {
  std::size_t bytes;
};

// Node blocks. While a copy of a tree is being made on a thread (a
// CopyScope is open), the nodes it makes are carved out of a few chunks
// instead of a heap block each; a chunk is freed with the last node in it,
// on whatever thread that happens. Every node carries a header naming its
// chunk (none for a node of its own block).
void* allocateNode(std::size_t bytes);
void freeNode(void* node) noexcept;

// Open while the nodes of one copy are made; nests.
class CopyScope {
 public:
  CopyScope() noexcept;
  ~CopyScope();
  CopyScope(const CopyScope&) = delete;
  CopyScope& operator=(const CopyScope&) = delete;

  // Whether this scope is the copy's first, not one nested in it.
  bool outermost() const noexcept { return outermost_; }

 private:
  bool outermost_;
};

}  // namespace vud::data::context::v2::node_memory
