// The exception of failed internal checks, and the macros that build its
// message forms at each check site.
//
// Every check site owns a fixed 32-bit code; the code is written into the
// text as "0x" and eight lowercase hexadecimal digits. The forms:
//   RASSERT(expr, code)                 Assertion 'expr' failed, error code: 0x....
//   RASSERT_NOEXPR(expr, code)          Assertion failed, error code: 0x....
//   RASSERT_MSG(expr, code, msg)        Assertion failed (msg), error code: 0x....
//   RASSERT_HINT(expr, code, msg, hint) Assertion 'expr' failed (msg hint), error code: 0x....
//   RERROR(code, msg)                   Error 'msg', error code: 0x....
//   RASSERT_FILE(expr, code, path, hint)
//     Assertion 'expr' failed (An error occurred while opening the file: path.
//     System error description: strerror(errno). "hint") Error code: 0x....
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vud::utils {

// Throws std::runtime_error(message) when `condition` is false.
void _rassert(bool condition, const std::string& message);

namespace rassert {

class Error : public std::exception {
 public:
  Error(uint32_t code, std::string message);
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;
  ~Error() override;

  const char* what() const noexcept override;

  uint32_t code;
  std::string message;
};

// "0x" + eight lowercase hexadecimal digits.
std::string codeText(uint32_t code);

[[noreturn]] void failPlain(const char* expression, uint32_t code);
[[noreturn]] void failNoExpression(uint32_t code);
[[noreturn]] void failMessage(const std::string& message, uint32_t code);
[[noreturn]] void failHint(const char* expression, const std::string& message,
                           const char* hint, uint32_t code);
[[noreturn]] void failError(const std::string& message, uint32_t code);
// Reads errno for the system's description.
[[noreturn]] void failFile(const char* expression, const std::string& path,
                           const char* hint, uint32_t code);

}  // namespace rassert
}  // namespace vud::utils

#define RASSERT(expr, code) \
  ((expr) ? void(0) : ::vud::utils::rassert::failPlain(#expr, (code)))
#define RASSERT_NOEXPR(expr, code) \
  ((expr) ? void(0) : ::vud::utils::rassert::failNoExpression((code)))
#define RASSERT_MSG(expr, code, msg) \
  ((expr) ? void(0) : ::vud::utils::rassert::failMessage((msg), (code)))
#define RASSERT_HINT(expr, code, msg, hint) \
  ((expr) ? void(0) : ::vud::utils::rassert::failHint(#expr, (msg), (hint), (code)))
#define RERROR(code, msg) ::vud::utils::rassert::failError((msg), (code))
#define RASSERT_FILE(expr, code, path, hint) \
  ((expr) ? void(0) : ::vud::utils::rassert::failFile(#expr, (path), (hint), (code)))
