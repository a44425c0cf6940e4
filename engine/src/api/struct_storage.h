// The record a video-worker callback reads its event's fields from, as an
// engine object of the C interface.
#pragma once

#include <array>
#include <cstdint>

#include "api/api_object.h"

namespace deze {

// The numbered slots of a callback record; the video worker's named slots
// come before the count.
enum StructStorageFields : int { max_fields_count = 47 };

}  // namespace deze

namespace deze::facerec {

class StructStorageImpl : public apiObject {};

// A plain value of 47 untagged 8-byte slots: the reader chooses by the
// slot's number whether it holds an integer, a double or a pointer. It owns
// nothing its pointers point at. Read-only after construction, so any
// thread may read it.
class StructStorage : public StructStorageImpl {
 public:
  union Slot {
    int64_t integer;
    double real;
    const void* pointer;
  };
  static_assert(sizeof(Slot) == 8, "a slot is 8 bytes");
  using Slots = std::array<Slot, max_fields_count>;

  // All slots zero.
  StructStorage() : slots_{} {}
  explicit StructStorage(const Slots& slots) : slots_(slots) {}

  // The slot's 8 bytes read as the result type, without conversion. A
  // field_id outside 0 .. 46 throws the engine's check error, each
  // operation with its own code.
  virtual int64_t getInt64(int field_id) const;
  virtual double getDouble(int field_id) const;
  virtual const void* getPointer(int field_id) const;

 private:
  Slots slots_;
};

}  // namespace deze::facerec
