// Reader of an engine callback record (the video worker's numbered slots),
// through the entry table; every read checks the engine's error at once.
#pragma once

#include <cstdint>

#include "deze/dll_handle.h"

namespace deze {

class StructStorage {
 public:
  StructStorage(const import::DllHandle& dll_handle, const void* record)
      : dll_handle(dll_handle), record(record) {}

  int64_t get_int64(int32_t field) const {
    void* exception = nullptr;
    const int64_t value = dll_handle.StructStorage_get_int64(record, field, &exception);
    check(exception);
    return value;
  }
  double get_double(int32_t field) const {
    void* exception = nullptr;
    const double value = dll_handle.StructStorage_get_double(record, field, &exception);
    check(exception);
    return value;
  }
  const void* get_pointer(int32_t field) const {
    void* exception = nullptr;
    const void* value = dll_handle.StructStorage_get_pointer(record, field, &exception);
    check(exception);
    return value;
  }

  const import::DllHandle& dll_handle;
  const void* record;

 private:
  void check(void* exception) const {
    checkException(exception, const_cast<import::DllHandle&>(dll_handle));
  }
};

}  // namespace deze
