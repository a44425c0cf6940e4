#include "vud/utils/rassert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace vud::utils {

void _rassert(bool condition, const std::string& message) {
  if (!condition) throw std::runtime_error(message);
}

namespace rassert {

Error::Error(uint32_t code, std::string message) : code(code), message(std::move(message)) {}

Error::~Error() = default;

const char* Error::what() const noexcept { return message.c_str(); }

std::string codeText(uint32_t code) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", code);
  return text;
}

void failPlain(const char* expression, uint32_t code) {
  throw Error(code, std::string("Assertion '") + expression + "' failed, error code: " +
                        codeText(code) + ".");
}

void failNoExpression(uint32_t code) {
  throw Error(code, "Assertion failed, error code: " + codeText(code) + ".");
}

void failMessage(const std::string& message, uint32_t code) {
  throw Error(code, "Assertion failed (" + message + "), error code: " + codeText(code) + ".");
}

void failHint(const char* expression, const std::string& message, const char* hint,
              uint32_t code) {
  throw Error(code, std::string("Assertion '") + expression + "' failed (" + message + " " +
                        hint + "), error code: " + codeText(code) + ".");
}

void failError(const std::string& message, uint32_t code) {
  throw Error(code, "Error '" + message + "', error code: " + codeText(code) + ".");
}

void failFile(const char* expression, const std::string& path, const char* hint,
              uint32_t code) {
  const int err = errno;
  throw Error(code, std::string("Assertion '") + expression +
                        "' failed (An error occurred while opening the file: " + path +
                        ". System error description: " + std::strerror(err) + ". \"" + hint +
                        "\") Error code: " + codeText(code) + ".");
}

}  // namespace rassert
}  // namespace vud::utils
