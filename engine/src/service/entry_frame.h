// What the implementation functions of the C interface share: handles as
// engine objects, the out-parameter check and the stream-pair checks.
#pragma once

#include <cstdint>
#include <utility>

#include "api/api_object.h"
#include "api/convert_errors.h"
#include "api/functional_streams.h"
#include "deze/c_entries.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::capi::frame {

template <typename T>
T& as(void* handle) {
  return *static_cast<T*>(static_cast<apiObject*>(handle));
}

template <typename T>
const T& asConst(const void* handle) {
  return *static_cast<const T*>(static_cast<const apiObject*>(handle));
}

// A new engine object for the caller, as the address of its apiObject.
template <typename T>
void* handOut(T* made) {
  return made ? static_cast<apiObject*>(made) : nullptr;
}

// A null out-parameter is raised, since there is nowhere to report it.
inline apiException** outOf(void** out_exception) {
  if (!out_exception) detail::nullOutException();
  return reinterpret_cast<apiException**>(out_exception);
}

// Checked context first, then function; the refusals are raised.
inline FunctionalWrapOStream output(void* stream, deze::import::WriteFunc write_func) {
  RASSERT(stream, 0xd3d44e52);
  RASSERT(write_func, 0x419bd3eb);
  return FunctionalWrapOStream(stream, write_func);
}

inline FunctionalWrapIStream input(void* stream, deze::import::ReadFunc read_func) {
  RASSERT(stream, 0x1bd8dccc);
  RASSERT(read_func, 0x1c414d47);
  return FunctionalWrapIStream(stream, read_func);
}

// The frame of the functions that do their work themselves.
template <typename Body>
void convert(void** out_exception, uint32_t wrap_code, Body&& body) {
  convertErrors(outOf(out_exception), wrap_code, std::forward<Body>(body));
}

}  // namespace deze::facerec::capi::frame
