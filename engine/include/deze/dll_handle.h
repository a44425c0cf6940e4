// The table of the engine's C entry points through which every wrapper call
// goes, and the check that turns an engine error object into deze::Error.
//
// One table per engine service, shared (counted) by every wrapper object of
// that service. The engine's entries are linked into the same program: the
// table is filled from their addresses, nothing is looked up by name.
//
// Calling convention of the entries: the engine object first (an opaque
// pointer), the arguments in C form, and last the error out-parameter, which
// the entry sets to null or to a new error object that the caller owns and
// releases with apiObject_destructor. Byte output goes through a (stream
// pointer, write function) pair, see stl_wraps.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "deze/c_entries.h"
#include "deze/error.h"
#include "deze/light_shared_ptr.h"

namespace deze::import {

class DllHandle : public object_with_ref_counter<DllHandle> {
 public:
  // The entries, in the order of the engine's C interface (c_entries.h,
  // where each slot's comment is). A slot is null until the table is
  // filled.
#define DEZE_DLL_HANDLE_SLOT(name, result, params) result(*name) params = nullptr;
  DEZE_C_ENTRIES(DEZE_DLL_HANDLE_SLOT, DEZE_DLL_HANDLE_SLOT)
#undef DEZE_DLL_HANDLE_SLOT

 private:
  friend class object_with_ref_counter<DllHandle>;
  friend class light_shared_ptr<DllHandle>;
  DllHandle() = default;
  ~DllHandle() = default;
};

// Sets every slot of `table` that the engine has an entry for to that
// entry's address; the others stay null. Defined with the entries, in the
// engine's service library.
void fillEntryTable(DllHandle& table);

}  // namespace deze::import

namespace deze {

// Returns when `exception` is null; otherwise releases the engine's error
// object (exactly once, whatever fails on the way) and throws deze::Error
// with the engine's code and text, unchanged.
inline void checkException(void* exception, import::DllHandle& dll_handle) {
  if (exception == nullptr) return;
  struct Release {
    import::DllHandle& dll;
    void* object;
    ~Release() { dll.apiObject_destructor(object); }
  } release{dll_handle, exception};
  std::string message(dll_handle.apiException_what(exception));
  const uint32_t code = dll_handle.apiException_code(exception);
  throw Error(code, std::move(message));
}

}  // namespace deze
