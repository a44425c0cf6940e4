// What the implementation functions of the C interface share: handles as
// engine objects, the out-parameter check and the stream-pair checks; and
// the entries' frame, which reports a null handle met by these helpers.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "api/api_object.h"
#include "api/convert_errors.h"
#include "api/functional_streams.h"
#include "deze/c_entries.h"
#include "vud/utils/rassert.h"

namespace deze::facerec::capi::frame {

// A null handle, or a null pointer an operation needs, given to an entry.
constexpr uint32_t kNullArgumentCode = 0x9b7c4d15;

// Thrown by the helpers below before the object is touched. The entry that
// reached the forwarder catches it and reports it under its own name; a
// conversion frame it meets first still reports its code.
class NullArgument : public vud::utils::rassert::Error {
 public:
  // `argument` names what was null ("handle", "face sample", "corners"); a
  // literal, kept by pointer.
  explicit NullArgument(const char* argument);

  const char* argument;
};

// "Error 'null <argument> given to <entry>', error code: 0x9b7c4d15." with the
// wrap ending, as a new error object for the caller.
apiException* nullArgumentError(const char* entry, const NullArgument& null);

// The pointer; a null one throws NullArgument(argument).
template <typename T>
T* required(T* pointer, const char* argument) {
  if (!pointer) throw NullArgument(argument);
  return pointer;
}

template <typename T>
T& as(void* handle, const char* argument = "handle") {
  return *static_cast<T*>(static_cast<apiObject*>(required(handle, argument)));
}

template <typename T>
const T& asConst(const void* handle, const char* argument = "handle") {
  return *static_cast<const T*>(static_cast<const apiObject*>(required(handle, argument)));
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

// The frame of an entry: calls its implementation function and turns a
// NullArgument into an error object in the entry's out-parameter (its last
// argument), with a zero result. Entries without an out-parameter have
// nowhere to report and only call through. A null out-parameter is raised.
// The exported Context family stores an error kind of its own in that
// place; its functions do not use these helpers.
template <typename F, F implementation>
struct Entry;

template <typename R, typename... P, R (*implementation)(P...)>
struct Entry<R (*)(P...), implementation> {
  static constexpr bool kReports =
      std::is_same_v<std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>, void**>;

  R operator()(P... args) const {
    if constexpr (kReports) {
      try {
        return implementation(args...);
      } catch (const NullArgument& null) {
        void** out = std::get<sizeof...(P) - 1>(std::tie(args...));
        *outOf(out) = nullArgumentError(name, null);
        if constexpr (!std::is_void_v<R>) return R{};
      }
    } else {
      return implementation(args...);
    }
  }

  const char* name;
};

}  // namespace deze::facerec::capi::frame
