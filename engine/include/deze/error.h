// The client wrapper's exception: every failure of an engine call, and the
// wrapper's own checks, reach the caller as a deze::Error.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace deze {

class Error : public std::exception {
 public:
  Error(uint32_t code, std::string message) : code(code), message(std::move(message)) {}

  // The message.
  const char* what() const noexcept override { return message.c_str(); }

  uint32_t code;
  std::string message;
};

namespace detail {

// "0x" + eight lowercase hexadecimal digits, as every error text writes it.
inline std::string errorCodeText(uint32_t code) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(code >> shift) & 0xfu];
  return text;
}

}  // namespace detail
}  // namespace deze
