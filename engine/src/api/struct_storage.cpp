#include "api/struct_storage.h"

#include <cstring>

#include "vud/utils/rassert.h"

namespace deze::facerec {

namespace {

template <typename T>
T readAs(const StructStorage::Slot& slot) {
  static_assert(sizeof(T) == sizeof(StructStorage::Slot));
  T value;
  std::memcpy(&value, &slot, sizeof value);
  return value;
}

}  // namespace

int64_t StructStorage::getInt64(int field_id) const {
  RASSERT(field_id >= 0 && field_id < deze::StructStorageFields::max_fields_count, 0x9fd23aa9);
  return readAs<int64_t>(slots_[field_id]);
}

double StructStorage::getDouble(int field_id) const {
  RASSERT(field_id >= 0 && field_id < deze::StructStorageFields::max_fields_count, 0xd56d796e);
  return readAs<double>(slots_[field_id]);
}

const void* StructStorage::getPointer(int field_id) const {
  RASSERT(field_id >= 0 && field_id < deze::StructStorageFields::max_fields_count, 0x3a8aee5f);
  return readAs<const void*>(slots_[field_id]);
}

}  // namespace deze::facerec
