// The one rule by which an engine operation reports failure through its
// out-parameter: the body runs inside convertErrors, and whatever it throws
// becomes an apiException carrying either the failed check's own code or the
// operation's wrap code (also for a check whose code is 0: an error object
// never carries 0).
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "api/api_object.h"

namespace deze::facerec {

namespace detail {

// " wrap code: 0x........ sdk version: 3.22.2."
std::string wrapEnding(uint32_t wrap_code);
apiException* fromCheck(uint32_t code, const std::string& message, uint32_t wrap_code);
apiException* fromStd(const std::exception& e, uint32_t wrap_code);
// The body threw a boost::exception that is no std::exception; called from
// inside the handler so that the current exception can be inspected.
apiException* fromCurrentBoost(uint32_t wrap_code);
apiException* fromUnknown(uint32_t wrap_code);
// Throws the check error 0xf5c088db.
[[noreturn]] void nullOutException();
bool isRassertError(const std::exception& e, uint32_t* code);
bool currentIsBoost();

}  // namespace detail

// The way back, for engine code that calls another engine object's entry
// point: releases `e` and throws what it was made from by an operation with
// `wrap_code`. A check error comes back with its code and text, anything
// else as std::runtime_error with its text, so that the caller's own wrap
// code applies to it again. Nothing happens for a null `e`.
void raiseError(apiException* e, uint32_t wrap_code);

// Runs body(); a null out_exception is raised before the body runs, since
// there is nowhere to report it. On success *out_exception is null.
template <typename Body>
void convertErrors(apiException** out_exception, uint32_t wrap_code, Body&& body) {
  if (!out_exception) detail::nullOutException();
  *out_exception = nullptr;
  try {
    body();
  } catch (const std::exception& e) {
    uint32_t code = 0;
    *out_exception = detail::isRassertError(e, &code)
                         ? detail::fromCheck(code, e.what(), wrap_code)
                         : detail::fromStd(e, wrap_code);
  } catch (...) {
    *out_exception =
        detail::currentIsBoost() ? detail::fromCurrentBoost(wrap_code) : detail::fromUnknown(wrap_code);
  }
}

}  // namespace deze::facerec
