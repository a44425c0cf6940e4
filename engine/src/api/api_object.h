// The objects that cross the engine's C interface: the common base, whose
// holder destroys it through apiObject_destructor, and the error object an
// operation hands back through its last argument.
#pragma once

#include <cstdint>
#include <string>

namespace deze::facerec {

class apiObject {
 public:
  virtual ~apiObject() = default;
};

// Deliberately no std::exception: code that catches std::exception must let
// an error object pass.
class apiException : public apiObject {
 public:
  apiException(uint32_t code, std::string message) : code(code), message(std::move(message)) {}

  uint32_t code;
  std::string message;
};

uint32_t apiException_code(const apiException* e);
// Valid while the error object lives.
const char* apiException_what(const apiException* e);
// Null is ignored.
void apiObject_destructor(apiObject* object);

}  // namespace deze::facerec
