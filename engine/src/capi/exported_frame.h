// The one rule by which the exported entries (capi/vud_c_api.h) report
// failure: the body runs inside `guarded`, and a std::exception it throws
// becomes a new error handle with the entry's wrap code, whatever code the
// exception carried (that code survives only in the text).
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "capi/vud_c_api.h"
#include "vud/data/context.h"
#include "vud/utils/rassert.h"

// The handle record: exactly two words, the owned error object and a word
// kept zero.
struct VUDException {
  vud::utils::rassert::Error* error;
  uint64_t reserved;
};

namespace vud::capi {

using data::context::v2::Context;

// A null handle is refused inside the entry's frame, as its own error.
inline Context& contextOf(HContext handle) {
  if (handle == nullptr) throw std::invalid_argument("null context handle");
  return *reinterpret_cast<Context*>(handle);
}
// Reads take the constant path: it never copies a node shared with a copy.
inline const Context& readOf(HContext handle) { return contextOf(handle); }
inline HContext handleOf(Context* context) { return reinterpret_cast<HContext>(context); }

// A new handle owning a new error object.
VUDException* newErrorHandle(uint32_t code, std::string message);
// Throws the check error 0xf5c088db ("Assertion 'eh' failed, ...").
[[noreturn]] void nullErrorHandle();
// what() + the wrap suffix of `wrap_code`, under that code.
VUDException* wrappedErrorHandle(const std::exception& e, uint32_t wrap_code);

// Runs body() for an entry with wrap code `wrap_code`. A null `eh` is
// raised before anything runs; *eh is cleared; a std::exception of the
// body becomes a new handle in *eh and the result is the zero of the
// body's type. Any other exception passes unchanged.
template <typename Body>
auto guarded(VUDException** eh, uint32_t wrap_code, Body&& body) -> decltype(body()) {
  using Result = decltype(body());
  if (eh == nullptr) nullErrorHandle();
  *eh = nullptr;
  try {
    return body();
  } catch (const std::exception& e) {
    *eh = wrappedErrorHandle(e, wrap_code);
    if constexpr (!std::is_void_v<Result>) return Result{};
  }
}

}  // namespace vud::capi
